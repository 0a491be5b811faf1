/*
 * Turns a link secret into a fixed-length hex text with a salted, iterated derivation, and
 * compares such texts. SetPassword either keeps the given text or sends the secret through Derive,
 * which asks GetDeploymentSalt for the salt on every non-empty secret. A new salt therefore
 * affects later derivations only; texts already held stay as they are.
 */
#include "platform/comm/OxPELLETPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "platform/foundation/OxException.h"
#include <mutex>
#include <optional>

namespace {
std::mutex& SaltMutex() {
  static std::mutex m;
  return m;
}
// No value means that no salt was set explicitly. An explicitly set empty string counts as set and
// still wins over the environment.
std::optional<std::string>& ExplicitSalt() {
  static std::optional<std::string> salt;
  return salt;
}
}  // namespace

OxPELLETPassword::OxPELLETPassword(const OxWString& text, bool isEncrypted) {
  SetPassword(text, isEncrypted);
}

void OxPELLETPassword::SetPassword(const OxWString& text, bool isEncrypted) {
  encrypted_ = isEncrypted ? text : Derive(text);
}

bool OxPELLETPassword::operator==(const OxPELLETPassword& other) const {
  // CRYPTO_memcmp takes one length for both sides, so unequal lengths must be settled first.
  if (encrypted_.size() != other.encrypted_.size()) return false;
  if (encrypted_.empty()) return true;
  return CRYPTO_memcmp(encrypted_.data(), other.encrypted_.data(),
                       encrypted_.size() * sizeof(char16_t)) == 0;
}

void OxPELLETPassword::SetDeploymentSalt(const std::string& salt) {
  std::lock_guard<std::mutex> lock(SaltMutex());
  ExplicitSalt() = salt;
}

std::string OxPELLETPassword::GetDeploymentSalt() {
  std::lock_guard<std::mutex> lock(SaltMutex());
  if (ExplicitSalt()) return *ExplicitSalt();
  const char* env = std::getenv("OX_PASSWORD_SALT");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultSalt;
}

OxWString OxPELLETPassword::Derive(const OxWString& secret) {
  if (secret.empty()) return {};
  std::string utf8 = makeString(secret);
  // The limit of 1048576 bytes also keeps the size well within the int that the derivation call
  // takes.
  if (utf8.size() > 1u << 20) throw OxException("password too long");
  const std::string salt = GetDeploymentSalt();
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(utf8.data(), static_cast<int>(utf8.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kIterations, EVP_sha256(), sizeof key, key) != 1) {
    // Only an allocation failure inside libcrypto gets here; never fall back to the secret.
    OPENSSL_cleanse(utf8.data(), utf8.size());
    throw OxException("password derivation failed");
  }
  // OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
  // optimised away.
  OPENSSL_cleanse(utf8.data(), utf8.size());
  static const char16_t kHex[] = u"0123456789abcdef";
  OxWString out;
  out.reserve(2 * sizeof key);
  // High half first: a byte 0xAF becomes "af", so 32 bytes give 64 digits.
  for (unsigned char b : key) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

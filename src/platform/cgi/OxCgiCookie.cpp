/*
 * Builds and checks the signed cookie value and loads its key. Sign and Verify both go through
 * Mac, which covers the user and the expiry text exactly as written, so a change to that message
 * invalidates cookies already issued. Verify takes the value apart, and hands out the user only
 * after the last check; on refusal the user is empty. The key loaders likewise leave the key empty
 * on failure.
 */
#include "platform/cgi/OxCgiCookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/cgi/OxCgiRequest.h"
#include "platform/foundation/OxClock.h"

namespace {

// A character's position is its six-bit value. The dot is absent, so it can separate the parts of
// the cookie.
const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64Url(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Left-over bits are filled with zeros on the right and no padding is added: the single byte "A"
  // becomes "QQ", while "bob" fits exactly as "Ym9i".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

bool FromBase64Url(const std::string& in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // strchr would find the string's terminator for a zero character, so that case is refused
    // first.
    const char* p = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
    if (p == nullptr) return false;
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six bits left over mean a lone last character that completes no byte. "QQ" leaves four zero
  // bits and passes; "QR" would give the same byte but leaves 0001 and is refused.
  return bits < 6 && (acc & ((1u << bits) - 1)) == 0;  // canonical: no stray bits
}

std::string Mac(const std::string& key, const std::string& user, const std::string& expiry) {
  const std::string message = std::string("UserName\n") + user + "\n" + expiry;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace

namespace OxCgiCookie {

bool LoadKeyFile(const std::string& path, std::string& key, std::string& error) {
  key.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the cookie key file";
    return false;
  }
  std::string raw(4097, '\0');
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  // A file shorter than the buffer ends the read early, so gcount tells how much arrived.
  raw.resize(static_cast<size_t>(in.gcount()));
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r' || raw.back() == ' ')) raw.pop_back();
  // An even count of hex digits alone is read as hex, anything else as raw bytes. The minimum
  // applies after decoding: 64 digits give 32 bytes and pass, 32 digits give 16 and fail.
  bool hex = !raw.empty() && raw.size() % 2 == 0;
  for (char c : raw) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (hex) {
    for (size_t i = 0; i < raw.size(); i += 2) key += static_cast<char>(std::stoi(raw.substr(i, 2), nullptr, 16));
  } else {
    key = raw;
  }
  if (key.size() < 32) {
    key.clear();
    error = "the cookie key is shorter than 32 bytes";
    return false;
  }
  return true;
}

bool LoadKeyFromSetting(std::string& key, std::string& error) {
  const char* path = std::getenv("OX_CGI_COOKIE_KEY_FILE");
  if (path == nullptr || *path == '\0') {
    key.clear();
    error = "OX_CGI_COOKIE_KEY_FILE is not set";
    return false;
  }
  return LoadKeyFile(path, key, error);
}

std::string Sign(const std::string& key, const std::string& user, int64_t expirySeconds) {
  const std::string expiry = std::to_string(expirySeconds);
  return "v1." + Base64Url(user) + "." + expiry + "." + Base64Url(Mac(key, user, expiry));
}

bool Verify(const std::string& key, const std::string& value, std::string& user) {
  user.clear();
  if (key.size() < 32 || value.size() > 1024 || value.compare(0, 3, "v1.") != 0) return false;
  // In "v1.Ym9i.1800000000." plus the MAC, a is 7 and b is 18, with the expiry between them.
  const size_t a = value.find('.', 3);
  if (a == std::string::npos) return false;
  const size_t b = value.find('.', a + 1);
  if (b == std::string::npos) return false;
  std::string name, mac;
  if (!FromBase64Url(value.substr(3, a - 3), name) || !FromBase64Url(value.substr(b + 1), mac)) return false;
  const std::string expiry = value.substr(a + 1, b - a - 1);
  int64_t expires = 0;
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), expires);
  // The whole text must be one number in range without a leading zero, so an expiry has a single
  // accepted spelling.
  if (ec != std::errc() || end != expiry.data() + expiry.size() || expiry.empty() || expiry[0] == '0') return false;
  const std::string expected = Mac(key, name, expiry);
  // The sizes must agree first, because the comparison reads mac.size() bytes from both.
  if (mac.size() != expected.size() || CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) != 0) return false;
  // An expiry equal to the current second has already passed.
  if (expires <= static_cast<int64_t>(OxClock::NowSeconds())) return false;
  if (name.empty() || !OxCgiIsCleanText(name, false)) return false;
  user = name;
  return true;
}

}  // namespace OxCgiCookie

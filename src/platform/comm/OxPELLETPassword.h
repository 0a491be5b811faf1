#pragma once
// A link password as the deployment stores and sends it.
//
// The object holds only the "encrypted" text: a one-way, deterministic derivation of
// the secret (PBKDF2-HMAC-SHA256 with the deployment salt, 64 lower-case hex digits as
// wide text). Equal secrets give equal texts in every process that uses the same salt,
// and the text never lets anyone recover the secret. Note that the text itself is what
// the agent link carries and compares, so whoever holds it can authenticate: treat it
// as password-equivalent.
//
// An empty secret gives an empty text (the "no password" value). Objects are values:
// copyable, comparable, not thread-safe (one thread at a time per object). The salt
// functions are thread-safe.
#include <string>

#include "platform/foundation/OxString.h"

class OxPELLETPassword {
 public:
  // The salt used when none was set and OX_PASSWORD_SALT is not in the environment.
  static constexpr const char* kDefaultSalt = "OxPellet/deployment-salt/v1";
  static constexpr int kIterations = 20000;

  OxPELLETPassword() = default;
  // `text` is the secret itself (`isEncrypted` false) or an encrypted text as returned
  // by GetEncryptedPassword (`isEncrypted` true; taken as it stands).
  OxPELLETPassword(const OxWString& text, bool isEncrypted);

  void SetPassword(const OxWString& text, bool isEncrypted);
  const OxWString& GetEncryptedPassword() const { return encrypted_; }
  bool IsEmpty() const { return encrypted_.empty(); }
  void Clear() { encrypted_.clear(); }

  // Compares the encrypted texts (in constant time for equal lengths).
  bool operator==(const OxPELLETPassword& other) const;
  bool operator!=(const OxPELLETPassword& other) const { return !(*this == other); }

  // The deployment salt: set explicitly, else OX_PASSWORD_SALT from the environment,
  // else kDefaultSalt. Every process of a deployment must use the same salt.
  static void SetDeploymentSalt(const std::string& salt);
  static std::string GetDeploymentSalt();
  // The derivation itself: empty for an empty secret.
  static OxWString Derive(const OxWString& secret);

 private:
  OxWString encrypted_;
};

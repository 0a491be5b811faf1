#pragma once
// The signed "UserName" cookie that says who is logged on to the web interface.
//
// Value: "v1." + base64url(user) + "." + expiry (seconds since 1970) + "." +
// base64url(HMAC-SHA256(key, "UserName\n" + user + "\n" + expiry)). Verify accepts a
// value only when its form is exact, the MAC matches (constant-time comparison) and
// the expiry lies ahead of OxClock's now; anything else means "no user".
//
// The key is the deployment's: at least 32 bytes read from the file that the setting
// OX_CGI_COOKIE_KEY_FILE names (the file holds the key as hex digits, or as raw bytes).
// Thread-safe (no shared state).
#include <cstdint>
#include <string>

namespace OxCgiCookie {
constexpr const char* kUserCookieName = "UserName";
// Reads the key named by OX_CGI_COOKIE_KEY_FILE; false (key empty) when it is missing,
// unreadable or shorter than 32 bytes.
bool LoadKeyFromSetting(std::string& key, std::string& error);
bool LoadKeyFile(const std::string& path, std::string& key, std::string& error);
std::string Sign(const std::string& key, const std::string& user, int64_t expirySeconds);
bool Verify(const std::string& key, const std::string& value, std::string& user);
}  // namespace OxCgiCookie

#pragma once
// An IPv4 address with a port. The address is kept in host order with the first octet
// most significant (10.1.2.3 is 0x0A010203), the form used as the address key
// everywhere in this system. A plain value type; thread-compatible.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

struct sockaddr_in;

class OxInetAddress {
 public:
  OxInetAddress() = default;  // 0.0.0.0, port 0
  explicit OxInetAddress(uint32_t hostOrderIp, uint16_t port = 0) : ip_(hostOrderIp), port_(port) {}

  void SetIpAddress(uint32_t hostOrderIp) { ip_ = hostOrderIp; }
  // Dotted text "a.b.c.d" (each part 0-255, decimal). False, address unchanged, for
  // anything else (names are resolved with GetOneAddress).
  bool SetIpAddress(std::string_view dotted);
  void SetPort(uint16_t port) { port_ = port; }
  uint32_t GetIpAddress() const { return ip_; }
  uint16_t GetPort() const { return port_; }
  bool IsAny() const { return ip_ == 0; }

  // "a.b.c.d".
  std::string ToString() const;
  // "a.b.c.d:port".
  std::string ToStringWithPort() const;

  // Resolves `name` (dotted text or a host name) to one address through the process-wide
  // DNS cache and stores it; the port is kept. False, address unchanged, when the name
  // does not resolve.
  bool GetOneAddress(std::string_view name);
  bool GetOneAddress(std::u16string_view name);

  // The host name of this computer ("" when unknown).
  static std::string GetHostname();
  // This computer's first non-loopback IPv4 address, or 127.0.0.1 when it has none.
  static OxInetAddress MyAddress();

  // Strict dotted-quad parser: true and `out` set for "a.b.c.d" only.
  static bool ParseDotted(std::string_view text, uint32_t& out);
  static std::string FormatDotted(uint32_t hostOrderIp);
  // Strict port parser: true and `out` set for decimal digits only, 0 to 65535.
  static bool ParsePort(std::string_view text, uint16_t& out);

  // Conversions to and from the socket form (network byte order).
  void ToSockaddr(sockaddr_in& out) const;
  static OxInetAddress FromSockaddr(const sockaddr_in& in);

  auto operator<=>(const OxInetAddress&) const = default;

 private:
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
};

/*
 * Converts IPv4 addresses and ports between text, host-order numbers and the socket form, and
 * finds this computer's own name and address. The parsers write their output only after the whole
 * text has been accepted, which lets the setters leave the object unchanged on failure. Host names
 * go through the process-wide OxDnsCache, which in turn uses ParseDotted and FromSockaddr from
 * here.
 */
#include "platform/net/OxInetAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>

#include "platform/foundation/OxString.h"
#include "platform/net/OxDnsCache.h"

bool OxInetAddress::ParsePort(std::string_view text, uint16_t& out) {
  unsigned value = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the end of the text rejects "80x", and the range check rejects 65536 before the cast
  // could wrap it to 0.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

bool OxInetAddress::ParseDotted(std::string_view text, uint32_t& out) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    uint32_t octet = 0;
    // At most three digits are taken, so octet stays below 1000 and cannot overflow; a fourth
    // digit then fails the test for a dot or the end.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      octet = octet * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
    }
    if (pos == start || octet > 255) return false;
    value = (value << 8) | octet;
  }
  if (pos != text.size()) return false;
  out = value;
  return true;
}

std::string OxInetAddress::FormatDotted(uint32_t ip) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return b;
}

bool OxInetAddress::SetIpAddress(std::string_view dotted) {
  uint32_t ip;
  if (!ParseDotted(dotted, ip)) return false;
  ip_ = ip;
  return true;
}

std::string OxInetAddress::ToString() const { return FormatDotted(ip_); }

std::string OxInetAddress::ToStringWithPort() const { return FormatDotted(ip_) + ":" + std::to_string(port_); }

bool OxInetAddress::GetOneAddress(std::string_view name) {
  uint32_t ip = OxDnsCache::Instance().GetOneIP(name);
  if (ip == 0) return false;
  ip_ = ip;
  return true;
}

bool OxInetAddress::GetOneAddress(std::u16string_view name) { return GetOneAddress(OxIString::WideToUTF8(name)); }

std::string OxInetAddress::GetHostname() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so even a truncated name is terminated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

OxInetAddress OxInetAddress::MyAddress() {
  OxInetAddress result(0x7F000001);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    result = FromSockaddr(*reinterpret_cast<const sockaddr_in*>(i->ifa_addr));
    result.SetPort(0);
    break;
  }
  ::freeifaddrs(list);
  return result;
}

void OxInetAddress::ToSockaddr(sockaddr_in& out) const {
  // Clears the padding too, so no stray bytes reach the socket calls.
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port_);
  out.sin_addr.s_addr = htonl(ip_);
}

OxInetAddress OxInetAddress::FromSockaddr(const sockaddr_in& in) {
  return OxInetAddress(ntohl(in.sin_addr.s_addr), ntohs(in.sin_port));
}

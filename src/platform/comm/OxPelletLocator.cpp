#include "platform/comm/OxPelletLocator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/comm/OxCommException.h"
#include "platform/comm/OxCommSocket.h"
#include "platform/foundation/OxClock.h"

namespace {
std::mutex& SettingsMutex() {
  static std::mutex m;
  return m;
}
struct Settings {
  uint16_t port = OxPelletLocator::kDefaultPort;
  uint32_t timeoutSeconds = OxPelletLocator::kDefaultResponseTimeoutSeconds;
  uint32_t broadcastIp = 0xFFFFFFFF;
};
Settings& TheSettings() {
  static Settings s;
  return s;
}

sockaddr_in MakeAddr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

// Closes a descriptor when leaving scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

void OxPelletLocator::SetBroadcastPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  TheSettings().port = port == 0 ? kDefaultPort : port;
}

void OxPelletLocator::SetResponseTimeout(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  TheSettings().timeoutSeconds = seconds == 0 ? kDefaultResponseTimeoutSeconds : seconds;
}

void OxPelletLocator::SetBroadcastAddress(uint32_t ip) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  TheSettings().broadcastIp = ip;
}

uint32_t OxPelletLocator::Locate(OxWString& location) {
  std::string narrow;
  const uint32_t r = Locate(narrow);
  if (r == 0) location = makeWideString(narrow);
  return r;
}

uint32_t OxPelletLocator::Locate(std::string& location) {
  Settings s;
  {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    s = TheSettings();
  }
  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return OxCommCode::kLocatorNotFound;
  int one = 1;
  ::setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in to = MakeAddr(s.broadcastIp, s.port);
  const size_t queryLength = std::strlen(kQuery);
  if (::sendto(sock.fd, kQuery, queryLength, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(queryLength)) {
    return OxCommCode::kLocatorNotFound;
  }
  const int64_t deadline = OxClock::NowMillis() + int64_t{s.timeoutSeconds} * 1000;
  const std::string prefix = kAnswerPrefix;
  while (OxClock::NowMillis() < deadline) {
    pollfd p{sock.fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;  // short slices: the deadline follows the clock
    char buffer[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(sock.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const std::string answer(buffer, static_cast<size_t>(n));
    if (answer.compare(0, prefix.size(), prefix) != 0) continue;  // not ours
    std::string text = answer.substr(prefix.size());
    if (text.rfind("0.0.0.0:", 0) == 0) text = text.substr(7);
    if (!text.empty() && text[0] == ':') text = OxCommFormatIp(ntohl(from.sin_addr.s_addr)) + text;
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!OxCommParseHostPort(text, ip, port) || port == 0) continue;
    location = text;
    return 0;
  }
  return OxCommCode::kLocatorNotFound;
}

OxPelletLocatorResponder::OxPelletLocatorResponder(uint32_t bindIp, uint16_t port, std::string location)
    : bindIp_(bindIp), port_(port), location_(std::move(location)), worker_("locator responder", [this] { Serve(); }) {}

OxPelletLocatorResponder::~OxPelletLocatorResponder() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool OxPelletLocatorResponder::Start() {
  if (fd_ >= 0) return true;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0 || wakeFd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = MakeAddr(bindIp_, port_);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  boundPort_ = ntohs(a.sin_port);
  return worker_.Start();
}

void OxPelletLocatorResponder::Stop() {
  stop_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  if (worker_.GetRunning()) worker_.WaitForThread();
}

void OxPelletLocatorResponder::Serve() {
  const std::string answer = std::string(OxPelletLocator::kAnswerPrefix) + location_;
  const std::string query = OxPelletLocator::kQuery;
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (stop_ || (p[1].revents & POLLIN) != 0) return;
    char buffer[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != static_cast<ssize_t>(query.size()) || query.compare(0, query.size(), buffer, n) != 0) continue;
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

#include "platform/comm/OxCommSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/foundation/OxClock.h"

namespace {
sockaddr_in MakeAddr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

bool SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}
}  // namespace

OxCommSocket::~OxCommSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<OxCommSocket> OxCommSocket::Connect(uint32_t ip, uint16_t port, int64_t timeoutMillis) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto sock = std::make_shared<OxCommSocket>(fd);
  if (!SetNonBlocking(fd, true)) return nullptr;
  sockaddr_in a = MakeAddr(ip, port);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno != EINPROGRESS) return nullptr;
  if (r != 0) {
    pollfd p{fd, POLLOUT, 0};
    const int timeout = static_cast<int>(std::min<int64_t>(std::max<int64_t>(timeoutMillis, 1), 300'000));
    int n;
    do { n = ::poll(&p, 1, timeout); } while (n < 0 && errno == EINTR);
    if (n <= 0) return nullptr;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return nullptr;
  }
  if (!SetNonBlocking(fd, false)) return nullptr;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sock->SetSendTimeout(10'000);
  return sock;
}

std::shared_ptr<OxCommSocket> OxCommSocket::Listen(uint32_t ip, uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto sock = std::make_shared<OxCommSocket>(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = MakeAddr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  if (::listen(fd, backlog) != 0) return nullptr;
  return sock;
}

std::shared_ptr<OxCommSocket> OxCommSocket::Accept(int64_t timeoutMillis, uint32_t* peerIp) {
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeoutMillis));
  if (n <= 0 || (p.revents & POLLIN) == 0) return nullptr;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  if (peerIp != nullptr) *peerIp = ntohl(a.sin_addr.s_addr);
  auto sock = std::make_shared<OxCommSocket>(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sock->SetSendTimeout(10'000);
  return sock;
}

void OxCommSocket::SetSendTimeout(int64_t millis) {
  timeval tv{};
  tv.tv_sec = millis / 1000;
  tv.tv_usec = (millis % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void OxCommSocket::SetReceiveTimeout(int64_t millis) {
  timeval tv{};
  tv.tv_sec = millis / 1000;
  tv.tv_usec = (millis % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool OxCommSocket::WaitReadable(int64_t deadline) {
  for (;;) {
    if (OxClock::NowMillis() >= deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, 100);  // short slices: the deadline follows the clock
    if (n > 0) return true;            // data, end or error: the read tells which
    if (n < 0 && errno != EINTR) return false;
  }
}

bool OxCommSocket::ReadExact(void* buffer, size_t n, bool* cleanEof, int64_t& deadline) {
  auto* p = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < n) {
    if (deadline != 0 && !WaitReadable(deadline)) {
      if (cleanEof != nullptr) *cleanEof = false;
      return false;
    }
    ssize_t r = ::recv(fd_, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (cleanEof != nullptr) *cleanEof = (r == 0 && got == 0);
      return false;
    }
    got += static_cast<size_t>(r);
    if (deadline == 0 && frameTimeoutMillis_ > 0) deadline = OxClock::NowMillis() + frameTimeoutMillis_;
  }
  return true;
}

int OxCommSocket::ReadFrame(OxMessage& out) {
  unsigned char len[4];
  bool cleanEof = false;
  int64_t deadline = 0;
  if (!ReadExact(len, 4, &cleanEof, deadline)) return cleanEof ? 0 : -1;
  const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  if (n > OxMessage::kMaxFrameBytes) return -1;
  std::string bytes;
  constexpr size_t kChunk = 64 * 1024;
  while (bytes.size() < n) {
    const size_t step = std::min(kChunk, n - bytes.size());
    const size_t old = bytes.size();
    bytes.resize(old + step);
    if (!ReadExact(bytes.data() + old, step, nullptr, deadline)) return -1;
  }
  try {
    out = OxMessage::FromFrameBody(std::move(bytes));
  } catch (const OxCommException&) {
    return -1;
  }
  return 1;
}

bool OxCommSocket::WriteFrame(const OxMessage& message) {
  const std::string frame = message.ToFrame();
  std::lock_guard<std::mutex> lock(writeMutex_);
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t r = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::shutdown(fd_, SHUT_RDWR);  // a half-written frame leaves the stream unusable
      return false;
    }
    sent += static_cast<size_t>(r);
  }
  return true;
}

void OxCommSocket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool OxCommSocket::PeerHasClosed() const {
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

uint32_t OxCommSocket::LocalIp() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohl(a.sin_addr.s_addr);
}

uint16_t OxCommSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

uint32_t OxCommSocket::PeerIp() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohl(a.sin_addr.s_addr);
}

bool OxCommParseHostPort(const std::string& text, uint32_t& ip, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() || text.size() > 300) return false;
  const std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  if (ec != std::errc() || end != portText.data() + portText.size() || value > 65535) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
    ip = ntohl(a.s_addr);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    ip = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(res);
  }
  port = static_cast<uint16_t>(value);
  return true;
}

std::string OxCommFormatIp(uint32_t ip) {
  in_addr a{};
  a.s_addr = htonl(ip);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string OxCommFormatHostPort(uint32_t ip, uint16_t port) {
  return OxCommFormatIp(ip) + ":" + std::to_string(port);
}

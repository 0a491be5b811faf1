/*
 * Moves whole messages over TCP and turns "host:port" text into addresses. Network and message
 * exceptions caught here become nullptr, false or a negative code. Writers take turns on one
 * mutex, while reading takes no lock here. Name look-ups go through a queue to a single worker
 * thread, and each caller waits for its own answer up to its own bound.
 */
#include "platform/comm/OxCommSocket.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>

#include "platform/comm/OxCommThread.h"
#include "platform/foundation/OxClock.h"
#include "platform/net/OxDnsCache.h"

OxCommSocket::OxCommSocket(std::unique_ptr<OxTcpSocket> socket) : socket_(std::move(socket)) {
  // Without this, TCP may hold back a small frame until earlier data is acknowledged.
  socket_->SetNoDelay(true);
}

std::shared_ptr<OxCommSocket> OxCommSocket::Connect(uint32_t ip, uint16_t port, int64_t timeoutMillis) {
  auto socket = std::make_unique<OxTcpSocket>();
  try {
    // A zero or negative time becomes 1 ms.
    socket->Connect(OxInetAddress(ip, port), std::max<int64_t>(timeoutMillis, 1));
  } catch (const OxNetworkException&) {
    return nullptr;
  }
  return std::make_shared<OxCommSocket>(std::move(socket));
}

std::shared_ptr<OxCommSocket> OxCommSocket::Listen(uint32_t ip, uint16_t port, int backlog) {
  auto socket = std::make_unique<OxTcpSocket>(OxInetAddress(ip, port));
  try {
    socket->Listen(backlog);
  } catch (const OxNetworkException&) {
    return nullptr;
  }
  return std::make_shared<OxCommSocket>(std::move(socket));
}

std::shared_ptr<OxCommSocket> OxCommSocket::Accept(int64_t timeoutMillis, uint32_t* peerIp) {
  {
    // Holds the descriptor for the poll only; the block ends before Accept is called on the
    // socket.
    OxSocket::Use use(*socket_);
    if (use.fd() < 0) return nullptr;
    pollfd p{use.fd(), POLLIN, 0};
    // A time-out, a poll error and a wake-up without POLLIN all end in nullptr.
    if (::poll(&p, 1, static_cast<int>(timeoutMillis)) <= 0 || (p.revents & POLLIN) == 0) return nullptr;
  }
  std::unique_ptr<OxTcpSocket> accepted;
  try {
    accepted = socket_->Accept();
  } catch (const OxNetworkException&) {
    return nullptr;
  }
  if (peerIp != nullptr) *peerIp = accepted->GetPeerAddress().GetIpAddress();
  return std::make_shared<OxCommSocket>(std::move(accepted));
}

int OxCommSocket::ReadFrame(OxMessage& out, int64_t firstByteDeadline, uint32_t maxBytes) {
  std::string bytes;
  switch (socket_->ReadFrame(bytes, maxBytes, frameTimeoutMillis_, firstByteDeadline)) {
    case OxTcpSocket::FrameRead::kFrame: break;
    case OxTcpSocket::FrameRead::kClosed: return 0;
    case OxTcpSocket::FrameRead::kTimedOut: return -2;
    case OxTcpSocket::FrameRead::kBroken: return -1;
  }
  try {
    // The frame is complete by now, but its content can still be malformed, for example by a wrong
    // magic. That counts as a broken frame.
    out = OxMessage::FromFrameBody(std::move(bytes));
  } catch (const OxCommException&) {
    return -1;
  }
  return 1;
}

bool OxCommSocket::WriteFrame(const OxMessage& message, int64_t timeoutMillis) {
  const std::string frame = message.ToFrame();
  // Keeps two frames from mixing on the wire. The send time-out belongs to the shared socket, so
  // it is also set under this lock. The frame is encoded beforehand to keep the lock short.
  std::lock_guard<std::mutex> lock(writeMutex_);
  socket_->SetSendTimeout(timeoutMillis > 0 ? timeoutMillis : sendTimeoutMillis_);
  try {
    socket_->Write(frame.data(), frame.size());
  } catch (const OxStreamException&) {
    socket_->Close();  // a half-written frame leaves the stream unusable
    return false;
  }
  return true;
}

bool OxCommSocket::PeerHasClosed() const {
  OxSocket::Use use(*socket_);
  if (use.fd() < 0) return true;
  pollfd p{use.fd(), POLLRDHUP, 0};
  // poll reports POLLHUP and POLLERR even though they were not requested, and a time of 0 makes it
  // return at once.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

namespace {

// Name look-ups on a thread of their own, so that a caller can give up on one.
class BoundedResolver {
 public:
  static BoundedResolver& Instance() {
    // Never deleted, so the worker cannot outlive the mutex and queue it uses at process exit.
    static BoundedResolver* resolver = new BoundedResolver;  // lives as long as the process
    return *resolver;
  }
  // The address, or 0 when the name does not resolve within the bound.
  uint32_t Resolve(const std::string& name, int64_t timeoutMillis) {
    auto request = std::make_shared<Request>();
    request->name = name;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The request being looked up has left the queue, so 64 can wait behind it.
      if (queue_.size() >= kMaxWaiting) return 0;  // the resolver is stuck: do not pile up
      // Shared ownership lets the worker still store its result after the caller has given up and
      // returned.
      queue_.push_back(request);
      // Started on the first request and under the lock, so two callers cannot start two workers.
      if (!worker_) {
        worker_ = std::make_unique<OxCommThread>("comm resolver", [this] { Work(); });
        worker_->Start();
      }
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    OxClock::WaitFor(cv_, lock, timeoutMillis, [&] { return request->done; });
    // Tests done under the lock, so an answer that lands right at the deadline still counts.
    return request->done ? request->ip : 0;
  }

 private:
  static constexpr size_t kMaxWaiting = 64;
  struct Request {
    std::string name;
    bool done = false;
    uint32_t ip = 0;
  };
  void Work() {
    for (;;) {
      std::shared_ptr<Request> next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        next = queue_.front();
        queue_.pop_front();
      }
      // Runs without the mutex; otherwise a slow look-up would block callers that want to queue a
      // request or give up.
      const uint32_t ip = OxDnsCache::Instance().GetOneIP(next->name);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        next->ip = ip;
        next->done = true;
      }
      // Callers and the worker wait on the same condition variable, so waking just one thread
      // could pick the wrong one.
      cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Request>> queue_;
  std::unique_ptr<OxCommThread> worker_;
};

}  // namespace

bool OxCommParseHostPort(const std::string& text, uint32_t& ip, uint16_t& port, int64_t resolveTimeoutMillis) {
  // Splits at the last colon: "dc1:30600" gives "dc1" and "30600".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() || text.size() > 300) return false;
  const std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  // The whole text must be a number: "80x" stops early and "70000" is above the range, so both
  // fail. Port 0 passes.
  if (ec != std::errc() || end != portText.data() + portText.size() || value > 65535) return false;
  uint32_t resolved = 0;
  if (!OxInetAddress::ParseDotted(host, resolved)) {
    resolved = BoundedResolver::Instance().Resolve(host, resolveTimeoutMillis);
    // 0 means failure only for a looked-up name, so a parsed dotted address skips this test.
    if (resolved == 0) return false;
  }
  // The outputs are set only after every check, so a failed call leaves them unchanged.
  ip = resolved;
  port = static_cast<uint16_t>(value);
  return true;
}

std::string OxCommFormatIp(uint32_t ip) { return OxInetAddress::FormatDotted(ip); }

std::string OxCommFormatHostPort(uint32_t ip, uint16_t port) {
  return OxCommFormatIp(ip) + ":" + std::to_string(port);
}

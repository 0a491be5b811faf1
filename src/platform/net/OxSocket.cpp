/*
 * Implements TCP and UDP sockets that one thread may close while another is blocked on them. An
 * operation holds a Use, which counts it as in flight; Close clears the open flag, wakes sleepers
 * through OnClose and retires the descriptor, and the last Use to end releases it. TCP adds timed
 * connects, bounded writes, a short spin before blocking reads, and length-prefixed frames on top
 * of Read; UDP polls an eventfd beside its socket. OnClose runs with mutex_ held and takes
 * wakeMutex_, so no code may take mutex_ while holding wakeMutex_.
 */
#include "platform/net/OxSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/foundation/OxClock.h"

namespace {

std::string ErrnoText(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// Real time that clock changes do not move. Connect and RecvFrom count by it, while Write and the
// frame reads count by OxClock.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Slice of a wait that must also notice a Close from another thread.
constexpr int kWaitSliceMillis = 100;

}  // namespace

// ---- OxSocket

OxSocket::OxSocket(int adoptedFd) : fd_(adoptedFd), open_(adoptedFd >= 0) {}

OxSocket::~OxSocket() {
  // Virtual calls made here reach only this class's OnClose, so a derived class with its own must
  // call Close in its own destructor.
  Close();
  std::lock_guard<std::mutex> g(mutex_);
  for (int fd : retired_) ::close(fd);
  retired_.clear();
}

void OxSocket::Close() {
  std::lock_guard<std::mutex> g(mutex_);
  // The exchange lets one call through; repeated or concurrent Closes return here.
  if (!open_.exchange(false)) return;
  // Must come before retiring, which may close the number at once; the shutdown needs it still
  // open.
  if (fd_ >= 0) OnClose(fd_);
  RetireLocked();
}

void OxSocket::OnClose(int fd) { ::shutdown(fd, SHUT_RDWR); }

void OxSocket::RetireLocked() {
  if (fd_ >= 0) retired_.push_back(fd_);
  fd_ = -1;
  // With operations in flight the descriptor stays in the list, and the last Use to end closes it.
  if (inFlight_ == 0) ReleaseRetiredLocked();
}

void OxSocket::ReleaseRetiredLocked() {
  for (int fd : retired_) ::close(fd);
  retired_.clear();
}

void OxSocket::OpenFd(int type) {
  std::lock_guard<std::mutex> g(mutex_);
  // Clears the open flag first, so if creating the new descriptor fails the socket is left closed,
  // with fd_ at -1.
  if (open_.exchange(false) && fd_ >= 0) OnClose(fd_);
  RetireLocked();
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    lastError_ = e;
    throw OxNetworkException(ErrnoText("cannot create a socket", e), static_cast<uint32_t>(e));
  }
  fd_ = fd;
  open_ = true;
  lastError_ = 0;
}

int OxSocket::GetFd() const {
  std::lock_guard<std::mutex> g(mutex_);
  return fd_;
}

OxSocket::Use::Use(OxSocket& s) : s_(s), fd_(-1) {
  std::lock_guard<std::mutex> g(s_.mutex_);
  // On a closed socket fd_ stays -1 and nothing is counted, which is why the destructor skips the
  // decrement for a negative fd.
  if (s_.open_ && s_.fd_ >= 0) {
    fd_ = s_.fd_;
    ++s_.inFlight_;
  }
}

OxSocket::Use::~Use() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> g(s_.mutex_);
  if (--s_.inFlight_ == 0) s_.ReleaseRetiredLocked();
}

bool OxSocket::SetBlocking(bool blocking) {
  // Connect calls this while holding a Use of its own; the count then goes to 2 and back, so
  // nesting is fine.
  Use u(*this);
  if (u.fd() < 0) return false;
  int flags = ::fcntl(u.fd(), F_GETFL, 0);
  if (flags < 0) return false;
  // Changes only O_NONBLOCK and writes the other status flags back as they were read.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(u.fd(), F_SETFL, flags) == 0;
}

OxInetAddress OxSocket::GetLocalAddress() const {
  Use u(const_cast<OxSocket&>(*this));
  if (u.fd() < 0) return {};
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(u.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  return OxInetAddress::FromSockaddr(a);
}

// ---- OxTcpSocket

OxTcpSocket::OxTcpSocket(int connectedFd, const OxInetAddress& peer) : OxSocket(connectedFd), peer_(peer) {}

void OxTcpSocket::Connect(const OxInetAddress& peer, int64_t timeoutMillis) {
  // For example, -5 becomes 30,000 ms and 500,000 is cut to 300,000.
  if (timeoutMillis <= 0) timeoutMillis = kDefaultConnectTimeoutMillis;
  timeoutMillis = std::min(timeoutMillis, kMaxConnectTimeoutMillis);
  listening_ = false;
  OpenFd(SOCK_STREAM);
  {
    std::lock_guard<std::mutex> g(peerMutex_);
    peer_ = peer;
  }
  int error = 0;
  std::string reason;
  {
    // This block must end before the Close below, so that the failed descriptor is no longer in
    // flight and is released right there.
    Use u(*this);
    int fd = u.fd();
    sockaddr_in a;
    peer.ToSockaddr(a);
    if (fd < 0) {
      error = EBADF;
      reason = "the socket was closed";
    } else if (!SetBlocking(false)) {
      error = errno;
    } else if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = errno;
      // In both cases the handshake goes on in the kernel, so this is not a failure yet; the loop
      // waits for its outcome.
      if (error == EINPROGRESS || error == EINTR) {
        error = 0;
        int64_t deadline = SteadyMillis() + timeoutMillis;
        for (;;) {
          if (!IsOpen()) {
            error = ECANCELED;
            reason = "the socket was closed";
            break;
          }
          int64_t left = deadline - SteadyMillis();
          if (left <= 0) {
            error = ETIMEDOUT;
            reason = "timed out after " + std::to_string(timeoutMillis) + " ms";
            break;
          }
          pollfd p{fd, POLLOUT, 0};
          // With 250 ms left the waits are 100, 100 and 50 ms, and IsOpen is checked before each
          // one.
          int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kWaitSliceMillis)));
          if (r < 0 && errno != EINTR) {
            error = errno;
            break;
          }
          if (r > 0) {
            socklen_t len = sizeof error;
            // The descriptor turns writable when a connect fails too; SO_ERROR tells the two
            // apart, with 0 for connected.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
            break;
          }
        }
      }
    }
    // Non-blocking mode served only the deadline; Read and Accept expect to block.
    if (error == 0 && !SetBlocking(true)) error = errno ? errno : EBADF;
  }
  if (error != 0) {
    SetLastError(error);
    Close();
    if (reason.empty()) reason = std::strerror(error);
    throw OxNetworkException("connect to " + peer.ToStringWithPort() + " failed: " + reason,
                             static_cast<uint32_t>(error));
  }
}

void OxTcpSocket::Listen(int backlog) {
  // IsListening also needs the socket open, so after a Close this falls through and listens
  // afresh.
  if (IsListening()) return;
  OpenFd(SOCK_STREAM);
  int error = 0;
  {
    Use u(*this);
    // SO_REUSEADDR has to be set before bind to count; it lets the port be bound again while old
    // connections linger in TIME_WAIT.
    int one = 1;
    sockaddr_in a;
    local_.ToSockaddr(a);
    if (u.fd() < 0) {
      error = EBADF;
    } else if (::setsockopt(u.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
               ::bind(u.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
               ::listen(u.fd(), std::max(1, backlog)) != 0) {
      // The chain above stops at its first failing call, so errno belongs to that call.
      error = errno;
    }
  }
  if (error != 0) {
    SetLastError(error);
    Close();
    throw OxNetworkException(ErrnoText("cannot listen on " + local_.ToStringWithPort(), error),
                             static_cast<uint32_t>(error));
  }
  listening_ = true;
}

std::unique_ptr<OxTcpSocket> OxTcpSocket::Accept() {
  Use u(*this);
  if (u.fd() < 0) throw OxNetworkException("accept on a closed socket", EBADF);
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = ::accept4(u.fd(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<OxTcpSocket>(fd, OxInetAddress::FromSockaddr(a));
    int e = errno;
    if (e == EINTR && IsOpen()) continue;
    SetLastError(e);
    // A Close from another thread makes accept fail with some errno of its own; callers get the
    // same EBADF as for a socket closed beforehand.
    if (!IsOpen()) throw OxNetworkException("accept on a closed socket", EBADF);
    throw OxNetworkException(ErrnoText("accept failed", e), static_cast<uint32_t>(e));
  }
}

namespace {
int ProcessorsAvailable() {
  // Counts the processors this process may run on, once per process. A failed query counts as 1,
  // which turns spinning off.
  static const int processors = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }();
  return processors;
}
// Reads of the whole process polling right now, and how many may at once: a poll that
// no processor runs sees nothing, so however many sockets peers keep busy, no more
// polls run than there are processors.
std::atomic<int> g_pollingReads{0};
std::atomic<int> g_pollingBudget{-1};  // -1: the processors available
}  // namespace

void OxTcpSocket::SetReadSpin(int64_t micros) {
  readSpinMicros_.store(ProcessorsAvailable() > 1 && micros > 0 ? micros : 0);
}

void OxTcpSocket::SetPollingBudgetForTest(int reads) { g_pollingBudget.store(reads); }

int64_t OxTcpSocket::SpinRead(int fd, void* buffer, size_t n) {
  const int64_t spin = readSpinMicros_.load();
  if (spin <= 0) return -1;
  // Not atomic, as only the single reading thread touches it.
  if (spinRestReads_ > 0) {
    --spinRestReads_;
    return -1;
  }
  const int budget = g_pollingBudget.load() >= 0 ? g_pollingBudget.load() : ProcessorsAvailable();
  // fetch_add returns the count before this read: with a budget of 4 and four reads polling it
  // yields 4, so this one takes its entry back and blocks. A budget of 0 stops all polling.
  if (g_pollingReads.fetch_add(1) >= budget) {
    g_pollingReads.fetch_sub(1);
    return -1;
  }
  // Gives the slot back on every return below. It is created only after admission, so a refused
  // read does not subtract twice.
  struct Release {
    ~Release() { g_pollingReads.fetch_sub(1); }
  } release;
  spinningReads_.fetch_add(1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(spin);
  // The body runs at least once, so data already waiting is taken however short the spin.
  do {
    const ssize_t r = ::recv(fd, buffer, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;  // the blocking read reports it
    if (!IsOpen()) return 0;
  } while (std::chrono::steady_clock::now() < end);
  // Only a spin that ran out gets here: the next 16 reads skip polling and the 17th tries again.
  spinRestReads_ = kSpinRestReads;
  return -1;
}

size_t OxTcpSocket::Read(void* buffer, size_t n) {
  // Asking for nothing returns before the socket is touched; for any larger n a 0 means the end of
  // the stream.
  if (n == 0) return 0;
  Use u(*this);
  if (u.fd() < 0) return 0;
  if (const int64_t polled = SpinRead(u.fd(), buffer, n); polled >= 0) return static_cast<size_t>(polled);
  for (;;) {
    ssize_t r = ::recv(u.fd(), buffer, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    int e = errno;
    if (e == EINTR) continue;
    // A closed or reset link reads as its end, as on every other device.
    if (!IsOpen() || e == ECONNRESET || e == ENOTCONN || e == EPIPE) return 0;
    SetLastError(e);
    throw OxStreamException(ErrnoText("socket read failed", e), static_cast<uint32_t>(e));
  }
}

void OxTcpSocket::Write(const void* buffer, size_t n) {
  Use u(*this);
  if (u.fd() < 0) throw OxStreamException("write on a closed socket", EBADF);
  const char* p = static_cast<const char*>(buffer);
  const int64_t timeout = sendTimeoutMillis_.load();
  // Fixed once at the start: a time-out of 500 begun at 1,000 ends at 1,500, however many partial
  // sends succeed in between. 0 stands for no bound.
  const int64_t deadline = timeout > 0 ? OxClock::NowMillis() + timeout : 0;
  // With a bound, every send is non-blocking and the waits between them are short
  // slices, so the deadline holds however the peer paces its reads.
  const int flags = MSG_NOSIGNAL | (deadline != 0 ? MSG_DONTWAIT : 0);
  while (n > 0) {
    if (deadline != 0 && OxClock::NowMillis() >= deadline) {
      SetLastError(ETIMEDOUT);
      // This Write still holds its Use, so Close only retires the descriptor; it is released as
      // the exception leaves the function.
      Close();
      throw OxStreamException("socket write timed out after " + std::to_string(timeout) + " ms", ETIMEDOUT);
    }
    ssize_t r = ::send(u.fd(), p, n, flags);
    if (r < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // The send buffer is full. Wait up to 100 ms for room, then go back through the deadline
      // check. A socket set to non-blocking mode gets here without a bound too.
      if ((e == EAGAIN || e == EWOULDBLOCK) && IsOpen()) {
        pollfd pf{u.fd(), POLLOUT, 0};
        ::poll(&pf, 1, kWaitSliceMillis);
        continue;
      }
      SetLastError(e);
      if (!IsOpen()) throw OxStreamException("write on a closed socket", EBADF);
      throw OxStreamException(ErrnoText("socket write failed", e), static_cast<uint32_t>(e));
    }
    // send may take only part of the data; the loop carries on with the rest.
    p += r;
    n -= static_cast<size_t>(r);
  }
}

int64_t OxTcpSocket::ReadWithin(void* buffer, size_t n, int64_t deadline) {
  // Without a deadline Read may block, and spin, directly. With one, slices of poll come first,
  // and Read is called only once something is there to report.
  if (deadline == 0) return static_cast<int64_t>(Read(buffer, n));
  for (;;) {
    {
      // Taken anew for each slice, so a closed descriptor is let go between slices and Read below
      // takes its own Use.
      Use u(*this);
      if (u.fd() < 0) return 0;
      pollfd p{u.fd(), POLLIN, 0};
      const int r = ::poll(&p, 1, kWaitSliceMillis);  // short slices: the deadline follows OxClock
      if (r < 0 && errno != EINTR) {
        SetLastError(errno);
        throw OxStreamException(ErrnoText("socket poll failed", errno), static_cast<uint32_t>(errno));
      }
      if (r > 0) break;  // data, end or error: the read tells which
    }
    if (!IsOpen()) return 0;
    if (OxClock::NowMillis() >= deadline) return -1;
  }
  return static_cast<int64_t>(Read(buffer, n));
}

OxTcpSocket::FrameRead OxTcpSocket::ReadFrame(std::string& body, uint32_t maxBytes, int64_t frameTimeoutMillis,
                                              int64_t firstByteDeadline) {
  body.clear();
  try {
    unsigned char len[4];
    // Counts length bytes and body bytes together, so a body offset is always got - 4.
    size_t got = 0;
    int64_t deadline = firstByteDeadline;
    while (got < 4) {
      const int64_t r = ReadWithin(len + got, 4 - got, deadline);
      // The same time-out means two things: before any byte the stream is still usable, but after
      // the first one a frame has been cut short.
      if (r < 0) return got == 0 ? FrameRead::kTimedOut : FrameRead::kBroken;
      if (r == 0) return got == 0 ? FrameRead::kClosed : FrameRead::kBroken;
      // Runs only after the first piece. If that arrives at 20,000 with a frame time-out of 5,000,
      // the remaining length bytes and the whole body are due by 25,000.
      if (got == 0) deadline = frameTimeoutMillis > 0 ? OxClock::NowMillis() + frameTimeoutMillis : 0;
      got += static_cast<size_t>(r);
    }
    // The bytes 00 01 00 02 give 65,538. A length of 0 is a valid frame with an empty body.
    const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
    if (n > maxBytes) return FrameRead::kBroken;
    constexpr size_t kChunk = 64 * 1024;
    while (body.size() < n) {
      const size_t old = body.size();
      // Grows only once the previous chunk is full: a frame of 150,000 bytes takes the sizes
      // 65,536, 131,072 and 150,000.
      body.resize(old + std::min<size_t>(kChunk, n - old));
      while (got < 4 + body.size()) {
        const size_t at = got - 4;
        const int64_t r = ReadWithin(body.data() + at, body.size() - at, deadline);
        if (r <= 0) {
          body.clear();
          return FrameRead::kBroken;
        }
        got += static_cast<size_t>(r);
      }
    }
  } catch (const OxStreamException&) {
    // A caller never sees part of a body: every broken outcome leaves it empty.
    body.clear();
    return FrameRead::kBroken;
  }
  return FrameRead::kFrame;
}

OxInetAddress OxTcpSocket::GetPeerAddress() const {
  std::lock_guard<std::mutex> g(peerMutex_);
  return peer_;
}

bool OxTcpSocket::SetNoDelay(bool on) {
  Use u(*this);
  int v = on ? 1 : 0;
  return u.fd() >= 0 && ::setsockopt(u.fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

bool OxTcpSocket::ShutdownWrite() {
  Use u(*this);
  return u.fd() >= 0 && ::shutdown(u.fd(), SHUT_WR) == 0;
}

void OxTcpSocket::CreatePair(std::unique_ptr<OxTcpSocket>& first, std::unique_ptr<OxTcpSocket>& second,
                             int bufferBytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    const int e = errno;
    throw OxNetworkException(ErrnoText("cannot create a socket pair", e), static_cast<uint32_t>(e));
  }
  if (bufferBytes > 0) {
    // The results are ignored: the sizes are only a request, and the pair works without them.
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
  }
  // From here each object owns its end and closes it.
  first = std::make_unique<OxTcpSocket>(fds[0], OxInetAddress(0x7F000001, 1));
  second = std::make_unique<OxTcpSocket>(fds[1], OxInetAddress(0x7F000001, 2));
}

// ---- OxUdpSocket

OxUdpSocket::~OxUdpSocket() {
  // Called while this class is still whole, so its own OnClose runs; the base destructor would
  // reach only the base version. The event is closed after that, once nothing can signal it.
  Close();
  std::lock_guard<std::mutex> g(wakeMutex_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

void OxUdpSocket::OpenWakeLocked() {
  if (wakeFd_ < 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      int e = errno;
      throw OxNetworkException(ErrnoText("cannot create an event", e), static_cast<uint32_t>(e));
    }
  } else {
    uint64_t v;
    // Clears signals left by an earlier Close, or the next RecvFrom would report a closed socket
    // at once. The descriptor is non-blocking, so the loop ends when the counter is empty.
    while (::read(wakeFd_, &v, sizeof v) > 0) {
    }
  }
}

void OxUdpSocket::Open() {
  // The old descriptor's close signals the wake-up event: clear it only afterwards.
  OpenFd(SOCK_DGRAM);
  std::lock_guard<std::mutex> g(wakeMutex_);
  OpenWakeLocked();
}

bool OxUdpSocket::Bind(const OxInetAddress& local) {
  try {
    Open();
  } catch (const OxNetworkException&) {
    return false;
  }
  int error = 0;
  {
    // Ends with its block, so the Close below releases the descriptor straight away.
    Use u(*this);
    sockaddr_in a;
    local.ToSockaddr(a);
    if (u.fd() < 0) {
      error = EBADF;
    } else if (::bind(u.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = errno;
    }
  }
  if (error != 0) {
    SetLastError(error);
    Close();
    return false;
  }
  return true;
}

void OxUdpSocket::Close() { OxSocket::Close(); }

void OxUdpSocket::OnClose(int fd) {
  OxSocket::OnClose(fd);
  std::lock_guard<std::mutex> g(wakeMutex_);
  // RecvFrom polls this event but does not read it, so it stays raised for every later poll until
  // the next open drains it.
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
  }
}

bool OxUdpSocket::SetBroadcast(bool on) {
  Use u(*this);
  int v = on ? 1 : 0;
  return u.fd() >= 0 && ::setsockopt(u.fd(), SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

bool OxUdpSocket::SendTo(const void* data, size_t n, const OxInetAddress& to) {
  // Refused before the socket is touched: 65,507 bytes may go out, 65,508 may not.
  if (n > kMaxDatagram) {
    SetLastError(EMSGSIZE);
    return false;
  }
  Use u(*this);
  if (u.fd() < 0) {
    SetLastError(EBADF);
    return false;
  }
  sockaddr_in a;
  to.ToSockaddr(a);
  for (;;) {
    ssize_t r = ::sendto(u.fd(), data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r >= 0) return static_cast<size_t>(r) == n;
    if (errno == EINTR) continue;
    SetLastError(errno);
    return false;
  }
}

int64_t OxUdpSocket::RecvFrom(void* buffer, size_t n, OxInetAddress& from, int64_t timeoutMillis) {
  Use u(*this);
  if (u.fd() < 0) return -2;
  int wake;
  {
    std::lock_guard<std::mutex> g(wakeMutex_);
    // The copy stays valid after the lock is dropped, because wakeFd_ is closed only by the
    // destructor.
    wake = wakeFd_;
  }
  // -1 marks no limit. A time-out of 0 makes the deadline now, so the socket is polled once
  // without waiting.
  int64_t deadline = timeoutMillis < 0 ? -1 : SteadyMillis() + timeoutMillis;
  for (;;) {
    if (!IsOpen()) return -2;
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = std::max<int64_t>(0, deadline - SteadyMillis());
      // Keeps the wait within an int; the loop makes up the rest, so 2,500,000 ms become waits of
      // 1,000,000, 1,000,000 and 500,000.
      wait = static_cast<int>(std::min<int64_t>(left, 1'000'000));
    }
    pollfd p[2] = {{u.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, wake >= 0 ? 2 : 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      SetLastError(errno);
      return -2;
    }
    // Tested before the data: once closed, a datagram that is still queued is not delivered.
    if (!IsOpen() || (wake >= 0 && (p[1].revents & POLLIN))) return -2;
    if (r == 0) {
      // A poll that ran out may have been only one slice of a longer wait, so the deadline
      // decides.
      if (deadline >= 0 && SteadyMillis() >= deadline) return -1;
      continue;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Must not block: Linux can report a datagram and then drop it for a bad checksum, and a
    // blocking call would then outlast the deadline. The EAGAIN leads back to the poll.
    ssize_t got = ::recvfrom(u.fd(), buffer, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
    if (got >= 0) {
      from = OxInetAddress::FromSockaddr(a);
      return got;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    SetLastError(errno);
    return -2;
  }
}

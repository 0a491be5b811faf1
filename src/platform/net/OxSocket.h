#pragma once
// Sockets over Linux file descriptors.
//
// Closing and releasing are separate so that another thread can unblock a thread that
// is blocked in a read or an accept without racing on a reused descriptor number:
// Close marks the socket closed and wakes every blocked operation (shutdown, and for
// UDP an internal wake-up event); the descriptor itself is released only when no
// operation is in flight any more (at the latest by the destructor or the next
// Open/Connect/Listen/Bind). After Close, reads return 0 (TCP) or fail (UDP) and writes
// throw OxStreamException.
//
// Threads: Close, IsOpen and GetPeerAddress may be called from any thread at any time.
// Reads are made by one thread at a time and writes by one thread at a time (a reader
// and a writer may run together). Open, Connect, Listen and Bind must not run while
// another thread uses the socket.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/OxBStream.h"
#include "platform/foundation/OxException.h"
#include "platform/net/OxInetAddress.h"

class OxSocket {
 public:
  virtual ~OxSocket();
  OxSocket(const OxSocket&) = delete;
  OxSocket& operator=(const OxSocket&) = delete;

  bool IsOpen() const { return open_.load(); }
  // Marks the socket closed and wakes blocked operations; safe from any thread, any
  // number of times.
  virtual void Close();
  // The descriptor (-1 when none). Only for polling; never close it yourself.
  int GetFd() const;
  // Blocking (default) or non-blocking mode. False when the socket is not open.
  bool SetBlocking(bool blocking);
  // The locally bound address (after Connect, Listen or Bind).
  OxInetAddress GetLocalAddress() const;
  // errno of the last failure of this socket (0 when none).
  int GetLastError() const { return lastError_.load(); }

  // Holds the descriptor for the duration of one operation, such as a poll: while a
  // Use lives, a Close from another thread wakes the operation but the number is not
  // released (and so cannot be reused). Keep it short-lived.
  class Use {
   public:
    explicit Use(OxSocket& s);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int fd() const { return fd_; }  // -1 when the socket is closed
   private:
    OxSocket& s_;
    int fd_;
  };

 protected:
  OxSocket() = default;
  explicit OxSocket(int adoptedFd);
  // Creates a fresh descriptor of `type` (SOCK_STREAM / SOCK_DGRAM), retiring the old
  // one. Throws OxNetworkException.
  void OpenFd(int type);

  void SetLastError(int e) { lastError_.store(e); }
  virtual void OnClose(int fd);  // called under the lock while closing

 private:
  void RetireLocked();
  void ReleaseRetiredLocked();

  mutable std::mutex mutex_;
  int fd_ = -1;
  std::atomic<bool> open_{false};
  int inFlight_ = 0;
  std::vector<int> retired_;
  std::atomic<int> lastError_{0};
};

class OxTcpSocket : public OxSocket, public OxDevice {
 public:
  static constexpr int64_t kDefaultConnectTimeoutMillis = 30'000;
  static constexpr int64_t kMaxConnectTimeoutMillis = 300'000;

  OxTcpSocket() = default;
  // A socket that will listen on `local` (see Listen); nothing is opened yet.
  explicit OxTcpSocket(const OxInetAddress& local) : local_(local) {}
  // Adopts a connected descriptor (from accept).
  OxTcpSocket(int connectedFd, const OxInetAddress& peer);

  // Connects to `peer` within `timeoutMillis` of real time (capped at
  // kMaxConnectTimeoutMillis; 0 or less means the default). A Close from another
  // thread ends a pending connect. A previous descriptor is retired first. Throws
  // OxNetworkException with a clear message and the errno on refusal, time-out or any
  // other failure; the socket is then closed.
  void Connect(const OxInetAddress& peer, int64_t timeoutMillis = kDefaultConnectTimeoutMillis);

  // Opens a listening socket bound to the address given at construction (or by
  // SetLocalAddress) with SO_REUSEADDR. Port 0 binds an ephemeral port
  // (GetLocalAddress tells it). On a socket that already listens it does
  // nothing. Throws OxNetworkException when the bind or listen fails.
  void Listen(int backlog);
  void SetLocalAddress(const OxInetAddress& local) { local_ = local; }
  bool IsListening() const { return listening_ && IsOpen(); }
  // Waits for the next connection. Throws OxNetworkException when the socket is closed
  // (also by Close from another thread) or accept fails.
  std::unique_ptr<OxTcpSocket> Accept();

  // OxDevice: Read returns 0 when the peer closed, the link was reset or this socket
  // was closed; throws OxStreamException on any other error (EAGAIN in non-blocking
  // mode too).
  // Write sends everything (MSG_NOSIGNAL) or throws OxStreamException. With a send
  // time-out, a Write whose bytes are not all taken by the kernel within that time of
  // its start (measured by OxClock, so a slow but steady reader cannot stretch it)
  // closes the socket, since a half-sent message leaves the stream unusable, and throws
  // OxStreamException with ETIMEDOUT.
  size_t Read(void* buffer, size_t n) override;
  void Write(const void* buffer, size_t n) override;
  void Flush() override {}
  // Bounds each later Write (0, the default: no bound). Any thread.
  void SetSendTimeout(int64_t millis) { sendTimeoutMillis_.store(millis > 0 ? millis : 0); }
  int64_t GetSendTimeout() const { return sendTimeoutMillis_.load(); }

  // Before a Read would block, polls the socket for up to `micros` microseconds of
  // real time (0, the default: never). Worth it on a request/answer exchange whose
  // answers come back faster than waking a sleeping thread (loopback, a fast LAN).
  // A poll that runs out makes the next kSpinRestReads reads block at once, so a slow
  // peer costs little processor time. Ignored when this process may run on one
  // processor only (the peer could not run while we poll). At most as many reads of
  // the process poll at a time as it has processors; the others block at once. Any
  // thread; the next read sees it.
  static constexpr uint32_t kSpinRestReads = 16;
  void SetReadSpin(int64_t micros);
  int64_t GetReadSpin() const { return readSpinMicros_.load(); }
  // Reads that polled before blocking or reading, since the socket was made.
  uint64_t GetSpinningReads() const { return spinningReads_.load(); }
  // Replaces the process's limit of polling reads (-1: the processors available).
  static void SetPollingBudgetForTest(int reads);

  // Bounded frame read: a 32-bit big-endian length of at most `maxBytes`, then that
  // many bytes into `body`. The wait for the first byte lasts until `firstByteDeadline`
  // (OxClock milliseconds; 0 without limit); from the first byte the whole frame must
  // arrive within `frameTimeoutMillis` (0 without limit). Memory grows only with the
  // bytes that really arrived, never with the announced length alone. One reader at a
  // time; a Close from another thread ends the wait.
  enum class FrameRead {
    kFrame,     // `body` holds the frame
    kClosed,    // the peer closed (or this socket was closed) before a frame began
    kTimedOut,  // nothing arrived before firstByteDeadline
    kBroken,    // oversized, truncated, too slow from its first byte, or a read error
  };
  FrameRead ReadFrame(std::string& body, uint32_t maxBytes, int64_t frameTimeoutMillis,
                      int64_t firstByteDeadline = 0);

  OxInetAddress GetPeerAddress() const;
  bool SetNoDelay(bool on);
  // Ends this side's sending: the peer reads what was sent, then its end; reads here go
  // on. False when the socket is not open or the shutdown fails.
  bool ShutdownWrite();

  // Both ends of a connected local stream (a socket pair, no network), for tests and
  // fuzzing: `first` names its peer 127.0.0.1:1, `second` 127.0.0.1:2. With
  // `bufferBytes` > 0 both ends ask the kernel for send and receive buffers that
  // large. Throws OxNetworkException when no pair can be made.
  static void CreatePair(std::unique_ptr<OxTcpSocket>& first, std::unique_ptr<OxTcpSocket>& second,
                         int bufferBytes = 0);

 private:
  OxInetAddress local_;
  OxInetAddress peer_;
  // Reads up to n bytes, waiting until `deadline` (0: blocking); -1 on time-out.
  int64_t ReadWithin(void* buffer, size_t n, int64_t deadline);

  bool listening_ = false;
  mutable std::mutex peerMutex_;
  std::atomic<int64_t> sendTimeoutMillis_{0};
  std::atomic<int64_t> readSpinMicros_{0};
  std::atomic<uint64_t> spinningReads_{0};
  uint32_t spinRestReads_ = 0;  // the reading thread's
  // A read's poll before it blocks: bytes read (> 0), 0 at the end of the stream,
  // -1 when nothing came within the spin (or the spin is off or resting).
  int64_t SpinRead(int fd, void* buffer, size_t n);
};

class OxUdpSocket : public OxSocket {
 public:
  static constexpr size_t kMaxDatagram = 65'507;

  OxUdpSocket() = default;
  ~OxUdpSocket() override;
  // Opens an unbound socket (for sending only). Throws OxNetworkException.
  void Open();
  // Opens a socket bound to `local` (port 0 = ephemeral; GetLocalAddress tells it).
  // False on failure (GetLastError tells why); the socket is then closed.
  bool Bind(const OxInetAddress& local);
  // Allows sending to broadcast addresses. False when the socket is not open.
  bool SetBroadcast(bool on);
  // Sends one datagram. False on failure.
  bool SendTo(const void* data, size_t n, const OxInetAddress& to);
  // Receives one datagram into `buffer` (a longer one is cut to `n`). Waits at most
  // `timeoutMillis` of real time (< 0 without limit). Returns the bytes received
  // (>= 0), -1 on time-out, -2 when the socket was closed or failed.
  int64_t RecvFrom(void* buffer, size_t n, OxInetAddress& from, int64_t timeoutMillis = -1);
  void Close() override;

 private:
  void OnClose(int fd) override;
  void OpenWakeLocked();
  int wakeFd_ = -1;  // eventfd signalled by Close
  std::mutex wakeMutex_;
};

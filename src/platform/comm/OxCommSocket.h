#pragma once
// The framework's own small TCP layer: connect with a time-out, listen, and whole
// frames in and out. A socket is shared (std::shared_ptr) between the thread that
// reads it and the threads that write it; Shutdown from any thread wakes a blocked
// reader, and the descriptor is closed only when the last holder lets go, so no
// thread ever uses a reused descriptor number.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/comm/OxCommStream.h"

class OxCommSocket {
 public:
  explicit OxCommSocket(int fd) : fd_(fd) {}
  ~OxCommSocket();
  OxCommSocket(const OxCommSocket&) = delete;
  OxCommSocket& operator=(const OxCommSocket&) = delete;

  // Connects within `timeoutMillis` of real time; nullptr on refusal or time-out.
  static std::shared_ptr<OxCommSocket> Connect(uint32_t ip, uint16_t port, int64_t timeoutMillis);
  // Listens on ip:port (port 0: an ephemeral one); nullptr when it cannot bind.
  static std::shared_ptr<OxCommSocket> Listen(uint32_t ip, uint16_t port, int backlog);
  // Waits up to `timeoutMillis` for a connection; nullptr on time-out or failure.
  std::shared_ptr<OxCommSocket> Accept(int64_t timeoutMillis, uint32_t* peerIp = nullptr);

  // Reads one frame. Returns 1 for a frame, 0 when the peer closed cleanly between
  // frames, -1 on a broken, truncated or oversized frame (the caller drops the
  // connection). Bytes are read as they arrive, so an announced length never makes
  // it allocate more than the peer really sent plus one buffer.
  int ReadFrame(OxMessage& out);
  // Sends the whole frame under the write lock; false when the peer is gone or a
  // write stalls beyond the send time-out.
  bool WriteFrame(const OxMessage& message);
  void SetSendTimeout(int64_t millis);
  // Bounds, by OxClock, the time from a frame's first byte to its last (0: no bound,
  // the default); a frame that does not complete in time counts as broken. Between
  // frames a reader waits as long as it likes. Set before the socket is read.
  void SetFrameTimeout(int64_t millis) { frameTimeoutMillis_ = millis; }
  // Bounds each blocking read (0: no bound).
  void SetReceiveTimeout(int64_t millis);
  // Wakes a blocked reader and makes every later operation fail.
  void Shutdown();
  // True when the peer has already closed its end (checked without waiting or reading).
  bool PeerHasClosed() const;

  // The descriptor, for polling and half-closing only; never close it yourself.
  int GetFd() const { return fd_; }
  uint32_t LocalIp() const;
  uint16_t LocalPort() const;
  uint32_t PeerIp() const;

 private:
  // `deadline` is 0 until the frame's first byte arrived, then its end by OxClock.
  bool ReadExact(void* buffer, size_t n, bool* cleanEof, int64_t& deadline);
  bool WaitReadable(int64_t deadline);
  int fd_;
  int64_t frameTimeoutMillis_ = 0;
  std::mutex writeMutex_;
};

// "host:port" (host a dotted address or a name) to an address; false when malformed.
bool OxCommParseHostPort(const std::string& text, uint32_t& ip, uint16_t& port);
std::string OxCommFormatHostPort(uint32_t ip, uint16_t port);
std::string OxCommFormatIp(uint32_t ip);

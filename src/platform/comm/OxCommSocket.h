#pragma once
// Whole framework frames over an OxTcpSocket (ox_net): connect with a time-out,
// listen, accept, one frame in and out. A socket is shared (std::shared_ptr) between
// the thread that reads it and the threads that write it; Shutdown from any thread
// wakes a blocked reader, and OxTcpSocket keeps the descriptor until no operation
// uses it, so no thread ever uses a reused descriptor number.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/comm/OxCommStream.h"
#include "platform/net/OxSocket.h"

class OxCommSocket {
 public:
  // A written frame that the peer has not taken in full within this time drops the
  // connection, unless WriteFrame is given its own bound.
  static constexpr int64_t kDefaultSendTimeoutMillis = 10'000;

  explicit OxCommSocket(std::unique_ptr<OxTcpSocket> socket);
  OxCommSocket(const OxCommSocket&) = delete;
  OxCommSocket& operator=(const OxCommSocket&) = delete;

  // Connects within `timeoutMillis` of real time; nullptr on refusal or time-out.
  static std::shared_ptr<OxCommSocket> Connect(uint32_t ip, uint16_t port, int64_t timeoutMillis);
  // Listens on ip:port (port 0: an ephemeral one); nullptr when it cannot bind.
  static std::shared_ptr<OxCommSocket> Listen(uint32_t ip, uint16_t port, int backlog);
  // Waits up to `timeoutMillis` for a connection; nullptr on time-out or failure.
  std::shared_ptr<OxCommSocket> Accept(int64_t timeoutMillis, uint32_t* peerIp = nullptr);

  // Reads one frame. Returns 1 for a frame, 0 when the peer closed cleanly between
  // frames, -1 on a broken, truncated, oversized or too slow frame, -2 when no frame
  // began before `firstByteDeadline` (OxClock milliseconds; 0 without limit). On -1
  // and -2 the caller drops the connection. Memory grows only with the bytes that
  // really arrived.
  int ReadFrame(OxMessage& out, int64_t firstByteDeadline = 0, uint32_t maxBytes = OxMessage::kMaxFrameBytes);
  // Sends the whole frame under the write lock within `timeoutMillis` (OxClock; 0: the
  // socket's send time-out). False when the peer is gone or did not take the frame in
  // time; the connection is then shut down (a half-written frame leaves it unusable).
  bool WriteFrame(const OxMessage& message, int64_t timeoutMillis = 0);
  void SetSendTimeout(int64_t millis) { sendTimeoutMillis_ = millis; }
  // Bounds, by OxClock, the time from a frame's first byte to its last (0: no bound,
  // the default); a frame that does not complete in time counts as broken. Set before
  // the socket is read.
  void SetFrameTimeout(int64_t millis) { frameTimeoutMillis_ = millis; }
  // Wakes a blocked reader and makes every later operation fail.
  void Shutdown() { socket_->Close(); }
  // True when the peer has already closed its end (checked without waiting or reading).
  bool PeerHasClosed() const;

  // The descriptor, for polling and half-closing only; never close it yourself.
  int GetFd() const { return socket_->GetFd(); }
  uint32_t LocalIp() const { return socket_->GetLocalAddress().GetIpAddress(); }
  uint16_t LocalPort() const { return socket_->GetLocalAddress().GetPort(); }
  uint32_t PeerIp() const { return socket_->GetPeerAddress().GetIpAddress(); }

 private:
  std::unique_ptr<OxTcpSocket> socket_;
  int64_t frameTimeoutMillis_ = 0;
  int64_t sendTimeoutMillis_ = kDefaultSendTimeoutMillis;
  std::mutex writeMutex_;
};

// "host:port" (host a dotted address or a name) to an address; false when malformed,
// or when the name does not resolve within `resolveTimeoutMillis` (OxClock). Names go
// through the process-wide DNS cache and its resolver, on one resolver thread that
// lives as long as the process, so a hanging resolver costs the caller no more than
// the bound (later look-ups queue behind it, each with its own bound).
constexpr int64_t kOxCommResolveTimeoutMillis = 5'000;
bool OxCommParseHostPort(const std::string& text, uint32_t& ip, uint16_t& port,
                         int64_t resolveTimeoutMillis = kOxCommResolveTimeoutMillis);
std::string OxCommFormatHostPort(uint32_t ip, uint16_t port);
std::string OxCommFormatIp(uint32_t ip);

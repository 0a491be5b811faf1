#pragma once
// Delivery of the send commands' messages to TCP peers: each send runs on a thread of
// its own, so a slow or silent peer holds only its own send, never the port.
//
// A message is its length (32-bit, most significant byte first) and its bytes. Each
// send must be done within its total time, measured by OxClock from the start of the
// connect to the last byte, however the peer paces its reads; it is then given up and
// the connection closed. At most kMaxSends run at once; a send beyond that is dropped,
// like one to an unreachable peer. CloseAll closes every running send's connection at
// once and waits for their threads.
//
// Thread-safe. The content is shared, never copied, and nothing of the caller's is
// used once Send returns.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class OxDiagPeerSends {
 public:
  static constexpr size_t kMaxSends = 4;
  static constexpr int64_t kConnectTimeoutMillis = 3000;

  OxDiagPeerSends();
  // CloseAll, refusing later sends.
  ~OxDiagPeerSends();
  OxDiagPeerSends(const OxDiagPeerSends&) = delete;
  OxDiagPeerSends& operator=(const OxDiagPeerSends&) = delete;

  // Starts sending `content` to `address`:`port` (host order) within `totalMillis`.
  // False when dropped: empty content, too many sends running, or closing.
  bool Send(uint32_t address, uint16_t port, std::shared_ptr<const std::string> content, int64_t totalMillis);
  // Ends every running send at once (its connection is closed) and waits for them.
  void CloseAll();
  // Sends started and not yet finished.
  size_t Running();

 private:
  class Job;
  // With lock_ held: joins and drops the finished jobs.
  void ReapLocked();

  std::mutex lock_;
  std::vector<std::unique_ptr<Job>> jobs_;
  bool closed_ = false;
};

#pragma once
// The diagnostic port's UDP thread: receives one datagram at a time (up to 5000
// bytes), hands it to the request handler and sends a non-empty reply back to the
// sender.
//
// A receive failure does not end the port: it is reported to standard error and the
// socket is bound again at the same address and port: at once after the first
// failure, then every kReopenMillis (measured by OxClock) while failures follow each
// other, until it succeeds or the port stops.
//
// Owned by the registry: Open binds the socket (false when the bind fails), Start runs
// the thread, Stop (any thread) closes the socket, which ends the thread, and waits
// for it. No exception leaves Run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"
#include "platform/net/OxSocket.h"

class OxDiagnosticController : public OxThread {
 public:
  // (datagram, size, sender's IPv4 address) -> reply bytes, empty for none.
  using Handler = std::function<std::string(const void*, size_t, uint32_t)>;
  static constexpr int64_t kReopenMillis = 1000;

  explicit OxDiagnosticController(Handler handler);
  ~OxDiagnosticController() override;

  // Binds the UDP socket to `bindAddress` (dotted IPv4) at `port` (0 = ephemeral).
  // False with `error` set when the address is not valid or the bind fails.
  bool Open(const std::string& bindAddress, uint16_t port, std::string& error);
  void Run() override;
  // Ends the thread and waits for it; idempotent.
  void Stop() override;
  uint16_t GetBoundPort() const { return boundPort_.load(); }
  // Times the socket was bound again after a receive failure.
  uint64_t GetReopenCount() const { return reopens_.load(); }

 protected:
  // One receive (as OxUdpSocket::RecvFrom without a time limit: bytes, or -2 on
  // failure). A seam for tests that inject failures.
  virtual int64_t Receive(OxUdpSocket& socket, void* buffer, size_t size, OxInetAddress& from);

 private:
  // Binds the socket again at the address it had; false while that fails.
  bool Reopen();

  Handler handler_;
  OxUdpSocket socket_;
  OxInetAddress local_;
  OxStopFlag stop_;
  std::atomic<uint16_t> boundPort_{0};
  std::atomic<uint64_t> reopens_{0};
};

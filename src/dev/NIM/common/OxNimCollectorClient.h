#pragma once
// The identification service's side of the agent link: one thread per agent that
// connects, authenticates, loads the agent's whole map into the shared user map, then
// applies the agent's incremental records until the link breaks, and starts over.
//
// Reconnect intervals after failed connects or hand-shakes: 1, 2, 4, ... 256, 300,
// 300 ... seconds (measured by OxClock); after a failed full load 1 s, then 2 s;
// after a broken link 1 s. Events go to the application's event log (message
// 0x10010001, category 0xcc8000) with the agent's server text and port. A link that
// this side closes (Stop, a failed polling request) writes no event, whatever step
// it was in.
//
// Lifetime: constructed stopped; the owner calls Start, later Stop and WaitForThread,
// then deletes it (the destructor does Stop and WaitForThread when the owner did
// not). The map is not owned and must outlive the client.
// Threads: Run on the client's own thread. TriggerWksPolling from any thread; Stop
// from the owner. The send lock serialises TriggerWksPolling, Stop and the thread's
// socket replacement; it is never held during a blocking read. The connected and
// polling flags may be read from any thread without a lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/comm/OxPELLETPassword.h"
#include "platform/foundation/OxBStream.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"
#include "platform/net/OxInetAddress.h"
#include "platform/net/OxSocket.h"

class OxNimUserMap;

class OxNimCollectorClient : public OxThread {
 public:
  static constexpr uint32_t kEventMessageId = 0x10010001;
  static constexpr uint32_t kEventCategory = 0xcc8000;
  static constexpr uint32_t kMaxIntervalSeconds = 300;
  // Real-time bound of one connect attempt, so a stop is never held up for long.
  static constexpr int64_t kConnectTimeoutMillis = 5000;
  // A polling request (or any write) the agent has not taken within this time closes the
  // link: an agent that stops reading must not hold up the callers of TriggerWksPolling.
  static constexpr int64_t kSendTimeoutMillis = 10'000;

  OxNimCollectorClient(OxNimUserMap* map, const OxWString& server, uint16_t port, const OxPELLETPassword& password);
  ~OxNimCollectorClient() override;

  // The connection cycle, until Stop.
  void Run() override;
  // Sets the stop flag, closes the socket (a blocked read returns) and stops the map.
  void Stop() override;

  // Sends a workstation-polling request for `address` (host-order key) when connected
  // and not stopped; otherwise does nothing. A failed send closes the link and writes
  // an event; the thread then reconnects.
  void TriggerWksPolling(uint32_t address);
  void TriggerWksPolling(const OxInetAddress& address) { TriggerWksPolling(address.GetIpAddress()); }

  bool IsConnected() const { return connected_.load(); }
  bool IsWksPollingEnabled() const { return wksPolling_.load(); }
  const OxWString& GetServer() const { return server_; }
  uint16_t GetPort() const { return port_; }
  // Diagnostics: connect attempts so far, the interval the next failure waits, and
  // completed full loads.
  uint64_t GetConnectAttempts() const { return connectAttempts_.load(); }
  uint32_t GetReconnectInterval() const { return interval_.load(); }
  uint64_t GetLoadCount() const { return loads_.load(); }

  // The event text with %1 replaced by the server and %2 by the port.
  static std::string FormatEvent(std::string_view text, const OxWString& server, uint16_t port);

 private:
  enum class Step { Again, Exit };
  Step RunOnce();
  bool Connect();
  void Follow();
  void WaitAndGrow();
  void SetConnected(bool connected);
  void CloseSocket();
  void Event(int32_t type, std::string_view text);

  OxNimUserMap* map_;
  const OxWString server_;
  const uint16_t port_;
  const OxPELLETPassword password_;

  OxTcpSocket socket_;
  // The thread's stream: all reads (with read-ahead: nobody else reads or polls the
  // socket), and the writes of the hand-shake and the full load (made while not
  // connected). Polling requests are written to the socket directly.
  OxBStream stream_{socket_};

  OxStopFlag stop_;
  std::atomic<bool> wksPolling_{false};
  std::atomic<bool> connected_{false};
  bool reportAuthenticationFailure_ = true;
  OxCriticalSection sendLock_;
  std::atomic<uint32_t> interval_{1};
  std::atomic<uint64_t> connectAttempts_{0};
  std::atomic<uint64_t> loads_{0};
};

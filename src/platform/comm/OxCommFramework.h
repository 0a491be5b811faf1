#pragma once
// The comm framework: a process-wide instance ("CommFramework") and an independent
// second one ("CACommFramework"). An instance that is open listens on its port and
// accepts calls for the service stubs registered on it; it announces those stubs to the
// policy server's directory (at OxConfigServiceProxy's location) so that remote proxies
// in other processes can find them by name. Calls through proxies need no open
// instance: each remote proxy keeps its own connection (OxCommChannel).
//
// Every operation is thread-safe. A stub's Receive runs on the connection thread of
// the calling peer; DeregisterService waits for calls in flight on that stub.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/comm/OxCommException.h"
#include "platform/comm/OxCommStream.h"

// What one request may carry, checked where the request is read, so that no peer can
// make a server hold more than these bounds allow.
namespace OxCommLimits {
// A request frame (an answer may be as large as OxMessage::kMaxFrameBytes). A longer
// one closes the connection.
constexpr uint32_t kMaxRequestFrameBytes = 4u << 20;
// Any string or data field of a request, in wire bytes: room for one stored value of
// 1 MiB of text as UTF-16. A longer one gets kBadArgument.
constexpr size_t kMaxRequestFieldBytes = (2u << 20) + 64;
// A callback path, in UTF-16 code units; callback subscriptions one peer may hold.
constexpr size_t kMaxCallbackPathUnits = 4096;
constexpr size_t kMaxSubscriptionsPerPeer = 256;
// A service name and a host in directory requests; directory entries in all and per peer.
constexpr size_t kMaxServiceNameBytes = 256;
constexpr size_t kMaxHostBytes = 255;
constexpr size_t kMaxDirectoryEntries = 4096;
constexpr size_t kMaxDirectoryEntriesPerPeer = 64;
}  // namespace OxCommLimits

namespace oxlm::diag {
class OxLogger;
}
// The framework's logger, "OxCommFramework": dropped subscribers and notifications.
oxlm::diag::OxLogger& OxCommLogger();

// Connection settings. Time-outs bound every connect (connectionTimeoutMillis) and
// every call (methodTimeoutSeconds); a proxy with subscriptions retries a lost
// connection every statusCheckFrequencyMillis. localAddress (host order; 0 = loopback)
// is the address an open instance listens on unless SetListenAddress says otherwise.
struct OxConnectionSettings {
  uint32_t connectionTimeoutMillis = 3000;
  uint32_t statusCheckTimeoutMillis = 1000;
  uint32_t methodTimeoutSeconds = 120;
  uint32_t statusCheckFrequencyMillis = 60000;
  uint32_t serviceExpirationSeconds = 3600;
  uint32_t localAddress = 0;
  bool secureSocketLayer = false;
  bool secureSocketLayerLog = false;
};

// One accepted connection as a stub sees it: the way back for notifications.
//
// PostNotification only queues: a sender thread of the peer (started with the first
// notification) sends them in order, each within kNotifyDeadlineMillis (OxClock) of
// its queuing. A peer that has not taken a notification by its deadline, or lets more
// than kMaxQueuedNotifications (or kMaxQueuedNotificationBytes of bodies) wait, loses
// its connection (and so its subscriptions);
// it never holds up the thread that made the change. Thread-safe. The connection's
// owner calls Stop once the connection ended; the destructor stops too.
class OxCommPeer {
 public:
  static constexpr int64_t kNotifyDeadlineMillis = 10'000;
  static constexpr size_t kMaxQueuedNotifications = 10'000;
  static constexpr size_t kMaxQueuedNotificationBytes = 8u << 20;

  OxCommPeer(std::shared_ptr<class OxCommSocket> socket, uint64_t id);
  ~OxCommPeer();
  OxCommPeer(const OxCommPeer&) = delete;
  OxCommPeer& operator=(const OxCommPeer&) = delete;
  // Sends a message to the peer now; false when the connection is gone.
  bool Send(const OxMessage& message);
  void PostNotification(OxMessage message);
  // Ends the sender thread (dropping what is still queued) and waits for it.
  void Stop();
  uint64_t GetId() const { return id_; }
  uint32_t GetPeerIp() const;
  uint32_t GetLocalIp() const;

 private:
  void SendLoop();
  void Disconnect(const char* why);
  std::shared_ptr<class OxCommSocket> socket_;
  uint64_t id_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::pair<int64_t, OxMessage>> queue_;  // deadline, notification
  size_t queuedBytes_ = 0;  bool stop_ = false;
  std::unique_ptr<class OxThread> sender_;
};

// Receives requests addressed to one service (a stub) or notifications (a proxy).
class OxReceiver {
 public:
  virtual ~OxReceiver() = default;
  // Handles `request` and fills `response` (already addressed back, same id). May
  // throw; the framework then answers with an error.
  virtual void Receive(const OxMessage& request, OxMessage& response, const std::shared_ptr<OxCommPeer>& peer) = 0;
  // The peer's connection closed: drop what it registered.
  virtual void PeerClosed(OxCommPeer* peer) { (void)peer; }
};

class OxCommFrameworkBase {
 public:
  // Connection slots of an open instance: in all, and from one peer address. A new
  // connection beyond a limit displaces the oldest one that has not completed a first
  // request (else it is refused); one that has not completed a first request within
  // kFirstRequestMillis (OxClock) is closed. Proxies send a first request at once.
  static constexpr size_t kMaxConnections = 256;
  static constexpr size_t kMaxConnectionsPerAddress = 128;
  static constexpr int64_t kFirstRequestMillis = 10'000;

  static const char* GetServiceName() { return "CommFramework"; }
  virtual ~OxCommFrameworkBase() = default;
  // 0: any free port (GetBoundPort tells it after Open).
  virtual void SetPort(uint16_t port) = 0;
  virtual void SetListenAddress(uint32_t ip) = 0;
  virtual void SetConnectionSettings(const OxConnectionSettings& settings) = 0;
  virtual OxConnectionSettings GetConnectionSettings() = 0;
  // 0, or kBindFailed when the port cannot be opened. Opening an open instance: 0.
  virtual uint32_t Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() = 0;
  virtual uint16_t GetBoundPort() = 0;
  // Registers a stub (not owned; it must outlive its registration). `address` receives
  // the instance's address with the service name. kAlreadyRegistered when taken.
  virtual uint32_t RegisterService(const std::string& name, OxReceiver* stub, OxObjectAddress& address,
                                   int32_t version) = 0;
  virtual uint32_t DeregisterService(const std::string& name) = 0;
  virtual bool IsServiceRegistered(const std::string& name) = 0;
  // The policy server's instance answers directory look-ups for stubs registered in
  // other processes and does not announce its own stubs anywhere.
  virtual void SetDirectoryHost(bool host) = 0;
};

// The two process-wide instances. GetProxy hands out a shared handle; ReleaseProxy
// drops one (the instance itself lives until the process ends).
class OxCommFrameworkFactory {
 public:
  static std::shared_ptr<OxCommFrameworkBase> GetProxy();
  static void ReleaseProxy(std::shared_ptr<OxCommFrameworkBase>& proxy) { proxy.reset(); }
  // Reach the diagnostics registry through the hooks it installed (no-ops until then).
  static void StartDiagnostics(uint16_t port);
  static void StopDiagnostics();
  static void SetDiagnosticsHooks(std::function<void(uint16_t)> start, std::function<void()> stop);
};

class OxCACommFrameworkFactory {
 public:
  static const char* GetServiceName() { return "CACommFramework"; }
  static std::shared_ptr<OxCommFrameworkBase> GetProxy();
  static void ReleaseProxy(std::shared_ptr<OxCommFrameworkBase>& proxy) { proxy.reset(); }
  static void StartDiagnostics(uint16_t port) { OxCommFrameworkFactory::StartDiagnostics(port); }
  static void StopDiagnostics() { OxCommFrameworkFactory::StopDiagnostics(); }
};

// Where the policy server (the configuration service and the directory of stubs) is:
// "host:port", default "127.0.0.1:55806". Process-wide, thread-safe.
class OxConfigServiceProxy {
 public:
  static constexpr const char* kDefaultLocation = "127.0.0.1:55806";
  static void SetLocation(const std::string& location);
  static void SetLocation(const OxWString& location) { SetLocation(makeString(location)); }
  static std::string GetLocation();
};

namespace OxCommFrameworks {
// The instance behind "CommFramework" (ca false) or "CACommFramework" (ca true).
OxCommFrameworkBase& Get(bool ca = false);
}  // namespace OxCommFrameworks

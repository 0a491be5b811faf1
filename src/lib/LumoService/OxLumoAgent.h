#pragma once
// OxLumoAgent: the identification agent manager. Owns the one merged user map
// (persistence off) into which one OxNimCollectorClient per configured agent writes,
// follows the agent list and the DC agent settings through configuration callbacks,
// and answers which user is at an address, asking the agents that offer workstation
// polling to verify an address whose answer is missing, DC-only or stale.
//
// Agent list rules: a record names an agent by server (exact code units) and port. A
// listed agent keeps its running client while the password it presents stays the same
// (the record's password when usePassword is 1, else empty); an agent no longer listed,
// or listed with another password, has its client stopped, waited for and deleted; a
// new one (or a changed one) gets a client. Duplicates give one client.
// A failed read of the list or the settings changes nothing; both are read again
// whenever the configuration proxy's connection comes (back) up, so changes made
// while the policy server was away are not missed.
//
// Polling triggers: look-up code DC_UNCONFIRMED or None always, WKSPOLLING when the
// entry is at least the verify interval old. An address is triggered once until the
// user map reports news for it, or until POLLING_TTL seconds after the trigger (a
// request lost on the way does not block that address for ever).
//
// Lifetime: one per process, owned by OxLumoService, which constructs it (callbacks
// registered, nothing started), calls init (map started, clients from the list,
// verify interval read), later shutdown (every client stopped, last started first)
// and deletes it (callbacks deregistered). A configuration change after shutdown
// starts the listed clients again. Comm framework exceptions from creating or using
// the configuration and directory proxies leave the operation as they came.
//
// Threads: getUser/getWkStation from any request thread; the callbacks on a comm
// framework thread; PrintSelf on the diagnostic thread. The agent lock guards the
// client list and the verify interval's writes; it comes before a client's own lock.
// Client threads never take it. Look-ups and directory calls run without it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "dev/NIM/common/OxNimUserMap.h"
#include "lib/LumoService/OxLumoExport.h"
#include "lib/LumoService/OxTriggeredWkStaMap.h"
#include "platform/comm/OxServiceInterfaces.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxSync.h"

class OxNimCollectorClient;

class OX_LUMO_EXPORT OxLumoAgent : public OxPrintSelf {
 public:
  static constexpr uint32_t POLLING_TTL = 600;
  static constexpr const char16_t* kAgentListPath = u"/VaroServer/Global/Lumo/";
  static constexpr const char16_t* kDcAgentPath = u"/NIM/Agents/DCAgent/";
  static constexpr const char16_t* kLocalPrefix = u"{local}";
  static constexpr const char16_t* kQualifyPrefix = u"default://";

  // Registers the agent-list and verify-interval callbacks with the configuration
  // service; throws OxCommException when its proxy cannot be made.
  OxLumoAgent();
  ~OxLumoAgent() override;
  OxLumoAgent(const OxLumoAgent&) = delete;
  OxLumoAgent& operator=(const OxLumoAgent&) = delete;

  void PrintSelf(std::ostream& out, int level) override;
  virtual void init();
  virtual void shutdown();
  virtual void formattedPrintSelf() {}

  // The user at `address` in `user` (cleared first; empty when nobody is known, or the
  // stored user starts with "{local}"). With `qualified` the directory service's
  // qualified form of the stored user is answered. May send polling triggers.
  void getUser(const unsigned int& address, OxWString& user, bool qualified);
  // Does nothing: the workstation is left as the caller passed it.
  void getWkStation(const unsigned int& address, OxWString& workstation);

  void setYourself() { s_mySelf = this; }
  static OxLumoAgent& itself() { return *s_mySelf; }
  static OxLumoAgent* s_mySelf;

  // For diagnostics and tests.
  struct ClientState {
    OxNimCollectorClient* client;
    OxWString server;
    uint16_t port;
    bool connected;
    bool polling;
  };
  std::vector<ClientState> GetClients();
  uint32_t GetVerifyInterval() const { return verifyInterval_.load(); }
  OxNimUserMap& GetUserMap() { return userMap_; }
  OxTriggeredWkStaMap& GetTriggeredMap() { return triggered_; }

 private:
  void LumoConfigUpdate(OxCallback* callback);
  void VerifyIntervalUpdate(OxCallback* callback);
  void ConfigConnectionUpdate(int32_t status);
  bool NeedsPolling(OxNimAgentType code, int32_t timestamp, uint32_t now) const;
  void Trigger(uint32_t address, uint32_t now);
  OxDirectoryServiceBase& Directory();

  OxMethodCallback<OxLumoAgent> configCallback_;
  OxNimUserMap userMap_;
  OxProxyHandle<OxLumoConfigBase> config_;
  std::mutex directoryLock_;
  OxProxyHandle<OxDirectoryServiceBase> directory_;
  struct Client {
    std::unique_ptr<OxNimCollectorClient> client;
    OxPELLETPassword password;  // the one it was built with
  };
  std::vector<Client> clients_;
  OxCriticalSection agentLock_;
  OxTriggeredWkStaMap triggered_;
  OxMethodCallback<OxLumoAgent> verifyCallback_;
  std::atomic<uint32_t> verifyInterval_{OxDcAgentSettings::kDefaultVerifyInterval};
  OxMethodConnectionCallback<OxLumoAgent> connectionCallback_;
  std::atomic<bool> initialized_{false};
};

#pragma once
// The agent program's application object: the command line, the start-up and
// shut-down of the agent's objects, the rebuild on every configuration change under
// the DC agent path, the link to the policy server and the service hooks.
//
// One per process, a static object; main calls Init and StartConsole.
//
// Ownership: the application owns every long-lived object of the agent and builds
// them (BuildAgentObjects) and tears them down (DestroyAgentObjects) in fixed orders.
// A build, a teardown and a rebuild never overlap: all three run under the agent lock.
// Once Terminate has begun, a configuration change is dropped and a build that has
// not started yet builds nothing.
//
// Threads: main (dispatcher, console run), the service worker (Initialize in service
// mode), comm framework threads (configuration and connection notifications), the
// stop-signal thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dev/NIM/NimDcAgent/app/OxNimDcAgentParts.h"
#include "dev/NIM/NimDcAgent/app/OxServiceAppBase.h"
#include "platform/comm/OxCallback.h"
#include "platform/comm/OxCommFramework.h"
#include "platform/comm/OxCommRecords.h"
#include "platform/comm/OxService.h"
#include "platform/comm/OxServiceInterfaces.h"
#include "platform/foundation/OxSync.h"
#include "platform/log/OxEventLog.h"

class OxDcAgentIniParams;
class OxNimAgent;
class OxNimDcLogger;
class OxNimIgnoreList;
class OxNimLocale;
class OxDnsCache;
class OxStopSignals;

// Waits for the policy service's "Connection" notification (status 1).
class OxPelletWaiter {
 public:
  OxPelletWaiter() : callback_(this, &OxPelletWaiter::OnConnection) {}
  void OnConnection(int32_t status) {
    if (status == 1) event_.Post();
  }
  OxEvent& GetEvent() { return event_; }
  OxCallback* GetCallback() { return &callback_; }
  std::atomic<bool> stopping{false};
  bool registered = false;
  OxProxyHandle<OxPolicyServiceBase> proxy;

 private:
  OxMethodConnectionCallback<OxPelletWaiter> callback_;
  OxEvent event_;
};

class OxNimDcAgentApp : public OxServiceAppBase, public OxServiceApp {
 public:
  static constexpr const char* kServiceName = "OxlumenDCAgent";
  static constexpr const char* kVersion = "7.1.0";
  static constexpr const char* kBuild = "1154";
  static constexpr const char* kLumoIni = "lumo.ini";
  static constexpr const char* kIgnoreFile = "ignore.txt";
  static constexpr const char* kDcConfigFile = "dc_config.txt";
  static constexpr const char* kPersistBase = "NimDcAgent";
  // Initialize's code for a command-line location that is not ADDR:PORT.
  static constexpr uint32_t kBadLocation = 0x30010002;

  OxNimDcAgentApp();
  ~OxNimDcAgentApp() override;

  // Stores the command line and, except in console mode, moves to the program's
  // directory. 0, or the foundation's failure (nothing else done).
  uint32_t Init(int argc, const char* const* argv) override;
  // The command-line dispatcher; its result is the exit code.
  uint32_t StartConsole();

  uint32_t Initialize() override;
  void Terminate() override;
  uint32_t OnInstall() override;
  uint32_t OnUpgrade() override;
  uint32_t OnUninstall() override;
  void CloseCommFramework() override;
  std::string GetDisplayName() override { return "Lumo DC Agent"; }
  std::string GetDescription() override;
  std::string GetVersionText() { return "6.3"; }

  // ---- Policy-server link.
  uint32_t ConnectCommFramework(const std::string& location);
  uint32_t BroadcastForPolicyServer();
  uint32_t RegisterAgent(bool removeOld);
  // The record this agent registers, from `settings`.
  static OxLumoAgentRecord MakeAgentRecord(const OxDcAgentSettings& settings);

  // ---- Settings and objects.
  uint32_t ReadSettings(OxDcAgentSettings& settings);
  void BuildAgentObjects();
  void DestroyAgentObjects();
  void OnConfigurationChanged(OxCallback* callback);
  OxDcAgentSettings GetSettings();

 private:
  uint32_t Dispatch();
  uint32_t RunConsole();
  void WaitForQuit();
  void BuildLocked();
  void DestroyLocked();
  OxLumoConfigBase* LumoConfig();
  // Ends a pending policy-server wait (signal thread, Terminate).
  void InterruptStart();

  std::shared_ptr<OxCommFrameworkBase> commFramework_;
  OxPelletWaiter waiter_;
  OxProxyHandle<OxLumoConfigBase> lumoConfig_;
  std::mutex lumoConfigMutex_;
  OxMethodCallback<OxNimDcAgentApp> configCallback_;
  bool callbackRegistered_ = false;

  // The agent lock: builds, teardowns and rebuilds run under it.
  std::mutex agentMutex_;
  std::atomic<bool> terminating_{false};
  OxDcAgentSettings settings_;
  std::unique_ptr<OxNimLocale> locale_;
  std::unique_ptr<OxDcAgentIniParams> iniParams_;
  std::unique_ptr<OxNimDcLogger> logger_;
  std::unique_ptr<OxDnsCache> dnsCache_;
  std::unique_ptr<OxAgentPart> network_;
  std::shared_ptr<OxNimIgnoreList> ignoreList_;
  std::unique_ptr<OxAgentPart> workstationMap_;
  std::unique_ptr<OxAgentPart> directoryService_;
  std::unique_ptr<OxAgentPart> poller_;
  OxNimPoller* linkPoller_ = nullptr;
  std::unique_ptr<OxNimAgent> agent_;
  std::unique_ptr<OxAgentPart> dcList_;
  bool dcListRunsAsThread_ = false;
  OxStopSignals* signals_ = nullptr;
};

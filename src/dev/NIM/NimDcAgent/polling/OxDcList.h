#pragma once
// OxDcList: the agent's domains and the domain controllers it polls. It reads its
// records from "dc_config.txt", finds new controllers every DiscoverInterval seconds
// (through the User Service or the network neighbourhood), writes the file again when
// discovery added one, and runs one OxDcThread per enabled controller. Controllers are
// only ever added; nothing stops a single controller thread before the whole list.
//
// The file is outside input (see OxDcConfigFile.h): erroneous lines are logged to the
// application log and skipped. It is rewritten through a temporary file that is
// flushed and renamed over it, so a crash leaves the old or the new file; a failed
// write leaves the old file and is retried after the next pass.
//
// Lifetime: the application creates it; with DiscoverInterval 0 it calls Load once,
// otherwise it starts the list as a thread (not self-destroying). At shutdown it
// calls Stop, WaitForThread (when started) and deletes it. No restart.
// Threads: Run on the list's own thread; Load, Stop from the owner; PrintSelf from the
// diagnostics thread. The list lock guards the controller map, the pending list and
// the thread list; Stop holds it while it stops and joins the controller threads
// (controller threads never call into the list).
#include <atomic>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "dev/NIM/NimDcAgent/polling/OxDcConfigFile.h"
#include "dev/NIM/NimDcAgent/polling/OxDcObject.h"
#include "dev/NIM/NimDcAgent/polling/OxDcPollingParams.h"
#include "dev/NIM/NimDcAgent/polling/OxDcThread.h"
#include "dev/NIM/NimDcAgent/polling/OxNTDomains.h"
#include "platform/comm/OxCommRecords.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"

class OxUserServiceDirectory;

class OxDcList : public OxThread, public OxPrintSelf {
 public:
  static constexpr const char* kDefaultFileName = "dc_config.txt";
  static constexpr int64_t kUserServiceRetryMillis = 60'000;

  // domains: the enumerator (null: the Windows-network one); directory: the User
  // Service listing (null: the comm framework's proxy).
  OxDcList(const OxDcAgentSettings& settings, std::string fileName, const OxDcPollingParams& params,
           std::unique_ptr<OxNTDomains> domains = nullptr, std::shared_ptr<OxUserServiceDirectory> directory = nullptr);
  // Stops the controller threads when Stop was not called.
  ~OxDcList() override;

  // ReadConfigFile, then StartPendingThreads.
  void Load();
  // Load, then until stopped: DiscoverControllers, write the file when it changed, sleep.
  void Run() override;
  // Stops and joins every controller thread, ends Run (wakes its waits).
  void Stop() override;

  // Reads the file into the map and the pending list. True also when the file is
  // missing (the list stays empty).
  bool ReadConfigFile();
  // Writes every record, grouped by domain. False when the file could not be replaced.
  bool WriteConfigFile();
  // One discovery pass.
  void DiscoverControllers();
  // Adds (controller, domain), enabled, unless that exact pair is known.
  void AddDiscoveredController(const OxWString& controller, const OxWString& domain);
  // Starts a thread for each pending record unless stopping.
  void StartPendingThreads();

  void PrintSelf(std::ostream& out, int level) override;

  // Copies of the records in the map's order, and the number of controller threads.
  std::vector<OxDcObject> GetRecords();
  size_t GetThreadCount();
  // The completed passes of each controller thread, in start order.
  std::vector<uint64_t> GetPassCounts();
  bool IsChanged() const { return changed_.load(); }
  // Discovery passes completed (for tests and diagnostics).
  uint64_t GetDiscoveryCount() const { return discoveries_.load(); }

 protected:
  // The thread of one enabled controller (tests substitute their own).
  virtual std::unique_ptr<OxDcThread> CreateThread(const OxDcObject& record);
  const OxDcAgentSettings& GetSettings() const { return settings_; }
  const OxDcPollingParams& GetParams() const { return params_; }

 private:
  void ListDomainsThroughUserService();

  OxCriticalSection lock_;
  OxSleep sleeper_;
  const std::string fileName_;
  const OxDcAgentSettings settings_;
  const OxDcPollingParams params_;
  std::unordered_set<OxWString, OxWStringHasher> domainSet_;
  std::vector<std::unique_ptr<OxDcThread>> threads_;
  std::vector<OxDcObject> pending_;
  std::multimap<OxWString, OxDcObject> controllers_;
  OxEvent stopEvent_;
  std::unique_ptr<OxNTDomains> domains_;
  std::shared_ptr<OxUserServiceDirectory> directory_;
  std::atomic<bool> changed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> discoveries_{0};
};

/*
 * Puts the agent's polling objects behind one small start/stop interface, so that the application
 * can handle them alike. The factories at the end build a part and hand it out as an OxAgentPart,
 * along with what the application must know beforehand: a report text, the poller pointer or the
 * thread mode. Apart from the poller and the controller list, the parts publish their object
 * through a process-wide pointer, which Stop clears only while it still points to that part's own
 * object. The objects are plain members or owned by the part, so Stop has to end their threads
 * before the part is deleted.
 */
#include "dev/NIM/NimDcAgent/app/OxNimDcAgentParts.h"

#include <iostream>

#include "dev/NIM/NimDcAgent/polling/OxDcDirService.h"
#include "dev/NIM/NimDcAgent/polling/OxDcList.h"
#include "dev/NIM/NimDcAgent/polling/OxDcPollingParams.h"
#include "dev/NIM/NimDcAgent/polling/OxWorkstationIpMap.h"
#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"
#include "dev/NIM/NimDcAgent/settings/OxIniFile.h"
#include "dev/NIM/NimDcAgent/verify/OxNimDcPoller.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"
#include "platform/foundation/OxException.h"
#include "platform/foundation/OxFile.h"
#include "platform/foundation/OxThread.h"
#include "platform/winnet/OxWinNet.h"

namespace OxAgentParts {
namespace {

// Builds the back-end; until that succeeds the process has none (an empty network)
// and a thread of its own tries again.
class NetworkPart : public OxAgentPart, public OxRunnable {
 public:
  explicit NetworkPart(oxwin::OxWinNetConfig config) : config_(std::move(config)) {}
  // The qualified call names this class's Stop, since virtual dispatch in a destructor reaches no
  // further anyway. Stop may run a second time here after the application's own call: the back-end
  // is null by then, so the current back-end is left alone.
  ~NetworkPart() override { NetworkPart::Stop(); }
  // False and the reason when the back-end cannot be built now.
  bool TryBuild(std::string& error) {
    // Create reports failure by throwing, and the exception text becomes the reason. The back-end
    // is made current only once it is built, so a failed attempt leaves the process's current
    // back-end as it was.
    try {
      backend_ = oxwin::OxWinNet::Create(config_);
      oxwin::OxWinNet::SetCurrent(backend_);
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }
  // CreateNetwork has already called TryBuild once, so the retry thread is needed only when that
  // attempt left no back-end.
  void Start() override {
    if (!backend_) thread_.Start();
  }
  // Retries until TryBuild succeeds or Stop sets the flag, which ends the sleep loop. The state of
  // the network file is taken before the first wait, so later rounds have something to compare
  // with.
  void Run() override {
    std::string lastError;
    std::string lastText;
    bool lastReadable = OxFileSystem::ReadFile(config_.networkFile, lastText);
    while (!SleepWhileNotStopped(kNetworkRetrySeconds, stop_)) {
      // A network file that has not changed gives the same answer: wait for a change.
      if (config_.backend == kDefaultBackend) {
        std::string text;
        const bool readable = OxFileSystem::ReadFile(config_.networkFile, text);
        // Readability counts as well as content: a file that was missing and now exists but is
        // empty has the same text as before, yet must lead to a new attempt. Back-ends other than
        // the default skip this comparison and are tried each round.
        if (readable == lastReadable && text == lastText) continue;
        lastReadable = readable;
        lastText = std::move(text);
      }
      std::string error;
      if (TryBuild(error)) {
        std::cout << "Network: " << config_.backend << " back-end on \"" << config_.networkFile << "\" in use"
                  << std::endl;
        return;
      }
      // With a retry every 5 seconds, the same reason would flood standard error, so it is written
      // only when it differs from the previous one.
      if (error != lastError) std::cerr << "Network: " << error << std::endl;
      lastError = error;
    }
  }
  void Stop() override {
    stop_.Set();
    // The retry thread writes backend_ without a lock, so it must have ended before the lines
    // below read and reset it.
    thread_.WaitForThread();
    if (backend_ && oxwin::OxWinNet::Current() == backend_) oxwin::OxWinNet::SetCurrent(nullptr);
    backend_.reset();
  }

 private:
  oxwin::OxWinNetConfig config_;
  std::shared_ptr<oxwin::OxWinNet> backend_;
  OxStopFlag stop_;
  OxThread thread_{this};  // last: it ends before the rest goes
};

class WorkstationMapPart : public OxAgentPart {
 public:
  WorkstationMapPart()
      : map_(OxDcAgentIniParams::IpCleanLifetime, OxDcAgentIniParams::IpCleanInterval) {}
  void Start() override {
    OxWorkstationIpMap::SetItself(&map_);
    // The map is a member of this part, so its thread must not delete it on finishing.
    map_.SetDestroySelfWhenFinished(false);
    map_.Start();
    registered_ = OxRegistrationManager::Instance()->RegisterPrintSelf(OxWorkstationIpMap::kPrintSelfName, &map_);
  }
  void Stop() override {
    map_.Stop();
    map_.WaitForThread();
    // Stop takes back the registration only if Start's registration succeeded. The map's thread
    // has ended by now, and the process-wide pointer is cleared last.
    if (registered_) OxRegistrationManager::Instance()->UnregisterPrintSelf(OxWorkstationIpMap::kPrintSelfName);
    registered_ = false;
    if (OxWorkstationIpMap::Itself() == &map_) OxWorkstationIpMap::SetItself(nullptr);
  }

 private:
  OxWorkstationIpMap map_;
  bool registered_ = false;
};

class DirectoryServicePart : public OxAgentPart {
 public:
  DirectoryServicePart() : service_(OxDcAgentIniParams::UseUserService, nullptr, nullptr) {}
  void Start() override {
    OxDcDirService::SetItself(&service_);
    registered_ = OxRegistrationManager::Instance()->RegisterPrintSelf(OxDcDirService::kPrintSelfName, &service_);
  }
  void Stop() override {
    // The service is stopped before it is unregistered and unpublished, while the part still holds
    // it.
    service_.StopAll();
    if (registered_) OxRegistrationManager::Instance()->UnregisterPrintSelf(OxDcDirService::kPrintSelfName);
    registered_ = false;
    if (OxDcDirService::Itself() == &service_) OxDcDirService::SetItself(nullptr);
  }

 private:
  OxDcDirService service_;
  bool registered_ = false;
};

class PollerPart : public OxAgentPart {
 public:
  explicit PollerPart(const OxDcAgentSettings& settings) : poller_(settings) {}
  void Start() override {}
  void Stop() override { poller_.Stop(); }
  // The pointer refers to a member, so it is valid before Start and until the part is deleted;
  // whoever keeps it must let go of it before then.
  OxNimDcPoller* Get() { return &poller_; }

 private:
  OxNimDcPoller poller_;
};

class DcListPart : public OxAgentPart {
 public:
  // The mode is fixed here from DiscoverInterval, so Start, Stop and CreateDcList agree even if
  // the ini value changes later. An interval of 0 gives the direct load, any other value the
  // thread.
  DcListPart(const OxDcAgentSettings& settings, const std::string& file)
      : list_(settings, file, OxDcPollingParamsFromIni()), asThread_(OxDcAgentIniParams::DiscoverInterval != 0) {}
  void Start() override {
    if (asThread_) {
      list_.SetDestroySelfWhenFinished(false);
      list_.Start();
    } else {
      list_.Load();
    }
  }
  void Stop() override {
    list_.Stop();
    // Only the thread mode has started the list's own thread, so only then is there one to wait
    // for.
    if (asThread_) list_.WaitForThread();
  }
  bool RunsAsThread() const { return asThread_; }

 private:
  OxDcList list_;
  const bool asThread_;
};

}  // namespace

std::unique_ptr<OxAgentPart> CreateNetwork(const std::string& lumoIni, std::string& report) {
  oxwin::OxWinNetConfig config;
  config.backend = kDefaultBackend;
  config.networkFile = kDefaultNetworkFile;
  std::string value;
  const uint32_t first = OxIniFile::ReadText(lumoIni, kNetworkSection, "Backend", value);
  // An empty "Backend" entry keeps the default, as a missing one does.
  if (first == OxIniFile::kOk && !value.empty()) config.backend = value;
  // A file that cannot be read (missing, or locked past the retries) is not asked again.
  if (first != OxIniFile::kFileError) {
    if (OxIniFile::ReadText(lumoIni, kNetworkSection, "File", value) == OxIniFile::kOk && !value.empty()) {
      config.networkFile = value;
    }
    // Unlike the two entries above, an empty value is taken over here, since there is no default
    // to protect.
    if (OxIniFile::ReadText(lumoIni, kNetworkSection, "Credentials", value) == OxIniFile::kOk) {
      config.credentialsFile = value;
    }
  }
  auto part = std::make_unique<NetworkPart>(config);
  std::string error;
  // The first attempt is made on the caller's thread so that the report can tell the outcome at
  // once. On failure the part is still returned, and its Start begins the retries.
  if (part->TryBuild(error)) {
    report = "Network: " + config.backend + " back-end on \"" + config.networkFile + "\" in use";
  } else {
    report = "Network: " + error + "; running with an empty network until the back-end can be built";
  }
  return part;
}

std::unique_ptr<OxAgentPart> CreateWorkstationMap(const OxDcAgentSettings&) {
  return std::make_unique<WorkstationMapPart>();
}

std::unique_ptr<OxAgentPart> CreateDirectoryService(const OxDcAgentSettings&) {
  return std::make_unique<DirectoryServicePart>();
}

std::unique_ptr<OxAgentPart> CreatePoller(const OxDcAgentSettings& settings, OxNimPoller*& poller) {
  auto part = std::make_unique<PollerPart>(settings);
  poller = part->Get();
  return part;
}

std::unique_ptr<OxAgentPart> CreateDcList(const OxDcAgentSettings& settings, const std::string& configFile,
                                          bool& runsAsThread) {
  auto part = std::make_unique<DcListPart>(settings, configFile);
  runsAsThread = part->RunsAsThread();
  return part;
}

}  // namespace OxAgentParts

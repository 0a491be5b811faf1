#pragma once
// The agent's domain-polling and verification objects as the application builds
// them: the Windows network back-end, the workstation-to-address map, the directory
// service, the workstation poller and the domain-controller list.
//
// Each part is created from a copy of the settings (and the "lumo.ini" tuning values),
// started, later stopped (Stop returns when its threads have ended) and deleted by the
// application, in the application's order. A factory returns null when the part is
// not wanted; the application then skips that slot.
#include <memory>
#include <string>

#include "platform/comm/OxCommRecords.h"

class OxNimPoller;

class OxAgentPart {
 public:
  virtual ~OxAgentPart() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

namespace OxAgentParts {
constexpr const char* kNetworkSection = "Network";
constexpr const char* kDefaultBackend = "simulated";
constexpr const char* kDefaultNetworkFile = "network.json";
// Seconds between two attempts to build a back-end that could not be built.
constexpr uint32_t kNetworkRetrySeconds = 5;

// The Windows network back-end named in "lumo.ini" section "Network" ("Backend",
// default "simulated"; "File", default "network.json"). When it cannot be built (a
// missing or bad file, an unknown name) `report` says why, the agent sees an empty
// network, and the part tries again every kNetworkRetrySeconds until it succeeds.
// `report` also names the back-end in use.
std::unique_ptr<OxAgentPart> CreateNetwork(const std::string& lumoIni, std::string& report);
std::unique_ptr<OxAgentPart> CreateWorkstationMap(const OxDcAgentSettings& settings);
std::unique_ptr<OxAgentPart> CreateDirectoryService(const OxDcAgentSettings& settings);
// `poller` receives the object the agent link hands polling requests to.
std::unique_ptr<OxAgentPart> CreatePoller(const OxDcAgentSettings& settings, OxNimPoller*& poller);
// `runsAsThread` tells whether Start starts a discovery thread (DiscoverInterval not 0)
// or loads the list and starts its controller threads at once.
std::unique_ptr<OxAgentPart> CreateDcList(const OxDcAgentSettings& settings, const std::string& configFile,
                                          bool& runsAsThread);
}  // namespace OxAgentParts

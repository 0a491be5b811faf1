#pragma once
// The agent's domain-polling and verification objects as the application builds
// them: the workstation-to-address map, the directory service, the workstation poller
// and the domain-controller list, and the Windows network back-end they query.
//
// Each part is created from a copy of the settings, started, later stopped (Stop
// returns when its threads have ended) and deleted by the application, in the
// application's order. A factory that has nothing to build in this program returns
// null and the application skips that slot.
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
// Selects the Windows network back-end from "lumo.ini" section "Network" ("Backend",
// default "simulated"; "File", default "network.json"). Returns a one-line report for
// the console and the trace; a back-end that cannot be built leaves an empty network.
std::string SelectNetwork(const std::string& lumoIni);
std::unique_ptr<OxAgentPart> CreateWorkstationMap(const OxDcAgentSettings& settings);
std::unique_ptr<OxAgentPart> CreateDirectoryService(const OxDcAgentSettings& settings);
// `poller` receives the object the agent link hands polling requests to.
std::unique_ptr<OxAgentPart> CreatePoller(const OxDcAgentSettings& settings, OxNimPoller*& poller);
// `runsAsThread` tells whether Start started a discovery thread.
std::unique_ptr<OxAgentPart> CreateDcList(const OxDcAgentSettings& settings, const std::string& configFile,
                                          bool& runsAsThread);
}  // namespace OxAgentParts

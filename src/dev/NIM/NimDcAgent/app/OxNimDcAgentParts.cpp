#include "dev/NIM/NimDcAgent/app/OxNimDcAgentParts.h"

// Domain polling and workstation verification plug in here; until they are part of
// the program every slot stays empty.
namespace OxAgentParts {

std::string SelectNetwork(const std::string& lumoIni) {
  (void)lumoIni;
  return "Network: no Windows network back-end in this build";
}

std::unique_ptr<OxAgentPart> CreateWorkstationMap(const OxDcAgentSettings&) { return nullptr; }

std::unique_ptr<OxAgentPart> CreateDirectoryService(const OxDcAgentSettings&) { return nullptr; }

std::unique_ptr<OxAgentPart> CreatePoller(const OxDcAgentSettings&, OxNimPoller*& poller) {
  poller = nullptr;
  return nullptr;
}

std::unique_ptr<OxAgentPart> CreateDcList(const OxDcAgentSettings&, const std::string&, bool& runsAsThread) {
  runsAsThread = false;
  return nullptr;
}

}  // namespace OxAgentParts

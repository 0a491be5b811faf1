/*
 * Puts the remote interface on top of the agent: each look-up is traced, passed to OxLumoAgent and
 * counted, and the result code is 0. The constructor registers the diagnostics first and then
 * starts the agent; the destructor first stops remote calls and then takes these apart. PrintSelf
 * writes the service's counters and lets the agent add its own section.
 */
#include "lib/LumoService/OxLumoService.h"

#include <cstdio>

#include "dev/NIM/diagnostics/OxRegistrationManager.h"
#include "lib/LumoService/OxLumoAgent.h"
#include "platform/foundation/OxTime.h"

OxLumoServiceFactory g_OxLumoServiceFactory;

namespace {

const std::string kRule(70, '-');
const std::string kShortRule(49, '-');

// Ends with a bare newline and a flush, while the long rules are written with "\r\n". The tests
// check this mix exactly.
void Line(std::ostream& out, const std::string& text) { out << text << '\n' << std::flush; }

}  // namespace

OxLumoService::OxLumoService() {
  OxRegistrationManager* registry = OxRegistrationManager::Instance();
  traceRegistered_ = registry->RegisterTrace(kDiagnosticsName, &tracer_, &decoder_);
  printSelfRegistered_ = registry->RegisterPrintSelf(kDiagnosticsName, this);
  try {
    agent_ = std::make_unique<OxLumoAgent>();
    // Set before init so that itself() already works for code that runs during the start.
    OxLumoAgent::s_mySelf = agent_.get();
    agent_->init();
  } catch (...) {
    // A constructor that throws never reaches the destructor, so everything is undone here. The
    // agent is null if its own constructor threw, and only registrations that succeeded are
    // withdrawn.
    if (agent_) agent_->shutdown();
    agent_.reset();
    if (printSelfRegistered_) registry->UnregisterPrintSelf(kDiagnosticsName);
    if (traceRegistered_) registry->UnregisterTrace(kDiagnosticsName);
    throw;
  }
}

OxLumoService::~OxLumoService() {
  // Withdrawn first, while the whole object still exists: no remote call is in flight
  // once Close has returned.
  Close();
  CloseCA();
  OxRegistrationManager* registry = OxRegistrationManager::Instance();
  // PrintSelf uses agent_, so the self-description must be withdrawn before the agent is deleted.
  if (printSelfRegistered_) registry->UnregisterPrintSelf(kDiagnosticsName);
  agent_->shutdown();
  agent_.reset();
  if (traceRegistered_) registry->UnregisterTrace(kDiagnosticsName);
}

uint32_t OxLumoService::GetVersion(int& version) {
  version = kVersion;
  return 0;
}

uint32_t OxLumoService::AnswerUser(const char* name, const unsigned int& address, OxWString& user,
                                   bool qualified) {
  tracer_.Printf("%s() called with addr %d, user data %s\n", name, static_cast<int>(address),
                 makeString(user).c_str());
  agent_->getUser(address, user, qualified);
  // Counted only after the answer, so a request that leaves with an exception is not included.
  ++nameRequests_;
  return 0;
}

uint32_t OxLumoService::GetUser(const unsigned int& address, OxWString& user) {
  return AnswerUser("GetUser", address, user, true);
}

uint32_t OxLumoService::GetUserWithoutQualified(const unsigned int& address, OxWString& user) {
  return AnswerUser("GetUserWithoutQualified", address, user, false);
}

uint32_t OxLumoService::GetWkStation(const unsigned int& address, OxWString& workstation) {
  tracer_.Printf("GetWkStation() called with addr %d\n", static_cast<int>(address));
  agent_->getWkStation(address, workstation);
  ++wkStationRequests_;
  return 0;
}

void OxLumoService::PrintSelf(std::ostream& out, int level) {
  out << kRule << "\r\n";
  Line(out, "Lumo Service - PrintSelf - Level: " + std::to_string(level));
  Line(out, "Time: " + OxTimeAndDate::Now().ToString());
  out << kRule << "\r\n";
  const std::string names = std::to_string(nameRequests_.load());
  const std::string stations = std::to_string(wkStationRequests_.load());
  const std::string errors = std::to_string(errors_.load());
  switch (level) {
    case 1:
      Line(out, "       Name requests " + names);
      Line(out, "       WkStation requests " + stations);
      Line(out, "         errors " + errors);
      break;
    case 2:
      Line(out, "     NIM errors " + errors);
      break;
    case 3:
      Line(out, "   NIM Name requests " + names);
      Line(out, "   NIM WkStation requests " + stations);
      Line(out, "     NIM errors " + errors);
      break;
    // An unknown level still prints the heading, the short rule and the agent's section, only
    // without counters.
    default:
      break;
  }
  Line(out, kShortRule);
  agent_->PrintSelf(out, level);
}

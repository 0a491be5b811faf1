/*
 * Runs the loop of one polling thread: it takes an address from the poller, finds the
 * workstation's user, inserts the result and reports the address as done, until it receives
 * address 0 or sees the stopping flag. The query and the insert each use the poller's hook when
 * one is set; otherwise they go to the real workstation and to the OxNimAgent instance. COM is
 * initialised once, before the first address, because the user query relies on WMI.
 */
#include "dev/NIM/NimDcAgent/verify/OxVerifyWorker.h"

#include <exception>
#include <string>

#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"
#include "dev/NIM/NimDcAgent/verify/OxNimDcPoller.h"
#include "dev/NIM/NimDcAgent/verify/OxWorkstationUserQuery.h"
#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "platform/log/OxLogger.h"
#include "platform/net/OxInetAddress.h"
#include "platform/winnet/OxWinApi.h"

namespace {

// Writes a line straight to the trace file, cut to the worker's message buffer and with
// control characters escaped so that a workstation's answer cannot forge trace lines.
void WriteVerifyLine(const std::string& text) {
  if (!OxDcAgentIniParams::VerifyTracing) return;
  OxNimDcLogger* logger = OxNimDcLogger::itself();
  if (logger == nullptr) return;
  std::string line = oxlm::diag::EscapeControlCharacters(text);
  // Cut after escaping, because escaping can lengthen the text; at most 1023 characters remain.
  if (line.size() > OxVerifyWorker::kMessageBufferSize - 1) line.resize(OxVerifyWorker::kMessageBufferSize - 1);
  logger->WriteLine(line);
}

}  // namespace

OxVerifyWorker::OxVerifyWorker(OxNimDcPoller* poller, const OxDcAgentSettings& settings)
    : poller_(poller), settings_(settings) {}

OxVerifyWorker::~OxVerifyWorker() {
  // The flag does not wake a worker that waits in GetNext. The poller has to end that wait, or the
  // join below does not return.
  Stop();
  WaitForThread();
}

void OxVerifyWorker::Stop() { stopping_ = true; }

void OxVerifyWorker::Run() {
  oxwin::HRESULT hr = oxwin::CoInitializeEx(nullptr, oxwin::COINIT_MULTITHREADED);
  if (oxwin::FAILED(hr)) {
    OX_NIM_DC_TRACE("OxVerifyWorker::Run : Cannot initialize COM: " + std::to_string(hr) + "\n");
    return;
  }
  // Balances the successful CoInitializeEx on every way out of Run; the failure path above returns
  // before this object exists.
  struct ComScope {
    ~ComScope() { oxwin::CoUninitialize(); }
  } comScope;
  if (stopping_) return;
  for (;;) {
    uint32_t address = poller_->GetNext();
    if (stopping_ || address == 0) return;
    try {
      Serve(address);
    } catch (const std::exception& e) {
      WriteVerifyLine(std::string("OxVerifyWorker::Run : exception ") + e.what());
    } catch (...) {
      WriteVerifyLine("OxVerifyWorker::Run : unknown exception");
    }
    // Reached after an exception too. An address that stayed listed as running would have its
    // later requests dropped.
    poller_->Done(address);
    if (stopping_) return;
  }
}

void OxVerifyWorker::Serve(uint32_t address) {
  OxWString user;
  OxWString domain;
  uint32_t code = getUserFromWorkstation(address, user, domain);
  // A refused user can still be in the string, for example one that failed the domain check in
  // GetOneUser, and must not be inserted.
  if (code == kNotFound) user.clear();
  const OxVerifyHooks& hooks = poller_->GetHooks();
  if (hooks.insert) {
    hooks.insert(address, user, domain, OxNimAgentType::WKSPOLLING, settings_.WorkstationTimeout);
  } else if (OxNimAgent* agent = OxNimAgent::Itself()) {
    agent->AddUser(address, user, domain, OxNimAgentType::WKSPOLLING, settings_.WorkstationTimeout);
  }
  const std::string dotted = OxInetAddress::FormatDotted(address);
  if (code == kNotFound) {
    WriteVerifyLine("VerifyEntry Error from workstation in VerifyWorker: " + dotted + "\n");
  } else if (user.empty()) {
    WriteVerifyLine("VerifyEntry User name empty in VerifyWorker.  Workstation: " + dotted + "\n");
  } else {
    WriteVerifyLine("VerifyEntry Success in VerifyWorker. username: " + makeString(user) + " ,workstation: " + dotted +
                    "\n");
  }
}

uint32_t OxVerifyWorker::getUserFromWorkstation(uint32_t address, OxWString& user, OxWString& domain) {
  const OxVerifyHooks& hooks = poller_->GetHooks();
  uint32_t code = hooks.query ? hooks.query(address, user, domain) : QueryWorkstation(address, user, domain);
  // Any code other than kFound counts as not found, so Serve has just two outcomes to handle.
  return code == kFound ? kFound : kNotFound;
}

uint32_t OxVerifyWorker::QueryWorkstation(uint32_t address, OxWString& user, OxWString& domain) {
  const std::string dotted = OxInetAddress::FormatDotted(address);
  OxWString computerName;
  oxwin::NET_API_STATUS status = oxwin::ERROR_INVALID_DATA;
  try {
    oxwin::OxNetBuffer<oxwin::WKSTA_INFO_100> info;
    status = oxwin::NetWkstaGetInfo((u"\\\\" + makeWideString(dotted)).c_str(), 100, &info);
    if (status == oxwin::NERR_Success && info) computerName = info->wki100_computername;
    oxwin::NetApiBufferFree(info);
  } catch (...) {
    // The exception may come after the call had already set status to success, so the failure is
    // stored again.
    status = oxwin::ERROR_INVALID_DATA;
  }
  if (status != oxwin::NERR_Success || computerName.empty()) {
    WriteVerifyLine("Could not get the hostname for this address in getUserFromWorkstation: " + dotted + "\n.");
    WriteVerifyLine("NetWkstaGetInfo Error: " + std::to_string(status) + ".  GetLastError() " +
                    std::to_string(oxwin::GetLastError()) + "  \n.");
    return kNotFound;
  }
  OxWorkstationUserQuery query;
  uint32_t code = query.GetOneUser(computerName, user, domain);
  // GetConsoleUser upper-cases the domain, hence the comparison without case: for computer "pc7"
  // and domain "PC7" the result is "{local}PC7".
  if (code != kNotFound && OxWString(domain).ICompare(computerName) == 0) domain = u"{local}" + domain;
  return code;
}

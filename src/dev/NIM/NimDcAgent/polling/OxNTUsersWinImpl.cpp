/*
 * Lists the normal user accounts of a domain as WinNT paths. A controller is located first,
 * through the network or, failing that, by checking whether this machine is one; the accounts are
 * then read from it page by page. Failures are returned to the caller each time, but reach the
 * event log only once per kind until the reports are reset. The two flags behind this are shared
 * by the whole process, not kept per domain.
 */
#include <atomic>

#include "dev/NIM/NimDcAgent/polling/OxDomainUsers.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"
#include "dev/NIM/NimDcAgent/polling/OxWin32Net.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "dev/NIM/diagnostics/OxNimEventLog.h"
#include "platform/winnet/OxWinApi.h"

using namespace oxwin;
using OxPollingText::Decimal;
using OxPollingText::Safe;

namespace {
std::atomic<bool> g_controllerReported{false};
std::atomic<bool> g_usersReported{false};

void WarnOnce(std::atomic<bool>& reported, const OxWString& text) {
  // The exchange sets the flag and reads its old value in one step, so of several threads failing
  // together just one writes the event.
  if (reported.exchange(true)) return;
  OxNimLogEvent(OxNimEvent::kAgentWarning, OxNimEvent::kAgentCategory, __FILE__, __LINE__, Safe(text));
}
}  // namespace

void OxNTUsersWinImpl::ResetReports() {
  g_controllerReported.store(false);
  g_usersReported.store(false);
}

uint32_t OxNTUsersWinImpl::FindController(const OxWString& domain, OxWString& controller) {
  OxNetBuffer<DC_NAME> name;
  NET_API_STATUS status = NetGetAnyDCName(nullptr, domain.c_str(), &name);
  OX_NIM_DC_TRACE("NetGetAnyDCName called. [domain = " + Safe(domain) + ", error = " + std::to_string(status) + "]");
  if (status != NERR_Success) {
    // Tried only when no controller at all was offered by the first call; this one asks for the
    // primary controller.
    status = NetGetDCName(nullptr, domain.c_str(), &name);
    OX_NIM_DC_TRACE("NetGetDCName called. [domain = " + Safe(domain) + ", error = " + std::to_string(status) + "]");
  }
  if (status == NERR_Success && name) {
    controller = name->name;
    return 0;
  }
  OxNetBuffer<WKSTA_INFO_100> local;
  status = NetWkstaGetInfo(nullptr, 100, &local);
  OX_NIM_DC_TRACE("NetWkstaGetInfo called. [error = " + std::to_string(status) + "]");
  if (status != NERR_Success || !local) return status != NERR_Success ? status : ERROR_INVALID_DATA;
  // The local machine can stand in only if it belongs to the requested domain and, as tested
  // below, its type bits mark it as a primary or backup controller.
  if (local->wki100_langroup != domain) return NERR_DCNotFound;
  OxNetBuffer<SERVER_INFO_101> server;
  const NET_API_STATUS serverStatus = NetServerGetInfo(nullptr, 101, &server);
  if (serverStatus != NERR_Success || !server) return serverStatus != NERR_Success ? serverStatus : ERROR_INVALID_DATA;
  if ((server->sv101_type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL)) == 0) return NERR_DCNotFound;
  // Puts two backslashes before the name, the form in which the network calls above return theirs.
  controller = u"\\\\" + local->wki100_computername;
  return 0;
}

uint32_t OxNTUsersWinImpl::GetUsers(const OxWString& domain, std::vector<OxWString>& paths) {
  OxWString controller;
  const uint32_t found = FindController(domain, controller);
  if (found != 0) {
    WarnOnce(g_controllerReported, u"Error Retrieving Domain Controller: " + OxSystemMessageText(found) +
                                       u" [domain = " + domain + u" ecode " + Decimal(found) + u"]");
    return found;
  }
  // Lives outside the loop because it carries the position from one page to the next; resetting it
  // would read the first page again.
  DWORD resume = 0;
  // Starts as "more data" so that the first page is requested. Any other status ends the loop, and
  // the page limit ends it if the server keeps reporting more.
  NET_API_STATUS status = ERROR_MORE_DATA;
  for (uint32_t page = 0; page < kMaxPages && status == ERROR_MORE_DATA; ++page) {
    OxNetBuffer<USER_INFO_0> users;
    DWORD read = 0;
    DWORD total = 0;
    status = NetUserEnum(controller.c_str(), 0, FILTER_NORMAL_ACCOUNT, &users, 0xFFFF0, &read, &total, &resume);
    OX_NIM_DC_TRACE("NetUserEnum called. [domain = " + Safe(domain) + ", controller = " + Safe(controller) +
                    " error = " + std::to_string(status) + "]");
    if (status == NERR_Success || status == ERROR_MORE_DATA) {
      for (const USER_INFO_0& user : users) paths.push_back(u"WinNT://" + domain + u"/" + user.usri0_name);
      NetApiBufferFree(users);
    } else {
      WarnOnce(g_usersReported, u"Error retrieving users: " + OxSystemMessageText(status) + u" [domain = " + domain +
                                    u" controller = " + controller + u" ecode " + Decimal(status) + u"]");
    }
  }
  // Nonzero does not mean that nothing was added: paths from earlier pages stay, and 234 comes
  // back when the page limit was reached with accounts left.
  return status;
}

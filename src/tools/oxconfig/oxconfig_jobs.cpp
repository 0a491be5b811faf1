/*
 * Carries out the oxconfig commands that change scheduled jobs and the audit log. Each form is
 * matched by its word count and first two words. True means the server accepted the change, false
 * that the words fit no form or a number was malformed, and a refusal by the server is thrown as
 * OxException. Some changes go through the scheduler service's proxy, others through
 * OxSchedulerAdminProxy.
 */
#include "tools/oxconfig/oxconfig_jobs.h"

#include <charconv>

#include "platform/comm/OxServiceInterfaces.h"
#include "tools/OxPolicyServer/OxSchedulerAdmin.h"

namespace {

// Accepts a signed decimal that fills the whole text: "4" passes, "4x" and an empty word do not.
bool ParseInt(const std::string& text, int32_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

void Check(uint32_t code, const std::string& what) {
  if (code != 0) throw OxException(what + " refused", code);
}

}  // namespace

bool OxConfigJobCommand(const std::vector<std::string>& a) {
  int32_t status = 0;
  if (a.size() == 4 && a[0] == "job" && a[1] == "status") {
    if (!ParseInt(a[3], status)) return false;
    OxSchedulerAdminProxy admin;
    Check(admin.SetJobStatus(makeWideString(a[2]), status), "job status");
    return true;
  }
  if (a.size() == 3 && a[0] == "job" && a[1] == "add") {
    auto scheduler = OxProxyFactories::Instance().GetProxy<OxVantrelSchedulerBase>(2);
    Check(scheduler->AddJob(makeWideString(a[2])), "job add");
    return true;
  }
  if (a.size() >= 5 && a.size() <= 7 && a[0] == "audit" && a[1] == "add") {
    if (!ParseInt(a[3], status)) return false;
    // The words come as NAME STATUS AUTHOR START END in a[2] to a[6], but the record takes name,
    // start, end, status, author. Times left out are sent empty.
    OxVantrelAuditRecord entry{makeWideString(a[2]), a.size() > 5 ? makeWideString(a[5]) : OxWString(),
                               a.size() > 6 ? makeWideString(a[6]) : OxWString(), status, a[4]};
    OxSchedulerAdminProxy admin;
    Check(admin.AddAuditEntry(entry), "audit add");
    return true;
  }
  if (a.size() >= 2 && a.size() <= 3 && a[0] == "audit" && a[1] == "clear") {
    auto scheduler = OxProxyFactories::Instance().GetProxy<OxVantrelSchedulerBase>(2);
    Check(scheduler->ClearAuditLog(a.size() == 3 ? a[2] : std::string()), "audit clear");
    return true;
  }
  return false;
}

// The job list page with the audit log, and the steps that end on it.
#include <charconv>

#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxCgiVantrelSchedule.h"
#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxVantrelCommon.h"

using namespace OxVantrel;

// std::from_chars accepts no leading plus sign, so one is skipped first. It leaves v untouched
// when there are no digits or the number doesn't fit, so such text gives 0, and "+12abc" gives 12.
int64_t OxVantrel::ToInt(const std::string& text) {
  int64_t v = 0;
  const char* begin = text.data();
  if (!text.empty() && text[0] == '+') ++begin;
  std::from_chars(begin, text.data() + text.size(), v);
  return v;
}

namespace {

// The status is an index into the table, whose numbers are not in ascending order: 0 takes
// 0x6681F8 and 1 takes 0x6681F5. The range check comes before the access, and any other status
// gives an empty text.
std::string JobStatusText(int32_t status) {
  static const uint32_t numbers[] = {0x6681F8, 0x6681F5, 0x6681F6, 0x6681F7, 0x6681F9};
  return status >= 0 && status <= 4 ? OxCgiUtilities::GetTranslatedString(numbers[status]) : std::string();
}

// Audit states start at 5, so 5 takes the first entry and 10 the last of the six. They don't
// overlap with the job states 0 to 4.
std::string AuditStatusText(int32_t status) {
  static const uint32_t numbers[] = {0x668260, 0x668261, 0x66823C, 0x668262, 0x668263, 0x668264};
  return status >= 5 && status <= 10 ? OxCgiUtilities::GetTranslatedString(numbers[status - 5]) : std::string();
}

}  // namespace

// Needs a context in data_: its author decides which rows appear, and its identifier goes into the
// delete links. Rows and audit log are only collected as template replacements, so Render has to
// be the last step.
void OxCgiVantrelSchedule::BuildJobListPage() {
  const std::string user = data_.Get("author");
  const std::string viewAll = queryString_["viewAll"];
  const bool administrator = IsAdministrator(user);

  auto scheduler = OxProxyFactories::Instance().GetProxy<OxVantrelSchedulerBase>();
  int32_t mode = 1;
  OxWString text;
  // The sync runs before the jobs are fetched. Fail throws, so an error in either call ends the
  // request before any row is built.
  if (scheduler->SyncJobs(mode, text) != 0) Fail(kErrorJobs, kCategoryScheduler, __LINE__);
  std::vector<OxVantrelJobRecord> jobs;
  if (scheduler->GetJobs(jobs) != 0) Fail(kErrorAuditLog, kCategoryScheduler, __LINE__);

  // Must come before the loop, which asks JobValue for four values of each named job.
  LoadJobRecords();
  OxHtml rows;
  bool anyRow = false;
  for (const OxVantrelJobRecord& job : jobs) {
    const std::string name = N(job.name);
    const std::string start = N(job.start);
    const std::string end = N(job.end);
    if (OxTraceLog::TracingEnabled()) OxTraceLog::Trace("batch name start: " + name + "\n");
    // A record without a name has nothing to show or link to.
    if (name.empty()) continue;
    std::vector<std::string> parts;
    OxCgiStringParser::SplitString(name, "/", parts);
    if (parts.empty()) continue;
    const std::string sendFile = JobValue(name, "SendFile");
    const std::string jobType = JobValue(name, "JobType");
    const std::string schedulePage = JobValue(name, "SchedulePage");
    const std::string author = JobValue(name, "author");

    bool withNote = false;
    std::string note;
    // A user's own job is listed without a note. As this is tested first, an administrator's own
    // jobs get no "by" line either, even when all jobs are viewed.
    if (author == user) {
    } else if (administrator && viewAll == "true") {
      withNote = true;
      // "DOMAIN%2fbob" becomes "DOMAIN/bob", and the last part, "bob", is the note. If the split
      // gives no part, the whole text is used.
      const std::string substituted = OxCgiSubstitute(author, "%2f", "/");
      std::vector<std::string> authorParts;
      OxCgiStringParser::SplitString(substituted, "/", authorParts);
      note = authorParts.empty() ? substituted : authorParts.back();
    } else {
      continue;
    }
    if (jobType != "LaunchProgram") continue;

    std::string recurrence;
    if (schedulePage == "RunSpecific") recurrence = localizer_.GetLocalizedString("OX_ONCE");
    else if (schedulePage == "RunDaily") recurrence = localizer_.GetLocalizedString("OX_DAILY");
    else if (schedulePage == "RunWeekly") recurrence = localizer_.GetLocalizedString("OX_WEEKLY");
    else if (schedulePage == "RunMonthly") recurrence = localizer_.GetLocalizedString("OX_MONTHLY");
    // The suffix belongs only to the four translated kinds, as in "Weekly run". Hourly jobs have a
    // fixed text, and an unknown kind is shown under its stored name.
    if (!recurrence.empty()) recurrence += " " + localizer_.GetLocalizedString("OX_RUN2");
    else if (schedulePage == "RunHourly") recurrence = "Run Hourly";
    else recurrence = schedulePage;
    const std::string status = JobStatusText(job.status);

    const OxHtml link = LinkName(name);
    const OxHtml editHref = OxHtml("href=\"/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Action=Edit&JobName=") + link +
                            OxHtml("\"");
    // Only the delete link carries the context identifier, because deleting changes something and
    // is refused without it, while the edit link merely loads the job.
    const OxHtml deleteHref = OxHtml("href=\"/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Action=Delete&JobName=") +
                              link + OxHtml("&ContextId=") + OxHtml::UrlPart(data_.GetIdentifier()) + OxHtml("\"");
    // Status 1 means running. The links keep their addresses; other images and two extra
    // attributes disable them.
    const bool running = job.status == 1;
    const OxHtml editImage = running ? OxHtml("edit_disabled.gif") : OxHtml("edit.gif");
    const OxHtml deleteImage = running ? OxHtml("delete_disabled.gif") : OxHtml("delete.gif");
    const OxHtml disabled = running ? OxHtml(" disabled=\"true\" ") : OxHtml();
    const OxHtml onclick = running ? OxHtml(" onclick=\"return false;\" ") : OxHtml();
    auto loc = [&](const char* key) { return OxHtml::Text(localizer_.GetLocalizedString(key)); };

    // The markup consists of fixed fragments, and values enter it only through OxHtml::Text or the
    // encoded link. The tests compare a whole row, so blanks and attribute order count.
    rows += OxHtml("<tr valign=\"middle\">\n");
    if (withNote) {
      rows += OxHtml("<td><p class=\"nav\">") + OxHtml::Text(sendFile) + OxHtml("<br><b>&nbsp;&nbsp;&nbsp;") +
              loc("OX_BY") + OxHtml("&nbsp;") + OxHtml::Text(note) + OxHtml("</b></p></td>\n");
    } else {
      rows += OxHtml("<td><p class=\"nav\">") + OxHtml::Text(sendFile) + OxHtml("</p></td>\n");
    }
    for (const std::string* cell : std::initializer_list<const std::string*>{&recurrence, &start, &end}) {
      rows += OxHtml("<td><p class=\"nav\">") + OxHtml::Text(*cell) + OxHtml("</p></td>\n");
    }
    rows += OxHtml("<td><p class=\"green\">") + OxHtml::Text(status) + OxHtml("</p></td>\n");
    rows += OxHtml("<td align=\"right\"><a ") + editHref + disabled + onclick +
            OxHtml("><img src=\"/Oxlumen/common/images/") + editImage + OxHtml("\" Title=\"") +
            loc("OX_EDITDESCRIPTION") + OxHtml("\" border=\"0\"></a></td>\n");
    rows += OxHtml("<td align=\"left\"><a class=\"smalllink\"") + disabled + editHref + onclick + OxHtml(">") +
            loc("OX_EDIT") + OxHtml("</a></td>\n");
    rows += OxHtml("<td align=\"right\"><a ") + deleteHref + disabled + onclick +
            OxHtml("><img src=\"/Oxlumen/common/images/") + deleteImage + OxHtml("\" Title=\"") +
            loc("OX_DELETEDESCRIPTION") + OxHtml("\" border=\"0\"></a></td>\n");
    rows += OxHtml("<td align=\"left\"><a class=\"smalllink\"") + disabled + deleteHref + onclick + OxHtml(">") +
            loc("OX_DELETE") + OxHtml("</a></td>\n");
    rows += OxHtml("</tr>\n");
    anyRow = true;
    // The list ends after the first running job that got a row. Jobs skipped above never reach
    // this line, so another user's running job doesn't shorten the list.
    if (running) break;
  }

  // Both variants fill six columns, 1 + 5 or 6 at once, so the table keeps its width.
  if (administrator) {
    template_.AddReplacement(
        "viewStr", OxHtml("<td align=\"left\"><p class=\"nav\"><input type=\"checkbox\" name=\"viewAllJobs\"  "
                          "onclick=\"checkViewAllJobs()\"") +
                       (viewAll == "true" ? OxHtml(" checked") : OxHtml()) + OxHtml(">&nbsp;") +
                       OxHtml::Text(localizer_.GetLocalizedString("OX_VIEWALLJOBS")) +
                       OxHtml("</p></td>\n<td colspan=\"5\">&nbsp;</td>\n"));
  } else {
    template_.AddReplacement("viewStr", OxHtml("<td colspan=\"6\">&nbsp;</td>\n"));
  }
  if (anyRow) template_.AddReplacement("ActivityTable", rows);
  BuildAuditLog();
  Render("VantrelCgi/Html/Vantrel_w_activity.htm");
}

// Unlike the job list, a log that can't be read doesn't end the request: it is treated as empty,
// and the page still appears. It only adds replacements, so it must run before Render.
void OxCgiVantrelSchedule::BuildAuditLog() {
  const std::string user = data_.Get("author");
  auto scheduler = OxProxyFactories::Instance().GetProxy<OxVantrelSchedulerBase>();
  std::vector<OxVantrelAuditRecord> log;
  if (scheduler->GetAuditLog(log) != 0) log.clear();
  OxHtml heading, table;
  if (!log.empty()) {
    for (const char* key : {"OX_JOBNAMETEXT", "OX_STARTTIME", "OX_ENDTIME", "OX_STATUS"}) {
      heading += OxHtml("<td><p class=\"navOn\">") + OxHtml::Text(localizer_.GetLocalizedString(key)) +
                 OxHtml("</p></td>\n");
    }
    heading += OxHtml("<td colspan=\"4\">&nbsp;</td>\n");
  }
  for (const OxVantrelAuditRecord& record : log) {
    // Applies to administrators too: the "view all" choice has no effect on the log.
    if (record.author != user) continue;
    table += OxHtml("<tr valign=\"middle\">\n") + OxHtml("    <td><a class=\"nav\">") + OxHtml::Text(N(record.name)) +
             OxHtml("</a></td>\n") + OxHtml("    <td><p class=\"nav\">") + OxHtml::Text(N(record.start)) +
             OxHtml("</p></td>\n") + OxHtml("    <td><p class=\"nav\">") + OxHtml::Text(N(record.end)) +
             OxHtml("</p></td>\n") + OxHtml("    <td><p class=\"nav\">") +
             OxHtml::Text(AuditStatusText(record.status)) + OxHtml("</p></td>\n") + OxHtml("</tr>\n");
  }
  template_.AddReplacement("AuditHeading", heading);
  template_.AddReplacement("AuditLogTable", table);
  // The flag disables the control even if the log just fetched still has rows, as right after
  // ClearLog.
  if ((heading.empty() && table.empty()) || disableAuditLog_) {
    template_.AddReplacement("disableAuditLog", OxHtml("onClick=\"return false;\" disabled"));
  }
}

// The flag must be set before the page is built, because BuildAuditLog reads it there.
void OxCgiVantrelSchedule::ClearLog() {
  auto scheduler = OxProxyFactories::Instance().GetProxy<OxVantrelSchedulerBase>();
  if (scheduler->ClearAuditLog(data_.Get("author")) != 0) Fail(kErrorAuditLog, kCategoryScheduler, __LINE__);
  disableAuditLog_ = true;
  SetInsertId();
  BuildJobListPage();
}

// Returns only when the change is allowed; each refusal throws. The path is tested first, so even
// an administrator can't reach a name outside the job folders.
void OxCgiVantrelSchedule::CheckMayChange(const std::string& jobPath, const std::string& author) {
  if (!IsJobPath(jobPath)) Fail(kErrorNoSuchJob, kCategoryConfig, __LINE__);
  if (author != GetCurrentUser() && !IsAdministrator(GetCurrentUser())) Fail(kErrorNotAllowed, kCategoryConfig, __LINE__);
}

void OxCgiVantrelSchedule::DeleteJobStep() {
  const std::string name = queryString_["JobName"];
  // The author comes from the stored record, not from the request. It is read only for a valid job
  // path; for any other name, including a missing one, the empty author doesn't matter, because
  // CheckMayChange refuses the path first.
  CheckMayChange(name, IsJobPath(name) ? ReadValue(name + "/author") : std::string());
  auto scheduler = OxProxyFactories::Instance().GetProxy<OxVantrelSchedulerBase>();
  // The scheduler's entry goes before the settings. If this call fails, the settings are still
  // complete and the job keeps its author.
  if (scheduler->DeleteJob(W(name)) != 0) Fail(kErrorDeleteJob, kCategoryScheduler, __LINE__);
  const uint32_t r = Policy().DeleteTree(W(name));
  // Only codes of the comm framework end the request here: 0x40970005, for example, has 0x097 in
  // bits 16 to 27. With any other result the list page follows.
  if (IsCommFrameworkError(r)) {
    if (OxTraceLog::TracingEnabled()) OxTraceLog::Trace("Received comm framework error: " + std::to_string(r) + "\n");
    Fail(kErrorDeleteConfig, kCategoryConfig, __LINE__);
  }
  SetInsertId();
  BuildJobListPage();
}

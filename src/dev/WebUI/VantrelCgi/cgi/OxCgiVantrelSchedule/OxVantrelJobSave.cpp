// Confirming the schedule form, saving it as a job, and loading a job for editing.
#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxCgiVantrelSchedule.h"
#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxVantrelCommon.h"
#include "platform/foundation/OxTime.h"

using namespace OxVantrel;

namespace {

// The month must be at least 1, because the table index is (month - 1) % 12. February gets 29 days
// in years divisible by 4, except centuries not divisible by 400: 2000 has 29, 1900 has 28.
int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[(month - 1) % 12];
}

// Day, month and year in the order of the deployment's long-date setting (English:
// month, day, year).
OxHtml DateText(int day, int month, int year) {
  return OxHtml::Number(month) + OxHtml("-") + OxHtml::Number(day) + OxHtml("-") + OxHtml::Number(year);
}

// The minute is padded to two digits and the hour is not, so 9 and 5 give "9:05".
std::string TimeText(int64_t hour, int64_t minute) {
  return std::to_string(hour) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute);
}

// The owner part of a job path ("/OxlumenReporter/Jobs/OWNER/TIME").
std::string OwnerOf(const std::string& jobPath) {
  // The path begins with a slash, so the kept empty parts put an empty string at index 0, then
  // "OxlumenReporter", "Jobs" and the owner at index 3. An empty path, as for a new job, yields an
  // empty owner.
  std::vector<std::string> parts;
  OxCgiStringParser::SplitKeepEmpty(jobPath, '/', parts);
  return parts.size() > 3 ? parts[3] : std::string();
}

}  // namespace

OxDate OxVantrel::MonthlyRunDate(int calendarDay, const OxDate& today) {
  const int length = DaysInMonth(today.year, today.month);
  // A day at or past the month's length becomes its last day, which cannot lie before today: 31
  // chosen in April gives April 30.
  if (calendarDay >= length) return OxDate{today.year, today.month, length};
  // Today itself still counts as this month's run: with today the 15th, day 15 gives today and day
  // 20 gives the 20th.
  if (calendarDay >= today.day) return OxDate{today.year, today.month, calendarDay};
  return today.month == 12 ? OxDate{today.year + 1, 1, calendarDay} : OxDate{today.year, today.month + 1, calendarDay};
}

// Walks seven days starting with today, so a matching weekday today returns today rather than a
// week later. Names are compared exactly, in English, as the form's day list posts them. A name
// that matches none falls back to today.
OxDate OxVantrel::WeeklyRunDate(const std::string& dayName, const OxDate& today) {
  static const char* const names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  OxTimeAndDate day = OxTimeAndDate::FromParts(today, OxTime{});
  for (int i = 0; i < 7; ++i, day.AdjustDays(1)) {
    if (dayName == names[day.GetDayOfWeek()]) return day.GetDate();
  }
  return today;
}

// Stores the posted form in data_, then builds the summary page from formData_ and data_. What is
// set in data_ here ends up in the job, since Save copies the remaining entries into it; what is
// passed to `set` only appears on the page.
void OxCgiVantrelSchedule::Confirm() {
  auto set = [this](const char* name, const OxHtml& value) { template_.AddReplacement(name, value); };
  StoreContextData();
  const std::string edited = data_.Get("JobBeingEdited");
  data_.Set("StartMinute", formData_["StartMinute"]);
  data_.Set("StartHour", formData_["StartHour"]);
  // The report name is kept a second time as SendFile. The form falls back to it when ReportName
  // is empty, and uses it to leave an edited job's own name out of the list of existing names.
  data_.Set("SendFile", formData_["ReportName"]);

  std::string range;
  const std::string rangeType = formData_["DateRangeType"];
  if (rangeType == "SpecificDates") {
    const std::string start =
        formData_["DateStartYear"] + "-" + formData_["DateStartMonth"] + "-" + formData_["DateStartDay"];
    const std::string end = formData_["DateEndYear"] + "-" + formData_["DateEndMonth"] + "-" + formData_["DateEndDay"];
    data_.Set("SpecificStartDate", start);
    data_.Set("SpecificEndDate", end);
    range = start + " - " + end;
  } else if (rangeType == "AllDates") {
    range = localizer_.GetLocalizedString("OX_ALLDATES");
  } else {
    const std::string typed = formData_["RelativeCount"];
    const int64_t count = ToInt(typed);
    const std::string type = formData_["RelativeType"];
    const std::string unit = localizer_.GetLocalizedString(
        type == "days" ? "OX_KEY1B2_DAYS" : type == "weeks" ? "OX_KEY1B3_WEEKS" : "OX_KEY1B4_MONTHS");
    // With weeks chosen, a count of 3 shows the texts for "last", "3" and the unit, 0 shows "this"
    // and the unit, and 1 shows "last" and the unit without a number. The range text is for
    // display only.
    if (count >= 2) range = localizer_.GetLocalizedString("OX_LAST") + " " + typed + " " + unit;
    else if (count == 0) range = localizer_.GetLocalizedString("OX_THIS") + " " + unit;
    else range = localizer_.GetLocalizedString("OX_LAST") + " " + unit;
  }
  set("DateRange", OxHtml::Text(range));
  set("jobName", OxHtml::Text(formData_["ReportName"]));

  const std::string page = data_.Get("SchedulePage");
  const int64_t hour = ToInt(data_.Get("StartHour"));
  const int64_t minute = ToInt(data_.Get("StartMinute"));
  const OxTimeAndDate now = OxTimeAndDate::Now();
  if (page == "RunMonthly") {
    const OxDate run = MonthlyRunDate(static_cast<int>(ToInt(data_.Get("calendar"))), now.GetDate());
    const std::string time = " " + TimeText(hour, minute);
    // Unlike the weekly and daily branches, this one also stores the time in the context, with its
    // leading space, so it is saved with the job.
    data_.Set("runTime", time);
    set("recurrence", OxHtml::Text(localizer_.GetLocalizedString("OX_MONTHLY")));
    set("runTimeDate", DateText(run.day, run.month, run.year));
    set("runTime", OxHtml::Text(time));
  } else if (page == "RunWeekly") {
    const OxDate run = WeeklyRunDate(data_.Get("DayOfWeek"), now.GetDate());
    set("recurrence", OxHtml::Text(localizer_.GetLocalizedString("OX_WEEKLY")));
    set("runTimeDate", DateText(run.day, run.month, run.year));
    set("runTime", OxHtml::Text(" " + TimeText(hour, minute)));
  } else if (page == "RunDaily" || page == "RunSpecific") {
    OxDate date{static_cast<int>(ToInt(data_.Get("StartYear"))), static_cast<int>(ToInt(data_.Get("StartMonth"))),
                static_cast<int>(ToInt(data_.Get("StartDay")))};
    OxTime time{static_cast<int>(hour), static_cast<int>(minute), 0, 0};
    OxTimeAndDate run = OxTimeAndDate::FromParts(date, time);
    // A start already past is shown as tomorrow, counted from now, beside the hour and minute from
    // the form: a start of May 3 at 8:00, confirmed on May 10 at 14:00, shows May 11 and 8:00. The
    // stored start date is left as entered.
    if (run < now) {
      run = now;
      run.AdjustDays(1);
    }
    set("recurrence", OxHtml::Text(localizer_.GetLocalizedString(page == "RunDaily" ? "OX_DAILY" : "OX_ONCE")));
    set("runTimeDate", DateText(run.GetDay(), run.GetMonth(), run.GetYear()));
    set("runTime", OxHtml::Text(TimeText(hour, minute)));
  }

  const std::string format = formData_["outputFormat"];
  set("OutputFormatStr", format == ".pdf" ? OxHtml("PDF") : OxHtml("Excel"));
  OxHtml favList;
  // The reports are numbered from rep0 without gaps; the first empty one ends the list.
  for (int i = 0; i < static_cast<int>(OxDataManager::kMaxKeys); ++i) {
    const std::string key = "rep" + std::to_string(i);
    std::string value = data_.Get(key);
    if (value.empty()) break;
    // An edited job's reports already carry an extension, so the other format's extension is
    // swapped for the chosen one: "a.xls" becomes "a.pdf" when PDF is chosen. If the other
    // extension is not found, the value stays.
    if (!edited.empty()) {
      const std::string from = format == ".pdf" ? ".xls" : ".pdf";
      const size_t at = value.find(from);
      if ((format == ".pdf" || format == ".xls") && at != std::string::npos) value.replace(at, from.size(), format);
    } else if (!format.empty()) {
      // For a new job the extension is appended only when the value does not end in it, so
      // confirming "a" twice as PDF gives "a.pdf" both times.
      const size_t at = value.find(format);
      if (at == std::string::npos || at + format.size() != value.size()) value += format;
    }
    data_.Set(key, value);
    const size_t sendFile = value.find("SendFile=");
    // The 9 is the length of "SendFile=". A value without that marker still gets a table row, with
    // an empty name.
    std::string shown = sendFile == std::string::npos ? std::string() : value.substr(sendFile + 9);
    shown = OxCgiSubstitute(OxCgiSubstitute(shown, ".pdf", " "), ".xls", " ");
    favList += OxHtml("<tr><td><p>&nbsp;") + OxHtml::Text(shown) + OxHtml("</p></td></tr>\n");
  }
  // FillReportNames counts only jobs of this type when it lists the report names in use.
  data_.Set("JobType", "LaunchProgram");

  // A configured mail server puts comment marks around the warning, which hides it. The sender
  // warning below works the same way.
  if (!OxString(ReadValue("/OxlumenReporter/Settings/SMTPServer")).Trim().empty()) {
    set("WarningSMTPOpen", OxHtml("<!--"));
    set("WarningSMTPClose", OxHtml("-->"));
  }
  // When a job is edited, its owner's address is checked, not that of the user doing the editing.
  // A new job has no owner yet and uses the current user.
  std::string owner = OwnerOf(edited);
  if (owner.empty()) owner = GetCurrentUser();
  if (!OxString(ReadValue("/OxlumenReporter/UserData/" + OxCgiSubstitute(owner, "%7E", "~") + "/EmailAddr"))
           .Trim()
           .empty()) {
    set("WarningFROMOpen", OxHtml("<!--"));
    set("WarningFROMClose", OxHtml("-->"));
  }

  std::vector<std::string> recipients;
  OxCgiStringParser::SplitString(data_.Get("emailListChain"), "~", recipients);
  OxHtml userEmailList;
  for (const std::string& entry : recipients) {
    // An entry starting with "^" is an address typed by hand and is shown without the mark;
    // another entry is a user name whose address is looked up. Since "~" separates entries, a
    // tilde inside a name is written "%7E" and is turned back for the lookup.
    const std::string address =
        entry[0] == '^' ? entry.substr(1)
                        : ReadValue("/OxlumenReporter/UserData/" + OxCgiSubstitute(entry, "%7E", "~") + "/EmailAddr");
    userEmailList += OxHtml("<tr><td><p>&nbsp;") + OxHtml::Text(address) + OxHtml("</p></td></tr>\n");
  }
  set("userEmailList", userEmailList);
  set("favList", favList);

  if (data_.Get("customheaderbody") != "on") {
    // Both texts are removed so that a subject or body from an earlier confirmation does not end
    // up in the job.
    data_.Delete("EmailSubject");
    data_.Delete("EmailText");
    set("CustomEmailOpen", OxHtml("<!--"));
    set("CustomEmailClose", OxHtml("-->"));
  } else {
    std::string text = data_.Get("EmailText");
    std::string joined;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        // A line break becomes "$^" in the stored text: "a", CR, LF, "b" is kept as "a$^b".
        joined += "$^";
        ++i;  // the line feed after it
      } else {
        joined += text[i];
      }
    }
    const std::string display = joined;
    const std::string subject = data_.Get("EmailSubject");
    // Slashes are escaped only in the stored copies. The display copies were taken before, so the
    // summary shows plain slashes.
    data_.Set("EmailText", OxCgiSubstitute(joined, "/", "%2f"));
    data_.Set("EmailSubject", OxCgiSubstitute(subject, "/", "%2f"));
    std::vector<std::string> lines;
    // The text is split so that each line is escaped on its own and the break tags between them
    // stay real markup. Empty lines are kept.
    OxCgiStringParser::SplitKeepEmpty(OxCgiSubstitute(display, "$^", std::string(1, '\n')), '\n', lines);
    OxHtml shown;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) shown += OxHtml("<br>&nbsp;");
      shown += OxHtml::Text(lines[i]);
    }
    set("emailText", shown);
    set("emailSubject", OxHtml::Text(subject));
  }
  data_.Flush(false);
  SetInsertId();
  Render("VantrelCgi/Html/Vantrel_summary.htm");
}

// An edited job is not changed in place: the old one is removed from the scheduler and the
// configuration, then the data is stored under a new time path and added as a new job.
void OxCgiVantrelSchedule::Save() {
  std::string owner;
  const std::string edited = data_.Get("JobBeingEdited");
  auto scheduler = OxProxyFactories::Instance().GetProxy<OxVantrelSchedulerBase>();
  if (!edited.empty()) {
    // Permission is checked against the author stored with the job, before anything is changed.
    CheckMayChange(edited, ReadValue(edited + "/author"));
    // The owner comes from the old path, so a job edited by someone else stays under its original
    // owner.
    owner = OwnerOf(edited);
    Policy().SetValue(W(edited + "/HasBeenUpdated"), u"yes", true);
    const uint32_t deleted = scheduler->DeleteJob(W(edited));
    // Dropped before the result is looked at, so the context is flushed without it on failure too,
    // and the new job does not inherit it.
    data_.Delete("JobBeingEdited");
    if (deleted != 0) {
      data_.Flush(false);
      Fail(kErrorJobs, kCategoryScheduler, __LINE__);
    }
    const uint32_t r = Policy().DeleteTree(W(edited));
    // Only errors of the communication framework stop the save; other results of the delete are
    // passed over.
    if (IsCommFrameworkError(r)) {
      if (OxTraceLog::TracingEnabled()) OxTraceLog::Trace("Received comm framework error: " + std::to_string(r) + "\n");
      data_.Flush(false);
      Fail(kErrorDeleteConfig, kCategoryConfig, __LINE__);
    }
  }
  // Whatever remains in data_ is written as a value of the job, so these keys have to go before
  // the copy below.
  for (const char* key : {"ContextId", "JobAction", "KeepTrend", "pageAction", "rangeAll", "emailList", "Repeat"}) {
    data_.Delete(key);
  }
  if (owner.empty()) owner = GetCurrentUser();
  data_.Delete("uid");
  std::string time;
  OxCgiUtilities::GetTimeAsString(time);
  // The owner is one part of the path: a "/" in a user name is written "%2f".
  const std::string jobPath =
      "/OxlumenReporter/Jobs/" + OxCgiSubstitute(std::string(OxString(owner).Trim()), "/", "%2f") + "/" + time;
  std::vector<OxWString> paths, values;
  for (const auto& [key, value] : data_.GetAll()) {
    // The two lists run in parallel: the value at an index belongs to the path at the same index.
    paths.push_back(W(jobPath + "/" + key));
    values.push_back(W(value));
  }
  try {
    Policy().SetValues(paths, values, true);
  } catch (const OxCommException&) {
    // The scheduler is still given the job; its refusal is what the user sees.
  }
  data_.Flush(false);
  int32_t mode = 1;
  OxWString text;
  if (scheduler->SyncJobs(mode, text) != 0) Fail(kErrorJobs, kCategoryScheduler, __LINE__);
  // The scheduler receives only the path, so the values are written before this call.
  if (scheduler->AddJob(W(jobPath)) != 0) Fail(kErrorStartJob, kCategoryConfig, __LINE__);
  SetInsertId();
  Render("VantrelCgi/Html/Vantrel_LoadActivityPage.htm");
}

// Copies the stored job into a new context and shows the schedule form filled from it. The old job
// stays untouched until Save replaces it.
void OxCgiVantrelSchedule::Edit() {
  const std::string jobPath = queryString_["JobName"];
  if (!IsJobPath(jobPath)) Fail(kErrorNoSuchJob, kCategoryConfig, __LINE__);
  std::map<OxWString, OxWString> tree;
  if (Policy().GetTree(W(jobPath), tree) != 0 || tree.empty()) Fail(kErrorNoSuchJob, kCategoryConfig, __LINE__);
  auto author = tree.find(u"author");
  // A job without a stored author is checked with an empty one.
  CheckMayChange(jobPath, author == tree.end() ? std::string() : N(author->second));
  CreateContext("C");
  for (const auto& [key, value] : tree) data_.Set(N(key), N(value));
  // Set after the copy, so a stored value of the same name cannot replace it. This entry is what
  // makes Confirm swap extensions and Save remove the old job.
  data_.Set("JobBeingEdited", jobPath);
  data_.Flush(false);
  template_.AddReplacement("linkAction", OxHtml("href=\"/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Page=Refresh\""));
  template_.AddReplacement("linkName", OxHtml("Previous"));
  SetInsertId();
  ShowScheduleForm();
}

// The schedule form: sections switched by comment markers, preselect script lines and
// the generated option lists.
#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxCgiVantrelSchedule.h"
#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxVantrelCommon.h"
#include "platform/foundation/OxTime.h"

#include <algorithm>

using namespace OxVantrel;

namespace {

// Indexed by month minus one.
const char* const kMonthKeys[] = {"OX_JANUARY", "OX_FEBRUARY", "OX_MARCH",     "OX_APRIL",   "OX_MAY",      "OX_JUNE",
                                  "OX_JULY",    "OX_AUGUST",   "OX_SEPTEMBER", "OX_OCTOBER", "OX_NOVEMBER", "OX_DECEMBER"};
// These names are the posted option values and must match the English names WeeklyRunDate compares
// with. The order starts with Monday and is shared with kDayKeys; the table in WeeklyRunDate
// starts with Sunday, so indexes cannot be exchanged between them.
const char* const kDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const kDayKeys[] = {"OX_MONDAY", "OX_TUESDAY", "OX_WEDNESDAY", "OX_THURSDAY",
                                "OX_FRIDAY", "OX_SATURDAY", "OX_SUNDAY"};

// Takes 0 to 99; 7 gives "07" and 12 gives "12". A larger number would produce a character that is
// not a digit.
OxHtml TwoDigits(int n) {
  const char text[3] = {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10), '\0'};
  return OxHtml::Text(text);
}

// Builds three lists for day, month and year under the given field names. The month and year lists
// call changeStart with all three names when changed; the day list has no handler. Entries run
// without gaps from 1, 1 and 1996, which lets DateLines turn a date into list positions by
// subtraction.
OxHtml DateTriple(const OxCgiStringLocalizer& localizer, const char* day, const char* month, const char* year) {
  const OxHtml d = OxHtml::Text(day), m = OxHtml::Text(month), y = OxHtml::Text(year);
  const OxHtml change = OxHtml("changeStart(") + d + OxHtml(", ") + m + OxHtml(", ") + y + OxHtml(")");
  OxHtml out = OxHtml("<td><p><select name=\"") + d + OxHtml("\">\n");
  for (int i = 1; i <= 31; ++i) {
    out += OxHtml("<option value=\"") + TwoDigits(i) + OxHtml("\">") + TwoDigits(i) + OxHtml("</option>\n");
  }
  out += OxHtml("</select>\n<select name=\"") + m + OxHtml("\" onChange=\"") + change + OxHtml("\">\n");
  for (int i = 1; i <= 12; ++i) {
    out += OxHtml("<option value=\"") + TwoDigits(i) + OxHtml("\">") +
           OxHtml::Text(localizer.GetLocalizedString(kMonthKeys[i - 1])) + OxHtml("</option>\n");
  }
  out += OxHtml("</select>\n<select name=\"") + y + OxHtml("\" onChange=\"") + change + OxHtml("\">\n");
  // The first year must stay equal to the 1996 that DateLines subtracts, or the preselected year
  // shifts.
  for (int i = 1996; i <= 2015; ++i) {
    out += OxHtml("<option value=\"") + OxHtml::Number(i) + OxHtml("\">") + OxHtml::Number(i) + OxHtml("</option>\n");
  }
  return out + OxHtml("</select></p></td>\n");
}

OxHtml DayOfWeekList(const OxCgiStringLocalizer& localizer) {
  OxHtml out = OxHtml("<td><p><select name=\"DayOfWeek\">\n");
  for (int i = 0; i < 7; ++i) {
    // Index 5 is Saturday, the same default ShowScheduleForm uses when no day is stored.
    out += OxHtml("<option value=\"") + OxHtml::Text(kDays[i]) + (i == 5 ? OxHtml("\" selected>") : OxHtml("\">")) +
           OxHtml::Text(localizer.GetLocalizedString(kDayKeys[i])) + OxHtml("</option>\n");
  }
  return out + OxHtml("</select>") + OxHtml("</p></td>");
}

// The option values are not padded, and day N sits at position N - 1, which the monthly branch of
// ShowScheduleForm relies on.
OxHtml DayOfMonthList() {
  OxHtml out = OxHtml("<td><p><select name=\"calendar\">") + OxHtml("<option value=\"1\" selected>1</option>") +
               OxHtml("<option value=\"2\">2</option>") + OxHtml("<option value=\"3\">3</option>");
  for (int i = 4; i <= 31; ++i) {
    out += OxHtml("<option value=\"") + OxHtml::Number(i) + OxHtml("\" >") + OxHtml::Number(i) + OxHtml("</option>");
  }
  return out + OxHtml("</select></p></td>");
}

// Produces one script line that selects an entry by its zero-based position in a list of form1.
OxHtml Preselect(const char* list, int64_t index) {
  return OxHtml("document.form1.") + OxHtml::Text(list) + OxHtml(".selectedIndex = ") + OxHtml::Number(index) +
         OxHtml("\n");
}

// Three preselect lines for a date triple from stored texts, or today when `day` is empty.
OxHtml DateLines(const char* dayList, const char* monthList, const char* yearList, const std::string& day,
                 const std::string& month, const std::string& year) {
  int64_t d, m, y;
  // Only the day decides whether the stored date is used; month and year are not tested.
  if (day.empty()) {
    const OxTimeAndDate now = OxTimeAndDate::Now();
    d = now.GetDay();
    m = now.GetMonth();
    y = now.GetYear();
  } else {
    d = ToInt(day);
    m = ToInt(month);
    y = ToInt(year);
  }
  // March 15, 2004 gives the positions 14, 2 and 8.
  return Preselect(dayList, d - 1) + Preselect(monthList, m - 1) + Preselect(yearList, y - 1996);
}

}  // namespace

// Builds the recipient options from three sources, in this order: typed addresses in the stored
// chain, typed addresses in the posted usrEmail field, and users with a stored address.
void OxCgiVantrelSchedule::FillRecipients() {
  std::vector<OxWString> names;
  // When the users cannot be read, the form is still shown, with the typed addresses alone.
  if (Policy().GetChildren(u"/OxlumenReporter/UserData/", names) != 0) names.clear();
  const std::string chain = data_.Get("emailListChain");
  std::vector<std::string> parts;
  OxCgiStringParser::SplitKeepEmpty(chain, '~', parts);
  OxHtml options;
  for (const std::string& part : parts) {
    // The leading "^" marks an address typed by hand. It stays in the option value, where Confirm
    // needs it to tell addresses from user names, and is left out of the label.
    if (!part.empty() && part[0] == '^') {
      options += OxHtml("<OPTION SELECTED VALUE=\"") + OxHtml::Text(part) + OxHtml("\">") +
                 OxHtml::Text(part.substr(1)) + OxHtml("</OPTION>\n");
    }
  }
  std::vector<std::string> typed;
  OxCgiStringParser::SplitKeepEmpty(formData_["usrEmail"], ',', typed);
  for (const std::string& part : typed) {
    // Exactly one leading "^" is accepted, so "^^x" is skipped. These entries are offered without
    // being selected.
    if (part.size() >= 1 && part[0] == '^' && !(part.size() >= 2 && part[1] == '^')) {
      options += OxHtml("<OPTION VALUE=\"") + OxHtml::Text(part) + OxHtml("\">") + OxHtml::Text(part.substr(1)) +
                 OxHtml("</OPTION>\n");
    }
  }
  bool selectionGiven = false;
  for (const OxWString& wide : names) {
    const std::string name = N(wide);
    const std::string address = ReadValue("/OxlumenReporter/UserData/" + name + "/EmailAddr");
    // Users without an address are skipped before the default is chosen. With an empty chain and
    // users A without an address, B and C, it is B that gets selected.
    if (address.empty()) continue;
    bool chosen = false;
    // Names in the chain carry "%7E" for a tilde, so each part is decoded before the comparison.
    for (const std::string& part : parts) chosen = chosen || OxCgiSubstitute(part, "%7E", "~") == name;
    OxHtml opening = OxHtml("<OPTION VALUE=\"");
    // The first-user default applies only while the chain is empty; otherwise a user is selected
    // only when the chain names it.
    if (chosen || (chain.empty() && !selectionGiven)) {
      opening = OxHtml("<OPTION SELECTED VALUE=\"");
      selectionGiven = true;
    }
    // The value escapes the tilde because "~" joins the entries of the chain. The label turns
    // "%2f" back into the slash of the user name.
    options += opening + OxHtml::Text(OxCgiSubstitute(name, "~", "%7E")) + OxHtml("\">") +
               OxHtml::Text(OxCgiSubstitute(name, "%2f", "/")) + OxHtml(" (") + OxHtml::Text(address) + OxHtml(")") +
               OxHtml("</OPTION>\n");
  }
  template_.AddReplacement("emailList", options);
}

// Builds a comma-separated list of quoted script strings with the report names of this author's
// jobs. The scheduler is synchronized before its jobs are read, and a failure of either call is
// reported through Fail.
void OxCgiVantrelSchedule::FillReportNames() {
  auto scheduler = OxProxyFactories::Instance().GetProxy<OxVantrelSchedulerBase>();
  int32_t mode = 1;
  OxWString text;
  if (scheduler->SyncJobs(mode, text) != 0) Fail(kErrorJobs, kCategoryScheduler, __LINE__);
  std::vector<OxVantrelJobRecord> jobs;
  if (scheduler->GetJobs(jobs) != 0) Fail(kErrorAuditLog, kCategoryScheduler, __LINE__);
  const std::string user = data_.Get("author");
  // While a job is edited, its own report name is left out, so it does not show up among the names
  // of the other jobs.
  const std::string excluded = data_.Get("JobBeingEdited").empty() ? std::string() : data_.Get("SendFile");
  LoadJobRecords();
  OxHtml list;
  for (const OxVantrelJobRecord& job : jobs) {
    const std::string name = N(job.name);
    if (name.empty()) continue;
    // Jobs of other authors and of other types do not contribute a name.
    if (JobValue(name, "author") != user || JobValue(name, "JobType") != "LaunchProgram") continue;
    const std::string report = JobValue(name, "ReportName");
    if (report.empty() || report == excluded) continue;
    // The comma goes before each entry but the first, and skipped jobs leave no empty entry
    // behind.
    if (!list.empty()) list += OxHtml(",");
    list += OxHtml("\"") + OxHtml::JsString(report) + OxHtml("\"");
  }
  template_.AddReplacement("jobList", list);
}

// Fills the schedule template from the context. Each schedule type chooses its own lists and
// submit function, unwanted sections are wrapped in comment marks, and the lines that restore
// selections are gathered in `script`. Defaults are written back to data_ and flushed before
// rendering.
void OxCgiVantrelSchedule::ShowScheduleForm() {
  auto set = [this](const char* name, const OxHtml& value) { template_.AddReplacement(name, value); };
  FillRecipients();
  SetInsertId();

  const std::string page = data_.Get("SchedulePage");
  const bool runNow = page == "RunNow";
  const bool once = page == "RunSpecific";
  // Daily is the fallback: an empty or unknown SchedulePage counts as daily too.
  const bool daily = !runNow && !once && page != "RunMonthly" && page != "RunWeekly";
  // Collects the preselect lines of the branches below. They reach the page together through
  // selectRunDate, which is not filled for RunNow.
  OxHtml script;
  auto runDateLines = [&] {
    return DateLines("StartDay", "StartMonth", "StartYear", data_.Get("StartDay"), data_.Get("StartMonth"),
                     data_.Get("StartYear"));
  };
  if (page == "RunMonthly") {
    const std::string calendar = data_.Get("calendar");
    // The stored day counts from 1 and the position from 0, so "15" selects position 14; no stored
    // day selects the first.
    script += Preselect("calendar", calendar.empty() ? 0 : ToInt(calendar) - 1);
    // The default is set only when nothing is stored, so a value loaded from a job survives. The
    // weekly and daily branches do the same.
    if (data_.Get("RemoveBefore").empty()) data_.Set("RemoveBefore", "1");
    set("selectMonthly", OxHtml("selected"));
    set("onChangeFunc", OxHtml("checkEnable"));
    set("runDateRange", DayOfMonthList());
  } else if (page == "RunWeekly") {
    if (data_.Get("RemoveBefore").empty()) data_.Set("RemoveBefore", "1");
    set("runDateRange", DayOfWeekList(localizer_));
    const std::string day = data_.Get("DayOfWeek");
    for (int i = 0; i < 7; ++i) {
      // No stored day selects Saturday. A stored name that is not in kDays adds no line, and the
      // list keeps the Saturday marked in its markup.
      if (day == kDays[i] || (day.empty() && i == 5)) script += Preselect("DayOfWeek", i);
    }
    set("selectWeekly", OxHtml("selected"));
    set("onChangeFunc", OxHtml("checkEnable"));
  } else if (runNow) {
    set("formSubmit", OxHtml("formSubmit"));
    data_.Set("SchedulePage", "RunNow");
    set("selectrunNowDate", OxHtml());
    set("onChangeFunc", OxHtml("checkEnableDate"));
    set("runDateRange", DateTriple(localizer_, "StartDay", "StartMonth", "StartYear"));
  } else if (once) {
    set("selectOnce", OxHtml("selected"));
    set("formSubmit", OxHtml("formDateSubmit"));
    data_.Set("SchedulePage", "RunSpecific");
    script += runDateLines();
    set("onChangeFunc", OxHtml("checkEnableDate"));
    set("runDateRange", DateTriple(localizer_, "StartDay", "StartMonth", "StartYear"));
  } else {
    script += runDateLines();
    if (data_.Get("RemoveBefore").empty()) data_.Set("RemoveBefore", "1");
    set("formSubmit", OxHtml("formDateDailySubmit"));
    set("selectDaily", OxHtml("selected"));
    set("frequencyName", OxHtml("RemoveBefore"));
    set("onChangeFunc", OxHtml("checkEnable"));
    set("runDateRange", DateTriple(localizer_, "StartDay", "StartMonth", "StartYear"));
  }
  if (daily) {
    set("RunDailySelectedOpen", OxHtml("/*"));
    set("RunDailySelectedClose", OxHtml("*/"));
  }
  // The two archive variants are opposites: one pair of marks is empty and the other comments its
  // part out, so one variant is active at a time.
  if (once || daily) {
    set("ArchiveOnceSelectedOpen", OxHtml());
    set("ArchiveOnceSelectedClose", OxHtml());
    set("ArchiveOnceNotSelectedOpen", OxHtml("/*"));
    set("ArchiveOnceNotSelectedClose", OxHtml("*/"));
  } else {
    set("ArchiveOnceSelectedOpen", OxHtml("/*"));
    set("ArchiveOnceSelectedClose", OxHtml("*/"));
    set("ArchiveOnceNotSelectedOpen", OxHtml());
    set("ArchiveOnceNotSelectedClose", OxHtml());
  }
  // RunNow switches off one section in the markup and one in the script; the other types switch
  // off the script check meant for RunNow instead.
  if (runNow) {
    set("isRunNowOpen", OxHtml("<!--"));
    set("isRunNowClose", OxHtml("-->"));
    set("isRunNowScriptOpen", OxHtml("/*"));
    set("isRunNowScriptClose", OxHtml("*/"));
  } else {
    set("isRunNowCheckScriptOpen", OxHtml("/*"));
    set("isRunNowCheckScriptClose", OxHtml("*/"));
  }
  set("appendCommentOpen", OxHtml("<!--"));
  set("appendCommentClose", OxHtml("-->"));
  // Filled with nothing, so these sections are not commented out.
  for (const char* name : {"sizeCommentOpen", "sizeCommentClose", "dateCommentOpen", "dateCommentClose"}) {
    set(name, OxHtml());
  }
  // Covers the monthly and weekly pages. An empty or unknown page also gets here, although it took
  // the daily branch above, because the test names RunDaily itself.
  if (data_.Get("JobAction") != "ArchiveAppend" && !runNow && !once && page != "RunDaily") {
    set("formSubmit", OxHtml("formSubmit"));
  }

  // A relative range hides the date lists, specific dates hide the relative part, and any other
  // type hides both.
  const std::string range = data_.Get("DateRangeType");
  if (range == "Relative") {
    set("DateRangeOpen", OxHtml("<!--"));
    set("DateRangeClose", OxHtml("-->"));
    set("selectRelative", OxHtml("selected"));
    const std::string count = data_.Get("RelativeCount");
    const std::string type = data_.Get("RelativeType");
    // These two values name placeholders of the template; only its own names count.
    if (!count.empty() && !type.empty() && count.size() <= 2 &&
        std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (type == "days" || type == "weeks" || type == "months")) {
      // A stored count of "3" with "weeks" fills the placeholders named 3 and weeks, which marks
      // those two options as selected.
      template_.AddReplacement(count, OxHtml("selected"));
      template_.AddReplacement(type, OxHtml("selected"));
    }
    set("isSpecificDatesOpen", OxHtml("/*"));
    set("isSpecificDatesClose", OxHtml("*/"));
  } else if (range == "SpecificDates") {
    set("RelativeOpen", OxHtml("<!--"));
    set("RelativeClose", OxHtml("-->"));
    set("selectSpecificDates", OxHtml("selected"));
    set("DateRangeStart", DateTriple(localizer_, "DateStartDay", "DateStartMonth", "DateStartYear"));
    set("DateRangeEnd", DateTriple(localizer_, "DateEndDay", "DateEndMonth", "DateEndYear"));
    const std::string startDay = data_.Get("DateStartDay");
    const std::string endDay = data_.Get("DateEndDay");
    // A new job puts its date lines into a placeholder of their own, while an edited job adds them
    // to the common script.
    if (data_.Get("JobBeingEdited").empty()) {
      // For a new job a missing start day resets the end date to today as well, even if an end day
      // is stored. For an edited job each date is decided by its own day.
      const bool today = startDay.empty();
      const OxHtml lines =
          DateLines("DateStartDay", "DateStartMonth", "DateStartYear", startDay, data_.Get("DateStartMonth"),
                    data_.Get("DateStartYear")) +
          DateLines("DateEndDay", "DateEndMonth", "DateEndYear", today ? std::string() : endDay,
                    data_.Get("DateEndMonth"), data_.Get("DateEndYear"));
      set("specificDateValues", lines);
    } else {
      script += DateLines("DateStartDay", "DateStartMonth", "DateStartYear", startDay, data_.Get("DateStartMonth"),
                          data_.Get("DateStartYear"));
      script += DateLines("DateEndDay", "DateEndMonth", "DateEndYear", endDay, data_.Get("DateEndMonth"),
                          data_.Get("DateEndYear"));
    }
  } else {
    set("isSpecificDatesOpen", OxHtml("/*"));
    set("isSpecificDatesClose", OxHtml("*/"));
    set("DateRangeOpen", OxHtml("<!--"));
    set("DateRangeClose", OxHtml("-->"));
    set("RelativeOpen", OxHtml("<!--"));
    set("RelativeClose", OxHtml("-->"));
  }

  if (!runNow) {
    const std::string hour = data_.Get("StartHour");
    if (!hour.empty()) {
      script += OxHtml("document.form1.StartHour.selectedIndex = ") + OxHtml::Number(ToInt(hour)) + OxHtml("\n");
      // The minute list goes in steps of five, so 35 selects position 7. The division drops the
      // remainder, so 37 selects 7 as well. The hour is its own position.
      script += OxHtml("document.form1.StartMinute.selectedIndex = ") + OxHtml::Number(ToInt(data_.Get("StartMinute")) / 5) +
                OxHtml("\n");
    }
    set("selectRunDate", script);
  }

  // Confirm stores slashes in these texts as "%2f"; they are turned back for the input fields.
  if (data_.Get("customheaderbody") == "on") {
    set("emailText", OxHtml::Text(OxCgiSubstitute(data_.Get("EmailText"), "%2f", "/")));
    set("emailSubject", OxHtml::Text(OxCgiSubstitute(data_.Get("EmailSubject"), "%2f", "/")));
    set("customemail", OxHtml("checked"));
  } else {
    set("hideCustomEmail", OxHtml("display:none"));
  }
  // PDF is the default: anything but ".xls", including no stored format, checks it.
  if (data_.Get("outputFormat") == ".xls") set("xlsChecked", OxHtml("checked"));
  else set("pdfChecked", OxHtml("checked"));

  FillReportNames();
  set("selfUrl", OxHtml::Text(data_.Get("path")));
  std::string fileName = data_.Get("ReportName");
  // Confirm stores the report name under both keys, so SendFile can stand in when ReportName is
  // empty.
  if (fileName.empty()) fileName = data_.Get("SendFile");
  std::vector<std::string> quoted;
  // The name is cut at its double quotes so that each piece is escaped by itself and the entity
  // between them stays markup. Kept empty pieces preserve a quote at the start or end: a name
  // fully in quotes gives three pieces and two entities.
  OxCgiStringParser::SplitKeepEmpty(fileName, '"', quoted);
  OxHtml shown;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (i > 0) shown += OxHtml("&#147;");
    shown += OxHtml::Text(quoted[i]);
  }
  set("fileName", shown);
  data_.Delete("selfUrl");
  // Flushed after the branches above, so the defaults they set for RemoveBefore and SchedulePage
  // are included.
  data_.Flush(false);
  Render("VantrelCgi/Html/Vantrel_schedule.htm");
}

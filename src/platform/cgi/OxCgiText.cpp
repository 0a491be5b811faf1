/*
 * Supplies the web interface's fixed texts and its small string, time stamp and trace helpers. Two
 * constant tables, one keyed by name and one by number, are built on first use and only read
 * afterwards. A missing name comes back as itself, while a missing number gives an empty string.
 * The string helpers keep no state between calls, and the trace reads its setting from the
 * environment each time.
 */
#include "platform/cgi/OxCgiText.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/foundation/OxTime.h"

namespace {

// Returning a reference to one static map lets callers compare iterators from separate calls. A
// key listed twice would keep just one of its texts, without any error.
const std::map<std::string, std::string>& Catalogue() {
  static const std::map<std::string, std::string> texts = {
      {"OX_ONCE", "Once"},
      {"OX_DAILY", "Daily"},
      {"OX_WEEKLY", "Weekly"},
      {"OX_MONTHLY", "Monthly"},
      {"OX_RUN2", "run"},
      {"OX_BY", "by"},
      {"OX_EDIT", "Edit"},
      {"OX_EDITDESCRIPTION", "Edit this job"},
      {"OX_DELETE", "Delete"},
      {"OX_DELETEDESCRIPTION", "Delete this job"},
      {"OX_VIEWALLJOBS", "View all users' jobs"},
      {"OX_JOBNAMETEXT", "Job name"},
      {"OX_STARTTIME", "Start time"},
      {"OX_ENDTIME", "End time"},
      {"OX_STATUS", "Status"},
      {"OX_JANUARY", "January"},
      {"OX_FEBRUARY", "February"},
      {"OX_MARCH", "March"},
      {"OX_APRIL", "April"},
      {"OX_MAY", "May"},
      {"OX_JUNE", "June"},
      {"OX_JULY", "July"},
      {"OX_AUGUST", "August"},
      {"OX_SEPTEMBER", "September"},
      {"OX_OCTOBER", "October"},
      {"OX_NOVEMBER", "November"},
      {"OX_DECEMBER", "December"},
      {"OX_MONDAY", "Monday"},
      {"OX_TUESDAY", "Tuesday"},
      {"OX_WEDNESDAY", "Wednesday"},
      {"OX_THURSDAY", "Thursday"},
      {"OX_FRIDAY", "Friday"},
      {"OX_SATURDAY", "Saturday"},
      {"OX_SUNDAY", "Sunday"},
      {"OX_ALLDATES", "All dates"},
      {"OX_KEY1B2_DAYS", "days"},
      {"OX_KEY1B3_WEEKS", "weeks"},
      {"OX_KEY1B4_MONTHS", "months"},
      {"OX_LAST", "Last"},
      {"OX_THIS", "This"},
      // Texts of the templates.
      {"OX_PAGETITLE", "Scheduled reports"},
      {"OX_SCHEDULEDJOBS", "Scheduled jobs"},
      {"OX_RECURRENCE", "Recurrence"},
      {"OX_AUDITLOG", "Audit log"},
      {"OX_CLEARLOG", "Clear log"},
      {"OX_REFRESH", "Refresh"},
      {"OX_NOJOBS", "No scheduled jobs."},
      {"OX_HELP", "Help"},
      {"OX_SCHEDULETITLE", "Schedule a report"},
      {"OX_REPORT", "Report"},
      {"OX_FREQUENCY", "How often"},
      {"OX_RUNNOW", "Now"},
      {"OX_RUNDATE", "Run on"},
      {"OX_RUNTIME", "Run at"},
      {"OX_DATERANGE", "Report data"},
      {"OX_SPECIFICDATES", "Specific dates"},
      {"OX_RELATIVE", "Relative"},
      {"OX_FROM", "From"},
      {"OX_TO", "To"},
      {"OX_RECIPIENTS", "E-mail recipients"},
      {"OX_ADDRECIPIENT", "Add address"},
      {"OX_FORMAT", "Output format"},
      {"OX_CUSTOMEMAIL", "Use a custom subject and text"},
      {"OX_SUBJECT", "Subject"},
      {"OX_TEXT", "Text"},
      {"OX_NEXT", "Next"},
      {"OX_CANCEL", "Cancel"},
      {"OX_SUMMARYTITLE", "Confirm the schedule"},
      {"OX_JOBNAME", "Report"},
      {"OX_NEXTRUN", "Next run"},
      {"OX_REPORTS", "Report requests"},
      {"OX_SAVE", "Save"},
      {"OX_BACK", "Back"},
      {"OX_WARNINGSMTP", "No mail server is configured: the report cannot be mailed."},
      {"OX_WARNINGFROM", "You have no e-mail address: the report is sent without a sender."},
      {"OX_SAVED", "The job is saved."},
      {"OX_TOJOBLIST", "Go to the job list"},
      {"OX_ERRORTITLE", "The request could not be completed"},
  };
  return texts;
}

// Texts are not unique: 0x6681F6 and 0x668261 both give "Completed", so a number cannot be
// recovered from its text.
const std::map<uint32_t, std::string>& Numbers() {
  static const std::map<uint32_t, std::string> texts = {
      {0x6681F8, "Waiting"},
      {0x6681F5, "Running"},
      {0x6681F6, "Completed"},
      {0x6681F7, "Failed"},
      {0x6681F9, "Disabled"},
      {0x668260, "Started"},
      {0x668261, "Completed"},
      {0x66823C, "Failed"},
      {0x668262, "Cancelled"},
      {0x668263, "Timed out"},
      {0x668264, "Mail not sent"},
      {0x4065000A, "The job's settings could not be removed from the configuration store."},
      {0x40650014, "The scheduler could not delete the job."},
      {0x40650015, "The scheduler could not give or clear the audit log."},
      {0x40650016, "The scheduler could not list the jobs or take the new schedule."},
      {0x40650017, "The scheduler could not start the saved job."},
      {0x40650030, "You are not logged on. Open the report schedule from the reporting tool again."},
      {0x40650031, "This page has expired or belongs to another session. Open the job list again."},
      {0x40650032, "You may not change this job."},
      {0x40650033, "There is no such job."},
      {0x40650034, "The request is malformed or too large."},
      {0x40650035, "The report schedule service cannot be reached."},
  };
  return texts;
}

}  // namespace

std::string OxCgiStringLocalizer::GetLocalizedString(const std::string& key) const {
  auto it = Catalogue().find(key);
  return it == Catalogue().end() ? key : it->second;
}

// Tells a missing key from a present one, which the result of GetLocalizedString alone does not,
// since it falls back to the key.
bool OxCgiStringLocalizer::HasKey(const std::string& key) { return Catalogue().count(key) != 0; }

std::vector<std::string> OxCgiStringLocalizer::GetKeys() {
  std::vector<std::string> keys;
  // The map is ordered, so the keys come out sorted by name and not in the order of the table.
  for (const auto& [k, v] : Catalogue()) keys.push_back(k);
  return keys;
}

std::string OxCgiUtilities::GetTranslatedString(uint32_t number) {
  auto it = Numbers().find(number);
  return it == Numbers().end() ? std::string() : it->second;
}

void OxCgiUtilities::GetTimeAsString(std::string& out) {
  // The clock is read once, so the seconds and the milliseconds belong to the same instant.
  const OxTimeAndDate now = OxTimeAndDate::Now();
  uint32_t random = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
  char buf[64];
  // Padding keeps the width fixed: 7 ms is written as "007". With a four-digit year the text has
  // 14 + 1 + 3 + 1 + 8 = 27 characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "%s-%03d-%08x", now.ToString("%Y%m%d%H%M%S").c_str(),
                static_cast<int>(now.GetMillis() % 1000), random);
  out = buf;
}

void OxCgiStringParser::SplitString(const std::string& text, const std::string& separator,
                                    std::vector<std::string>& out) {
  // The output is cleared before the text is read, so `text` must not be an element of `out`.
  out.clear();
  // An empty separator is found at every position and would never move `pos` forward, so the loop
  // below would not end. The whole text becomes the single part instead.
  if (separator.empty()) {
    if (!text.empty()) out.push_back(text);
    return;
  }
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t next = text.find(separator, pos);
    // The rest of the text is the last part; `pos` then lands beyond the end and the loop stops.
    // For "a/b" the positions are 0, 2 and 4.
    if (next == std::string::npos) next = text.size();
    if (next > pos) out.push_back(text.substr(pos, next - pos));
    pos = next + separator.size();
  }
}

void OxCgiStringParser::SplitKeepEmpty(const std::string& text, char separator, std::vector<std::string>& out) {
  out.clear();
  size_t pos = 0;
  while (true) {
    const size_t next = text.find(separator, pos);
    if (next == std::string::npos) {
      // With n separators there are n + 1 parts. For "a~" the second search starts at 2, the
      // text's size, where substr is still valid and gives the empty last part.
      out.push_back(text.substr(pos));
      return;
    }
    out.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
}

std::string OxCgiSubstitute(std::string text, const std::string& what, const std::string& with) {
  // An empty `what` would match at every position, and the loop would never finish.
  if (what.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Skips the inserted text, so a `with` that contains `what` is not replaced again: "a" by "aa"
    // turns "aba" into "aabaa".
    pos += with.size();
  }
  return text;
}

bool OxTraceLog::TracingEnabled() {
  const char* file = std::getenv("OX_CGI_TRACE_FILE");
  // A variable that is set but empty counts as off, just like one that is not set.
  return file != nullptr && *file != '\0';
}

void OxTraceLog::Trace(const std::string& text) {
  const char* file = std::getenv("OX_CGI_TRACE_FILE");
  // Repeats the test of TracingEnabled, so callers may trace without asking first.
  if (file == nullptr || *file == '\0') return;
  // The file is opened and closed on each call, so no handle is kept between calls. If it cannot
  // be opened, the text is dropped silently. No line end is added: the caller must include it.
  if (FILE* f = std::fopen(file, "a")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

/*
 * Answers the web requests for scheduling report jobs. HandleRequest fills the placeholders common
 * to the pages, then chooses one action from the posted pageAction, the query's Page and the
 * query's Action, in that order. What a user has entered is kept between requests in data_, whose
 * identifier the pages carry on as ContextId. Settings and job records come through the policy
 * proxy and user roles through a second one, each fetched on first use. Replacements gather in
 * template_ until Render loads the page and fills it.
 */
#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxCgiVantrelSchedule.h"

#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxVantrelCommon.h"
#include "platform/foundation/OxTime.h"

using namespace OxVantrel;

OxCgiVantrelSchedule::OxCgiVantrelSchedule() {
  // Keys the program owns; a posted field of the same name never replaces them.
  SetProtectedKeys({"author", "JobBeingEdited", "Program", "JobType", "ContextId", "nowMonth", "nowDay", "nowYear"});
}

// Turns the base class's false into an exception, so Render needs no check and never goes on
// without a template.
bool OxCgiVantrelSchedule::LoadTemplateFile(const std::string& path) {
  if (!OxCgiBase::LoadTemplateFile(path)) throw OxException("cannot read the template " + path, 0);
  return true;
}

OxPolicyServiceBase& OxCgiVantrelSchedule::Policy() {
  // InitPellet has to run before the proxy is requested; later calls reuse the one held in
  // policy_.
  if (!policy_) {
    InitPellet();
    policy_ = OxProxyFactories::Instance().GetProxy<OxPolicyServiceBase>();
  }
  return *policy_;
}

OxRoleAdminInfoServerBase& OxCgiVantrelSchedule::Roles() {
  if (!roles_) {
    InitPellet();
    roles_ = OxProxyFactories::Instance().GetProxy<OxRoleAdminInfoServerBase>();
  }
  return *roles_;
}

std::string OxCgiVantrelSchedule::ReadValue(const std::string& path) {
  OxWString value;
  // A failed read and an empty value both come back as an empty string, so callers cannot tell
  // them apart.
  if (Policy().GetValue(W(path), value) != 0) return std::string();
  return N(value);
}

// Fetches the whole job tree in one call so that JobValue can answer from memory. If the call
// fails, jobRecordsLoaded_ is false and JobValue asks the service for each value instead.
void OxCgiVantrelSchedule::LoadJobRecords() {
  jobRecords_.clear();
  std::map<OxWString, OxWString> tree;
  jobRecordsLoaded_ = Policy().GetTree(u"/OxlumenReporter/Jobs", tree) == 0;
  for (const auto& [key, value] : tree) jobRecords_.emplace(N(key), N(value));
}

std::string OxCgiVantrelSchedule::JobValue(const std::string& job, const std::string& key) {
  constexpr std::string_view kJobs = "/OxlumenReporter/Jobs/";
  if (!jobRecordsLoaded_ || job.compare(0, kJobs.size(), kJobs) != 0) return ReadValue(job + "/" + key);
  // The map's keys are relative to the jobs root: job "/OxlumenReporter/Jobs/a/b" with key "Name"
  // is looked up as "a/b/Name". A missing entry gives an empty string, as ReadValue does.
  auto it = jobRecords_.find(job.substr(kJobs.size()) + "/" + key);
  return it == jobRecords_.end() ? std::string() : it->second;
}

bool OxCgiVantrelSchedule::IsAdministrator(const std::string& user) {
  int32_t role = 0;
  const std::string userW = OxCgiSubstitute(user, "%2f", "/");
  // A failed role lookup counts as not being an administrator.
  return Roles().GetUserRole(W(userW), role) == 0 && role == OxRoleAdminInfoServerBase::kAdministrator;
}

bool OxCgiVantrelSchedule::IsJobPath(const std::string& name) {
  constexpr std::string_view kJobs = "/OxlumenReporter/Jobs/";
  if (name.size() > 512 || name.compare(0, kJobs.size(), kJobs) != 0 || !OxCgiIsCleanText(name, false)) return false;
  std::vector<std::string> parts;
  OxCgiStringParser::SplitKeepEmpty(name, '/', parts);
  // The leading slash yields an empty first part, so "/OxlumenReporter/Jobs/a/b" splits into five
  // and passes, while "/OxlumenReporter/Jobs/a" gives four and is refused.
  if (parts.size() != 5) return false;
  // Part 0 is the empty one before the leading slash, so the check starts at 1. Empty, "." and
  // ".." parts are refused so that a name cannot point elsewhere in the tree.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return false;
  }
  return true;
}

OxHtml OxCgiVantrelSchedule::LinkName(const std::string& name) {
  // Percent-encoded, keeping "/" readable: "&" -> %26, "#" -> %23, "%2f" -> %252f.
  std::vector<std::string> parts;
  // Splitting first keeps the slashes out of the encoding, and keeping empty parts restores a
  // leading one: "/a&b" becomes "/a%26b".
  OxCgiStringParser::SplitKeepEmpty(name, '/', parts);
  OxHtml out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += OxHtml("/");
    out += OxHtml::UrlPart(parts[i]);
  }
  return out;
}

// Needs an existing context, because the link carries its identifier; both page methods below
// create one first when there is none.
void OxCgiVantrelSchedule::SetInsertId() {
  template_.AddReplacement("start_InsertId", OxHtml("?ContextId=") + OxHtml::UrlPart(data_.GetIdentifier()));
}

void OxCgiVantrelSchedule::Render(const char* templatePath) {
  // The template is loaded last so that the replacements collected before stay.
  LoadTemplateFile(templatePath);
  RenderTemplate();
}

void OxCgiVantrelSchedule::RequireContext() {
  if (!HasContext()) Fail(kErrorContext, kCategoryConfig, __LINE__);
}

void OxCgiVantrelSchedule::FillCommonPlaceholders() {
  if (queryString_["viewAll"] == "true") template_.AddReplacement("viewAllChecked", OxHtml("&viewAll=true"));
  template_.AddReplacement("VantrelScheduleCgiType", OxHtml("OxCgiVantrelSchedule.exe"));
  template_.AddReplacement("VantrelLogo", OxHtml("vantrel_icon.gif"));
  template_.AddReplacement("VantrelName", OxHtml("Quarrion"));
  std::string language = ReadValue("/OxlumenSystem/I18N/OxlumenLanguage/");
  // Without a stored language the help link uses the "en" directory.
  if (language.empty()) language = "en";
  template_.AddReplacement("HelpLink", OxHtml("/Oxlumen/reporter/help_user/user/") + OxHtml::UrlPart(language) +
                                           OxHtml("/user_help.htm"));
}

void OxCgiVantrelSchedule::HandleRequest() {
  const std::string pageAction = formData_["pageAction"];
  const std::string page = queryString_["Page"];
  const std::string action = queryString_["Action"];
  FillCommonPlaceholders();
  // The posted pageAction is tested first, so a form posted with "save" to an address that also
  // has Action=Delete saves and does not delete.
  if (pageAction == "save") {
    RequireContext();
    Save();
  } else if (pageAction == "confirm") {
    RequireContext();
    Confirm();
  } else if (page == "Refresh") {
    ShowJobListEntry();
  } else if (action == "ClearLog") {
    RequireContext();
    ClearLog();
  } else if (action == "Delete") {
    RequireContext();
    DeleteJobStep();
  } else if (action == "Edit") {
    Edit();
  } else {
    FirstArrivalOrReturn();
  }
}

void OxCgiVantrelSchedule::ShowJobListEntry() {
  if (!HasContext()) {
    CreateContext("C");
    data_.Set("author", GetCurrentUser());
    data_.Flush(false);
  }
  SetInsertId();
  BuildJobListPage();
}

void OxCgiVantrelSchedule::FirstArrivalOrReturn() {
  if (!HasContext()) {
    CreateContext("C");
    const OxTimeAndDate now = OxTimeAndDate::Now();
    // Month and day are stored counting from zero and the year counting from 1996: month 3, day
    // 15, year 2024 becomes 2, 14 and 28.
    data_.Set("nowMonth", std::to_string(now.GetMonth() - 1));
    data_.Set("nowDay", std::to_string(now.GetDay() - 1));
    data_.Set("nowYear", std::to_string(now.GetYear() - 1996));
    data_.Set("JobAction", "Archive");
    data_.Set("FrequencyValue", "1");
    data_.Set("KeepTrend", "yes");
    data_.Set("SchedulePage", "RunWeekly");
    data_.Flush(false);
    for (const char* key : {"Parameters", "SendFile", "RunDir", "selfUrl", "path"}) data_.Set(key, formData_[key]);
    // The program path is a constant and not a form value; "Program" is also among the protected
    // keys.
    data_.Set("Program", "c:\\perl\\bin\\perl.exe");
    data_.Set("author", GetCurrentUser());
    StoreContextData();
  } else {
    std::string schedulePage = data_.Get("SchedulePage");
    const std::string sendFile = data_.Get("SendFile");
    const std::string reportName = formData_["ReportName"];
    // A posted ReportName replaces SendFile; without one, the value read before is written back.
    if (!reportName.empty()) data_.Set("SendFile", reportName);
    else data_.Set("SendFile", sendFile);
    StoreContextData();
    // This compares the JobAction read after StoreContextData with the SchedulePage read before
    // it. An ArchiveAppend job that came from RunNow is moved to RunSpecific.
    if (data_.Get("JobAction") == "ArchiveAppend" && schedulePage == "RunNow") data_.Set("SchedulePage", "RunSpecific");
  }
  // With no job being edited the link leads back to the job list; otherwise it closes the window.
  if (data_.Get("JobBeingEdited").empty()) {
    template_.AddReplacement("linkAction", OxHtml("href=\"/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Page=Refresh\""));
    template_.AddReplacement("linkName", OxHtml("Previous"));
  } else {
    template_.AddReplacement("linkAction", OxHtml("OnClick=\"window.close()\""));
    template_.AddReplacement("linkName", OxHtml("Close"));
  }
  SetInsertId();
  ShowScheduleForm();
}

#pragma once
// The request handler of the report schedule page: the job list with the audit log,
// the schedule form, its summary, saving, editing and deleting jobs.
//
// Every request needs a logged-on user (the signed "UserName" cookie). Steps that
// change something (save, confirm, delete, clear the log) also need a context of that
// user named by "ContextId"; a missing or foreign one gives the error page. Jobs are
// changed or loaded only by their author or an administrator, and only under
// "/OxlumenReporter/Jobs/OWNER/TIME".
//
// One handler per process and request; not thread-safe.
#include <map>
#include <string>
#include <vector>

#include "platform/cgi/OxCgiBase.h"
#include "platform/comm/OxServiceInterfaces.h"

class OxCgiVantrelSchedule : public OxCgiPelletBase {
 public:
  static constexpr const char* kCgiPath = "/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe";
  OxCgiVantrelSchedule();
  bool LoadTemplateFile(const std::string& path) override;
  void OnContextRejected() override {}
  ~OxCgiVantrelSchedule() override = default;
  int GetCgiType() override { return 288; }
  void HandleRequest() override;

  // True when `name` is a job path: "/OxlumenReporter/Jobs/OWNER/TIME", clean text.
  static bool IsJobPath(const std::string& name);
  // A job name as a query value of the program's links.
  static OxHtml LinkName(const std::string& name);

 private:
  // Common placeholders and steps of the dispatch.
  void FillCommonPlaceholders();
  void SetInsertId();
  void Render(const char* templatePath);
  void RequireContext();
  void ShowJobListEntry();
  void FirstArrivalOrReturn();
  // Job list and audit log.
  void BuildJobListPage();
  void BuildAuditLog();
  void ClearLog();
  void DeleteJobStep();
  // Schedule form.
  void ShowScheduleForm();
  void FillRecipients();
  void FillReportNames();
  // Confirm, save, edit.
  void Confirm();
  void Save();
  void Edit();
  void CheckMayChange(const std::string& jobPath, const std::string& author);

  std::string ReadValue(const std::string& path);
  // A value of a job's record. Records under "/OxlumenReporter/Jobs/" are read in one
  // call per request (LoadJobRecords), others one value at a time.
  std::string JobValue(const std::string& job, const std::string& key);
  void LoadJobRecords();
  bool IsAdministrator(const std::string& user);
  OxPolicyServiceBase& Policy();
  OxRoleAdminInfoServerBase& Roles();

  OxProxyHandle<OxPolicyServiceBase> policy_;
  OxProxyHandle<OxRoleAdminInfoServerBase> roles_;
  bool disableAuditLog_ = false;
  bool jobRecordsLoaded_ = false;
  std::map<std::string, std::string> jobRecords_;
};

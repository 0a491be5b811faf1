#pragma once
// The deployment's services that the policy server hosts, their remote proxies, and
// the registration of remote-only factories for them (done by OxProxyFactories).
//
// Every operation returns 0 or a code. SetValue and SetValues also throw
// OxCommException "Could not create/set data" with the code when they fail, locally
// and remotely. Paths are wide texts such as "/NIM/Agents/DCAgent/NimPort"; a trailing
// "/" is ignored, so "/A/B/" and "/A/B" name the same node.
#include <map>
#include <string>
#include <vector>

#include "platform/comm/OxCommRecords.h"
#include "platform/comm/OxService.h"

class OxPolicyServiceBase : public OxService {
 public:
  static const char* GetServiceName() { return "OxPolicyService"; }
  // kNotFound when no value is stored at the path.
  virtual uint32_t GetValue(const OxWString& path, OxWString& value) = 0;
  // With create false only an existing value is replaced (kNotFound otherwise).
  virtual uint32_t SetValue(const OxWString& path, const OxWString& value, bool create = true) = 0;
  // All or nothing: in one transaction. The lists must have equal lengths.
  virtual uint32_t SetValues(const std::vector<OxWString>& paths, const std::vector<OxWString>& values,
                             bool create = true) = 0;
  // The names (last path parts) directly below the path, in order.
  virtual uint32_t GetChildren(const OxWString& path, std::vector<OxWString>& names) = 0;
  // Every value below the path, keyed by its path relative to it ("a/b", no leading "/").
  virtual uint32_t GetTree(const OxWString& path, std::map<OxWString, OxWString>& values) = 0;
  // Removes the value at the path and everything below it; 0 also when nothing was there.
  virtual uint32_t DeleteTree(const OxWString& path) = 0;
  bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) override;
};

class OxLumoConfigBase : public OxService {
 public:
  static const char* GetServiceName() { return "OxLumoConfig"; }
  virtual uint32_t GetDcAgentSettings(OxDcAgentSettings& settings) = 0;
  virtual uint32_t GetAgentList(std::vector<OxLumoAgentRecord>& agents) = 0;
  // Adds or replaces the record with the same server and port.
  virtual uint32_t AddAgent(const OxLumoAgentRecord& agent) = 0;
  // Removes the record equal in every field; kNotFound when there is none.
  virtual uint32_t RemoveAgent(const OxLumoAgentRecord& agent) = 0;
  bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) override;
};

class OxSystemwideParametersBase : public OxService {
 public:
  static const char* GetServiceName() { return "OxSystemwideParameters"; }
  static constexpr const char16_t* kLanguagePath = u"/OxlumenSystem/I18N/OxlumenLanguage/";
  // The deployment's language code ("en" when none is set).
  virtual uint32_t GetLanguage(OxWString& language) = 0;
  bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) override;
};

class OxDirectoryServiceBase : public OxService {
 public:
  static const char* GetServiceName() { return "OxDirectoryService"; }
  // "default://DOMAIN\user" (or any name) to its qualified form.
  virtual uint32_t GetQualifiedName(const OxWString& name, OxWString& qualified) = 0;
  // "WinNT://" lists the domains as "WinNT://DOMAIN"; "WinNT://DOMAIN" lists its users
  // as "WinNT://DOMAIN/user". kDirectoryUnreachable while the directory cannot be reached.
  virtual uint32_t GetChildren(const OxWString& path, std::vector<OxWString>& children) = 0;
  // The users of a domain path, as GetChildren lists them.
  virtual uint32_t GetMembers(const OxWString& path, std::vector<OxWString>& members) = 0;
  bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) override;
};

class OxRoleAdminInfoServerBase : public OxService {
 public:
  static const char* GetServiceName() { return "OxRoleAdminInfoServer"; }
  static constexpr int32_t kAdministrator = 1;
  // 1 for an administrator, 0 for anybody else (also an unknown user).
  virtual uint32_t GetUserRole(const OxWString& user, int32_t& role) = 0;
  bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) override;
};

class OxVantrelSchedulerBase : public OxService {
 public:
  static const char* GetServiceName() { return "OxVantrelScheduler"; }
  virtual uint32_t SyncJobs(int32_t& mode, OxWString& text) = 0;
  virtual uint32_t GetJobs(std::vector<OxVantrelJobRecord>& jobs) = 0;
  virtual uint32_t GetAuditLog(std::vector<OxVantrelAuditRecord>& log) = 0;
  // Removes the audit entries of that author (all entries when the author is empty).
  virtual uint32_t ClearAuditLog(const std::string& user) = 0;
  // kNotFound when no such job is scheduled.
  virtual uint32_t DeleteJob(const OxWString& name) = 0;
  // Schedules the job stored under the configuration path `name`.
  virtual uint32_t AddJob(const OxWString& name) = 0;
  bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) override;
};

// Throws the exception of a failed SetValue/SetValues; returns 0 otherwise.
uint32_t OxThrowIfSetFailed(uint32_t code);

// ---- remote proxies ------------------------------------------------------------------

class OxPolicyServiceProxy : public OxServiceProxy<OxPolicyServiceBase> {
 public:
  uint32_t GetValue(const OxWString& path, OxWString& value) override;
  uint32_t SetValue(const OxWString& path, const OxWString& value, bool create = true) override;
  uint32_t SetValues(const std::vector<OxWString>& paths, const std::vector<OxWString>& values,
                     bool create = true) override;
  uint32_t GetChildren(const OxWString& path, std::vector<OxWString>& names) override;
  uint32_t GetTree(const OxWString& path, std::map<OxWString, OxWString>& values) override;
  uint32_t DeleteTree(const OxWString& path) override;
};

class OxLumoConfigProxy : public OxServiceProxy<OxLumoConfigBase> {
 public:
  uint32_t GetDcAgentSettings(OxDcAgentSettings& settings) override;
  uint32_t GetAgentList(std::vector<OxLumoAgentRecord>& agents) override;
  uint32_t AddAgent(const OxLumoAgentRecord& agent) override;
  uint32_t RemoveAgent(const OxLumoAgentRecord& agent) override;
};

class OxSystemwideParametersProxy : public OxServiceProxy<OxSystemwideParametersBase> {
 public:
  uint32_t GetLanguage(OxWString& language) override;
};

// Transport failures come back as kDirectoryUnreachable.
class OxDirectoryServiceProxy : public OxServiceProxy<OxDirectoryServiceBase> {
 public:
  uint32_t GetQualifiedName(const OxWString& name, OxWString& qualified) override;
  uint32_t GetChildren(const OxWString& path, std::vector<OxWString>& children) override;
  uint32_t GetMembers(const OxWString& path, std::vector<OxWString>& members) override;
};

class OxRoleAdminInfoServerProxy : public OxServiceProxy<OxRoleAdminInfoServerBase> {
 public:
  uint32_t GetUserRole(const OxWString& user, int32_t& role) override;
};

class OxVantrelSchedulerProxy : public OxServiceProxy<OxVantrelSchedulerBase> {
 public:
  uint32_t SyncJobs(int32_t& mode, OxWString& text) override;
  uint32_t GetJobs(std::vector<OxVantrelJobRecord>& jobs) override;
  uint32_t GetAuditLog(std::vector<OxVantrelAuditRecord>& log) override;
  uint32_t ClearAuditLog(const std::string& user) override;
  uint32_t DeleteJob(const OxWString& name) override;
  uint32_t AddJob(const OxWString& name) override;
};

// Registers remote-only factories for the six services above (called once by
// OxProxyFactories; a process that hosts a service registers its own factory on top).
void OxRegisterPolicyServerFactories(OxProxyFactories& factories);

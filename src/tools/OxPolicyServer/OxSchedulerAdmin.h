#pragma once
// "OxSchedulerAdmin": the operator's writes to the stand-in scheduler (job status,
// audit entries), used by oxconfig and the tests. The stand-in never runs a job's
// program; AddJob only records a start in the audit log.
#include "platform/comm/OxServiceInterfaces.h"
#include "tools/OxPolicyServer/OxPolicyStore.h"

class OxSchedulerAdminBase : public OxService {
 public:
  static const char* GetServiceName() { return "OxSchedulerAdmin"; }
  // kNotFound when no such job is scheduled; kBadArgument for a status outside 0..4.
  virtual uint32_t SetJobStatus(const OxWString& name, int32_t status) = 0;
  // kBadArgument for a status outside 5..10 or an empty name.
  virtual uint32_t AddAuditEntry(const OxVantrelAuditRecord& entry) = 0;
  bool DispatchMethod(const std::string& method, OxCommStream& in, OxCommStream& out) override;
};

class OxSchedulerAdmin : public OxServiceImpl<OxSchedulerAdminBase> {
 public:
  explicit OxSchedulerAdmin(OxPolicyStore& store) : store_(store) {}
  uint32_t GetVersion(int& version) override {
    version = 1;
    return 0;
  }
  uint32_t SetJobStatus(const OxWString& name, int32_t status) override;
  uint32_t AddAuditEntry(const OxVantrelAuditRecord& entry) override;

 private:
  OxPolicyStore& store_;
};

class OxSchedulerAdminProxy : public OxServiceProxy<OxSchedulerAdminBase> {
 public:
  uint32_t SetJobStatus(const OxWString& name, int32_t status) override {
    return CallMethod("SetJobStatus1", [&](OxCommStream& s) { s << name << status; }, [](OxCommStream&) {});
  }
  uint32_t AddAuditEntry(const OxVantrelAuditRecord& entry) override {
    return CallMethod("AddAuditEntry1", [&](OxCommStream& s) { s << entry; }, [](OxCommStream&) {});
  }
};

/*
 * Carries out an operator's writes against the policy store. Each method checks its arguments
 * before it touches the store, converts the wide strings, and hands the store's own result back to
 * the caller.
 */
#include "tools/OxPolicyServer/OxSchedulerAdmin.h"

uint32_t OxSchedulerAdmin::SetJobStatus(const OxWString& name, int32_t status) {
  if (status < 0 || status > 4) return OxCommCode::kBadArgument;
  std::vector<OxPolicyStore::Job> jobs;
  const uint32_t r = store_.Jobs(jobs);
  if (r != 0) return r;
  const std::string wanted = makeString(name);
  for (OxPolicyStore::Job& job : jobs) {
    if (job.name == wanted) {
      job.status = status;
      // The record goes back whole, so the fields read above survive the status change.
      return store_.PutJob(job);
    }
  }
  return OxCommCode::kNotFound;
}

uint32_t OxSchedulerAdmin::AddAuditEntry(const OxVantrelAuditRecord& entry) {
  if (entry.status < 5 || entry.status > 10 || entry.name.empty()) return OxCommCode::kBadArgument;
  return store_.AddAudit(OxPolicyStore::Audit{makeString(entry.name), makeString(entry.start), makeString(entry.end),
                                              entry.author, entry.status});
}

/*
 * Calls the admin object directly, without proxy or dispatch, on a store in a temporary directory.
 * Return codes are checked first, then the store is read back to see what was really written.
 */
#include "tools/OxPolicyServer/OxSchedulerAdmin.h"

#include <gtest/gtest.h>

#include "tools/OxPolicyServer/OxPolicyTestDir.h"

namespace {

TEST(OxSchedulerAdmin, SetsStatusesAndAddsAuditEntriesWithinTheirRanges) {
  OxPolicyTestDir dir;
  OxPolicyStore store(dir.File("policy.db"));
  OxSchedulerAdmin admin(store);
  ASSERT_EQ(store.PutJob({"/OxlumenReporter/Jobs/a/1", "s", "", 0}), 0u);
  EXPECT_EQ(admin.SetJobStatus(u"/OxlumenReporter/Jobs/a/1", 1), 0u);
  EXPECT_EQ(admin.SetJobStatus(u"/OxlumenReporter/Jobs/a/1", 5), OxCommCode::kBadArgument);
  EXPECT_EQ(admin.SetJobStatus(u"/OxlumenReporter/Jobs/a/1", -1), OxCommCode::kBadArgument);
  EXPECT_EQ(admin.SetJobStatus(u"/OxlumenReporter/Jobs/a/2", 1), OxCommCode::kNotFound);
  std::vector<OxPolicyStore::Job> jobs;
  ASSERT_EQ(store.Jobs(jobs), 0u);
  // A single row shows that the new status replaced the job instead of adding a second one.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, 1);
  EXPECT_EQ(jobs[0].start, "s");

  EXPECT_EQ(admin.AddAuditEntry({u"run", u"s", u"e", 6, "a"}), 0u);
  EXPECT_EQ(admin.AddAuditEntry({u"run", u"s", u"e", 4, "a"}), OxCommCode::kBadArgument);
  EXPECT_EQ(admin.AddAuditEntry({u"run", u"s", u"e", 11, "a"}), OxCommCode::kBadArgument);
  EXPECT_EQ(admin.AddAuditEntry({u"", u"s", u"e", 6, "a"}), OxCommCode::kBadArgument);
  std::vector<OxPolicyStore::Audit> log;
  ASSERT_EQ(store.AuditLog(log), 0u);
  // Only the entry with status 6 was stored: 4 and 11 lie just outside the range, and the empty
  // name is refused although its status is valid.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 6);
}

}  // namespace

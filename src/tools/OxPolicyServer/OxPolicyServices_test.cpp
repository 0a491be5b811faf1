/*
 * Tests the policy server at three levels: through remote proxies over loopback, directly on a
 * store, and through the seeding code with a host that is not opened. The PolicyServer fixture
 * creates a host, seeds it, opens it and points OxConfigServiceProxy at its port, in that order,
 * so that the proxies from Remote reach it. Tests of change notifications pass in a Waiter and
 * block until it is called. SeededPolicyServer writes a seed file and then runs the same start.
 */
#include "tools/OxPolicyServer/OxPolicyServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>

#include "platform/comm/OxCommSocket.h"
#include "platform/testing/OxTestProcess.h"
#include "tools/OxPolicyServer/OxPolicySeed.h"
#include "tools/OxPolicyServer/OxPolicyServerHost.h"
#include "tools/OxPolicyServer/OxPolicyTestDir.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// The policy server's services published in this process; the test reaches them
// through remote proxies over loopback, as another process would.
class PolicyServer : public ::testing::Test {
 protected:
  // Port 0 asks for any free port, so test runs on one machine do not get in each other's way.
  void SetUp() override { Start(0); }
  void TearDown() override {
    host_.reset();
    // The location is static and outlasts the fixture; without this the next test would start out
    // with the address of a server that is gone.
    OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation);
  }
  void Start(uint16_t port) {
    host_ = std::make_unique<OxPolicyServerHost>(dir_.File("policy.db"));
    std::string error;
    ASSERT_TRUE(host_->SeedIfEmpty(seed_, error)) << error;
    ASSERT_EQ(host_->Open(kLoopback, port), 0u);
    // Possible only after Open, because the port chosen by the system is not known before.
    OxConfigServiceProxy::SetLocation(OxCommFormatHostPort(kLoopback, host_->GetBoundPort()));
  }
  void Restart() {
    // Read before the host goes. Reopening on the same port lets proxies handed out earlier find
    // the new server.
    const uint16_t port = host_->GetBoundPort();
    // The old host must be gone before Start: the assignment there builds the new host first and
    // destroys the old one afterwards, so both would hold the same database for a while.
    host_.reset();
    Start(port);
  }
  template <class T>
  OxProxyHandle<T> Remote() {
    return OxProxyFactories::Instance().GetProxy<T>(2);
  }

  // Declared before host_ and therefore destroyed after it, so the directory outlives the host
  // that has its database open.
  OxPolicyTestDir dir_;
  std::string seed_;
  std::unique_ptr<OxPolicyServerHost> host_;
};

// Records the notifications it gets. They arrive on another thread than the one that reads them,
// so the mutex guards both lists.
class Waiter : public OxCallback {
 public:
  void Notify(const OxWString& path, OxData* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.push_back(path);
    // A call without data adds an empty entry, which keeps the two lists the same length.
    changed_.push_back(data != nullptr ? data->changedPath : OxWString());
    // Posted after the path is stored, so a test that wakes up finds it through LastChanged.
    event_.Post();
  }
  // The reset makes the next Wait depend on a new notification instead of succeeding on the old
  // one. The result is false when the time runs out.
  bool Wait() {
    const bool ok = event_.Wait(10'000);
    event_.Reset();
    return ok;
  }
  OxWString LastChanged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changed_.empty() ? OxWString() : changed_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<OxWString> paths_, changed_;
  OxEvent event_;
};

TEST_F(PolicyServer, DcAgentSettingsRoundTripWithDefaultsAndNotification) {
  Waiter changed;  // outlives the proxy that delivers to it
  auto config = Remote<OxLumoConfigBase>();
  OxDcAgentSettings settings;
  // Set to a wrong value so that a call which left the struct alone would fail the comparison
  // below.
  settings.NimPort = 1;
  ASSERT_EQ(config->GetDcAgentSettings(settings), 0u);
  EXPECT_EQ(settings, OxDcAgentSettings::Seeded());
  EXPECT_EQ(settings.usePassword, 0);

  ASSERT_EQ(config->RegisterCallback(u"/NIM/Agents/DCAgent/", &changed), 0u);
  auto policy = Remote<OxPolicyServiceBase>();
  // The flag false marks the text as clear; GetEncryptedPassword gives the form in which it is
  // stored.
  const OxPELLETPassword secret(u"link-secret", false);
  policy->SetValues({u"/NIM/Agents/DCAgent/NimPort", u"/NIM/Agents/DCAgent/NimPassword",
                     u"/NIM/Agents/DCAgent/DCAgentEnabled"},
                    {u"31000", secret.GetEncryptedPassword(), u"false"});
  ASSERT_TRUE(changed.Wait());
  // Three values change in one call and the notification names just one of them, so the test
  // checks the common prefix and not a particular key.
  EXPECT_EQ(changed.LastChanged().rfind(u"/NIM/Agents/DCAgent/", 0), 0u);

  ASSERT_EQ(config->GetDcAgentSettings(settings), 0u);
  EXPECT_EQ(settings.NimPort, 31000);
  EXPECT_FALSE(settings.DCAgentEnabled);
  EXPECT_EQ(settings.usePassword, 1);
  EXPECT_EQ(settings.password, OxPELLETPassword(u"link-secret", false));
  EXPECT_EQ(config->DeregisterCallback(u"/NIM/Agents/DCAgent/", &changed), 0u);
}

TEST_F(PolicyServer, AgentListRoundTripAndNotification) {
  Waiter changed;
  auto config = Remote<OxLumoConfigBase>();
  ASSERT_EQ(config->RegisterCallback(u"/VaroServer/Global/Lumo/", &changed), 0u);
  const OxLumoAgentRecord a{u"dc1.corp", 30600, 1, OxPELLETPassword(u"pw", false), 2};
  const OxLumoAgentRecord b{u"10.0.0.7/x%", 30601, 0, OxPELLETPassword(), 2};
  ASSERT_EQ(config->AddAgent(a), 0u);
  // Waiting after each addition shows that each one causes a notification of its own.
  ASSERT_TRUE(changed.Wait());
  ASSERT_EQ(config->AddAgent(b), 0u);
  ASSERT_TRUE(changed.Wait());

  std::vector<OxLumoAgentRecord> agents;
  ASSERT_EQ(config->GetAgentList(agents), 0u);
  ASSERT_EQ(agents.size(), 2u);
  // As text "10.0.0.7..." sorts before "dc1.corp...", so the agent added second is listed first.
  EXPECT_EQ(agents[0], b);  // ordered by server and port
  EXPECT_EQ(agents[1], a);

  // Same server and port replaces; removal needs the record as listed.
  OxLumoAgentRecord a2 = a;
  a2.usePassword = 0;
  ASSERT_EQ(config->AddAgent(a2), 0u);
  // The stored record now has usePassword 0 while a still has 1, so the two no longer compare
  // equal.
  EXPECT_EQ(config->RemoveAgent(a), OxCommCode::kNotFound);
  EXPECT_EQ(config->RemoveAgent(a2), 0u);
  ASSERT_EQ(config->GetAgentList(agents), 0u);
  EXPECT_EQ(agents, std::vector<OxLumoAgentRecord>{b});
  EXPECT_EQ(config->AddAgent(OxLumoAgentRecord{u"", 1, 0, {}, 2}), OxCommCode::kBadArgument);
}

TEST_F(PolicyServer, SetFailuresThrowWithTheCode) {
  auto policy = Remote<OxPolicyServiceBase>();
  struct Case {
    const char16_t* path;
    bool create;
    uint32_t code;
  };
  const Case cases[] = {
      {u"no-leading-slash", true, OxCommCode::kBadArgument},
      {u"/does/not/exist", false, OxCommCode::kNotFound},
  };
  // Both failures carry the same message, so only the code tells a malformed path from a missing
  // one.
  for (const Case& c : cases) {
    try {
      policy->SetValue(c.path, u"v", c.create);
      // Reached only when SetValue returns normally, which would hide a failed write from the
      // caller.
      ADD_FAILURE() << "no exception";
    } catch (const OxCommException& e) {
      EXPECT_STREQ(e.what(), "Could not create/set data");
      EXPECT_EQ(e.GetCode(), c.code);
    }
  }
  // One path and no value: the lengths differ, and that has to throw as well.
  EXPECT_THROW(policy->SetValues({u"/a"}, {}), OxCommException);
}

TEST_F(PolicyServer, ValuesSurviveARestart) {
  auto policy = Remote<OxPolicyServiceBase>();
  policy->SetValue(u"/OxlumenReporter/Jobs/u/1/SendFile", u"report.pdf");
  // The proxy obtained before the restart is kept on purpose and used again below.
  Restart();
  OxWString value;
  EXPECT_EQ(policy->GetValue(u"/OxlumenReporter/Jobs/u/1/SendFile", value), 0u);  // the proxy reconnects
  EXPECT_EQ(value, u"report.pdf");
  std::map<OxWString, OxWString> tree;
  ASSERT_EQ(policy->GetTree(u"/OxlumenReporter/Jobs/u/1/", tree), 0u);
  EXPECT_EQ(tree, (std::map<OxWString, OxWString>{{u"SendFile", u"report.pdf"}}));
}

TEST_F(PolicyServer, TheSecretNeverReachesTheDatabaseFiles) {
  auto policy = Remote<OxPolicyServiceBase>();
  auto config = Remote<OxLumoConfigBase>();
  const std::string secret = "Very-Secret-Link-Password-4711";
  const OxPELLETPassword password(makeWideString(secret), false);
  const std::string derived = makeString(password.GetEncryptedPassword());
  // Guards the scan at the end: if the derived text contained the secret, finding or not finding
  // it would prove nothing.
  ASSERT_EQ(derived.find(secret), std::string::npos);
  // The password is stored in two places, the DC agent settings and an agent record, so both ways
  // into the database are covered.
  ASSERT_EQ(policy->SetValue(u"/NIM/Agents/DCAgent/NimPassword", password.GetEncryptedPassword()), 0u);
  ASSERT_EQ(config->AddAgent(OxLumoAgentRecord{u"h", 1, 1, password, 2}), 0u);
  // What the server stores is the derived text, and it reads back as the same password.
  OxDcAgentSettings settings;
  ASSERT_EQ(config->GetDcAgentSettings(settings), 0u);
  EXPECT_EQ(settings.password, password);
  std::vector<OxLumoAgentRecord> agents;
  ASSERT_EQ(config->GetAgentList(agents), 0u);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].password, password);
  // A value stored in clear shows that the scan below does see what the server wrote.
  const std::string control = "Plain-Control-Value-0815";
  ASSERT_EQ(policy->SetValue(u"/Control/Plain", makeWideString(control)), 0u);
  config.Release();
  policy.Release();
  host_.reset();  // everything written and closed
  std::string all;
  // Reads every file in the directory and not just policy.db, because SQLite can keep data in a
  // journal or log file beside the database.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    all += bytes.str();
  }
  EXPECT_NE(all.find(control), std::string::npos) << "the scan does not see the stored values";
  EXPECT_NE(all.find(derived), std::string::npos) << "the derived text is not what was stored";
  EXPECT_EQ(all.find(secret), std::string::npos);
  // Searching for the beginning alone also catches a secret that was cut short or split up.
  EXPECT_EQ(all.find("Very-Secret"), std::string::npos);
}

TEST_F(PolicyServer, DirectoryRolesAndLanguage) {
  OxPolicyAdminProxy admin;
  ASSERT_EQ(admin.AddDomain(u"CORP"), 0u);
  ASSERT_EQ(admin.AddDomain(u"LAB"), 0u);
  ASSERT_EQ(admin.AddUser(u"CORP", u"jdoe"), 0u);
  // A user can be added only to a domain that exists.
  EXPECT_EQ(admin.AddUser(u"NOPE", u"x"), OxCommCode::kNotFound);
  ASSERT_EQ(admin.SetQualifiedName(u"default://CORP\\jdoe", u"CN=John Doe,DC=corp"), 0u);
  ASSERT_EQ(admin.SetRole(u"CORP\\boss", 1), 0u);

  auto directory = Remote<OxDirectoryServiceBase>();
  std::vector<OxWString> list;
  ASSERT_EQ(directory->GetChildren(u"WinNT://", list), 0u);
  EXPECT_EQ(list, (std::vector<OxWString>{u"WinNT://CORP", u"WinNT://LAB"}));
  ASSERT_EQ(directory->GetChildren(u"WinNT://CORP", list), 0u);
  EXPECT_EQ(list, std::vector<OxWString>{u"WinNT://CORP/jdoe"});
  // The slash at the end is dropped, so the result is the same as for the plain path above; the
  // paths returned contain no double slash.
  ASSERT_EQ(directory->GetMembers(u"WinNT://CORP/", list), 0u);
  EXPECT_EQ(list, std::vector<OxWString>{u"WinNT://CORP/jdoe"});
  OxWString q;
  ASSERT_EQ(directory->GetQualifiedName(u"default://CORP\\jdoe", q), 0u);
  EXPECT_EQ(q, u"CN=John Doe,DC=corp");
  // No entry was made for this name, so it comes back without its scheme even though LAB has no
  // such user.
  ASSERT_EQ(directory->GetQualifiedName(u"default://LAB\\amy", q), 0u);
  EXPECT_EQ(q, u"LAB\\amy");

  // Starts at a value that no call here should return, so an output that was not written would
  // show.
  int32_t role = -1;
  // The role was set for "CORP\boss"; the different case checks that the lookup ignores it.
  ASSERT_EQ(Remote<OxRoleAdminInfoServerBase>()->GetUserRole(u"corp\\BOSS", role), 0u);
  EXPECT_EQ(role, 1);
  // This user exists but was given no role: the call succeeds and reports 0.
  ASSERT_EQ(Remote<OxRoleAdminInfoServerBase>()->GetUserRole(u"CORP\\jdoe", role), 0u);
  EXPECT_EQ(role, 0);

  OxWString language;
  ASSERT_EQ(Remote<OxSystemwideParametersBase>()->GetLanguage(language), 0u);
  EXPECT_EQ(language, u"en");

  // With the server gone the directory answers that it cannot be reached.
  host_.reset();
  EXPECT_EQ(directory->GetChildren(u"WinNT://", list), OxCommCode::kDirectoryUnreachable);
}

TEST_F(PolicyServer, SchedulerJobsAndAuditLog) {
  auto scheduler = Remote<OxVantrelSchedulerBase>();
  auto policy = Remote<OxPolicyServiceBase>();
  const OxWString job = u"/OxlumenReporter/Jobs/jdoe/20260101120000";
  EXPECT_EQ(scheduler->AddJob(job), OxCommCode::kNotFound);  // no stored record
  // These are the parts from which AddJob puts the start text together. The hour is a single digit
  // to show that it is not padded, hence "7:30" below.
  policy->SetValues({job + u"/StartYear", job + u"/StartMonth", job + u"/StartDay", job + u"/StartHour",
                     job + u"/StartMinute"},
                    {u"2026", u"01", u"02", u"7", u"30"});
  ASSERT_EQ(scheduler->AddJob(job), 0u);
  int32_t mode = 1;
  OxWString text;
  EXPECT_EQ(scheduler->SyncJobs(mode, text), 0u);
  std::vector<OxVantrelJobRecord> jobs;
  ASSERT_EQ(scheduler->GetJobs(jobs), 0u);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, job);
  EXPECT_EQ(jobs[0].start, u"2026-01-02 7:30");
  EXPECT_EQ(scheduler->DeleteJob(job), 0u);
  // The second deletion finds nothing, which shows that the first one removed the job.
  EXPECT_EQ(scheduler->DeleteJob(job), OxCommCode::kNotFound);
  // The stand-in runs nothing; it records the start.
  std::vector<OxVantrelAuditRecord> started;
  ASSERT_EQ(scheduler->GetAuditLog(started), 0u);
  ASSERT_EQ(started.size(), 1u);
  // The record has no SendFile, so the audit entry carries the path of the job as its name.
  EXPECT_EQ(started[0].name, job);
  EXPECT_EQ(started[0].status, 5);
  // The entry written by AddJob has no author, as the record names none. It must go here, because
  // the test below expects exactly two entries.
  ASSERT_EQ(scheduler->ClearAuditLog(""), 0u);

  // Written to the store directly, which lets the test choose author and status; an entry made by
  // AddJob has status 5.
  host_->Store().AddAudit({"job1", "s", "e", "jdoe", 5});
  host_->Store().AddAudit({"job2", "s", "e", "amy", 6});
  std::vector<OxVantrelAuditRecord> log;
  ASSERT_EQ(scheduler->GetAuditLog(log), 0u);
  ASSERT_EQ(log.size(), 2u);
  // The store's entry lists author before status and the service's record has them reversed, so
  // this comparison also checks the mapping.
  EXPECT_EQ(log[0], (OxVantrelAuditRecord{u"job1", u"s", u"e", 5, "jdoe"}));
  ASSERT_EQ(scheduler->ClearAuditLog("jdoe"), 0u);
  ASSERT_EQ(scheduler->GetAuditLog(log), 0u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].author, "amy");
}

TEST_F(PolicyServer, ConcurrentClientsAndASubscriber) {
  Waiter changed;
  auto watcher = Remote<OxPolicyServiceBase>();
  // Registered above all the paths the threads write, so any of their 100 changes is enough to
  // trigger it.
  ASSERT_EQ(watcher->RegisterCallback(u"/Load/", &changed), 0u);
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t; the rest may be
    // captured by reference, as the threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      auto policy = Remote<OxPolicyServiceBase>();
      for (int i = 0; i < kRounds; ++i) {
        // Each thread writes below its own number, so no other thread can change a value between
        // the write and the read. Thread 2 in round 5 stores "10" at "/Load/2/5".
        const OxWString path = makeWideString("/Load/" + std::to_string(t) + "/" + std::to_string(i));
        const OxWString value = makeWideString(std::to_string(i * t));
        OxWString back;
        // SetValue reports failure by throwing, and an exception that left the thread function
        // would end the whole test program.
        try {
          policy->SetValue(path, value);
          if (policy->GetValue(path, back) != 0 || back != value) ++failures;
        } catch (const OxCommException&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(changed.Wait());
  std::vector<OxWString> names;
  ASSERT_EQ(watcher->GetChildren(u"/Load", names), 0u);
  // GetChildren returns the names directly below the path: one per thread, 4 in all, and not the
  // 100 values underneath.
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(watcher->DeregisterCallback(u"/Load/", &changed), 0u);
}

// Stored values an administrator may have mistyped: each bad one reads as its
// default, the good ones around it still count.
TEST(PolicyServerSettings, MalformedValuesReadAsTheirDefaults) {
  OxPolicyTestDir dir;
  OxPolicyStore store(dir.File("s.db"));
  OxLumoConfig config(store);
  // The path ends in "/", so a key can be appended as it is.
  const std::string base = makeString(OxDcAgentSettings::kDcAgentPath);
  struct Case {
    const char* key;
    const char* value;
    std::function<bool(const OxDcAgentSettings&)> holds;
  };
  const OxDcAgentSettings d = OxDcAgentSettings::Seeded();
  // The numbers fail in different ways: 70000 fits 32 bits but not a port, 4294967296 is one more
  // than 32 bits hold, "-1" has a sign and "12x" a rest. "0" is a valid number and must not be
  // taken for a missing one.
  const Case cases[] = {
      {"NimPort", "70000", [&](auto& s) { return s.NimPort == d.NimPort; }},
      {"NimPort", "abc", [&](auto& s) { return s.NimPort == d.NimPort; }},
      {"NimPort", "-1", [&](auto& s) { return s.NimPort == d.NimPort; }},
      {"NimPort", "31000", [&](auto& s) { return s.NimPort == 31000; }},
      {"DiagnosticPort", "", [&](auto& s) { return s.DiagnosticPort == d.DiagnosticPort; }},
      {"DCTimeout", "4294967296", [&](auto& s) { return s.DCTimeout == d.DCTimeout; }},
      {"DCTimeout", "0", [&](auto& s) { return s.DCTimeout == 0; }},
      {"QueryInterval", "12x", [&](auto& s) { return s.QueryInterval == d.QueryInterval; }},
      {"DCAgentEnabled", "maybe", [&](auto& s) { return s.DCAgentEnabled == d.DCAgentEnabled; }},
      {"DCAgentEnabled", " OFF ", [&](auto& s) { return !s.DCAgentEnabled; }},
      {"WorkstationPollEnabled", "0", [&](auto& s) { return !s.WorkstationPollEnabled; }},
      {"NimPassword", "", [&](auto& s) { return s.usePassword == 0 && s.password.IsEmpty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Clears what the previous case stored, so that a value from it cannot stand in for the one
    // under test.
    ASSERT_EQ(store.DeleteTree(base), 0u);
    // A good value is stored next to the one under test, to show that a bad neighbour does not
    // stop the rest from being read.
    ASSERT_EQ(store.Set({{base + c.key, c.value}, {base + "VerifyInterval", "77"}}, true), 0u);
    OxDcAgentSettings s;
    // Differs from the stored 77, so the check below passes only if the value was really read.
    s.VerifyInterval = 1;
    ASSERT_EQ(config.GetDcAgentSettings(s), 0u);
    EXPECT_TRUE(c.holds(s));
    EXPECT_EQ(s.VerifyInterval, 77u);
  }
}

class SeededPolicyServer : public PolicyServer {
 protected:
  // The file has to exist before the base SetUp runs, since that is where the host is seeded.
  void SetUp() override {
    seed_ = dir_.File("seed.txt");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when it is read. The comment and the blank line in it must be skipped.
    std::ofstream(seed_) << "# initial values\n/NIM/Agents/DCAgent/QueryInterval=42\n\ndomain CORP\nuser CORP jdoe\n"
                            "role CORP\\boss 1\n";
    PolicyServer::SetUp();
  }
};

TEST_F(SeededPolicyServer, SeedFileAppliesOnTopOfTheDefaults) {
  OxDcAgentSettings settings;
  ASSERT_EQ(Remote<OxLumoConfigBase>()->GetDcAgentSettings(settings), 0u);
  // 42 comes from the file; the port below is not named there and so shows that the defaults were
  // stored or used as well.
  EXPECT_EQ(settings.QueryInterval, 42u);
  EXPECT_EQ(settings.NimPort, OxDcAgentSettings::kDefaultNimPort);
  std::vector<OxWString> users;
  ASSERT_EQ(Remote<OxDirectoryServiceBase>()->GetMembers(u"WinNT://CORP", users), 0u);
  EXPECT_EQ(users, std::vector<OxWString>{u"WinNT://CORP/jdoe"});
}

// A first start that stops at a bad seed line must not leave a database that later
// starts take for seeded: once the file is mended, the next start applies it.
TEST(OxPolicySeed, AFailedSeedIsAppliedAgainOnTheNextStart) {
  OxPolicyTestDir dir;
  const std::string seed = dir.File("seed.txt");
  const std::string db = dir.File("policy.db");
  // The third line lacks the user name. The two lines before it are good, so a seed that kept them
  // would leave the database no longer empty.
  std::ofstream(seed) << "/NIM/Agents/DCAgent/QueryInterval=42\ndomain CORP\nuser CORP\n";
  std::string error;
  {
    // The block ends the first host before the second one opens the same database, as between two
    // runs of the program.
    OxPolicyServerHost host(db);
    EXPECT_FALSE(host.SeedIfEmpty(seed, error));
    EXPECT_NE(error.find(":3:"), std::string::npos) << error;
  }
  std::ofstream(seed) << "/NIM/Agents/DCAgent/QueryInterval=42\ndomain CORP\nuser CORP jdoe\n";
  OxPolicyServerHost host(db);
  ASSERT_TRUE(host.SeedIfEmpty(seed, error)) << error;
  std::string value;
  ASSERT_EQ(host.Store().Get("/NIM/Agents/DCAgent/QueryInterval", value), 0u);
  EXPECT_EQ(value, "42");
  ASSERT_EQ(host.Store().Get("/NIM/Agents/DCAgent/NimPort", value), 0u);  // the defaults too
  std::vector<std::string> users;
  ASSERT_EQ(host.Store().Users("CORP", users), 0u);
  EXPECT_EQ(users, std::vector<std::string>{"jdoe"});
}

// A start that dies part-way through seeding (here: at the first committed change)
// must leave a database that the next start seeds completely.
TEST(OxPolicySeed, ACrashDuringSeedingLeavesNothingHalfSeeded) {
  OxPolicyTestDir dir;
  const std::string seed = dir.File("seed.txt");
  const std::string db = dir.File("policy.db");
  std::ofstream(seed) << "/NIM/Agents/DCAgent/QueryInterval=42\ndomain CORP\n";
  // Runs in a process of its own, because the abrupt exit would otherwise take the test program
  // with it.
  auto child = OxTestProcess::Fork([&] {
    OxPolicyServerHost host(db);
    // _Exit runs no destructors, so the store gets no chance to tidy up, much as in a crash.
    host.Store().AddChangeListener([](const std::vector<std::string>&) { std::_Exit(3); });
    std::string ignored;
    host.SeedIfEmpty(seed, ignored);
    std::_Exit(4);  // never reached: the seed changes something
  });
  ASSERT_TRUE(child->Started());
  const OxExitStatus status = child->Wait();
  ASSERT_EQ(status.kind, OxExitStatus::Kind::kExited) << status.ToString();
  // Code 3 comes from the listener. Code 4 would mean that seeding finished without reporting a
  // change, and the test would have shown nothing.
  ASSERT_EQ(status.code, 3);
  OxPolicyServerHost host(db);
  std::string error;
  ASSERT_TRUE(host.SeedIfEmpty(seed, error)) << error;
  std::string value;
  ASSERT_EQ(host.Store().Get("/NIM/Agents/DCAgent/QueryInterval", value), 0u);
  EXPECT_EQ(value, "42");
  std::vector<std::string> domains;
  ASSERT_EQ(host.Store().Domains(domains), 0u);
  EXPECT_EQ(domains, std::vector<std::string>{"CORP"});
}

TEST(OxPolicyStoreTransaction, AFailureInsideRollsEverythingBackAndListenersHearOnlyCommits) {
  OxPolicyTestDir dir;
  OxPolicyStore store(dir.File("t.db"));
  int told = 0;
  // Adds up the changed paths and not the calls, so told gives the number of values reported.
  store.AddChangeListener([&](const std::vector<std::string>& changed) { told += static_cast<int>(changed.size()); });
  EXPECT_EQ(store.InTransaction([&]() -> uint32_t {
              EXPECT_EQ(store.Set({{"/a", "1"}}, true), 0u);
              EXPECT_EQ(store.AddDomain("D"), 0u);
              // The Set above has succeeded, but within the transaction nothing may be announced
              // yet.
              EXPECT_EQ(told, 0);
              // A result other than 0 makes InTransaction undo the work and hand the same code to
              // its caller.
              return store.Set({{"/b", "2"}}, false);  // not there: fails
            }),
            OxCommCode::kNotFound);
  // Checks the value and, below, the domain: both were written before the failure and both have to
  // be gone.
  EXPECT_TRUE(store.IsEmpty());
  std::vector<std::string> domains;
  ASSERT_EQ(store.Domains(domains), 0u);
  EXPECT_TRUE(domains.empty());
  EXPECT_EQ(told, 0);
  EXPECT_EQ(store.InTransaction([&] { return store.Set({{"/a", "1"}, {"/b", "2"}}, true); }), 0u);
  // After a commit the two paths are reported, so told goes from 0 to 2.
  EXPECT_EQ(told, 2);
}

TEST(OxPolicySeed, MalformedLinesAreReportedWithTheirNumber) {
  OxPolicyTestDir dir;
  const std::string seed = dir.File("bad.txt");
  // The first line is valid, so the number in the message has to be that of the faulty line, 2,
  // and not just the first.
  std::ofstream(seed) << "/ok=1\nrole admin notanumber\n";
  OxPolicyStore store(dir.File("s.db"));
  std::string error;
  EXPECT_FALSE(OxApplySeedFile(store, seed, error));
  EXPECT_NE(error.find(":2:"), std::string::npos) << error;
  // A file that cannot be opened is a failure too, not an empty seed.
  EXPECT_FALSE(OxApplySeedFile(store, dir.File("missing.txt"), error));
}

}  // namespace

/*
 * Runs the workstation user query and the polling path against a network simulated from JSON.
 * Network builds the text around one workstation, SimulatedNetwork writes it to a temporary file
 * and installs it as the network backend, and the tests then ask for WS by name or poll its
 * address. The direct tests check the result code, user and domain; the worker tests check what
 * reaches the insert hook, which Recorder stores under a lock until the test picks it up.
 */
#include "dev/NIM/NimDcAgent/verify/OxWorkstationUserQuery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"
#include "dev/NIM/NimDcAgent/verify/OxNimDcPoller.h"
#include "dev/NIM/NimDcAgent/verify/OxVerifyWorker.h"
#include "dev/NIM/common/OxNimIgnoreList.h"
#include "platform/winnet/OxSimulatedWinNet.h"
#include "platform/winnet/OxWinApi.h"

namespace {

const char* const kDomainSid = "S-1-5-21-100-200-300";

// A small network: workstation WS at 10.9.0.1 whose console user and profiles each test
// sets, and CORP with two accounts.
std::string Network(const std::string& workstationFields) {
  // workstationFields is pasted into the WS object as it stands, so it must be one or more JSON
  // members without a trailing comma; in a raw string, CORP\\jsmith is JSON for a single
  // backslash.
  return std::string(R"({
  "localComputer": "AGENT",
  "domains": [{"name": "CORP", "dnsName": "corp.test",
               "accounts": {")") + kDomainSid + R"(-1103": "jsmith", )" + "\"" + kDomainSid +
         R"(-1104": "mjones", )" + "\"" + kDomainSid + R"(-2000": "other"}}],
  "hosts": [
    {"name": "AGENT", "domain": "CORP", "role": "server", "addresses": ["10.9.0.100"]},
    {"name": "WS", "domain": "CORP", "addresses": ["10.9.0.1"], )" +
         workstationFields + R"(}
  ]})";
}

class SimulatedNetwork {
 public:
  explicit SimulatedNetwork(const std::string& json) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("ox_verify_") + test->test_suite_name() + "_" + test->name() + ".json";
    // A parameterised test's names hold slashes, as in Console/OxWorkstationUserQueryCases, and a
    // path would take them for directories.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::ofstream(path_) << json;
    backend_ = std::make_shared<oxwin::OxSimulatedWinNet>(path_.string());
    scope_ = std::make_unique<oxwin::OxWinNetScope>(backend_);
  }
  ~SimulatedNetwork() {
    scope_.reset();
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
  std::shared_ptr<oxwin::OxSimulatedWinNet> backend_;
  std::unique_ptr<oxwin::OxWinNetScope> scope_;
};

struct ComThread {
  ComThread() { oxwin::CoInitializeEx(nullptr, oxwin::COINIT_MULTITHREADED); }
  ~ComThread() { oxwin::CoUninitialize(); }
};

// The parameters are static, so a value set by one test would stay for the next; the destructor
// resets them even when a failing ASSERT leaves the test early.
struct Tuning {
  Tuning() { OxDcAgentIniParams::ResetToDefaults(); }
  ~Tuning() { OxDcAgentIniParams::ResetToDefaults(); }
};

struct QueryCase {
  std::string fields;
  uint32_t code;
  const char16_t* user;
  const char16_t* domain;
};

// GoogleTest finds these overloads through the argument's namespace and prints a failing case's
// JSON fields instead of its raw bytes. Naming struct WorkerCase in the parameter also declares
// that type, which is defined further down.
void PrintTo(const struct QueryCase& c, std::ostream* out);
void PrintTo(const struct WorkerCase& c, std::ostream* out);

class OxWorkstationUserQueryCases : public ::testing::TestWithParam<QueryCase> {};

void PrintTo(const QueryCase& c, std::ostream* out) { *out << c.fields; }

TEST_P(OxWorkstationUserQueryCases, AnswersAsTheConsoleAndProfilesSay) {
  Tuning tuning;
  SimulatedNetwork network(Network(GetParam().fields));
  ComThread com;
  OxWorkstationUserQuery query;
  OxWString user, domain;
  EXPECT_EQ(query.GetOneUser(u"WS", user, domain), GetParam().code);
  if (GetParam().code == OxRemoteData::kUserFound) {
    EXPECT_EQ(user, GetParam().user);
    EXPECT_EQ(domain, GetParam().domain);
  }
}

// The -1104 key stands before -1103, so the expected mjones shows that the listed order counts,
// not the order of the numbers.
const std::string kProfiles = std::string(R"("hku": [".DEFAULT", "S-1-5-18", ")") + kDomainSid + R"(-2000_Classes", ")" +
                              kDomainSid + R"(-1104", ")" + kDomainSid + R"(-1103"])";

// A console name without a domain gets the workstation's name, and of x\corp\jsmith the last two
// parts count, with corp returned as CORP. Among the profiles, a key that is no SID is passed over
// and -1103 answers, but a well-formed SID without an account, -9999, gives 202 although -1103
// follows.
INSTANTIATE_TEST_SUITE_P(
    Console, OxWorkstationUserQueryCases,
    ::testing::Values(
        QueryCase{R"("consoleUser": "CORP\\jsmith")", 201, u"jsmith", u"CORP"},
        QueryCase{R"("consoleUser": "corp\\jsmith")", 201, u"jsmith", u"CORP"},
        QueryCase{R"("consoleUser": "jsmith")", 201, u"jsmith", u"WS"},
        QueryCase{R"("consoleUser": "x\\corp\\jsmith")", 201, u"jsmith", u"CORP"},
        // Nobody at the console: the first profile in key order, system and _Classes
        // keys skipped (the _Classes key's account would come first otherwise).
        QueryCase{kProfiles, 201, u"mjones", u"CORP"},
        // WMI denied: the profiles answer.
        QueryCase{kProfiles + R"(, "consoleUser": "CORP\\jsmith", "faults": {"WMI": {"error": "0x80070005"}})",
                  201, u"mjones", u"CORP"},
        QueryCase{R"("hku": [".DEFAULT", "S-1-5-18"])", 202, u"", u""},
        QueryCase{R"("hku": ["S-1-5-21-100-200-300-9999", "S-1-5-21-100-200-300-1103"])", 202, u"", u""},
        QueryCase{R"("hku": ["not a sid", "S-1-5-21-100-200-300-1103"])", 201, u"jsmith", u"CORP"},
        QueryCase{R"("unreachable": true)", 202, u"", u""}));

// The -500 account belongs to WS itself: its SID has 7-7-7 where CORP's has 100-200-300. It is
// listed first, so it answers until the switch makes the query go on to -1103.
TEST(OxWorkstationUserQuery, LocalProfilesAreSkippedWithIgnoreLocalLogins) {
  Tuning tuning;
  SimulatedNetwork network(Network(std::string(R"("hku": ["S-1-5-21-7-7-7-500", ")") + kDomainSid +
                                   R"(-1103"], "accounts": {"S-1-5-21-7-7-7-500": "admin"})"));
  ComThread com;
  OxWString user, domain;
  {
    OxWorkstationUserQuery query;
    ASSERT_EQ(query.GetOneUser(u"WS", user, domain), 201u);
    EXPECT_EQ(user, u"admin") << "without the switch the first profile, a local one, answers";
  }
  OxDcAgentIniParams::IgnoreLocalLogins = true;
  OxWorkstationUserQuery query;
  ASSERT_EQ(query.GetOneUser(u"WS", user, domain), 201u);
  EXPECT_EQ(user, u"jsmith");
  EXPECT_EQ(domain, u"CORP");
}

TEST(OxWorkstationUserQuery, IgnoredConsoleUserGivesNothing) {
  Tuning tuning;
  auto list = std::make_shared<OxNimIgnoreList>("ignore.txt");
  list->LoadFromText("jsmith\n");
  // The list is process-wide, so the previous one is kept and put back at the end. A failing
  // ASSERT in between would return before that; an EXPECT goes on.
  auto previous = OxNimIgnoreList::SetItself(list);
  SimulatedNetwork network(Network(R"("consoleUser": "CORP\\jsmith")"));
  ComThread com;
  OxWorkstationUserQuery query;
  OxWString user, domain;
  EXPECT_EQ(query.GetUserFromMachine(u"WS", user, domain), OxWorkstationUserQuery::kIgnoredUser);
  EXPECT_EQ(query.GetOneUser(u"WS", user, domain), 202u);
  OxNimIgnoreList::SetItself(previous);
}

// U+00D6 splits into O and a combining diaeresis, so dropping the mark and folding case leaves o;
// U+0141 has no such decomposition, and only its case changes.
TEST(OxWorkstationUserQuery, NormalisationStripsAccentsAndFoldsCase) {
  EXPECT_EQ(OxWorkstationUserQuery::NormaliseName(u"J\u00D6RG"), u"jorg");
  EXPECT_EQ(OxWorkstationUserQuery::NormaliseName(u"\u0141ukasz"), u"\u0142ukasz") << "a stroke is no diacritic";
  OxWString longName(5000, u'a');
  EXPECT_EQ(OxWorkstationUserQuery::NormaliseName(longName), longName) << "too long to map: kept as it is";
}

// ---- The worker over the simulated network -----------------------------------------------

class Recorder {
 public:
  // The hook keeps a pointer to this recorder, so the recorder must outlive the poller that is
  // given the hooks.
  OxVerifyHooks Hooks() {
    OxVerifyHooks hooks;
    hooks.insert = [this](uint32_t address, const OxWString& user, const OxWString& domain, OxNimAgentType type,
                          uint32_t) {
      std::lock_guard<std::mutex> hold(mutex_);
      address_ = address;
      user_ = user;
      domain_ = domain;
      type_ = type;
      ++count_;
      cv_.notify_all();
    };
    return hooks;
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The wait tests count_, so an insert that came before this call is not missed; the result is
    // false after 30 seconds without one.
    return cv_.wait_for(hold, std::chrono::seconds(30), [this] { return count_ > 0; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  uint32_t address_ = 0;
  OxWString user_, domain_;
  OxNimAgentType type_ = OxNimAgentType::None;
};

struct WorkerCase {
  std::string fields;
  const char16_t* user;
  const char16_t* domain;
};

void PrintTo(const WorkerCase& c, std::ostream* out) { *out << c.fields; }

class OxVerifyWorkerCases : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(OxVerifyWorkerCases, InsertsWhatTheWorkstationAtTheAddressSays) {
  Tuning tuning;
  SimulatedNetwork network(Network(GetParam().fields));
  Recorder recorder;
  OxNimDcPoller poller(OxDcAgentSettings{}, recorder.Hooks(), 1);
  poller.Poll(0x0A090001);
  ASSERT_TRUE(recorder.Wait());
  poller.Stop();
  EXPECT_EQ(recorder.address_, 0x0A090001u);
  EXPECT_EQ(recorder.type_, OxNimAgentType::WKSPOLLING);
  EXPECT_EQ(recorder.user_, GetParam().user);
  EXPECT_EQ(recorder.domain_, GetParam().domain);
}

// Here a local account's domain carries the {local} prefix, while the direct query gives plain WS
// for a bare name. In the last row a console user is present, yet a failing NetWkstaGetInfo is
// enough to leave the user empty.
INSTANTIATE_TEST_SUITE_P(
    Worker, OxVerifyWorkerCases,
    ::testing::Values(WorkerCase{R"("consoleUser": "CORP\\jsmith")", u"jsmith", u"CORP"},
                      // A local account of the workstation, in any case.
                      WorkerCase{R"("consoleUser": "ws\\admin")", u"admin", u"{local}WS"},
                      WorkerCase{R"("consoleUser": "admin")", u"admin", u"{local}WS"},
                      // Unreachable: the poll ends with an empty user.
                      WorkerCase{R"("unreachable": true)", u"", u""},
                      WorkerCase{R"("faults": {"NetWkstaGetInfo": {"error": 5}}, "consoleUser": "CORP\\jsmith")", u"",
                                 u""}));

}  // namespace

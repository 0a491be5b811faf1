/*
 * Exercises the session processor against a started agent and its user map, with the session list,
 * DNS and the workstation queries replaced by tables. A test fills a processor's sessions, runs a
 * pass and then looks at the map, the workstation cache or the captured trace lines. Tests about
 * the queue call GetAllUsers alone, because a commit empties it. The fixture installs the
 * process-wide cache and ignore list before each test and withdraws them afterwards, and a manual
 * clock makes session ages exact.
 */
#include "dev/NIM/NimDcAgent/polling/OxRemoteData.h"

#include <gtest/gtest.h>

#include <regex>

#include "dev/NIM/NimDcAgent/polling/OxDcDirService.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingTestSupport.h"
#include "dev/NIM/NimDcAgent/polling/OxWorkstationIpMap.h"
#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimIgnoreList.h"
#include "platform/foundation/OxClock.h"
#include "platform/net/OxDnsCache.h"

namespace {

using oxpolltest::W;

// A processor whose workstations report the computer names of a table.
class TestProcessor : public OxRemoteData {
 public:
  using OxRemoteData::OxRemoteData;
  // Keyed by the client name exactly as the session reports it, since RemoveDollarSign passes it
  // on with any backslashes.
  std::map<OxWString, OxWString> computerNames;
  std::vector<OxSessionRecord> sessions;

 protected:
  uint32_t AskComputerName(const OxWString& workstation, OxWString& name) override {
    auto it = computerNames.find(workstation);
    // A workstation missing from the table answers with an error code, which RemoveDollarSign
    // treats as "cannot be asked".
    if (it == computerNames.end()) return 53;
    name = it->second;
    return 0;
  }
  // Copies the list, because ProcessSessions takes its vector over; the same sessions can thus
  // serve several passes.
  void Enumerate(const OxWString&, const OxWString&, std::vector<OxSessionRecord>& out) override { out = sessions; }
  bool NetBiosLookup(const OxWString& name, uint32_t& addressOut) override {
    // Recorded before the table is searched, so failed queries show up as well.
    netbiosAsked.push_back(name);
    auto it = netbiosNames.find(name);
    if (it == netbiosNames.end()) return false;
    addressOut = it->second;
    return true;
  }

 public:
  // Keys carry no leading backslashes, as ResolveWorkstation removes them before it asks.
  std::map<OxWString, uint32_t> netbiosNames;
  std::vector<OxWString> netbiosAsked;
};

class RemoteDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OxWorkstationIpMap::SetItself(&cache_);
    auto ignore = std::make_shared<OxNimIgnoreList>("ignore.txt");
    ignore->LoadFromText("*,10.0.0.102\nsvc\n");
    OxNimIgnoreList::SetItself(ignore);
    OxNimAgentParameters parameters;
    parameters.persist = false;
    parameters.bindAddress = OxInetAddress(0x7F000001);
    ASSERT_TRUE(agent_.Start(parameters)) << agent_.GetLastError();
  }
  void TearDown() override {
    // The agent stops while the list and the cache are still installed. Both are withdrawn before
    // the fixture's members are destroyed, so no pointer to a dead cache remains.
    agent_.Stop();
    OxNimIgnoreList::SetItself(nullptr);
    OxWorkstationIpMap::SetItself(nullptr);
  }
  OxNimUserMap& Map() { return agent_.GetCollector()->GetUserMap(); }
  OxWString UserAt(uint32_t address) {
    OxNimUserEntry entry;
    // The placeholder lets one comparison check both the user and the absence of an entry.
    return Map().GetEntry(entry, address, OxNimAgentType::DC) ? entry.user : OxWString(u"<none>");
  }
  // One pass of `processor` over its sessions, committed.
  static void Pass(TestProcessor& processor) {
    processor.GetAllUsers(W("DC1"), processor.GetDomain());
    processor.CommitEntries();
  }

  OxManualClockScope clock_;
  oxpolltest::ResolverScope resolver_{std::make_shared<oxpolltest::TableResolver>(std::map<std::string, uint32_t>{
      {"WKS1", 0x0A000001}, {"WKS2", 0x0A000002}, {"WKS3", 0x0A000003}, {"BAD", 0x0A000042}, {"IGN", 0x0A000066}})};
  OxWorkstationIpMap cache_{7200, 600};
  OxNimAgent agent_;
};

TEST_F(RemoteDataTest, SessionsBecomeDcEntries) {
  oxpolltest::TraceCapture trace;
  TestProcessor processor(W("CORP"), OxDcPollingParams{});
  processor.SetEntryTimeout(1000);
  // One client has the leading backslashes and one has none; both must resolve through the bare
  // names of the resolver's table.
  processor.sessions = {{W("\\\\WKS1"), W("jsmith"), 5}, {W("WKS2"), W("anna"), 5}};
  Pass(processor);
  EXPECT_EQ(UserAt(0x0A000001), W("CORP\\jsmith"));
  EXPECT_EQ(UserAt(0x0A000002), W("CORP\\anna"));
  OxNimUserEntry entry;
  ASSERT_TRUE(Map().GetEntry(entry, 0x0A000001, OxNimAgentType::DC));
  // DCTimeout stretched by up to a fifth.
  const int64_t lifetime = entry.timeout - static_cast<int64_t>(OxClock::NowSeconds());
  EXPECT_GE(lifetime, 1000);
  EXPECT_LE(lifetime, 1200);
  // The cache holds the name as reported.
  uint32_t cached = 0;
  EXPECT_TRUE(cache_.FindAddress(W("\\\\WKS1"), cached));
  EXPECT_EQ(cached, 0x0A000001u);
  // DNS was asked for the bare name, yet the cache must not know it: only the reported form is a
  // key.
  EXPECT_FALSE(cache_.FindAddress(W("WKS1"), cached));
  EXPECT_TRUE(processor.GetPendingCount() == 0);
  EXPECT_TRUE(trace.Contains(" wk: \\\\WKS1 ip: 10.0.0.1 user: jsmith domain: CORP server DC1"));
}

// A name that DNS does not know goes to NetBIOS only with UseNetBIOS on, and without
// the leading backslashes the controller reports (a NetBIOS name has none); the cache
// keeps the name as reported.
TEST_F(RemoteDataTest, NetbiosIsAskedForTheBareNameWhenDnsFails) {
  OxDcPollingParams params;
  params.UseNetBIOS = true;
  TestProcessor processor(W("CORP"), params);
  processor.SetEntryTimeout(1000);
  processor.netbiosNames = {{W("NBONLY"), 0x0A000077}};
  processor.sessions = {{W("\\\\NBONLY"), W("kim"), 5}, {W("NOWHERE"), W("lee"), 5}};
  Pass(processor);
  EXPECT_EQ(UserAt(0x0A000077), W("CORP\\kim"));
  // Both names went to NetBIOS in session order, including the one it could not find.
  EXPECT_EQ(processor.netbiosAsked, (std::vector<OxWString>{W("NBONLY"), W("NOWHERE")}));
  uint32_t cached = 0;
  EXPECT_TRUE(cache_.FindAddress(W("\\\\NBONLY"), cached));
  EXPECT_EQ(cached, 0x0A000077u);

  // UseNetBIOS is off by default, so a name that DNS lacks must be given up without a query.
  TestProcessor withoutNetbios(W("CORP"), OxDcPollingParams{});
  withoutNetbios.netbiosNames = processor.netbiosNames;
  withoutNetbios.sessions = {{W("OTHER"), W("kim"), 5}};
  Pass(withoutNetbios);
  EXPECT_TRUE(withoutNetbios.netbiosAsked.empty());
}

// The workstation map answers a pass block by block: every session still gets the
// address of its own name, and a name resolved by DNS earlier in the pass is then found
// in the map.
TEST_F(RemoteDataTest, ALongPassGivesEachSessionTheAddressOfItsOwnName) {
  TestProcessor processor(W("CORP"), OxDcPollingParams{});
  processor.SetEntryTimeout(1000);
  // With the two WKS3 sessions added below this makes 702, enough for two full blocks of 256 and a
  // short one of 190.
  constexpr uint32_t kNames = 700;
  for (uint32_t i = 0; i < kNames; ++i) {
    const OxWString name = makeWideString("PC" + std::to_string(i));
    if (i % 7 != 3) cache_.StoreAddress(0x0B000000u + i, name);  // every seventh is unknown
    processor.sessions.push_back({name, makeWideString("u" + std::to_string(i)), 5});
    // The WKS3 sessions land at positions 301 and 303, inside the second block. The block look-up
    // therefore misses both, and the second must find the address that the first has just stored.
    if (i == 300) processor.sessions.push_back({W("WKS3"), W("first"), 5});
    if (i == 301) processor.sessions.push_back({W("WKS3"), W("second"), 5});
  }
  // Read before the pass, so the checks below count its own look-ups alone.
  const uint64_t hits = OxDnsCache::Instance().GetHits();
  const uint64_t misses = OxDnsCache::Instance().GetMisses();
  Pass(processor);
  for (uint32_t i = 0; i < kNames; ++i) {
    EXPECT_EQ(UserAt(0x0B000000u + i), i % 7 != 3 ? makeWideString("CORP\\u" + std::to_string(i)) : W("<none>"))
        << i;
  }
  // Both sessions share one address, and the one committed later replaces the other.
  EXPECT_EQ(UserAt(0x0A000003), W("CORP\\second"));
  EXPECT_EQ(OxDnsCache::Instance().GetHits(), hits);
  // Of 700 names 100 are unknown to the map and to DNS, and the first WKS3 session adds one more
  // miss. The second adds neither a hit nor a miss, as it never reaches DNS.
  EXPECT_EQ(OxDnsCache::Instance().GetMisses(), misses + kNames / 7 + 1);
}

TEST_F(RemoteDataTest, EachRejectionHasItsOwnTraceLine) {
  oxpolltest::TraceCapture trace;
  // The name is known but its address is 0, so the session must fail the zero test and not the
  // look-up.
  cache_.StoreAddress(0, W("ZERO"));
  TestProcessor processor(W("CORP"), OxDcPollingParams{});
  // Each session passes the rules that come before the one meant to reject it, so the list follows
  // the order of the checks in ProcessSession.
  processor.sessions = {
      {W("UNKNOWN"), W("u1"), 0}, {W("ZERO"), W("u2"), 0}, {W("IGN"), W("u3"), 0},
      {W("WKS1"), W(""), 0},      {W("WKS2"), W("svc"), 0},
  };
  Pass(processor);
  EXPECT_EQ(Map().GetEntryCount(), 0u);
  for (const char* line : {"Wks: UNKNOWN is ignored as IP for this could not be found", "Wks: ZERO is ignored as IP is 0",
                           "Wks: IGN is ignored as IP is in Ignore list", "Wks: WKS1 is ignored as username is empty",
                           "Wks: WKS2 is ignored as username or wks & username is in Ignore list"}) {
    EXPECT_TRUE(trace.Contains(line)) << line;
  }
}

struct DollarCase {
  bool allDollarSign;
  bool ignoreDollarSign;
  const char* computerName;  // what the workstation reports; null: cannot be asked
  bool inserted;
};

TEST_F(RemoteDataTest, MachineAccountRules) {
  // The user is "wks1$" in each row, so the candidate name is "wks1". In the first row the
  // computer name plays no part, because AllDollarSign drops the session before the workstation is
  // asked.
  const DollarCase cases[] = {
      {true, true, "OTHER", false},  // defaults: every "$" account is dropped
      {false, true, "wks1", false},  // the workstation's own account, ignoring case
      {false, true, "OTHER", true},  // another machine's account at this workstation
      {false, true, nullptr, true},  // the workstation cannot be asked
      {false, false, "WKS1", true},  // both off: kept with its "$"
  };
  for (const DollarCase& c : cases) {
    // Removes what the previous row may have inserted; otherwise a kept entry would hide a session
    // that was wrongly dropped.
    Map().RemoveEntry(0x0A000001, OxNimAgentType::DC, false);
    OxDcPollingParams params;
    params.AllDollarSign = c.allDollarSign;
    params.IgnoreDollarSign = c.ignoreDollarSign;
    TestProcessor processor(W("CORP"), params);
    if (c.computerName != nullptr) processor.computerNames[W("WKS1")] = W(c.computerName);
    processor.sessions = {{W("WKS1"), W("wks1$"), 0}};
    Pass(processor);
    EXPECT_EQ(UserAt(0x0A000001), c.inserted ? W("CORP\\wks1$") : W("<none>"))
        << c.allDollarSign << c.ignoreDollarSign << (c.computerName ? c.computerName : "-");
  }
}

TEST_F(RemoteDataTest, RepeatsAreSkippedOnlyWithIgnoreRepeatsOff) {
  OxDcPollingParams params;
  params.IgnoreRepeats = false;
  TestProcessor processor(W("CORP"), params);
  // No pass has ended yet, so the last pass end is 0 and even this long-open session is taken.
  processor.sessions = {{W("WKS1"), W("old"), 100000}};
  processor.GetAllUsers(W("DC1"), W("CORP"));
  EXPECT_EQ(processor.GetPendingCount(), 1u);  // the first pass takes every session
  OxClock::Advance(60'000);
  // One session open since before the previous pass ended, one opened since.
  processor.sessions = {{W("WKS1"), W("old"), 100060}, {W("WKS2"), W("new"), 30}};
  processor.GetAllUsers(W("DC1"), W("CORP"));
  // If the first pass ended at T, now is T + 60. The old session gives T + 100060, which is later,
  // and is skipped; the new one gives T + 30 and is queued.
  ASSERT_EQ(processor.GetPendingCount(), 1u);
  EXPECT_EQ(processor.GetPendingSession(0).user, W("new"));

  TestProcessor everySession(W("CORP"), OxDcPollingParams{});
  everySession.sessions = processor.sessions;
  everySession.GetAllUsers(W("DC1"), W("CORP"));
  everySession.GetAllUsers(W("DC1"), W("CORP"));
  // Two and not four: the second pass empties the queue before it takes both sessions again.
  EXPECT_EQ(everySession.GetPendingCount(), 2u);
}

// A user source that fails for every domain, so the directory service never gets a list to answer
// from.
class UnreadableUsers : public OxNTUsers {
 public:
  uint32_t GetUsers(const OxWString&, std::vector<OxWString>&) override { return 53; }
};

TEST_F(RemoteDataTest, MembershipRule) {
  OxDcDirService directory(false, std::make_shared<UnreadableUsers>(), nullptr);
  OxDcDirService::SetItself(&directory);
  OxDcPollingParams params;
  params.VerifyUserDomain = true;
  TestProcessor processor(W("CORP"), params);
  processor.Init();  // registers CORP, whose list cannot be read
  EXPECT_EQ(directory.GetDomainCount(), 1u);
  processor.sessions = {{W("WKS1"), W("jsmith"), 0}};
  Pass(processor);
  // Membership that cannot be established counts as a rejection, so nothing reaches the map.
  EXPECT_EQ(Map().GetEntryCount(), 0u);
  // Withdrawn while the local directory still exists, so later tests do not find a dangling
  // pointer.
  OxDcDirService::SetItself(nullptr);
}

TEST_F(RemoteDataTest, StopEndsThePassBeforeTheNextSession) {
  TestProcessor processor(W("CORP"), OxDcPollingParams{});
  processor.sessions.assign(1000, OxSessionRecord{W("WKS1"), W("u"), 0});
  // Stopped before the pass begins: the flag is not reset by GetAllUsers, so not even the first of
  // the 1000 sessions is queued.
  processor.Stop();
  processor.GetAllUsers(W("DC1"), W("CORP"));
  EXPECT_TRUE(processor.GetPendingCount() == 0);
}

TEST_F(RemoteDataTest, HostileNamesCannotForgeTraceLines) {
  oxpolltest::TraceCapture trace;
  OxDcPollingParams params;
  // With this off, the user name ending in "$" goes on to the computer name query and the map, and
  // so through the trace lines of both.
  params.AllDollarSign = false;
  // The domain carries a line break too, as it is written into the same trace lines as the names.
  TestProcessor processor(W("CORP\nforged"), params);
  const OxWString nonBmp = W("WKS\xF0\x9F\x98\x80");  // U+1F600, a surrogate pair
  processor.sessions = {
      {W(""), W("a"), 0},
      {W(std::string(100000, 'x').c_str()), W("b"), 0},
      {W("\\\\"), W("c"), 0},
      {W("WKS1\r\n[Thu Jan 1] fake"), W("d"), 0},
      {W("WKS\xE2\x80\xA8" "Fri Dec 18 18:00:00:0: fake"), W("f"), 0},
      {nonBmp, W("e\xF0\x9F\x98\x80"), 0},
      {W("WKS3"), W("evil\nline\x1b[31m$"), 0},
      {W("WKS2"), W(std::string(70000, 'u').c_str()), 0},
  };
  Pass(processor);
  // Every trace line starts with the logger's time stamp: nothing of a name began a line.
  const std::regex stamp("^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]+: ");
  const auto lines = trace.Lines();
  // Without this check an empty capture would let the loop below succeed with nothing tested.
  ASSERT_FALSE(lines.empty());
  // The stamp fits well within 40 characters; cutting the line spares the pattern the names of up
  // to 100000 characters.
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line.substr(0, 40), stamp)) << line.substr(0, 200);
  EXPECT_TRUE(trace.Contains("evil\\nline\\x1B[31m$"));
  // This name's tail has the form of a time stamp and would satisfy the pattern above if it began
  // a line, so its escape is checked directly.
  EXPECT_TRUE(trace.Contains("WKS\\u2028Fri Dec"));
  // WKS3's user is inserted as it came (its "$" is not the workstation's own account).
  EXPECT_EQ(UserAt(0x0A000003), W("CORP\nforged\\evil\nline\x1b[31m$"));
}

}  // namespace

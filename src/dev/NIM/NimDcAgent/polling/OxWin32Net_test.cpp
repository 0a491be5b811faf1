// Session enumeration, discovery and user lists on a fake network.
#include "dev/NIM/NimDcAgent/polling/OxWin32Net.h"

#include <gtest/gtest.h>

#include "dev/NIM/NimDcAgent/polling/OxDomainUsers.h"
#include "dev/NIM/NimDcAgent/polling/OxFakeWinNet.h"
#include "dev/NIM/NimDcAgent/polling/OxNTDomains.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingTestSupport.h"

namespace {

using oxpolltest::W;

bool NeverStop(void*) { return false; }
// Counts down the int behind the argument and says stop once it falls below zero: starting from 5,
// five calls return false and the sixth returns true.
bool StopAfter(void* counter) { return --*static_cast<int*>(counter) < 0; }

// Gives each test a fake network and an event capture. SetUp clears the report-once state, which
// outlives a test: without that, a failure logged by an earlier test would suppress the event a
// later one expects. net_ must stay declared before scope_, which is initialised from it.
class Win32NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSessionEnumReport();
    OxNTUsersWinImpl::ResetReports();
  }
  std::shared_ptr<oxpolltest::FakeWinNet> net_ = std::make_shared<oxpolltest::FakeWinNet>();
  oxwin::OxWinNetScope scope_{net_};
  oxpolltest::EventCapture events_;
};

// The sessions are stored under "DC1" and asked for as "\\DC1", so the server name may carry the
// backslashes. Checking the last record, number 2499, shows that paging neither lost nor repeated
// any; its client name keeps its case and backslashes while the user is lower-cased.
TEST_F(Win32NetTest, PagesAreReadWholeUsersLowerCasedClientsKept) {
  for (int i = 0; i < 2500; ++i) {
    net_->sessions[W("DC1")].push_back({W("\\\\Wks") + oxpolltest::W(std::to_string(i).c_str()), W("JSmith"), 7, 0});
  }
  net_->sessions[W("")].push_back({W("LOCALWKS"), W("Local"), 1, 0});
  std::vector<OxSessionRecord> sessions;
  EXPECT_EQ(EnumerateSessions(W("\\\\DC1"), W("CORP"), sessions, &NeverStop, nullptr), 0u);
  ASSERT_EQ(sessions.size(), 2500u);  // three pages
  EXPECT_EQ(sessions[2499].client, W("\\\\Wks2499"));
  EXPECT_EQ(sessions[0].user, W("jsmith"));
  EXPECT_EQ(sessions[0].activeTime, 7u);
  // EnumerateSessions appends, so without this the 2500 earlier records would still be counted.
  sessions.clear();
  EXPECT_EQ(EnumerateSessions(W(""), W("CORP"), sessions, &NeverStop, nullptr), 0u);  // the local computer
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].user, W("local"));
}

// Three failures on two servers, with two different codes, leave one event: the limit is per
// process, not per server or code. Each call still returns its own error.
TEST_F(Win32NetTest, OnlyTheFirstFailureIsReportedWithTheSupportReference) {
  net_->faults[W("DENY")].code = 5;
  net_->faults[W("GONE")].code = 53;
  std::vector<OxSessionRecord> sessions;
  EXPECT_EQ(EnumerateSessions(W("DENY"), W("CORP"), sessions, &NeverStop, nullptr), 5u);
  EXPECT_EQ(EnumerateSessions(W("DENY"), W("CORP"), sessions, &NeverStop, nullptr), 5u);
  EXPECT_EQ(EnumerateSessions(W("GONE"), W("CORP"), sessions, &NeverStop, nullptr), 53u);
  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].messageId, 0x20010001u);
  EXPECT_NE(events[0].text.find("The Windows system call NetSessionEnum returned  an error for server CORP\\DENY. "
                                "Error Code: 5 : "),
            std::string::npos)
      << events[0].text;
  EXPECT_NE(events[0].text.find("support knowledge base"), std::string::npos);
  // Code 87 gets no support reference, unlike the 5 reported above.
  EXPECT_EQ(SessionEnumErrorText(W("X"), W("D"), 87).find(u"knowledge"), OxWString::npos);
}

TEST_F(Win32NetTest, EndlessPagingIsBoundedAndStopEndsItAtOnce) {
  net_->faults[W("LOOP")].endlessPaging = true;
  std::vector<OxSessionRecord> sessions;
  EXPECT_EQ(EnumerateSessions(W("LOOP"), W("CORP"), sessions, &NeverStop, nullptr), 234u);
  // The fake hands out one record a page here, so the record count equals the page limit.
  EXPECT_EQ(sessions.size(), kMaxSessionPages);
  sessions.clear();
  int budget = 5;
  // The stop test runs before each page and again before each record. With one record a page, a
  // budget of 5 covers page, record, page, record, page; the sixth test stops, leaving two
  // records, well within the bound checked below.
  EnumerateSessions(W("LOOP"), W("CORP"), sessions, &StopAfter, &budget);
  EXPECT_LE(sessions.size(), 5u);
}

// A controller is dropped only when it answers with another domain; one that gives no answer stays
// in the list.
TEST_F(Win32NetTest, DiscoveryKeepsControllersThatDoNotDenyTheirDomain) {
  auto dc = [](const char* name) {
    oxwin::SERVER_INFO_101 r;
    r.sv101_name = W(name);
    r.sv101_type = 0x18;
    return r;
  };
  net_->controllers[W("CORP")] = {dc("DC1"), dc("DC2"), dc("DC3")};
  net_->workstations[W("DC1")] = {W("DC1"), W("CORP")};
  net_->workstations[W("DC2")] = {W("DC2"), W("WORKGROUP")};  // reports another domain
  // DC3 cannot be asked: it is kept.
  net_->neighbourhood[W("Microsoft Windows Network")] = {W("CORP"), W("WORKGROUP")};
  OxNTDomainsWinImpl domains;
  std::vector<OxWString> found;
  EXPECT_EQ(domains.GetDcForDomain(W("CORP"), found), 0u);
  EXPECT_EQ(found, (std::vector<OxWString>{W("DC1"), W("DC3")}));
  // Emptied so that the later check can show that WORKGROUP, which has no controllers in the fake,
  // adds nothing.
  found.clear();
  EXPECT_EQ(domains.GetDcForDomain(W(""), found), 0u);
  EXPECT_EQ(net_->Calls(W("ServerEnum:")), 0);  // no system call for an empty name
  EXPECT_EQ(domains.GetDcForDomain(W("WORKGROUP"), found), 0u);
  EXPECT_TRUE(found.empty());
  std::unordered_set<OxWString, OxWStringHasher> names;
  EXPECT_EQ(domains.GetDomains(names), 0u);
  EXPECT_EQ(names, (std::unordered_set<OxWString, OxWStringHasher>{W("CORP"), W("WORKGROUP")}));

  net_->faults[W("ServerEnum:DENIED")].code = 5;
  // A refused enumeration still returns 0; the failure shows only in the logged event.
  EXPECT_EQ(domains.GetDcForDomain(W("DENIED"), found), 0u);
  EXPECT_EQ(events_.CountContaining("System error while enumerating the domain controllers. domain: DENIED ecode: 5"),
            1u);
}

// The paths keep the order and case in which the controller lists the users, unlike session
// records, whose user names are lower-cased.
TEST_F(Win32NetTest, UsersOfADomainFromItsController) {
  net_->anyDcName[W("CORP")] = W("\\\\DC1");
  net_->users[W("DC1")] = {W("JSmith"), W("anna"), W("Bob")};
  OxNTUsersWinImpl reader;
  std::vector<OxWString> paths;
  EXPECT_EQ(reader.GetUsers(W("CORP"), paths), 0u);
  EXPECT_EQ(paths, (std::vector<OxWString>{W("WinNT://CORP/JSmith"), W("WinNT://CORP/anna"), W("WinNT://CORP/Bob")}));
  // No controller: one warning for the life of the process, then the trace only.
  paths.clear();
  EXPECT_NE(reader.GetUsers(W("NOWHERE"), paths), 0u);
  EXPECT_NE(reader.GetUsers(W("NOWHERE"), paths), 0u);
  EXPECT_EQ(events_.CountContaining("Error Retrieving Domain Controller: "), 1u);
}

}  // namespace

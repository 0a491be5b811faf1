/*
 * Runs a real OxLumoAgent against the test services, with a manual clock so that entry ages and
 * trigger expiry are exact to the second. Each test sets the agent list, starts the agent, puts
 * entries straight into its user map and asks getUser, then checks the answer and how many polling
 * requests reached each LinkAgent. Configuration tests change the stored settings and fire the
 * callback path, then compare client pointers to see which clients were kept. Requests arrive
 * asynchronously, so tests wait for a count that should rise and use Drain before claiming that
 * one did not.
 */
#include "lib/LumoService/OxLumoAgent.h"

#include <gtest/gtest.h>

#include <sstream>

#include "dev/NIM/common/OxNimCollectorClient.h"
#include "dev/NIM/common/OxNimLinkTestPeer.h"
#include "lib/LumoService/OxLumoTestServices.h"
#include "platform/foundation/OxClock.h"

namespace {

using namespace OxLumoTest;
using OxNimLinkTest::WaitUntil;

constexpr uint32_t kAddress = 0x0A010203;  // 10.1.2.3
constexpr int64_t kStart = 1'700'000'000'000LL;

// Leaves the password fields at their defaults; a test that needs a password sets it on the
// returned record.
OxLumoAgentRecord Record(const char16_t* server, uint16_t port) {
  OxLumoAgentRecord r;
  r.server = server;
  r.port = port;
  return r;
}

class LumoAgentTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the agent goes first, while the services and the
  // clock it uses still exist. Keep agent_ last.
  OxManualClockScope clock_{kStart};
  Services services_;
  std::unique_ptr<OxLumoAgent> agent_;

  // The list must be set before init, which builds the clients from it. Connecting goes on in the
  // background, so a test that counts polls waits for AllConnected next.
  void StartAgent(std::vector<OxLumoAgentRecord> records) {
    services_.config.SetAgents(std::move(records));
    agent_ = std::make_unique<OxLumoAgent>();
    agent_->init();
  }
  // The agent is null when a test has already destroyed it. A test may also have called shutdown
  // itself, so shutdown has to bear a second call.
  void TearDown() override {
    if (agent_) agent_->shutdown();
  }
  // Callers look at the client list straight afterwards, so they rely on the update being finished
  // when Fire returns.
  void Reconfigure(std::vector<OxLumoAgentRecord> records) {
    services_.config.SetAgents(std::move(records));
    services_.config.Fire(OxLumoAgent::kAgentListPath);
  }
  // Takes a new snapshot on each attempt. With an empty list it is true at once.
  bool AllConnected() {
    return WaitUntil([&] {
      for (auto& c : agent_->GetClients()) {
        if (!c.connected) return false;
      }
      return true;
    });
  }
  std::vector<OxNimCollectorClient*> Clients() {
    std::vector<OxNimCollectorClient*> out;
    for (auto& c : agent_->GetClients()) out.push_back(c.client);
    return out;
  }
  // The string starts non-empty so that an empty result proves getUser cleared it.
  OxWString User(uint32_t address, bool qualified) {
    OxWString user = u"left over";
    agent_->getUser(address, user, qualified);
    return user;
  }
  // The timestamp is the manual clock's time less the age: at the start of a test, an age of 100
  // gives 1,699,999,900. Inserting also counts as news for the address, which makes it eligible
  // for a new trigger.
  void Insert(uint32_t address, const char16_t* user, OxNimAgentType type, uint32_t ageSeconds = 0) {
    agent_->GetUserMap().InsertEntry(
        address, OxNimUserEntry(user, type, 0, static_cast<int32_t>(OxClock::NowSeconds() - ageSeconds)), true);
  }
  // Polling requests travel in order on one link: once a request for a fresh address
  // has arrived, every request sent before it has arrived too.
  void Drain(LinkAgent& link, uint32_t sentinel) {
    // The sentinel must be an address with no entry, since an unknown address always triggers. It
    // must also be new to the link, or the count would not be exactly 1.
    EXPECT_EQ(User(sentinel, false), u"");
    ASSERT_TRUE(WaitUntil([&] { return link.poller.Count(sentinel) == 1; }));
  }
};

TEST_F(LumoAgentTest, DcOnlyAnswerTriggersEachPollingAgentOnceUntilTheMapReportsNews) {
  // The plain link offers no polling, so the agent runs a mixed list and only the other two should
  // be asked.
  LinkAgent polling(true), plain(false), second(true);
  StartAgent({polling.Record(), plain.Record(), second.Record()});
  ASSERT_TRUE(AllConnected());
  Insert(kAddress, u"DOM\\alice", OxNimAgentType::DC);

  EXPECT_EQ(User(kAddress, true), u"CN=DOM\\alice");
  EXPECT_EQ(services_.directory.LastName(), u"default://DOM\\alice");
  EXPECT_EQ(User(kAddress, false), u"DOM\\alice");  // no second trigger
  Drain(polling, 0x0A000001);
  // The first Drain already sent this sentinel to both polling agents. The look-up here triggers
  // nothing new and only the wait on the second link matters.
  Drain(second, 0x0A000001);
  EXPECT_EQ(polling.poller.Count(kAddress), 1);
  EXPECT_EQ(second.poller.Count(kAddress), 1);

  Insert(kAddress, u"DOM\\bob", OxNimAgentType::DC);  // news for the address
  EXPECT_EQ(User(kAddress, false), u"DOM\\bob");
  EXPECT_TRUE(WaitUntil([&] { return polling.poller.Count(kAddress) == 2; }));
}

TEST_F(LumoAgentTest, WorkstationEntryTriggersOnceItIsVerifyIntervalOld) {
  LinkAgent polling(true);
  StartAgent({polling.Record()});
  ASSERT_TRUE(AllConnected());
  const uint32_t interval = agent_->GetVerifyInterval();
  // The limit is inclusive: an entry exactly the interval old is polled, one second younger is
  // not. The manual clock stands still, so ages cannot drift between insert and look-up.
  struct Case {
    uint32_t address;
    uint32_t age;
    int polls;
  } cases[] = {{0x0A000010, interval, 1}, {0x0A000011, interval - 1, 0}, {0x0A000012, interval + 100, 1}};
  for (const Case& c : cases) {
    Insert(c.address, u"DOM\\carol", OxNimAgentType::WKSPOLLING, c.age);
    EXPECT_EQ(User(c.address, false), u"DOM\\carol") << c.age;  // answered either way
  }
  // Without this, a count of 0 for the younger entry could just mean that its request had not
  // arrived yet.
  Drain(polling, 0x0A0000FF);
  for (const Case& c : cases) EXPECT_EQ(polling.poller.Count(c.address), c.polls) << "age " << c.age;
}

TEST_F(LumoAgentTest, UnknownAddressAnswersNobodyAndTriggers) {
  LinkAgent polling(true);
  StartAgent({polling.Record()});
  ASSERT_TRUE(AllConnected());
  EXPECT_EQ(User(kAddress, true), u"");
  // A qualified answer was asked for, but with no stored name there is nothing to qualify and the
  // directory is not called.
  EXPECT_EQ(services_.directory.calls.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return polling.poller.Count(kAddress) == 1; }));
}

TEST_F(LumoAgentTest, TriggerBecomesEligibleAgainOncePollingTtlHasPassed) {
  LinkAgent polling(true);
  StartAgent({polling.Record()});
  ASSERT_TRUE(AllConnected());
  // A DC entry triggers whatever its age, so only the pending trigger can hold back the later
  // requests.
  Insert(kAddress, u"DOM\\dave", OxNimAgentType::DC);
  User(kAddress, false);
  ASSERT_TRUE(WaitUntil([&] { return polling.poller.Count(kAddress) == 1; }));

  // The clock counts milliseconds: 600 seconds is 600,000. A trigger exactly that old still blocks
  // the address, and it takes the further second below to release it.
  OxClock::Advance(int64_t{OxLumoAgent::POLLING_TTL} * 1000);  // at the expiry: still waiting
  User(kAddress, false);
  Drain(polling, 0x0A000001);
  EXPECT_EQ(polling.poller.Count(kAddress), 1);

  OxClock::Advance(1000);  // past it: the request may have been lost, ask again
  User(kAddress, false);
  EXPECT_TRUE(WaitUntil([&] { return polling.poller.Count(kAddress) == 2; }));
}

TEST_F(LumoAgentTest, LocalAccountsAnswerNobody) {
  StartAgent({});
  // Only a leading "{local}" hides the user. The third row has it at the end, so that name is
  // answered and qualified like any other.
  struct Case {
    const char16_t* stored;
    const char16_t* plain;
    const char16_t* qualified;
  } cases[] = {
      {u"{local}\\admin", u"", u""},
      {u"{local}", u"", u""},
      {u"DOM\\x{local}", u"DOM\\x{local}", u"CN=DOM\\x{local}"},
  };
  uint32_t address = 0x0A000100;
  for (const Case& c : cases) {
    Insert(++address, c.stored, OxNimAgentType::LOGON);
    EXPECT_EQ(User(address, false), c.plain) << makeString(c.stored);
    EXPECT_EQ(User(address, true), c.qualified) << makeString(c.stored);
  }
  // Three of the six look-ups ask for the qualified form, but only the third row has a name to
  // pass on, hence one directory call.
  EXPECT_EQ(services_.directory.calls.load(), 1);
  OxWString workstation = u"unchanged";
  agent_->getWkStation(address, workstation);
  EXPECT_EQ(workstation, u"unchanged");
}

TEST_F(LumoAgentTest, AgentListChangesKeepReplaceOrStopClients) {
  // Nothing listens on these ports: the clients only back off.
  StartAgent({Record(u"127.0.0.1", 1), Record(u"localhost", 2)});
  // These raw pointers serve only to compare identity. Some of the clients are deleted further
  // down, so they must not be dereferenced.
  const auto first = Clients();
  ASSERT_EQ(first.size(), 2u);

  Reconfigure({Record(u"localhost", 2), Record(u"127.0.0.1", 1)});  // swapped
  // The client list keeps its start order and does not follow the order of the records, so a mere
  // reordering leaves it equal.
  EXPECT_EQ(Clients(), first);

  // usePassword has to be 1 for the password to count; otherwise the record would present an empty
  // one and match the running client.
  OxLumoAgentRecord withPassword = Record(u"127.0.0.1", 1);
  withPassword.usePassword = 1;
  withPassword.password.SetPassword(u"secret", false);
  Reconfigure({Record(u"localhost", 2), Record(u"127.0.0.1", 1), Record(u"localhost", 2)});  // repeated
  EXPECT_EQ(Clients(), first);
  // A changed secret replaces that agent's client (the new one comes last); the
  // other keeps running.
  Reconfigure({withPassword, Record(u"localhost", 2)});
  auto changed = agent_->GetClients();
  ASSERT_EQ(changed.size(), 2u);
  // The localhost client was second. Once the other is removed it moves to the front, and the
  // replacement is added behind it.
  EXPECT_EQ(changed[0].client, first[1]);
  EXPECT_EQ(changed[1].server, u"127.0.0.1");
  EXPECT_EQ(changed[1].port, 1);
  const auto settled = Clients();
  // Passwords are compared by content, so reading the same secret again does not restart the
  // client.
  Reconfigure({Record(u"localhost", 2), withPassword});  // the same secret again
  EXPECT_EQ(Clients(), settled);

  // Port 1 is no longer listed, so its client goes; port 3 and the upper-case server name each get
  // a new one, which makes three with the kept client.
  Reconfigure({Record(u"localhost", 2), Record(u"127.0.0.1", 3), Record(u"LOCALHOST", 2)});
  auto now = agent_->GetClients();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].client, first[1]);  // kept, still first in start order
  EXPECT_EQ(now[1].port, 3);           // a changed port is a new agent
  EXPECT_EQ(now[2].server, u"LOCALHOST");  // server names are compared exactly

  services_.config.SetFailing(true);  // a list that cannot be read changes nothing
  services_.config.Fire(OxLumoAgent::kAgentListPath);
  EXPECT_EQ(agent_->GetClients().size(), 3u);
  services_.config.SetFailing(false);

  // An empty list that was read successfully stops every client, unlike the failed read above.
  Reconfigure({});
  EXPECT_TRUE(agent_->GetClients().empty());
}

TEST_F(LumoAgentTest, VerifyIntervalFollowsTheDcAgentSettings) {
  services_.config.SetVerifyInterval(120);
  StartAgent({});
  EXPECT_EQ(agent_->GetVerifyInterval(), 120u);
  services_.config.SetVerifyInterval(60);
  services_.config.Fire(OxLumoAgent::kDcAgentPath);
  EXPECT_EQ(agent_->GetVerifyInterval(), 60u);
  // The stored value becomes 30 but the read fails, so the agent must stay at 60 and not fall back
  // to its default.
  services_.config.SetFailing(true);
  services_.config.SetVerifyInterval(30);
  services_.config.Fire(OxLumoAgent::kDcAgentPath);
  EXPECT_EQ(agent_->GetVerifyInterval(), 60u);
}

TEST_F(LumoAgentTest, SelfDescriptionListsEveryAgentAndNoneAfterShutdown) {
  LinkAgent polling(true);
  StartAgent({polling.Record(), Record(u"127.0.0.1", 1)});
  // The polling line in the text depends on both flags, so connected alone would not be enough to
  // wait for.
  ASSERT_TRUE(WaitUntil([&] { return agent_->GetClients()[0].connected && agent_->GetClients()[0].polling; }));
  std::ostringstream out;
  agent_->PrintSelf(out, 3);
  const std::string text = out.str();
  const std::string rule(70, '-');
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // time after it varies and is left out.
  EXPECT_EQ(text.rfind(rule + "\r\nNIM Agent - PrintSelf - Level: 3\r\nTime: ", 0), 0u) << text;
  const std::string port = std::to_string(polling.Record().port);
  EXPECT_NE(text.find("\r\nAgent is running at: 127.0.0.1:" + port +
                      "\r\nWorkstation Polling is available for this agent\r\n"
                      "Agent at : 127.0.0.1:1 is not running\r\n" + rule + "\r\n\r\n"),
            std::string::npos)
      << text;

  agent_->shutdown();
  std::ostringstream after;
  agent_->PrintSelf(after, 1);
  // The heading also contains "Agent", but after "NIM " and not at a line start, so this pattern
  // matches only the per-agent lines.
  EXPECT_EQ(after.str().find("\r\nAgent "), std::string::npos) << after.str();
}

TEST_F(LumoAgentTest, CallbacksAreRegisteredUntilDestruction) {
  StartAgent({});
  EXPECT_EQ(services_.config.Registered(OxLumoAgent::kAgentListPath), 1u);
  EXPECT_EQ(services_.config.Registered(OxLumoAgent::kDcAgentPath), 1u);
  agent_->shutdown();
  // Deregistration belongs to the destructor, so the agent must really be destroyed before the
  // counts are read.
  agent_.reset();
  EXPECT_EQ(services_.config.Registered(OxLumoAgent::kAgentListPath), 0u);
  EXPECT_EQ(services_.config.Registered(OxLumoAgent::kDcAgentPath), 0u);
}

}  // namespace

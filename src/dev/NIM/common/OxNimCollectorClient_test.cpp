#include "dev/NIM/common/OxNimCollectorClient.h"

#include <gtest/gtest.h>

#include <atomic>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimLinkTestPeer.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxClock.h"
#include "platform/log/OxEventLog.h"

namespace {

using namespace OxNimLinkTest;
using namespace std::string_literals;

constexpr int64_t kStartMillis = 1'700'000'000'000LL;
constexpr int32_t kNow = 1'700'000'000;
const std::string kPollingOn = U32(0x2002), kPollingOff = U32(0x2003);
const std::string kAuthOk = U32(0x2000), kAuthFailed = U32(0x2001);

// A real-time latch for handing steps between the test and a fake agent's script.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, std::chrono::seconds(10), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An agent played by a script: accepts on 127.0.0.1 and an ephemeral port and runs
// `script(peer, connectionIndex)` for each connection in turn. Stops by itself.
class FakeAgent {
 public:
  using Script = std::function<void(RawPeer&, int)>;
  explicit FakeAgent(Script script) : script_(std::move(script)), listener_(OxInetAddress(0x7F000001, 0)) {
    listener_.Listen(4);
    port_ = listener_.GetLocalAddress().GetPort();
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeAgent() {
    listener_.Close();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (current_) current_->Close();
    }
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  int Connections() const { return connections_.load(); }

 private:
  void Loop() {
    for (int index = 0;; ++index) {
      std::unique_ptr<OxTcpSocket> socket;
      try {
        socket = listener_.Accept();
      } catch (const std::exception&) {
        return;
      }
      ++connections_;
      auto peer = std::make_shared<RawPeer>(std::move(socket));
      {
        std::lock_guard<std::mutex> hold(mutex_);
        current_ = peer;
      }
      try {
        script_(*peer, index);
      } catch (const std::exception&) {
      }
      peer->Close();
    }
  }
  Script script_;
  OxTcpSocket listener_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::shared_ptr<RawPeer> current_;
  std::thread thread_;
};

// The agent's half of a successful hand-shake, with `status` and `answer`.
bool AgentHandShake(RawPeer& peer, const std::string& status, const std::string& answer,
                    std::string* password = nullptr) {
  if (peer.Read(3) != "2\r\n") return false;
  peer.Send("OK\r\n" + status);
  const std::string length = peer.Read(2);
  if (length.size() != 2) return false;
  const size_t units = (static_cast<unsigned char>(length[0]) << 8) | static_cast<unsigned char>(length[1]);
  const std::string text = peer.Read(units * 2);
  if (password != nullptr) *password = length + text;
  peer.Send(answer);
  return true;
}

// Sends `pairs` (address and entry bytes each) as a full transfer in batches of 50,
// checking the service's acknowledgements byte for byte.
bool AgentTransfer(RawPeer& peer, const std::vector<std::string>& pairs) {
  peer.Send(U32(static_cast<uint32_t>(pairs.size())));
  if (peer.Read(8) != Ack(static_cast<int32_t>(pairs.size()))) return false;
  for (size_t at = 0; at < pairs.size(); at += 50) {
    const size_t batch = std::min<size_t>(50, pairs.size() - at);
    std::string bytes = U32(static_cast<uint32_t>(batch));
    for (size_t i = at; i < at + batch; ++i) bytes += pairs[i];
    peer.Send(bytes);
    if (peer.Read(8) != Ack(static_cast<int32_t>(batch))) return false;
  }
  return true;
}

class ClientFixture : public ::testing::Test {
 protected:
  OxManualClockScope clock_{kStartMillis};
  OxApplication application_{"nim-link-client-test"};
  OxEventCaptureScope events_;
  OxNimUserMap map_{"", false};
  std::unique_ptr<OxNimCollectorClient> client_;

  void SetUp() override { map_.Start(); }
  void TearDown() override {
    if (client_) {
      client_->Stop();
      EXPECT_TRUE(client_->WaitForThread(10'000));
    }
  }
  void StartClient(uint16_t port, const std::u16string& secret = u"") {
    client_ = std::make_unique<OxNimCollectorClient>(&map_, u"127.0.0.1", port, OxPELLETPassword(OxWString(secret), false));
    ASSERT_TRUE(client_->Start());
  }
  // Waits until the client sleeps after `attempts` connect attempts.
  bool SleepingAfter(uint64_t attempts) {
    return WaitUntil([&] { return client_->GetConnectAttempts() == attempts && OxClock::TimedWaiters() > 0; });
  }
  std::string Text(const char* text, uint16_t port) {
    return OxNimCollectorClient::FormatEvent(text, u"127.0.0.1", port);
  }
  // (type, text) of every event so far; every event carries the link's id and category.
  std::vector<std::pair<int32_t, std::string>> Events() {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const OxEventRecord& e : events_.Sink().GetEvents()) {
      EXPECT_EQ(e.messageId, 0x10010001u);
      EXPECT_EQ(e.category, 0xcc8000u);
      out.emplace_back(e.type, e.text);
    }
    return out;
  }
};

uint16_t ClosedPort() {
  OxTcpSocket probe(OxInetAddress(0x7F000001, 0));
  probe.Listen(1);
  const uint16_t port = probe.GetLocalAddress().GetPort();
  probe.Close();
  return port;
}

TEST_F(ClientFixture, AgentDownBacksOffWithoutEventsAndStopsWhileWaiting) {
  StartClient(ClosedPort());
  const std::vector<uint32_t> intervals = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  uint64_t attempts = 1;
  for (uint32_t expected : intervals) {
    ASSERT_TRUE(SleepingAfter(attempts)) << "attempt " << attempts;
    EXPECT_EQ(client_->GetReconnectInterval(), expected);
    OxClock::Advance(int64_t{expected} * 1000 - 1);
    EXPECT_EQ(client_->GetConnectAttempts(), attempts) << "no attempt before the interval ends";
    OxClock::Advance(1);
    ++attempts;
  }
  ASSERT_TRUE(SleepingAfter(attempts));
  EXPECT_TRUE(Events().empty());
  // Stop in the middle of a 300 s wait: the thread ends without the clock moving.
  client_->Stop();
  EXPECT_TRUE(client_->WaitForThread(10'000));
  EXPECT_FALSE(client_->IsConnected());
}

TEST_F(ClientFixture, WrongPasswordReportsAuthenticationOnceThenMismatches) {
  std::vector<std::string> passwords;
  std::mutex mutex;
  FakeAgent agent([&](RawPeer& peer, int) {
    std::string password;
    AgentHandShake(peer, kPollingOff, kAuthFailed, &password);
    std::lock_guard<std::mutex> hold(mutex);
    passwords.push_back(password);
  });
  StartClient(agent.Port(), u"secret");
  const std::string mismatch =
      Text("Lumo Agent: Protocol mismatch with the NIM agent at this location. [server: %1] [port: %2]", agent.Port());
  const std::string auth = Text(
      "Lumo Agent: authentication failed. Verify passwords in Manager settings. [server: %1] [port: %2]", agent.Port());
  ASSERT_TRUE(SleepingAfter(1));
  EXPECT_EQ(client_->GetReconnectInterval(), 1u);
  OxClock::Advance(1000);
  ASSERT_TRUE(SleepingAfter(2));
  EXPECT_EQ(client_->GetReconnectInterval(), 2u);
  OxClock::Advance(2000);
  ASSERT_TRUE(SleepingAfter(3));
  EXPECT_EQ(client_->GetReconnectInterval(), 4u);
  using E = std::pair<int32_t, std::string>;
  EXPECT_EQ(Events(), (std::vector<E>{{4, auth}, {1, mismatch}, {1, mismatch}, {1, mismatch}}));
  std::lock_guard<std::mutex> hold(mutex);
  ASSERT_FALSE(passwords.empty());
  const std::u16string text = OxPELLETPassword::Derive(u"secret");
  EXPECT_EQ(passwords[0], U16(static_cast<uint16_t>(text.size())) + Wide(text)) << "the encrypted text is sent";
}

TEST_F(ClientFixture, LoadsFollowsTriggersAndReconnectsAfterTheAgentCloses) {
  Latch followed, triggered, reconnected;
  std::string request;
  FakeAgent agent([&](RawPeer& peer, int index) {
    if (index == 0) {
      ASSERT_TRUE(AgentHandShake(peer, kPollingOn, kAuthOk));
      std::vector<std::string> pairs;
      for (uint32_t i = 0; i < 60; ++i) pairs.push_back(U32(0x0A000001 + i) + EntryBytes(u"D\\u", 3, kNow + 500, kNow - 7));
      ASSERT_TRUE(AgentTransfer(peer, pairs));
      peer.Send(AddRecordBytes(0x0B000001, u"D\\new", 4, kNow + 90, kNow) + RemoveRecordBytes(0x0A000001, 3) + U16(7) +
                AddRecordBytes(0x0B000002, u"", 4, 0, kNow));
      followed.Open();
      request = peer.Read(8);
      triggered.Open();
    } else {
      // Another status leaves the polling flag as the last connection set it.
      ASSERT_TRUE(AgentHandShake(peer, U32(0x1234), kAuthOk));
      ASSERT_TRUE(AgentTransfer(peer, {}));
      reconnected.Open();
      peer.Quiet(10'000);
    }
  });
  StartClient(agent.Port());
  ASSERT_TRUE(followed.Wait());
  // The count passes 61 on the first addition already: wait for the last record.
  ASSERT_TRUE(WaitUntil([&] {
    OxNimUserEntry last;
    return map_.GetEntry(last, 0x0B000002, OxNimAgentType::WKSPOLLING);
  }));
  EXPECT_EQ(map_.GetEntryCount(), 61u);
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_TRUE(client_->IsWksPollingEnabled());
  OxNimUserEntry entry;
  ASSERT_TRUE(map_.GetEntry(entry, 0x0A000002, OxNimAgentType::DC));
  EXPECT_EQ(entry, OxNimUserEntry(u"D\\u", OxNimAgentType::DC, kNow + 500, kNow - 7)) << "the agent's times";
  EXPECT_FALSE(map_.GetEntry(entry, 0x0A000001, OxNimAgentType::DC)) << "removed";
  ASSERT_TRUE(map_.GetEntry(entry, 0x0B000002, OxNimAgentType::WKSPOLLING)) << "read past the unknown opcode";

  client_->TriggerWksPolling(OxInetAddress(0x0A010203));
  ASSERT_TRUE(triggered.Wait());
  EXPECT_EQ(request, PollRequestBytes(0x0A010203));

  // The agent closed: one "Disconnected", a 1 s pause, then a new full load.
  ASSERT_TRUE(WaitUntil([&] { return !client_->IsConnected() && OxClock::TimedWaiters() > 0; }));
  EXPECT_EQ(agent.Connections(), 1);
  OxClock::Advance(1000);
  ASSERT_TRUE(reconnected.Wait());
  ASSERT_TRUE(WaitUntil([&] { return client_->GetLoadCount() == 2; }));
  EXPECT_TRUE(client_->IsWksPollingEnabled());
  const uint16_t port = agent.Port();
  using E = std::pair<int32_t, std::string>;
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 3; }));
  EXPECT_EQ(Events(),
            (std::vector<E>{
                {1, Text("Lumo Agent: Connected to the NIM agent at this location. [server: %1] [port: %2]", port)},
                {2, Text("Lumo Agent: Disconnected from NIM agent at this location. [server: %1] [port: %2]", port)},
                {1, Text("Lumo Agent: Connected to the NIM agent at this location. [server: %1] [port: %2]", port)}}));
}

// The link ends on this side: the read blocked while following returns, but the
// agent did not go away, so there is no "Disconnected" warning.
TEST_F(ClientFixture, StopWhileFollowingWritesNoDisconnectedEvent) {
  std::atomic<bool> following{false};
  FakeAgent agent([&](RawPeer& peer, int) {
    ASSERT_TRUE(AgentHandShake(peer, kPollingOff, kAuthOk));
    ASSERT_TRUE(AgentTransfer(peer, {}));
    following = true;
    peer.Quiet(10'000);
  });
  StartClient(agent.Port());
  // Connected is reported before the transfer is acknowledged: wait until the client
  // has loaded the map and follows its changes.
  ASSERT_TRUE(WaitUntil([&] { return client_->IsConnected() && following.load(); }));
  client_->Stop();
  ASSERT_TRUE(client_->WaitForThread(10'000));
  EXPECT_FALSE(client_->IsConnected());
  using E = std::pair<int32_t, std::string>;
  EXPECT_EQ(Events(), (std::vector<E>{{1, Text("Lumo Agent: Connected to the NIM agent at this location. [server: %1] "
                                               "[port: %2]",
                                               agent.Port())}}));
}

TEST_F(ClientFixture, FailedLoadWaitsOneSecondThenTwo) {
  FakeAgent agent([&](RawPeer& peer, int index) {
    if (index == 0) {
      AgentHandShake(peer, kPollingOff, kAuthOk);
      peer.Send(U32(100) + U32(60));  // a batch larger than the protocol allows
      peer.Read(16);                  // ACK:100, ACK:-1
    }
  });
  StartClient(agent.Port());
  ASSERT_TRUE(SleepingAfter(1));
  EXPECT_EQ(client_->GetReconnectInterval(), 1u);
  OxClock::Advance(1000);
  ASSERT_TRUE(SleepingAfter(2));
  EXPECT_EQ(client_->GetReconnectInterval(), 2u);
  const uint16_t port = agent.Port();
  using E = std::pair<int32_t, std::string>;
  EXPECT_EQ(Events(),
            (std::vector<E>{
                {1, Text("Lumo Agent: Connected to the NIM agent at this location. [server: %1] [port: %2]", port)},
                {2, Text("Lumo Agent: Failed initial load from NIM agent at this location. [server: %1] [port: %2]", port)},
                {1, Text("Lumo Agent: Protocol mismatch with the NIM agent at this location. [server: %1] [port: %2]",
                         port)}}));
}

TEST_F(ClientFixture, TriggerSendsNothingBeforeTheLoadOrAfterStop) {
  Latch loading, checked;
  bool quiet = false;
  FakeAgent agent([&](RawPeer& peer, int) {
    AgentHandShake(peer, kPollingOn, kAuthOk);
    peer.Send(U32(1));
    peer.Read(8);
    loading.Open();
    quiet = peer.Quiet(200);  // real time: nothing may arrive
    checked.Open();
  });
  StartClient(agent.Port());
  ASSERT_TRUE(loading.Wait());
  client_->TriggerWksPolling(OxInetAddress(0x0A010203));
  ASSERT_TRUE(checked.Wait());
  EXPECT_TRUE(quiet);
  EXPECT_FALSE(client_->IsConnected());
  client_->Stop();
  client_->TriggerWksPolling(OxInetAddress(0x0A010203));
  EXPECT_TRUE(client_->WaitForThread(10'000));
}

// A stop on this side ends the hand-shake or the load without an event: only a link
// that the agent closed, or that broke, is reported.
TEST_F(ClientFixture, StopDuringHandShakeOrLoadWritesNoEvent) {
  for (bool duringLoad : {false, true}) {
    SCOPED_TRACE(duringLoad ? "load" : "hand-shake");
    events_.Sink().Clear();
    Latch waiting;
    FakeAgent agent([&](RawPeer& peer, int) {
      if (duringLoad) {
        AgentHandShake(peer, kPollingOff, kAuthOk);
        peer.Send(U32(100));
        peer.Read(8);
        peer.Send(U32(50) + U32(0x0A000001));  // and the rest never comes
      } else {
        peer.Read(3);  // the version, never answered
      }
      waiting.Open();
      peer.Quiet(10'000);
    });
    StartClient(agent.Port());
    ASSERT_TRUE(waiting.Wait());
    client_->Stop();
    ASSERT_TRUE(client_->WaitForThread(10'000));
    using E = std::pair<int32_t, std::string>;
    const std::vector<E> connected = {
        {1, Text("Lumo Agent: Connected to the NIM agent at this location. [server: %1] [port: %2]", agent.Port())}};
    EXPECT_EQ(Events(), duringLoad ? connected : std::vector<E>{});
    client_.reset();
  }
}

// An answer that is neither AUTH_OK nor AUTH_FAILED is a protocol error, not a
// refused password.
TEST_F(ClientFixture, OtherAnswerToThePasswordIsAMismatchNotARefusal) {
  FakeAgent agent([&](RawPeer& peer, int) { AgentHandShake(peer, kPollingOff, U32(0x1234)); });
  StartClient(agent.Port(), u"secret");
  ASSERT_TRUE(SleepingAfter(1));
  using E = std::pair<int32_t, std::string>;
  EXPECT_EQ(Events(), (std::vector<E>{{1, Text("Lumo Agent: Protocol mismatch with the NIM agent at this location. "
                                               "[server: %1] [port: %2]",
                                               agent.Port())}}));
}

// A polling request right after Stop, while the thread has not yet noticed it and
// the client still counts as connected, is not sent (and so cannot fail and report).
TEST_F(ClientFixture, TriggerAfterStopWhileConnectedSendsNothing) {
  std::atomic<bool> following{false};
  std::string received = "unset";
  Latch done;
  FakeAgent agent([&](RawPeer& peer, int index) {
    if (index != 0) return;
    ASSERT_TRUE(AgentHandShake(peer, kPollingOn, kAuthOk));
    ASSERT_TRUE(AgentTransfer(peer, {}));
    following = true;
    received = peer.Read(8);
    done.Open();
  });
  StartClient(agent.Port());
  ASSERT_TRUE(WaitUntil([&] { return client_->IsConnected() && following.load(); }));
  client_->Stop();
  client_->TriggerWksPolling(OxInetAddress(0x0A010203));
  ASSERT_TRUE(client_->WaitForThread(10'000));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(received, "");
  using E = std::pair<int32_t, std::string>;
  EXPECT_EQ(Events(), (std::vector<E>{{1, Text("Lumo Agent: Connected to the NIM agent at this location. [server: %1] "
                                               "[port: %2]",
                                               agent.Port())}}))
      << "no polling failure";
}

TEST_F(ClientFixture, AnAgentThatStopsReadingCostsATriggerAtMostTheSendTimeOut) {
  std::atomic<bool> following{false};
  Latch release;
  FakeAgent agent([&](RawPeer& peer, int index) {
    if (index != 0) return;
    ASSERT_TRUE(AgentHandShake(peer, kPollingOn, kAuthOk));
    ASSERT_TRUE(AgentTransfer(peer, {}));
    following = true;
    release.Wait();  // reads nothing more
  });
  StartClient(agent.Port());
  ASSERT_TRUE(WaitUntil([&] { return client_->IsConnected() && following.load(); }));
  // Triggers until the socket's buffers are full and a write blocks; the agent never
  // takes them.
  std::atomic<bool> ended{false};
  std::thread triggers([&] {
    for (uint32_t i = 0; i < 50'000'000 && client_->IsConnected(); ++i) client_->TriggerWksPolling(0x0A000000 + i);
    ended = true;
  });
  // The blocked write gives up once the clock has passed the send time-out (the real-time
  // bound is shorter than the agent's own wait, which would end the write by closing).
  const bool gaveUp = WaitUntil(
      [&] {
        OxClock::Advance(OxNimCollectorClient::kSendTimeoutMillis / 4);
        return ended.load();
      },
      5'000);
  release.Open();
  triggers.join();
  EXPECT_TRUE(gaveUp) << "a write into a full socket waited for the agent";
  EXPECT_FALSE(client_->IsConnected());
}

TEST_F(ClientFixture, GarbageFromTheAgentIsAMismatch) {
  FakeAgent agent([&](RawPeer& peer, int) {
    peer.Read(3);
    peer.Send("\x00\xff garbage, and then the agent leaves"s);
  });
  StartClient(agent.Port());
  ASSERT_TRUE(SleepingAfter(1));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].first, 1);
  EXPECT_EQ(map_.GetEntryCount(), 0u);
}

}  // namespace

// ---- both ends of our own: an agent and a client interoperating over loopback

namespace {

class RecordingPoller : public OxNimPoller {
 public:
  void Poll(uint32_t address) override { last_ = address; }
  std::atomic<uint32_t> last_{0};
};

TEST_F(ClientFixture, InteroperatesWithTheAgent) {
  RecordingPoller poller;
  OxNimAgent agent;
  OxNimAgentParameters parameters;
  parameters.persist = false;
  parameters.bindAddress = OxInetAddress(0x7F000001);
  parameters.password = OxPELLETPassword::Derive(u"secret");
  parameters.poller = &poller;
  ASSERT_TRUE(agent.Start(parameters));
  OxNimUserMap& agentMap = agent.GetCollector()->GetUserMap();
  for (uint32_t i = 0; i < 120; ++i) agentMap.InsertEntry(0x0A000000 + i, u"D\\u", OxNimAgentType::DC, 600, true);

  StartClient(agent.GetPort(), u"secret");
  ASSERT_TRUE(WaitUntil([&] { return client_->IsConnected() && map_.GetEntryCount() == 120; }));
  EXPECT_TRUE(client_->IsWksPollingEnabled());
  agent.AddUser(0x0B000001, u"alice", u"DOM", OxNimAgentType::WKSPOLLING, 600);
  ASSERT_TRUE(WaitUntil([&] { return map_.GetUser(0x0B000001) == u"DOM\\alice"; }));
  OxNimUserEntry sent, received;
  ASSERT_TRUE(agentMap.GetEntry(sent, 0x0B000001, OxNimAgentType::WKSPOLLING));
  ASSERT_TRUE(map_.GetEntry(received, 0x0B000001, OxNimAgentType::WKSPOLLING));
  EXPECT_EQ(sent, received);
  client_->TriggerWksPolling(OxInetAddress(0x0A010203));
  EXPECT_TRUE(WaitUntil([&] { return poller.last_.load() == 0x0A010203; }));
  client_->Stop();
  EXPECT_TRUE(client_->WaitForThread(10'000));
  agent.Stop();
}

}  // namespace

/*
 * Exercises both kinds of agent connection from the client's end of the link, comparing what
 * arrives byte for byte. AgentFixture runs a whole agent on a loopback port, and whether it is
 * given a poller picks the connection kind. DcQueueTest instead calls the methods of a DC-agent
 * connection directly over a socket pair, with no Run thread, so the queue can be inspected
 * between two calls. Time is a manual clock, so deadlines pass only when a test advances it. The
 * agent's threads are real, so effects on their side are awaited with blocking reads or WaitUntil
 * before they are judged.
 */
#include "dev/NIM/common/OxNimConnection.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimDeadlineWatch.h"
#include "dev/NIM/common/OxNimSnapshotPool.h"
#include "dev/NIM/common/OxNimLinkTestPeer.h"
#include "dev/NIM/common/OxNimUserMap.h"
#include "platform/foundation/OxClock.h"
#include "platform/log/OxLogger.h"

namespace {

using namespace OxNimLinkTest;
using namespace std::string_literals;

// The same instant as kNow, in milliseconds. The two must change together: the clock starts here,
// while entries and expected records are built from kNow in seconds.
constexpr int64_t kStartMillis = 1'700'000'000'000LL;
constexpr int32_t kNow = 1'700'000'000;
// Hand-shake answers as they appear on the wire. The agent sends "OK\r\n", then one polling
// status, then one authentication answer, so tests compare the concatenation of the three.
const std::string kPollingOn = U32(0x2002), kPollingOff = U32(0x2003);
const std::string kAuthOk = U32(0x2000), kAuthFailed = U32(0x2001);
constexpr int32_t kError = 40000, kInformation = 20000;  // the log levels

// Stands in for the poller and keeps the addresses in the order they were handed over. Poll runs
// on a connection thread while the test thread looks at the result, hence the mutex.
class RecordingPoller : public OxNimPoller {
 public:
  void Poll(uint32_t address) override {
    std::lock_guard<std::mutex> hold(mutex_);
    addresses_.push_back(address);
  }
  // Returns a copy made under the lock, so the caller can compare it while further requests are
  // still coming in.
  std::vector<uint32_t> Addresses() {
    std::lock_guard<std::mutex> hold(mutex_);
    return addresses_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> addresses_;
};

// The password as a peer sends it: a 16-bit count, then the text. The count is in characters, not
// bytes, so u"secret" is announced as 6.
std::string PasswordBytes(const std::u16string& text) { return U16(static_cast<uint16_t>(text.size())) + Wide(text); }

// An agent on 127.0.0.1 and an ephemeral port, without a persist file.
class AgentFixture : public ::testing::Test {
 protected:
  // Declaration order matters here: members are destroyed in reverse, so the agent goes first,
  // while the poller it points to, the log capture and the clock still exist.
  OxManualClockScope clock_{kStartMillis};
  oxlm::diag::OxLogCaptureScope logs_;
  RecordingPoller poller_;
  OxNimAgent agent_;

  // An empty secret gives an agent that accepts whatever password is offered. With withPoller the
  // agent creates DC-agent connections, otherwise basic ones. The ASSERT on failure returns from
  // this helper only, not from the test that called it.
  void StartAgent(const std::u16string& secret = u"", bool withPoller = false) {
    OxNimAgentParameters parameters;
    parameters.persist = false;
    parameters.bindAddress = OxInetAddress(0x7F000001);
    parameters.password = OxPELLETPassword::Derive(OxWString(secret));
    parameters.poller = withPoller ? &poller_ : nullptr;
    ASSERT_TRUE(agent_.Start(parameters)) << agent_.GetLastError();
  }
  OxNimUserMap& Map() { return agent_.GetCollector()->GetUserMap(); }
  // Connects a peer and takes it through the hand-shake and the full transfer, so whatever it
  // reads next is an incremental record. It offers an empty password and so suits only agents
  // started without a secret.
  std::unique_ptr<RawPeer> Following() {
    auto peer = RawPeer::Connect(agent_.GetPort());
    peer->HandShake(PasswordBytes(u""));
    size_t count = 0;
    peer->ReadTransfer(count);
    return peer;
  }
  // A record of the connection logger containing `text`, at `level`.
  bool Logged(const std::string& text, int32_t level) {
    // Polls instead of looking once, because the connection thread may write its log line after
    // the peer has already seen the socket close. Logger name and level must match exactly, the
    // message only in part.
    return WaitUntil([&] {
      for (const oxlm::diag::OxLogRecord& r : logs_.Sink().GetRecords()) {
        if (r.loggerName == OxNimConnection::kLoggerName && r.level == level &&
            r.message.find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }
};

// The password is read but not compared when the agent has none. The count of 0 that follows is
// that of an empty map, and shows the connection went on to the transfer.
TEST_F(AgentFixture, HandShakeWithoutPasswordAcceptsAnyPassword) {
  StartAgent();
  for (const std::u16string& offered : {u""s, u"whatever"s}) {
    auto peer = RawPeer::Connect(agent_.GetPort());
    EXPECT_EQ(peer->HandShake(PasswordBytes(offered)), "OK\r\n" + kPollingOff + kAuthOk);
    EXPECT_EQ(peer->Read(4), U32(0)) << "the full transfer follows";
  }
}

TEST_F(AgentFixture, HandShakeWithPassword) {
  StartAgent(u"secret", true);
  // What travels is the derived text, never the secret itself; the last case offers the plain
  // secret and is refused.
  const std::u16string right = OxPELLETPassword::Derive(u"secret");
  struct Case {
    const char* name;
    std::string passwordBytes;
    std::string answer;
    const char* log;
  };
  // The polling status precedes the authentication answer even when the password is refused, so
  // each failing case still expects kPollingOn first. A null log marks the case that must succeed.
  const std::vector<Case> cases = {
      {"right", PasswordBytes(right), kAuthOk, nullptr},
      {"empty", PasswordBytes(u""), kAuthFailed, "No password sent"},
      {"wrong", PasswordBytes(OxPELLETPassword::Derive(u"other")), kAuthFailed, "Incorrect password"},
      {"the secret itself is not the password text", PasswordBytes(u"secret"), kAuthFailed, "Incorrect password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing cases share messages, so without clearing, a line left by an earlier case would
    // satisfy a later one.
    logs_.Sink().Clear();
    auto peer = RawPeer::Connect(agent_.GetPort());
    EXPECT_EQ(peer->HandShake(c.passwordBytes), "OK\r\n" + kPollingOn + c.answer);
    if (c.log != nullptr) {
      EXPECT_TRUE(peer->Closed());
      EXPECT_TRUE(Logged(c.log, kError));
      EXPECT_TRUE(Logged("NegotiateAuthentication failed", kError));
    } else {
      EXPECT_EQ(peer->Read(4), U32(0));
    }
  }
}

TEST_F(AgentFixture, WrongVersionIsClosedWithoutAnswer) {
  StartAgent();
  auto peer = RawPeer::Connect(agent_.GetPort());
  peer->Send("3\r\n");
  EXPECT_TRUE(peer->Closed());
  // The version is logged with its line ending, so the expected text contains the \r\n of both
  // versions.
  EXPECT_TRUE(Logged("Invalid version 3\r\n, expecting 2\r\n", kError));
}

TEST_F(AgentFixture, ReaderRefusingTheTransferIsClosed) {
  StartAgent(u"", true);
  // 60 entries make two batches, 50 and 10, so there is a second batch that the refusal can hold
  // back.
  for (uint32_t i = 0; i < 60; ++i) Map().InsertEntry(0x0A000000 + i, u"D\\u", OxNimAgentType::DC, 600, true);
  auto peer = RawPeer::Connect(agent_.GetPort());
  ASSERT_EQ(peer->HandShake(PasswordBytes(u"")), "OK\r\n" + kPollingOn + kAuthOk);
  ASSERT_EQ(peer->Read(4), U32(60));
  // The peer first acknowledges the total count; only then does the first batch come, opened by
  // its own count.
  peer->Send(Ack(60));
  ASSERT_EQ(peer->Read(4), U32(50)) << "the first batch";
  // Each pair takes 22 bytes: 4 for the address, 2 for the length, 6 for the three characters and
  // 10 for the rest. The batch must be read to its end before the close can be seen.
  peer->Read(50 * (4 + EntryBytes(u"D\\u", 3, 0, 0).size()));
  peer->Send(Ack(-1));
  EXPECT_TRUE(peer->Closed()) << "no second batch after -1";
  EXPECT_TRUE(Logged("SendAllUserData failed", kError));
}

TEST_F(AgentFixture, BasicConnectionSendsTransferThenAdditionsAndRemovals) {
  StartAgent();
  for (uint32_t i = 0; i < 120; ++i) Map().InsertEntry(0x0A000000 + i, u"D\\u", OxNimAgentType::DC, 600, true);
  auto peer = RawPeer::Connect(agent_.GetPort());
  ASSERT_EQ(peer->HandShake(PasswordBytes(u"")), "OK\r\n" + kPollingOff + kAuthOk);
  size_t count = 0;
  const std::string pairs = peer->ReadTransfer(count);
  EXPECT_EQ(count, 120u);
  // Only the size is compared for the transfer, 120 * 22 = 2640 bytes, so neither the order of the
  // pairs nor their times matter here.
  EXPECT_EQ(pairs.size(), 120 * (4 + EntryBytes(u"D\\u", 3, 0, 0).size()));

  // Built with an explicit timeout and timestamp so that the record can be predicted to the byte.
  // AddRecordBytes takes the timeout before the timestamp, and 4 is the wire value of WKSPOLLING,
  // as 3 is of DC.
  Map().InsertEntry(0x0B000001, OxNimUserEntry(u"D\\alice", OxNimAgentType::WKSPOLLING, kNow + 60, kNow), true);
  const std::string added = AddRecordBytes(0x0B000001, u"D\\alice", 4, kNow + 60, kNow);
  EXPECT_EQ(peer->Read(added.size()), added);
  ASSERT_TRUE(Map().RemoveEntry(0x0B000001, OxNimAgentType::WKSPOLLING, true));
  EXPECT_EQ(peer->Read(8), RemoveRecordBytes(0x0B000001, 4));
}

TEST_F(AgentFixture, DcAgentConnectionSendsAdditionsOnly) {
  StartAgent(u"", true);
  auto peer = Following();
  Map().InsertEntry(0x0B000001, OxNimUserEntry(u"a", OxNimAgentType::WKSPOLLING, kNow + 60, kNow), true);
  const std::string a = AddRecordBytes(0x0B000001, u"a", 4, kNow + 60, kNow);
  // The addition has to be read before the removal below. Were it still queued, the removal would
  // drop it, and the test would no longer show that a removal of a record already sent stays
  // silent.
  EXPECT_EQ(peer->Read(a.size()), a);
  ASSERT_TRUE(Map().RemoveEntry(0x0B000001, OxNimAgentType::WKSPOLLING, true));
  Map().InsertEntry(0x0B000002, OxNimUserEntry(u"b", OxNimAgentType::WKSPOLLING, kNow + 60, kNow), true);
  const std::string b = AddRecordBytes(0x0B000002, u"b", 4, kNow + 60, kNow);
  EXPECT_EQ(peer->Read(b.size()), b) << "no removal in between";
}

TEST_F(AgentFixture, BasicConnectionNeverReadsPollingRequests) {
  // A basic connection of its own over a local stream pair, so the test can see the
  // agent's end of the socket.
  OxNimUserMap map("", false);
  map.Start();
  std::unique_ptr<OxTcpSocket> mine, theirs;
  RawPeer::Pair(mine, theirs);
  // Declared after the map, so it is destroyed before it: a connection listens to the map until
  // its destructor has run.
  OxNimBasicConnection connection(std::move(mine), &map, OxPELLETPassword());
  RawPeer peer(std::move(theirs));
  std::thread run([&] { connection.Run(); });
  ASSERT_EQ(peer.HandShake(PasswordBytes(u"")), "OK\r\n" + kPollingOff + kAuthOk);
  size_t count = 0;
  peer.ReadTransfer(count);
  // Sent after the transfer, during which the connection does read acknowledgements. The record
  // that arrives next shows that the connection thread went on working with these bytes waiting.
  peer.Send(PollRequestBytes(0x0A010203) + "and anything else"s);
  map.InsertEntry(0x0B000001, OxNimUserEntry(u"a", OxNimAgentType::DC, kNow + 60, kNow), true);
  const std::string a = AddRecordBytes(0x0B000001, u"a", 3, kNow + 60, kNow);
  EXPECT_EQ(peer.Read(a.size()), a);
  // The request is still waiting, unread, at the agent's end.
  EXPECT_EQ(OxSelect::IsReadable(connection.GetSocket()->GetFd(), 0), 1);
  // Run waits on its semaphore between changes, so it has to be stopped before the join can
  // return.
  connection.Stop();
  run.join();
}

TEST_F(AgentFixture, HalfAPollingRequestDoesNotHoldUpTheRecords) {
  StartAgent(u"", true);
  auto peer = Following();
  // A whole request and the first half of the next in one write: once the first has
  // reached the poller, the connection has read the half as well.
  const std::string request = PollRequestBytes(0x0A010203);
  // 12 bytes: one full request of 8 and 4 of the next. The connection has to keep those 4 until
  // the rest arrives instead of blocking in a read for them.
  peer->Send(PollRequestBytes(0x0A010202) + request.substr(0, 4));
  ASSERT_TRUE(WaitUntil([&] { return poller_.Addresses().size() == 1; }));
  Map().InsertEntry(0x0B000001, OxNimUserEntry(u"a", OxNimAgentType::DC, kNow + 60, kNow), true);
  const std::string a = AddRecordBytes(0x0B000001, u"a", 3, kNow + 60, kNow);
  EXPECT_EQ(peer->Read(a.size()), a) << "records go out while the request is incomplete";
  EXPECT_EQ(poller_.Addresses().size(), 1u);
  // The remaining 4 bytes must be joined to the kept half. If that half had been discarded, they
  // would be taken for the start of a new request and the address would never come out right.
  peer->Send(request.substr(4));
  ASSERT_TRUE(WaitUntil([&] { return poller_.Addresses().size() == 2; }));
  EXPECT_EQ(poller_.Addresses()[1], 0x0A010203u);
}

TEST_F(AgentFixture, ClientThatStopsReadingNeverBlocksTheMap) {
  StartAgent();
  auto peer = Following();  // and then it reads nothing more
  // 2000 characters are 4000 bytes, so each record is a little over 4 KB. The 5000 records stay
  // far below kMaxPendingRecords, so the connection is not ended for falling behind and its
  // writing thread really is stuck.
  const std::u16string longUser(2000, u'x');
  auto inserts = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < 5000; ++i) {
      Map().InsertEntry(0x0B000000 + i, OxNimUserEntry(longUser, OxNimAgentType::DC, kNow + 60, kNow), true);
    }
  });
  // 20 MB of records cannot fit the socket buffers: the connection thread blocks in its
  // write, but the inserting thread must not.
  EXPECT_EQ(inserts.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The connection thread may still be blocked in its write; the stop closes the socket, which
  // makes that write return.
  agent_.Stop();
}

// An empty domain still leaves the backslash, giving "\bob", but an empty user stores an empty
// text and drops the domain as well.
TEST_F(AgentFixture, AddUserJoinsDomainAndUserWithJitteredLifetime) {
  StartAgent();
  struct Case {
    std::u16string domain, user, stored;
  };
  const std::vector<Case> cases = {{u"DOM", u"alice", u"DOM\\alice"}, {u"", u"bob", u"\\bob"}, {u"DOM", u"", u""}};
  uint32_t address = 0x0C000001;
  for (const Case& c : cases) {
    agent_.AddUser(address, c.user, c.domain, OxNimAgentType::WKSPOLLING, 1000);
    OxNimUserEntry entry;
    ASSERT_TRUE(Map().GetEntry(entry, address, OxNimAgentType::WKSPOLLING));
    EXPECT_EQ(entry.user, c.stored);
    // The lifetime is stretched by a random share of up to a fifth, so 1000 seconds may become
    // anything from 1000 to 1200. Only the bounds can be checked here.
    EXPECT_GE(entry.timeout - entry.timestamp, 1000);
    EXPECT_LE(entry.timeout - entry.timestamp, 1200);
    ++address;
  }
  // With the random number given, the result is fixed: 0 adds nothing, 32767 adds the full fifth.
  // A lifetime already at the 32-bit maximum stays there instead of wrapping round to a short one.
  EXPECT_EQ(OxNimCollector::Jitter(1000, 0), 1000u);
  EXPECT_EQ(OxNimCollector::Jitter(1000, 32767), 1200u);
  EXPECT_EQ(OxNimCollector::Jitter(0xFFFFFFFFu, 32767), 0xFFFFFFFFu);
}

TEST_F(AgentFixture, PollingRequestsReachThePollerOnlyWithPolling) {
  StartAgent(u"", true);
  auto peer = Following();
  // Requests followed at once by the close: the requests are handled, then the close
  // ends the connection (it is not reported again and again).
  peer->Send(PollRequestBytes(0x0A010203) + PollRequestBytes(0x0A010204, 0x2005) + PollRequestBytes(0x0A010205));
  peer->Close();
  ASSERT_TRUE(WaitUntil([&] { return poller_.Addresses().size() == 2; }));
  EXPECT_EQ(poller_.Addresses(), (std::vector<uint32_t>{0x0A010203, 0x0A010205}));
  EXPECT_TRUE(Logged("Client closed connection", kInformation));
  EXPECT_TRUE(Logged("NimDcAgentConnection::Run() exiting", kInformation));
}

// Each peer leaves its connection stuck or broken at a different stage: before the version, in the
// version, before the first acknowledgement, inside a batch and inside the password. The clock
// stands still, so no deadline clears them away, and the good peer must be served beside them.
TEST_F(AgentFixture, BadClientsCostOnlyTheirOwnConnection) {
  StartAgent(u"", true);
  for (uint32_t i = 0; i < 200; ++i) Map().InsertEntry(0x0A000000 + i, u"D\\u", OxNimAgentType::DC, 600, true);
  auto silent = RawPeer::Connect(agent_.GetPort());  // never says anything
  auto garbage = RawPeer::Connect(agent_.GetPort());
  // The s suffix keeps the zero byte; as a plain C string the text would end after two bytes.
  garbage->Send("\xff\xfe\x00garbage garbage garbage"s);
  auto neverAcks = RawPeer::Connect(agent_.GetPort());
  neverAcks->HandShake(PasswordBytes(u""));
  auto halfway = RawPeer::Connect(agent_.GetPort());
  halfway->HandShake(PasswordBytes(u""));
  halfway->Read(4);
  halfway->Send(Ack(200));
  // 100 bytes end inside the first batch, so the close meets a transfer that is partly read and
  // not acknowledged.
  halfway->Read(100);
  halfway->Close();
  auto hugePassword = RawPeer::Connect(agent_.GetPort());
  // Announces 65535 characters and sends 16 bytes, which leaves the agent waiting for the rest of
  // the password.
  hugePassword->Send("2\r\n"s + U16(0xFFFF) + "only a few bytes");

  auto good = RawPeer::Connect(agent_.GetPort());
  ASSERT_EQ(good->HandShake(PasswordBytes(u"")), "OK\r\n" + kPollingOn + kAuthOk);
  size_t count = 0;
  good->ReadTransfer(count);
  EXPECT_EQ(count, 200u);
  Map().InsertEntry(0x0B000001, OxNimUserEntry(u"x", OxNimAgentType::DC, kNow + 60, kNow), true);
  const std::string x = AddRecordBytes(0x0B000001, u"x", 3, kNow + 60, kNow);
  EXPECT_EQ(good->Read(x.size()), x);
  EXPECT_TRUE(garbage->Closed());

  // A stop ends every connection thread, blocked or not.
  agent_.Stop();
  EXPECT_TRUE(silent->Closed());
}

// A peer that passes the hand-shake and then stops acknowledging loses its link once a
// batch has waited for its acknowledgement for the deadline; acknowledging in time
// re-arms it.
TEST_F(AgentFixture, PeerThatStopsAcknowledgingIsClosedAfterTheDeadline) {
  StartAgent();
  for (uint32_t i = 0; i < 200; ++i) Map().InsertEntry(0x0A000000 + i, u"D\\u", OxNimAgentType::DC, 600, true);
  const size_t batchBytes = 50 * (4 + EntryBytes(u"D\\u", 3, 0, 0).size());
  auto peer = RawPeer::Connect(agent_.GetPort());
  ASSERT_EQ(peer->HandShake(PasswordBytes(u"")), "OK\r\n" + kPollingOff + kAuthOk);
  ASSERT_EQ(peer->Read(4), U32(200));
  peer->Send(Ack(200));
  ASSERT_EQ(peer->Read(4), U32(50));
  ASSERT_EQ(peer->Read(batchBytes).size(), batchBytes);
  EXPECT_EQ(agent_.GetCollector()->PendingAcknowledgements(), 1u);

  // One second short of the deadline. The second batch then gets a full deadline of its own: after
  // the next advance 118 s have passed since the first batch, yet the link is still open.
  OxClock::Advance(OxNimDeadlineWatch::kDefaultDeadlineMillis - 1000);
  peer->Send(Ack(50));  // just in time
  ASSERT_EQ(peer->Read(4), U32(50)) << "the transfer goes on";
  ASSERT_EQ(peer->Read(batchBytes).size(), batchBytes);
  OxClock::Advance(OxNimDeadlineWatch::kDefaultDeadlineMillis - 1000);
  EXPECT_EQ(agent_.GetCollector()->PendingAcknowledgements(), 1u) << "59 s since the batch went out";

  OxClock::Advance(1000);
  EXPECT_TRUE(peer->Closed());
  EXPECT_TRUE(Logged("Transfer batch not acknowledged in time", kInformation));
  // Awaited, because the peer can see the close before the connection thread has let go of its
  // snapshot.
  EXPECT_TRUE(WaitUntil([&] { return agent_.GetCollector()->GetSnapshotPool().GetLive() == 0; }))
      << "its snapshot is released";
  EXPECT_EQ(agent_.GetCollector()->PendingAcknowledgements(), 0u);
}

// However many peers stall in their transfers, they hold at most two snapshots:
// peers that joined before a snapshot share it, and a transfer that needs a newer one
// while two are held waits until one is released.
TEST_F(AgentFixture, StalledTransfersHoldABoundedNumberOfSnapshots) {
  StartAgent();
  for (uint32_t i = 0; i < 200; ++i) Map().InsertEntry(0x0A000000 + i, u"D\\u", OxNimAgentType::DC, 600, true);
  OxNimSnapshotPool& pool = agent_.GetCollector()->GetSnapshotPool();
  // Passes the hand-shake and leaves the transfer to the caller. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  auto stalled = [&] {
    auto peer = RawPeer::Connect(agent_.GetPort());
    EXPECT_EQ(peer->HandShake(PasswordBytes(u"")), "OK\r\n" + kPollingOff + kAuthOk);
    return peer;
  };
  {
    std::vector<std::unique_ptr<RawPeer>> twenty;
    // The vector keeps the links open, so all twenty transfers are under way together. Leaving the
    // block closes them, and the shared snapshot is released with its last user.
    for (int i = 0; i < 20; ++i) {
      twenty.push_back(stalled());
      EXPECT_EQ(twenty.back()->Read(4), U32(200));  // and never acknowledged
    }
    EXPECT_EQ(pool.GetTaken(), 1u) << "no change in between: one snapshot for all";
    EXPECT_EQ(pool.GetLive(), 1u);
  }
  ASSERT_TRUE(WaitUntil([&] { return pool.GetLive() == 0; }));

  // A change between two peers makes the later one need a snapshot of its own.
  auto first = stalled();
  EXPECT_EQ(first->Read(4), U32(200));
  Map().InsertEntry(0x0B000001, u"D\\v", OxNimAgentType::DC, 600, true);
  auto second = stalled();
  EXPECT_EQ(second->Read(4), U32(201));
  Map().InsertEntry(0x0B000002, u"D\\w", OxNimAgentType::DC, 600, true);
  auto third = stalled();
  ASSERT_TRUE(WaitUntil([&] { return pool.GetWaiting() == 1; })) << "two are held: the third waits";
  EXPECT_EQ(pool.GetLive(), 2u);
  // One for the twenty, one each for first and second. The third peer has none yet, so the count
  // rises to 4 only after a release.
  EXPECT_EQ(pool.GetTaken(), 3u);

  // The first two never acknowledge their counts: at the deadline they are closed and
  // the third gets its snapshot.
  OxClock::Advance(OxNimDeadlineWatch::kDefaultDeadlineMillis);
  EXPECT_TRUE(first->Closed());
  EXPECT_TRUE(second->Closed());
  EXPECT_EQ(third->Read(4), U32(202));
  EXPECT_EQ(pool.GetTaken(), 4u);
  size_t count = 0;
  third->Send(Ack(202));
  size_t read = 0;
  while (read < 202) {
    const uint32_t batch = ToU32(third->Read(4));
    // A count of 0 would never bring the loop to its end, so it fails the test at once. The
    // expected batches are four of 50 and one of 2.
    ASSERT_GT(batch, 0u);
    for (uint32_t i = 0; i < batch; ++i) {
      const std::string head = third->Read(6);
      ASSERT_EQ(head.size(), 6u);
      third->Read((static_cast<unsigned char>(head[4]) << 8 | static_cast<unsigned char>(head[5])) * 2u + 10u);
    }
    read += batch;
    third->Send(Ack(static_cast<int32_t>(batch)));
  }
  count = read;
  EXPECT_EQ(count, 202u) << "the waiting transfer completes";
}

// Peers that acknowledge each batch just inside the deadline keep their snapshots, but
// not for ever while another transfer waits: once the oldest has been held for the
// pool's limit, its holder is closed and the waiting transfer goes ahead.
TEST_F(AgentFixture, SnapshotsHeldTooLongWhileOthersWaitAreTakenBack) {
  StartAgent();
  // 2000 entries are 40 batches, which gives the slow peers enough to acknowledge one at a time
  // without finishing their transfers.
  for (uint32_t i = 0; i < 2000; ++i) Map().InsertEntry(0x0A000000 + i, u"D\\u", OxNimAgentType::DC, 3600, true);
  OxNimSnapshotPool& pool = agent_.GetCollector()->GetSnapshotPool();
  const size_t batchBytes = 50 * (4 + EntryBytes(u"D\\u", 3, 0, 0).size());
  // Returns with the first batch read and not acknowledged, so the peer holds its snapshot. The
  // caller gives the count it expects, which also shows whether the peer got a newer snapshot than
  // the one before.
  auto slowPeer = [&](uint32_t count) {
    auto peer = RawPeer::Connect(agent_.GetPort());
    EXPECT_EQ(peer->HandShake(PasswordBytes(u"")), "OK\r\n" + kPollingOff + kAuthOk);
    EXPECT_EQ(peer->Read(4), U32(count));
    peer->Send(Ack(static_cast<int32_t>(count)));
    EXPECT_EQ(peer->Read(4 + batchBytes).size(), 4 + batchBytes);  // the first batch
    return peer;
  };
  auto first = slowPeer(2000);
  Map().InsertEntry(0x0B000001, u"D\\v", OxNimAgentType::DC, 3600, true);
  auto second = slowPeer(2001);
  Map().InsertEntry(0x0B000002, u"D\\w", OxNimAgentType::DC, 3600, true);
  auto waiting = RawPeer::Connect(agent_.GetPort());
  ASSERT_EQ(waiting->HandShake(PasswordBytes(u"")), "OK\r\n" + kPollingOff + kAuthOk);
  ASSERT_TRUE(WaitUntil([&] { return pool.GetWaiting() == 1; }));

  // Every 59 s both slow peers acknowledge a batch: the deadline never ends them.
  const int64_t step = OxNimDeadlineWatch::kDefaultDeadlineMillis - 1000;
  int64_t held = 0;
  // Stops before the hold limit would be reached, so at every pass both holders must still be
  // connected and the third transfer still waiting.
  while (held + step < OxNimSnapshotPool::kMaxHoldMillis) {
    OxClock::Advance(step);
    held += step;
    for (RawPeer* peer : {first.get(), second.get()}) {
      peer->Send(Ack(50));
      ASSERT_EQ(peer->Read(4 + batchBytes).size(), 4 + batchBytes) << "held " << held;
    }
    EXPECT_EQ(pool.GetWaiting(), 1u) << "held " << held;
  }
  // The rest is at most one step of 59 s, below the acknowledgement deadline. Only the hold limit
  // can therefore close the first peer, and the second, which has waited just as long for its
  // acknowledgement, stays.
  OxClock::Advance(OxNimSnapshotPool::kMaxHoldMillis - held);
  EXPECT_TRUE(first->Closed()) << "the oldest holder is taken back";
  EXPECT_TRUE(Logged("Transfer held its snapshot too long while others waited", kInformation));
  EXPECT_EQ(waiting->Read(4), U32(2002)) << "the waiting transfer goes ahead";
  second->Send(Ack(50));
  EXPECT_EQ(second->Read(4 + batchBytes).size(), 4 + batchBytes) << "the newer holder keeps its link";
}

TEST_F(AgentFixture, StopEndsBlockedConnectionsOfBothKinds) {
  // The same agent is started again in the second round, so this also needs a stop that leaves it
  // ready for a new start.
  for (bool withPoller : {false, true}) {
    SCOPED_TRACE(withPoller);
    logs_.Sink().Clear();
    StartAgent(u"", withPoller);
    auto peer = Following();
    ASSERT_TRUE(WaitUntil([&] { return agent_.GetCollector()->GetConnectionCount() == 1; }));
    agent_.Stop();  // returns only when every connection thread has ended
    EXPECT_TRUE(peer->Closed());
    if (withPoller) {
      // No waiting is needed: the stop has joined the connection threads, so their last lines are
      // already in the log.
      EXPECT_TRUE(logs_.Sink().Contains("NimDcAgentConnection::Run() exiting"));
    }
  }
}

// ---- the DC-agent connection's queue, driven directly over a local stream pair

class DcQueueTest : public ::testing::Test {
 protected:
  // The connection is declared after the map and the poller it points to, so it is destroyed first
  // and can still leave the map's listeners.
  OxManualClockScope clock_{kStartMillis};
  OxNimUserMap map_{"", false};
  RecordingPoller poller_;
  std::unique_ptr<OxNimDcAgentConnection> connection_;
  std::unique_ptr<RawPeer> peer_;

  void SetUp() override {
    map_.Start();
    std::unique_ptr<OxTcpSocket> mine, theirs;
    RawPeer::Pair(mine, theirs);
    connection_ = std::make_unique<OxNimDcAgentConnection>(std::move(mine), &map_, OxPELLETPassword(), &poller_);
    peer_ = std::make_unique<RawPeer>(std::move(theirs));
  }
  // Each user is two characters long, so each record has the same size and expected lengths are
  // simple products. Letters repeat after 26 entries; the timeout, which grows with i, still tells
  // such entries apart.
  static OxNimUserEntry Entry(int i) {
    return OxNimUserEntry(u"u" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)), OxNimAgentType::DC,
                          kNow + 100 + i, kNow);
  }
  // Calls the listener directly, past the map. AddRecord takes the timestamp before the timeout,
  // the reverse of AddRecordBytes below.
  void Queue(int from, int to) {
    for (int i = from; i < to; ++i) {
      const OxNimUserEntry e = Entry(i);
      connection_->AddRecord(OxInetAddress(0x0A000000 + i), e, 3, e.timestamp, e.timeout);
    }
  }
  std::string Records(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
      const OxNimUserEntry e = Entry(i);
      out += AddRecordBytes(0x0A000000 + i, e.user, 3, e.timeout, e.timestamp);
    }
    return out;
  }
};

TEST_F(DcQueueTest, SendsAtMostOneHundredPerWakeUp) {
  Queue(0, 250);
  const size_t recordSize = AddRecordBytes(0, u"ua", 3, 0, 0).size();
  struct Step {
    size_t remaining;
    int from, to;
  };
  // 250 additions go out as 100, 100 and 50. Matching each slice against its own range proves the
  // order as well as the limit.
  for (const Step& s : {Step{150, 0, 100}, Step{50, 100, 200}, Step{0, 200, 250}}) {
    EXPECT_EQ(connection_->PushDcAgentRecordToNimService(), s.remaining);
    EXPECT_EQ(peer_->Read((s.to - s.from) * recordSize), Records(s.from, s.to));
    EXPECT_TRUE(peer_->Quiet(0)) << "one push writes only its own records";
  }
  EXPECT_EQ(connection_->PushDcAgentRecordToNimService(), 0u);
  EXPECT_TRUE(peer_->Quiet(0));
}

TEST_F(DcQueueTest, MapEventStaysSignalledWhileAdditionsWait) {
  // 150 is more than one push takes, so the first push leaves 50 behind. If it reset the event
  // then, those 50 would wait until some later change of the map.
  Queue(0, 150);
  EXPECT_TRUE(connection_->IsMapEventSignalled());
  EXPECT_EQ(connection_->PushDcAgentRecordToNimService(), 50u);
  EXPECT_TRUE(connection_->IsMapEventSignalled()) << "the next pass comes at once";
  EXPECT_EQ(connection_->PushDcAgentRecordToNimService(), 0u);
  EXPECT_FALSE(connection_->IsMapEventSignalled());
  // An addition after the queue ran empty signals again (the reset happens under the
  // lock the addition takes, so none is missed).
  Queue(150, 151);
  EXPECT_TRUE(connection_->IsMapEventSignalled());
}

TEST_F(DcQueueTest, RemovalBeforeSendingDropsTheAddition) {
  Queue(0, 3);
  connection_->RemoveRecord(OxInetAddress(0x0A000001), 3);
  connection_->RemoveRecord(OxInetAddress(0x0A000002), 4);  // other type: kept
  // The length counts live additions only; the dropped one still lies in the queue as a hole,
  // which the push must skip without sending anything for it.
  EXPECT_EQ(connection_->GetQueueLength(), 2u);
  EXPECT_EQ(connection_->PushDcAgentRecordToNimService(), 0u);
  EXPECT_EQ(peer_->Read(2 * AddRecordBytes(0, u"ua", 3, 0, 0).size()), Records(0, 1) + Records(2, 3));
}

TEST_F(DcQueueTest, RemovalDropsTheOldestQueuedAdditionOfItsAddressAndType) {
  // Two additions with the same key. Dropping the newer one would send the peer a user the map has
  // already replaced, so the record that survives must be "second".
  const OxNimUserEntry first(u"first", OxNimAgentType::DC, kNow + 10, kNow);
  const OxNimUserEntry second(u"second", OxNimAgentType::DC, kNow + 20, kNow + 1);
  for (const OxNimUserEntry* e : {&first, &second}) {
    connection_->AddRecord(OxInetAddress(0x0A000001), *e, 3, e->timestamp, e->timeout);
  }
  connection_->RemoveRecord(OxInetAddress(0x0A000001), 3);
  EXPECT_EQ(connection_->GetQueueLength(), 1u);
  EXPECT_EQ(connection_->PushDcAgentRecordToNimService(), 0u);
  const std::string expected = AddRecordBytes(0x0A000001, u"second", 3, kNow + 20, kNow + 1);
  EXPECT_EQ(peer_->Read(expected.size()), expected);
  // The index entry must have gone when the record was sent; a stale one would point at a record
  // that has left the queue.
  connection_->RemoveRecord(OxInetAddress(0x0A000001), 3);  // nothing left to drop
  EXPECT_EQ(connection_->GetQueueLength(), 0u);
  EXPECT_FALSE(connection_->IsMapEventSignalled());
}

// Removals arrive with the map and callback locks held: each must find its addition
// without walking the queue. 200,000 removals against a queue that long, in the
// order a scan finds last, take minutes with a scan and well under a second without.
TEST_F(DcQueueTest, RemovalsDoNotScanTheQueue) {
  constexpr uint32_t kQueued = 200'000;
  auto work = std::async(std::launch::async, [&] {
    const OxNimUserEntry e(u"u", OxNimAgentType::DC, kNow + 100, kNow);
    for (uint32_t i = 0; i < kQueued; ++i) connection_->AddRecord(OxInetAddress(i + 1), e, 3, e.timestamp, e.timeout);
    // Newest first, so the holes pile up behind a live front until the very last removal. A scan
    // from the front would take about 20 billion steps in total.
    for (uint32_t i = kQueued; i > 0; --i) connection_->RemoveRecord(OxInetAddress(i), 3);
  });
  ASSERT_EQ(work.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(connection_->GetQueueLength(), 0u);
  // The queue now holds nothing but holes. The push has to clear them and write nothing, not even
  // an empty record.
  EXPECT_EQ(connection_->PushDcAgentRecordToNimService(), 0u);
  EXPECT_TRUE(peer_->Quiet(0)) << "nothing was sent";
}

TEST_F(DcQueueTest, ClientThatFallsTooFarBehindIsDisconnected) {
  connection_->SetMaxPendingRecords(10);
  // The limit itself is still allowed: 10 held additions keep the link open, and the 11th closes
  // it and is not queued.
  Queue(0, 10);
  EXPECT_TRUE(connection_->GetSocket()->IsOpen());
  Queue(10, 11);
  EXPECT_FALSE(connection_->GetSocket()->IsOpen());
  EXPECT_EQ(connection_->GetQueueLength(), 10u) << "nothing more is held";
}

TEST_F(DcQueueTest, ListensToTheMapFromConstruction) {
  map_.InsertEntry(0x0A000005, Entry(5), true);
  EXPECT_EQ(connection_->GetQueueLength(), 1u);
  // Destroying the connection must take it off the map's listeners; otherwise the next insert
  // would call into a deleted object.
  connection_.reset();
  map_.InsertEntry(0x0A000006, Entry(6), true);  // no listener left behind
  SUCCEED();
}

TEST_F(DcQueueTest, PollingRequestsInOneWakeUp) {
  peer_->Send(PollRequestBytes(1) + PollRequestBytes(2, 0) + PollRequestBytes(3) + PollRequestBytes(4));
  ASSERT_TRUE(WaitUntil([&] { return OxSelect::IsReadable(connection_->GetSocket()->GetFd(), 0) == 1; }));
  EXPECT_TRUE(connection_->ProcessWorkStationPollingRequest());
  EXPECT_EQ(poller_.Addresses(), (std::vector<uint32_t>{1, 3, 4}));
  // With nothing waiting the call must return true at once. A blocking read here would hang the
  // test, and in Run it would hold up the records.
  EXPECT_TRUE(connection_->ProcessWorkStationPollingRequest()) << "nothing waiting";
  peer_->Send(U32(0x2004));  // half a request, then the peer leaves
  peer_->Close();
  // A close in the middle of a request ends the connection, and the 4 bytes received never reach
  // the poller.
  EXPECT_FALSE(connection_->ProcessWorkStationPollingRequest());
  EXPECT_EQ(poller_.Addresses().size(), 3u);
}

TEST_F(DcQueueTest, FloodOfRequestsIsHandledInBoundedSlices) {
  std::string flood;
  // 1034 requests: the first call takes 1024 and leaves 10 in the socket. The limit lets Run get
  // back to sending records while a peer floods it.
  for (uint32_t i = 0; i < OxNimDcAgentConnection::kMaxRequestsPerWake + 10; ++i) flood += PollRequestBytes(i);
  peer_->Send(flood);
  ASSERT_TRUE(WaitUntil([&] { return OxSelect::IsReadable(connection_->GetSocket()->GetFd(), 0) == 1; }));
  EXPECT_TRUE(connection_->ProcessWorkStationPollingRequest());
  EXPECT_EQ(poller_.Addresses().size(), OxNimDcAgentConnection::kMaxRequestsPerWake);
  EXPECT_TRUE(connection_->ProcessWorkStationPollingRequest());
  EXPECT_EQ(poller_.Addresses().size(), OxNimDcAgentConnection::kMaxRequestsPerWake + 10);
}

}  // namespace

namespace {

// A peer that connects and never completes the hand-shake loses its connection once
// the deadline passes; one that completed it keeps its link.
class HandShakeDeadline : public AgentFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // A short read, as after a close, gives 0 instead of indexing past the end of the string.
  static uint16_t ToU16(const std::string& b) {
    return b.size() < 2 ? 0 : static_cast<uint16_t>((static_cast<unsigned char>(b[0]) << 8) | static_cast<unsigned char>(b[1]));
  }
  // The address of the next RECORD_ADD the peer reads, or 0.
  static uint32_t NextAddedAddress(RawPeer& peer) {
    // 2 is the opcode of an addition. Any other opcode, or a closed link, gives 0, an address the
    // tests here do not use.
    if (ToU16(peer.Read(2)) != 2) return 0;
    const uint32_t address = ToU32(peer.Read(4));
    const uint16_t length = ToU16(peer.Read(2));
    // Reads the rest of the record so that the next call starts at an opcode. For "corp\early", 10
    // characters, that is 30 bytes.
    peer.Read(length * 2u + 10u);
    return address;
  }
};

// Runs once for each connection kind; the parameter is passed on as withPoller.
TEST_P(HandShakeDeadline, SilentPeerIsClosedWhileFollowersAreServed) {
  StartAgent(u"", GetParam());
  auto follower = Following();
  auto silent = RawPeer::Connect(agent_.GetPort());
  // The follower has finished its hand-shake, so the one pending is the silent peer's. Waiting for
  // it makes sure its deadline is running before the clock moves.
  ASSERT_TRUE(WaitUntil([&] { return agent_.GetCollector()->PendingHandShakes() == 1; }));

  OxClock::Advance(OxNimDeadlineWatch::kDefaultDeadlineMillis - 1000);
  Map().InsertEntry(0x0A000001u, OxWString(u"corp\\early"), OxNimAgentType::DC, 600, true);
  EXPECT_EQ(NextAddedAddress(*follower), 0x0A000001u) << "the follower is served meanwhile";
  EXPECT_EQ(agent_.GetCollector()->PendingHandShakes(), 1u) << "not before the deadline";

  OxClock::Advance(1000);
  EXPECT_TRUE(silent->Closed());
  EXPECT_TRUE(Logged("Hand-shake not completed in time", kInformation));
  EXPECT_EQ(agent_.GetCollector()->PendingHandShakes(), 0u);

  Map().InsertEntry(0x0A000002u, OxWString(u"corp\\late"), OxNimAgentType::DC, 600, true);
  EXPECT_EQ(NextAddedAddress(*follower), 0x0A000002u) << "a completed hand-shake has no deadline";
}

// Names the two runs after the connection kind the parameter selects, so a failure shows which one
// broke.
INSTANTIATE_TEST_SUITE_P(ConnectionKinds, HandShakeDeadline, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("DcAgent") : std::string("Basic");
                         });

}  // namespace

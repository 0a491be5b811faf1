/*
 * Talks to a running debug trace over loopback connections and compares the framed bytes it
 * answers. The fixture starts a trace on a port chosen by the system, with three printable objects
 * registered and one user in the agent's map; a test then sends a numeric code, sometimes followed
 * by an address. Time comes from a manual clock, so a connection deadline passes when a test
 * advances it. The last test works without the fixture and covers HostOpen and the hosted instance
 * that itself() returns.
 */
#include "lib/LumoService/OxNimDebugTrace.h"

#include <gtest/gtest.h>

#include "dev/NIM/common/OxNimLinkTestPeer.h"
#include "lib/LumoService/OxLumoAgent.h"
#include "lib/LumoService/OxLumoTestServices.h"
#include "platform/foundation/OxClock.h"

namespace {

using namespace OxNimLinkTest;

constexpr uint32_t kAddress = 0x0A010203;

// Prints its text followed by the level, so "one " at level 3 yields "one 3" and the answer shows
// which level arrived.
struct Text : OxPrintSelf {
  explicit Text(std::string t) : text(std::move(t)) {}
  void PrintSelf(std::ostream& out, int level) override { out << text << level; }
  std::string text;
};

class DebugTraceTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: trace_ goes before the Text objects whose pointers it
  // was given, and the clock goes last.
  OxManualClockScope clock_;
  OxLumoTest::Services services_;
  OxLumoAgent agent_;
  Text one_{"one "}, two_{"second "}, three_{"third one "};
  std::unique_ptr<OxNimDebugTrace> trace_;

  void SetUp() override {
    agent_.init();
    agent_.setYourself();
    agent_.GetUserMap().InsertEntry(kAddress, u"DOM\\alice", OxNimAgentType::LOGON, 0, true);
    trace_ = std::make_unique<OxNimDebugTrace>(0);
    for (OxPrintSelf* o : std::initializer_list<OxPrintSelf*>{&one_, &two_, &three_}) trace_->registerMeForPrintSelf(o);
    ASSERT_TRUE(trace_->Open());
    ASSERT_TRUE(trace_->Start());
  }
  void TearDown() override {
    // The serving thread is joined before the agent shuts down, since user queries are answered
    // from the agent's data.
    trace_->Stop();
    trace_->WaitForThread();
    agent_.shutdown();
  }
  std::unique_ptr<RawPeer> Connect() { return RawPeer::Connect(trace_->GetBoundPort()); }
  // A frame is the length followed by the bytes: "one 3" is sent as 5 and then five characters.
  static std::string Framed(const std::string& s) { return U32(static_cast<uint32_t>(s.size())) + s; }
  std::string Query(uint32_t address) {
    auto peer = Connect();
    peer->Send(U32(5) + U32(address));
    std::string answer = peer->Read(1 << 16);
    return answer;
  }
  // The watch is waiting for the current connection's deadline: move past it.
  void PassDeadline() {
    // Advancing before a waiter exists could let its deadline be computed from the later time, and
    // it would then not expire.
    ASSERT_TRUE(WaitUntil([] { return OxClock::TimedWaiters() >= 1; }));
    OxClock::Advance(OxNimDebugTrace::kDefaultConnectionDeadlineMillis + 1);
  }
};

TEST_F(DebugTraceTest, SelfDescriptionsInRegistrationOrderThenClose) {
  auto peer = Connect();
  peer->Send(U32(3));
  EXPECT_EQ(peer->Read(1 << 16), Framed("one 3") + Framed("second 3") + Framed("third one 3"));
}

TEST_F(DebugTraceTest, UserQueryAnswersTwoNamesAlsoForNobody) {
  EXPECT_EQ(Query(kAddress), Framed("alice") + Framed("CN=DOM"));  // qualified by the directory
  // An unknown address still gets two frames, both of length 0.
  EXPECT_EQ(Query(0x0A000009), Framed("") + Framed(""));
}

TEST_F(DebugTraceTest, OtherCodesAndEarlyClosesCostOnlyTheirConnection) {
  // The explicit length 2 is needed because the literal starts with a zero byte and would
  // otherwise make an empty string.
  for (const std::string& request : {U32(0), U32(6), std::string("GARBAGE GARBAGE"), std::string("\x00\x00", 2)}) {
    auto peer = Connect();
    peer->Send(request);
    // Two bytes cannot complete a code, so this peer closes instead of waiting for a reply while
    // the clock stands still.
    if (request.size() < 4) peer->Close();
    else EXPECT_EQ(peer->Read(1 << 16), "") << "closed without an answer";
  }
  Connect()->Close();  // connects and goes without a word
  EXPECT_EQ(Query(kAddress), Framed("alice") + Framed("CN=DOM"));
}

TEST_F(DebugTraceTest, ASilentClientHoldsThePortOnlyUntilItsDeadline) {
  auto silent = Connect();
  silent->Send(U32(5));  // the code, and never the address
  auto next = Connect();
  next->Send(U32(5) + U32(kAddress));
  EXPECT_TRUE(next->Quiet(100));  // served one at a time
  PassDeadline();
  EXPECT_TRUE(silent->Closed());
  EXPECT_EQ(next->Read(1 << 16), Framed("alice") + Framed("CN=DOM"));
}

TEST_F(DebugTraceTest, AClientThatNeverReadsHoldsThePortOnlyUntilItsDeadline) {
  Text big{std::string(32 << 20, 'x')};  // far more than the socket buffers hold
  trace_->Stop();
  trace_->WaitForThread();
  trace_ = std::make_unique<OxNimDebugTrace>(0);
  trace_->registerMeForPrintSelf(&big);
  ASSERT_TRUE(trace_->Open());
  ASSERT_TRUE(trace_->Start());

  auto stalled = Connect();
  // Requests 32 MiB of text and reads none of it, so the trace is held up in sending rather than
  // in receiving.
  stalled->Send(U32(1));
  auto next = Connect();
  next->Send(U32(5) + U32(kAddress));
  PassDeadline();
  EXPECT_EQ(next->Read(1 << 16), Framed("alice") + Framed("CN=DOM"));
}

TEST_F(DebugTraceTest, StopEndsAWaitingThreadAndListensOnLoopbackOnly) {
  const uint16_t port = trace_->GetBoundPort();
  const OxInetAddress outside = OxInetAddress::MyAddress();
  // A host that knows only its loopback address has no outside address to try.
  if (outside.GetIpAddress() != OxNimDebugTrace::kLoopback) {
    OxTcpSocket socket;
    EXPECT_THROW(socket.Connect(OxInetAddress(outside.GetIpAddress(), port), 2000), OxException);
  }
  trace_->Stop();
  // The limit turns a stuck thread into a failed check instead of a hanging test. TearDown stops
  // and waits once more, so both calls must tolerate repetition.
  EXPECT_TRUE(trace_->WaitForThread(10'000));
  EXPECT_EQ(trace_->GetBoundPort(), 0);
}

TEST(DebugTraceHost, HostOpenReportsAPortInUse) {
  OxNimDebugTrace first(0);
  ASSERT_TRUE(first.Open());
  uint16_t bound = 0;
  // The port is still held by the first trace, so no thread comes back and there is nothing to
  // delete; the third call succeeds and its thread belongs to the caller.
  OxThread* second = OxNimDebugTrace::HostOpen(first.GetBoundPort(), OxNimDebugTrace::kLoopback, nullptr, 0, &bound);
  EXPECT_EQ(second, nullptr);
  OxThread* third = OxNimDebugTrace::HostOpen(0, OxNimDebugTrace::kLoopback, nullptr, 0, &bound);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(bound, 0);
  EXPECT_EQ(OxNimDebugTrace::itself(), third);
  third->Stop();
  third->WaitForThread();
  delete third;
  EXPECT_EQ(OxNimDebugTrace::itself(), nullptr);
}

}  // namespace

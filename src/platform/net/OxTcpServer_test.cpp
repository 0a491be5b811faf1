/*
 * Runs a real server on the loopback interface and drives it with client sockets from the test
 * thread. The fixture starts a fresh server for each of its tests, whose factory builds echo
 * connections that report to a shared board. Those connections run on server threads, so the
 * board's mutex and condition variable carry their progress back to the test. Most checks follow
 * the same path: connect, exchange a number, stop the server, then compare thread and object
 * counts with those expected.
 */
#include "platform/net/OxTcpServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>

#include "platform/foundation/OxBStream.h"
#include "platform/log/OxLogger.h"

namespace {

// Port 0 lets the system choose a free port wherever this address is bound directly; the server
// ignores the port part.
const OxInetAddress kLoopback(0x7F000001, 0);
constexpr auto kBound = std::chrono::seconds(10);  // failure bound, never waited out on success

// Shared state of the test connections.
struct Board {
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  int destroyed = 0;
  int gate = 0;  // connections wait until this many have started
  void Started() {
    std::lock_guard<std::mutex> g(mutex);
    ++started;
    cv.notify_all();
  }
  // False after the time bound, so a connection that never starts fails a test instead of hanging
  // it.
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> l(mutex);
    return cv.wait_for(l, kBound, [&] { return started >= n; });
  }
  // With gate 0 the condition already holds and this returns at once. With a higher gate, set it
  // before the first client connects, because running connections read it.
  bool WaitGate() {
    std::unique_lock<std::mutex> l(mutex);
    return cv.wait_for(l, kBound, [&] { return started >= gate; });
  }
};

// Reads a 32-bit number and answers it plus one, until the peer closes.
class EchoConnection : public OxTcpConnection {
 public:
  EchoConnection(std::unique_ptr<OxTcpSocket> s, Board& b) : OxTcpConnection(std::move(s)), board_(b) {}
  // Counting here rather than at the end of Run proves that the server deleted the object, not
  // merely that its thread finished.
  ~EchoConnection() override {
    std::lock_guard<std::mutex> g(board_.mutex);
    ++board_.destroyed;
    board_.cv.notify_all();
  }
  void Run() override {
    board_.Started();
    // A gate that is not reached in time ends the link, so the waiting client sees an error and
    // not an endless block.
    if (!board_.WaitGate()) return;
    OxBStream stream(*socket_);
    for (;;) {
      uint32_t v = stream.ReadUInt32();  // throws at the peer's close; the server logs it
      stream.WriteUInt32(v + 1);
      stream.Flush();
    }
  }

 private:
  Board& board_;
};

class OxTcpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Taken before Start, so the accept thread is not part of the baseline and must be gone again
    // when ExpectNothingLeft compares.
    threadsBefore_ = OxThreadGroup::GetDefaultThreadGroup().GetRunningCount();
    server_ = std::make_unique<OxTcpServer>(0, 5, [this](std::unique_ptr<OxTcpSocket> s) {
      return std::make_unique<EchoConnection>(std::move(s), board_);
    });
    server_->SetBindAddress(kLoopback);
    ASSERT_TRUE(server_->Start()) << server_->GetLastError();
    ASSERT_NE(server_->GetPort(), 0);
  }
  std::unique_ptr<OxTcpSocket> Connect() {
    auto s = std::make_unique<OxTcpSocket>();
    s->Connect(OxInetAddress(0x7F000001, server_->GetPort()), 5000);
    return s;
  }
  static uint32_t Ask(OxTcpSocket& s, uint32_t v) {
    OxBStream stream(s);
    stream.WriteUInt32(v);
    // The request has to leave before the blocking read, since the other side answers only after
    // receiving it.
    stream.Flush();
    return stream.ReadUInt32();
  }
  // Call only after Stop: until then the accept thread still counts as running and live
  // connections are not yet destroyed.
  void ExpectNothingLeft() {
    EXPECT_EQ(OxThreadGroup::GetDefaultThreadGroup().GetRunningCount(), threadsBefore_);
    std::lock_guard<std::mutex> g(board_.mutex);
    EXPECT_EQ(board_.destroyed, board_.started);
  }

  // Members are destroyed in reverse order, so the server goes first and its connections can still
  // reach the board and the log capture while it stops.
  oxlm::diag::OxLogCaptureScope log_;
  Board board_;
  size_t threadsBefore_ = 0;
  std::unique_ptr<OxTcpServer> server_;
};

TEST_F(OxTcpServerTest, ServesSeveralClientsAtOnceAndStopsWithNoThreadLeft) {
  constexpr int kClients = 5;
  // A server that handled links one after another would stay at 1 of 5 started, and the first Ask
  // would fail once the gate timed out.
  board_.gate = kClients;  // no connection answers before all five run together
  std::vector<std::unique_ptr<OxTcpSocket>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect());
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(Ask(*clients[i], 100u * i), 100u * i + 1);
  EXPECT_EQ(server_->GetConnectionCount(), static_cast<size_t>(kClients));
  EXPECT_EQ(server_->GetAcceptedCount(), static_cast<uint64_t>(kClients));

  std::ostringstream self;
  server_->PrintSelf(self, 3);
  EXPECT_NE(self.str().find("live connections: 5"), std::string::npos) << self.str();
  EXPECT_NE(self.str().find("connection from 127.0.0.1:"), std::string::npos) << self.str();

  server_->Stop();  // connections are blocked reading their next request
  EXPECT_EQ(server_->GetConnectionCount(), 0u);
  ExpectNothingLeft();
  EXPECT_EQ(board_.destroyed, kClients);
  for (auto& c : clients) {
    char b;
    EXPECT_EQ(c->Read(&b, 1), 0u);  // the server closed every link
  }
}

TEST_F(OxTcpServerTest, ReleasesAConnectionWhenItsRunReturns) {
  auto client = Connect();
  EXPECT_EQ(Ask(*client, 1), 2u);
  client->Close();  // the connection's read throws and its Run ends
  {
    // Deletion happens on the accept thread some time after Close, hence the wait. The inner scope
    // frees the mutex afterwards; the second client's connection needs it in Started and would
    // otherwise block.
    std::unique_lock<std::mutex> l(board_.mutex);
    ASSERT_TRUE(board_.cv.wait_for(l, kBound, [&] { return board_.destroyed == 1; }));
  }
  EXPECT_EQ(server_->GetConnectionCount(), 0u);
  EXPECT_TRUE(log_.Sink().Contains("ended by exception"));  // the escaping exception is logged, not lost
  auto second = Connect();  // still accepting
  EXPECT_EQ(Ask(*second, 41), 42u);
  server_->Stop();
  ExpectNothingLeft();
}

TEST_F(OxTcpServerTest, CloseConnectionStopsOneLinkAndValidConnectionFollows) {
  board_.gate = 0;
  // Discards input until the socket is closed, then signals that Run got out of its read. It does
  // not touch the board, so the board's counters say nothing about it.
  struct Keep : OxTcpConnection {
    Keep(std::unique_ptr<OxTcpSocket> s, OxEvent& e) : OxTcpConnection(std::move(s)), ended(e) {}
    void Run() override {
      char b;
      while (socket_->Read(&b, 1) > 0) {
      }
      ended.Post();
    }
    OxEvent& ended;
  };
  OxEvent ended;
  // A connection handed in directly rather than accepted.
  OxTcpSocket listener(kLoopback);
  listener.Listen(1);
  OxTcpSocket peer;
  // Connecting before Accept works on one thread because the kernel completes the connection into
  // the listen queue.
  peer.Connect(OxInetAddress(0x7F000001, listener.GetLocalAddress().GetPort()), 5000);
  auto keep = std::make_unique<Keep>(listener.Accept(), ended);
  // Ownership moves into the server on the next line, so the raw pointer is kept as the key for
  // the later lookups.
  const OxTcpConnection* raw = keep.get();
  ASSERT_TRUE(server_->AddConnection(std::move(keep)));
  EXPECT_TRUE(server_->ValidConnection(raw));
  EXPECT_TRUE(server_->CloseConnection(raw));
  EXPECT_TRUE(ended.Wait(10'000));
  // Stop also joins the connection's thread, which must happen before the local event it refers to
  // goes out of scope.
  server_->Stop();
  // The object is deleted by now; the pointer may be compared but not dereferenced.
  EXPECT_FALSE(server_->ValidConnection(raw));
  EXPECT_FALSE(server_->CloseConnection(raw));
  EXPECT_EQ(OxThreadGroup::GetDefaultThreadGroup().GetRunningCount(), threadsBefore_);
}

TEST_F(OxTcpServerTest, RefusesConnectionsBeyondTheMaximum) {
  board_.gate = 0;
  server_->SetMaxConnections(1);
  auto first = Connect();
  // The answer proves that the first link is live and fills the only place before the second
  // client arrives.
  EXPECT_EQ(Ask(*first, 7), 8u);
  auto second = Connect();  // accepted by the kernel, then closed by the server
  char b;
  EXPECT_EQ(second->Read(&b, 1), 0u);
  EXPECT_EQ(server_->GetRejectedCount(), 1u);
  EXPECT_TRUE(log_.Sink().Contains("refused"));
  EXPECT_EQ(Ask(*first, 8), 9u);
  server_->Stop();
  ExpectNothingLeft();
}

TEST_F(OxTcpServerTest, StopBeforeAnyClientAndTwiceIsFine) {
  server_->Stop();
  server_->Stop();
  EXPECT_FALSE(server_->AddConnection(nullptr));
  OxTcpSocket late;
  // The server keeps its port number after Stop, so this aims at the listener that was just
  // closed.
  EXPECT_THROW(late.Connect(OxInetAddress(0x7F000001, server_->GetPort()), 5000), OxNetworkException);
  ExpectNothingLeft();
}

TEST(OxTcpServerBindTest, TakenPortGivesAClearError) {
  OxTcpServer first(0);
  first.SetBindAddress(kLoopback);
  // Binding alone occupies the port; the first server needs no accept thread for the second one to
  // collide with it.
  ASSERT_TRUE(first.Bind());
  oxlm::diag::OxLogCaptureScope log;
  OxTcpServer second(first.GetPort());
  second.SetBindAddress(kLoopback);
  EXPECT_FALSE(second.Start());
  EXPECT_NE(second.GetLastError().find("Address already in use"), std::string::npos) << second.GetLastError();
  EXPECT_EQ(second.GetPort(), 0);
}

}  // namespace

/*
 * Runs the communication framework end to end over loopback sockets, with its server and client
 * sides in one test process. In the fixture tests one instance serves as directory and the other
 * as host: a proxy looks a service up in the first, connects to the second, and gets answers and
 * notifications back over that connection. Other tests play one side by hand with raw sockets and
 * frames, to produce peers that are malformed, silent, slow or flooding. Time-outs are mostly
 * driven by a manual clock, so a deadline passes only when the test advances it. The instances,
 * the directory location, the resolver and the diagnostics hooks are shared by the whole process,
 * so tests put the location, resolver and hooks back when they end.
 */
#include "platform/comm/OxCommFramework.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/comm/OxCommChannel.h"
#include "platform/comm/OxCommSocket.h"
#include "platform/comm/OxCommTestService.h"
#include "platform/foundation/OxClock.h"
#include "platform/net/OxDnsCache.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// The CA instance plays the policy server's directory, the main instance hosts the
// echo service; proxies find it through the directory.
class FrameworkPair : public ::testing::Test {
 protected:
  // The order matters. Settings, role and port are set before Open. Port 0 lets the system pick a
  // free port, so the directory's address is known only after it has opened, and SetLocation must
  // publish it before the host or a proxy needs the directory.
  void SetUp() override {
    OxConnectionSettings quick;
    quick.methodTimeoutSeconds = 5;
    directory_.SetConnectionSettings(quick);
    host_.SetConnectionSettings(quick);
    directory_.SetDirectoryHost(true);
    directory_.SetPort(0);
    ASSERT_EQ(directory_.Open(), 0u);
    OxConfigServiceProxy::SetLocation(OxCommFormatHostPort(kLoopback, directory_.GetBoundPort()));
    host_.SetPort(0);
    ASSERT_EQ(host_.Open(), 0u);
  }
  // Closes in the reverse order of opening, so the directory is still there while the host goes
  // down. The fixture only refers to the instances, so the directory role and the location would
  // otherwise carry over into the next test.
  void TearDown() override {
    host_.Close();
    directory_.Close();
    directory_.SetDirectoryHost(false);
    OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation);
  }
  OxCommFrameworkBase& host_ = OxCommFrameworks::Get(false);
  OxCommFrameworkBase& directory_ = OxCommFrameworks::Get(true);
};

class RecordingCallback : public OxCallback {
 public:
  // Keeps only the latest notification. The framework calls this on a thread of its own while the
  // test reads the fields, hence the mutex here and in the getters. Without data the status is -1,
  // which differs from the 0 and 1 reported for connections.
  void Notify(const OxWString& path, OxData* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    changed_ = data != nullptr ? data->changedPath : OxWString();
    status_ = data != nullptr ? data->status : -1;
    thread_ = std::this_thread::get_id();
    // Posted after the fields are set, so a test that comes back from Wait reads the values of
    // this notification or a later one.
    event_.Post();
  }
  // Gives false after 10 s, so a notification that never comes fails the test instead of hanging
  // it.
  bool Wait() { return event_.Wait(10'000); }
  OxWString changed() { std::lock_guard<std::mutex> l(mutex_); return changed_; }
  OxWString path() { std::lock_guard<std::mutex> l(mutex_); return path_; }
  int status() { std::lock_guard<std::mutex> l(mutex_); return status_; }
  std::thread::id thread() { std::lock_guard<std::mutex> l(mutex_); return thread_; }
  void Reset() { event_.Reset(); }

 private:
  std::mutex mutex_;
  OxWString path_, changed_;
  int status_ = -1;
  std::thread::id thread_;
  OxEvent event_;
};

TEST_F(FrameworkPair, CallAndNotificationAcrossInstances) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  OxEchoProxy proxy;

  OxWString answer;
  // The letter outside ASCII shows that text survives the trip over the wire in both directions.
  EXPECT_EQ(proxy.Echo(u"Jörg", answer), 0u);
  EXPECT_EQ(answer, u"echo:Jörg");
  EXPECT_EQ(proxy.Echo(u"fail", answer), 0x12345678u);  // a service's own code passes unchanged

  RecordingCallback changes;
  ASSERT_EQ(proxy.RegisterCallback(u"/A/", &changes), 0u);
  // The first path is the one registered, the second the one that changed; the callback must be
  // told both, as the checks below show.
  service.Announce(u"/A/", u"/A/B");
  ASSERT_TRUE(changes.Wait());
  EXPECT_EQ(changes.path(), u"/A/");
  EXPECT_EQ(changes.changed(), u"/A/B");
  EXPECT_NE(changes.thread(), std::this_thread::get_id());

  ASSERT_EQ(proxy.DeregisterCallback(u"/A/", &changes), 0u);
  // The first deregistration removed the pair, so repeating it must give its own code and not pass
  // as a success.
  EXPECT_EQ(proxy.DeregisterCallback(u"/A/", &changes), OxCommCode::kCallbackNotRegistered);
  EXPECT_EQ(service.Close(), 0u);
}

TEST_F(FrameworkPair, GenericHandling) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  OxEchoProxy proxy;
  int version = 0;
  EXPECT_EQ(proxy.GetVersion(version), 0u);
  EXPECT_EQ(version, 7);
  EXPECT_EQ(proxy.Reload(), 0u);
  // An unknown method gets the framework code and nothing after it.
  OxCommStream body, reply;
  // The echo method is requested as "Echo1" elsewhere in these tests, so plain "Echo" names no
  // method. SendRequest still gives 0 because the exchange itself worked; the refusal is the first
  // value in the reply.
  body << "Echo";
  ASSERT_EQ(proxy.SendRequest(OxMessageType::kCall, body, reply), 0u);
  uint32_t code = 0;
  reply >> code;
  EXPECT_EQ(code, OxCommCode::kUnknownMethod);
  EXPECT_EQ(reply.Remaining(), 0u);
  // What a proxy cannot do.
  EXPECT_EQ(proxy.Open(), OxCommCode::kNotAvailableOnProxy);
  EXPECT_EQ(proxy.Install(), OxCommCode::kNotAvailableOnProxy);
  EXPECT_FALSE(proxy.IsLocal());
  // The framework's own codes must be told apart from a service's, such as the 0x12345678 that
  // Echo gives for "fail".
  EXPECT_TRUE(OxCommCode::IsFrameworkCode(OxCommCode::kUnknownMethod));
  EXPECT_FALSE(OxCommCode::IsFrameworkCode(0x12345678u));
}

TEST_F(FrameworkPair, ConnectionCallbackReportsStatusOne) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  OxEchoProxy proxy;
  RecordingCallback connection;
  // The path "Connection" subscribes to the state of the proxy's connection and not to changes in
  // the service. The call below makes sure there is a connection to report.
  ASSERT_EQ(proxy.RegisterCallback(u"Connection", &connection), 0u);
  int version = 0;
  ASSERT_EQ(proxy.GetVersion(version), 0u);
  ASSERT_TRUE(connection.Wait());
  EXPECT_EQ(connection.status(), 1);
  // Registered while connected: told at once, on a framework thread.
  RecordingCallback late;
  ASSERT_EQ(proxy.RegisterCallback(u"Connection", &late), 0u);
  ASSERT_TRUE(late.Wait());
  EXPECT_EQ(late.status(), 1);
  EXPECT_NE(late.thread(), std::this_thread::get_id());
  EXPECT_EQ(proxy.DeregisterCallback(u"Connection", &late), 0u);
  EXPECT_EQ(proxy.DeregisterCallback(u"Connection", &connection), 0u);
}

// Runs `body` and gives it `limit` to finish. A body that deadlocks cannot be joined
// or freed, so the test program ends at once with a failure instead of hanging.
template <class Body>
void RunBounded(const char* what, Body body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The async launch policy forces a thread of its own. A deferred body would not start until get,
  // and wait_for could never report it ready.
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not finish within %lld s (deadlock)\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // Returning or throwing would not help here: the future of std::async waits for its body when
    // it is destroyed, so a deadlocked body would block that too. _Exit skips destructors and exit
    // handlers, which is why stderr is flushed by hand before it.
    std::_Exit(1);
  }
  // Passes on an exception thrown by the body, which would otherwise be lost.
  done.get();
}

class NoOpCallback : public OxCallback {
 public:
  void Notify(const OxWString&, OxData*) override {}
};

// A change callback that registers and deregisters on its own proxy while another
// thread does the same: the agent's configuration callback rebuilds objects that
// register callbacks.
class ReRegisteringCallback : public OxCallback {
 public:
  explicit ReRegisteringCallback(OxEchoProxy& proxy) : proxy_(proxy) {}
  // Signals that it is running, then registers, deregisters and calls on its proxy from inside the
  // notification. The results go into atomics because the test thread reads them, and done is
  // posted last so they are complete by then.
  void Notify(const OxWString&, OxData*) override {
    inside.Post();
    // Give the other thread time to get into its registration.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    NoOpCallback extra;
    // The callback lives on this stack frame, so it has to be deregistered before Notify returns.
    // If the registration fails, the second half is skipped and the result is false.
    registered = proxy_.RegisterCallback(u"/B/", &extra) == 0 && proxy_.DeregisterCallback(u"/B/", &extra) == 0;
    OxWString answer;
    // The dispatch thread is busy with this notification, so the answer to the call must arrive
    // without its help.
    called = proxy_.Echo(u"from the callback", answer) == 0 && answer == u"echo:from the callback";
    done.Post();
  }
  OxEvent inside, done;
  std::atomic<bool> registered{false}, called{false};

 private:
  OxEchoProxy& proxy_;
};

TEST_F(FrameworkPair, ACallbackThatRegistersOnItsProxyWhileAnotherThreadDoesSoDoesNotDeadlock) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  OxEchoProxy proxy;
  ReRegisteringCallback callback(proxy);
  ASSERT_EQ(proxy.RegisterCallback(u"/A/", &callback), 0u);
  // The overlap is built in steps: Announce starts the callback, the callback posts inside and
  // sleeps 100 ms, the other thread registers /C/ in that time, and then the callback registers
  // /B/. The 30 s waits are shorter than the 60 s limit, so a missing event shows up as a failed
  // check first.
  RunBounded("registering from a callback and another thread", [&] {
    std::thread other([&] {
      // A failed ASSERT leaves only this lambda, so the thread still ends and can be joined.
      ASSERT_TRUE(callback.inside.Wait(30'000));
      NoOpCallback mine;
      EXPECT_EQ(proxy.RegisterCallback(u"/C/", &mine), 0u);
      EXPECT_EQ(proxy.DeregisterCallback(u"/C/", &mine), 0u);
    });
    service.Announce(u"/A/", u"/A/x");
    EXPECT_TRUE(callback.done.Wait(30'000));
    other.join();
    EXPECT_EQ(proxy.DeregisterCallback(u"/A/", &callback), 0u);
  });
  EXPECT_TRUE(callback.registered);
  EXPECT_TRUE(callback.called);
}

TEST_F(FrameworkPair, ConcurrentCallsOnOneSharedProxyEachGetTheirOwnAnswer) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  OxEchoProxy proxy;
  std::atomic<int> wrong{0};
  RunBounded("concurrent calls", [&] {
    std::vector<std::thread> callers;
    // Eight threads make 50 calls each, 400 in all, through the same proxy.
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      callers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // The text is unique to a thread and a round, such as "3/17", so an answer handed to the
          // wrong caller shows up as a mismatch.
          const OxWString text = makeWideString(std::to_string(t) + "/" + std::to_string(i));
          OxWString answer;
          if (proxy.Echo(text, answer) != 0 || answer != OxWString(u"echo:") + text) ++wrong;
        }
      });
    }
    for (auto& c : callers) c.join();
  });
  EXPECT_EQ(wrong, 0);
}

TEST_F(FrameworkPair, ServiceNotRegisteredAnywhere) {
  // No service was opened in this test, so the directory has no entry to give and the lookup
  // itself must fail.
  OxEchoProxy proxy;
  OxWString answer;
  EXPECT_EQ(proxy.Echo(u"x", answer), OxCommCode::kServiceNotFound);
}

class ConnectedCallback : public OxCallback {
 public:
  // Coming up and going down post separate events, so a test can wait for one change of state
  // without being woken by the other. A call without data is ignored.
  void Notify(const OxWString&, OxData* data) override {
    if (data != nullptr && data->status == 1) up.Post();
    if (data != nullptr && data->status == 0) down.Post();
  }
  OxEvent up;
  OxEvent down;
};

TEST_F(FrameworkPair, SubscriptionSurvivesAHostRestart) {
  RecordingCallback changes;  // outlive the proxy that may still deliver to them
  ConnectedCallback connection;
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  OxEchoProxy proxy;
  ASSERT_EQ(proxy.RegisterCallback(u"/A/", &changes), 0u);
  ASSERT_EQ(proxy.RegisterCallback(u"Connection", &connection), 0u);
  ASSERT_TRUE(connection.up.Wait(10'000));

  // Read before Close, because the host has to come back at the same port: the proxy is not told a
  // new address, and only the host instance is reopened, not the service.
  const uint16_t port = host_.GetBoundPort();
  host_.Close();  // drops every connection and the remote subscriptions with them
  // Events arrive in order: once the loss is reported, no status 1 of the first
  // connection (it may have been told twice) is still on its way.
  ASSERT_TRUE(connection.down.Wait(10'000));
  // Clears the event left by the first connection. Otherwise the wait below would succeed at once,
  // before the subscription has been renewed.
  connection.up.Reset();
  host_.SetPort(port);
  ASSERT_EQ(host_.Open(), 0u);
  OxWString answer;
  ASSERT_EQ(proxy.Echo(u"x", answer), 0u);  // reconnects
  // The connection callback runs after the subscriptions were sent again.
  ASSERT_TRUE(connection.up.Wait(10'000));
  service.Announce(u"/A/", u"/A/C");
  ASSERT_TRUE(changes.Wait());
  EXPECT_EQ(changes.changed(), u"/A/C");
  host_.SetPort(0);
}

// Raw bytes against an open instance.
class RawClient {
 public:
  // Connect can give no socket, so check ok() before using anything else here; the other methods
  // use the socket without looking.
  explicit RawClient(uint16_t port) : socket_(OxCommSocket::Connect(kLoopback, port, 2000)) {}
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program. A partial send counts as a failure.
    return ::send(Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Closes only the sending half: the server sees the end of the input but can still send an
  // answer back.
  void FinishSending() { ::shutdown(Fd(), SHUT_WR); }
  // 1 frame, 0 clean close, -1 broken
  int Read(OxMessage& m) { return ReadableWithin(10'000) ? socket_->ReadFrame(m) : -1; }
  bool ok() const { return socket_ != nullptr; }
  // True when an answer or the end of the connection is there to read.
  bool ReadableWithin(int millis) {
    // poll reports POLLIN for waiting bytes and also at the end of the stream, so a closed
    // connection counts as readable; the read that follows tells the two apart.
    pollfd p{Fd(), POLLIN, 0};
    return ::poll(&p, 1, millis) > 0;
  }
  // True once the server closed its end (read side and all).
  bool PeerClosedWithin(int millis) {
    pollfd p{Fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, millis) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  void Close() { socket_->Shutdown(); }
  int Fd() { return socket_->GetFd(); }

 private:
  std::shared_ptr<OxCommSocket> socket_;
};

// Writes a number with its highest byte first, as the length in front of a frame and the magic are
// sent. For example 1000, which is 0x3E8, becomes 00 00 03 E8.
std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24); s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8); s[3] = static_cast<char>(v);
  return s;
}

TEST_F(FrameworkPair, GarbageFramesCloseOrAnswerAndTheServerGoesOn) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  const uint16_t port = host_.GetBoundPort();
  // The code matters only where an answer is expected. The unknown type and the short body use the
  // default; the missing service names its own code.
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;  // an error answer rather than a closed connection
    uint32_t code = OxCommCode::kProtocolError;
  };
  OxMessage unknownType;
  unknownType.id = 9;
  unknownType.type = 99;
  OxMessage shortBody;
  shortBody.id = 10;
  shortBody.type = static_cast<uint32_t>(OxMessageType::kRegisterCallback);
  shortBody.to.service = "OxEcho";
  shortBody.body << uint32_t{1};  // the path is missing
  OxMessage longName;
  longName.type = static_cast<uint32_t>(OxMessageType::kCall);
  // The name is too long for a frame header, though the frame's length is correct, and the server
  // is expected to close without an answer.
  longName.to.service = std::string(300, 's');
  OxMessage noStub;
  noStub.id = 11;
  noStub.type = static_cast<uint32_t>(OxMessageType::kCall);
  noStub.to.service = "OxNoSuchService";
  // In the table the length does not count its own four bytes. "truncated frame" announces 100
  // bytes and brings 3; "bad magic" has a correct length of 8 but the wrong first bytes; "header
  // cut short" has 6, the magic and two more. Those with a readable header get an error answer,
  // apart from the overlong name.
  const Case cases[] = {
      {"absurd length", Be32(0xFFFFFFFFu) + "xxxx", false},
      {"service name too long", longName.ToFrame(), false},
      {"just over the limit", Be32(OxMessage::kMaxFrameBytes + 1), false},
      {"truncated frame", Be32(100) + "abc", false},
      {"bad magic", Be32(8) + std::string(8, 'z'), false},
      {"header cut short", Be32(6) + Be32(OxMessage::kMagic) + "ab", false},
      {"unknown type", unknownType.ToFrame(), true},
      {"short body", shortBody.ToFrame(), true},
      {"no such service", noStub.ToFrame(), true, OxCommCode::kServiceNotFound},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.bytes));
    // Ends the input, so the server learns at once that the missing part of a truncated frame will
    // not come, instead of waiting for it until the time-out.
    client.FinishSending();
    OxMessage answer;
    const int r = client.Read(answer);
    if (c.answered) {
      ASSERT_EQ(r, 1);
      EXPECT_EQ(answer.type, static_cast<uint32_t>(OxMessageType::kError));
      uint32_t code = 0;
      answer.body >> code;
      EXPECT_EQ(code, c.code);
    } else {
      // A clean close and a broken connection are both accepted. TCP usually resets a connection
      // that is closed with unread bytes, so which one the client sees depends on how much the
      // server had read.
      EXPECT_NE(r, 1);
    }
  }
  // A peer that stops in the middle of a frame and stays connected holds only its own
  // connection.
  RawClient stalled(port);
  // Announces 1000 bytes and sends 7, then stays open while the proxy below makes a normal call.
  ASSERT_TRUE(stalled.Send(Be32(1000) + "partial"));
  OxEchoProxy proxy;
  OxWString answer;
  EXPECT_EQ(proxy.Echo(u"still there", answer), 0u);
}

TEST_F(FrameworkPair, AFrameThatStopsHalfwayIsGivenUpAfterTheMethodTimeOut) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  // From here OxClock moves only by Advance, while the poll inside RawClient still waits in real
  // time.
  OxManualClockScope clock;
  RawClient stalled(host_.GetBoundPort());
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(stalled.Send(Be32(1000) + "partial"));
  // The server starts the frame's deadline when its first bytes arrive; keep moving the
  // clock past the method time-out (5 s here) until it closes the connection.
  bool closed = false;
  // At most 400 rounds of 50 ms, about 20 s of real time. Each step is 1 ms more than the
  // time-out, so one step is enough once the server has started the deadline; earlier steps are
  // lost, hence the loop.
  for (int round = 0; round < 400 && !closed; ++round) {
    OxClock::Advance(5'001);
    closed = stalled.ReadableWithin(50);
  }
  ASSERT_TRUE(closed);
  OxMessage answer;
  EXPECT_NE(stalled.Read(answer), 1);  // closed, not answered
}

TEST_F(FrameworkPair, IdleConnectionsCannotLockOutRealCallers) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  OxEchoProxy early;  // a persistent caller from before the flood
  RecordingCallback changes;
  ASSERT_EQ(early.RegisterCallback(u"/A/", &changes), 0u);
  std::vector<std::unique_ptr<RawClient>> idle;
  // Opens 44 connections more than the server's maximum and keeps them in the vector, so that none
  // of them closes by itself.
  for (size_t i = 0; i < OxCommFrameworkBase::kMaxConnections + 44; ++i) {
    idle.push_back(std::make_unique<RawClient>(host_.GetBoundPort()));
    ASSERT_TRUE(idle.back()->ok());
  }
  // Give the server time to accept them all: the last one's connection is up once a
  // request on it is answered.
  ASSERT_TRUE(idle.back()->Send(OxMessage{}.ToFrame()));
  OxMessage answer;
  EXPECT_EQ(idle.back()->Read(answer), 1);

  // A caller that arrives after the flood must still get in, and the subscription made before it
  // must still deliver.
  OxEchoProxy late;
  OxWString text;
  EXPECT_EQ(late.Echo(u"after the flood", text), 0u);
  EXPECT_EQ(text, u"echo:after the flood");
  service.Announce(u"/A/", u"/A/x");
  ASSERT_TRUE(changes.Wait());
  EXPECT_EQ(changes.changed(), u"/A/x");
  EXPECT_EQ(early.Echo(u"still", text), 0u);
}

TEST_F(FrameworkPair, AConnectionWithoutAFirstRequestIsClosedAfterItsDeadline) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  OxManualClockScope clock;
  // A persistent proxy with nothing to ask (a connection callback only) must stay.
  OxEchoProxy waiting;
  ConnectedCallback connection;
  ASSERT_EQ(waiting.RegisterCallback(u"Connection", &connection), 0u);
  ASSERT_TRUE(connection.up.Wait(10'000));
  RawClient silent(host_.GetBoundPort());
  ASSERT_TRUE(silent.ok());
  bool closed = false;
  for (int round = 0; round < 400 && !closed; ++round) {
    // Quarter steps pass the deadline within a few rounds and still give the server real time to
    // act between them.
    OxClock::Advance(OxCommFrameworkBase::kFirstRequestMillis / 4);
    closed = silent.ReadableWithin(50);
  }
  ASSERT_TRUE(closed);
  OxMessage answer;
  EXPECT_NE(silent.Read(answer), 1);
  // This proxy was connected before the silent client, so at least as much clock time has passed
  // for it. If the deadline applied to it, it would have been closed as well.
  EXPECT_FALSE(connection.down.Posted());
  EXPECT_TRUE(waiting.IsConnected());
  EXPECT_EQ(waiting.DeregisterCallback(u"Connection", &connection), 0u);
}

// Sends one request on a connection of its own (to the host, or with an empty
// service to the directory) and gives the transport code or the answer's first code.
uint32_t RequestCode(const std::string& service, OxMessageType type, const OxCommStream& body) {
  OxCommChannel channel(OxCommFrameworks::Get(false), service, nullptr);
  OxCommStream reply;
  const uint32_t r = channel.Call(type, body, reply);
  // The two kinds of failure stay distinguishable. A request whose connection is closed without an
  // answer ends here with a transport code such as kNotConnected; one that is read and refused
  // gives 0 here and has its code, such as kBadArgument, in the reply.
  if (r != 0) return r;
  uint32_t code = 0;
  reply >> code;
  return code;
}

TEST_F(FrameworkPair, EveryRequestFieldIsBounded) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  using L = std::string;
  // The argument is UTF-16, so it takes two bytes for each unit asked for.
  const auto echo = [](size_t units) {
    OxCommStream b;
    b << "Echo1" << OxWString(std::u16string(units, u'x'));
    return b;
  };
  // The body of a subscription is its id followed by the path.
  const auto subscribe = [](size_t units) {
    OxCommStream b;
    b << uint32_t{1} << OxWString(std::u16string(units, u'/'));
    return b;
  };
  // The body of a directory entry is name, host, port and a 32-bit number; only the lengths of the
  // first two vary here.
  const auto stub = [](size_t nameBytes, size_t hostBytes) {
    OxCommStream b;
    b << L(nameBytes, 'n') << L(hostBytes, '1') << uint16_t{1} << int32_t{1};
    return b;
  };
  // The bound is in bytes and the text in two-byte units, so half the bound is the longest
  // argument that still fits.
  const size_t fieldUnits = OxCommLimits::kMaxRequestFieldBytes / 2;
  struct Case {
    const char* name;
    std::string service;
    OxMessageType type;
    OxCommStream body;
    uint32_t expected;
  };
  // The cases come in steps: exactly at a bound gives 0, one unit or byte beyond it gives
  // kBadArgument, and a request too big for a whole frame loses the connection, seen as
  // kNotConnected. The callback path of 4 << 20 units is 8 MiB and falls into the last group.
  const Case cases[] = {
      {"argument at the field bound", "OxEcho", OxMessageType::kCall, echo(fieldUnits), 0},
      {"argument beyond the field bound", "OxEcho", OxMessageType::kCall, echo(fieldUnits + 1),
       OxCommCode::kBadArgument},
      {"request beyond the frame bound", "OxEcho", OxMessageType::kCall,
       echo(OxCommLimits::kMaxRequestFrameBytes / 2 + 1), OxCommCode::kNotConnected},
      {"callback path at its bound", "OxEcho", OxMessageType::kRegisterCallback,
       subscribe(OxCommLimits::kMaxCallbackPathUnits), 0},
      {"callback path beyond its bound", "OxEcho", OxMessageType::kRegisterCallback,
       subscribe(OxCommLimits::kMaxCallbackPathUnits + 1), OxCommCode::kBadArgument},
      {"8 MiB callback path", "OxEcho", OxMessageType::kRegisterCallback, subscribe(4u << 20),
       OxCommCode::kNotConnected},
      {"stub name beyond its bound", "", OxMessageType::kRegisterStub,
       stub(OxCommLimits::kMaxServiceNameBytes + 1, 9), OxCommCode::kBadArgument},
      {"stub host beyond its bound", "", OxMessageType::kRegisterStub, stub(8, OxCommLimits::kMaxHostBytes + 1),
       OxCommCode::kBadArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestCode(c.service, c.type, c.body), c.expected) << c.name;
  }
}

TEST_F(FrameworkPair, OnePeerHoldsABoundedNumberOfSubscriptionsAndDirectoryEntries) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  // The limits are counted per peer, so one channel to the service and one to the directory stay
  // open for the whole loops; a new connection for each request would never reach them.
  OxCommChannel toService(OxCommFrameworks::Get(false), "OxEcho", nullptr);
  OxCommChannel toDirectory(OxCommFrameworks::Get(false), "", nullptr);
  const auto call = [](OxCommChannel& ch, OxMessageType type, const OxCommStream& body) {
    OxCommStream reply;
    uint32_t code = ch.Call(type, body, reply);
    if (code == 0) reply >> code;
    return code;
  };
  for (uint32_t id = 1; id <= OxCommLimits::kMaxSubscriptionsPerPeer + 1; ++id) {
    OxCommStream b;
    b << id << OxWString(u"/P/");
    // Ids from 1 up to the limit are accepted and the one after it is refused. The path stays the
    // same, so it is the registrations that count and not different paths.
    const uint32_t expected = id <= OxCommLimits::kMaxSubscriptionsPerPeer ? 0 : OxCommCode::kBadArgument;
    ASSERT_EQ(call(toService, OxMessageType::kRegisterCallback, b), expected) << id;
  }
  for (size_t i = 1; i <= OxCommLimits::kMaxDirectoryEntriesPerPeer + 1; ++i) {
    OxCommStream b;
    // A new name each time, such as OxStub1 and OxStub2, makes each request a further entry.
    b << "OxStub" + std::to_string(i) << std::string("127.0.0.1") << uint16_t{1} << int32_t{1};
    const uint32_t expected = i <= OxCommLimits::kMaxDirectoryEntriesPerPeer ? 0 : OxCommCode::kBadArgument;
    ASSERT_EQ(call(toDirectory, OxMessageType::kRegisterStub, b), expected) << i;
  }
}

// A subscriber on a raw connection: it registers under /A/ and then reads only as
// fast as its test lets it.
OxMessage RawSubscription(const char* path) {
  OxMessage m;
  m.id = 1;
  m.type = static_cast<uint32_t>(OxMessageType::kRegisterCallback);
  m.to.service = "OxEcho";
  // The id is chosen by the subscriber and comes first, before the path.
  m.body << uint32_t{1} << OxWString(makeWideString(path));
  return m;
}

TEST_F(FrameworkPair, ASlowSubscriberCostsNeitherTheSetterNorOtherSubscribers) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  // The manual clock stands still until the end: no deadline can pass before, so a
  // setter that waited for the slow subscriber would wait for good.
  OxManualClockScope clock;
  RawClient slow(host_.GetBoundPort());
  ASSERT_TRUE(slow.Send(RawSubscription("/A/").ToFrame()));
  OxMessage answer;
  // Waits for the answer to the registration, so the slow client is subscribed before the first
  // announcement.
  ASSERT_EQ(slow.Read(answer), 1);
  OxEchoProxy quick;
  RecordingCallback changes;
  ASSERT_EQ(quick.RegisterCallback(u"/A/", &changes), 0u);

  // The slow one takes a byte now and then: each single send makes progress, so only
  // a bound on the whole notification can end it. Later it drains what is left and
  // tells whether the server ended the connection.
  std::atomic<bool> slowly{true}, stopReading{false}, ended{false};
  std::thread reader([&] {
    std::vector<char> b(64 * 1024);
    while (!stopReading) {
      // The short wait brings the loop back to stopReading at least every 100 ms when nothing
      // arrives.
      if (!slow.ReadableWithin(100)) continue;
      // One byte and then a pause of 1 ms is at most about 1000 bytes a second, far slower than
      // the setter produces them.
      const ssize_t n = ::recv(slow.Fd(), b.data(), slowly ? 1 : b.size(), 0);
      if (n <= 0) {
        // Only an orderly end of the stream counts as ended; after an error the flag stays false.
        ended = n == 0;
        return;
      }
      if (slowly) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // More than the socket buffers hold, less than a subscriber may have waiting.
  const OxWString big(std::u16string(64 * 1024, u'x'));
  auto setter = std::async(std::launch::async, [&] {
    // One text is 64 * 1024 units of two bytes, 128 KiB, so 56 of them make 7 MiB.
    for (int i = 0; i < 56; ++i) service.Announce(u"/A/", big);
    service.Announce(u"/A/", u"/A/last");
  });
  const bool setterDone = setter.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(setterDone) << "the setter waited for a slow subscriber";
  bool othersTold = false;
  for (int i = 0; i < 3000 && !othersTold; ++i) {
    // The callback keeps only its latest path and this one is announced last, so seeing it means
    // the quick subscriber has got through the big ones. The loop gives it about 30 s.
    othersTold = changes.changed() == u"/A/last";
    if (!othersTold) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(othersTold);
  // Past a notification's deadline the slow subscriber loses its connection.
  for (int round = 0; round < 8; ++round) {
    // Eight quarter steps add up to two full deadlines, with real time in between for the server
    // to notice them.
    OxClock::Advance(OxCommPeer::kNotifyDeadlineMillis / 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // What was already sent lies before the end of the stream, so the reader has to go through it at
  // full speed to reach the close.
  slowly = false;
  for (int i = 0; i < 400 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ended) << "the slow subscriber kept its connection";
  stopReading = true;
  reader.join();
  // The slow connection goes first, so that a setter still held up by it can finish before the
  // wait. The setter uses the service, which must not be destroyed under it.
  slow.Close();
  setter.wait();
  EXPECT_EQ(quick.DeregisterCallback(u"/A/", &changes), 0u);
}

TEST_F(FrameworkPair, TwoRegistrationsOfOneNameBothStayReachable) {
  // Two processes announce "OxTwice" on their own connections to the directory.
  auto first = std::make_unique<OxCommChannel>(OxCommFrameworks::Get(false), "", nullptr);
  auto second = std::make_unique<OxCommChannel>(OxCommFrameworks::Get(false), "", nullptr);
  // The two requests differ in layout: a registration carries name, host, port and a number, a
  // deregistration only name and port.
  const auto announce = [](OxCommChannel& ch, OxMessageType type, uint16_t port) {
    OxCommStream body, reply;
    body << "OxTwice";
    if (type == OxMessageType::kRegisterStub) body << std::string("127.0.0.1");
    body << port;
    if (type == OxMessageType::kRegisterStub) body << int32_t{1};
    uint32_t code = ch.Call(type, body, reply);
    if (code == 0) reply >> code;
    return code;
  };
  // Gives -1 when the directory cannot be reached, 0 when it knows no such name, and otherwise the
  // port. A new connection each time keeps the question apart from the channels that registered.
  const auto lookup = [] {
    OxCommChannel ch(OxCommFrameworks::Get(false), "", nullptr);
    OxCommStream body, reply;
    body << "OxTwice";
    uint32_t code = ch.Call(OxMessageType::kLookup, body, reply);
    if (code != 0) return -1;
    reply >> code;
    if (code != 0) return 0;
    std::string host;
    uint16_t port = 0;
    reply >> host >> port;
    return static_cast<int>(port);
  };
  ASSERT_EQ(announce(*first, OxMessageType::kRegisterStub, 1001), 0u);
  ASSERT_EQ(announce(*second, OxMessageType::kRegisterStub, 1002), 0u);
  // With two entries under one name the later registration is the one given out.
  EXPECT_EQ(lookup(), 1002);
  second.reset();  // the second process ends: the first is still reachable
  bool firstAgain = false;
  // The directory learns of the closed connection only after a moment, so the lookup is repeated
  // for 4 s or more instead of being checked once.
  for (int i = 0; i < 200 && !firstAgain; ++i) {
    firstAgain = lookup() == 1001;
    if (!firstAgain) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(firstAgain);
  // A deregistration removes only the caller's own entry.
  second = std::make_unique<OxCommChannel>(OxCommFrameworks::Get(false), "", nullptr);
  ASSERT_EQ(announce(*second, OxMessageType::kRegisterStub, 1002), 0u);
  ASSERT_EQ(announce(*second, OxMessageType::kDeregisterStub, 1002), 0u);
  EXPECT_EQ(lookup(), 1001);
  ASSERT_EQ(announce(*first, OxMessageType::kDeregisterStub, 1001), 0u);
  EXPECT_EQ(lookup(), 0);
}

TEST_F(FrameworkPair, ASubscriberThatLetsTooMuchPileUpLosesItsConnection) {
  OxEchoService service;
  ASSERT_EQ(service.Open(), 0u);
  OxManualClockScope clock;  // no deadline passes: only the amount waiting counts
  RawClient idle(host_.GetBoundPort());
  ASSERT_TRUE(idle.Send(RawSubscription("/A/").ToFrame()));
  OxMessage answer;
  ASSERT_EQ(idle.Read(answer), 1);
  const OxWString big(std::u16string(64 * 1024, u'x'));
  // One text is 128 KiB, so the division gives three times the queue's bound and the extra 64
  // texts add 8 MiB. The surplus is there because the socket buffers take some of the bytes before
  // the queue starts to fill.
  const size_t count = 3 * OxCommPeer::kMaxQueuedNotificationBytes / (big.size() * 2) + 64;
  for (size_t i = 0; i < count; ++i) service.Announce(u"/A/", big);
  // Whatever was sent before the cut is still there to read; then the connection ends.
  std::vector<char> b(256 * 1024);
  bool ended = false;
  size_t total = 0;
  for (int i = 0; i < 2000 && !ended; ++i) {
    if (!idle.ReadableWithin(10'000)) break;
    const ssize_t n = ::recv(idle.Fd(), b.data(), b.size(), 0);
    // Here an error counts as the end too, because only the loss of the connection matters.
    ended = n <= 0;
    if (n > 0) total += static_cast<size_t>(n);
  }
  EXPECT_TRUE(ended) << total << " bytes read and the connection is still open";
  // The text of all announcements alone would be count * 128 KiB, so a smaller total shows that
  // the server stopped before sending them all.
  EXPECT_LT(total, count * big.size() * 2);
}

TEST(OxCommChannel, PeerDownGivesNotConnected) {
  auto listener = OxCommSocket::Listen(kLoopback, 0, 1);
  ASSERT_TRUE(listener);
  // Listening briefly on port 0 finds a port that was free a moment ago; closing the listener then
  // makes a connection attempt there fail.
  const uint16_t port = listener->LocalPort();
  listener.reset();  // nothing listens there any more
  OxConfigServiceProxy::SetLocation(OxCommFormatHostPort(kLoopback, port));
  OxCommChannel channel(OxCommFrameworks::Get(false), "", nullptr);
  OxCommStream reply;
  EXPECT_EQ(channel.Call(OxMessageType::kVersion, OxCommStream(), reply), OxCommCode::kNotConnected);
  OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation);
}

TEST(OxCommChannel, SilentPeerTimesOutWithinTheMethodTimeOut) {
  auto listener = OxCommSocket::Listen(kLoopback, 0, 4);  // accepts (backlog), never answers
  ASSERT_TRUE(listener);
  OxConfigServiceProxy::SetLocation(OxCommFormatHostPort(kLoopback, listener->LocalPort()));
  OxManualClockScope clock;
  OxCommChannel channel(OxCommFrameworks::Get(false), "", nullptr);
  uint32_t result = 0;
  // Call blocks until the time-out, so it runs on its own thread while this one moves the clock.
  // The result needs no lock because it is read only after join.
  std::thread caller([&] {
    OxCommStream reply;
    result = channel.Call(OxMessageType::kVersion, OxCommStream(), reply);
  });
  while (OxClock::TimedWaiters() == 0) std::this_thread::yield();
  // One millisecond past the default method time-out. The loop above waits until the caller is in
  // a timed wait, since an advance made before its deadline is set would not count towards it.
  OxClock::Advance(int64_t{OxConnectionSettings().methodTimeoutSeconds} * 1000 + 1);
  caller.join();
  EXPECT_EQ(result, OxCommCode::kTimeout);
  OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation);
}

// Holds up the dispatch thread at the first notification until released.
class BlockedListener : public OxCommChannelListener {
 public:
  void OnChannelNotify(const OxMessage&) override {
    // Only the first notification waits, for at most 60 s; later ones are just counted.
    if (notified++ == 0) release.Wait(60'000);
  }
  void OnChannelMissedNotifications() override { missed.Post(); }
  std::atomic<int> notified{0};
  OxEvent release, missed;
};

TEST(OxCommChannel, AListenerThatFallsTooFarBehindHearsThatItMissedNotifications) {
  auto listener = OxCommSocket::Listen(kLoopback, 0, 4);
  ASSERT_TRUE(listener);
  OxConfigServiceProxy::SetLocation(OxCommFormatHostPort(kLoopback, listener->LocalPort()));
  BlockedListener events;
  // The channel calls into events, so events is declared first and the channel is reset before it
  // goes away.
  auto channel = std::make_unique<OxCommChannel>(OxCommFrameworks::Get(false), "", &events);
  uint32_t result = 1;
  std::thread caller([&] {
    OxCommStream reply;
    result = channel->Call(OxMessageType::kVersion, OxCommStream(), reply);
  });
  // The test itself plays the server here: it accepts the connection and reads the frames in the
  // order the channel sends them, a hello and then the call.
  auto server = listener->Accept(10'000);
  ASSERT_TRUE(server);
  OxMessage request;
  ASSERT_EQ(server->ReadFrame(request), 1);  // hello
  ASSERT_EQ(request.type, static_cast<uint32_t>(OxMessageType::kHello));
  ASSERT_EQ(server->ReadFrame(request), 1);  // the call
  // The listener holds one notification and the queue takes its maximum, so at least 99 of these
  // go beyond the bound.
  const size_t sent = OxCommChannel::kMaxQueuedNotifications + 100;
  for (size_t i = 0; i < sent; ++i) {
    OxMessage n;
    n.type = static_cast<uint32_t>(OxMessageType::kNotify);
    ASSERT_TRUE(server->WriteFrame(n));
  }
  // The second ReadFrame replaced the hello in request, so this answers the call and lets the
  // caller's thread finish.
  OxMessage answer = OxMessage::ResponseTo(request);
  answer.body << uint32_t{0};
  ASSERT_TRUE(server->WriteFrame(answer));
  caller.join();  // the answer came after every notification: all were read
  EXPECT_EQ(result, 0u);
  events.release.Post();
  EXPECT_TRUE(events.missed.Wait(30'000));
  EXPECT_LT(static_cast<size_t>(events.notified.load()), sent);
  channel.reset();
  OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation);
}

TEST(OxCommChannel, ADirectoryThatAcceptsAndNeverAnswersGivesTheTimeOutCode) {
  auto listener = OxCommSocket::Listen(kLoopback, 0, 4);  // accepts (backlog), never answers
  ASSERT_TRUE(listener);
  OxConfigServiceProxy::SetLocation(OxCommFormatHostPort(kLoopback, listener->LocalPort()));
  OxManualClockScope clock;
  // A channel with a service name has to ask the directory for its address first, and here that
  // question is the one left unanswered. The caller must hear of a time-out and not of an unknown
  // service.
  OxCommChannel channel(OxCommFrameworks::Get(false), "OxEcho", nullptr);
  std::atomic<bool> done{false};
  uint32_t result = 0;
  std::thread caller([&] {
    OxCommStream reply;
    result = channel.Call(OxMessageType::kVersion, OxCommStream(), reply);
    done = true;
  });
  for (int i = 0; i < 2000 && !done; ++i) {
    // Quarter steps are repeated until the call ends, so a wait that begins after one advance is
    // still reached by the next ones.
    OxClock::Advance(int64_t{OxConnectionSettings().methodTimeoutSeconds} * 1000 / 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  caller.join();
  EXPECT_EQ(result, OxCommCode::kTimeout);
  OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation);
}

// A change callback that holds up its proxy's dispatch thread at the first
// notification until released, and records the changed paths it is told.
class HeldChangeCallback : public OxCallback {
 public:
  void Notify(const OxWString&, OxData* data) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up the mutex, so Told, Calls and Release can be used while the first
    // notification is held. The condition also covers a Release that came before it, and 60 s is
    // the limit if none comes.
    if (calls_++ == 0) cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    if (data != nullptr) changed_.push_back(data->changedPath);
  }
  void Release() {
    {
      // The flag is set under the mutex, so the change cannot slip in between the waiter's check
      // and its going to sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool Told(const OxWString& changed) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(changed_.begin(), changed_.end(), changed) != changed_.end();
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  size_t calls_ = 0;
  std::vector<OxWString> changed_;
};

// A raw stand-in for the directory and the echo service on one port: it answers every
// request with success, and the test sends notifications through it.
TEST(OxServiceProxy, AProxyThatFellTooFarBehindTellsItsChangeCallbacksToReadAgain) {
  auto listener = OxCommSocket::Listen(kLoopback, 0, 8);
  ASSERT_TRUE(listener);
  const uint16_t port = listener->LocalPort();
  OxConfigServiceProxy::SetLocation(OxCommFormatHostPort(kLoopback, port));
  HeldChangeCallback callback;
  auto proxy = std::make_unique<OxEchoProxy>();
  std::shared_ptr<OxCommSocket> service;
  std::atomic<uint32_t> subscription{0};
  // Serves two connections in turn: the first is the directory lookup, the second the service
  // itself.
  std::thread server([&] {
    auto lookup = listener->Accept(30'000);
    if (!lookup) return;
    OxMessage request;
    if (lookup->ReadFrame(request) != 1) return;
    OxMessage found = OxMessage::ResponseTo(request);
    // Answers the lookup with this listener's own port, so the proxy's next connection comes back
    // to the same socket.
    found.body << OxCommCode::kOk << std::string("127.0.0.1") << port << int32_t{7};
    lookup->WriteFrame(found);
    service = listener->Accept(30'000);
    if (!service) return;
    // Runs until the proxy closes its connection, which is what lets the join at the end return.
    while (service->ReadFrame(request) == 1) {
      OxMessage answer = OxMessage::ResponseTo(request);
      answer.body << OxCommCode::kOk;
      // Echo reads a text after the code, so a call needs one in its answer.
      if (request.type == static_cast<uint32_t>(OxMessageType::kCall)) answer.body << OxWString(u"x");
      if (request.type == static_cast<uint32_t>(OxMessageType::kRegisterCallback)) {
        uint32_t id = 0;
        request.body >> id;
        // Storing the id also tells the test thread that service is set: the pointer is assigned
        // before this atomic store, and the test uses it only after seeing a value other than 0.
        subscription = id;
      }
      service->WriteFrame(answer);
    }
  });
  ASSERT_EQ(proxy->RegisterCallback(u"/A/", &callback), 0u);
  for (int i = 0; i < 3000 && subscription == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(subscription.load(), 0u);
  const size_t sent = OxCommChannel::kMaxQueuedNotifications + 100;
  for (size_t i = 0; i < sent; ++i) {
    OxMessage n;
    n.type = static_cast<uint32_t>(OxMessageType::kNotify);
    // A notification consists of the subscription id, the registered path, the changed path and a
    // status. The id must be the one the proxy chose.
    n.body << subscription.load() << OxWString(u"/A/") << OxWString(u"/A/x") << int32_t{0};
    ASSERT_TRUE(service->WriteFrame(n));
  }
  OxWString answer;
  ASSERT_EQ(proxy->Echo(u"sync", answer), 0u);  // answered after every notification: all were read
  callback.Release();
  bool toldToReadAgain = false;
  for (int i = 0; i < 3000 && !toldToReadAgain; ++i) {
    // The notifications sent above all name /A/x as changed, so /A/ itself can only come from the
    // proxy, reporting that something under the registered path was missed.
    toldToReadAgain = callback.Told(u"/A/");
    if (!toldToReadAgain) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(toldToReadAgain);
  EXPECT_LT(callback.Calls(), sent);
  EXPECT_EQ(proxy->DeregisterCallback(u"/A/", &callback), 0u);
  // Destroying the proxy closes its connection and ends the server's read loop, so it must come
  // before the join.
  proxy.reset();
  server.join();
  OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation);
}

// A stand-in resolver: one name answers, another hangs until released.
class TestResolver : public OxResolver {
 public:
  bool Resolve(const std::string& name, std::vector<uint32_t>& out) override {
    if (name == "hangs.test") {
      // Posted before blocking, so the test knows the look-up is inside the resolver before it
      // moves the clock.
      entered.Post();
      // Real time, not OxClock: the test moves the manual clock meanwhile.
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
      return false;
    }
    if (name != "policy.test") return false;
    out = {0x7F000002};
    return true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  OxEvent entered;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(OxCommParseHostPort, NamesResolveThroughTheDnsCacheSeamWithinABound) {
  auto resolver = std::make_shared<TestResolver>();
  OxDnsCache::SetResolver(resolver);
  uint32_t ip = 0;
  uint16_t port = 0;
  ASSERT_TRUE(OxCommParseHostPort("policy.test:55806", ip, port));
  EXPECT_EQ(ip, 0x7F000002u);
  EXPECT_EQ(port, 55806);
  EXPECT_FALSE(OxCommParseHostPort("unknown.test:1", ip, port));
  {
    OxManualClockScope clock;
    // parsed starts as true, so a false at the end must come from the call.
    std::atomic<bool> done{false}, parsed{true};
    std::thread caller([&] {
      uint32_t i = 0;
      uint16_t p = 0;
      // The last argument limits the look-up to 1000 ms, which the steps of 500 ms below pass
      // quickly.
      parsed = OxCommParseHostPort("hangs.test:1", i, p, 1'000);
      done = true;
    });
    ASSERT_TRUE(resolver->entered.Wait(30'000));
    for (int i = 0; i < 2000 && !done; ++i) {
      OxClock::Advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken before Release, because releasing the resolver would also let an unbounded look-up
    // finish and hide the difference.
    const bool bounded = done;
    resolver->Release();
    caller.join();
    EXPECT_TRUE(bounded) << "the look-up waited for a hanging resolver";
    EXPECT_FALSE(parsed);
  }
  // Puts the system's resolver back, so later look-ups do not go to the one of this test.
  OxDnsCache::UseSystemResolver();
}

TEST(OxCommFramework, DiagnosticsHooksReachTheInstalledFunctions) {
  uint16_t started = 0;
  int stopped = 0;
  OxCommFrameworkFactory::StartDiagnostics(1);  // no hooks yet: nothing happens
  OxCommFrameworkFactory::SetDiagnosticsHooks([&](uint16_t p) { started = p; }, [&] { ++stopped; });
  OxCommFrameworkFactory::StartDiagnostics(4711);
  // The stop is requested through the other factory and must reach the hook installed through the
  // first.
  OxCACommFrameworkFactory::StopDiagnostics();
  EXPECT_EQ(started, 4711);
  EXPECT_EQ(stopped, 1);
  // The hooks refer to local variables of this test, so they have to be removed before it returns.
  OxCommFrameworkFactory::SetDiagnosticsHooks({}, {});
}

}  // namespace

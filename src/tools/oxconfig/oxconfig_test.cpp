// The real programs in their own processes: OxPolicyServer started on an ephemeral
// port, driven by oxconfig and by proxies in this process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/comm/OxCommSocket.h"
#include "platform/comm/OxServiceInterfaces.h"
#include "platform/testing/OxTestProcess.h"
#include "tools/OxPolicyServer/OxPolicyTestDir.h"

namespace {

// Reads wait at most this long: a bound in real time that keeps a broken child from
// hanging the test (no time rule is being waited out).
constexpr int64_t kLimitMillis = 20'000;

// A child with its standard output and error on one pipe, and `input`, then the end,
// on its standard input.
std::unique_ptr<OxTestProcess> Start(const std::vector<std::string>& argv, const std::string& input = {}) {
  OxTestProcess::Options options;
  // Both output streams share one pipe, so a test can look for a result or an error message in the
  // same string.
  options.errors = OxTestProcess::Errors::kMerge;
  auto child = std::make_unique<OxTestProcess>(argv, options);
  // The input goes in before the pipe is closed. The close gives a child that reads standard input
  // its end of file, at once when `input` is empty, so it cannot wait there for more.
  child->Write(input, kLimitMillis);
  child->CloseInput();
  return child;
}

// Each test gets its own directory and starts the server itself. StartServer may be called again
// within a test: the database path stays the same while the port is chosen anew, so address_ is
// read again on each start.
class RealServer : public ::testing::Test {
 protected:
  void StartServer() {
    // Port 0 lets the system pick a free port, so the real one is known only from the line the
    // server prints.
    server_ = Start({OX_POLICY_SERVER_BIN, "--listen", "127.0.0.1:0", "--db", dir_.File("policy.db")});
    ASSERT_TRUE(server_->Started());
    std::string line;
    // This read is also the start barrier: nothing tries to connect before the server has
    // announced its address.
    ASSERT_TRUE(server_->ReadLine(line, kLimitMillis));
    const std::string marker = "listening on ";
    const size_t at = line.find(marker);
    ASSERT_NE(at, std::string::npos) << line;
    address_ = line.substr(at + marker.size());
    // The location is static, shared by every proxy in this process, which is why TearDown puts
    // the default back.
    OxConfigServiceProxy::SetLocation(address_);
  }
  void TearDown() override {
    // server_ is null when a test has already stopped and reset it, or never started one.
    if (server_) {
      server_->Signal(OxSignal::kTerminate);
      server_->Wait();
    }
    OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation);
  }
  // Runs oxconfig against the server; returns its exit code and output.
  int Config(std::vector<std::string> args, std::string* output = nullptr, const std::string& input = {}) {
    // The caller passes only the subcommand and its arguments: {"get", "/x"} runs as oxconfig
    // --server ADDRESS get /x.
    args.insert(args.begin(), {OX_CONFIG_BIN, "--server", address_});
    auto c = Start(args, input);
    // The output is drained before Wait. A child that filled the pipe with nobody reading would
    // block, and Wait would then not return.
    const std::string out = c->ReadAll(kLimitMillis);
    if (output != nullptr) *output = out;
    return c->Wait().ShellCode();
  }
  // Joins the contents of every entry in the directory, not just policy.db, so that side files the
  // database engine leaves there are searched too.
  std::string DatabaseBytes() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      // An empty file makes this insertion set the failbit of `bytes`. The stream is new for each
      // entry, so the next file is not affected.
      bytes << in.rdbuf();
      all += bytes.str();
    }
    return all;
  }

  // Declared before server_, so it is destroyed after it and the directory outlasts the process
  // object.
  OxPolicyTestDir dir_;
  std::unique_ptr<OxTestProcess> server_;
  std::string address_;
};

TEST_F(RealServer, AnAcknowledgedSetSurvivesKillNine) {
  StartServer();
  ASSERT_EQ(Config({"set", "/Durable/Value", "kept"}), 0);
  // SIGKILL cannot be caught, so the server gets no chance to write anything on its way out. The
  // value must have been stored by the time `set` exited with 0.
  server_->Signal(OxSignal::kKill);
  EXPECT_TRUE(server_->Wait().KilledBy(OxSignal::kKill));
  StartServer();
  std::string out;
  ASSERT_EQ(Config({"get", "/Durable/Value"}, &out), 0);
  EXPECT_EQ(out, "kept\n");
}

TEST_F(RealServer, PasswordsMatchAcrossProcessesAndStayEncrypted) {
  StartServer();
  const std::string secret = "Cross-Process-Secret-9931";
  ASSERT_EQ(Config({"password", "/NIM/Agents/DCAgent/NimPassword", secret}), 0);
  // With "-" the password comes from standard input. The comparison with settings.password below
  // also shows that the line end is not stored as part of it.
  ASSERT_EQ(Config({"agent", "add", "dc1.corp", "30600", "-"}, nullptr, secret + "\n"), 0);

  auto config = OxProxyFactories::Instance().GetProxy<OxLumoConfigBase>(2);
  OxDcAgentSettings settings;
  ASSERT_EQ(config->GetDcAgentSettings(settings), 0u);
  EXPECT_EQ(settings.usePassword, 1);
  EXPECT_EQ(settings.password, OxPELLETPassword(makeWideString(secret), false));
  std::vector<OxLumoAgentRecord> agents;
  ASSERT_EQ(config->GetAgentList(agents), 0u);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].password, settings.password);
  config.Release();

  server_->Signal(OxSignal::kTerminate);
  EXPECT_EQ(server_->Wait().ShellCode(), 0);
  // The files are scanned only after the process has ended, when it can write no more. The reset
  // also keeps TearDown from signalling a process that is gone.
  server_.reset();
  EXPECT_EQ(DatabaseBytes().find(secret), std::string::npos);
}

// Turns a notification into an event the test can wait on. The find must give 0, so only paths
// that begin with the prefix count; other paths and a null `data` are ignored.
class Changes : public OxCallback {
 public:
  void Notify(const OxWString&, OxData* data) override {
    if (data != nullptr && data->changedPath.find(u"/VaroServer/Global/Lumo/") == 0) changed.Post();
  }
  OxEvent changed;
};

TEST_F(RealServer, ChangesMadeByOneProcessNotifyAnother) {
  StartServer();
  Changes changes;
  auto config = OxProxyFactories::Instance().GetProxy<OxLumoConfigBase>(2);
  // The registration must succeed before oxconfig runs, or the change could happen with nobody
  // listening.
  ASSERT_EQ(config->RegisterCallback(u"/VaroServer/Global/Lumo/", &changes), 0u);
  ASSERT_EQ(Config({"agent", "add", "dc2.corp", "30600"}), 0);
  ASSERT_TRUE(changes.changed.Wait(20'000));
  std::vector<OxLumoAgentRecord> agents;
  ASSERT_EQ(config->GetAgentList(agents), 0u);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].server, u"dc2.corp");
  EXPECT_EQ(agents[0].usePassword, 0);
  // The callback was registered by address and lives on this stack, so it is taken back before the
  // test returns.
  EXPECT_EQ(config->DeregisterCallback(u"/VaroServer/Global/Lumo/", &changes), 0u);
}

TEST_F(RealServer, CommandLineErrors) {
  StartServer();
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  // Exit code 2 stands for a command line that was not understood, 1 for a command that was
  // understood but failed. Port 99999, above 65535, belongs to the second kind.
  const Case cases[] = {
      {{"get"}, 2, "bad use"},
      {{"frobnicate"}, 2, "bad use"},
      {{"get", "/not/there"}, 1, "not found"},
      {{"set", "relative", "x"}, 1, "Could not create/set data"},
      {{"agent", "add", "h", "99999"}, 1, "bad port"},
      {{"agent", "remove", "nobody", "1"}, 1, "no agent"},
      {{"role", "set", "u", "x"}, 1, "bad role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string out;
    EXPECT_EQ(Config(c.args, &out), c.code);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // No server there.
  auto down = Start({OX_CONFIG_BIN, "--server", "127.0.0.1:1", "get", "/x"});
  const std::string out = down->ReadAll(kLimitMillis);
  EXPECT_EQ(down->Wait().ShellCode(), 1);
  EXPECT_NE(out.find("cannot connect"), std::string::npos) << out;
  auto badServer = Start({OX_CONFIG_BIN, "--server", "nonsense", "get", "/x"});
  badServer->ReadAll(kLimitMillis);
  EXPECT_EQ(badServer->Wait().ShellCode(), 2);
}

// Walks one subtree through set, children, tree and rm. The path is given to `children` with and
// without a trailing slash, and `tree` prints names relative to the path it was given.
TEST_F(RealServer, OxconfigDrivesTheTree) {
  StartServer();
  ASSERT_EQ(Config({"set", "/OxlumenReporter/UserData/amy/EmailAddr", "amy@example.org"}), 0);
  ASSERT_EQ(Config({"set", "/OxlumenReporter/UserData/bob/EmailAddr", "bob@example.org"}), 0);
  std::string out;
  ASSERT_EQ(Config({"children", "/OxlumenReporter/UserData/"}, &out), 0);
  EXPECT_EQ(out, "amy\nbob\n");
  ASSERT_EQ(Config({"tree", "/OxlumenReporter/UserData/amy"}, &out), 0);
  EXPECT_EQ(out, "EmailAddr=amy@example.org\n");
  ASSERT_EQ(Config({"rm", "/OxlumenReporter/UserData/amy"}, &out), 0);
  ASSERT_EQ(Config({"children", "/OxlumenReporter/UserData"}, &out), 0);
  EXPECT_EQ(out, "bob\n");
  ASSERT_EQ(Config({"settings"}, &out), 0);
  // Nothing in this test sets NimPort, so the value shown is the one in force without any
  // configuration.
  EXPECT_NE(out.find("NimPort=30600\n"), std::string::npos) << out;
}

TEST_F(RealServer, HundredsOfIdleConnectionsDoNotLockOxconfigOut) {
  StartServer();
  uint32_t ip = 0;
  uint16_t port = 0;
  ASSERT_TRUE(OxCommParseHostPort(address_, ip, port));
  std::vector<std::shared_ptr<OxCommSocket>> idle;
  for (int i = 0; i < 300; ++i) {
    auto s = OxCommSocket::Connect(ip, port, 5'000);
    ASSERT_TRUE(s) << i;
    // Keeping each socket in the vector holds its connection open; otherwise it would be dropped
    // at the end of its loop pass and the server would never face 300 at once.
    idle.push_back(s);
  }
  ASSERT_EQ(Config({"set", "/Still/Reachable", "yes"}), 0);
  std::string out;
  ASSERT_EQ(Config({"get", "/Still/Reachable"}, &out), 0);
  EXPECT_EQ(out, "yes\n");
}

TEST_F(RealServer, RemovingTheRootIsRefused) {
  StartServer();
  ASSERT_EQ(Config({"set", "/Kept/Value", "1"}), 0);
  // The second spelling checks that a doubled slash does not get round the refusal. The reads
  // afterwards show that the stored value and the settings are still there.
  for (const char* root : {"/", "//"}) {
    std::string out;
    EXPECT_EQ(Config({"rm", root}, &out), 1) << root;
    EXPECT_NE(out.find("refusing"), std::string::npos) << out;
  }
  std::string out;
  ASSERT_EQ(Config({"get", "/Kept/Value"}, &out), 0);
  EXPECT_EQ(out, "1\n");
  ASSERT_EQ(Config({"settings"}, &out), 0);
  EXPECT_NE(out.find("NimPort=30600\n"), std::string::npos) << out;
}

TEST(OxPolicyServerProgram, BroadcastWithALoopbackListenAddressIsRefused) {
  OxPolicyTestDir dir;
  // The default --listen is loopback too.
  for (std::vector<std::string> args :
       {std::vector<std::string>{OX_POLICY_SERVER_BIN, "--db", dir.File("a.db"), "--broadcast-port", "55999"},
        std::vector<std::string>{OX_POLICY_SERVER_BIN, "--listen", "127.0.0.1:0", "--db", dir.File("b.db"),
                                 "--broadcast-port", "55999"}}) {
    auto server = Start(args);
    const std::string out = server->ReadAll(kLimitMillis);
    // A server that did start would hold the pipe open, so ReadAll would end only at its time
    // limit, and without this signal the Wait below would have nothing to end it.
    if (out.find("listening on") != std::string::npos) server->Signal(OxSignal::kTerminate);  // it should not have started
    EXPECT_EQ(server->Wait().ShellCode(), 2) << out;
    EXPECT_NE(out.find("--broadcast-port needs a --listen address"), std::string::npos) << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
  }
}

TEST(OxPolicyServerProgram, RefusesAnUnusableDatabaseOrOption) {
  OxPolicyTestDir dir;
  // The parent directories do not exist, so the database file cannot be created. That is a
  // run-time failure with code 1, while the unknown option below is a usage error with code 2.
  auto badDb = Start({OX_POLICY_SERVER_BIN, "--listen", "127.0.0.1:0", "--db", dir.File("no/such/dir/x.db")});
  EXPECT_NE(badDb->ReadAll(kLimitMillis).find("cannot open database"), std::string::npos);
  EXPECT_EQ(badDb->Wait().ShellCode(), 1);
  auto badOption = Start({OX_POLICY_SERVER_BIN, "--bogus", "1"});
  badOption->ReadAll(kLimitMillis);
  EXPECT_EQ(badOption->Wait().ShellCode(), 2);
}

}  // namespace

// The identification service end to end, every part in its own process on loopback:
// OxPolicyServer, two agents (nimlink serve, one with polling), lumohost loading the
// built library, lumo-query and oxconfig. Waits for other processes poll a condition
// with a generous overall deadline; no time rule is waited out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dev/NIM/common/OxNimLinkTestPeer.h"
#include "lib/LumoService/OxLumoServiceBase.h"
#include "platform/testing/OxTestProcess.h"
#include "tools/OxPolicyServer/OxPolicyTestDir.h"

namespace {

using OxNimLinkTest::RawPeer;
using OxNimLinkTest::U32;

constexpr int64_t kDeadlineMillis = 60'000;

void Send(OxTestProcess& p, const std::string& line) { ASSERT_TRUE(p.Write(line + "\n")); }

// Skips lines up to the first that starts with `prefix`; the rest of it, or "?".
std::string Await(OxTestProcess& p, const std::string& prefix) {
  std::string line;
  return p.ReadLineStartingWith(prefix, line, kDeadlineMillis) ? line.substr(prefix.size()) : "?";
}

bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMillis);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class LumoEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override { OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation); }

  void StartPolicyServer(const std::string& listen = "127.0.0.1:0") {
    server_ = std::make_unique<OxTestProcess>(
        std::vector<std::string>{OX_POLICY_SERVER_BIN, "--listen", listen, "--db", dir_.File("policy.db")});
    server_address_ = Await(*server_, "OxPolicyServer listening on ");
    ASSERT_NE(server_address_, "?");
    OxConfigServiceProxy::SetLocation(server_address_);
  }
  std::unique_ptr<OxTestProcess> StartAgent(bool polling, const std::string& port, std::string& bound,
                                      const std::string& secret = "") {
    std::vector<std::string> args{NIMLINK_BIN, "serve", "--port", port, "--bind", "127.0.0.1",
                                  "--persist-base", dir_.File("agent" + port + (polling ? "p" : ""))};
    if (polling) args.push_back("--poller");
    if (!secret.empty()) args.insert(args.end(), {"--password", secret});
    auto agent = std::make_unique<OxTestProcess>(args);
    bound = Await(*agent, "listening on ");
    return agent;
  }
  void StartHost() {
    host_ = std::make_unique<OxTestProcess>(
        std::vector<std::string>{LUMOHOST_BIN, "--server", server_address_, "--debug-port", "0"});
    debug_port_ = static_cast<uint16_t>(std::stoi("0" + Await(*host_, "debug port ")));
    ASSERT_EQ(Await(*host_, "lumohost ready"), "");
  }
  // Runs a program to its end; its exit code, and its output in `out`.
  static int Run(std::vector<std::string> argv, std::string* out = nullptr) {
    OxTestProcess p(argv);
    std::string all, line;
    while (p.ReadLine(line, kDeadlineMillis)) all += line + "\n";
    if (out != nullptr) *out = all;
    return p.Wait().ShellCode();
  }
  int Config(std::vector<std::string> args) {
    args.insert(args.begin(), {OX_CONFIG_BIN, "--server", server_address_});
    return Run(args);
  }
  // lumo-query's answer line (with "rc=N" when it did not exit 0).
  std::string Query(const std::string& command, const std::string& address = "") {
    std::vector<std::string> args{LUMO_QUERY_BIN, "--server", server_address_, command};
    if (!address.empty()) args.push_back(address);
    std::string out;
    const int rc = Run(args, &out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return rc == 0 ? out : out + " rc=" + std::to_string(rc);
  }
  // The debug port's self-description at level 1.
  std::string Describe() {
    auto peer = RawPeer::Connect(debug_port_);
    peer->Send(U32(1));
    return peer->Read(1 << 20);
  }
  static std::string Running(const std::string& port) { return "Agent is running at: 127.0.0.1:" + port + "\r\n"; }
  // Whether the host has a client for the agent on `port`, connected or not.
  bool Listed(const std::string& port) {
    const std::string text = Describe();
    return text.find(Running(port)) != std::string::npos ||
           text.find("Agent at : 127.0.0.1:" + port + " is not running") != std::string::npos;
  }

  // Both agents listed and followed, the polling one announcing polling.
  void StartAll() {
    StartPolicyServer();
    polling_ = StartAgent(true, "0", polling_port_);
    plain_ = StartAgent(false, "0", plain_port_);
    // In the agents' maps before any client connects, so their full transfers hold
    // them: a first look-up can then not meet an empty map and trigger.
    Send(*polling_, "add 10.1.2.3 DOM\\alice DC 0");
    Send(*polling_, "dump");
    ASSERT_NE(Await(*polling_, "IP : 10.1.2.3 "), "?");
    Send(*plain_, "add 10.2.0.1 DOM\\bob LOGON 0");
    Send(*plain_, "dump");
    ASSERT_NE(Await(*plain_, "IP : 10.2.0.1 "), "?");
    ASSERT_EQ(Config({"agent", "add", "127.0.0.1", polling_port_}), 0);
    ASSERT_EQ(Config({"agent", "add", "127.0.0.1", plain_port_}), 0);
    ASSERT_EQ(Config({"qualified", "set", "default://DOM\\alice", "CN=alice,DC=dom"}), 0);
    StartHost();
    ASSERT_TRUE(Eventually([&] {
      const std::string text = Describe();
      return text.find(Running(polling_port_) + "Workstation Polling is available") != std::string::npos &&
             text.find(Running(plain_port_)) != std::string::npos;
    })) << Describe();
  }

  OxPolicyTestDir dir_;
  std::unique_ptr<OxTestProcess> server_, polling_, plain_, host_;
  std::string server_address_, polling_port_, plain_port_;
  uint16_t debug_port_ = 0;
};

TEST_F(LumoEndToEnd, AnswersQualifiedAndPlainAndPollsOnce) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  EXPECT_EQ(Query("user", "10.1.2.3"), "CN=alice,DC=dom");
  EXPECT_EQ(Query("plain", "10.1.2.3"), "DOM\\alice");
  EXPECT_EQ(Query("user", "10.2.0.1"), "DOM\\bob");
  EXPECT_EQ(Query("wkstation", "10.1.2.3"), "");
  EXPECT_EQ(Query("version"), "3");
  // A DC-only answer asked for polling exactly once: the unknown address's request
  // comes after it on the same link.
  EXPECT_EQ(Query("plain", "10.9.9.9"), "");
  std::string line;
  int polls = 0;
  while (polling_->ReadLine(line) && line != "poll 10.9.9.9") polls += line == "poll 10.1.2.3" ? 1 : 0;
  EXPECT_EQ(line, "poll 10.9.9.9");
  EXPECT_EQ(polls, 1);

  OxLumoServiceProxy proxy;
  EXPECT_EQ(proxy.CallMethod("GetUser", [](OxCommStream& s) { s << uint32_t{0x0A010203}; }, [](OxCommStream&) {}),
            0x309701F6u);
  EXPECT_EQ(Run({LUMOHOST_BIN, "--server", server_address_, "--library", dir_.File("missing.so")}), 1);
  EXPECT_EQ(Run({LUMOHOST_BIN, "--debug-port", "70000"}), 2);
  EXPECT_EQ(Run({LUMO_QUERY_BIN, "user", "10.1.2"}), 2);
  EXPECT_EQ(Run({LUMO_QUERY_BIN, "frob"}), 2);
  std::string error;
  EXPECT_EQ(Run({LUMO_QUERY_BIN, "--server", "127.0.0.1:1", "--timeout", "5", "version"}, &error), 1);
  EXPECT_EQ(error.rfind("error 0x3097", 0), 0u) << error;

  // Bad requests at the debug port cost only their connection.
  for (const std::string& bad : {std::string("garbage!"), U32(5)}) {
    auto peer = RawPeer::Connect(debug_port_);
    peer->Send(bad);
    peer->Close();
  }
  EXPECT_NE(Describe().find("Lumo Service - PrintSelf - Level: 1"), std::string::npos);

  host_->Signal(OxSignal::kTerminate);
  EXPECT_EQ(Await(*host_, "lumohost stopped"), "");
  EXPECT_EQ(host_->Wait().ShellCode(), 0);
}

TEST_F(LumoEndToEnd, SurvivesAKilledAgentConfigurationChangesAndAPolicyServerRestart) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  // The plain agent is killed; the other's entries keep answering.
  plain_->Kill();
  EXPECT_EQ(Query("plain", "10.1.2.3"), "DOM\\alice");
  ASSERT_TRUE(Eventually([&] { return Describe().find(Running(plain_port_)) == std::string::npos; }));
  // Back on its port with a new entry: its client reconnects and loads it all again.
  std::string again;
  plain_ = StartAgent(false, plain_port_, again);
  ASSERT_EQ(again, plain_port_);
  Send(*plain_, "add 10.2.0.2 DOM\\carol LOGON 0");
  EXPECT_TRUE(Eventually([&] { return Query("plain", "10.2.0.2") == "DOM\\carol"; }));

  // Records removed and added while the host runs stop and start their clients.
  ASSERT_EQ(Config({"agent", "remove", "127.0.0.1", plain_port_}), 0);
  EXPECT_TRUE(Eventually([&] { return !Listed(plain_port_); }));
  // A third agent wants a secret its first record lacks; the changed record (now with
  // the secret) replaces the client, which then gets in.
  std::string third_port;
  auto third = StartAgent(false, "0", third_port, "s3cret");
  Send(*third, "add 10.3.0.1 DOM\\dora LOGON 0");
  ASSERT_EQ(Config({"agent", "add", "127.0.0.1", third_port}), 0);
  ASSERT_TRUE(Eventually([&] { return Listed(third_port); }));
  ASSERT_EQ(Config({"agent", "add", "127.0.0.1", third_port, "s3cret"}), 0);
  EXPECT_TRUE(Eventually([&] { return Query("plain", "10.3.0.1") == "DOM\\dora"; }));

  // The policy server goes; while it is away the third agent's record is removed
  // (by a server elsewhere over the same store). Back on its address, the service is
  // announced again, the host reads the list it missed, and changes reach it again.
  const std::string address = server_address_;
  server_->Signal(OxSignal::kTerminate);
  EXPECT_EQ(server_->Wait().ShellCode(), 0);
  StartPolicyServer();
  ASSERT_EQ(Config({"agent", "remove", "127.0.0.1", third_port}), 0);
  server_->Signal(OxSignal::kTerminate);
  EXPECT_EQ(server_->Wait().ShellCode(), 0);
  StartPolicyServer(address);
  EXPECT_TRUE(Eventually([&] { return Query("plain", "10.1.2.3") == "DOM\\alice"; }));
  EXPECT_TRUE(Eventually([&] { return !Listed(third_port); }));
  ASSERT_EQ(Config({"agent", "add", "127.0.0.1", third_port}), 0);
  EXPECT_TRUE(Eventually([&] { return Listed(third_port); }));
}

}  // namespace

// NimDcAgent as a real process against a real OxPolicyServer on loopback: the console
// run, the rebuild onto a new NimPort after a settings change, install and uninstall
// with their agent records (systemd replaced by a stand-in systemctl), the upgrade, the
// stops, and bad command lines.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/OxInetAddress.h"

extern char** environ;

namespace {

// A program run in `directory` with pipes on standard input and on standard output
// and error together. Killed at the end if still running.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& directory, const std::vector<std::string>& extraEnv = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);  // earlier entries win
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Process() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  void Send(const std::string& text) {
    [[maybe_unused]] ssize_t n = ::write(input_, text.data(), text.size());
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Reads until `text` arrived (true) or the output ended or 60 s of real time
  // passed, a bound that only keeps a broken agent from hanging the test.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const size_t at = buffer_.find(text, searched_);
      if (at != std::string::npos) {
        searched_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadMore(static_cast<int>(left.count()))) return false;
    }
  }
  // The exit code once the process has ended (all of its output read first).
  int Wait() {
    while (ReadMore()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  // One read of output; false at its end or after `timeoutMillis` of silence.
  bool ReadMore(int timeoutMillis = 60'000) {
    pollfd p{output_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMillis) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  const std::string& Output() const { return buffer_; }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  size_t searched_ = 0;
};

uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimdcagent_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A copy of the program, so that its own directory (where the service commands
    // work) is this one.
    agent_ = dir_ + "/NimDcAgent";
    std::filesystem::copy_file(NIMDCAGENT_PATH, agent_);
    server_ = std::make_unique<Process>(
        std::vector<std::string>{OX_POLICY_SERVER_BIN, "--listen", "127.0.0.1:0", "--db", dir_ + "/policy.db"}, dir_);
    ASSERT_TRUE(server_->WaitFor("listening on "));
    ASSERT_TRUE(server_->WaitFor("\n"));
    const std::string& out = server_->Output();
    const size_t at = out.find("listening on ") + 13;
    address_ = out.substr(at, out.find('\n', at) - at);
    diagnosticPort_ = FreeLoopbackPort();
    std::ofstream(dir_ + "/lumo.ini") << "DiagServerPort=" << diagnosticPort_ << "\n";
  }
  void TearDown() override {
    server_->Signal(SIGTERM);
    server_->Wait();
    std::filesystem::remove_all(dir_);
  }
  int Config(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {OX_CONFIG_BIN, "--server", address_});
    Process p(args, dir_);
    const int rc = p.Wait();
    if (out != nullptr) *out = p.Output();
    return rc;
  }

  // A stand-in systemctl first on the PATH, the unit folder, and "oxlumen.ini" naming
  // the policy server: what the service commands need. Returns the environment.
  std::vector<std::string> ServiceEnvironment() {
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/units");
    std::ofstream(dir_ + "/bin/systemctl") << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/systemctl.log'\n"
                                           << "[ \"$1\" = show ] && echo inactive\nexit 0\n";
    std::filesystem::permissions(dir_ + "/bin/systemctl", std::filesystem::perms::owner_all);
    const size_t colon = address_.rfind(':');
    std::ofstream(dir_ + "/oxlumen.ini") << "[PolicyServer]\r\nPolicyServerIP=" << address_.substr(0, colon)
                                         << "\r\nPolicyServerPort=" << address_.substr(colon + 1) << "\r\n";
    return {"PATH=" + dir_ + "/bin:" + std::getenv("PATH"), "OX_SYSTEMD_UNIT_DIR=" + dir_ + "/units"};
  }

  std::string dir_;
  std::string agent_;
  std::string address_;
  uint16_t diagnosticPort_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(AgentProcess, ConsoleRunRebuildsOntoTheNewPortAndStopsAtEndOfInput) {
  const uint16_t first = FreeLoopbackPort();
  ASSERT_EQ(Config({"set", "/NIM/Agents/DCAgent/NimPort", std::to_string(first)}), 0);
  Process agent({agent_, "-c", address_}, dir_);
  ASSERT_TRUE(agent.WaitFor("Agent link listening on port " + std::to_string(first) + "\n")) << agent.Output();
  ASSERT_TRUE(agent.WaitFor("Press Enter to quit"));
  EXPECT_TRUE(Accepts(first));
  {
    // The diagnostic port lists what the build registered.
    Process diag({OX_DIAG_BIN, "--port", std::to_string(diagnosticPort_), "list-objects"}, dir_);
    EXPECT_EQ(diag.Wait(), 0) << diag.Output();
    EXPECT_NE(diag.Output().find("Nim Ini Parameters"), std::string::npos) << diag.Output();
    EXPECT_NE(diag.Output().find("DC Agent Workstation-IP map"), std::string::npos);
  }

  const uint16_t second = FreeLoopbackPort();
  ASSERT_EQ(Config({"set", "/NIM/Agents/DCAgent/NimPort", std::to_string(second)}), 0);
  ASSERT_TRUE(agent.WaitFor("Configuration changed: rebuilding the agent")) << agent.Output();
  ASSERT_TRUE(agent.WaitFor("Agent link listening on port " + std::to_string(second) + "\n")) << agent.Output();
  EXPECT_TRUE(Accepts(second));
  EXPECT_FALSE(Accepts(first));

  agent.CloseInput();
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("Stopping: end of input"), std::string::npos);
  EXPECT_FALSE(Accepts(second));
}

TEST_F(AgentProcess, SigtermStopsTheConsoleRun) {
  Process agent({agent_, "-c", address_}, dir_);
  ASSERT_TRUE(agent.WaitFor("Press Enter to quit")) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("Stopping: signal"), std::string::npos);
}

TEST_F(AgentProcess, InstallRegistersTheAgentAndUninstallRemovesIt) {
  const std::vector<std::string> env = ServiceEnvironment();
  ASSERT_EQ(Config({"set", "/NIM/Agents/DCAgent/NimPort", "30777"}), 0);
  {
    Process install({agent_, "-i", "-user", "root", "-pass", "-"}, dir_, env);
    install.Send("top-secret-word\n");
    EXPECT_EQ(install.Wait(), 0) << install.Output();
    EXPECT_NE(install.Output().find("Service: Service installed."), std::string::npos);
  }
  std::string list;
  ASSERT_EQ(Config({"agent", "list"}, &list), 0);
  EXPECT_NE(list.find(":30777 usePassword=0 kind=2"), std::string::npos) << list;
  const std::string unit = ReadFile(dir_ + "/units/OxlumenDCAgent.service");
  EXPECT_NE(unit.find("ExecStart=\"" + agent_ + "\" \"-scm\""), std::string::npos) << unit;
  EXPECT_NE(unit.find("User=root"), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    if (entry.is_regular_file() && entry.path().filename() != "NimDcAgent") {
      EXPECT_EQ(ReadFile(entry.path()).find("top-secret-word"), std::string::npos) << entry.path();
    }
  }
  {
    Process uninstall({agent_, "-u"}, dir_, env);
    EXPECT_EQ(uninstall.Wait(), 0) << uninstall.Output();
    EXPECT_NE(uninstall.Output().find("Service: Service removed."), std::string::npos);
  }
  ASSERT_EQ(Config({"agent", "list"}, &list), 0);
  EXPECT_EQ(list, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/units/OxlumenDCAgent.service"));
}

TEST_F(AgentProcess, UpgradeReplacesTheRecordUnderTheAddressAndDropsOldKeys) {
  const std::vector<std::string> env = ServiceEnvironment();
  ASSERT_EQ(Config({"set", "/NIM/Agents/DCAgent/NimPort", "30778"}), 0);
  const std::string address = OxInetAddress::MyAddress().ToString();
  ASSERT_EQ(Config({"agent", "add", address, "30778"}), 0);  // what an older version registered
  ASSERT_EQ(Config({"agent", "add", address, "30001"}), 0);  // another port: kept
  std::ofstream(dir_ + "/lumo.ini") << "[DCAgent]\r\nEntryLifetime=5\r\nVerifyInterval=9\r\nport=30778\r\n";
  Process upgrade({agent_, "-upgrade", "now"}, dir_, env);
  EXPECT_EQ(upgrade.Wait(), 0) << upgrade.Output();
  std::string list;
  ASSERT_EQ(Config({"agent", "list"}, &list), 0);
  EXPECT_EQ(list.find(address + ":30778 "), std::string::npos) << list;
  EXPECT_NE(list.find(address + ":30001 "), std::string::npos) << list;
  EXPECT_NE(list.find(OxInetAddress::GetHostname() + ":30778 usePassword=0 kind=2"), std::string::npos) << list;
  EXPECT_EQ(ReadFile(dir_ + "/lumo.ini"), "[DCAgent]\r\nport=30778\r\n");
  EXPECT_NE(ReadFile(dir_ + "/oxlumen.ini").find("PolicyServerWaitTime=3\r\n"), std::string::npos);

  Process bad({agent_, "-upgrade"}, dir_, env);
  EXPECT_NE(bad.Wait(), 0);
  EXPECT_NE(bad.Output().find("!!!! Invalid command line; can't upgrade"), std::string::npos) << bad.Output();
}

TEST_F(AgentProcess, CommandLinesThatStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* output;
  };
  const Case cases[] = {
      {{}, 0, "Options : [-irsucvh?help]"},
      {{"-x"}, 0, "-c Runs this service as a console application."},
      {{"-C"}, 0, "<no option> Prints this usage information."},
      {{"--v"}, 0, "7.1.0.1154\n"},
      {{"/c"}, 0, "Options :"},
      {{"-c", "127.0.0.1:70000"}, 2, "Invalid policy server location \"127.0.0.1:70000\""},
      {{"-c", std::string(5000, 'a')}, 2, "Invalid policy server location"},
      {{"-r"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {agent_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, dir_, {"OX_SYSTEMD_UNIT_DIR=" + dir_ + "/no-units"});
    EXPECT_EQ(p.Wait(), c.exitCode) << p.Output();
    EXPECT_NE(p.Output().find(c.output), std::string::npos) << p.Output();
  }
}

}  // namespace

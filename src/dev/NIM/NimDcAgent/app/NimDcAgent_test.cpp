// NimDcAgent as a real process against a real OxPolicyServer on loopback: the console
// run, the rebuild onto a new NimPort after a settings change, install and uninstall
// with their agent records (systemd replaced by a stand-in systemctl), the upgrade, the
// stops, and bad command lines.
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
#include "platform/net/OxSocket.h"
#include "platform/testing/OxTestFiles.h"
#include "platform/testing/OxTestProcess.h"

namespace {

// A program run in `directory`, its standard output and error together, with
// `environment` over the inherited one. Real-time bounds of 60 s only keep a broken
// agent from hanging the test.
OxTestProcess::Options In(const std::string& directory, const std::vector<std::string>& environment = {}) {
  // Merging the two streams lets a test look in one string both for what the agent prints to
  // std::cout and for what it reports on std::cerr.
  OxTestProcess::Options options;
  options.directory = directory;
  options.environment = environment;
  options.errors = OxTestProcess::Errors::kMerge;
  return options;
}

// Binding to port 0 makes the system choose an unused port, which is read back from the listening
// socket. The probe ends with the function and leaves the number for the agent to bind.
uint16_t FreeLoopbackPort() {
  OxTcpSocket probe(OxInetAddress(0x7F000001, 0));
  probe.Listen(1);
  return probe.GetLocalAddress().GetPort();
}

bool Accepts(uint16_t port) {
  try {
    OxTcpSocket client;
    client.Connect(OxInetAddress(0x7F000001, port), 5000);
    return true;
  } catch (const OxNetworkException&) {
    return false;
  }
}

// Binary mode keeps "\r\n" as it stands in the file, which the whole-file comparison in the
// upgrade test needs. A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own directory holding a copy of the agent, a running policy server with its
// database, and a "lumo.ini" that sets the diagnostic port. Tests change the server's settings
// through Config and start the agent themselves.
class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.Path();
    // A copy of the program, so that its own directory (where the service commands
    // work) is this one.
    agent_ = dir_ + "/NimDcAgent";
    std::filesystem::copy_file(NIMDCAGENT_PATH, agent_);
    // Port 0 lets the server pick its own port, so the address has to be taken from what it
    // prints.
    server_ = std::make_unique<OxTestProcess>(
        std::vector<std::string>{OX_POLICY_SERVER_BIN, "--listen", "127.0.0.1:0", "--db", dir_ + "/policy.db"}, In(dir_));
    ASSERT_TRUE(server_->WaitForOutput("listening on "));
    // The address is cut out up to the end of its line, so the newline must have arrived as well.
    ASSERT_TRUE(server_->WaitForOutput("\n"));
    const std::string& out = server_->Output();
    const size_t at = out.find("listening on ") + 13;
    address_ = out.substr(at, out.find('\n', at) - at);
    diagnosticPort_ = FreeLoopbackPort();
    std::ofstream(dir_ + "/lumo.ini") << "DiagServerPort=" << diagnosticPort_ << "\n";
  }
  void TearDown() override {
    // Waiting after the signal makes sure the server has ended before the directory with its
    // database goes away.
    server_->Signal(OxSignal::kTerminate);
    server_->Wait();
  }
  // Runs the configuration tool against this test's server and returns its exit code. The
  // arguments come by value because the program and the server address are put in front: {"agent",
  // "list"} becomes the tool, "--server", the address, "agent", "list".
  int Config(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {OX_CONFIG_BIN, "--server", address_});
    OxTestProcess p(args, In(dir_));
    const int rc = p.Wait().ShellCode();
    if (out != nullptr) *out = p.Output();
    return rc;
  }

  // A stand-in systemctl first on the PATH, the unit folder, and "oxlumen.ini" naming
  // the policy server: what the service commands need. Returns the environment.
  std::vector<std::string> ServiceEnvironment() {
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/units");
    // The script logs its arguments, answers "inactive" to "show" and exits with 0, so the service
    // commands see every call succeed without touching the real systemd.
    std::ofstream(dir_ + "/bin/systemctl") << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/systemctl.log'\n"
                                           << "[ \"$1\" = show ] && echo inactive\nexit 0\n";
    std::filesystem::permissions(dir_ + "/bin/systemctl", std::filesystem::perms::owner_all);
    const size_t colon = address_.rfind(':');
    std::ofstream(dir_ + "/oxlumen.ini") << "[PolicyServer]\r\nPolicyServerIP=" << address_.substr(0, colon)
                                         << "\r\nPolicyServerPort=" << address_.substr(colon + 1) << "\r\n";
    return {"PATH=" + dir_ + "/bin:" + std::getenv("PATH"), "OX_SYSTEMD_UNIT_DIR=" + dir_ + "/units"};
  }

  // Declared before server_ and therefore destroyed after it: the directory must outlast the
  // process that runs in it.
  OxTempDir temp_{"nimdcagent_test"};
  std::string dir_;
  std::string agent_;
  std::string address_;
  uint16_t diagnosticPort_ = 0;
  std::unique_ptr<OxTestProcess> server_;
};

TEST_F(AgentProcess, ConsoleRunRebuildsOntoTheNewPortAndStopsAtEndOfInput) {
  const uint16_t first = FreeLoopbackPort();
  ASSERT_EQ(Config({"set", "/NIM/Agents/DCAgent/NimPort", std::to_string(first)}), 0);
  OxTestProcess agent({agent_, "-c", address_}, In(dir_));
  // The newline ends the number, so that a longer port starting with the same digits cannot match.
  ASSERT_TRUE(agent.WaitForOutput("Agent link listening on port " + std::to_string(first) + "\n")) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("Press Enter to quit"));
  EXPECT_TRUE(Accepts(first));
  {
    // The diagnostic port lists what the build registered.
    OxTestProcess diag({OX_DIAG_BIN, "--port", std::to_string(diagnosticPort_), "list-objects"}, In(dir_));
    EXPECT_EQ(diag.Wait().ShellCode(), 0) << diag.Output();
    EXPECT_NE(diag.Output().find("Nim Ini Parameters"), std::string::npos) << diag.Output();
    EXPECT_NE(diag.Output().find("DC Agent Workstation-IP map"), std::string::npos);
  }

  const uint16_t second = FreeLoopbackPort();
  // The change reaches the running agent through the callback it registered for the DC agent path.
  // Nothing is sent to the agent itself.
  ASSERT_EQ(Config({"set", "/NIM/Agents/DCAgent/NimPort", std::to_string(second)}), 0);
  ASSERT_TRUE(agent.WaitForOutput("Configuration changed: rebuilding the agent")) << agent.Output();
  ASSERT_TRUE(agent.WaitForOutput("Agent link listening on port " + std::to_string(second) + "\n")) << agent.Output();
  EXPECT_TRUE(Accepts(second));
  // The rebuild tears the old link down before it opens the new one, so the first port must refuse
  // by now.
  EXPECT_FALSE(Accepts(first));

  // Closing the input ends the wait for Enter as end of input. The exit code is the result of the
  // start, hence 0.
  agent.CloseInput();
  EXPECT_EQ(agent.Wait().ShellCode(), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("Stopping: end of input"), std::string::npos);
  EXPECT_FALSE(Accepts(second));
}

TEST_F(AgentProcess, SigtermStopsTheConsoleRun) {
  OxTestProcess agent({agent_, "-c", address_}, In(dir_));
  // The prompt comes only after a complete start, so the signal tests the normal stop and not an
  // interrupted start.
  ASSERT_TRUE(agent.WaitForOutput("Press Enter to quit")) << agent.Output();
  agent.Signal(OxSignal::kTerminate);
  EXPECT_EQ(agent.Wait().ShellCode(), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("Stopping: signal"), std::string::npos);
}

TEST_F(AgentProcess, InstallRegistersTheAgentAndUninstallRemovesIt) {
  const std::vector<std::string> env = ServiceEnvironment();
  ASSERT_EQ(Config({"set", "/NIM/Agents/DCAgent/NimPort", "30777"}), 0);
  {
    // With "-" in place of the password, the word is handed over on standard input and never
    // appears in the argument list.
    OxTestProcess install({agent_, "-i", "-user", "root", "-pass", "-"}, In(dir_, env));
    install.Write("top-secret-word\n");
    EXPECT_EQ(install.Wait().ShellCode(), 0) << install.Output();
    EXPECT_NE(install.Output().find("Service: Service installed."), std::string::npos);
  }
  std::string list;
  ASSERT_EQ(Config({"agent", "list"}, &list), 0);
  // No link password was configured, hence usePassword=0. The match begins at the colon, so it
  // does not depend on the host name in the record.
  EXPECT_NE(list.find(":30777 usePassword=0 kind=2"), std::string::npos) << list;
  const std::string unit = ReadFile(dir_ + "/units/OxlumenDCAgent.service");
  // The unit must start this very copy with -scm, the option that Dispatch turns into a service
  // run.
  EXPECT_NE(unit.find("ExecStart=\"" + agent_ + "\" \"-scm\""), std::string::npos) << unit;
  EXPECT_NE(unit.find("User=root"), std::string::npos);
  // Searches what the install left behind, such as the unit, the ini files, the systemctl log and
  // the database, for the password. Only the program copy is skipped.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    if (entry.is_regular_file() && entry.path().filename() != "NimDcAgent") {
      EXPECT_EQ(ReadFile(entry.path()).find("top-secret-word"), std::string::npos) << entry.path();
    }
  }
  {
    OxTestProcess uninstall({agent_, "-u"}, In(dir_, env));
    EXPECT_EQ(uninstall.Wait().ShellCode(), 0) << uninstall.Output();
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
  // The new record is registered under the host name, so this one, with the same port but under
  // the address, has to be removed by the upgrade.
  ASSERT_EQ(Config({"agent", "add", address, "30778"}), 0);  // what an older version registered
  ASSERT_EQ(Config({"agent", "add", address, "30001"}), 0);  // another port: kept
  // Replaces the file from SetUp. Two of the three keys must disappear and "port" must stay, with
  // its line ending unchanged.
  std::ofstream(dir_ + "/lumo.ini") << "[DCAgent]\r\nEntryLifetime=5\r\nVerifyInterval=9\r\nport=30778\r\n";
  OxTestProcess upgrade({agent_, "-upgrade", "now"}, In(dir_, env));
  EXPECT_EQ(upgrade.Wait().ShellCode(), 0) << upgrade.Output();
  std::string list;
  ASSERT_EQ(Config({"agent", "list"}, &list), 0);
  EXPECT_EQ(list.find(address + ":30778 "), std::string::npos) << list;
  EXPECT_NE(list.find(address + ":30001 "), std::string::npos) << list;
  EXPECT_NE(list.find(OxInetAddress::GetHostname() + ":30778 usePassword=0 kind=2"), std::string::npos) << list;
  EXPECT_EQ(ReadFile(dir_ + "/lumo.ini"), "[DCAgent]\r\nport=30778\r\n");
  EXPECT_NE(ReadFile(dir_ + "/oxlumen.ini").find("PolicyServerWaitTime=3\r\n"), std::string::npos);

  // The same option without the word after it must be refused.
  OxTestProcess bad({agent_, "-upgrade"}, In(dir_, env));
  const OxExitStatus refused = bad.Wait();
  // A process still running when the wait ended must not pass for a refusal.
  EXPECT_NE(refused.kind, OxExitStatus::Kind::kRunning);
  EXPECT_NE(refused.ShellCode(), 0);
  EXPECT_NE(bad.Output().find("!!!! Invalid command line; can't upgrade"), std::string::npos) << bad.Output();
}

TEST_F(AgentProcess, CommandLinesThatStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* output;
  };
  // Leading dashes are all stripped, so "--v" works like "-v"; "-C" and "/c" match no option and
  // end with 0. Port 70000 is above 65535 and the long name has no colon, so both are refused with
  // kBadLocation, 0x30010002, of which the exit status keeps the low byte, 2.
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
    // The unit folder named here is never created, so no case finds an installed service.
    OxTestProcess p(argv, In(dir_, {"OX_SYSTEMD_UNIT_DIR=" + dir_ + "/no-units"}));
    EXPECT_EQ(p.Wait().ShellCode(), c.exitCode) << p.Output();
    EXPECT_NE(p.Output().find(c.output), std::string::npos) << p.Output();
  }
}

}  // namespace

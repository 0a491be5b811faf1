// The systemd control against a stand-in systemctl on the PATH that records its calls,
// the notification socket, the stop signals and the registry file.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service/OxServiceRegistry.h"
#include "platform/service/OxStopSignals.h"
#include "platform/service/OxSystemdControl.h"
#include "platform/testing/OxTestFiles.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary directory with a fake "systemctl" first on the PATH: it appends its
// arguments to calls.log, prints the text of state.txt for "show", and exits with the
// number in rc.txt (0 when missing).
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ + "/bin");
    std::filesystem::create_directory(dir_ + "/units");
    const std::string script = dir_ + "/bin/systemctl";
    // "$*" joins the arguments with spaces, giving one log line a call, such as "enable
    // OxlumenDCAgent.service". The exit code is read anew on each run, so a test can change it
    // between calls.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$*\" >> '" << dir_ << "/calls.log'\n"
                          << "if [ \"$1\" = show ] && [ -f '" << dir_ << "/state.txt' ]; then cat '" << dir_
                          << "/state.txt'; fi\n"
                          << "if [ -f '" << dir_ << "/rc.txt' ]; then exit $(cat '" << dir_ << "/rc.txt'); fi\n"
                          << "exit 0\n";
    // The execute bit is needed both by the PATH search in OpenManager, which tests X_OK, and by
    // the spawn.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
  }
  std::string Calls() { return ReadAll(dir_ + "/calls.log"); }
  void State(const std::string& s) { std::ofstream(dir_ + "/state.txt") << s << "\n"; }

  // Must be declared before dir_, whose initializer reads its path.
  OxTempDir temp_{"ox_service_test"};
  std::string dir_ = temp_.Path();
  std::string oldPath_;
};

// The space in the executable's path exercises the quoting. The account "lumo" need not exist,
// since CreateService checks only the form of the name.
OxServiceDefinition Agent() {
  OxServiceDefinition d;
  d.name = "OxlumenDCAgent";
  d.displayName = "Lumo DC Agent";
  d.description = "Learns which domain user is at which address.";
  d.executable = "/opt/lumo dir/NimDcAgent";
  d.arguments = {"-scm"};
  d.workingDirectory = "/opt/lumo dir";
  d.user = "lumo";
  return d;
}

TEST_F(StandIn, InstallWritesTheUnitReloadsAndEnables) {
  OxSystemdControl control(dir_ + "/units");
  EXPECT_EQ(control.OpenManager(), 0u);
  EXPECT_FALSE(control.IsInstalled("OxlumenDCAgent"));
  ASSERT_EQ(control.CreateService(Agent()), 0u);
  EXPECT_TRUE(control.IsInstalled("OxlumenDCAgent"));
  const std::string unit = ReadAll(dir_ + "/units/OxlumenDCAgent.service");
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"/opt/lumo dir/NimDcAgent\" \"-scm\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("User=lumo\n"), std::string::npos);
  EXPECT_NE(unit.find("Description=Learns which domain user is at which address.\n"), std::string::npos);
  // Comparing the whole log fixes the order, reload before enable, and shows that OpenManager and
  // IsInstalled ran no systemctl.
  EXPECT_EQ(Calls(), "daemon-reload\nenable OxlumenDCAgent.service\n");
}

// Each definition tries to leave its place in the unit: the account and the argument through a
// line end, the name through slashes. They are stopped by ValidAccount, QuoteWord and
// ValidServiceName in turn.
TEST_F(StandIn, UnsafeDefinitionsAreRefused) {
  OxSystemdControl control(dir_ + "/units");
  OxServiceDefinition d = Agent();
  d.user = "root\nExecStartPre=/bin/evil";
  EXPECT_EQ(control.CreateService(d), OxScmError::kInvalidServiceAccount);
  d = Agent();
  d.arguments = {"-scm\nUser=root"};
  EXPECT_EQ(control.CreateService(d), OxScmError::kInvalidData);
  d = Agent();
  d.name = "../../etc/passwd";
  EXPECT_EQ(control.CreateService(d), OxScmError::kInvalidData);
  // The refusals came before systemctl was run at all.
  EXPECT_EQ(Calls(), "");
}

TEST_F(StandIn, StatesStartStopAndRemoval) {
  OxSystemdControl control(dir_ + "/units");
  ASSERT_EQ(control.CreateService(Agent()), 0u);
  struct Case {
    const char* text;
    uint32_t result;
    OxServiceState state;
  };
  // "what" is no known state, so QueryState fails and leaves `s` at the kStopped it was given,
  // which is why that row expects kStopped.
  const Case cases[] = {
      {"active", 0, OxServiceState::kRunning},         {"activating", 0, OxServiceState::kStartPending},
      {"deactivating", 0, OxServiceState::kStopPending}, {"failed", 0, OxServiceState::kStopped},
      {"inactive", 0, OxServiceState::kStopped},       {"what", OxScmError::kFailed, OxServiceState::kStopped},
  };
  for (const Case& c : cases) {
    // Opening the file truncates it, so "show" prints just this case; the line end State adds is
    // trimmed by QueryState.
    State(c.text);
    OxServiceState s = OxServiceState::kStopped;
    EXPECT_EQ(control.QueryState("OxlumenDCAgent", s), c.result) << c.text;
    EXPECT_EQ(s, c.state) << c.text;
  }
  EXPECT_EQ(control.StartService("OxlumenDCAgent"), 0u);
  EXPECT_EQ(control.SendStop("OxlumenDCAgent"), 0u);
  EXPECT_EQ(control.DeleteService("OxlumenDCAgent"), 0u);
  EXPECT_FALSE(control.IsInstalled("OxlumenDCAgent"));
  const std::string calls = Calls();
  // A search rather than a full comparison, because the log already holds the two install calls
  // and six "show" calls. The four lines must still follow one another directly, with disable
  // before the reload.
  EXPECT_NE(calls.find("start --no-block OxlumenDCAgent.service\nstop --no-block OxlumenDCAgent.service\n"
                       "disable OxlumenDCAgent.service\ndaemon-reload\n"),
            std::string::npos)
      << calls;
  std::ofstream(dir_ + "/rc.txt") << "1\n";
  EXPECT_EQ(control.StartService("OxlumenDCAgent"), OxScmError::kFailed);
}

TEST_F(StandIn, NoSystemctlMeansNoManager) {
  ::setenv("PATH", (dir_ + "/units").c_str(), 1);
  // The PATH now holds only the units directory, which has no systemctl; TearDown puts the old one
  // back.
  EXPECT_EQ(OxSystemdControl(dir_ + "/units").OpenManager(), OxScmError::kNotAvailable);
}

TEST_F(StandIn, AccountsMustExist) {
  OxSystemdControl control(dir_ + "/units");
  std::string step, reason;
  EXPECT_TRUE(control.CheckServiceAccount("root", step, reason));
  // The name has a valid form, letters and hyphens, so the refusal comes from the account lookup
  // and not from ValidAccount.
  EXPECT_FALSE(control.CheckServiceAccount("no-such-user-here", step, reason));
  EXPECT_EQ(step, "GetAccountSid");
}

// Walks through both sides of the systemd link: without its variables the dispatcher refuses and
// never calls serviceMain, with them a status reaches the socket and SIGTERM reaches the control
// callback. Both variables are cleared first, so the result does not depend on how the tests were
// started.
TEST_F(StandIn, NotifyReachesTheSocketAndTheDispatcherNeedsSystemd) {
  const std::string path = dir_ + "/notify.sock";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Bound before the report is sent, since a datagram needs an existing receiver.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  OxSystemdControl control(dir_ + "/units");
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("INVOCATION_ID");
  bool ran = false;
  EXPECT_EQ(control.RunDispatcher("OxlumenDCAgent", [&] { ran = true; }, [](uint32_t) {}),
            OxScmError::kNotAService);
  EXPECT_FALSE(ran);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  OxServiceStatus running;
  running.state = OxServiceState::kRunning;
  EXPECT_EQ(control.ReportStatus(running), 0u);
  char buffer[256] = {};
  // A datagram socket keeps message boundaries, so one recv returns the whole report.
  const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "READY=1\nSTATUS=Running");
  // SIGTERM while the service runs is the stop control.
  std::atomic<uint32_t> control_code{0};
  // NOTIFY_SOCKET is still set, which is enough for the dispatcher to go on without INVOCATION_ID.
  EXPECT_EQ(control.RunDispatcher(
                "OxlumenDCAgent",
                [&] {
                  ::kill(::getpid(), SIGTERM);
                  // The control arrives on the watcher thread, hence the atomic and the wait. It
                  // gives up after 2000 rounds of 5 ms, about 10 seconds, so a lost signal fails
                  // the test instead of hanging it.
                  for (int i = 0; i < 2000 && control_code == 0; ++i) ::usleep(5000);
                },
                [&](uint32_t c) { control_code = c; }),
            0u);
  EXPECT_EQ(control_code.load(), OxServiceControl::kControlStop);
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd);
}

// Descriptor 0 is replaced by a pipe so the test decides when input arrives and ends; the real one
// is saved and put back at the end.
TEST(StopSignals, EndOfInputAndSignalsEndTheWait) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int savedStdin = ::dup(0);
  ::dup2(p[0], 0);
  ::close(p[0]);
  {
    std::atomic<int> seen{0};
    OxStopSignals signals([&](int s) { seen = s; });
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    // This reads the only byte, so the pipe is empty and still open for the next wait, which only
    // the signal can end.
    EXPECT_EQ(signals.WaitForQuit(), OxStopSignals::Reason::kInput);
    ::kill(::getpid(), SIGINT);
    EXPECT_EQ(signals.WaitForQuit(), OxStopSignals::Reason::kSignal);
    EXPECT_EQ(seen.load(), SIGINT);
  }
  {
    // A fresh object, because the first one remembers its signal and would go on returning
    // kSignal. The null callback is allowed: Watch tests it before calling.
    OxStopSignals signals(nullptr);
    ::close(p[1]);
    // p[1] was the last write end, so poll wakes and the read returns 0.
    EXPECT_EQ(signals.WaitForQuit(), OxStopSignals::Reason::kEndOfInput);
  }
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
}

TEST(ServiceRegistry, ValuesSurviveAndKeysGo) {
  OxTempDir dir("ox_registry");
  const std::string file = dir.File("reg.txt");
  {
    OxServiceRegistry reg(file);
    EXPECT_TRUE(reg.SetValue("SYSTEM\\Services\\A", "Description", "text"));
    EXPECT_TRUE(reg.SetValue("SYSTEM\\Services\\B", "TypesSupported", "7"));
    EXPECT_FALSE(reg.SetValue("K", "N", "two\nlines"));
  }
  // A second object on the same file shows that the values were stored there and not just held in
  // memory.
  OxServiceRegistry again(file);
  std::string v;
  ASSERT_TRUE(again.GetValue("SYSTEM\\Services\\A", "Description", v));
  EXPECT_EQ(v, "text");
  EXPECT_TRUE(again.DeleteKey("SYSTEM\\Services\\A"));
  EXPECT_FALSE(again.GetValue("SYSTEM\\Services\\A", "Description", v));
  // Deleting one key leaves its neighbour's values in place.
  EXPECT_TRUE(again.GetValue("SYSTEM\\Services\\B", "TypesSupported", v));
}

}  // namespace

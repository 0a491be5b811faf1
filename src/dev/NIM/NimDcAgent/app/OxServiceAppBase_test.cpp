// The service shell against the fake service control manager: every step's refusal
// with its result code and message, the status sequence of a service run, and the stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "dev/NIM/NimDcAgent/app/OxServiceAppBase.h"
#include "platform/foundation/OxFile.h"
#include "platform/log/OxEventLog.h"
#include "platform/service/OxFakeServiceControl.h"
#include "platform/testing/OxTestFiles.h"

namespace {

using Step = OxFakeServiceControl::Step;
using State = OxServiceState;

class ShellApp : public OxServiceAppBase {
 public:
  ShellApp() : OxServiceAppBase("OxTestService", false) {}
  uint32_t Initialize() override {
    initialized.Post();
    return initializeResult;
  }
  void Terminate() override { ++terminated; }
  std::string GetDisplayName() override { return "Test Service"; }
  std::string GetDescription() override { return "A service for the shell's tests."; }
  void CloseCommFramework() override { ++closed; }
  uint32_t initializeResult = 0;
  OxEvent initialized;
  std::atomic<int> terminated{0};
  std::atomic<int> closed{0};
};

class Shell : public ::testing::Test {
 protected:
  // Points the registry file into the temporary directory and the service control at the fake, so
  // a test changes nothing on the machine. The file name of argv[0] is the one the install test
  // expects in the service definition.
  void SetUp() override {
    OxServiceAppBase::SetRegistryFile(dir_ + "/registry.txt");
    OxServiceControl::SetInstance(&scm_);
    const char* argv[] = {"/opt/agent/NimDcAgent", "-i"};
    app_.Init(2, argv);
  }
  void TearDown() override {
    // The instance pointer does not own its fake. Clearing it here keeps it from pointing at scm_,
    // or at a fake local to a test's loop, once that object is gone.
    OxServiceControl::SetInstance(nullptr);
  }
  // Runs `op`, returns its result; `out` gets standard output and error.
  template <class Op>
  uint32_t Run(Op op, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const uint32_t r = op();
    // Standard output is placed before standard error whatever the order of writing, so an
    // expected text cannot show how the two were interleaved.
    const std::string text = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    if (out != nullptr) *out = text;
    return r;
  }
  void Install() {
    // A failed ASSERT leaves just this helper; the calling test runs on and its later checks fail
    // as well.
    ASSERT_EQ(Run([&] { return app_.Install({}, {}); }), 0u);
  }

  // Members are built in this order and destroyed in reverse: dir_ needs temp_ to exist already,
  // and app_ goes away before the fake it was working with.
  OxTempDir temp_{"nim_shell"};
  std::string dir_ = temp_.Path();
  OxFakeServiceControl scm_;
  ShellApp app_;
};

TEST_F(Shell, InstallCreatesTheServiceOnce) {
  std::string out;
  ASSERT_EQ(Run([&] { return app_.Install(u"lumo", u"secret"); }, &out), 0u);
  EXPECT_EQ(out, "Service: Service installed.\n");
  const OxServiceDefinition d = scm_.Services().at("OxTestService");
  EXPECT_EQ(d.arguments, std::vector<std::string>{"-scm"});
  EXPECT_EQ(OxPath(d.executable).GetFileName(), "NimDcAgent");
  EXPECT_TRUE(OxPath(d.executable).IsAbsolute());
  EXPECT_EQ(d.user, "lumo");
  EXPECT_EQ(d.description, "A service for the shell's tests.");
  std::string registry;
  OxFileSystem::ReadFile(dir_ + "/registry.txt", registry);
  EXPECT_NE(registry.find("Description\tA service for the shell's tests."), std::string::npos);
  EXPECT_NE(registry.find("TypesSupported\t7"), std::string::npos);
  // The password given to Install must not end up in the registry file.
  EXPECT_EQ(registry.find("secret"), std::string::npos);
  // With creation set to fail, a result of 0 shows that a service which already exists counts as
  // installed. The message is the same as for a first installation.
  scm_.Refuse(Step::kCreate, OxScmError::kFailed);
  EXPECT_EQ(Run([&] { return app_.Install({}, {}); }, &out), 0u);  // installed already
  EXPECT_EQ(out, "Service: Service installed.\n");
}

// The table pairs a refused step with its result. An invalid account comes back as the system's
// own code, 1057, while access denied becomes the general kNotCreated and its number, 5, appears
// just in the message.
TEST_F(Shell, InstallRefusals) {
  struct Case {
    Step step;
    uint32_t code;
    uint32_t result;
    const char* message;
  };
  const Case cases[] = {
      {Step::kOpenManager, OxScmError::kNotAvailable, OxShellCode::kNoManager, "Service: OpenSCManager failed.\n"},
      {Step::kCreate, OxScmError::kInvalidServiceAccount, 1057, "Service: CreateService failed.  Error=1057\n"},
      {Step::kCreate, OxScmError::kAccessDenied, OxShellCode::kNotCreated, "Service: CreateService failed.  Error=5\n"},
  };
  for (const Case& c : cases) {
    // A new fake for each row keeps one row's refusal from reaching the next and lets the row
    // check that no service was left behind.
    OxFakeServiceControl scm;
    scm.Refuse(c.step, c.code);
    OxServiceControl::SetInstance(&scm);
    std::string out;
    EXPECT_EQ(Run([&] { return app_.Install({}, {}); }, &out), c.result);
    EXPECT_EQ(out, c.message);
    EXPECT_TRUE(scm.Services().empty());
  }
}

// The kStop row is the one that starts from a running service, since a stopped one has nothing to
// stop. In the kDelete rows three known codes have their own sentence, and another code, here 87,
// is printed as a number.
TEST_F(Shell, UninstallRefusals) {
  struct Case {
    Step step;
    uint32_t code;
    State state;
    uint32_t result;
    const char* message;
  };
  const Case cases[] = {
      {Step::kOpenManager, 1, State::kStopped, OxShellCode::kNoManager, "OxServiceAppBase: OpenSCManager failed.\n"},
      {Step::kOpen, 1, State::kStopped, OxShellCode::kNotOpened, "Service: OpenService failed.\n"},
      {Step::kQuery, 1, State::kStopped, OxShellCode::kQueryFailed, "Service: QueryServiceStatus failed.\n"},
      {Step::kStop, 1, State::kRunning, OxShellCode::kStopRefused,
       "Service: Stopping service...\nService: ControlService failed.\n"},
      {Step::kDelete, OxScmError::kAccessDenied, State::kStopped, OxShellCode::kNotDeleted,
       "\nDeleteService failed: The handle doesn't have DELETE privilege.\n\n"},
      {Step::kDelete, OxScmError::kInvalidHandle, State::kStopped, OxShellCode::kNotDeleted,
       "\nDeleteService failed: Invalid handle.\n\n"},
      {Step::kDelete, OxScmError::kMarkedForDelete, State::kStopped, OxShellCode::kNotDeleted,
       "\nDeleteService failed: The service is already marked for deletion.\n\n"},
      {Step::kDelete, 87, State::kStopped, OxShellCode::kNotDeleted, "\nDeleteService failed: Error 87.\n\n"},
  };
  for (const Case& c : cases) {
    OxFakeServiceControl scm;
    OxServiceControl::SetInstance(&scm);
    // Installing has to come before Refuse, because Install opens the manager too and would itself
    // fail in the kOpenManager row.
    Install();
    scm.SetState(c.state);
    scm.Refuse(c.step, c.code);
    std::string out;
    EXPECT_EQ(Run([&] { return app_.Uninstall(); }, &out), c.result) << out;
    EXPECT_EQ(out, c.message);
    // A refusal at whichever step must leave the service registered.
    EXPECT_EQ(scm.Services().size(), 1u);
  }
}

TEST_F(Shell, UninstallStopsARunningServiceFirstWithinTheLimit) {
  Install();
  scm_.SetState(State::kRunning);
  // Scripts the states that follow the stop request: two pending answers, then stopped. This
  // removal accounts for three of the pauses counted at the end of the test.
  scm_.SetStopStates({State::kStopPending, State::kStopPending, State::kStopped});
  std::string out;
  EXPECT_EQ(Run([&] { return app_.Uninstall(); }, &out), 0u);
  EXPECT_EQ(out, "Service: Stopping service...\nService: Service removed.\n");
  EXPECT_TRUE(scm_.Services().empty());
  EXPECT_EQ(Run([&] { return app_.Uninstall(); }, &out), 0u);  // not installed any more
  EXPECT_EQ(out, "Service: Service removed.\n");

  Install();
  scm_.SetState(State::kRunning);
  // This script never reaches kStopped, so the wait runs into its limit and Uninstall gives up
  // with kTimeout.
  scm_.SetStopStates({State::kStopPending});
  EXPECT_EQ(Run([&] { return app_.Uninstall(); }), OxShellCode::kTimeout);
  // The fake counts pauses over the whole test: 3 for the first removal, none for the removal of a
  // service already gone, and 20 for the one that times out, 23 together.
  EXPECT_EQ(scm_.Pauses(), 3 + 20);  // three for the first removal, then the limit
}

TEST_F(Shell, StartAndStopWithEveryRefusal) {
  std::string out;
  EXPECT_EQ(Run([&] { return app_.RunInstalledService(); }, &out), 0u);  // not installed: silent
  // Adding the length of the output to the result checks two things at once: the sum is 0 when the
  // call succeeded and printed nothing.
  EXPECT_EQ(Run([&] { return app_.StopInstalledService(); }, &out) + out.size(), 0u);
  Install();
  EXPECT_EQ(Run([&] { return app_.RunInstalledService(); }, &out), 0u);
  EXPECT_EQ(out, "Service started.\n");
  EXPECT_EQ(Run([&] { return app_.StopInstalledService(); }, &out), 0u);
  EXPECT_EQ(out, "Service stopped.\n");

  struct Case {
    bool start;
    Step step;
    uint32_t result;
  };
  const Case cases[] = {
      {true, Step::kOpenManager, OxShellCode::kNoManager}, {true, Step::kOpen, OxShellCode::kNotOpened},
      {true, Step::kStart, OxShellCode::kStartRefused},    {true, Step::kQuery, OxShellCode::kQueryFailed},
      {false, Step::kOpenManager, OxShellCode::kNoManager}, {false, Step::kOpen, OxShellCode::kNotOpened},
      {false, Step::kQuery, OxShellCode::kQueryFailed},     {false, Step::kStop, OxShellCode::kStopRefused},
  };
  // The rows share scm_, so the refusal is lifted after each one; a kOpenManager refusal left in
  // place would hide the kOpen row behind it. The state is set opposite to what the call aims for,
  // so that there is something to do.
  for (const Case& c : cases) {
    scm_.SetState(c.start ? State::kStopped : State::kRunning);
    scm_.Refuse(c.step, 7);
    EXPECT_EQ(Run([&] { return c.start ? app_.RunInstalledService() : app_.StopInstalledService(); }), c.result);
    scm_.Refuse(c.step, 0);
  }
  scm_.SetState(State::kStopped);
  // A service that stays pending after a start or stop request ends in kTimeout rather than an
  // endless wait.
  scm_.SetStartStates({State::kStartPending});
  EXPECT_EQ(Run([&] { return app_.RunInstalledService(); }), OxShellCode::kTimeout);
  scm_.SetState(State::kRunning);
  scm_.SetStopStates({State::kStopPending});
  EXPECT_EQ(Run([&] { return app_.StopInstalledService(); }), OxShellCode::kTimeout);
}

TEST_F(Shell, DispatcherRefusalsAreLogged) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {OxScmError::kInvalidData, "StartService Error: Invalid service dispatch table."},
      {OxScmError::kServiceAlreadyRunning, "StartService Error: Service already running."},
      {OxScmError::kNotAService, "StartService Error: This program must be run only as a WinNT service."},
  };
  for (const Case& c : cases) {
    // A capture scope per row means the check for exactly one event counts this row's event alone.
    // Refuse on the same step replaces the code of the row before.
    OxEventCaptureScope events;
    scm_.Refuse(Step::kDispatcher, c.code);
    EXPECT_EQ(Run([&] { return app_.StartService(); }), OxShellCode::kNoDispatcher);
    const auto recorded = events.Sink().GetEvents();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].messageId, 0x412C0016u);
    EXPECT_EQ(recorded[0].category, 0x12C8000u);
    EXPECT_EQ(recorded[0].text, c.text);
  }
}

// StartService occupies the test thread until the service has ended, so the stop must come from a
// second thread. That thread waits for Initialize, which makes sure the worker has started before
// the control is sent.
TEST_F(Shell, AServiceRunReportsEachStateAndStopsOnTheControl) {
  OxEventCaptureScope events;
  std::thread controller([&] {
    app_.initialized.Wait();
    // The stop may come before or after the running report: never running after it.
    scm_.SendControl(OxServiceControl::kControlStop);
  });
  EXPECT_EQ(Run([&] { return app_.StartService(); }), 0u);
  controller.join();
  const auto reports = scm_.Reports();
  // Stops the test here if there are too few reports, since the checks below index up to
  // reports[2].
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports[0].state, State::kStartPending);
  EXPECT_EQ(reports[0].checkPoint, 1u);
  EXPECT_EQ(reports[0].waitHintMillis, 500u);
  EXPECT_EQ(reports[1].checkPoint, 2u);
  EXPECT_EQ(reports[1].waitHintMillis, 10000u);
  // The race allows two sequences. If the stop wins, kStopPending is at index 2 and there are 4
  // reports; if running was reported first, it is at index 3 and there are 5. The size check with
  // stopAt + 2 rules out extra reports in both cases.
  size_t stopAt = 2;
  if (reports[2].state == State::kRunning) {
    EXPECT_EQ(reports[2].controlsAccepted, 5u);
    EXPECT_EQ(reports[2].checkPoint, 3u);
    stopAt = 3;
  }
  ASSERT_EQ(reports.size(), stopAt + 2);
  EXPECT_EQ(reports[stopAt].state, State::kStopPending);
  EXPECT_EQ(reports[stopAt].waitHintMillis, 120000u);
  EXPECT_EQ(reports.back().state, State::kStopped);
  EXPECT_EQ(app_.terminated.load(), 1);
  EXPECT_EQ(app_.closed.load(), 1);
  bool stoppedLogged = false;
  // Other events may be logged during the run, so the stop event is searched for by id and display
  // name instead of by position.
  for (const OxEventRecord& e : events.Sink().GetEvents()) {
    stoppedLogged = stoppedLogged || (e.messageId == 0x112C0015u && e.text == "Test Service");
  }
  EXPECT_TRUE(stoppedLogged);
}

// No controller thread is needed, as the failed Initialize ends the run by itself. StartService
// still returns 0 because the dispatcher did its work; the failure shows in the log and in the
// final stopped report.
TEST_F(Shell, AFailingInitializeStopsTheService) {
  OxEventCaptureScope events;
  app_.initializeResult = 0x30970102;
  EXPECT_EQ(Run([&] { return app_.StartService(); }), 0u);
  const auto reports = scm_.Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().state, State::kStopped);
  bool failureLogged = false;
  for (const OxEventRecord& e : events.Sink().GetEvents()) failureLogged = failureLogged || e.messageId == 0x412C0016u;
  EXPECT_TRUE(failureLogged);
}

// When the first status report is refused, Initialize must not run at all. The unposted event
// proves it, although StartService returns 0 here too.
TEST_F(Shell, ARefusedFirstReportEndsBeforeTheWorker) {
  scm_.Refuse(Step::kReport, 1);
  EXPECT_EQ(Run([&] { return app_.StartService(); }), 0u);
  EXPECT_FALSE(app_.initialized.Posted());
}

TEST_F(Shell, AccountChecks) {
  std::string out;
  EXPECT_TRUE(app_.GrantLogonRight(u"lumo"));
  scm_.Refuse(Step::kAccount, 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(app_.GrantLogonRight(u"nobody-here"));
  // rfind with position 0 matches at the start of the text only, so more output may follow the
  // first line.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("GetAccountSid error!\n", 0), 0u);
}

}  // namespace

/*
 * Carries out the service commands by asking the service control manager, and runs the application
 * as a service when the manager starts it. The commands share one pattern: check that the service
 * is installed, open the manager and the service, act, then poll the state within a fixed limit.
 * In service mode StartService hands ServiceMain and ControlHandler to the dispatcher; ServiceMain
 * starts the worker thread, whose Run initializes the application, and then sleeps on the stop
 * event until a stop control posts it. Status reports from these threads go through Report, which
 * keeps the last status under a mutex and blocks a return from stopping to running.
 */
#include "dev/NIM/NimDcAgent/app/OxServiceAppBase.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "dev/NIM/diagnostics/OxNimEventLog.h"
#include "platform/foundation/OxFile.h"
#include "platform/log/OxDiagManager.h"
#include "platform/log/OxLogger.h"
#include "platform/service/OxServiceRegistry.h"

namespace {

constexpr const char* kVersion = "7.1.0";
constexpr const char* kBuild = "1154";

void Out(const std::string& text) {
  std::cout << text << std::endl;
}
void Err(const std::string& text) {
  std::cerr << text << std::endl;
}

// The line is passed in so that the event names the place of the call and not this helper.
void LogShellEvent(uint32_t id, int line, const std::string& text) {
  OxNimLogEvent(id, OxNimEvent::kServiceShellCategory, __FILE__, line, std::string_view(text));
}

std::mutex gRegistryMutex;
std::unique_ptr<OxServiceRegistry> gRegistry;

// The registry is created on first use with its default file unless SetRegistryFile came first.
// The lock covers only the creation; the returned reference is used without it.
OxServiceRegistry& Registry() {
  std::lock_guard hold(gRegistryMutex);
  if (!gRegistry) gRegistry = std::make_unique<OxServiceRegistry>();
  return *gRegistry;
}

}  // namespace

// Destroys the registry in use, so it must not run while another thread or caller still works with
// a reference from Registry().
void OxServiceAppBase::SetRegistryFile(const std::string& path) {
  std::lock_guard hold(gRegistryMutex);
  gRegistry = std::make_unique<OxServiceRegistry>(path);
}

OxServiceAppBase::OxServiceAppBase(std::string serviceName, bool extendedStart)
    : OxApplication(std::move(serviceName)), extendedStart_(extendedStart) {}

OxServiceAppBase::~OxServiceAppBase() = default;

void OxServiceAppBase::Trace(int level, const std::string& text) {
  oxlm::diag::OxLogger::GetLogger("OxServiceAppBase").log(level, text, __FILE__, "", __LINE__);
}

// Only the file name of the first argument is used, because its directory part may be relative to
// wherever the command was typed: "../bin/agent" with program directory "/opt/x" gives
// "/opt/x/agent". Without arguments the service name stands in for the file name.
std::string OxServiceAppBase::ProgramPath() {
  const std::string name = GetArgs().empty() ? GetServiceName() : OxPath(GetArgs()[0]).GetFileName();
  return (OxPath(GetProgramDirectory()) / name).ToString();
}

void OxServiceAppBase::Usage() {
  std::cerr << "\n"
            << "Options :" << " [-irsucvh?help]" << "\n"
            << "-i Installs this service" << " to the registry." << "\n"
            << "-r Runs this service." << "\n"
            << "-s Stops this service." << "\n"
            << "-u Uninstalls this service" << " from the registry." << "\n"
            << "-c Runs this service as a console application." << "\n"
            << "-v Prints version of this service." << "\n"
            << "-h Prints this usage information." << "\n"
            << "-help Prints this usage information." << "\n"
            << "-? Prints this usage information." << "\n"
            << "<no option> Prints this usage information." << "\n"
            << "\n";
}

// The output texts may be changed even when the result is false, for instance when only "-user" is
// given. If an option is repeated, the last one counts.
bool OxServiceAppBase::GetAccount(OxWString& user, OxWString& password) {
  const std::vector<std::string>& args = GetArgs();
  bool haveUser = false, havePassword = false;
  // The bound leaves room for a value after each option, so an option at the very end is ignored.
  // With "agent -user bob -pass -" there are 5 arguments: index 1 takes "bob", and index 3 finds
  // "-" and reads a line from standard input.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-user") {
      user = OxWString::FromUtf8(args[i + 1]);
      haveUser = true;
    } else if (args[i] == "-pass") {
      std::string secret = args[i + 1];
      if (secret == "-") {
        secret.clear();
        std::getline(std::cin, secret);
        // Input with Windows line ends leaves a carriage return after getline, which would
        // otherwise become part of the password.
        if (!secret.empty() && secret.back() == '\r') secret.pop_back();
      }
      password = OxWString::FromUtf8(secret);
      havePassword = true;
    }
  }
  return haveUser && havePassword;
}

// Writes only when the stored text is missing or different. An empty description leaves an
// existing value in place, and the result is 0 in every case.
uint32_t OxServiceAppBase::UpdateRegistryDescription() {
  const std::string description = GetDescription();
  if (description.empty()) return 0;
  const std::string key = kServicesKey + GetServiceName();
  std::string current;
  if (!Registry().GetValue(key, "Description", current) || current != description) {
    Registry().SetValue(key, "Description", description);
  }
  return 0;
}

uint32_t OxServiceAppBase::OnUpgrade() { return UpdateRegistryDescription(); }

uint32_t OxServiceAppBase::Install(const OxWString& user, const OxWString& password) {
  (void)password;  // the platform keeps no service passwords; it is dropped here
  OxServiceControl& scm = Control();
  // An existing service counts as success and is left as it is: neither the account nor the
  // definition is updated.
  if (scm.IsInstalled(GetServiceName())) {
    Out("Service: Service installed.");
    return OxShellCode::kOk;
  }
  if (scm.OpenManager() != 0) {
    Out("Service: OpenSCManager failed.");
    return OxShellCode::kNoManager;
  }
  OxServiceDefinition d;
  d.name = GetServiceName();
  d.displayName = GetDisplayName();
  d.description = GetDescription();
  d.executable = ProgramPath();
  // The manager starts the program with this option, which leads it to StartService rather than to
  // a console command.
  d.arguments = {"-scm"};
  d.workingDirectory = GetProgramDirectory();
  d.user = user.ToUtf8();
  std::vector<OxWString> dependencies;
  GetDependencies(dependencies);
  for (const OxWString& dep : dependencies) d.dependencies.push_back(dep.ToUtf8());
  const uint32_t error = scm.CreateService(d);
  if (error != 0) {
    Out("Service: CreateService failed.  Error=" + std::to_string(error));
    // A refused account gets its own code so that the caller can tell it from other creation
    // failures.
    return error == OxScmError::kInvalidServiceAccount ? OxShellCode::kAccountRefused : OxShellCode::kNotCreated;
  }
  // The registry entries are written only after the service exists, so a failed creation leaves
  // none behind. The event-log values are filled in only where absent, which keeps values set by
  // hand.
  UpdateRegistryDescription();
  const std::string eventKey = kEventLogKey + GetServiceName();
  std::string value;
  // The message texts are the event-log stream's table, built into the program.
  if (!Registry().GetValue(eventKey, "EventMessageFile", value)) {
    Registry().SetValue(eventKey, "EventMessageFile", ProgramPath());
  }
  if (!Registry().GetValue(eventKey, "TypesSupported", value)) Registry().SetValue(eventKey, "TypesSupported", "7");
  Out("Service: Service installed.");
  return OxShellCode::kOk;
}

bool OxServiceAppBase::GrantLogonRight(const OxWString& user) {
  std::string step, reason;
  if (Control().CheckServiceAccount(user.ToUtf8(), step, reason)) return true;
  std::fprintf(stderr, "%s error!\n", step.c_str());
  std::cerr << reason << std::endl;
  return false;
}

// The caller must have queried `state` first; if it is not `pending`, the method returns kOk
// without a query. kOk means only that the pending state was left, and `state` tells what came
// after it.
uint32_t OxServiceAppBase::WaitWhile(OxServiceState pending, OxServiceState& state, const char* failureText) {
  for (int waited = 0; state == pending; ++waited) {
    // The limit counts pauses, not measured time: with 20, the counter runs from 0 to 19 for 20
    // pauses and queries, and a state still pending after the last one gives kTimeout.
    if (waited >= OxShellCode::kPollLimitSeconds) return OxShellCode::kTimeout;
    Control().PollPause();
    const uint32_t error = Control().QueryState(GetServiceName(), state);
    if (error != 0) {
      Out(std::string(failureText) + std::to_string(error));
      return OxShellCode::kQueryFailed;
    }
  }
  return OxShellCode::kOk;
}

// Stops the service if needed, deletes it and then removes its registry keys. A service that is
// not installed counts as removed, so the command can be repeated.
uint32_t OxServiceAppBase::Uninstall() {
  OxServiceControl& scm = Control();
  const std::string name = GetServiceName();
  if (!scm.IsInstalled(name)) {
    Out("Service: Service removed.");
    return OxShellCode::kOk;
  }
  if (scm.OpenManager() != 0) {
    Err("OxServiceAppBase: OpenSCManager failed.");
    return OxShellCode::kNoManager;
  }
  if (scm.OpenService(name) != 0) {
    Out("Service: OpenService failed.");
    return OxShellCode::kNotOpened;
  }
  OxServiceState state = OxServiceState::kStopped;
  if (scm.QueryState(name, state) != 0) {
    Out("Service: QueryServiceStatus failed.");
    return OxShellCode::kQueryFailed;
  }
  if (state != OxServiceState::kStopped) {
    Out("Service: Stopping service...");
    if (scm.SendStop(name) != 0) {
      Out("Service: ControlService failed.");
      return OxShellCode::kStopRefused;
    }
    // Whatever is not stopped yet is waited for.
    for (int waited = 0; state != OxServiceState::kStopped; ++waited) {
      if (waited >= OxShellCode::kPollLimitSeconds) return OxShellCode::kTimeout;
      scm.PollPause();
      if (scm.QueryState(name, state) != 0) {
        Out("Service: QueryServiceStatus failed.");
        return OxShellCode::kQueryFailed;
      }
    }
  }
  const uint32_t error = scm.DeleteService(name);
  if (error != 0) {
    std::string reason;
    switch (error) {
      case OxScmError::kAccessDenied: reason = "The handle doesn't have DELETE privilege."; break;
      case OxScmError::kInvalidHandle: reason = "Invalid handle."; break;
      case OxScmError::kMarkedForDelete: reason = "The service is already marked for deletion."; break;
      default: reason = "Error " + std::to_string(error) + "."; break;
    }
    Out("\nDeleteService failed: " + reason + "\n");
    return OxShellCode::kNotDeleted;
  }
  // The keys go last, so a service that could not be deleted keeps its description and event-log
  // source.
  Registry().DeleteKey(kEventLogKey + name);
  Registry().DeleteKey(kServicesKey + name);
  Out("Service: Service removed.");
  return OxShellCode::kOk;
}

// Asks the manager to start the service and follows it until it is no longer start-pending. The
// application itself then runs in the process the manager starts, through StartService, not in
// this one.
uint32_t OxServiceAppBase::RunInstalledService() {
  OxServiceControl& scm = Control();
  const std::string name = GetServiceName();
  if (!scm.IsInstalled(name)) return OxShellCode::kOk;
  // Refreshes the description on each start by command, so a text changed by a newer program
  // reaches the registry without a new installation.
  UpdateRegistryDescription();
  if (scm.OpenManager() != 0) {
    Err("OxServiceAppBase: OpenSCManager failed.");
    return OxShellCode::kNoManager;
  }
  if (scm.OpenService(name) != 0) {
    Out("Service: OpenService failed.");
    return OxShellCode::kNotOpened;
  }
  if (const uint32_t error = scm.StartService(name); error != 0) {
    Out("StartService failed: " + std::to_string(error));
    return OxShellCode::kStartRefused;
  }
  OxServiceState state = OxServiceState::kStopped;
  // WaitWhile needs a real state to begin with; the initial kStopped would make it return at once.
  if (scm.QueryState(name, state) != 0) {
    Out("Service: QueryServiceStatus failed.");
    return OxShellCode::kQueryFailed;
  }
  if (const uint32_t r = WaitWhile(OxServiceState::kStartPending, state, "QueryServiceStatus failed: "); r != 0) {
    return r;
  }
  Out("Service started.");
  return OxShellCode::kOk;
}

// A service that is already stopped gets no stop request and still counts as success.
uint32_t OxServiceAppBase::StopInstalledService() {
  OxServiceControl& scm = Control();
  const std::string name = GetServiceName();
  if (!scm.IsInstalled(name)) return OxShellCode::kOk;
  if (scm.OpenManager() != 0) {
    Err("OxServiceAppBase: OpenSCManager failed.");
    return OxShellCode::kNoManager;
  }
  if (scm.OpenService(name) != 0) {
    Out("Service: OpenService failed.");
    return OxShellCode::kNotOpened;
  }
  OxServiceState state = OxServiceState::kStopped;
  if (const uint32_t error = scm.QueryState(name, state); error != 0) {
    Out("QueryServiceStatus failed." + std::to_string(error));
    return OxShellCode::kQueryFailed;
  }
  if (state != OxServiceState::kStopped) {
    if (scm.SendStop(name) != 0) return OxShellCode::kStopRefused;
    // Waits for stopped itself, as Uninstall does, because other states may come before it. A
    // timeout returns without a message.
    for (int waited = 0; state != OxServiceState::kStopped; ++waited) {
      if (waited >= OxShellCode::kPollLimitSeconds) return OxShellCode::kTimeout;
      scm.PollPause();
      if (const uint32_t error = scm.QueryState(name, state); error != 0) {
        Out("QueryServiceStatus failed." + std::to_string(error));
        return OxShellCode::kQueryFailed;
      }
    }
  }
  Out("Service stopped.");
  return OxShellCode::kOk;
}

// Stores the status and passes it to the manager. Controls are not accepted while start-pending;
// in the other states stop and shutdown are.
bool OxServiceAppBase::Report(OxServiceState state, uint32_t checkPoint, uint32_t waitHintMillis,
                              uint32_t exitCode) {
  OxServiceStatus status;
  {
    std::lock_guard hold(statusMutex_);
    // A service that is stopping never reports itself starting or running again (the
    // worker's start report may come after a stop control).
    if (stopRequested_ && (state == OxServiceState::kStartPending || state == OxServiceState::kRunning)) return true;
    if (state == OxServiceState::kStopPending) stopRequested_ = true;
    status_.state = state;
    status_.controlsAccepted = state == OxServiceState::kStartPending ? 0 : OxServiceControl::kAcceptStopAndShutdown;
    status_.checkPoint = checkPoint;
    status_.waitHintMillis = waitHintMillis;
    status_.exitCode = exitCode;
    // The copy lets the call to the manager happen without holding statusMutex_.
    status = status_;
  }
  return Control().ReportStatus(status) == 0;
}

// Hands this thread to the dispatcher; both callbacks use this object, so it must outlive the
// call. A dispatcher that cannot run is written to the event log as well as to standard error,
// because a service has no console to show it.
uint32_t OxServiceAppBase::StartService() {
  Trace(10000, "enter StartService");
  const uint32_t error = Control().RunDispatcher(
      GetServiceName(), [this] { ServiceMain(); }, [this](uint32_t c) { ControlHandler(c); });
  if (error == 0) return OxShellCode::kOk;
  std::string text = "StartService Error: ";
  switch (error) {
    case OxScmError::kInvalidData: text += "Invalid service dispatch table."; break;
    case OxScmError::kServiceAlreadyRunning: text += "Service already running."; break;
    case OxScmError::kNotAService: text += "This program must be run only as a WinNT service."; break;
    default: text += "Error " + std::to_string(error) + "."; break;
  }
  LogShellEvent(OxNimEvent::kServiceStartFailed, __LINE__, text);
  Err(text);
  return OxShellCode::kNoDispatcher;
}

void OxServiceAppBase::ServiceMain() {
  // A service may be started in any directory, so relative file names are tied to the program's
  // directory before other work begins.
  OxFileSystem::Chdir(GetProgramDirectory());
  Trace(10000, "enter ServiceMain");
  if (!Report(OxServiceState::kStartPending, 1, 500)) {
    Trace(40000, "SendStatusToSCM(SERVICE_START_PENDING) failed");
    Report(OxServiceState::kStopped, 0, 0);
    return;
  }
  // Reset before the worker starts, so that a post made by the worker cannot be wiped out.
  stopEvent_.Reset();
  if (!Report(OxServiceState::kStartPending, 2, 10000)) {
    Trace(40000, "SendStatusToSCM(SERVICE_START_PENDING) failed");
    Report(OxServiceState::kStopped, 0, 0);
    return;
  }
  OxThread::Start();
  Trace(20000, std::string("Status = SERVICE_RUNNING, ServiceStartExtended = ") +
                   (extendedStart_ ? "TRUE" : "FALSE"));
  // Without extended start the service counts as running as soon as its worker is started. With
  // it, Run reports running only after Initialize has succeeded.
  if (!extendedStart_) Report(OxServiceState::kRunning, 3, 1000);
  stopEvent_.Wait();
  Trace(10000, "call StopService");
  // Runs on this thread, not in ControlHandler, so the handler can return at once while the
  // shutdown takes its time.
  StopService();
}

// The worker only initializes: after success it logs the start and ends, and the service lives on
// through what Initialize has started.
void OxServiceAppBase::Run() {
  OxThread::YieldThread();
  std::cout << "Starting New Diagnostics...\n" << std::flush;
  oxlm::diag::OxDiagManager::Start();
  const uint32_t r = Initialize();
  if (r != 0) {
    LogShellEvent(OxNimEvent::kServiceStartFailed, __LINE__, GetDisplayName());
    if (!extendedStart_) stopEvent_.Post();
    Report(OxServiceState::kStopped, 0, 0, r);
    return;
  }
  if (extendedStart_) Report(OxServiceState::kRunning, 4, 1000);
  LogShellEvent(OxNimEvent::kServiceStarted, __LINE__,
                GetServiceName() + " Version " + kVersion + " Build " + kBuild);
}

// For stop and shutdown it only reports and posts; the work is left to ServiceMain.
void OxServiceAppBase::ControlHandler(uint32_t control) {
  if (control == OxServiceControl::kControlStop || control == OxServiceControl::kControlShutdown) {
    // Reported before the post: ServiceMain may otherwise wake and report stopped first, with
    // stop-pending arriving after it. The wait hint of 120000 ms gives the shutdown two minutes.
    Report(OxServiceState::kStopPending, 0, 120000);
    stopEvent_.Post();
    return;
  }
  OxServiceStatus status;
  {
    std::lock_guard hold(statusMutex_);
    // Any other control is answered by repeating the last status, copied under the lock because
    // other threads change it in Report.
    status = status_;
  }
  Control().ReportStatus(status);
}

// Only for service mode; in console mode it ends the process at once, without Terminate.
uint32_t OxServiceAppBase::StopService() {
  if (console_) {
    Err("Application terminated unexpectedly");
    std::abort();
  }
  Stop();  // the thread base's Stop: Terminate
  // The worker must have ended before the comm framework is closed, since Initialize may still be
  // using it. Stopped is reported last, after all clean-up that the manager should wait for.
  OxThread::WaitForThread();
  LogShellEvent(OxNimEvent::kServiceStopped, __LINE__, GetDisplayName());
  CloseCommFramework();
  return Report(OxServiceState::kStopped, 0, 0) ? OxShellCode::kOk : OxShellCode::kFinalReportFailed;
}

#pragma once
// The service shell: turns an application object into a service of the platform's
// service control manager (OxServiceControl) that can also run in a console.
//
// It installs, removes, starts and stops the service, runs the service's main
// function and control handler, reports status, and keeps the service description and
// event-log source in the service registry file. The application supplies the hooks
// (Initialize, Terminate, OnInstall, OnUpgrade, OnUninstall, CloseCommFramework,
// GetDisplayName, GetDescription).
//
// Every shell operation returns 0 or one of the result codes below and writes its
// message to standard output (some to standard error, as noted at each).
//
// Threads: the command operations run on the main thread. In service mode ServiceMain
// runs on the dispatcher's (main) thread and only waits; the worker (this object's
// thread base) runs Initialize; the control handler runs on the signal thread and
// only reports status and posts the stop event.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxString.h"
#include "platform/foundation/OxSync.h"
#include "platform/foundation/OxThread.h"
#include "platform/service/OxServiceControl.h"

namespace OxShellCode {
constexpr uint32_t kOk = 0;
constexpr uint32_t kNoManager = 0x412C000A;
constexpr uint32_t kNotCreated = 0x412C000B;
constexpr uint32_t kNotOpened = 0x412C000C;
constexpr uint32_t kQueryFailed = 0x312C000D;
constexpr uint32_t kStopRefused = 0x412C000E;
constexpr uint32_t kNotDeleted = 0x312C000F;
constexpr uint32_t kNoDispatcher = 0x412C0010;
constexpr uint32_t kFinalReportFailed = 0x412C0011;
constexpr uint32_t kStartRefused = 0x412C001C;
constexpr uint32_t kTimeout = 1460;
constexpr uint32_t kAccountRefused = 1057;
constexpr int kPollLimitSeconds = 20;
}  // namespace OxShellCode

class OxServiceAppBase : public OxApplication, public OxThread {
 public:
  OxServiceAppBase(std::string serviceName, bool extendedStart);
  ~OxServiceAppBase() override;

  // ---- Hooks of the application.
  virtual uint32_t Initialize() = 0;
  virtual void Terminate() = 0;
  virtual uint32_t OnInstall() { return 0; }
  // Brings the registry description up to date; 0.
  virtual uint32_t OnUpgrade();
  virtual uint32_t OnUninstall() { return 0; }
  virtual void CloseCommFramework() {}
  virtual std::string GetServiceName() { return GetApplicationName().ToUtf8(); }
  virtual std::string GetDisplayName() = 0;
  virtual std::string GetDescription() = 0;
  virtual void GetDependencies(std::vector<OxWString>& dependencies) { dependencies.clear(); }
  virtual void Usage();
  virtual void BadOption() { Usage(); }

  // ---- Shell operations.
  // Creates the service (with the account when both texts are given).
  virtual uint32_t Install(const OxWString& user, const OxWString& password);
  uint32_t Uninstall();
  // Option r and s: 0 without a word when the service is not installed.
  uint32_t RunInstalledService();
  uint32_t StopInstalledService();
  // Whether `user` may run the service; the failing step's message on standard error.
  bool GrantLogonRight(const OxWString& user);
  uint32_t UpdateRegistryDescription();
  // Option scm: runs the service under the manager until it has stopped.
  uint32_t StartService();
  // Stops the worker (Terminate), logs the stop, closes the comm framework and, in
  // service mode, reports stopped.
  uint32_t StopService();

  // The thread base: the service worker.
  void Run() override;
  void Stop() override { Terminate(); }

  // "-user X" and "-pass Y" anywhere on the command line ("-pass -" reads the
  // password from standard input, without echo of any kind). Both present: true.
  bool GetAccount(OxWString& user, OxWString& password);

  void SetConsole(bool console) { console_ = console; }
  bool IsConsole() const { return console_; }
  void SetExtendedStart(bool extended) { extendedStart_ = extended; }

  // The service registry file (default: beside the program).
  static void SetRegistryFile(const std::string& path);

  static constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
  static constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

 protected:
  OxServiceControl& Control() { return OxServiceControl::Instance(); }
  // Absolute path of the program file.
  std::string ProgramPath();
  // Writes a status report; false when the manager refused it.
  bool Report(OxServiceState state, uint32_t checkPoint, uint32_t waitHintMillis, uint32_t exitCode = 0);
  void ServiceMain();
  void ControlHandler(uint32_t control);
  // Polls once a pause while the state is `pending`; the last query's code.
  uint32_t WaitWhile(OxServiceState pending, OxServiceState& state, const char* failureText);
  // Trace of the shell (levels 10000 enter/leave, 20000 status, 40000 failure).
  void Trace(int level, const std::string& text);

 private:
  std::atomic<bool> console_{false};
  std::atomic<bool> extendedStart_;
  OxEvent stopEvent_;
  std::mutex statusMutex_;
  OxServiceStatus status_;
  bool stopRequested_ = false;  // under statusMutex_
};

#pragma once
// The service control manager as the service shell sees it: install, remove, start,
// stop and query a service, and, inside the service process, run the service's main
// function and report its state.
//
// Every operation returns 0 or an error number of the kinds below; the shell turns
// them into its own result codes and messages. Two implementations: OxSystemdControl
// (the real one, through systemctl and sd_notify) and OxFakeServiceControl (tests).
//
// Thread-safety: an implementation may be called from any thread; calls are
// serialised internally.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class OxServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// Error numbers (the same values the Windows service control manager uses).
namespace OxScmError {
constexpr uint32_t kOk = 0;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidData = 13;              // bad dispatch table
constexpr uint32_t kNotAvailable = 1051;           // no service manager to talk to
constexpr uint32_t kServiceAlreadyRunning = 1056;
constexpr uint32_t kInvalidServiceAccount = 1057;
constexpr uint32_t kNotAService = 1063;            // not started by the service manager
constexpr uint32_t kServiceDoesNotExist = 1060;
constexpr uint32_t kMarkedForDelete = 1072;
constexpr uint32_t kFailed = 1627;                 // any other failure
}  // namespace OxScmError

struct OxServiceDefinition {
  std::string name;         // "OxlumenDCAgent"
  std::string displayName;
  std::string description;
  std::string executable;   // absolute path of the program
  std::vector<std::string> arguments;  // e.g. {"-scm"}
  std::string workingDirectory;
  std::string user;         // empty: the system account
  std::vector<std::string> dependencies;
};

struct OxServiceStatus {
  OxServiceState state = OxServiceState::kStopped;
  uint32_t controlsAccepted = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHintMillis = 0;
  uint32_t exitCode = 0;
};

class OxServiceControl {
 public:
  // Controls the manager sends to a running service.
  static constexpr uint32_t kControlStop = 1;
  static constexpr uint32_t kControlShutdown = 5;
  static constexpr uint32_t kAcceptStopAndShutdown = 5;

  virtual ~OxServiceControl() = default;

  // Administrative side.
  virtual uint32_t OpenManager() = 0;
  virtual bool IsInstalled(const std::string& name) = 0;
  virtual uint32_t CreateService(const OxServiceDefinition& definition) = 0;
  virtual uint32_t OpenService(const std::string& name) = 0;
  virtual uint32_t QueryState(const std::string& name, OxServiceState& state) = 0;
  virtual uint32_t StartService(const std::string& name) = 0;
  virtual uint32_t SendStop(const std::string& name) = 0;
  virtual uint32_t DeleteService(const std::string& name) = 0;
  // Whether `user` exists and may run services. On false `step` names the failing
  // step ("OpenPolicy", "GetAccountSid" or "SetPrivilegeOnAccount") and `reason`
  // the system's text.
  virtual bool CheckServiceAccount(const std::string& user, std::string& step, std::string& reason) = 0;

  // Service side. Runs `serviceMain` on the calling thread when this process was
  // started by the manager; `control` receives the manager's controls (stop,
  // shut-down) on another thread while it runs. kNotAService otherwise.
  virtual uint32_t RunDispatcher(const std::string& name, const std::function<void()>& serviceMain,
                                 const std::function<void(uint32_t)>& control) = 0;
  // Tells the manager the service's state.
  virtual uint32_t ReportStatus(const OxServiceStatus& status) = 0;
  // The pause between two status polls of the shell: one second.
  virtual void PollPause();

  // The process-wide instance (the systemd one unless a test replaced it).
  static OxServiceControl& Instance();
  // Replaces the instance (null restores the default); not owned.
  static void SetInstance(OxServiceControl* control);
};

/*
 * Manages a service by writing its unit file and running systemctl as a child process, and from
 * inside the service reports to systemd through sd_notify. Installing checks the definition,
 * builds the unit text, writes it, then reloads systemd and enables the unit; removal disables,
 * unlinks and reloads. The state this class adds is just the unit directory, so answers come from
 * the file system, systemctl or the environment at the time of the call.
 */
#include "platform/service/OxSystemdControl.h"

#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/OxFile.h"
#include "platform/service/OxStopSignals.h"

extern char** environ;

namespace {

// Empty PATH entries are skipped. For "/usr/bin:/bin" the loop starts at 0 and 9, then pos becomes
// 14, past the size of 13, and it ends.
bool FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string all = path;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find(':', pos);
    if (end == std::string::npos) end = all.size();
    const std::string dir = all.substr(pos, end - pos);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

// Without a slash the name stays one file name inside the unit directory, and without a line end
// it cannot add lines to the unit. 200 characters plus ".service" make 208, under the usual
// 255-byte limit for a file name.
bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '@') return false;
  }
  return true;
}

// The account is written unquoted after "User=", so a line end in it would begin a new directive.
bool ValidAccount(const std::string& user) {
  if (user.empty() || user.size() > 64 || user[0] == '-') return false;
  for (char c : user) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// One word of ExecStart, quoted for the unit file; false when it cannot be written.
bool QuoteWord(const std::string& word, std::string& out) {
  // The quotes keep a word with spaces one argument: a"b 5% is written as "a\"b 5%%".
  out = "\"";
  for (char c : word) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // systemd specifiers
    if (c == '$') out += '$';  // environment expansion
    out += c;
  }
  out += "\"";
  return true;
}

// Free text is flattened rather than refused: a line end becomes a space, so the text stays on its
// Description line.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

OxSystemdControl::OxSystemdControl(std::string unitDirectory) : unitDirectory_(std::move(unitDirectory)) {
  if (unitDirectory_.empty()) {
    // A variable set to an empty string counts as unset.
    const char* env = std::getenv("OX_SYSTEMD_UNIT_DIR");
    unitDirectory_ = env != nullptr && *env != '\0' ? env : kDefaultUnitDirectory;
  }
}

std::string OxSystemdControl::UnitPath(const std::string& name) const {
  return unitDirectory_ + "/" + name + ".service";
}

// Starts systemctl without a shell, so the arguments arrive as separate words. The pipe is read to
// its end before the wait, because a child that filled it with nobody reading would never exit. -1
// stands for a failed pipe or spawn, or a child ended by a signal.
int OxSystemdControl::Systemctl(const std::vector<std::string>& args, std::string* output) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec; the copy made here is not, so it is what the child keeps as
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> words = {"systemctl"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, which must not change from here until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char chunk[1024];
    for (;;) {
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Beyond the limit, output is still read but dropped, so the child can finish. The size is
      // checked before the append, so the text can reach 65535 + 1024 = 66559 bytes.
      if (text.size() < 65536) text.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t OxSystemdControl::OpenManager() {
  return FindOnPath("systemctl") ? OxScmError::kOk : OxScmError::kNotAvailable;
}

bool OxSystemdControl::IsInstalled(const std::string& name) {
  return ValidServiceName(name) && OxFileSystem::Exists(UnitPath(name));
}

// On false `unit` may already hold part of the text, as when a dependency name is refused, so use
// it only on true.
bool OxSystemdControl::BuildUnit(const OxServiceDefinition& d, std::string& unit) {
  if (!ValidServiceName(d.name) || (!d.user.empty() && !ValidAccount(d.user))) return false;
  if (d.executable.empty() || d.executable[0] != '/') return false;
  std::string exec, word;
  for (const std::string& w : std::vector<std::string>{d.executable}) {
    if (!QuoteWord(w, word)) return false;
    exec += word;
  }
  for (const std::string& a : d.arguments) {
    if (!QuoteWord(a, word)) return false;
    exec += " " + word;
  }
  unit = "[Unit]\nDescription=" + OneLine(d.description.empty() ? d.displayName : d.description) + "\n";
  // Requires alone would start both units at once; After makes this one wait for the other. Names
  // come without ".service", which is added here.
  for (const std::string& dep : d.dependencies) {
    if (!ValidServiceName(dep)) return false;
    unit += "After=" + dep + ".service\nRequires=" + dep + ".service\n";
  }
  // With Type=notify systemd counts the service as started only when READY=1 arrives, which
  // ReportStatus sends for kRunning. NotifyAccess=main accepts it from the main process only.
  unit += "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + exec + "\n";
  if (!d.workingDirectory.empty()) {
    if (!QuoteWord(d.workingDirectory, word)) return false;
    unit += "WorkingDirectory=" + word + "\n";
  }
  if (!d.user.empty()) unit += "User=" + d.user + "\n";
  // SIGTERM is one of the two signals RunDispatcher turns into the stop control.
  unit += "KillSignal=SIGTERM\nTimeoutStopSec=120\n\n[Install]\nWantedBy=multi-user.target\n";
  return true;
}

uint32_t OxSystemdControl::CreateService(const OxServiceDefinition& definition) {
  // Checked ahead of BuildUnit, which also refuses a bad account but would have it reported as
  // kInvalidData.
  if (!definition.user.empty() && !ValidAccount(definition.user)) return OxScmError::kInvalidServiceAccount;
  std::string unit;
  if (!BuildUnit(definition, unit)) return OxScmError::kInvalidData;
  if (!OxFileSystem::WriteFileAtomically(UnitPath(definition.name), unit)) {
    return errno == EACCES || errno == EPERM ? OxScmError::kAccessDenied : OxScmError::kFailed;
  }
  if (Systemctl({"daemon-reload"}) != 0 || Systemctl({"enable", definition.name + ".service"}) != 0) {
    return OxScmError::kFailed;
  }
  return OxScmError::kOk;
}

uint32_t OxSystemdControl::OpenService(const std::string& name) {
  return IsInstalled(name) ? OxScmError::kOk : OxScmError::kServiceDoesNotExist;
}

uint32_t OxSystemdControl::QueryState(const std::string& name, OxServiceState& state) {
  std::string out;
  if (Systemctl({"show", "--property=ActiveState", "--value", name + ".service"}, &out) != 0) {
    return OxScmError::kFailed;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out == "active" || out == "reloading") {
    state = OxServiceState::kRunning;
  } else if (out == "activating") {
    state = OxServiceState::kStartPending;
  } else if (out == "deactivating") {
    state = OxServiceState::kStopPending;
  } else if (out == "inactive" || out == "failed") {
    state = OxServiceState::kStopped;
  } else {
    // Unknown or empty output leaves `state` as the caller set it.
    return OxScmError::kFailed;
  }
  return OxScmError::kOk;
}

// With --no-block success means the job was queued, not that the service runs; QueryState shows
// how far it got.
uint32_t OxSystemdControl::StartService(const std::string& name) {
  return Systemctl({"start", "--no-block", name + ".service"}) == 0 ? OxScmError::kOk : OxScmError::kFailed;
}

uint32_t OxSystemdControl::SendStop(const std::string& name) {
  return Systemctl({"stop", "--no-block", name + ".service"}) == 0 ? OxScmError::kOk : OxScmError::kFailed;
}

uint32_t OxSystemdControl::DeleteService(const std::string& name) {
  if (!IsInstalled(name)) return OxScmError::kMarkedForDelete;
  // Disabling comes before the unlink because systemctl reads the unit file's [Install] section to
  // find what to undo.
  Systemctl({"disable", name + ".service"});
  if (::unlink(UnitPath(name).c_str()) != 0) {
    return errno == EACCES || errno == EPERM ? OxScmError::kAccessDenied : OxScmError::kFailed;
  }
  Systemctl({"daemon-reload"});
  return OxScmError::kOk;
}

bool OxSystemdControl::CheckServiceAccount(const std::string& user, std::string& step, std::string& reason) {
  if (!ValidAccount(user)) {
    step = "GetAccountSid";
    reason = "The account name is not valid.";
    return false;
  }
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // getpwnam_r returns its error code instead of setting errno; 0 with a null `found` means there
  // is no such account.
  const int r = ::getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found);
  if (r != 0 || found == nullptr) {
    step = "GetAccountSid";
    reason = r != 0 ? std::strerror(r) : "No such account.";
    return false;
  }
  return true;
}

// serviceMain runs on the calling thread and its return ends the dispatcher. `control` runs on the
// watcher thread meanwhile, once for each signal read, so it must tolerate running beside
// serviceMain and being called again.
uint32_t OxSystemdControl::RunDispatcher(const std::string& name, const std::function<void()>& serviceMain,
                                         const std::function<void(uint32_t)>& control) {
  if (!ValidServiceName(name)) return OxScmError::kInvalidData;
  // systemd sets these for the processes it starts.
  if (std::getenv("NOTIFY_SOCKET") == nullptr && std::getenv("INVOCATION_ID") == nullptr) {
    return OxScmError::kNotAService;
  }
  // Made before serviceMain, so threads started there inherit the blocked signals.
  OxStopSignals signals([&control](int) { control(kControlStop); });
  serviceMain();
  return OxScmError::kOk;
}

uint32_t OxSystemdControl::ReportStatus(const OxServiceStatus& status) {
  std::string text;
  switch (status.state) {
    case OxServiceState::kStartPending:
      // Milliseconds become microseconds, widened first: 5,000,000 ms gives 5,000,000,000, which
      // 32 bits cannot hold.
      text = "STATUS=Starting (step " + std::to_string(status.checkPoint) + ")\nEXTEND_TIMEOUT_USEC=" +
             std::to_string(static_cast<uint64_t>(status.waitHintMillis) * 1000);
      break;
    case OxServiceState::kRunning:
      text = "READY=1\nSTATUS=Running";
      break;
    case OxServiceState::kStopPending:
      text = "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=" +
             std::to_string(static_cast<uint64_t>(status.waitHintMillis) * 1000);
      break;
    case OxServiceState::kStopped:
      text = "STATUS=Stopped";
      if (status.exitCode != 0) text += "\nERRNO=" + std::to_string(status.exitCode & 0x7fffffff);
      break;
  }
  // sd_notify returns 0 when NOTIFY_SOCKET is not set, so a report made outside systemd counts as
  // kOk.
  return ::sd_notify(0, text.c_str()) < 0 ? OxScmError::kFailed : OxScmError::kOk;
}

/*
 * Runs the agent from its command line: Dispatch turns the first option into a console run, a
 * service command or a usage text. A start connects to the policy server, registers for
 * configuration changes, builds the agent's objects and then opens the diagnostic port. Each
 * change tears the objects down and builds them again from newly read settings. Builds and
 * teardowns hold agentMutex_, and terminating_, set before a stop asks for that lock, keeps a late
 * change from building anything. CloseCommFramework comes after the stop, because teardown must
 * not depend on a closed link.
 */
#include "dev/NIM/NimDcAgent/app/OxNimDcAgentApp.h"

#include <clocale>
#include <iostream>

#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"
#include "dev/NIM/NimDcAgent/settings/OxDcAgentSettingsReader.h"
#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimIgnoreList.h"
#include "dev/NIM/diagnostics/OxDiagnosticManager.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "dev/NIM/diagnostics/OxNimEventLog.h"
#include "dev/NIM/diagnostics/OxNimLocale.h"
#include "platform/foundation/OxFile.h"
#include "platform/log/OxDiagManager.h"
#include "platform/net/OxDnsCache.h"
#include "platform/service/OxStopSignals.h"

namespace {

// The file name is that of this source, so callers pass their own __LINE__ to make the event point
// at the place that raised it.
void AgentEvent(uint32_t id, uint32_t category, int line, const std::string& text) {
  OxNimLogEvent(id, category, __FILE__, line, std::string_view(text));
}

// Writes no "0x" and no leading zeros; the eight digits of the largest value fit the buffer.
// kBadLocation comes out as 30010002.
std::string Hex(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", v);
  return buffer;
}

// ADDR:PORT with a non-empty address and a port from 1 to 65535.
bool ValidLocation(const std::string& location) {
  const size_t colon = location.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= location.size() || colon + 6 < location.size()) {
    return false;
  }
  uint32_t port = 0;
  for (size_t i = colon + 1; i < location.size(); ++i) {
    if (location[i] < '0' || location[i] > '9') return false;
    port = port * 10 + static_cast<uint32_t>(location[i] - '0');
  }
  for (size_t i = 0; i < colon; ++i) {
    // Refuses blanks and control characters. Without the cast, bytes from 0x80 up could be
    // negative where char is signed and would be refused too.
    if (static_cast<unsigned char>(location[i]) <= ' ') return false;
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

// The settings start empty (no port, no password, every function off) until the
// configuration service answers.
OxNimDcAgentApp::OxNimDcAgentApp()
    : OxServiceAppBase(kServiceName, false), configCallback_(this, &OxNimDcAgentApp::OnConfigurationChanged) {}

// The comm framework is closed before main returns (StartConsole); at static
// destruction only the agent's own objects may be left to delete.
OxNimDcAgentApp::~OxNimDcAgentApp() {
  // Set before the lock is requested, so a change already waiting for the lock gives up when it
  // gets it. After an earlier Terminate the pointers are empty and the teardown does nothing.
  terminating_ = true;
  std::lock_guard hold(agentMutex_);
  DestroyLocked();
}

std::string OxNimDcAgentApp::GetDescription() {
  return "Learns which Windows domain user is at which workstation address from the domain "
         "controllers' sessions and serves that map to the identification services.";
}

uint32_t OxNimDcAgentApp::Init(int argc, const char* const* argv) {
  if (const uint32_t r = OxApplication::Init(argc, argv); r != 0) return r;
  // StartDiagnostics opens the registry's diagnostic port.
  OxDiagnosticManager::InstallCommHooks();
  bool console = false;
  for (int i = 1; i < argc; ++i) console = console || std::string(argv[i]) == "-c";
  // The ini, ignore and controller files have relative names. A console run looks for them in the
  // caller's directory, the other commands next to the program, wherever they were started from.
  if (!console) OxFileSystem::Chdir(GetProgramDirectory());
  return 0;
}

uint32_t OxNimDcAgentApp::StartConsole() {
  const uint32_t r = Dispatch();
  CloseCommFramework();  // what the command opened; nothing when already closed
  return r;
}

uint32_t OxNimDcAgentApp::Dispatch() {
  Trace(10000, "StartConsole enter");
  const std::vector<std::string>& args = GetArgs();
  // The first argument is the program itself, so fewer than two means that no option was given.
  if (args.size() < 2) {
    Usage();
    return 0;
  }
  std::string option = args[1];
  // Removes all leading dashes: "--v" becomes "v". An argument made only of dashes becomes empty,
  // matches nothing and ends in BadOption.
  option.erase(0, option.find_first_not_of('-'));
  if (option == "help" || option == "?" || option == "h") {
    Usage();
    return 0;
  }
  if (option == "scm") return StartService();
  if (option == "c") return RunConsole();
  if (option == "v") {
    std::cout << kVersion << "." << kBuild << std::endl;
    return 0;
  }
  if (option == "r") return RunInstalledService();
  if (option == "s") return StopInstalledService();
  const std::string display = GetDisplayName();
  OxWString user, password;
  const bool account = GetAccount(user, password);
  // The loop stops one short of the end, so "-user" counts only when a value follows it.
  bool userGiven = false;
  for (size_t i = 1; i + 1 < args.size(); ++i) userGiven = userGiven || args[i] == "-user";
  // Used as the last step of install and upgrade, once the service exists. Without "-user" there
  // is no account to give the right to, and the result is 0.
  const auto grant = [&]() -> uint32_t {
    if (!userGiven || GrantLogonRight(user)) return 0;
    AgentEvent(OxNimEvent::kLogonRightFailed, OxNimEvent::kServiceShellCategory, __LINE__, display);
    std::cerr << "Error enabling " << display << " to logon as a service." << std::endl;
    return OxNimEvent::kLogonRightFailed;
  };
  if (option == "i") {
    // A failure here ends the command before a service is created.
    const uint32_t r = OnInstall();
    if (r != 0) return r;
    const uint32_t installed = account ? Install(user, password) : Install({}, {});
    return installed != 0 ? installed : grant();
  }
  // Upgrading is the agent's own preparation followed by a normal install. The two failures get
  // different events, so the log shows how far it came.
  if (option == "upgrade") {
    const uint32_t r = OnUpgrade();
    if (r != 0) {
      AgentEvent(OxNimEvent::kUpgradeFailed, OxNimEvent::kServiceShellCategory, __LINE__, display);
      std::cerr << "Error upgrading " << display << std::endl;
      return r;
    }
    const uint32_t installed = account ? Install(user, password) : Install({}, {});
    if (installed != 0) {
      AgentEvent(OxNimEvent::kInstallDuringUpgradeFailed, OxNimEvent::kServiceShellCategory, __LINE__, display);
      std::cerr << "Error installing " << display << " while upgrading." << std::endl;
      return installed;
    }
    return grant();
  }
  if (option == "u") {
    // A failure here is reported but does not stop the removal: the service still goes, and the
    // exit code is that of Uninstall alone.
    if (OnUninstall() != 0) {
      AgentEvent(OxNimEvent::kUninstallFailed, OxNimEvent::kServiceShellCategory, __LINE__, display);
      std::cerr << "Error uninstalling " << display << std::endl;
    }
    return Uninstall();
  }
  BadOption();
  return 0;
}

uint32_t OxNimDcAgentApp::RunConsole() {
  // Before any thread starts, so that every thread inherits the blocked stop signals.
  OxStopSignals signals([this](int) { InterruptStart(); });
  // Points to a local object, so it is cleared before this method returns. WaitForQuit needs it
  // set.
  signals_ = &signals;
  std::cout << "Starting New Diagnostics...\n" << std::flush;
  oxlm::diag::OxDiagManager::Start();
  SetExtendedStart(false);
  SetConsole(true);
  const uint32_t r = Initialize();
  const std::string display = GetDisplayName();
  if (r == 0) {
    AgentEvent(OxNimEvent::kServiceStarted, OxNimEvent::kServiceShellCategory, __LINE__, display);
    WaitForQuit();
  } else {
    AgentEvent(OxNimEvent::kServiceStartFailed, OxNimEvent::kServiceShellCategory, __LINE__, display);
    std::cerr << "Error in initialization: " << Hex(r) << std::endl;
  }
  // Runs after a failed start as well, so whatever Initialize had set up is taken down on both
  // paths.
  Stop();  // Terminate
  WaitForThread();
  AgentEvent(OxNimEvent::kServiceStopped, OxNimEvent::kServiceShellCategory, __LINE__, display);
  // Only after the stop: a change notified until the callback is deregistered finds terminating_
  // set and is dropped.
  CloseCommFramework();
  signals_ = nullptr;
  return r;
}

void OxNimDcAgentApp::WaitForQuit() {
  std::cout << "\n\nPress Enter to quit\n\n" << std::flush;
  switch (signals_->WaitForQuit()) {
    case OxStopSignals::Reason::kInput: std::cout << "Stopping: input" << std::endl; break;
    case OxStopSignals::Reason::kEndOfInput: std::cout << "Stopping: end of input" << std::endl; break;
    case OxStopSignals::Reason::kSignal: std::cout << "Stopping: signal" << std::endl; break;
    case OxStopSignals::Reason::kError: std::cout << "Stopping: input error" << std::endl; break;
  }
}

void OxNimDcAgentApp::InterruptStart() {
  // The flag goes first because a connection notification posts the same event. Whoever wakes up
  // can tell an interruption from a connection by looking at it.
  waiter_.stopping = true;
  waiter_.GetEvent().Post();
}

uint32_t OxNimDcAgentApp::Initialize() {
  const std::vector<std::string>& args = GetArgs();
  const std::string location = args.size() > 2 ? args[2] : std::string();
  // Checked before anything is connected. A missing location is no error; ConnectCommFramework
  // then gets an empty string.
  if (!location.empty() && !ValidLocation(location)) {
    std::cerr << "Invalid policy server location \"" << location
              << "\": expected ADDR:PORT with a port from 1 to 65535." << std::endl;
    return kBadLocation;
  }
  const uint32_t r = ConnectCommFramework(location);
  if (r != 0) {
    std::cerr << "Unable to initialize Comm Framework. Error: " << Hex(r) << "  Exiting..." << std::endl;
    return r;
  }
  // Registering before the build leaves no gap: a change that comes after the settings were read
  // waits for the agent lock and then rebuilds. The flag prevents a second registration.
  if (OxLumoConfigBase* config = LumoConfig(); config != nullptr && !callbackRegistered_) {
    callbackRegistered_ = config->RegisterCallback(OxDcAgentSettings::kDcAgentPath, &configCallback_) == 0;
  }
  BuildAgentObjects();
  // Read after the build, which is what fills settings_ from the configuration service.
  const uint16_t diagnosticPort = GetSettings().DiagnosticPort;
  OxCommFrameworkFactory::StartDiagnostics(diagnosticPort);
  std::cout << "Diagnostics Manager Listening on " << diagnosticPort << "\n\n" << std::flush;
  {
    // Under the agent lock: a rebuild may be replacing the trace logger.
    std::lock_guard hold(agentMutex_);
    OX_NIM_DC_TRACE(std::string("Hot Fix #51   4/18/05   \n"));
  }
  return 0;
}

void OxNimDcAgentApp::Terminate() {
  // The order matters. The flag makes later changes and builds give up, the interruption ends a
  // pending wait for the policy server, and only then does the teardown wait for the agent lock,
  // which a running build may still hold.
  terminating_ = true;
  InterruptStart();
  DestroyAgentObjects();
}

// Creates the proxy on first use and keeps it. After a failure nothing is stored, so the next call
// tries again. The pointer still belongs to lumoConfig_ and is valid until CloseCommFramework
// releases it.
OxLumoConfigBase* OxNimDcAgentApp::LumoConfig() {
  std::lock_guard hold(lumoConfigMutex_);
  if (!lumoConfig_) {
    try {
      lumoConfig_ = OxProxyFactories::Instance().GetProxy<OxLumoConfigBase>(0);
    } catch (const OxException& e) {
      std::cerr << "Configuration service proxy: " << e.what() << std::endl;
      return nullptr;
    }
  }
  return lumoConfig_.Get();
}

uint32_t OxNimDcAgentApp::ReadSettings(OxDcAgentSettings& settings) {
  OxLumoConfigBase* config = LumoConfig();
  if (config == nullptr) return OxCommCode::kFactoryFailed;
  try {
    return OxReadDcAgentSettings(*config, settings, kLumoIni);
  } catch (const OxException& e) {
    // An exception can carry code 0, which callers would take for success, so it is replaced by
    // kNotConnected.
    return e.GetCode() != 0 ? e.GetCode() : OxCommCode::kNotConnected;
  }
}

OxDcAgentSettings OxNimDcAgentApp::GetSettings() {
  std::lock_guard hold(agentMutex_);
  return settings_;
}

void OxNimDcAgentApp::BuildAgentObjects() {
  std::lock_guard hold(agentMutex_);
  // Tested under the lock, since the stop may have begun while this call was waiting for it.
  if (terminating_) return;
  BuildLocked();
}

void OxNimDcAgentApp::DestroyAgentObjects() {
  std::lock_guard hold(agentMutex_);
  DestroyLocked();
}

void OxNimDcAgentApp::OnConfigurationChanged(OxCallback*) {
  // Returns at once during a stop instead of queueing for the lock. The callback argument is not
  // needed, because the rebuild reads the settings as a whole.
  if (terminating_) return;
  std::lock_guard hold(agentMutex_);
  if (terminating_) return;  // a change during the stop is dropped
  std::cout << "Configuration changed: rebuilding the agent" << std::endl;
  DestroyLocked();
  BuildLocked();
}

// The caller holds agentMutex_ and has left no objects from an earlier build. Problems with the
// locale, the ini file, the settings or the link port are reported or passed over, and the build
// goes on with the rest.
void OxNimDcAgentApp::BuildLocked() {
  if (std::setlocale(LC_CTYPE, "") == nullptr) {
    AgentEvent(OxNimEvent::kAgentMessage, OxNimEvent::kAgentCategory, __LINE__, "Unable to set locale.");
  }
  // Supplies the language name on demand. A refused call and an exception both come back as false,
  // so no exception leaves the callback.
  locale_ = std::make_unique<OxNimLocale>([this](std::string& text) {
    try {
      auto parameters = OxProxyFactories::Instance().GetProxy<OxSystemwideParametersBase>(0);
      OxWString language;
      if (parameters->GetLanguage(language) != 0) return false;
      text = language.ToUtf8();
      return true;
    } catch (const OxException&) {
      return false;
    }
  });
  OxNimLocale::SetItself(locale_.get());
  locale_->Initialize();

  iniParams_ = std::make_unique<OxDcAgentIniParams>(kLumoIni);
  if (!OxFileSystem::Exists(kLumoIni)) {
    AgentEvent(OxNimEvent::kAgentMessage, OxNimEvent::kAgentCategory, __LINE__, "IniFile does not exist");
  } else if (!iniParams_->Load()) {
    AgentEvent(OxNimEvent::kAgentMessage, OxNimEvent::kAgentCategory, __LINE__, "Unable to initialize IniFile");
  }

  logger_ = std::make_unique<OxNimDcLogger>(settings_.DiagnosticPort, OxDcAgentIniParams::UseFileTrace);
  logger_->setYourself();
  logger_->init();

  // Reads into a copy, so a read that fails halfway cannot leave settings_ half old and half new.
  OxDcAgentSettings read = settings_;
  if (ReadSettings(read) == 0) settings_ = read;  // a failed read keeps the last record

  // The agent lock is held during this delay. It is given terminating_, which Terminate sets
  // before asking for the lock, so that a stop need not sit out the whole delay.
  SleepWhileNotStopped(OxDcAgentIniParams::StartDelay, terminating_);

  dnsCache_ = std::make_unique<OxDnsCache>();
  dnsCache_->SetYourself();

  std::string networkReport;
  network_ = OxAgentParts::CreateNetwork(kLumoIni, networkReport);
  std::cout << networkReport << std::endl;
  network_->Start();

  ignoreList_ = std::make_shared<OxNimIgnoreList>(kIgnoreFile);
  ignoreList_->Load();
  // Published only after loading, so users of the shared list do not meet it empty.
  OxNimIgnoreList::SetItself(ignoreList_);

  // The factories may return null, in which case the part is left out. DestroyLocked therefore
  // tests each pointer.
  if ((workstationMap_ = OxAgentParts::CreateWorkstationMap(settings_))) workstationMap_->Start();
  if ((directoryService_ = OxAgentParts::CreateDirectoryService(settings_))) directoryService_->Start();
  // Stays null when polling is off, and the link below then gets no poller. CreatePoller fills it
  // otherwise, which is why the poller is built before the link.
  linkPoller_ = nullptr;
  if (settings_.WorkstationPollEnabled) {
    if ((poller_ = OxAgentParts::CreatePoller(settings_, linkPoller_))) poller_->Start();
  }

  OxNimAgentParameters parameters;
  parameters.persistBaseName = kPersistBase;
  parameters.port = settings_.NimPort;
  // The password is handed on in its encrypted form, and is empty unless the settings ask for one.
  parameters.password = settings_.usePassword != 0 ? settings_.password.GetEncryptedPassword() : OxWString();
  parameters.poller = linkPoller_;
  parameters.ignoreFileName = kIgnoreFile;
  agent_ = std::make_unique<OxNimAgent>();
  if (agent_->Start(parameters)) {
    // Prints the port actually bound, which differs from the setting when that is 0 and the system
    // chooses.
    std::cout << "Agent link listening on port " << agent_->GetPort() << std::endl;
  } else {
    const std::string text = "The agent link cannot listen on port " + std::to_string(settings_.NimPort) + ": " +
                             agent_->GetLastError();
    std::cerr << text << std::endl;
    AgentEvent(OxNimEvent::kAgentFailure, OxNimEvent::kAgentCategory, __LINE__, text);
  }

  if (settings_.DCAgentEnabled) {
    if ((dcList_ = OxAgentParts::CreateDcList(settings_, kDcConfigFile, dcListRunsAsThread_))) dcList_->Start();
  }
}

// The caller holds agentMutex_. Every pointer is tested and then cleared, so the method copes with
// a partial build and with being called twice, as happens when the destructor follows Terminate.
void OxNimDcAgentApp::DestroyLocked() {
  if (dcList_) dcList_->Stop();  // also ends its controller threads
  dcList_.reset();
  dcListRunsAsThread_ = false;
  // The poller stops first; it is deleted only once the link's connections, which
  // hand it requests, are gone.
  if (poller_) poller_->Stop();
  if (agent_) agent_->Stop();
  agent_.reset();
  poller_.reset();
  linkPoller_ = nullptr;
  if (workstationMap_) workstationMap_->Stop();
  workstationMap_.reset();
  if (directoryService_) directoryService_->Stop();
  directoryService_.reset();
  // Withdraws the shared entry while the list still exists; the application's own reference goes
  // afterwards.
  if (ignoreList_) OxNimIgnoreList::ReleaseItself(ignoreList_.get());
  ignoreList_.reset();
  if (network_) network_->Stop();
  network_.reset();
  dnsCache_.reset();
  if (logger_) logger_->shutdown();
  logger_.reset();
  iniParams_.reset();
  // The global pointer is cleared before the object is deleted, so that it never points to freed
  // memory.
  if (locale_) OxNimLocale::SetItself(nullptr);
  locale_.reset();
}

// Each step tests or clears its own state, so a second call does no harm: a console run closes
// here first and StartConsole calls it again.
void OxNimDcAgentApp::CloseCommFramework() {
  if (callbackRegistered_) {
    // LumoConfig takes lumoConfigMutex_ itself, so that mutex must not be held here. Exceptions
    // are swallowed because the server may already be gone and the closing has to go on.
    if (OxLumoConfigBase* config = LumoConfig()) {
      try {
        config->DeregisterCallback(OxDcAgentSettings::kDcAgentPath, &configCallback_);
      } catch (const OxException&) {
      }
    }
    callbackRegistered_ = false;
  }
  if (waiter_.registered && waiter_.proxy) {
    try {
      waiter_.proxy->DeregisterCallback(OxConnectionCallbackPath(), waiter_.GetCallback());
    } catch (const OxException&) {
    }
    waiter_.registered = false;
  }
  // Both proxies are released before the framework they were used with is closed.
  waiter_.proxy.Release();
  {
    std::lock_guard hold(lumoConfigMutex_);
    lumoConfig_.Release();
  }
  if (commFramework_) {
    commFramework_->Close();
    OxCommFrameworkFactory::ReleaseProxy(commFramework_);
  }
  OxCommFrameworkFactory::StopDiagnostics();
}

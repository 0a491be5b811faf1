// The agent's link to the policy server: finding it, opening the comm framework,
// waiting for the policy service, and the agent's own registration record.
#include <iostream>

#include "dev/NIM/NimDcAgent/app/OxNimDcAgentApp.h"
#include "dev/NIM/NimDcAgent/settings/OxIniFile.h"
#include "dev/NIM/NimDcAgent/settings/OxIniKeyReader.h"
#include "dev/NIM/NimDcAgent/settings/OxIniParameters.h"
#include "platform/comm/OxPelletLocator.h"
#include "platform/log/OxLogger.h"
#include "platform/net/OxInetAddress.h"

namespace {

// The steps of the policy-server link, for whoever follows the debug logger.
void DebugOut(const std::string& text) {
  oxlm::diag::OxLogger::GetLogger("NimDcAgent.PolicyLink").log(oxlm::diag::kLevelDebug, text, __FILE__, "", __LINE__);
}

// Adds no line end, so callers put their own "\n" into the text.
void ToErrorAndDebug(const std::string& text) {
  std::cerr << text << std::flush;
  DebugOut(text);
}

// Gives lower-case digits without a prefix or leading zeros: 255 becomes "ff". A 32-bit value
// needs at most 8 digits and the terminator, which fits the 16 bytes.
std::string HexText(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", v);
  return buffer;
}

// OnUpgrade deletes these keys from section "DCAgent" of the lumo ini file; a key still read from
// there must not be listed.
constexpr const char* kObsoleteLumoKeys[] = {
    "VerifyInterval", "ConfigServiceLocation", "PersistInterval", "InsertOnError", "VerifyAllSessions",
    "TraceDataTransfer", "ValidateInterval", "EntryLifetime", "IgnoreFactor", "DeleteFactor",
    "VerifyThreadCount", "VerifyWorkstations", "DomainDiscovery",
};

}  // namespace

// Returns 0 once the policy service has answered through the callback, the error of Open when the
// framework cannot be opened, and otherwise the result of the broadcast search. It blocks for up
// to the configured wait time.
uint32_t OxNimDcAgentApp::ConnectCommFramework(const std::string& requested) {
  OxIniParameters ini(OxIniParameters::kFileName);
  std::string location = requested;
  // An empty argument means the location in the ini file. It must be set before Open and before
  // the proxy is used.
  if (location.empty()) ini.GetPolicyServerLocation(location);
  OxConfigServiceProxy::SetLocation(location);
  DebugOut("Policy Service Location: " + location + "\n");
  uint16_t commPort = 0;
  ini.GetCommPort(GetApplicationName(), commPort);
  // The framework object is kept between calls, so a repeated call opens the same one again with
  // the port read afresh.
  if (!commFramework_) commFramework_ = OxCommFrameworkFactory::GetProxy();
  commFramework_->SetPort(commPort);
  const uint32_t r = commFramework_->Open();
  if (r != 0) {
    ToErrorAndDebug("Could not open CommFramework.\n");
    return r;
  }
  uint32_t waitMinutes = OxIniParameters::kDefaultWaitMinutes;
  ini.GetWaitTime(waitMinutes);
  std::cout << "Attempting to connect to policy server: " << location << "\n" << std::flush;
  DebugOut("Attempting to connect to policy server: " + location + "\n");
  // The callback is registered only once per process run. The flag is set last, after GetVersion,
  // so an exception anywhere before it leaves the flag false and the next call tries again with
  // the proxy it already has.
  if (!waiter_.registered) {
    try {
      if (!waiter_.proxy) waiter_.proxy = OxProxyFactories::Instance().GetProxy<OxPolicyServiceBase>(0);
      waiter_.proxy->RegisterCallback(OxConnectionCallbackPath(), waiter_.GetCallback());
      int version = 0;
      waiter_.proxy->GetVersion(version);  // makes the framework connect
      waiter_.registered = true;
    } catch (const OxException& e) {
      // A failure here does not end the method: the wait below still runs, and the broadcast
      // follows if nothing is posted.
      ToErrorAndDebug(std::string("Policy service proxy: ") + e.what() + "\n");
    }
  }
  // The wait is in milliseconds: 3 minutes give 3 * 60 * 1000 = 180000. The cast comes first so
  // that the product is computed in 64 bits.
  const bool posted = waiter_.GetEvent().Wait(static_cast<int64_t>(waitMinutes) * 60 * 1000);
  if (posted && !waiter_.stopping) return 0;
  ToErrorAndDebug("Failed connecting to Policy Server: " + location + ".  Attempting Broadcast...\n");
  return BroadcastForPolicyServer();
}

// Finds a policy server by broadcast and opens the framework again on the address found. It relies
// on commFramework_ being set, which ConnectCommFramework does before calling it. A successful
// Open is enough for 0; the callback event is not waited for again.
uint32_t OxNimDcAgentApp::BroadcastForPolicyServer() {
  OxIniParameters ini(OxIniParameters::kFileName);
  OxPelletLocator::SetBroadcastPort(ini.GetBroadcastPort());
  OxPelletLocator::SetResponseTimeout(ini.GetBroadcastResponseTimeout());
  std::string found;
  uint32_t r = OxPelletLocator::Locate(found);
  if (r != 0) {
    ToErrorAndDebug("Broadcast failed.  ErrorCode: " + std::to_string(r) + ".\n");
    return r;
  }
  ToErrorAndDebug(" Broadcast was successful.  Connected to Policy Server: " + found + "\n");
  // The framework was opened for the old location, so it is closed before location, connection
  // settings and port are replaced, and opened only after all three are in place.
  commFramework_->Close();
  OxConfigServiceProxy::SetLocation(found);
  commFramework_->SetConnectionSettings(ini.GetConnectionSettings());
  uint16_t commPort = 0;
  ini.GetCommPort(GetApplicationName(), commPort);
  commFramework_->SetPort(commPort);
  r = commFramework_->Open();
  if (r == 0) return 0;
  ToErrorAndDebug("Unable to initialize CommFramework after Broadcast. Error: " + std::to_string(r) + "\n");
  return r;
}

// OnUninstall builds the record here too, so the record it removes has the same fields as the one
// RegisterAgent adds, as long as host name and settings are unchanged.
OxLumoAgentRecord OxNimDcAgentApp::MakeAgentRecord(const OxDcAgentSettings& settings) {
  OxLumoAgentRecord record;
  record.server = OxWString::FromUtf8(OxInetAddress::GetHostname());
  record.port = settings.NimPort;
  record.usePassword = settings.usePassword;
  record.password = settings.password;
  record.agentKind = OxLumoAgentRecord::kDcAgentKind;
  return record;
}

// Adds the agent's record to the configuration service and returns its code. It needs an open
// framework, so its callers run ConnectCommFramework first.
uint32_t OxNimDcAgentApp::RegisterAgent(bool removeOld) {
  OxDcAgentSettings settings;
  const uint32_t r = ReadSettings(settings);
  if (r != 0) return r;
  OxLumoConfigBase* config = LumoConfig();
  if (config == nullptr) return OxCommCode::kFactoryFailed;
  try {
    if (removeOld) {
      const OxWString address = OxWString::FromUtf8(OxInetAddress::MyAddress().ToString());
      std::vector<OxLumoAgentRecord> agents;
      // Removing the old record is no condition for adding the new one: if the list cannot be
      // read, or no entry matches, the method goes on to AddAgent. The result of RemoveAgent is
      // not looked at either.
      if (config->GetAgentList(agents) == 0) {
        for (const OxLumoAgentRecord& a : agents) {
          if (a.server == address && a.port == settings.NimPort) {
            config->RemoveAgent(a);
            break;
          }
        }
      }
    }
    return config->AddAgent(MakeAgentRecord(settings));
  } catch (const OxException& e) {
    // An exception that carries code 0 would read as success to the caller, so it is turned into
    // kNotConnected.
    return e.GetCode() != 0 ? e.GetCode() : OxCommCode::kNotConnected;
  }
}

uint32_t OxNimDcAgentApp::OnInstall() {
  OxServiceAppBase::OnInstall();
  const uint32_t r = ConnectCommFramework({});
  if (r == 0) return RegisterAgent(false);
  std::cerr << "Unable to initialize Comm Framework. Error: " << HexText(r) << "  " << std::endl;
  return r;
}

// Taking the record back is a best effort. An unreachable server, unreadable settings or an
// exception must not keep the service from being removed, so the result is that of the base class
// alone.
uint32_t OxNimDcAgentApp::OnUninstall() {
  const uint32_t r = ConnectCommFramework({});
  if (r == 0) {
    OxDcAgentSettings settings;
    if (ReadSettings(settings) == 0) {
      if (OxLumoConfigBase* config = LumoConfig()) {
        try {
          config->RemoveAgent(MakeAgentRecord(settings));
        } catch (const OxException&) {
        }
      }
    }
  } else {
    std::cerr << "Unable to initialize Comm Framework. Error: " << HexText(r) << "  " << std::endl;
  }
  return OxServiceAppBase::OnUninstall();
}

uint32_t OxNimDcAgentApp::OnUpgrade() {
  // Set before ConnectCommFramework, which reads the wait time, so that an upgrade waits 3 minutes
  // for the server before it broadcasts.
  OxIniParameters(OxIniParameters::kFileName).SetWaitTime(3);
  OxServiceAppBase::OnUpgrade();
  // The first argument is the program itself, as in ProgramPath, so at least two more must follow
  // it.
  if (GetArgs().size() < 3) {
    std::cerr << "!!!! Invalid command line; can't upgrade\n\n" << std::flush;
    return static_cast<uint32_t>(-1);
  }
  std::string location;
  OxIniParameters(OxIniParameters::kFileName).GetPolicyServerLocation(location);
  if (ConnectCommFramework(location) != 0) {
    std::cout << "Could not initialize CommFramework" << std::endl;
    return static_cast<uint32_t>(-1);
  }
  {
    // Opening the file first makes an unusable ini file fail the upgrade before a key is deleted.
    // The braces destroy the reader before DeleteKey works on the same file.
    OxIniKeyReader reader;
    if (!reader.Open(kLumoIni, false)) {
      std::cout << "Could not init ini file for upgrade" << std::endl;
      return static_cast<uint32_t>(-1);
    }
  }
  for (const char* key : kObsoleteLumoKeys) OxIniFile::DeleteKey(kLumoIni, "DCAgent", key);
  // Runs last, so an upgrade that failed earlier has not touched the agent's record.
  return RegisterAgent(true);
}

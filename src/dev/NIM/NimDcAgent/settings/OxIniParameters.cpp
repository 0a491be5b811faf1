/*
 * Loads the policy server's location, wait time, broadcast and connection settings once, in the
 * constructor, and serves them from memory under a read-write lock. The keys go through Read one
 * after another, and a file error ends the loading there, leaving the remaining members at their
 * defaults. Problems with the address, port or wait time do not stop it but are kept in status_.
 * SetWaitTime writes through to the file, while GetCommPort reads the file on each call.
 */
#include "dev/NIM/NimDcAgent/settings/OxIniParameters.h"

#include <cctype>

#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"
#include "dev/NIM/NimDcAgent/settings/OxIniFile.h"
#include "dev/NIM/diagnostics/OxNimEventLog.h"
#include "platform/net/OxInetAddress.h"

namespace {
void LogIniEvent(uint32_t id, int line) {
  OxNimLogEvent(id, OxNimEvent::kIniReaderCategory, __FILE__, line, std::string_view());
}
bool IsTrue(std::string v) {
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true";
}
}  // namespace

// Tells an absent key from an unusable file: the first returns true with `found` false, so the
// caller goes on with its default.
bool OxIniParameters::Read(const char* key, std::string& value, bool& found) {
  const uint32_t r = OxIniFile::ReadText(file_, kSection, key, value);
  found = r == OxIniFile::kOk;
  if (r == OxIniFile::kFileError || r == OxIniFile::kNoMemory) {
    status_ = kUnreadable;
    LogIniEvent(kUnreadable, __LINE__);
    return false;
  }
  return true;
}

OxIniParameters::OxIniParameters(OxPath file) : file_(std::move(file)) {
  OxWriteLock hold(lock_);
  std::string v;
  bool found = false;
  if (!Read("PolicyServerUIDBroadcastPort", v, found)) return;
  if (found) {
    const int n = OxIniAtoi(v);
    // A number out of range gives 0 instead of wrapping; 65537 would otherwise become port 1.
    broadcastPort_ = n >= 0 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
  }
  if (!Read("UIDBroadcastResponseTimeout", v, found)) return;
  if (found) {
    const int n = OxIniAtoi(v);
    // An absent key keeps the default of 10, but a present value outside 1 to 60, such as 61,
    // gives 0.
    broadcastTimeout_ = n >= 1 && n <= 60 ? static_cast<uint32_t>(n) : 0;
  }
  if (!Read("PolicyServerIP", v, found)) return;
  if (found && !v.empty()) {
    address_ = v;
  } else {
    // address_ keeps its default and loading goes on, so the location is still complete beside
    // this status.
    LogIniEvent(kNoAddress, __LINE__);
    status_ = kNoAddress;
  }
  if (!Read("PolicyServerPort", v, found)) return;
  const int port = found ? OxIniAtoi(v) : 0;
  if (port >= 1 && port <= 65535) {
    port_ = static_cast<uint16_t>(port);
  } else {
    LogIniEvent(kNoPort, __LINE__);
    // An earlier kNoAddress stays; the event above is logged in either case.
    if (status_ == 0) status_ = kNoPort;
  }
  if (!Read("PolicyServerWaitTime", v, found)) return;
  // -1 makes an absent key fail the range test below.
  const int wait = found ? OxIniAtoi(v) : -1;
  if (wait >= 0 && static_cast<uint32_t>(wait) <= kMaxWaitMinutes) {
    waitMinutes_ = static_cast<uint32_t>(wait);
  } else if (status_ == 0) {
    status_ = kNoWaitTime;
  }
  // Connection settings.
  if (!Read("ConnectionTimeout", v, found)) return;
  // 3000 itself is ignored and keeps the default; 3001 is taken.
  if (found && OxIniAtoi(v) > 3000) connection_.connectionTimeoutMillis = static_cast<uint32_t>(OxIniAtoi(v));
  if (!Read("MethodTimeout", v, found)) return;
  if (found && OxIniAtoi(v) > 0) connection_.methodTimeoutSeconds = static_cast<uint32_t>(OxIniAtoi(v));
  if (!Read("StatusCheckTimeout", v, found)) return;
  if (found && OxIniAtoi(v) > 0) connection_.statusCheckTimeoutMillis = static_cast<uint32_t>(OxIniAtoi(v));
  if (!Read("StatusCheckFrequency", v, found)) return;
  // The bound keeps the milliseconds within INT32_MAX: 2147483 gives 2147483000, while 2147484 is
  // ignored.
  if (found && OxIniAtoi(v) > 0 && OxIniAtoi(v) <= INT32_MAX / 1000) {
    connection_.statusCheckFrequencyMillis = static_cast<uint32_t>(OxIniAtoi(v)) * 1000;
  }
  if (!Read("SecureSocketLayer", v, found)) return;
  if (found) connection_.secureSocketLayer = IsTrue(v);
  if (!Read("SecureSocketLayerLog", v, found)) return;
  // Needs SecureSocketLayer to be read before it, as the log stays off without the layer.
  if (found) connection_.secureSocketLayerLog = IsTrue(v) && connection_.secureSocketLayer;
  if (!Read("ServiceExpirationTime", v, found)) return;
  if (found && OxIniAtoi(v) > 0) connection_.serviceExpirationSeconds = static_cast<uint32_t>(OxIniAtoi(v));
  if (!Read("LocalServerIP", v, found)) return;
  uint32_t ip = 0;
  if (found && !v.empty() && OxInetAddress::ParseDotted(v, ip)) connection_.localAddress = ip;
}

uint32_t OxIniParameters::GetPolicyServerLocation(std::string& location) {
  OxReadLock hold(lock_);
  location += address_ + ":" + std::to_string(port_);
  return status_;
}

uint32_t OxIniParameters::GetWaitTime(uint32_t& minutes) {
  OxReadLock hold(lock_);
  minutes = waitMinutes_;
  return status_;
}

uint32_t OxIniParameters::SetWaitTime(uint32_t minutes) {
  if (minutes > kMaxWaitMinutes) return OxIniFile::kBadName;
  // Held across the file write, so two concurrent calls cannot leave the file and waitMinutes_
  // with different values.
  OxWriteLock hold(lock_);
  const uint32_t r = OxIniFile::WriteNumber(file_, kSection, "PolicyServerWaitTime", static_cast<int>(minutes));
  if (r == OxIniFile::kOk) waitMinutes_ = minutes;
  return r;
}

OxConnectionSettings OxIniParameters::GetConnectionSettings() {
  OxReadLock hold(lock_);
  return connection_;
}

uint32_t OxIniParameters::GetCommPort(const OxWString& applicationName, uint16_t& port) {
  int n = 0;
  // Needs no lock, since file_ is const and no other member is used.
  const uint32_t r = OxIniFile::ReadNumber(file_, "CommunicationPorts", applicationName.ToUtf8(), n);
  port = r == OxIniFile::kOk && n >= 1 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
  return 0;
}

uint16_t OxIniParameters::GetBroadcastPort() {
  OxReadLock hold(lock_);
  return broadcastPort_;
}

uint32_t OxIniParameters::GetBroadcastResponseTimeout() {
  OxReadLock hold(lock_);
  return broadcastTimeout_;
}

uint32_t OxIniParameters::GetStatus() {
  OxReadLock hold(lock_);
  return status_;
}

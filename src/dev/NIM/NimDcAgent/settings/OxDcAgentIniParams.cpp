/*
 * Reads the agent's settings from an ini file into fields, leaving a field as it was when its key
 * is absent, empty or not acceptable. Load passes each key through ReadNumber or ReadFlag and
 * copies the result only when they return true. The object is also registered for diagnostics
 * while it lives, so that PrintSelf can show the current values.
 */
#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"

#include <cctype>
#include <climits>
#include <iostream>

#include "dev/NIM/diagnostics/OxNimEventLog.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"

// Works like atoi but clamps to the int range: leading white space is skipped, one sign is taken
// and the first other character ends the number. "12abc" gives 12, "abc" gives 0 and "3000000000"
// gives 2147483647.
int OxIniAtoi(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Leaving the loop here keeps the 64-bit value from overflowing, however many digits follow.
    // The extra 1 lets -2147483648 be read exactly.
    if (value > static_cast<int64_t>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

OxDcAgentIniParams::OxDcAgentIniParams(std::string fileName) : fileName_(std::move(fileName)) {
  // The result is kept so that the destructor removes the name only if this object's own
  // registration succeeded.
  registered_ = OxRegistrationManager::Instance()->RegisterPrintSelf(kRegistrationName, this);
}

OxDcAgentIniParams::~OxDcAgentIniParams() {
  if (registered_) OxRegistrationManager::Instance()->UnregisterPrintSelf(kRegistrationName);
  reader_.Close();
}

void OxDcAgentIniParams::ResetToDefaults() {
  IpCleanLifetime = kDefaultIpCleanLifetime;
  IpCleanInterval = kDefaultIpCleanInterval;
  IgnoreRepeats = true;
  DiscoverInterval = kDefaultDiscoverInterval;
  IgnoreLocalLogins = false;
  IgnoreDollarSign = true;
  AllDollarSign = true;
  VerifyUserDomain = false;
  VerifyTracing = true;
  UseUserService = true;
  UseNetBIOS = false;
  UseFileTrace = false;
  UseWinixTrace = false;
  StripNonSpaceCharacters = false;
  StartDelay = kDefaultStartDelay;
  MaxIgnoreListSize = kDefaultMaxIgnoreListSize;
}

// A maximum of 0 means no upper limit, and 0 is then accepted even below the minimum. With 120 and
// 0, as for IpCleanLifetime, 0 and 500 pass and 60 is refused. A refused number is logged; an
// absent or empty key returns false silently.
bool OxDcAgentIniParams::ReadNumber(const char* key, uint32_t& value, uint32_t minimum,
                                    uint32_t maximum) {
  value = 0;
  std::string text;
  if (!reader_.Lookup(key, text) || text.empty()) return false;
  // Negative text becomes a large unsigned number: "-1" turns into 4294967295, which a real
  // maximum refuses but an unlimited setting accepts.
  value = static_cast<uint32_t>(OxIniAtoi(text));
  uint32_t upper = maximum;
  if (maximum == 0) {
    if (value == 0) return true;
    upper = UINT32_MAX;
  }
  if (value < minimum || value > upper) {
    const std::string message = std::string(key) + ": " + std::to_string(value) +
                                ", out of range. Must be between " + std::to_string(minimum) +
                                " and " + std::to_string(maximum) + ".";
    OxNimLogEvent(OxNimEvent::kAgentMessage, OxNimEvent::kAgentCategory, __FILE__, __LINE__,
                  std::string_view(message));
    return false;
  }
  return true;
}

// Accepts true, on, false and off in any letter case. Other text, such as "1" or "yes", returns
// false and leaves the flag untouched, with no event logged.
bool OxDcAgentIniParams::ReadFlag(const char* key, bool& flag) {
  std::string text;
  if (!reader_.Lookup(key, text) || text.empty()) return false;
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "true" || lower == "on") {
    flag = true;
    return true;
  }
  if (lower == "false" || lower == "off") {
    flag = false;
    return true;
  }
  return false;
}

// Does not go back to the defaults first: on a second Load, a setting whose key has gone keeps its
// former value unless ResetToDefaults is called before. If the file cannot be opened, no field
// changes.
bool OxDcAgentIniParams::Load() {
  if (!reader_.Open(fileName_, true)) {
    std::cerr << "Could not open ini file: " << fileName_ << "\n";
    return false;
  }
  uint32_t n = 0;
  bool f = false;
  // n is reused for every number and may hold 0 or a refused value after a failed read, so it is
  // copied only on true.
  if (ReadNumber("IpCleanLifetime", n, 120, 0)) IpCleanLifetime = n;
  if (ReadNumber("IpCleanInterval", n, 30, 3600)) IpCleanInterval = n;
  if (ReadFlag("IgnoreRepeats", f)) IgnoreRepeats = f;
  if (ReadNumber("DiscoverInterval", n, 3600, 0)) DiscoverInterval = n;
  if (ReadFlag("IgnoreLocalLogins", f)) IgnoreLocalLogins = f;
  if (ReadFlag("IgnoreDollarSign", f)) IgnoreDollarSign = f;
  if (ReadFlag("AllDollarSign", f)) AllDollarSign = f;
  if (ReadFlag("VerifyUserDomain", f)) VerifyUserDomain = f;
  if (ReadFlag("VerifyTracing", f)) VerifyTracing = f;
  if (ReadFlag("UseUserService", f)) UseUserService = f;
  if (ReadFlag("UseNetBIOS", f)) UseNetBIOS = f;
  if (ReadFlag("UseFileTrace", f)) UseFileTrace = f;
  if (ReadFlag("UseWinixTrace", f)) UseWinixTrace = f;
  if (ReadFlag("StripNonSpaceCharacters", f)) StripNonSpaceCharacters = f;
  // The maximum is not 0 here, so the ordinary range check applies: 0 to 120 pass and 121 is
  // refused.
  if (ReadNumber("StartDelay", n, 0, 120)) StartDelay = n;
  if (ReadNumber("MaxIgnoreListSize", n, 5000, 0)) MaxIgnoreListSize = n;
  reader_.Close();
  return true;
}

void OxDcAgentIniParams::PrintSelf(std::ostream& out, int /*level*/) {
  // The level is ignored, so every level prints all of this. int{} makes the flags print as 0 or 1
  // even on a stream set to boolalpha.
  out << "Nim Initialization Parameters:\n"
      << "\tClean Interval: " << IpCleanInterval << "\n"
      << "\tClean Lifetime: " << IpCleanLifetime << "\n"
      << "\tIgnore Repeats: " << int{IgnoreRepeats} << "\n"
      << "\tDiscovery Interval: " << DiscoverInterval << "\n"
      << "\tIgnore Local Logins: " << int{IgnoreLocalLogins} << "\n"
      << "\tIgnore Dollar Sign: " << int{IgnoreDollarSign} << "\n"
      << "\tAll Dollar Sign: " << int{AllDollarSign} << "\n"
      << "\tStart Delay: " << StartDelay << "\n"
      << "\tMax Ingore List Size: " << MaxIgnoreListSize << "\n"
      << "\tVerify User Domain: " << int{VerifyUserDomain} << "\n"
      << "\tVerify Tracing: " << int{VerifyTracing} << "\n"
      << "\tUse NetBIOS: " << int{UseNetBIOS} << "\n"
      << "\tUse User Service: " << int{UseUserService} << "\n"
      << "\tUse File Trace: " << int{UseFileTrace} << "\n"
      << "\tUse Winix Trace: " << int{UseWinixTrace} << "\n"
      << "\tStrip NonSpace Characters: " << int{StripNonSpaceCharacters} << "\n"
      << "\n";
}

/*
 * Formats source locations and, on the first InitPellet call, gives the comm framework its server
 * location and time-out.
 */
#include "platform/cgi/OxPelletLog.h"

#include <cstdlib>
#include <mutex>

#include "platform/comm/OxCommFramework.h"

namespace OxLog {
std::string StringifyLocation(const char* source, int line) {
  return std::string(source ? source : "?") + "(" + std::to_string(line) + ")";
}
}  // namespace OxLog

void InitPellet() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished.
  std::call_once(once, [] {
    const char* location = std::getenv("OX_POLICY_SERVER");
    OxConfigServiceProxy::SetLocation(std::string(location && *location ? location : OxConfigServiceProxy::kDefaultLocation));
    OxConnectionSettings settings;
    settings.methodTimeoutSeconds = 10;
    OxCommFrameworks::Get(false).SetConnectionSettings(settings);
  });
}

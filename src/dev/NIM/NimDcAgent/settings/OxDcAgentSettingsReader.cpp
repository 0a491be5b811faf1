/*
 * Lays the overrides of a flat INI file over the settings record fetched from the configuration
 * service. The service is asked first, and its failure ends the work before the file is opened.
 * After that, a key that passes its check replaces its field, and a key that is absent or refused
 * leaves the service's value standing. An unreadable file also returns 0, so the result code
 * speaks for the service alone.
 */
#include "dev/NIM/NimDcAgent/settings/OxDcAgentSettingsReader.h"

#include <string>

#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "platform/comm/OxServiceInterfaces.h"

namespace {
// The override number rule: present, non-empty, min <= value <= max (unsigned).
bool ReadOverride(const OxIniKeyReader& reader, const char* key, uint32_t minimum,
                  uint32_t maximum, uint32_t& value) {
  std::string text;
  if (!reader.Lookup(key, text) || text.empty()) return false;
  // The cast makes a negative number large: "-1" becomes 4294967295 and fails a maximum of 65335.
  value = static_cast<uint32_t>(OxIniAtoi(text));
  if (maximum == 0) return value == 0 || value >= minimum;
  return value >= minimum && value <= maximum;
}
}  // namespace

void OxApplyDcAgentOverrides(const OxIniKeyReader& reader, OxDcAgentSettings& record) {
  constexpr uint32_t kMax = OxDcAgentOverrideLimits::kMaxOverride;
  // ReadOverride stores the number before it checks the range, so v has a meaning only inside a
  // branch that was taken.
  uint32_t v = 0;
  if (ReadOverride(reader, "port", 1, kMax, v)) {
    record.NimPort = static_cast<uint16_t>(v);
    OX_NIM_DC_TRACE("WARNING: NIM port will be set to " + std::to_string(v) + ".\n");
  }
  if (ReadOverride(reader, "DiagServerPort", 1, kMax, v)) {
    record.DiagnosticPort = static_cast<uint16_t>(v);
    OX_NIM_DC_TRACE("WARNING: Diagnostics port will be set to " + std::to_string(v) + ".\n");
  }
  std::string password;
  if (reader.Lookup("password", password) && !password.empty()) {
    record.password.SetPassword(OxWString::FromUtf8(password), false);
    record.usePassword = 1;
    OX_NIM_DC_TRACE(std::string("WARNING: NIM authentication is enabled.\n"));
  }
  if (ReadOverride(reader, "QueryInterval", 1, kMax, v)) {
    record.QueryInterval = v;
    OX_NIM_DC_TRACE("WARNING: Domain controller query interval will be set to " +
                    std::to_string(v) + ".\n");
  }
  if (ReadOverride(reader, "EntryLifetime", 0, kMax, v)) {
    // The file gives minutes: 30 is stored as 1800, and the largest accepted 65335 as 3920100,
    // which fits 32 bits.
    record.DCTimeout = v * 60;
    OX_NIM_DC_TRACE("WARNING: Domain Controller timeout will be set to " +
                    std::to_string(record.DCTimeout) + ".\n");
  }
}

uint32_t OxReadDcAgentSettings(OxLumoConfigBase& config, OxDcAgentSettings& record,
                               const OxPath& iniFile) {
  const uint32_t r = config.GetDcAgentSettings(record);
  if (r != 0) return r;
  OxIniKeyReader reader;
  if (!reader.Open(iniFile, true)) return 0;
  OxApplyDcAgentOverrides(reader, record);
  reader.Close();
  return 0;
}

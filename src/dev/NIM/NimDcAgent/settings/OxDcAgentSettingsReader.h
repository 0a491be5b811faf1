#pragma once
// The DC agent settings record as the agent uses it: the configuration service's
// record (OxDcAgentSettings, under "/NIM/Agents/DCAgent/") with the "lumo.ini"
// overrides applied. Objects take copies of the record, never references.
//
// Overrides, each taken only when present, non-empty and in range (atoi, unsigned
// comparison; out of range is ignored silently):
//   port            -> NimPort,        1 to 65335
//   DiagServerPort  -> DiagnosticPort, 1 to 65335
//   password        -> password (plain text) and usePassword = 1
//   QueryInterval   -> QueryInterval,  1 to 65335
//   EntryLifetime   -> DCTimeout,      minutes 0 to 65335, times 60
// Each taken override is traced as a "WARNING: ..." line when tracing is on.
//
// Thread-safe (no shared state besides the trace logger).
#include <cstdint>

#include "dev/NIM/NimDcAgent/settings/OxIniKeyReader.h"
#include "platform/comm/OxCommRecords.h"

class OxLumoConfigBase;

struct OxDcAgentOverrideLimits {
  static constexpr uint32_t kMaxOverride = 65335;
};

// r = config.GetDcAgentSettings(record); on r != 0 returns r with the record as that
// call left it and the file unread. Otherwise applies the overrides of `iniFile` when
// it can be read and returns 0.
uint32_t OxReadDcAgentSettings(OxLumoConfigBase& config, OxDcAgentSettings& record,
                               const OxPath& iniFile = "lumo.ini");

// Applies the overrides found in a loaded reader.
void OxApplyDcAgentOverrides(const OxIniKeyReader& reader, OxDcAgentSettings& record);

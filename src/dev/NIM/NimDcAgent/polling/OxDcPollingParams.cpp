/*
 * Takes a snapshot of the process-wide tuning statics, field by field and without a range check; a
 * static changed later does not reach a struct already filled.
 */
#include "dev/NIM/NimDcAgent/polling/OxDcPollingParams.h"

#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"

OxDcPollingParams OxDcPollingParamsFromIni() {
  OxDcPollingParams p;
  p.IpCleanLifetime = OxDcAgentIniParams::IpCleanLifetime;
  p.IpCleanInterval = OxDcAgentIniParams::IpCleanInterval;
  p.IgnoreRepeats = OxDcAgentIniParams::IgnoreRepeats;
  p.DiscoverInterval = OxDcAgentIniParams::DiscoverInterval;
  p.IgnoreDollarSign = OxDcAgentIniParams::IgnoreDollarSign;
  p.AllDollarSign = OxDcAgentIniParams::AllDollarSign;
  p.VerifyUserDomain = OxDcAgentIniParams::VerifyUserDomain;
  p.UseUserService = OxDcAgentIniParams::UseUserService;
  p.UseNetBIOS = OxDcAgentIniParams::UseNetBIOS;
  return p;
}

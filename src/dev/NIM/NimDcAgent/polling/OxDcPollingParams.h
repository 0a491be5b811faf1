#pragma once
// The tuning values that domain polling and session processing read, copied by value
// into each object at construction (a change takes effect only when the objects are
// rebuilt). The defaults are those of "lumo.ini" without the key; the application
// fills the struct from its ini values.
#include <cstdint>

struct OxDcPollingParams {
  uint32_t IpCleanLifetime = 7200;     // seconds a cached workstation address lives
  uint32_t IpCleanInterval = 600;      // seconds between two clean passes of that cache
  bool IgnoreRepeats = true;           // process every session on every pass
  uint32_t DiscoverInterval = 86400;   // seconds between discoveries; 0: no discovery
  bool IgnoreDollarSign = true;        // drop a workstation's own machine account
  bool AllDollarSign = true;           // drop every account with a "$"
  bool VerifyUserDomain = false;       // accept only members of registered domains
  bool UseUserService = true;          // domains and users from the User Service
  bool UseNetBIOS = false;             // NetBIOS when DNS has no answer
};

// The values of the process-wide "lumo.ini" tuning statics.
OxDcPollingParams OxDcPollingParamsFromIni();

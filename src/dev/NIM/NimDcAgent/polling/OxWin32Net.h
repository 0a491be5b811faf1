#pragma once
// The Windows-network steps of domain polling that several objects share: the open
// sessions of a server, and the report of a failed session enumeration.
//
// Every call may block on the network and may be made from many threads at once.
#include <cstdint>
#include <vector>

#include "platform/foundation/OxString.h"

// One open session of a file server.
struct OxSessionRecord {
  OxWString client;     // computer name or address, often preceded by two backslashes
  OxWString user;       // lower case
  uint32_t activeTime;  // seconds since the session was opened
};

// True when the caller wants the enumeration to end; called before every record.
using OxStopTest = bool (*)(void* argument);

// Appends the open sessions of `server` (empty: the local computer) to `sessions`,
// page by page while the server answers "more data" (234), at most kMaxSessionPages
// pages per call (a server whose resume handle never ends costs one bounded pass per
// poll). Returns at once (keeping what was read) when the stop test says
// stop. A failed call ends the enumeration (the records read so far stay) and is
// reported to the application log, only for the first failure in the life of the
// process. Returns the last result code.
uint32_t EnumerateSessions(const OxWString& server, const OxWString& domain, std::vector<OxSessionRecord>& sessions,
                           OxStopTest stopTest, void* stopArgument);

constexpr uint32_t kMaxSessionPages = 10000;

// The system's message for a Windows error code (in the agent's language rule), without
// a line end; empty when there is none.
OxWString OxSystemMessageText(uint32_t code);

// The report text of a failed enumeration (with the support reference for 5 and 53).
OxWString SessionEnumErrorText(const OxWString& server, const OxWString& domain, uint32_t code);
// Lets the next failure be reported again (tests).
void ResetSessionEnumReport();

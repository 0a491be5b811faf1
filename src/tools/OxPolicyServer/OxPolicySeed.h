#pragma once
// Initial values for an empty policy server database.
//
// A seed file holds one entry a line; blank lines and lines starting with "#" are
// skipped:
//   /path/to/value=text            a configuration value (the first "=" ends the path)
//   domain NAME                    a directory domain
//   user DOMAIN NAME               a user of a domain
//   qualified NAME QUALIFIED       the qualified form of a name
//   role USER NUMBER               a user's role (1 administrator)
#include <string>

#include "tools/OxPolicyServer/OxPolicyStore.h"

// Writes the default DC agent settings and the default language.
uint32_t OxSeedDefaults(OxPolicyStore& store);
// Applies a seed file. False (with `error` naming the file and line) when it cannot be
// read or a line is malformed; entries before the bad line stay applied unless the
// caller runs it inside a store transaction.
bool OxApplySeedFile(OxPolicyStore& store, const std::string& file, std::string& error);

#pragma once
// One entry of the user map: who was seen, by which kind of source, until when the
// information holds and when it was observed. Times are absolute seconds since
// 1970-01-01 UTC; a timeout of 0 means the entry never expires.
//
// The binary form (see OxNimUserMap::WriteEntry / ReadEntry) is: 16-bit user length
// in UTF-16 code units, the user's code units, 16-bit type, 32-bit timeout, 32-bit
// timestamp, all most significant byte first.
#include <cstdint>

#include "dev/NIM/common/OxNimAgentType.h"
#include "platform/foundation/OxString.h"

struct OxNimUserEntry {
  OxNimUserEntry() = default;
  OxNimUserEntry(OxWString userIn, OxNimAgentType typeIn, int32_t timeoutIn, int32_t timestampIn)
      : user(std::move(userIn)), type(typeIn), timeout(timeoutIn), timestamp(timestampIn) {}

  bool operator==(const OxNimUserEntry&) const = default;

  OxWString user;                             // "DOMAIN\\user" from the agent; may be empty
  OxNimAgentType type = OxNimAgentType::None;
  int32_t timeout = 0;                        // 0: never expires
  int32_t timestamp = 0;
};

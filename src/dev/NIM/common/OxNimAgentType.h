#pragma once
// The kinds of source an identity comes from. The values travel on the agent link and
// in the persist file, so they never change. DC_UNCONFIRMED is only ever a Lookup
// result; None is the default type and the Lookup result when nothing is known.
#include <cstdint>

enum class OxNimAgentType : int32_t {
  LOGON = 0,
  RADIUS = 1,
  NDS = 2,
  DC = 3,
  WKSPOLLING = 4,
  DC_UNCONFIRMED = 5,
  None = 6,
};

// Printed name of a type; any value outside LOGON..WKSPOLLING prints as "None".
inline const char* OxNimAgentTypeName(OxNimAgentType type) {
  switch (type) {
    case OxNimAgentType::LOGON: return "LOGON";
    case OxNimAgentType::RADIUS: return "RADIUS";
    case OxNimAgentType::NDS: return "NDS";
    case OxNimAgentType::DC: return "DC";
    case OxNimAgentType::WKSPOLLING: return "WKSPOLLING";
    default: return "None";
  }
}

inline int32_t OxNimAgentTypeValue(OxNimAgentType type) { return static_cast<int32_t>(type); }

#pragma once
// The text lines of the nimlink tool: commands read on standard input and the lines
// printed for map changes. A USER is everything between the address and the last
// fields, so user names may contain spaces; an empty USER is simply absent.
// Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dev/NIM/common/OxNimUserEntry.h"

namespace NimLinkCommands {

// "add A.B.C.D USER TYPE TTL" / "remove A.B.C.D TYPE" / "poll A.B.C.D" / "dump" / "quit".
struct Command {
  enum class Kind { Add, Remove, Poll, Dump, Quit, Empty };
  Kind kind = Kind::Empty;
  uint32_t address = 0;
  OxWString domain;  // Add: the part before the first backslash, if any
  OxWString name;    // Add: the rest
  OxNimAgentType type = OxNimAgentType::None;
  uint32_t ttl = 0;
};

// The command of one line, or an error text in `error`.
std::optional<Command> Parse(std::string_view line, std::string& error);

// TYPE: a number 0..4 or a printed name (LOGON, RADIUS, NDS, DC, WKSPOLLING).
std::optional<OxNimAgentType> ParseType(std::string_view text);

// "add A.B.C.D USER TYPE TIMEOUT TIMESTAMP" and "remove A.B.C.D TYPE", TYPE as a
// number, times as seconds since 1970.
std::string FormatAdd(uint32_t address, const OxNimUserEntry& entry);
std::string FormatRemove(uint32_t address, int32_t type);

// "HOST:PORT" with a port 1..65535.
bool ParseHostPort(std::string_view text, std::string& host, uint16_t& port);
// A port 0..65535 (0: an ephemeral port).
bool ParsePort(std::string_view text, uint16_t& port);

}  // namespace NimLinkCommands

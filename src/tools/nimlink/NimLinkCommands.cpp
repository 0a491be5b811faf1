/*
 * Turns input lines into commands and formats entries as output lines. Parse strips the line end,
 * splits the line into words and picks a branch by the first one; a branch checks the word count
 * before it converts the arguments. A failure in Parse gives no command and a message in "error",
 * while the type and port parsers only report that they failed. The functions keep no state
 * between calls.
 */
#include "tools/nimlink/NimLinkCommands.h"

#include <charconv>
#include <vector>

#include "platform/net/OxInetAddress.h"

namespace NimLinkCommands {

namespace {

// Runs of spaces and tabs count as one separator, so no word is empty. The words are views into
// the caller's line and are valid only as long as its text; the "add" branch relies on them
// sharing that one buffer.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Accepts the text only if all of it is a number that fits T. A false result may still have
// changed "out": "12x" stores 12 before the rest is noticed.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseAddress(std::string_view text, uint32_t& out, std::string& error) {
  if (OxInetAddress::ParseDotted(text, out)) return true;
  error = "not an IPv4 address: " + std::string(text);
  return false;
}

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<OxNimAgentType> ParseType(std::string_view text) {
  int value = -1;
  // A text that is wholly a number is judged by its range alone. Anything else, such as "3x", must
  // equal a printed name exactly, including its case.
  if (ParseNumber(text, value)) {
    if (value >= 0 && value <= 4) return static_cast<OxNimAgentType>(value);
    return std::nullopt;
  }
  for (int t = 0; t <= 4; ++t) {
    if (text == OxNimAgentTypeName(static_cast<OxNimAgentType>(t))) return static_cast<OxNimAgentType>(t);
  }
  return std::nullopt;
}

std::optional<Command> Parse(std::string_view rawLine, std::string& error) {
  const std::string_view line = StripLineEnd(rawLine);
  const std::vector<std::string_view> words = Split(line);
  Command command;
  // A blank line is a valid command of kind Empty, not an error.
  if (words.empty()) return command;
  const std::string_view verb = words[0];
  if (verb == "dump" || verb == "quit") {
    if (words.size() != 1) {
      error = "usage: " + std::string(verb);
      return std::nullopt;
    }
    command.kind = verb == "dump" ? Command::Kind::Dump : Command::Kind::Quit;
    return command;
  }
  if (verb == "poll") {
    if (words.size() != 2) {
      error = "usage: poll A.B.C.D";
      return std::nullopt;
    }
    if (!ParseAddress(words[1], command.address, error)) return std::nullopt;
    command.kind = Command::Kind::Poll;
    return command;
  }
  if (verb == "remove") {
    if (words.size() != 3) {
      error = "usage: remove A.B.C.D TYPE";
      return std::nullopt;
    }
    if (!ParseAddress(words[1], command.address, error)) return std::nullopt;
    const auto type = ParseType(words[2]);
    if (!type) {
      error = "not an agent type: " + std::string(words[2]);
      return std::nullopt;
    }
    command.kind = Command::Kind::Remove;
    command.type = *type;
    return command;
  }
  if (verb == "add") {
    if (words.size() < 4) {
      error = "usage: add A.B.C.D USER TYPE TTL";
      return std::nullopt;
    }
    if (!ParseAddress(words[1], command.address, error)) return std::nullopt;
    // TYPE and TTL are counted from the end, since USER may span several words.
    const auto type = ParseType(words[words.size() - 2]);
    if (!type) {
      error = "not an agent type: " + std::string(words[words.size() - 2]);
      return std::nullopt;
    }
    if (!ParseNumber(words[words.size() - 1], command.ttl)) {
      error = "not a time to live in seconds: " + std::string(words[words.size() - 1]);
      return std::nullopt;
    }
    // The user is the text between the address and TYPE, spaces included.
    std::string_view user;
    if (words.size() > 4) {
      const char* begin = words[2].data();
      const char* end = words[words.size() - 3].data() + words[words.size() - 3].size();
      user = std::string_view(begin, static_cast<size_t>(end - begin));
    }
    const OxWString wide = makeWideString(user);
    // Only the first backslash separates: "DOM\alice" gives "DOM" and "alice", and further
    // backslashes stay in the name.
    const size_t slash = wide.find(u'\\');
    if (slash == OxWString::npos) {
      command.name = wide;
    } else {
      command.domain = wide.substr(0, slash);
      command.name = wide.substr(slash + 1);
    }
    command.kind = Command::Kind::Add;
    command.type = *type;
    return command;
  }
  error = "unknown command: " + std::string(verb);
  return std::nullopt;
}

// The line ends with one field more than Parse expects, so it is not valid as input: Parse would
// take the timeout for TYPE.
std::string FormatAdd(uint32_t address, const OxNimUserEntry& entry) {
  return "add " + OxInetAddress::FormatDotted(address) + " " + makeString(entry.user) + " " +
         std::to_string(OxNimAgentTypeValue(entry.type)) + " " + std::to_string(entry.timeout) + " " +
         std::to_string(entry.timestamp);
}

std::string FormatRemove(uint32_t address, int32_t type) {
  return "remove " + OxInetAddress::FormatDotted(address) + " " + std::to_string(type);
}

// The 16-bit type sets the upper limit: 65536 does not fit and is refused.
bool ParsePort(std::string_view text, uint16_t& port) { return ParseNumber(text, port); }

bool ParseHostPort(std::string_view text, std::string& host, uint16_t& port) {
  // The last colon separates, so "a:b:80" gives host "a:b". The host is not checked beyond being
  // non-empty, and it is left alone on failure, whereas port may already be overwritten.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!ParsePort(text.substr(colon + 1), port) || port == 0) return false;
  host = std::string(text.substr(0, colon));
  return true;
}

}  // namespace NimLinkCommands

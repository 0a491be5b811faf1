/*
 * Turns the text of a controller list into records and back. Parse cuts the text into lines, has
 * ParseLine classify each candidate and carries the current section's domain and switch over to
 * the controller lines below it. Format does the reverse, grouping records by domain and writing
 * them with SectionLine and ControllerLine. IsWritable ties the two together: it writes a record's
 * names and runs them through ParseLine, so a change to the accepted syntax changes what may be
 * written too. No state is kept between calls.
 */
#include "dev/NIM/NimDcAgent/polling/OxDcConfigFile.h"

#include <map>
#include <optional>

namespace OxDcConfigFile {
namespace {

// "on" -> true, "off" -> false (ignoring case), anything else: nothing.
std::optional<bool> OnOff(std::string_view value) {
  // Folds ASCII letters alone, independent of the locale; the words compared against must
  // therefore be lower case.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  auto equals = [&](std::string_view word) {
    if (value.size() != word.size()) return false;
    for (size_t i = 0; i < value.size(); ++i) {
      if (lower(value[i]) != word[i]) return false;
    }
    return true;
  };
  if (equals("on")) return true;
  if (equals("off")) return false;
  return std::nullopt;
}

// Starts out as kErroneous, so ParseLine can return at the first mismatch without setting a kind.
struct Line {
  enum Kind { kSection, kController, kErroneous } kind = kErroneous;
  std::string name;
  bool enabled = true;
};

Line ParseLine(std::string_view trimmed) {
  Line line;
  const size_t open = trimmed.find('[');
  if (open == std::string_view::npos) {
    // The first "=" splits the line, so "A=B=on" gives the value "B=on", which is no switch, and
    // the line is erroneous.
    const size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) return line;
    const auto value = OnOff(trimmed.substr(eq + 1));
    if (!value) return line;
    line.kind = Line::kController;
    line.name = std::string(trimmed.substr(0, eq));
    line.enabled = *value;
    return line;
  }
  if (trimmed.find(']', open + 1) == std::string_view::npos) return line;
  // For the normal form "[" ... "]" exactly what stands between the brackets.
  const std::string_view inner = trimmed.substr(open + 1, trimmed.size() - 2);
  std::string_view name = inner;
  const size_t eq = inner.find('=');
  if (eq != std::string_view::npos) {
    // An "=" counts as a switch only with on or off behind it: "[E=off]" is domain E switched off,
    // while "[weird=thing]" keeps the whole text as its name.
    if (const auto value = OnOff(inner.substr(eq + 1))) {
      name = inner.substr(0, eq);
      line.enabled = *value;
    }
  }
  // Catches "[]" as well as "[=off]", whose name is empty once the switch is removed.
  if (name.empty()) return line;
  line.kind = Line::kSection;
  line.name = std::string(name);
  return line;
}

std::string_view TrimAscii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

ParseResult Parse(std::string_view text) {
  ParseResult result;
  // Both values last until the next section line. An erroneous line leaves them alone, so
  // controllers after a broken section header go to the section before it.
  OxWString domain;
  bool domainDisabled = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool hasEnd = end != std::string_view::npos;
    if (!hasEnd) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = hasEnd ? end + 1 : end;
    if (!raw.empty() && raw.back() == '\r' && hasEnd) raw.remove_suffix(1);
    // Fewer than two characters with the line end: an empty line, skipped silently.
    if (raw.size() + (hasEnd ? 1 : 0) < 2) continue;
    // Checked before parsing, and the stored copy is cut to the limit, so a huge line cannot fill
    // the result.
    if (raw.size() > kMaxLineBytes) {
      result.erroneous.emplace_back(raw.substr(0, kMaxLineBytes));
      continue;
    }
    // Once the list is full, further section lines are passed over as well, and they set the flag
    // just as controller lines do.
    if (result.records.size() >= kMaxRecords) {
      result.tooManyRecords = true;
      continue;
    }
    const Line line = ParseLine(TrimAscii(raw));
    switch (line.kind) {
      case Line::kErroneous:
        result.erroneous.emplace_back(raw);
        break;
      case Line::kSection:
        domain = makeWideString(line.name);
        domainDisabled = !line.enabled;
        break;
      case Line::kController:
        result.records.emplace_back(makeWideString(line.name), domain, line.enabled && !domainDisabled);
        break;
    }
  }
  return result;
}

std::string SectionLine(const OxWString& domain) { return "[" + makeString(domain) + "]\n"; }

std::string ControllerLine(const OxWString& controller, bool enabled) {
  return makeString(controller) + (enabled ? "=on\n" : "=off\n");
}

bool IsWritable(const OxDcObject& record) {
  const std::string controller = makeString(record.GetController());
  const std::string domain = makeString(record.GetDomain());
  for (const std::string* name : {&controller, &domain}) {
    for (unsigned char c : *name) {
      if (c < 0x20 || c == 0x7F) return false;
    }
  }
  // Both lines must read back to the same names (and the empty domain has no section).
  if (domain.size() + 3 > kMaxLineBytes || controller.size() + 5 > kMaxLineBytes) return false;
  if (!domain.empty()) {
    const Line section = ParseLine(TrimAscii(SectionLine(record.GetDomain())));
    if (section.kind != Line::kSection || section.name != domain || !section.enabled) return false;
  }
  const Line line = ParseLine(TrimAscii(ControllerLine(record.GetController(), true)));
  return line.kind == Line::kController && line.name == controller;
}

std::string Format(const std::vector<OxDcObject>& records, size_t* skipped) {
  std::vector<OxWString> domainOrder;
  // Holds pointers into `records`, which stay valid because the vector is not changed during the
  // call. The map sorts by name, so domainOrder is kept beside it to remember first occurrence.
  std::map<OxWString, std::vector<const OxDcObject*>> byDomain;
  size_t left = 0;
  for (const OxDcObject& record : records) {
    if (!IsWritable(record)) {
      ++left;
      continue;
    }
    auto [it, inserted] = byDomain.try_emplace(record.GetDomain());
    if (inserted) domainOrder.push_back(record.GetDomain());
    it->second.push_back(&record);
  }
  std::string text;
  auto writeGroup = [&](const OxWString& domain) {
    auto it = byDomain.find(domain);
    if (it == byDomain.end()) return;
    if (!domain.empty()) text += SectionLine(domain);
    for (const OxDcObject* record : it->second) text += ControllerLine(record->GetController(), record->IsEnabled());
  };
  // The empty domain has to be written before the first section line; further down its controllers
  // would be read back as part of the section above them.
  writeGroup(OxWString());
  for (const OxWString& domain : domainOrder) {
    if (!domain.empty()) writeGroup(domain);
  }
  if (skipped != nullptr) *skipped = left;
  return text;
}

}  // namespace OxDcConfigFile

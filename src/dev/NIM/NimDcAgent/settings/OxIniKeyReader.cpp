/*
 * Turns INI text into a flat map of trimmed keys and values. Open feeds the lines of a file, and
 * Parse the pieces of a string, through the same AddLine, so both follow the same rules. Lookup
 * then answers from memory without reading the file again.
 */
#include "dev/NIM/NimDcAgent/settings/OxIniKeyReader.h"

#include <sstream>

std::string OxIniTrim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

namespace {
void AddLine(std::map<std::string, std::string>& keys, const std::string& raw) {
  if (keys.size() >= OxIniKeyReader::kMaxKeys) return;
  const std::string line = OxIniTrim(raw);
  if (line.empty() || line[0] == '#') return;
  // The first "=" splits the line: "a=b=c" gives key "a" and value "b=c".
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  std::string key = OxIniTrim(line.substr(0, eq));
  std::string value = OxIniTrim(line.substr(eq + 1));
  if (key.empty() || value.empty()) return;
  keys.emplace(std::move(key), std::move(value));  // an existing key keeps its value
}
}  // namespace

bool OxIniKeyReader::Open(const OxPath& file, bool readOnly) {
  // An earlier file's keys must go first, since AddLine would let them win over the new ones.
  Close();
  if (!file_.Open(file, readOnly ? "rb" : "r+b")) return false;
  std::string line;
  while (file_.ReadLine(line, kMaxLineLength)) AddLine(keys_, line);
  return true;
}

bool OxIniKeyReader::Lookup(const std::string& key, std::string& value) const {
  const auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  value = it->second;
  return true;
}

void OxIniKeyReader::Close() {
  file_.Close();
  keys_.clear();
}

std::map<std::string, std::string> OxIniKeyReader::Parse(const std::string& text) {
  std::map<std::string, std::string> keys;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // The same cut as the file reader: the part beyond the limit is dropped.
    AddLine(keys, text.substr(pos, std::min(end - pos, kMaxLineLength)));
    // Without a further line feed this becomes size + 1, which ends the loop.
    pos = end + 1;
  }
  return keys;
}

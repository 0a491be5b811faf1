/*
 * Keeps values, addressed by key and name, in a text file with one tab-separated line per value.
 * Nothing is cached: each operation reads the whole file under the mutex, and a change writes the
 * whole table back atomically.
 */
#include "platform/service/OxServiceRegistry.h"

#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxFile.h"

namespace {
// Tabs and line breaks are the file's separators; inside a field they would split it differently
// on the next load.
bool Clean(const std::string& s) { return s.find_first_of("\t\r\n") == std::string::npos; }
}  // namespace

OxServiceRegistry::OxServiceRegistry(std::string path) : path_(std::move(path)) {
  if (path_.empty()) path_ = (OxPath(OxApplication::GetProgramDirectory()) / kFileName).ToString();
}

OxServiceRegistry::Table OxServiceRegistry::Load() {
  Table table;
  std::string text;
  // A file that cannot be read counts as an empty table.
  if (!OxFileSystem::ReadFile(path_, text, 1u << 20)) return table;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;  // not a value line
    // Only the first two tabs separate, the rest of the line is the value, and a later line for
    // the same key and name wins.
    table[line.substr(0, a)][line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
  }
  return table;
}

bool OxServiceRegistry::Save(const Table& table) {
  std::string text;
  for (const auto& [key, values] : table) {
    for (const auto& [name, value] : values) text += key + "\t" + name + "\t" + value + "\n";
  }
  return OxFileSystem::WriteFileAtomically(path_, text);
}

bool OxServiceRegistry::GetValue(const std::string& key, const std::string& name, std::string& value) {
  std::lock_guard hold(mutex_);
  const Table table = Load();
  const auto k = table.find(key);
  if (k == table.end()) return false;
  const auto v = k->second.find(name);
  if (v == k->second.end()) return false;
  value = v->second;
  return true;
}

bool OxServiceRegistry::SetValue(const std::string& key, const std::string& name, const std::string& value) {
  if (!Clean(key) || !Clean(name) || !Clean(value)) return false;
  std::lock_guard hold(mutex_);
  Table table = Load();
  table[key][name] = value;
  return Save(table);
}

bool OxServiceRegistry::DeleteKey(const std::string& key) {
  std::lock_guard hold(mutex_);
  Table table = Load();
  // A missing key is already the wanted result, so the file is not rewritten.
  if (table.erase(key) == 0) return true;
  return Save(table);
}

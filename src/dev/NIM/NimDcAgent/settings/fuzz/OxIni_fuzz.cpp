// The INI readers and rewriters on arbitrary text. Nothing may crash, read out of
// bounds or loop; every key the flat reader keeps is trimmed and non-empty; a value
// written into a text whose lines the sectioned reader reads whole is found again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dev/NIM/NimDcAgent/settings/OxIniFile.h"
#include "dev/NIM/NimDcAgent/settings/OxIniKeyReader.h"

namespace {
bool LinesFit(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > OxIniFile::kMaxLineLength) return false;
    start = end + 1;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : OxIniKeyReader::Parse(text)) {
    if (key.empty() || value.empty() || OxIniTrim(key) != key || OxIniTrim(value) != value) __builtin_trap();
  }
  std::string value;
  (void)OxIniFile::FindInText(text, "PolicyServer", "PolicyServerIP", value);
  const std::string written = OxIniFile::WriteInText(text, "PolicyServer", "PolicyServerWaitTime", "3");
  if (LinesFit(text)) {
    value.clear();
    if (OxIniFile::FindInText(written, "PolicyServer", "PolicyServerWaitTime", value) != OxIniFile::kOk ||
        value != "3") {
      __builtin_trap();
    }
  }
  (void)OxIniFile::DeleteInText(text, "PolicyServer", "port");
  return 0;
}

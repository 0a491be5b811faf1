// The INI readers and rewriters on arbitrary text: nothing may crash, read out of
// bounds or loop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dev/NIM/NimDcAgent/settings/OxIniFile.h"
#include "dev/NIM/NimDcAgent/settings/OxIniKeyReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)OxIniKeyReader::Parse(text);
  std::string value;
  (void)OxIniFile::FindInText(text, "PolicyServer", "PolicyServerIP", value);
  (void)OxIniFile::FindInText(OxIniFile::WriteInText(text, "PolicyServer", "PolicyServerWaitTime", "3"),
                               "PolicyServer", "PolicyServerWaitTime", value);
  (void)OxIniFile::DeleteInText(text, "PolicyServer", "port");
  return 0;
}

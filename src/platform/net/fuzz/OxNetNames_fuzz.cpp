// Feeds arbitrary text to the address, directory-path and user-name parsers, checking
// that dotted addresses round-trip and that name parts come from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/foundation/OxString.h"
#include "platform/net/OxInetAddress.h"
#include "platform/net/OxUser.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  uint32_t ip = 0;
  if (OxInetAddress::ParseDotted(text, ip)) {
    uint32_t again = 0;
    Check(OxInetAddress::ParseDotted(OxInetAddress::FormatDotted(ip), again) && again == ip);
  }

  OxWString wide = makeWideString(text);
  OxDirectoryPath path(wide);
  for (const OxWString& part : path.GetComponents()) {
    Check(!part.empty() && part.find(u'/') == std::u16string::npos);
    Check(wide.find(part) != std::u16string::npos);
  }
  OxDirectoryPath reparsed(path.ToString());
  Check(reparsed.GetComponents() == path.GetComponents());

  OxUser user(wide);
  Check(wide.find(user.getUsername()) != std::u16string::npos);
  Check(wide.find(user.getDomain()) != std::u16string::npos);
  Check(user.getFullName().size() <= wide.size());
  return 0;
}

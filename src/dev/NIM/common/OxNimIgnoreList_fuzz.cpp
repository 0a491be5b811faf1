// Parses arbitrary text as an ignore list, from memory and from a file. Both readings
// must agree, every look-up must answer, and the self-description must list exactly
// the ignored addresses (when there are few enough to print).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "dev/NIM/common/OxNimIgnoreList.h"
#include "platform/foundation/OxApplication.h"
#include "platform/net/OxDnsCache.h"

namespace {

// Answers without the network: names starting with "host" resolve, others do not.
class FuzzResolver : public OxResolver {
 public:
  bool Resolve(const std::string& name, std::vector<uint32_t>& out) override {
    if (name.rfind("host", 0) != 0) return false;
    out = {0x0A000000u + static_cast<uint32_t>(std::hash<std::string>()(name) & 0xFFFF)};
    return true;
  }
};

void Require(bool condition) {
  if (!condition) std::abort();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool resolverSet = (OxDnsCache::SetResolver(std::make_shared<FuzzResolver>()), true);
  (void)resolverSet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  OxNimIgnoreList fromText("ignore.txt");
  fromText.LoadFromText(text);

  // One file per process: parallel fuzzing jobs share the working folder.
  static const std::string path = "fuzz_ignore_" + std::to_string(OxApplication::GetProcessId()) + ".txt";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    OxNimIgnoreList fromFile(path);
    Require(fromFile.Load());
    Require(fromFile.GetUserCount() == fromText.GetUserCount());
    Require(fromFile.GetIgnoredAddressCount() == fromText.GetIgnoredAddressCount());
    std::remove(path.c_str());
  }

  // Look-ups with pieces of the input as user and workstation.
  const OxWString wide = makeWideString(text.substr(0, 64));
  const size_t comma = wide.find(u',');
  const OxWString user = wide.substr(0, comma);
  const OxWString workstation = comma == OxWString::npos ? OxWString(u"10.0.0.1") : OxWString(wide.substr(comma + 1));
  (void)fromText.IsIgnored(user, workstation);
  for (uint32_t key : {0u, 1u, 0x0A000001u, 0x7F000001u, 0xFFFFFFFFu}) (void)fromText.IsIgnoredAddress(key);

  if (fromText.GetIgnoredAddressCount() <= 4096) {
    std::ostringstream out;
    fromText.PrintSelf(out, 3);
    Require(Count(out.str(), "\tIp Address: ") == fromText.GetIgnoredAddressCount());
  }
  return 0;
}

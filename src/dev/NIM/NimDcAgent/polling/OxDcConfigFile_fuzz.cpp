// Parses arbitrary bytes as "dc_config.txt". Every record must be bounded, and a
// rewrite of the records must read back to the writable records, unchanged.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "dev/NIM/NimDcAgent/polling/OxDcConfigFile.h"

namespace {
void Require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const OxDcConfigFile::ParseResult parsed = OxDcConfigFile::Parse(text);
  Require(parsed.records.size() <= OxDcConfigFile::kMaxRecords);
  for (const std::string& line : parsed.erroneous) Require(line.size() <= OxDcConfigFile::kMaxLineBytes);

  std::vector<OxDcObject> writable;
  for (const OxDcObject& record : parsed.records) {
    if (OxDcConfigFile::IsWritable(record)) writable.push_back(record);
  }
  const std::string rewritten = OxDcConfigFile::Format(parsed.records);
  const OxDcConfigFile::ParseResult again = OxDcConfigFile::Parse(rewritten);
  Require(again.erroneous.empty());
  Require(again.records.size() == writable.size());
  // Format groups by domain, so compare as multisets of (controller, domain, enabled).
  auto key = [](const OxDcObject& r) {
    return makeString(r.GetDomain()) + '\x01' + makeString(r.GetController()) + (r.IsEnabled() ? "1" : "0");
  };
  std::multiset<std::string> before, after;
  for (const OxDcObject& r : writable) before.insert(key(r));
  for (const OxDcObject& r : again.records) after.insert(key(r));
  Require(before == after);
  return 0;
}

/*
 * Fills a policy store with its first values, from built-in defaults and from a text file.
 * OxApplySeedFile hands each entry to ApplyLine, which writes it to the store at once; the first
 * nonzero code stops the reading and becomes the error text.
 */
#include "tools/OxPolicyServer/OxPolicySeed.h"

#include <charconv>
#include <sstream>

#include "platform/foundation/OxFile.h"
#include "platform/foundation/OxString.h"
#include "tools/OxPolicyServer/OxPolicyServices.h"

uint32_t OxSeedDefaults(OxPolicyStore& store) {
  OxPolicyStore::Values values = OxLumoConfig::DefaultDcAgentValues();
  values.emplace_back(makeString(OxSystemwideParametersBase::kLanguagePath), "en");
  return store.Set(values, true);
}

namespace {
uint32_t ApplyLine(OxPolicyStore& store, const std::string& line) {
  if (line[0] == '/') {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return OxCommCode::kBadArgument;
    // Only the first "=" splits the line: "/a=b=c" stores "b=c" at "/a".
    return store.Set({{line.substr(0, eq), line.substr(eq + 1)}}, true);
  }
  std::istringstream in(line);
  std::string kind, a, b, extra;
  in >> kind >> a >> b >> extra;
  // A fourth word is refused, so names in these entries cannot contain spaces.
  if (!extra.empty()) return OxCommCode::kBadArgument;
  if (kind == "domain" && !a.empty() && b.empty()) return store.AddDomain(a);
  if (kind == "user" && !b.empty()) return store.AddUser(a, b);
  if (kind == "qualified" && !b.empty()) return store.SetQualifiedName(a, b);
  if (kind == "role" && !b.empty()) {
    int32_t role = 0;
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), role);
    // The whole word must be a number: for "1x" from_chars reads 1 but stops at the x, so the line
    // is refused.
    if (ec != std::errc() || end != b.data() + b.size()) return OxCommCode::kBadArgument;
    return store.SetRole(a, role);
  }
  return OxCommCode::kBadArgument;
}
}  // namespace

bool OxApplySeedFile(OxPolicyStore& store, const std::string& file, std::string& error) {
  OxFile f;
  if (!f.Open(file, "rb")) {
    error = "cannot read seed file " + file;
    return false;
  }
  std::string line;
  size_t number = 0;
  bool truncated = false;
  while (f.ReadLine(line, 1 << 20, &truncated)) {
    ++number;
    OxString text(line);
    text.Trim();
    if (text.empty() || text[0] == '#') continue;
    // A cut line is refused rather than stored with a shortened value.
    const uint32_t r = truncated ? OxCommCode::kBadArgument : ApplyLine(store, text);
    if (r != 0) {
      error = file + ":" + std::to_string(number) + ": " + OxCommCode::Describe(r);
      return false;
    }
  }
  return true;
}

// Feeds arbitrary bytes to the network file reader: it must end with a model or an error
// that names the file, never crash or run past its limits, and a model must find every
// host by its name and by each of its addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/net/OxInetAddress.h"
#include "platform/winnet/OxNetworkFile.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxwin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  OxNetworkModel model;
  std::string error;
  bool ok = OxParseNetworkFile(text, "fuzz.json", 1'000'000, model, error);
  if (!ok) {
    Check(error.rfind("fuzz.json: ", 0) == 0 && error.size() > 11);
    return 0;
  }
  Check(error.empty());
  Check(model.hosts.size() <= OxNetworkLimits::kMaxHosts);
  for (const OxSimHost& host : model.hosts) {
    Check(!host.name.empty() && host.name.size() <= OxNetworkLimits::kMaxStringChars);
    Check(model.FindHost(host.name) == &host);
    Check(model.FindHost(u"\\\\" + host.name) == &host);
    Check(model.FindDomain(host.domain) != nullptr);
    Check(host.addresses.size() <= OxNetworkLimits::kMaxAddressesPerHost);
    for (uint32_t ip : host.addresses) {
      Check(model.FindHost(OxWString::FromUtf8(OxInetAddress::FormatDotted(ip))) == &host);
    }
    std::vector<uint32_t> resolved;
    Check(model.Resolve(host.name.ToUtf8(), resolved) == !host.addresses.empty());
    for (const OxSimNetbiosName& n : host.netbios) Check(n.name.size() == NCBNAMSZ);
  }
  if (!model.localComputer.empty()) Check(model.FindHost({}) != nullptr);
  return 0;
}

// Network file parser (first cut: rejects every file).
#include "platform/winnet/OxNetworkFile.h"

namespace oxwin {

const OxSimFault* OxSimFaults::For(const std::string& call) const {
  auto it = calls.find(call);
  if (it == calls.end()) it = calls.find("*");
  return it == calls.end() ? nullptr : &it->second;
}

const OxSimHost* OxNetworkModel::FindHost(const OxWString&) const { return nullptr; }
const OxSimDomain* OxNetworkModel::FindDomain(const OxWString&) const { return nullptr; }
bool OxNetworkModel::Resolve(const std::string&, std::vector<uint32_t>&) const { return false; }

bool OxParseNetworkFile(std::string_view, const std::string& fileName, int64_t, OxNetworkModel&, std::string& error) {
  error = fileName + ": the network file reader is not built yet";
  return false;
}

}  // namespace oxwin

// Back-end factory, registry and the process-wide current back-end.
#include "platform/winnet/OxWinNet.h"

#include <fstream>
#include <map>
#include <mutex>

#include "platform/foundation/OxException.h"
#include "platform/foundation/OxString.h"
#include "platform/net/OxDnsCache.h"
#include "platform/winnet/OxNetBuffer.h"
#include "platform/winnet/OxRpcWinNet.h"
#include "platform/winnet/OxSimulatedWinNet.h"

namespace oxwin {
namespace {

// Keeps the table of back-end factories and the one back-end in use by the whole process. Create
// looks a factory up by the configured name and builds the object, and SetCurrent installs it
// together with its DNS resolver. Both pieces of state share one non-recursive lock, held only for
// lookups and swaps, while factories, resolver calls and the release of an old back-end run
// outside it. The file also reads the INI settings and provides the list-based neighbourhood
// enumeration.
std::mutex gMutex;  // guards gFactories and gCurrent
std::shared_ptr<OxWinNet> gCurrent;

// The table is built on first use, so a back-end can register itself even during static
// initialisation. Callers must hold gMutex, as the returned reference is to shared data.
std::map<std::string, OxWinNet::Factory>& Factories() {
  static std::map<std::string, OxWinNet::Factory> factories = {
      {"simulated", [](const OxWinNetConfig& c) -> std::shared_ptr<OxWinNet> {
         return std::make_shared<OxSimulatedWinNet>(c.networkFile);
       }},
      {"rpc", [](const OxWinNetConfig& c) -> std::shared_ptr<OxWinNet> { return std::make_shared<OxRpcWinNet>(c); }}};
  return factories;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A port number 1 to 65535 in decimal; 0 for anything else.
uint32_t PortNumber(const std::string& text) {
  // Checking for one to five digits first means stoul can neither throw nor overflow. "65536"
  // passes this check and is turned into 0 by the range test, while "+80" is stopped here.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  uint32_t port = static_cast<uint32_t>(std::stoul(text));
  return port <= 65535 ? port : 0;
}

}  // namespace

OxWinNetConfig OxWinNetConfig::FromIni(const std::string& iniPath) {
  OxWinNetConfig config;
  std::ifstream in(iniPath);
  std::string line, section;
  size_t lines = 0;
  // A file that cannot be opened skips the loop and leaves the defaults. The line limit bounds the
  // work on a huge file.
  while (in && std::getline(in, line) && ++lines <= 100'000) {
    line = Trim(line);
    // A semicolon or hash starts a comment only at the beginning of a line; after a value it
    // becomes part of the value.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // For "[ network ]" the bracket is at index 10, so nine characters are taken and trimmed to
      // "network". Without a closing bracket the rest of the line is the name.
      section = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    if (OxString(section).ICompare("Network") != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    OxString key(Trim(line.substr(0, eq)));
    // Only the first equals sign separates, so a value may contain more of them.
    std::string value = Trim(line.substr(eq + 1));
    // An empty value keeps what is already set; otherwise the last of several equal keys wins.
    if (value.empty()) continue;
    if (key.ICompare("Backend") == 0) config.backend = value;
    else if (key.ICompare("File") == 0) config.networkFile = value;
    else if (key.ICompare("Credentials") == 0) config.credentialsFile = value;
    else if (key.ICompare("Locator") == 0) config.locator = value;
    else if (key.ICompare("NetbiosNameServer") == 0) config.netbiosNameServer = value;
    else if (key.ICompare("NetbiosPort") == 0) config.netbiosPort = PortNumber(value);
  }
  return config;
}

std::shared_ptr<OxWinNet> OxWinNet::Create(const OxWinNetConfig& config) {
  Factory factory;
  {
    std::lock_guard lock(gMutex);
    auto it = Factories().find(config.backend);
    // The factory is copied so that it can run after the lock is released. A slow factory then
    // blocks nobody, and one that uses the registry itself does not deadlock.
    if (it != Factories().end()) factory = it->second;
  }
  if (!factory) {
    std::string known;
    // BackendNames takes the same lock, so this must stay outside the locked block above.
    for (const auto& n : BackendNames()) known += (known.empty() ? "" : ", ") + n;
    throw OxException("Windows network back-end \"" + config.backend + "\" is unknown (known: " + known + ")");
  }
  return factory(config);
}

void OxWinNet::RegisterBackend(const std::string& name, Factory factory) {
  std::lock_guard lock(gMutex);
  Factories()[name] = std::move(factory);
}

std::vector<std::string> OxWinNet::BackendNames() {
  std::lock_guard lock(gMutex);
  std::vector<std::string> names;
  for (const auto& [name, f] : Factories()) names.push_back(name);
  return names;
}

std::shared_ptr<OxWinNet> OxWinNet::Current() {
  std::lock_guard lock(gMutex);
  // The returned copy shares ownership, so a caller can finish its work even if another back-end
  // is installed meanwhile.
  return gCurrent;
}

void OxWinNet::SetCurrent(std::shared_ptr<OxWinNet> backend) {
  // The resolver has to be fetched before the back-end is moved into gCurrent, since the parameter
  // is null afterwards.
  std::shared_ptr<OxResolver> resolver = backend ? backend->GetResolver() : nullptr;
  std::shared_ptr<OxWinNet> old;
  {
    std::lock_guard lock(gMutex);
    old = std::move(gCurrent);
    gCurrent = std::move(backend);
  }
  OxDnsCache::SetResolver(std::move(resolver));
  // `old` may be the last reference; it goes outside the lock.
}

NETRESOURCEW OxWNetContainer(DWORD displayType, const OxWString& remote, const OxWString& provider,
                             const OxWString& comment) {
  NETRESOURCEW r;
  r.dwScope = RESOURCE_GLOBALNET;
  r.dwType = RESOURCETYPE_ANY;
  r.dwDisplayType = displayType;
  r.dwUsage = RESOURCEUSAGE_CONTAINER;
  r.lpRemoteName = remote;
  r.lpProvider = provider;
  r.lpComment = comment;
  return r;
}

// Resumes at next_ and takes entries while both limits allow. With sizes 40, 50 and 60 and 100
// bytes, the first call returns two entries and the next begins with the third. Callers must pass
// an empty list, because its size is used both for the count limit and to detect that nothing
// fitted.
DWORD OxWNetListEnumeration::Next(DWORD maxCount, DWORD maxBytes, std::vector<NETRESOURCEW>& out,
                                  DWORD& neededBytes) {
  if (next_ >= items_.size()) return ERROR_NO_MORE_ITEMS;
  // The sum is 64 bits wide, so adding a record cannot wrap around and slip under maxBytes.
  uint64_t bytes = 0;
  while (next_ < items_.size() && out.size() < maxCount) {
    DWORD size = OxRecordBytes(items_[next_]);
    // Leaves before next_ moves, so the entry that did not fit is the first one of the next call.
    if (bytes + size > maxBytes) break;
    bytes += size;
    out.push_back(items_[next_++]);
  }
  if (out.empty()) {
    neededBytes = OxRecordBytes(items_[next_]);
    return ERROR_MORE_DATA;
  }
  return 0;
}

// The old back-end is read in the initialiser, before the body replaces it. Nested scopes must end
// in reverse order, or an outer one restores the wrong back-end.
OxWinNetScope::OxWinNetScope(std::shared_ptr<OxWinNet> backend) : previous_(OxWinNet::Current()) {
  OxWinNet::SetCurrent(std::move(backend));
}

OxWinNetScope::~OxWinNetScope() { OxWinNet::SetCurrent(std::move(previous_)); }

}  // namespace oxwin

#pragma once
// The Windows network back-end: one object that answers every networking, workstation,
// registry, account and WMI question the agent asks. The calls of OxWinApi.h go to the
// process-wide current back-end; code above this layer never sees which one it is.
//
// Back-ends: "simulated" (a network described in a JSON file, OxSimulatedWinNet.h) and
// "rpc" (a real Windows network over MS-RPC, registered by its own module). Create picks
// one by name from the configuration; RegisterBackend adds one.
//
// Contract of every back-end operation: it may block (a real network is slow), it may be
// called from many threads at once, and it returns the Windows result code the matching
// call of OxWinApi.h documents. Back-ends never throw out of an operation.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/winnet/OxWinTypes.h"

class OxResolver;

namespace oxwin {

// Which back-end to build and what it reads. From "lumo.ini" section "Network":
// Backend (default "simulated"), File (default "network.json"), Credentials (default
// empty; the rpc back-end's account file), Locator (default empty; the server the rpc
// back-end asks in place of the local computer for controller names and server lists),
// NetbiosNameServer (default empty: no NetBIOS name service; the name server, by name
// or address, that the rpc back-end asks NetBIOS name queries) and NetbiosPort (its UDP
// port, default 137; a value that is not a port 1 to 65535 is kept as 0, which the rpc
// back-end refuses).
struct OxWinNetConfig {
  std::string backend = "simulated";
  std::string networkFile = "network.json";
  std::string credentialsFile;
  std::string locator;
  std::string netbiosNameServer;
  uint32_t netbiosPort = 137;

  // Reads the [Network] section of an INI file; a missing file or key keeps the default.
  static OxWinNetConfig FromIni(const std::string& iniPath);
};

// An open registry key of a back-end.
class OxRegKey {
 public:
  virtual ~OxRegKey() = default;
  // The name of subkey `index` (0-based, stable order). ERROR_NO_MORE_ITEMS past the end.
  virtual LONG EnumKey(DWORD index, OxWString& name) = 0;
};

// One open enumeration of the network neighbourhood.
class OxWNetEnumeration {
 public:
  virtual ~OxWNetEnumeration() = default;
  // Appends up to `maxCount` entries whose OxRecordBytes sum fits in `maxBytes`.
  // 0 with at least one entry; ERROR_NO_MORE_ITEMS when none is left; ERROR_MORE_DATA
  // with `neededBytes` set when not even the next entry fits.
  virtual DWORD Next(DWORD maxCount, DWORD maxBytes, std::vector<NETRESOURCEW>& out, DWORD& neededBytes) = 0;
};

// A container entry of the global network (scope RESOURCE_GLOBALNET, usage
// RESOURCEUSAGE_CONTAINER).
NETRESOURCEW OxWNetContainer(DWORD displayType, const OxWString& remote, const OxWString& provider,
                             const OxWString& comment = {});

// An enumeration over a list read when it was opened. Not thread-safe (one caller).
class OxWNetListEnumeration : public OxWNetEnumeration {
 public:
  explicit OxWNetListEnumeration(std::vector<NETRESOURCEW> items) : items_(std::move(items)) {}
  DWORD Next(DWORD maxCount, DWORD maxBytes, std::vector<NETRESOURCEW>& out, DWORD& neededBytes) override;

 private:
  std::vector<NETRESOURCEW> items_;
  size_t next_ = 0;
};

// WMI objects (root\cimv2). A property value is null or text.
struct OxWbemValue {
  bool isNull = true;
  OxWString text;
};
class OxWbemObject {
 public:
  virtual ~OxWbemObject() = default;
  virtual HRESULT Get(const OxWString& property, OxWbemValue& value) = 0;
};
class OxWbemObjectSet {
 public:
  virtual ~OxWbemObjectSet() = default;
  virtual LONG Count() = 0;
  // The object whose path is `objectPath` (Class="Key"); WBEM_E_NOT_FOUND if none.
  virtual HRESULT Item(const OxWString& objectPath, std::unique_ptr<OxWbemObject>& out) = 0;
};
class OxWbemServices {
 public:
  virtual ~OxWbemServices() = default;
  virtual HRESULT SetProxyBlanket(DWORD authnSvc, DWORD authzSvc, DWORD authnLevel, DWORD impLevel) = 0;
  virtual HRESULT ExecQuery(const OxWString& query, const OxWString& language, LONG flags,
                            std::unique_ptr<OxWbemObjectSet>& out) = 0;
};

// One node of an NCBFINDNAME answer: the IPv4 address (host order) of a computer that
// holds the name.
struct OxNetbiosNode {
  uint32_t address = 0;
};

class OxWinNet {
 public:
  using Factory = std::function<std::shared_ptr<OxWinNet>(const OxWinNetConfig&)>;

  virtual ~OxWinNet() = default;

  // ---- Building and installing --------------------------------------------------------
  // Builds the back-end the configuration names. Throws OxException with a message that
  // names the back-end and the reason (unknown name, unreadable or invalid file).
  static std::shared_ptr<OxWinNet> Create(const OxWinNetConfig& config);
  // Adds or replaces a back-end factory under `name`. Thread-safe.
  static void RegisterBackend(const std::string& name, Factory factory);
  static std::vector<std::string> BackendNames();

  // The process-wide back-end the calls use; null when none is installed (the calls then
  // answer ERROR_NO_NETWORK). SetCurrent also installs the back-end's resolver as the
  // DNS cache's (or the system resolver when it has none). Thread-safe; a call in
  // progress keeps the back-end it started with alive.
  static std::shared_ptr<OxWinNet> Current();
  static void SetCurrent(std::shared_ptr<OxWinNet> backend);

  virtual std::string GetBackendName() const = 0;
  // Name resolution from this back-end's network; null = the system resolver.
  virtual std::shared_ptr<OxResolver> GetResolver() = 0;

  // ---- Operations (see the calls of the same names in OxWinApi.h) ----------------------
  // `server` empty = the local computer; a name may carry leading "\\" and may be a
  // dotted address. Paging: `resumeHandle` (may be null = from the start, no paging) is
  // the position; 234 means more records follow. totalEntries = records from the
  // position on.
  virtual NET_API_STATUS SessionEnum(const OxWString& server, const OxWString& clientFilter,
                                     const OxWString& userFilter, DWORD prefMaxLen,
                                     std::vector<SESSION_INFO_10>& out, DWORD& totalEntries,
                                     DWORD* resumeHandle) = 0;
  // level 100 or 101 (out filled to that level).
  virtual NET_API_STATUS ServerEnum(const OxWString& server, DWORD level, DWORD prefMaxLen, DWORD serverType,
                                    const OxWString& domain, std::vector<SERVER_INFO_101>& out,
                                    DWORD& totalEntries, DWORD* resumeHandle) = 0;
  // level 100, 101 or 102.
  virtual NET_API_STATUS WkstaGetInfo(const OxWString& server, DWORD level, WKSTA_INFO_102& out) = 0;
  // level 100 or 101.
  virtual NET_API_STATUS ServerGetInfo(const OxWString& server, DWORD level, SERVER_INFO_101& out) = 0;
  virtual NET_API_STATUS GetDCName(const OxWString& server, const OxWString& domain, OxWString& dcName) = 0;
  virtual NET_API_STATUS GetAnyDCName(const OxWString& server, const OxWString& domain, OxWString& dcName) = 0;
  virtual NET_API_STATUS UserEnum(const OxWString& server, DWORD filter, DWORD prefMaxLen,
                                  std::vector<USER_INFO_0>& out, DWORD& totalEntries,
                                  DWORD* resumeHandle) = 0;
  // NetBIOS adapter commands; NRC_* codes.
  virtual UCHAR NetbiosReset(UCHAR lana, UCHAR sessions, UCHAR names) = 0;
  // `name` is the 16-byte call name as given (no case change). `group` tells a group name.
  virtual UCHAR NetbiosFindName(UCHAR lana, const UCHAR (&name)[NCBNAMSZ], std::vector<OxNetbiosNode>& nodes,
                                bool& group) = 0;
  // `container` null = the root of the neighbourhood.
  virtual DWORD OpenNeighbourhood(DWORD scope, DWORD type, DWORD usage, const NETRESOURCEW* container,
                                  std::unique_ptr<OxWNetEnumeration>& out) = 0;
  // WMI namespace `ns` on `server`; on failure the back-end may leave a description with
  // SetComErrorDescription (OxWinApi.h).
  virtual HRESULT WmiConnectServer(const OxWString& server, const OxWString& ns, const OxWString& user,
                                   const OxWString& password, std::unique_ptr<OxWbemServices>& out) = 0;
  virtual LONG RegConnectRegistry(const OxWString& machine, OxRootKey root, HKEY& out) = 0;
  // 0, or the error the last-error value becomes (ERROR_NONE_MAPPED, 5, 1722, ...).
  virtual DWORD LookupAccountSid(const OxWString& system, const SID& sid, OxWString& name, OxWString& domain,
                                 SID_NAME_USE& use) = 0;
};

// Installs a back-end as the current one for a scope (tests, tools); restores the
// previous one on exit.
class OxWinNetScope {
 public:
  explicit OxWinNetScope(std::shared_ptr<OxWinNet> backend);
  ~OxWinNetScope();
  OxWinNetScope(const OxWinNetScope&) = delete;
  OxWinNetScope& operator=(const OxWinNetScope&) = delete;

 private:
  std::shared_ptr<OxWinNet> previous_;
};

}  // namespace oxwin

/*
 * Answers Windows network, registry, NetBIOS and WMI calls by turning each into a JSON request
 * with an "op" name and sending it through one shared OxRpcHelper. The small readers at the top
 * turn answers into Windows types and replace missing or mistyped fields with defaults, so a
 * malformed answer does not throw. Enumerations fetch the helper's list and, for servers and
 * users, cut it to the caller's preferred length here. WMI objects and the users key hold copies
 * of what was read, so walking them makes no further calls. The constructor must succeed first: it
 * checks the credentials, the script and the interpreter, but the process itself starts with the
 * first call.
 */
#include "platform/winnet/OxRpcWinNet.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/OxException.h"
#include "platform/winnet/OxWinApi.h"

#ifndef OX_WINRPC_SOURCE_SCRIPT
// The build can define this as the script's path; it is used when no script lies beside the
// executable.
#define OX_WINRPC_SOURCE_SCRIPT ""
#endif

namespace oxwin {
namespace {

constexpr size_t kMaxRecords = 1'000'000;

std::string Narrow(const OxWString& s) { return makeString(s); }
// Gives an empty string when the key is absent or its value is not a string.
OxWString Wide(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? makeWideString(it->get<std::string>()) : OxWString();
}
// Negative numbers, fractions and strings count as 0, and a value above 32 bits keeps only its low
// 32 bits.
DWORD Number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? static_cast<DWORD>(it->get<uint64_t>()) : 0;
}
// An answer without a usable status counts as server unavailable (1722), never as success.
DWORD Status(const nlohmann::json& answer) {
  auto it = answer.find("status");
  return it != answer.end() && it->is_number_unsigned() ? static_cast<DWORD>(it->get<uint64_t>()) : 1722;
}
// The result refers into `answer` or to the static empty array, so `answer` must outlive its use.
// A list of more than 1,000,000 records is treated as empty rather than cut.
const nlohmann::json& Records(const nlohmann::json& answer) {
  static const nlohmann::json empty = nlohmann::json::array();
  auto it = answer.find("records");
  return it != answer.end() && it->is_array() && it->size() <= kMaxRecords ? *it : empty;
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// HKEY_USERS of a workstation: the subkey names read when the key was opened.
class RpcUsersKey : public OxRegKey {
 public:
  // Owns a snapshot: indexes stay stable while the caller enumerates, and users who log on later
  // do not appear.
  explicit RpcUsersKey(std::vector<OxWString> names) : names_(std::move(names)) {}
  LONG EnumKey(DWORD index, OxWString& name) override {
    if (index >= names_.size()) return ERROR_NO_MORE_ITEMS;
    name = names_[index];
    return ERROR_SUCCESS;
  }

 private:
  std::vector<OxWString> names_;
};

// The HRESULT of a WMI answer; a Win32 code (the helper's own failure) becomes its HRESULT.
HRESULT WmiStatus(const nlohmann::json& answer) {
  DWORD status = Status(answer);
  return status != 0 && status < 0x10000 ? HRESULT_FROM_WIN32(status) : static_cast<HRESULT>(status);
}

using WbemProperties = std::vector<std::pair<OxWString, OxWbemValue>>;

class RpcWbemObject : public OxWbemObject {
 public:
  explicit RpcWbemObject(WbemProperties properties) : properties_(std::move(properties)) {}
  // Names compare without regard to case and the first match wins. A property that exists but is
  // null gives S_OK with isNull set; only an absent one gives WBEM_E_NOT_FOUND.
  HRESULT Get(const OxWString& property, OxWbemValue& value) override {
    value = OxWbemValue{};
    for (const auto& [name, v] : properties_) {
      if (OxWString(name).ICompare(property) == 0) {
        value = v;
        return S_OK;
      }
    }
    return WBEM_E_NOT_FOUND;
  }

 private:
  WbemProperties properties_;
};

struct RpcWbemRecord {
  // One object may be known by several paths; Item accepts any of them.
  std::vector<OxWString> paths;
  WbemProperties properties;
};

class RpcWbemObjectSet : public OxWbemObjectSet {
 public:
  explicit RpcWbemObjectSet(std::vector<RpcWbemRecord> records) : records_(std::move(records)) {}
  LONG Count() override { return static_cast<LONG>(records_.size()); }
  // Gives out a copy of the properties, so the object stays valid after the set is destroyed.
  HRESULT Item(const OxWString& objectPath, std::unique_ptr<OxWbemObject>& out) override {
    out.reset();
    for (const RpcWbemRecord& r : records_) {
      for (const OxWString& path : r.paths) {
        if (OxWString(path).ICompare(objectPath) == 0) {
          out = std::make_unique<RpcWbemObject>(r.properties);
          return S_OK;
        }
      }
    }
    return WBEM_E_NOT_FOUND;
  }

 private:
  std::vector<RpcWbemRecord> records_;
};

RpcWbemRecord ReadWbemRecord(const nlohmann::json& r) {
  RpcWbemRecord record;
  if (auto paths = r.find("paths"); paths != r.end() && paths->is_array()) {
    for (const auto& p : *paths)
      if (p.is_string()) record.paths.push_back(makeWideString(p.get<std::string>()));
  }
  if (auto properties = r.find("properties"); properties != r.end() && properties->is_object()) {
    for (const auto& [name, value] : properties->items()) {
      OxWbemValue v;
      // Only strings carry a value: a JSON number 5 arrives as null with no text, just like a JSON
      // null.
      v.isNull = !value.is_string();
      if (value.is_string()) v.text = makeWideString(value.get<std::string>());
      record.properties.emplace_back(makeWideString(name), std::move(v));
    }
  }
  return record;
}

// A namespace of a computer; every query is one call of the helper.
class RpcWbemServices : public OxWbemServices {
 public:
  RpcWbemServices(std::shared_ptr<OxRpcHelper> helper, nlohmann::json target)
      : helper_(std::move(helper)), target_(std::move(target)) {}
  HRESULT SetProxyBlanket(DWORD, DWORD, DWORD, DWORD) override { return S_OK; }
  HRESULT ExecQuery(const OxWString& query, const OxWString& language, LONG,
                    std::unique_ptr<OxWbemObjectSet>& out) override {
    out.reset();
    if (language.ICompare(u"WQL") != 0) return WBEM_E_INVALID_QUERY_TYPE;
    // Each query starts from a copy of the target, so the server, namespace and credentials go
    // along every time and no connection state has to survive a restart of the helper.
    nlohmann::json request = target_;
    request["op"] = "WmiExecQuery";
    request["query"] = Narrow(query);
    nlohmann::json answer = helper_->Call(std::move(request));
    HRESULT hr = WmiStatus(answer);
    // Callers test for S_OK, so a success code other than S_OK, such as 0x00040001, must not pass
    // without a result set and becomes E_FAIL.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    std::vector<RpcWbemRecord> records;
    for (const auto& r : Records(answer))
      if (r.is_object()) records.push_back(ReadWbemRecord(r));
    out = std::make_unique<RpcWbemObjectSet>(std::move(records));
    return S_OK;
  }

 private:
  // Shared ownership keeps the helper alive for as long as a services object exists, even past the
  // OxRpcWinNet that made it.
  std::shared_ptr<OxRpcHelper> helper_;
  nlohmann::json target_;  // server, namespace, and the caller's user and password if any
};

}  // namespace

// Looks in the folder of the running executable, not in the working directory. The error_code
// overloads turn a failed lookup into the fallback path instead of an exception.
std::string OxRpcWinNet::FindHelperScript() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    std::filesystem::path beside = self.parent_path() / "oxwinrpc.py";
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  return OX_WINRPC_SOURCE_SCRIPT;
}

// Throws on the first unusable setting, before helper_ is made, so a constructed object has a
// helper. The files are only tested for access here; an interpreter that fails later shows up as
// 1722 from the calls.
OxRpcWinNet::OxRpcWinNet(const OxWinNetConfig& config) {
  if (config.credentialsFile.empty()) {
    throw OxException("rpc network: no credentials file (lumo.ini [Network] Credentials=)");
  }
  OxRpcAccount account;
  std::string error;
  if (!OxReadRpcAccount(config.credentialsFile, account, error)) throw OxException("rpc network: " + error);
  // The environment variables take precedence over the script found beside the executable and over
  // the default interpreter.
  std::string script = Getenv("OX_WINRPC_HELPER");
  if (script.empty()) script = FindHelperScript();
  std::string python = Getenv("OX_WINRPC_PYTHON");
  if (python.empty()) python = "/usr/bin/python3";
  if (script.empty() || ::access(script.c_str(), R_OK) != 0) {
    throw OxException("rpc network: helper program not found (" + script + ")");
  }
  if (::access(python.c_str(), X_OK) != 0) throw OxException("rpc network: interpreter not found (" + python + ")");
  if (config.netbiosPort == 0) {
    throw OxException("rpc network: NetbiosPort= in lumo.ini [Network] must be a port number 1 to 65535");
  }
  helper_ = std::make_shared<OxRpcHelper>(python, script, account);
  locator_ = config.locator;
  netbiosServer_ = config.netbiosNameServer;
  netbiosPort_ = config.netbiosPort;
}

// Picks the server for domain-wide questions: a name that is empty or only backslashes means the
// configured locator, while "\\SRV" is returned as it is, backslashes included. The result is
// empty when no locator is set either, which callers must test.
std::string OxRpcWinNet::Asked(const OxWString& server) const {
  std::string name = Narrow(server);
  size_t start = name.find_first_not_of('\\');
  return start == std::string::npos ? locator_ : name;
}

OxRpcWinNet::~OxRpcWinNet() = default;

NET_API_STATUS OxRpcWinNet::SessionEnum(const OxWString& server, const OxWString& clientFilter,
                                        const OxWString& userFilter, DWORD prefMaxLen,
                                        std::vector<SESSION_INFO_10>& out, DWORD& totalEntries,
                                        DWORD* resumeHandle) {
  // Every inner list is a pair that begins with a string, which is what makes the JSON library
  // build an object here and not an array.
  nlohmann::json answer = helper_->Call({{"op", "NetSessionEnum"},
                                         {"server", Narrow(server)},
                                         {"client", Narrow(clientFilter)},
                                         {"user", Narrow(userFilter)},
                                         {"level", 10},
                                         {"prefmaxlen", prefMaxLen},
                                         {"resume", resumeHandle ? *resumeHandle : 0}});
  DWORD status = Status(answer);
  // ERROR_MORE_DATA is a partial success: its records are kept and the caller goes on with the
  // resume handle. On other errors the outputs stay untouched.
  if (status != NERR_Success && status != ERROR_MORE_DATA) return status;
  out.clear();
  for (const auto& r : Records(answer)) {
    if (!r.is_object()) continue;
    SESSION_INFO_10 s;
    s.sesi10_cname = Wide(r, "cname");
    s.sesi10_username = Wide(r, "username");
    s.sesi10_time = Number(r, "time");
    s.sesi10_idle_time = Number(r, "idle");
    out.push_back(std::move(s));
  }
  totalEntries = Number(answer, "total");
  // The resume position comes from the helper and is passed back to it on the next call; zero
  // marks the end of the list.
  if (resumeHandle) *resumeHandle = status == ERROR_MORE_DATA ? Number(answer, "resume") : 0;
  return status;
}

NET_API_STATUS OxRpcWinNet::ServerEnum(const OxWString& server, DWORD level, DWORD prefMaxLen, DWORD serverType,
                                       const OxWString& domain, std::vector<SERVER_INFO_101>& out,
                                       DWORD& totalEntries, DWORD* resumeHandle) {
  out.clear();
  totalEntries = 0;
  if (resumeHandle) *resumeHandle = 0;  // the list has no resume position: a cut list stays cut
  // The outputs are already cleared at this point, so callers never see old records after an
  // error.
  if (level != 100 && level != 101) return ERROR_INVALID_LEVEL;
  std::string asked = Asked(server);
  if (asked.empty()) return ERROR_NO_BROWSER_SERVERS_FOUND;
  nlohmann::json answer = helper_->Call(
      {{"op", "NetServerEnum"}, {"server", asked}, {"domain", Narrow(domain)}, {"type", serverType}});
  DWORD status = Status(answer);
  if (status != NERR_Success) return status;
  std::vector<SERVER_INFO_101> all;
  for (const auto& r : Records(answer)) {
    if (!r.is_object()) continue;
    SERVER_INFO_101 info;
    info.sv101_platform_id = PLATFORM_ID_NT;
    info.sv101_name = Wide(r, "name");
    // A record without a name is dropped and does not count in totalEntries.
    if (info.sv101_name.empty()) continue;
    if (level == 101) info.sv101_type = Number(r, "type");
    all.push_back(std::move(info));
  }
  totalEntries = static_cast<DWORD>(all.size());
  // At least one record per call; the rest is cut at the preferred length.
  uint64_t bytes = 0;
  for (auto& info : all) {
    bytes += OxRecordBytes(info);
    // With records of 40 bytes and a limit of 100, the sums run 40, 80, 120: two are returned with
    // ERROR_MORE_DATA, while totalEntries still tells the full count. The out.empty() test lets a
    // first record through even when it alone exceeds the limit.
    if (prefMaxLen != MAX_PREFERRED_LENGTH && bytes > prefMaxLen && !out.empty()) return ERROR_MORE_DATA;
    out.push_back(std::move(info));
  }
  return NERR_Success;
}

NET_API_STATUS OxRpcWinNet::WkstaGetInfo(const OxWString& server, DWORD level, WKSTA_INFO_102& out) {
  if (level != 100 && level != 101 && level != 102) return ERROR_INVALID_LEVEL;
  nlohmann::json answer =
      helper_->Call({{"op", "NetWkstaGetInfo"}, {"server", Narrow(server)}, {"level", level == 100 ? 100 : 102}});
  DWORD status = Status(answer);
  if (status != NERR_Success) return status;
  // The fields may stand in a "record" object or directly in the answer; both forms are read.
  const nlohmann::json& r = answer.contains("record") && answer["record"].is_object() ? answer["record"] : answer;
  out = WKSTA_INFO_102{};
  out.wki102_platform_id = Number(r, "platform");
  out.wki102_computername = Wide(r, "computername");
  out.wki102_langroup = Wide(r, "langroup");
  out.wki102_ver_major = Number(r, "major");
  out.wki102_ver_minor = Number(r, "minor");
  if (level >= 101) out.wki102_lanroot = Wide(r, "lanroot");
  if (level == 102) out.wki102_logged_on_users = Number(r, "loggedon");
  return NERR_Success;
}

NET_API_STATUS OxRpcWinNet::ServerGetInfo(const OxWString& server, DWORD level, SERVER_INFO_101& out) {
  if (level != 100 && level != 101) return ERROR_INVALID_LEVEL;
  // Asks for level 101 even when the caller wants 100; the level only decides which fields are
  // copied.
  nlohmann::json answer = helper_->Call({{"op", "NetServerGetInfo"}, {"server", Narrow(server)}, {"level", 101}});
  DWORD status = Status(answer);
  if (status != NERR_Success) return status;
  const nlohmann::json& r = answer.contains("record") && answer["record"].is_object() ? answer["record"] : answer;
  out = SERVER_INFO_101{};
  out.sv101_platform_id = Number(r, "platform");
  out.sv101_name = Wide(r, "name");
  if (level == 101) {
    out.sv101_version_major = Number(r, "major");
    out.sv101_version_minor = Number(r, "minor");
    out.sv101_type = Number(r, "type");
    out.sv101_comment = Wide(r, "comment");
  }
  return NERR_Success;
}

// Common path of the two controller lookups. `none` is the code for "no controller known",
// returned when there is no server to ask and also when the helper reports success without a name,
// so success always comes with a name.
NET_API_STATUS OxRpcWinNet::ControllerName(const char* op, const OxWString& server, const OxWString& domain,
                                           DWORD none, OxWString& dcName) {
  dcName.clear();
  std::string asked = Asked(server);
  if (asked.empty()) return none;
  nlohmann::json answer = helper_->Call({{"op", op}, {"server", asked}, {"domain", Narrow(domain)}});
  DWORD status = Status(answer);
  if (status != NERR_Success) return status;
  dcName = Wide(answer, "name");
  return dcName.empty() ? none : NERR_Success;
}

NET_API_STATUS OxRpcWinNet::GetDCName(const OxWString& server, const OxWString& domain, OxWString& dcName) {
  return ControllerName("NetGetDCName", server, domain, NERR_DCNotFound, dcName);
}

NET_API_STATUS OxRpcWinNet::GetAnyDCName(const OxWString& server, const OxWString& domain, OxWString& dcName) {
  return ControllerName("NetGetAnyDCName", server, domain, ERROR_NO_LOGON_SERVERS, dcName);
}

NET_API_STATUS OxRpcWinNet::UserEnum(const OxWString& server, DWORD filter, DWORD prefMaxLen,
                                     std::vector<USER_INFO_0>& out, DWORD& totalEntries, DWORD* resumeHandle) {
  out.clear();
  totalEntries = 0;
  // The helper answers the whole list; the resume handle is the position in it.
  nlohmann::json answer =
      helper_->Call({{"op", "NetUserEnum"}, {"server", Narrow(server)}, {"filter", filter}});
  DWORD status = Status(answer);
  if (status != NERR_Success) return status;
  std::vector<OxWString> names;
  for (const auto& r : Records(answer)) {
    if (r.is_string()) names.push_back(makeWideString(r.get<std::string>()));
  }
  // A handle past the end is clamped, giving an empty last page and not an out-of-range index.
  // Without a handle each call begins at the first name.
  size_t start = resumeHandle ? std::min<size_t>(*resumeHandle, names.size()) : 0;
  // Counts what remains from the resume position: 5 names with a handle of 2 give 3.
  totalEntries = static_cast<DWORD>(names.size() - start);
  uint64_t bytes = 0;
  size_t end = start;
  for (; end < names.size(); ++end) {
    USER_INFO_0 user{std::move(names[end])};
    bytes += OxRecordBytes(user);
    if (prefMaxLen != MAX_PREFERRED_LENGTH && bytes > prefMaxLen && end > start) break;  // at least one
    out.push_back(std::move(user));
  }
  bool more = end < names.size();
  // The name that did not fit is at `end`, so the next call begins with it. As the list is fetched
  // anew each time, accounts added or removed between calls can shift the positions.
  if (resumeHandle) *resumeHandle = more ? static_cast<DWORD>(end) : 0;
  return more ? ERROR_MORE_DATA : NERR_Success;
}

UCHAR OxRpcWinNet::NetbiosReset(UCHAR lana, UCHAR, UCHAR) {
  // Without a name server there is no NetBIOS transport: no adapter at LANA 0.
  return lana == 0 && !netbiosServer_.empty() ? NRC_GOODRET : NRC_BRIDGE;
}

UCHAR OxRpcWinNet::NetbiosFindName(UCHAR lana, const UCHAR (&name)[NCBNAMSZ], std::vector<OxNetbiosNode>& nodes,
                                   bool& group) {
  nodes.clear();
  group = false;
  if (lana != 0 || netbiosServer_.empty()) return NRC_BRIDGE;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (UCHAR c : name) {
    // Sends the raw bytes as hex, two digits each, because a NetBIOS name may hold padding and a
    // suffix byte that are not text: 0x1C becomes "1c", and the 16 bytes give 32 digits.
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  nlohmann::json answer = helper_->Call(
      {{"op", "NetbiosFindName"}, {"server", netbiosServer_}, {"port", netbiosPort_}, {"name", hex}});
  DWORD status = Status(answer);
  if (status == NRC_CMDTMO || status == NRC_NOWILD) return static_cast<UCHAR>(status);
  // Wider codes must not be cast to UCHAR: 1722 (0x6BA) would turn into 0xBA, a meaningless code.
  if (status != NRC_GOODRET) return NRC_SYSTEM;  // the helper failed, or a code of no NCB
  for (const auto& r : Records(answer)) {
    if (r.is_number_unsigned() && r.get<uint64_t>() <= 0xFFFFFFFFu) nodes.push_back({static_cast<uint32_t>(r.get<uint64_t>())});
  }
  auto flag = answer.find("group");
  group = flag != answer.end() && flag->is_boolean() && flag->get<bool>();
  // Success without any usable address counts as name not found, so NRC_GOODRET comes with at
  // least one node.
  return nodes.empty() ? NRC_NOWILD : NRC_GOODRET;
}

DWORD OxRpcWinNet::OpenNeighbourhood(DWORD scope, DWORD, DWORD, const NETRESOURCEW* container,
                                     std::unique_ptr<OxWNetEnumeration>& out) {
  out.reset();
  const OxWString provider = kOxWindowsNetworkProvider;
  std::vector<NETRESOURCEW> items;
  // Other scopes succeed with an empty enumeration, not an error.
  if (scope != RESOURCE_GLOBALNET) {
    // Nothing is connected or remembered on this computer.
  } else if (!container) {
    // Without a container the top level is a single entry, the provider itself; opening that entry
    // leads to the domains.
    items.push_back(OxWNetContainer(RESOURCEDISPLAYTYPE_NETWORK, provider, provider));
  } else if (!(container->dwUsage & RESOURCEUSAGE_CONTAINER)) {
    return ERROR_NOT_CONTAINER;
  } else if (container->lpRemoteName.ICompare(provider) == 0 || !container->lpRemoteName.starts_with(u"\\")) {
    // The provider's children are the domains the locator knows; a domain's, its computers.
    const bool root = container->lpRemoteName.ICompare(provider) == 0;
    // A name without a leading backslash is taken as a domain. The empty server makes ServerEnum
    // ask the locator, and without one its error is returned here. MAX_PREFERRED_LENGTH turns the
    // cutting off, so the whole list arrives in one call.
    std::vector<SERVER_INFO_101> found;
    DWORD total = 0;
    DWORD status = ServerEnum({}, 101, MAX_PREFERRED_LENGTH, root ? SV_TYPE_DOMAIN_ENUM : SV_TYPE_ALL,
                              root ? OxWString() : container->lpRemoteName, found, total, nullptr);
    if (status != NERR_Success) return status;
    for (const SERVER_INFO_101& s : found) {
      items.push_back(root ? OxWNetContainer(RESOURCEDISPLAYTYPE_DOMAIN, s.sv101_name, provider)
                           : OxWNetContainer(RESOURCEDISPLAYTYPE_SERVER, u"\\\\" + s.sv101_name, provider,
                                             s.sv101_comment));
    }
  }
  // A server's shares are not listed: its enumeration is empty.
  out = std::make_unique<OxWNetListEnumeration>(std::move(items));
  return NERR_Success;
}

HRESULT OxRpcWinNet::WmiConnectServer(const OxWString& server, const OxWString& ns, const OxWString& user,
                                      const OxWString& password, std::unique_ptr<OxWbemServices>& out) {
  out.reset();
  std::string name = Narrow(server);
  // "\\PC1" becomes "PC1". For a name of only backslashes the search gives npos, which min turns
  // into the full length, so the name ends up empty and is refused below.
  name.erase(0, std::min(name.find_first_not_of('\\'), name.size()));
  if (name.empty() || name == ".") {
    SetComErrorDescription(u"The local computer has no WMI on this network back-end.");
    return HRESULT_RPC_S_SERVER_UNAVAILABLE;
  }
  nlohmann::json target = {{"server", name}, {"namespace", Narrow(ns)}};
  // Without a user the password is ignored and neither key is sent.
  if (!user.empty()) {
    target["user"] = Narrow(user);
    target["password"] = Narrow(password);
  }
  // The connection is tried once so that a bad server, namespace or login fails here and not at
  // the first query. `target` itself stays without an "op", ready for the services object to
  // reuse.
  nlohmann::json request = target;
  request["op"] = "WmiConnect";
  HRESULT hr = WmiStatus(helper_->Call(std::move(request)));
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  out = std::make_unique<RpcWbemServices>(helper_, std::move(target));
  return S_OK;
}

LONG OxRpcWinNet::RegConnectRegistry(const OxWString& machine, OxRootKey root, HKEY& out) {
  out.reset();
  // Only the users root is served; the other roots are refused without asking the helper.
  if (root != HKEY_USERS) return ERROR_INVALID_PARAMETER;
  nlohmann::json answer = helper_->Call({{"op", "RegEnumUsers"}, {"server", Narrow(machine)}});
  DWORD status = Status(answer);
  if (status != ERROR_SUCCESS) return static_cast<LONG>(status);
  std::vector<OxWString> names;
  // The subkey names are read in full now; entries that are not strings are skipped.
  for (const auto& r : Records(answer)) {
    if (r.is_string()) names.push_back(makeWideString(r.get<std::string>()));
  }
  out = std::make_unique<RpcUsersKey>(std::move(names));
  return ERROR_SUCCESS;
}

DWORD OxRpcWinNet::LookupAccountSid(const OxWString& system, const SID& sid, OxWString& name, OxWString& domain,
                                    SID_NAME_USE& use) {
  OxWString text;
  // The SID travels in its string form, so one that cannot be converted is refused before any
  // call.
  if (!ConvertSidToStringSidW(&sid, &text)) return ERROR_INVALID_PARAMETER;
  nlohmann::json answer = helper_->Call({{"op", "LookupAccountSid"}, {"server", Narrow(system)}, {"sid", Narrow(text)}});
  DWORD status = Status(answer);
  if (status != ERROR_SUCCESS) return status;
  // The outputs are written only on success. A field missing from the answer gives an empty name
  // or domain, or a use of 0.
  name = Wide(answer, "name");
  domain = Wide(answer, "domain");
  use = static_cast<SID_NAME_USE>(Number(answer, "use"));
  return ERROR_SUCCESS;
}

}  // namespace oxwin

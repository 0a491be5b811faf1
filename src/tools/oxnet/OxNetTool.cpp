// oxnet commands: each makes the calls the agent makes, in the agent's order, and prints
// every call's result and records.
#include "tools/oxnet/OxNetTool.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "platform/foundation/OxException.h"
#include "platform/net/OxDnsCache.h"
#include "platform/net/OxInetAddress.h"
#include "platform/winnet/OxWinApi.h"

using namespace oxwin;

namespace {

// Runs one network command: its calls go out in a fixed order, their result codes and records are
// printed, and a closing line gives the final result. OxNetMain first turns the arguments into a
// closure, so bad usage is reported before a back-end is created. It then creates the back-end,
// holds it in a scope and runs the closure on a Tool. The command methods share only the output
// stream, and their last code goes through Finish, which also yields the exit code.
constexpr DWORD WSAHOST_NOT_FOUND = 11001;

const char* kUsage =
    "usage: oxnet [--network FILE] COMMAND ARGS\n"
    "  sessions SERVER            NetSessionEnum, level 10, every page\n"
    "  servers DOMAIN [TYPE]      NetServerEnum, level 101, type 0x18 unless given\n"
    "  wksta SERVER [LEVEL]       NetWkstaGetInfo, level 100 or 102\n"
    "  serverinfo SERVER          NetServerGetInfo, level 101\n"
    "  dcname [SERVER] DOMAIN     NetGetDCName\n"
    "  anydcname DOMAIN           NetGetAnyDCName\n"
    "  users SERVER               NetUserEnum, level 0, normal accounts, every page\n"
    "  neighbourhood              WNetOpenEnumW / WNetEnumResourceW, two levels\n"
    "  netbios NAME               Netbios NCBRESET and NCBFINDNAME\n"
    "  resolve NAME               name to addresses through the DNS cache\n"
    "  console-user HOST          WMI Win32_ComputerSystem.UserName\n"
    "  hku HOST                   remote registry: subkeys of HKEY_USERS\n"
    "  sid HOST SID               LookupAccountSidW\n"
    "Without --network the back-end is the one lumo.ini names ([Network] Backend, File).\n"
    "Exit 0 on result 0, 1 on any other result, 2 on bad usage.\n";

// Signals an argument that cannot be used. It does not derive from std::exception, and only the
// try block in OxNetMain that builds the closure catches it, so arguments have to be checked there
// and not while the command runs.
struct Usage {};

// UTF-8 text in double quotes, control characters escaped.
std::string Q(const OxWString& s) {
  std::string out = "\"";
  // The bytes are unsigned so that UTF-8 bytes from 0x80 up pass through unchanged; as negative
  // values they would test below 0x20 and be escaped. A quote becomes \x22, while a backslash
  // stays as it is.
  for (unsigned char c : s.ToUtf8()) {
    if (c < 0x20 || c == 0x7F || c == '"') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

uint32_t Number(const std::string& text) {
  // Ten characters hold the largest value in either form, 4294967295 or 0xFFFFFFFF.
  if (text.empty() || text.size() > 10) throw Usage{};
  char* end = nullptr;
  // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal, so 010 gives 8.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Leftover text after the digits is refused, and so is a leading minus, which strtoull would
  // accept by wrapping the value.
  if (*end || v > 0xFFFFFFFFull || text[0] == '-') throw Usage{};
  return static_cast<uint32_t>(v);
}

class Tool {
 public:
  Tool(std::ostream& out) : out_(out) {}

  // The final result: prints "result 0" or "error N: text"; returns the exit code.
  int Finish(DWORD code) {
    if (code == 0) {
      out_ << "result 0\n";
      return kOxNetOk;
    }
    // The message may end in a line break, which is stripped to keep the error on one line.
    OxWString text = FormatSystemMessage(code);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    out_ << "error " << code;
    if (code > 0xFFFF) out_ << " (" << Hex(code) << ")";
    if (!text.empty()) out_ << ": " << text.ToUtf8();
    out_ << "\n";
    return kOxNetError;
  }

  void Call(const std::string& call, DWORD code) { out_ << call << " -> " << code << "\n"; }

  // Fetches pages while the status is ERROR_MORE_DATA, handing the resume value from one call to
  // the next. In the demo network CORP-DC1 starts with 8 of 20 entries and ends with a call from
  // resume 16 that returns the last 4.
  int Sessions(const OxWString& server) {
    DWORD resume = 0;
    NET_API_STATUS status;
    for (int page = 0;; ++page) {
      OxNetBuffer<SESSION_INFO_10> buf;
      DWORD read = 0, total = 0, before = resume;
      status = NetSessionEnum(server.c_str(), nullptr, nullptr, 10, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume);
      out_ << "NetSessionEnum(" << Q(server) << ", level 10, resume " << before << ") -> " << status << ", entries "
           << read << ", total " << total << "\n";
      for (const auto& s : buf)
        out_ << "  sesi10_cname=" << Q(s.sesi10_cname) << " sesi10_username=" << Q(s.sesi10_username)
             << " sesi10_time=" << s.sesi10_time << " sesi10_idle_time=" << s.sesi10_idle_time << "\n";
      NetApiBufferFree(buf);
      // The page limit ends the loop if a server keeps answering ERROR_MORE_DATA; that status then
      // reaches Finish and the command exits with an error.
      if (status != ERROR_MORE_DATA || page >= 100'000) break;
    }
    return Finish(status);
  }

  // Makes a single call, with a null server name for the local machine. The resume value is not
  // followed, so the status of this call is the final result.
  int Servers(const OxWString& domain, DWORD type) {
    OxNetBuffer<SERVER_INFO_101> buf;
    DWORD read = 0, total = 0, resume = 0;
    NET_API_STATUS status =
        NetServerEnum(nullptr, 101, &buf, MAX_PREFERRED_LENGTH, &read, &total, type, domain.c_str(), &resume);
    out_ << "NetServerEnum(local, level 101, type " << Hex(type) << ", " << Q(domain) << ") -> " << status
         << ", entries " << read << ", total " << total << "\n";
    for (const auto& s : buf) PrintServer(s);
    return Finish(status);
  }

  int Wksta(const OxWString& server, DWORD level) {
    NET_API_STATUS status;
    // The record type of the buffer has to match the level passed, hence a branch for each level.
    if (level == 100) {
      OxNetBuffer<WKSTA_INFO_100> buf;
      status = NetWkstaGetInfo(server.c_str(), 100, &buf);
      out_ << "NetWkstaGetInfo(" << Q(server) << ", level 100) -> " << status << "\n";
      if (buf)
        out_ << "  wki100_platform_id=" << buf->wki100_platform_id << " wki100_computername="
             << Q(buf->wki100_computername) << " wki100_langroup=" << Q(buf->wki100_langroup)
             << " wki100_ver_major=" << buf->wki100_ver_major << " wki100_ver_minor=" << buf->wki100_ver_minor << "\n";
    } else if (level == 102) {
      OxNetBuffer<WKSTA_INFO_102> buf;
      status = NetWkstaGetInfo(server.c_str(), 102, &buf);
      out_ << "NetWkstaGetInfo(" << Q(server) << ", level 102) -> " << status << "\n";
      if (buf)
        out_ << "  wki102_platform_id=" << buf->wki102_platform_id << " wki102_computername="
             << Q(buf->wki102_computername) << " wki102_langroup=" << Q(buf->wki102_langroup)
             << " wki102_ver_major=" << buf->wki102_ver_major << " wki102_ver_minor=" << buf->wki102_ver_minor
             << " wki102_lanroot=" << Q(buf->wki102_lanroot) << " wki102_logged_on_users="
             << buf->wki102_logged_on_users << "\n";
    } else {
      // OxNetMain refuses other levels while parsing, so a new level has to be added in both
      // places.
      throw Usage{};
    }
    return Finish(status);
  }

  int ServerInfo(const OxWString& server) {
    OxNetBuffer<SERVER_INFO_101> buf;
    NET_API_STATUS status = NetServerGetInfo(server.c_str(), 101, &buf);
    out_ << "NetServerGetInfo(" << Q(server) << ", level 101) -> " << status << "\n";
    if (buf) PrintServer(*buf);
    return Finish(status);
  }

  // The flag picks the lookup. An empty server becomes a null pointer, the local machine, and
  // prints as local: "dcname CORP" names no server, while "dcname LAB-DC1 LAB" asks LAB-DC1 about
  // LAB.
  int DcName(bool any, const OxWString& server, const OxWString& domain) {
    OxNetBuffer<DC_NAME> buf;
    NET_API_STATUS status = any ? NetGetAnyDCName(server.empty() ? nullptr : server.c_str(), domain.c_str(), &buf)
                                : NetGetDCName(server.empty() ? nullptr : server.c_str(), domain.c_str(), &buf);
    out_ << (any ? "NetGetAnyDCName(" : "NetGetDCName(") << (server.empty() ? "local" : Q(server)) << ", " << Q(domain)
         << ") -> " << status << "\n";
    if (buf) out_ << "  " << Q(buf->name) << "\n";
    return Finish(status);
  }

  // Pages as Sessions does, but with a preferred size of 0xFFFF0 bytes for each call. The demo
  // network's last page for CORP-DC1 starts at resume 20 and holds one account.
  int Users(const OxWString& server) {
    DWORD resume = 0;
    NET_API_STATUS status;
    for (int page = 0;; ++page) {
      OxNetBuffer<USER_INFO_0> buf;
      DWORD read = 0, total = 0, before = resume;
      status = NetUserEnum(server.c_str(), 0, FILTER_NORMAL_ACCOUNT, &buf, 0xFFFF0, &read, &total, &resume);
      out_ << "NetUserEnum(" << Q(server) << ", level 0, resume " << before << ") -> " << status << ", entries "
           << read << ", total " << total << "\n";
      for (const auto& u : buf) out_ << "  usri0_name=" << Q(u.usri0_name) << "\n";
      NetApiBufferFree(buf);
      if (status != ERROR_MORE_DATA || page >= 100'000) break;
    }
    return Finish(status);
  }

  // The walk domain discovery makes: providers at the root, their children below.
  int Neighbourhood() {
    // Receives the code each Level call ended on. A complete enumeration ends on
    // ERROR_NO_MORE_ITEMS, so that is the good outcome here and not 0.
    DWORD last = 0;
    std::vector<NETRESOURCEW> providers = Level(nullptr, "", last);
    if (last != ERROR_NO_MORE_ITEMS) return Finish(last);
    for (const NETRESOURCEW& p : providers) {
      if (p.lpRemoteName.empty()) continue;
      Level(&p, "    ", last);
      // The first failure ends the walk with its code; the providers after it are not opened.
      if (last != ERROR_NO_MORE_ITEMS) return Finish(last);
    }
    return Finish(0);
  }

  int NetbiosFind(const std::string& name) {
    // The adapter has to be reset before the process sends it other commands, so a failed reset
    // ends the command.
    NCB reset{};
    reset.ncb_command = NCBRESET;
    reset.ncb_lana_num = 0;
    reset.ncb_callname[0] = 20;
    reset.ncb_callname[2] = 30;
    UCHAR code = Netbios(&reset);
    out_ << "Netbios(NCBRESET, lana 0) -> " << static_cast<int>(code) << "\n";
    if (code != NRC_GOODRET) return Finish(code);
    std::vector<UCHAR> buffer(8419);
    NCB find{};
    find.ncb_command = NCBFINDNAME;
    find.ncb_buffer = buffer.data();
    find.ncb_length = static_cast<WORD>(buffer.size());
    // The name field is NCBNAMSZ (16) bytes wide, padded with blanks and without a terminator:
    // LAB-WS03 is followed by eight blanks, and a longer name is cut. The case stays as typed.
    std::memset(find.ncb_callname, ' ', NCBNAMSZ);
    std::memcpy(find.ncb_callname, name.data(), std::min(name.size(), NCBNAMSZ));
    code = Netbios(&find);
    out_ << "Netbios(NCBFINDNAME, " << Q(OxWString::FromUtf8(name.substr(0, NCBNAMSZ))) << ") -> "
         << static_cast<int>(code) << "\n";
    // NRC_INCOMP can bring a partial answer, so its records are printed although Finish still
    // reports an error.
    if (code == NRC_GOODRET || code == NRC_INCOMP) {
      FIND_NAME_HEADER header;
      std::memcpy(&header, buffer.data(), sizeof header);
      out_ << "  node_count=" << header.node_count << " unique_group=" << static_cast<int>(header.unique_group) << "\n";
      // The node count comes from the reply, so the second condition stops the loop before a
      // record that would reach past the buffer.
      for (size_t i = 0; i < header.node_count && sizeof header + (i + 1) * sizeof(FIND_NAME_BUFFER) <= buffer.size(); ++i) {
        FIND_NAME_BUFFER node;
        // Records follow the header directly and may be unaligned, so they are copied out and not
        // read through a cast pointer.
        std::memcpy(&node, buffer.data() + sizeof header + i * sizeof node, sizeof node);
        char addr[32];
        std::snprintf(addr, sizeof addr, "%d.%d.%d.%d", node.source_addr[2], node.source_addr[3], node.source_addr[4],
                      node.source_addr[5]);
        out_ << "  source_addr=" << addr << "\n";
      }
    }
    return Finish(code);
  }

  int Resolve(const std::string& name) {
    std::vector<uint32_t> ips;
    // The lookup tells only found or not found, so the failure code is supplied here: an unknown
    // name ends as error 11001.
    bool found = OxDnsCache::Instance().GetAllIPs(name, ips);
    out_ << "resolve(" << Q(OxWString::FromUtf8(name)) << ") -> " << (found ? 0 : WSAHOST_NOT_FOUND) << "\n";
    for (uint32_t ip : ips) {
      OxInetAddress a;
      a.SetIpAddress(ip);
      out_ << "  " << a.ToString() << "\n";
    }
    return Finish(found ? 0 : WSAHOST_NOT_FOUND);
  }

  // Goes from connection to proxy security, query, object and property. Each stage needs the ones
  // before it, so the first failed HRESULT ends the command.
  int ConsoleUser(const OxWString& host) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Declared before the WMI objects so that it is destroyed after them: they are released while
    // COM is still initialised, on early returns too.
    struct ComScope {
      ~ComScope() { CoUninitialize(); }
    } com;
    auto step = [&](const char* what, HRESULT hr) {
      out_ << what << " -> " << Hex(static_cast<uint32_t>(hr)) << "\n";
      if (FAILED(hr) && !GetComErrorDescription().empty()) {
        OxWString d = GetComErrorDescription();
        while (!d.empty() && (d.back() == u'\n' || d.back() == u'\r')) d.pop_back();
        out_ << "  description: " << d.ToUtf8() << "\n";
      }
      return SUCCEEDED(hr);
    };
    SWbemLocator locator;
    std::unique_ptr<OxWbemServices> services;
    HRESULT hr = locator.ConnectServer(host, u"root\\cimv2", {}, {}, {}, {}, 0, &services);
    if (!step(("ConnectServer(" + Q(host) + ", \"root\\cimv2\")").c_str(), hr)) return Finish(hr);
    // Set before the query so that the calls on this proxy carry the chosen authentication and
    // impersonation levels.
    hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE);
    if (!step("CoSetProxyBlanket", hr)) return Finish(hr);
    std::unique_ptr<OxWbemObjectSet> set;
    hr = services->ExecQuery(u"Select * from Win32_ComputerSystem", u"WQL", 0, set);
    if (!step("ExecQuery(\"Select * from Win32_ComputerSystem\")", hr)) return Finish(hr);
    std::unique_ptr<OxWbemObject> object;
    OxWString path = u"Win32_ComputerSystem=\"" + host + u"\"";
    hr = set->Item(path, object);
    if (!step(("Item(" + Q(path) + ")").c_str(), hr)) return Finish(hr);
    OxWbemValue value;
    hr = object->Get(u"UserName", value);
    if (!step("Get(\"UserName\")", hr)) return Finish(hr);
    // A null value still counts as success, and it is printed without quotes to keep it apart from
    // an empty name or a user called null.
    out_ << "  UserName=" << (value.isNull ? std::string("null") : Q(value.text)) << "\n";
    return Finish(0);
  }

  int Hku(const OxWString& host) {
    HKEY key;
    LONG status = RegConnectRegistryW(host.c_str(), HKEY_USERS, &key);
    out_ << "RegConnectRegistryW(" << Q(host) << ", HKEY_USERS) -> " << status << "\n";
    if (status != 0) return Finish(static_cast<DWORD>(status));
    char16_t name[260];
    DWORD index = 0;
    for (; index < 1'000'000; ++index) {
      // Holds the room in name going in and the length of the key name coming out, so it has to be
      // set again on each turn.
      DWORD length = 260;
      status = RegEnumKeyExW(key, index, name, &length);
      if (status != 0) break;
      out_ << "  " << Q(OxWString(name, length)) << "\n";
    }
    // After a full listing index equals the number of subkeys printed: index 6 with status 259
    // means that 0 to 5 were listed.
    out_ << "RegEnumKeyExW(index " << index << ") -> " << status << "\n";
    RegCloseKey(key);
    return Finish(status == static_cast<LONG>(ERROR_NO_MORE_ITEMS) ? 0 : static_cast<DWORD>(status));
  }

  int Sid(const OxWString& host, const std::string& sidText) {
    PSID sid;
    if (!ConvertStringSidToSidW(OxWString::FromUtf8(sidText), &sid)) {
      out_ << "ConvertStringSidToSidW(" << Q(OxWString::FromUtf8(sidText)) << ") failed\n";
      return Finish(GetLastError());
    }
    char16_t name[256], domain[256];
    DWORD nameLength = 256, domainLength = 256;
    SID_NAME_USE use = SidTypeUnknown;
    BOOL ok = LookupAccountSidW(host.c_str(), sid.get(), name, &nameLength, domain, &domainLength, &use);
    // Read straight after the lookup, before a later call can replace it.
    DWORD code = ok ? 0 : GetLastError();
    out_ << "LookupAccountSidW(" << Q(host) << ", " << sidText << ") -> " << (ok ? "TRUE" : "FALSE") << ", last error "
         << code << "\n";
    if (ok)
      out_ << "  name=" << Q(OxWString(name, nameLength)) << " domain=" << Q(OxWString(domain, domainLength))
           << " use=" << static_cast<int>(use) << "\n";
    FreeSid(sid);
    return Finish(code);
  }

 private:
  void PrintServer(const SERVER_INFO_101& s) {
    out_ << "  sv101_platform_id=" << s.sv101_platform_id << " sv101_name=" << Q(s.sv101_name)
         << " sv101_version_major=" << s.sv101_version_major << " sv101_version_minor=" << s.sv101_version_minor
         << " sv101_type=" << Hex(s.sv101_type) << " sv101_comment=" << Q(s.sv101_comment) << "\n";
  }

  // Enumerates one container, or the root when container is null, and returns the records of all
  // its pages. The caller learns from last how it ended: the open error, with an empty list, or
  // the code that stopped the paging.
  std::vector<NETRESOURCEW> Level(const NETRESOURCEW* container, const std::string& indent, DWORD& last) {
    std::vector<NETRESOURCEW> all;
    OxWNetHandle handle;
    last = WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, container, &handle);
    out_ << indent << "WNetOpenEnumW(" << (container ? Q(container->lpRemoteName) : std::string("root")) << ") -> "
         << last << "\n";
    if (last != 0) return all;
    for (int guard = 0; guard < 100'000; ++guard) {
      // The call overwrites both, so they are set anew for each page. A count of 0xFFFFFFFF asks
      // for as many entries as fit.
      DWORD count = 0xFFFFFFFF, size = 0x20000;
      std::vector<NETRESOURCEW> page;
      last = WNetEnumResourceW(handle, &count, &page, &size);
      out_ << indent << "WNetEnumResourceW -> " << last << ", entries " << count << "\n";
      for (const NETRESOURCEW& r : page)
        out_ << indent << "  lpRemoteName=" << Q(r.lpRemoteName) << " dwDisplayType=" << r.dwDisplayType
             << " dwUsage=" << r.dwUsage << " lpProvider=" << Q(r.lpProvider) << "\n";
      all.insert(all.end(), page.begin(), page.end());
      if (last != 0) break;
    }
    WNetCloseEnum(handle);
    return all;
  }

  std::ostream& out_;
};

}  // namespace

int OxNetMain(const std::vector<std::string>& argsIn, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = argsIn;
  OxWinNetConfig config;
  bool explicitNetwork = false;
  // Accepted only as the first argument; with the pair erased, args[0] is the command either way.
  // A lone --network stays in place and is refused by the check for leading dashes below.
  if (args.size() >= 2 && args[0] == "--network") {
    config.backend = "simulated";
    config.networkFile = args[1];
    explicitNetwork = true;
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0].rfind("--", 0) == 0) {
    err << kUsage;
    return kOxNetUsage;
  }
  const std::string command = args[0];
  const size_t n = args.size() - 1;
  auto w = [&](size_t i) { return OxWString::FromUtf8(args[i]); };
  using Run = std::function<int(Tool&)>;
  // Stays empty for an unknown command, a wrong number of operands or an argument that throws
  // Usage, which the check after the try block takes as bad usage. The closures refer to locals of
  // this function, so run must not outlive it.
  Run run;
  try {
    if (command == "sessions" && n == 1) run = [&](Tool& t) { return t.Sessions(w(1)); };
    else if (command == "servers" && (n == 1 || n == 2)) {
      DWORD type = n == 2 ? Number(args[2]) : (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL);
      // The type is captured by value because it goes out of scope before run is called.
      run = [&, type](Tool& t) { return t.Servers(w(1), type); };
    } else if (command == "wksta" && (n == 1 || n == 2)) {
      DWORD level = n == 2 ? Number(args[2]) : 100;
      if (level != 100 && level != 102) throw Usage{};
      run = [&, level](Tool& t) { return t.Wksta(w(1), level); };
    } else if (command == "serverinfo" && n == 1) run = [&](Tool& t) { return t.ServerInfo(w(1)); };
    else if (command == "dcname" && (n == 1 || n == 2))
      run = [&](Tool& t) { return t.DcName(false, n == 2 ? w(1) : OxWString(), w(n)); };
    else if (command == "anydcname" && n == 1) run = [&](Tool& t) { return t.DcName(true, {}, w(1)); };
    else if (command == "users" && n == 1) run = [&](Tool& t) { return t.Users(w(1)); };
    else if (command == "neighbourhood" && n == 0) run = [&](Tool& t) { return t.Neighbourhood(); };
    else if (command == "netbios" && n == 1) run = [&](Tool& t) { return t.NetbiosFind(args[1]); };
    else if (command == "resolve" && n == 1) run = [&](Tool& t) { return t.Resolve(args[1]); };
    else if (command == "console-user" && n == 1) run = [&](Tool& t) { return t.ConsoleUser(w(1)); };
    else if (command == "hku" && n == 1) run = [&](Tool& t) { return t.Hku(w(1)); };
    else if (command == "sid" && n == 2) run = [&](Tool& t) { return t.Sid(w(1), args[2]); };
  } catch (const Usage&) {
    run = nullptr;
  }
  if (!run) {
    err << "oxnet: bad use of \"" << command << "\"\n" << kUsage;
    return kOxNetUsage;
  }
  if (!explicitNetwork) config = OxWinNetConfig::FromIni("lumo.ini");
  std::shared_ptr<OxWinNet> backend;
  try {
    backend = OxWinNet::Create(config);
  } catch (const std::exception& e) {
    err << "oxnet: " << e.what() << "\n";
    return kOxNetError;
  }
  // Tool is never handed the back-end, so this scope has to stay alive until run has returned.
  OxWinNetScope scope(backend);
  Tool tool(out);
  return run(tool);
}

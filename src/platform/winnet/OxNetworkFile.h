#pragma once
// The simulated network as read from its JSON file (format: docs/network.md), and the
// parser. Parsing is bounded: the text, nesting depth, number of values, string lengths
// and list sizes have fixed limits, so a hostile file costs at most a few times its size
// and gives an error naming the file, the JSON path and what is wrong.
//
// A model is immutable once built and may be read from any thread.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/winnet/OxWinTypes.h"

namespace oxwin {

struct OxNetworkLimits {
  static constexpr size_t kMaxFileBytes = 8u << 20;
  static constexpr size_t kMaxDepth = 16;
  static constexpr size_t kMaxValues = 500'000;
  static constexpr size_t kMaxStringChars = 256;   // every name, comment and key
  static constexpr size_t kMaxHosts = 50'000;
  static constexpr size_t kMaxSessionsPerHost = 100'000;
  static constexpr size_t kMaxListItems = 100'000; // users, keys, accounts, names of one owner
  static constexpr size_t kMaxAddressesPerHost = 16;
  static constexpr int64_t kMaxDelayMillis = 3'600'000;
};

// A fault of one call (or of every call, "*") on one host or domain.
struct OxSimFault {
  bool hasError = false;
  uint32_t error = 0;        // a Win32 code, or an HRESULT for WMI
  int64_t delayMillis = 0;
};

struct OxSimFaults {
  std::map<std::string, OxSimFault> calls;  // call name -> fault; "*" = every call
  // The fault for `call`: its own entry, else "*", else none.
  const OxSimFault* For(const std::string& call) const;
};

struct OxSimSession {
  OxWString client;         // "NAME" or "\\a.b.c.d", as the server reports it
  OxWString user;
  int64_t openedMillis = 0; // by OxClock; the active time grows from it
  uint32_t idleSeconds = 0;
};

struct OxSimAccount {
  OxWString name;
  OxWString domain;
  SID_NAME_USE use = SidTypeUser;
};

struct OxSimNetbiosName {
  std::array<UCHAR, NCBNAMSZ> name{};  // 15 characters padded with blanks, then the suffix
  bool group = false;
};

struct OxSimHost {
  OxWString name;           // computer (NetBIOS) name
  OxWString domain;         // its domain or workgroup (wki100_langroup)
  std::vector<uint32_t> addresses;  // host order
  uint32_t type = SV_TYPE_WORKSTATION | SV_TYPE_NT;
  bool primary = false;     // the domain's primary controller
  uint32_t versionMajor = 10, versionMinor = 0;
  OxWString comment;
  OxWString lanroot = u"C:\\Windows";
  uint32_t loggedOnUsers = 0;
  bool unreachable = false;
  std::vector<OxSimSession> sessions;
  uint32_t sessionPage = 0; // records per NetSessionEnum call before 234; 0 = no limit
  std::vector<OxSimNetbiosName> netbios;
  bool consoleUserNull = true;  // WMI's UserName is null (nobody at the console)
  OxWString consoleUser;        // "DOMAIN\user" as WMI reports it
  std::vector<OxWString> hku;   // subkeys of HKEY_USERS in key order
  std::map<OxWString, OxSimAccount> accounts;  // SID text (upper case) -> local account
  OxSimFaults faults;
};

struct OxSimDomain {
  OxWString name;           // NetBIOS name
  OxWString dnsName;
  bool workgroup = false;   // a workgroup: no controllers, no users
  std::vector<OxWString> users;
  uint32_t userPage = 0;    // records per NetUserEnum call before 234; 0 = no limit
  uint32_t serverEnumLimit = 0;  // NetServerEnum returns at most this many, then 234; 0 = all
  OxWString dcName;         // what NetGetDCName answers; empty = "\\" and the reachable primary
  OxWString anyDcName;      // what NetGetAnyDCName answers; empty = the first reachable controller
  bool inNeighbourhood = true;  // listed by the network neighbourhood
  std::map<OxWString, OxSimAccount> accounts;  // SID text (upper case) -> domain account
  OxSimFaults faults;
};

struct OxNetworkModel {
  OxWString localComputer;  // the computer the agent runs on
  OxWString provider = kOxWindowsNetworkProvider;
  std::vector<OxSimDomain> domains;
  std::vector<OxSimHost> hosts;

  // By name ("NAME", "\\NAME", "name.dns.domain", any case) or dotted address; null when
  // unknown. Empty = the local computer.
  const OxSimHost* FindHost(const OxWString& nameOrAddress) const;
  const OxSimDomain* FindDomain(const OxWString& name) const;  // NetBIOS or DNS name, any case
  // Host order addresses of a name, for the resolver; false when unknown.
  bool Resolve(const std::string& name, std::vector<uint32_t>& out) const;

  // Look-up tables over hosts (upper-case names, FQDNs, addresses); built by the parser.
  void BuildIndex();
  std::unordered_map<std::u16string, size_t> hostByName;
  std::unordered_map<uint32_t, size_t> hostByAddress;
};

// Parses `text`. On success fills `out` (sessions opened `time` seconds before
// nowMillis) and returns true; otherwise returns false with `error` =
// "FILE: /json/path: what is wrong" and leaves `out` unspecified.
bool OxParseNetworkFile(std::string_view text, const std::string& fileName, int64_t nowMillis,
                        OxNetworkModel& out, std::string& error);

}  // namespace oxwin

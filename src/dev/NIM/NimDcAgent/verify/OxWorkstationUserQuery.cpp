/*
 * Finds one user for a workstation, first through WMI and then through its registry. GetOneUser
 * drives both: GetUserFromMachine turns the console user into a result code, and only when that
 * names nobody does GetUsersFromSID list the accounts of the loaded profiles, of which the first
 * is taken. Either candidate is optionally normalised and must then pass AcceptsMember. The ignore
 * list applies inside each source, before a name gets that far. The calling thread must have
 * initialised COM.
 */
#include "dev/NIM/NimDcAgent/verify/OxWorkstationUserQuery.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"
#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"
#include "dev/NIM/common/OxNimIgnoreList.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "platform/foundation/OxThread.h"
#include "platform/winnet/OxWinApi.h"

using namespace oxwin;
using OxPollingText::Safe;
using OxPollingText::Tid;

namespace {

// These names are only trace text and differ from the C++ names here, so search a trace for these
// strings.
constexpr const char* kGetOneUser = "OxRemoteData::GetOneUser";
constexpr const char* kGetUserFromMachine = "OxRemoteData::GetUserFromMachine";
constexpr const char* kGetUsersFromSid = "OxRemoteData::GetUsersFromSID";
constexpr const char* kConsoleUser = "oxlm::WMI::GetConsoleUser";
constexpr const char* kRegistry = "oxlm::RemoteRegistry::GetUsersFromSID";
constexpr size_t kMapBufferSize = 1024;
constexpr size_t kMachineNameBufferSize = 256;
constexpr DWORD kKeyNameBufferSize = 260;
constexpr DWORD kAccountBufferSize = 256;

// "tid: <id> <operation><text>" to the agent trace.
void TraceOp(const char* operation, const std::string& text) {
  // Nothing is put between operation and text, so callers begin the text with a space or a colon.
  OX_NIM_DC_TRACE(Tid() + " " + operation + text);
}

// Straight to the trace file, whatever the tracing switch says.
void WriteTraceFile(const std::string& text) {
  if (OxNimDcLogger* logger = OxNimDcLogger::itself()) logger->WriteLine(text);
}

bool IsIgnoredAt(const OxWString& user, const OxWString& workstation) {
  // The shared pointer keeps this list alive during the check even if another thread installs a
  // new one. Without a list nobody is ignored.
  std::shared_ptr<const OxNimIgnoreList> list = OxNimIgnoreList::Itself();
  return list != nullptr && list->IsIgnored(user, workstation);
}

bool EqualsIgnoringCase(const OxWString& a, const OxWString& b) { return OxWString(a).ICompare(b) == 0; }

OxWString FromBuffer(const char16_t* buffer) { return OxWString(buffer); }

}  // namespace

namespace oxlm {
namespace WMI {

int32_t GetConsoleUser(const OxWString& workstation, OxWString& user, OxWString& domain) {
  user.clear();
  domain.clear();
  SWbemLocator locator;
  std::unique_ptr<OxWbemServices> services;
  HRESULT hr = locator.ConnectServer(workstation, u"root\\cimv2", u"", u"", u"", u"", 0, &services);
  std::unique_ptr<OxWbemObjectSet> set;
  std::unique_ptr<OxWbemObject> item;
  OxWbemValue value;
  // Each step runs only if the ones before it succeeded, so hr ends up holding the first failure.
  if (SUCCEEDED(hr)) {
    // Sets the security used for calls through this proxy, so it has to precede ExecQuery.
    // Impersonation lets the remote side act as the caller.
    hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE);
  }
  if (SUCCEEDED(hr)) hr = services->ExecQuery(u"Select * from Win32_ComputerSystem", u"WQL", 0, set);
  // The object path is keyed by computer name, so a dotted address would not match; the worker
  // resolves the name beforehand.
  if (SUCCEEDED(hr)) hr = set->Item(u"Win32_ComputerSystem=\"" + workstation + u"\"", item);
  if (SUCCEEDED(hr)) hr = item->Get(u"UserName", value);
  if (FAILED(hr)) {
    OxWString description = GetComErrorDescription();
    if (description.empty()) description = FormatSystemMessage(static_cast<DWORD>(hr));
    TraceOp(kConsoleUser, ": wksta " + Safe(workstation) + ": " + Safe(description));
    return hr == 0 ? E_FAIL : hr;
  }
  // Nobody is at the console: success with both names empty, which GetUserFromMachine turns into
  // kInvalidData.
  if (value.isNull) return 0;
  OxWString text = value.text;
  OX_NIM_DC_TRACE("tid " + std::to_string(OxThread::ThisThreadId()) + " " + kConsoleUser +
                  ": before process : userName " + Safe(text));
  size_t first = text.find(u'\\');
  if (first == OxWString::npos) {
    domain = workstation;
    user = text;
  } else {
    size_t last = text.rfind(u'\\');
    // The domain is the text before a single backslash, or the text between the first and last of
    // several. "CORP\jsmith" gives CORP and jsmith; "A\B\C" has first 1 and last 3, so it gives B
    // and C.
    domain = text.substr(0, first == last ? first : last).substr(first == last ? 0 : first + 1);
    user = text.substr(last + 1);
  }
  domain.ToUpper();
  OX_NIM_DC_TRACE("tid " + std::to_string(OxThread::ThisThreadId()) + " " + kConsoleUser +
                  ": after process : userName " + Safe(user) + "  domain : " + Safe(domain));
  return 0;
}

}  // namespace WMI

namespace RemoteRegistry {

void GetUsersFromSID(const OxWString& workstation, std::vector<OxRegistryUser>& list, bool ignoreLocalLogins) {
  // The system takes the name in a buffer of 256 characters, terminator included.
  OxWString machine = workstation.substr(0, kMachineNameBufferSize - 1);
  HKEY key;
  // HKEY_USERS holds one subkey for each loaded profile, named by the user's security identifier.
  LONG code = RegConnectRegistryW(machine.c_str(), HKEY_USERS, &key);
  if (code != ERROR_SUCCESS) {
    RegCloseKey(key);
    TraceOp(kRegistry, ": wksta " + Safe(workstation) + " RegConnectRegistry failed ecode " + std::to_string(code));
    return;
  }
  // Skipped keys use up the limit as well, since it bounds the keys read and not the users found.
  for (DWORD index = 0; index < OxWorkstationUserQuery::kMaxRegistryKeys; ++index) {
    char16_t nameBuffer[kKeyNameBufferSize] = {};
    // RegEnumKeyExW overwrites this with the length of the name, so the full buffer size is set
    // again for every key.
    DWORD nameLength = kKeyNameBufferSize;
    if (RegEnumKeyExW(key, index, nameBuffer, &nameLength) != ERROR_SUCCESS) break;
    OxWString name(nameBuffer, nameLength);
    // A "..._Classes" key is a second key for the same user and would list that user twice.
    if (EqualsIgnoringCase(name, u".default") || name.find(u"Classes") != OxWString::npos) continue;

    std::string narrow = makeString(name);
    int revision = 0;
    unsigned int authority = 0;
    unsigned long sub[SID_MAX_SUB_AUTHORITIES] = {};
    // The result is the number of parts read. "S-1-5-21-10-20-30-1001" fills the revision, the
    // authority and five sub-authorities, which makes 7.
    int fields = std::sscanf(narrow.c_str(), "S-%d-%x-%lu-%lu-%lu-%lu-%lu-%lu-%lu-%lu", &revision, &authority,
                             &sub[0], &sub[1], &sub[2], &sub[3], &sub[4], &sub[5], &sub[6], &sub[7]);
    // Revision, authority and at least one sub-authority are needed; a name that does not start
    // with "S-" yields 0.
    if (fields < 3) continue;
    // The service accounts of the workstation itself (S-1-5-18, -19, -20, S-1-5-80-...)
    // have profiles loaded on every machine; they are nobody sitting at it.
    if (authority == 5 && sub[0] != 21) continue;
    SID_IDENTIFIER_AUTHORITY identifierAuthority;
    // The authority is stored with its highest byte first, so the value 5 ends up in Value[5].
    identifierAuthority.Value[2] = static_cast<BYTE>(authority >> 24);
    identifierAuthority.Value[3] = static_cast<BYTE>(authority >> 16);
    identifierAuthority.Value[4] = static_cast<BYTE>(authority >> 8);
    identifierAuthority.Value[5] = static_cast<BYTE>(authority);
    PSID sid;
    // Two of the fields are revision and authority, so 7 fields mean 5 sub-authorities. The call
    // takes eight values but uses only that many; the others are zero.
    if (!AllocateAndInitializeSid(&identifierAuthority, static_cast<BYTE>(fields - 2), static_cast<DWORD>(sub[0]),
                                  static_cast<DWORD>(sub[1]), static_cast<DWORD>(sub[2]), static_cast<DWORD>(sub[3]),
                                  static_cast<DWORD>(sub[4]), static_cast<DWORD>(sub[5]), static_cast<DWORD>(sub[6]),
                                  static_cast<DWORD>(sub[7]), &sid)) {
      TraceOp(kRegistry, ": wksta: " + Safe(workstation) + " AllocateAndInitializeSid() failed, code=" +
                             std::to_string(GetLastError()));
      continue;
    }
    char16_t account[kAccountBufferSize] = {};
    char16_t accountDomain[kAccountBufferSize] = {};
    DWORD accountLength = kAccountBufferSize;
    DWORD domainLength = kAccountBufferSize;
    SID_NAME_USE use{};
    // The lookup is made on the workstation itself, because only that machine can resolve its
    // local accounts.
    if (!LookupAccountSidW(machine.c_str(), sid.get(), account, &accountLength, accountDomain, &domainLength, &use)) {
      // Read before the clean-up calls, which could replace the thread's last error.
      DWORD error = GetLastError();
      FreeSid(sid);
      RegCloseKey(key);
      TraceOp(kRegistry, ": wksta " + Safe(workstation) + ": lookup account sid failed ecode " + std::to_string(error));
      return;
    }
    OxWString user = FromBuffer(account);
    OxWString userDomain = FromBuffer(accountDomain);
    if (!user.empty() && !userDomain.empty()) AddSidUser(user, userDomain, workstation, list, ignoreLocalLogins);
    FreeSid(sid);
  }
  RegCloseKey(key);
}

}  // namespace RemoteRegistry
}  // namespace oxlm

void AddSidUser(const OxWString& user, const OxWString& domain, const OxWString& workstation,
                std::vector<OxRegistryUser>& list, bool ignoreLocalLogins) {
  // The lower-case form is both what the ignore list is asked about and what is stored. Repeated
  // users are not filtered out.
  OxWString lower = user;
  lower.ToLower();
  const std::string tid = "tid " + std::to_string(OxThread::ThisThreadId());
  // An account is local when its domain is the workstation's own name: domain "pc7" on workstation
  // "PC7" is dropped.
  if (ignoreLocalLogins && EqualsIgnoringCase(workstation, domain)) {
    OX_NIM_DC_TRACE(tid + " Ignore Local Login.  wksta: " + Safe(workstation) + " username " + Safe(lower));
    return;
  }
  if (lower.empty() || IsIgnoredAt(lower, workstation)) return;
  OX_NIM_DC_TRACE(tid + " Insert Sid User.  wksta: " + Safe(workstation) + " username: " + Safe(lower) +
                  " domain: " + Safe(domain));
  list.push_back({lower, domain});
}

OxWorkstationUserQuery::OxWorkstationUserQuery()
    : OxRemoteData(OxWString(), OxDcPollingParamsFromIni()),
      ignoreLocalLogins_(OxDcAgentIniParams::IgnoreLocalLogins),
      stripNonSpaceCharacters_(OxDcAgentIniParams::StripNonSpaceCharacters) {}

OxWString OxWorkstationUserQuery::NormaliseName(const OxWString& name) {
  char16_t stripped[kMapBufferSize];
  // NORM_IGNORENONSPACE cannot be combined with the mapping flags used below, so the name takes
  // two passes. An empty name makes the call return 0 and comes back as it is.
  int length = LCMapStringW(LOCALE_INVARIANT, NORM_IGNORENONSPACE, name.c_str(), static_cast<int>(name.size()),
                            stripped, static_cast<int>(kMapBufferSize));
  if (length <= 0) return name;
  char16_t mapped[kMapBufferSize];
  // The length is passed explicitly because the first pass wrote no terminator. If this pass
  // fails, the original name is returned, not the half-finished one.
  int mappedLength = LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE | LCMAP_KATAKANA | LCMAP_HALFWIDTH, stripped,
                                  length, mapped, static_cast<int>(kMapBufferSize));
  if (mappedLength <= 0) return name;
  return OxWString(mapped, static_cast<size_t>(mappedLength));
}

uint32_t OxWorkstationUserQuery::GetUserFromMachine(const OxWString& workstation, OxWString& user, OxWString& domain) {
  if (workstation.empty()) {
    TraceOp(kGetUserFromMachine, " : wksta: server name empty.");
    return kEmptyName;
  }
  int32_t result = oxlm::WMI::GetConsoleUser(workstation, user, domain);
  const std::string where = " wk: " + Safe(workstation) + " user: " + Safe(user) + " domain: " + Safe(domain);
  // GetConsoleUser leaves both names empty when it fails, so a WMI failure also ends as
  // kInvalidData and GetOneUser goes on to the registry.
  if (!user.empty() && !domain.empty()) {
    if (IsIgnoredAt(user, workstation)) {
      TraceOp(kGetUserFromMachine, " : ERROR_IGNORED_USER" + where + " is ignored.");
      // The ignored name stays in user and domain, so callers have to go by the code.
      return kIgnoredUser;
    }
    TraceOp(kGetUserFromMachine, " :" + where);
    return static_cast<uint32_t>(result);
  }
  TraceOp(kGetUserFromMachine, " : ERROR_INVALID_DATA" + where);
  return kInvalidData;
}

void OxWorkstationUserQuery::GetUsersFromSID(const OxWString& workstation, std::vector<OxRegistryUser>& list) {
  if (workstation.empty()) {
    TraceOp(kGetUsersFromSid, " : wksta server name empty.");
    return;
  }
  oxlm::RemoteRegistry::GetUsersFromSID(workstation, list, ignoreLocalLogins_);
}

uint32_t OxWorkstationUserQuery::GetOneUser(const OxWString& workstation, OxWString& user, OxWString& domain) {
  uint32_t code = GetUserFromMachine(workstation, user, domain);
  if (code == 0) {
    if (stripNonSpaceCharacters_) user = NormaliseName(user);
    // A console user who fails this check ends the search; the registry is not asked for another
    // one.
    if (AcceptsMember(domain, user)) return kUserFound;
    TraceOp(kGetOneUser, " Not Domain Member.  User: " + Safe(user) + " Wkstn: " + Safe(workstation) +
                             " Domain: " + Safe(domain));
    return kUserNotFound;
  }
  // These codes are final. An ignored console user in particular must not be replaced by another
  // profile loaded on the same machine.
  if (code == 5 || code == kEmptyName || code == kIgnoredUser) return kUserNotFound;

  std::vector<OxRegistryUser> list;
  try {
    GetUsersFromSID(workstation, list);
  } catch (const std::exception&) {
    WriteTraceFile(Tid() + " " + kGetOneUser + " : GetUsersFromSID threw an unknown exception: wksta" + Safe(workstation));
    return kUserNotFound;
  } catch (...) {
    WriteTraceFile(Tid() + " " + kGetOneUser + " threw an unknown exception: wksta" + Safe(workstation));
    return kUserNotFound;
  }
  if (list.empty()) {
    TraceOp(kGetOneUser, " : No user found.  Wkstn: " + Safe(workstation) + " Domain: " + Safe(domain));
    return kUserNotFound;
  }
  // Several users are only traced; the choice below does not change.
  if (list.size() > 1) {
    std::string text = "tid " + std::to_string(OxThread::ThisThreadId()) + " More than one user found.\n";
    for (size_t i = 0; i < list.size(); ++i) {
      text += std::to_string(i) + ". - wksta: " + Safe(workstation) + " user: " + Safe(list[i].user) +
              " domain: " + Safe(list[i].domain) + "\n";
    }
    OX_NIM_DC_TRACE(text);
  }
  // The first entry in registry key order wins. Its name is already lower case, while a console
  // name keeps its case unless it is normalised.
  user = list.front().user;
  if (stripNonSpaceCharacters_) user = NormaliseName(user);
  domain = list.front().domain;
  if (AcceptsMember(domain, user)) {
    TraceOp(kGetOneUser, " : wk: " + Safe(workstation) + " user: " + Safe(user) + " Domain: " + Safe(domain));
    return kUserFound;
  }
  // Later entries are not tried. The refused names remain in user and domain, and the worker
  // clears the user before its insert.
  TraceOp(kGetOneUser, " : User Not Domain Member.  User: " + Safe(user) + " Wkstn: " + Safe(workstation) +
                           " Domain: " + Safe(domain));
  return kUserNotFound;
}

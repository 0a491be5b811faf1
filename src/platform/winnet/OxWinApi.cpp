// The Windows calls: argument checks, levels and buffers here, answers from the current
// back-end.
#include "platform/winnet/OxWinApi.h"

#include <algorithm>
#include <cstring>

namespace oxwin {
namespace {

// Implements the Windows-style calls as a thin layer over the current back-end: a call checks its
// arguments, empties its outputs, fetches the back-end, passes the strings on and hands back the
// status. Paged lists go through Enumerate and single records through GetInfo, which decide when a
// caller's buffer is filled. Converting identifiers to and from text is done here without a
// back-end. The last error, the COM initialisation count and model, and the COM error text are
// kept per thread, so a caller must read them on the thread that made the call.
thread_local DWORD tLastError = 0;
// Successful CoInitializeEx calls on this thread not yet undone; ConnectServer refuses to work
// while it is 0.
thread_local int tComInitCount = 0;
// Meaningful only while tComInitCount is above 0; the last CoUninitialize leaves the old value
// behind, and the next first CoInitializeEx overwrites it.
thread_local DWORD tComModel = 0;
thread_local OxWString tComErrorDescription;

// Null and empty strings look the same to the back-end: both arrive as an empty string.
OxWString Arg(const char16_t* s) { return s ? OxWString(s) : OxWString(); }

// The back-end fills the fuller level 102 record for both levels; a level 100 answer is cut down
// from it here.
WKSTA_INFO_100 ToLevel100(const WKSTA_INFO_102& r) {
  WKSTA_INFO_100 out;
  out.wki100_platform_id = r.wki102_platform_id;
  out.wki100_computername = r.wki102_computername;
  out.wki100_langroup = r.wki102_langroup;
  out.wki100_ver_major = r.wki102_ver_major;
  out.wki100_ver_minor = r.wki102_ver_minor;
  return out;
}

SERVER_INFO_100 ToLevel100(const SERVER_INFO_101& r) {
  SERVER_INFO_100 out;
  out.sv100_platform_id = r.sv101_platform_id;
  out.sv100_name = r.sv101_name;
  return out;
}

// Common shape of the paged enumerations: checks, back-end call, buffer on 0 and 234.
template <class T, class Call>
NET_API_STATUS Enumerate(bool levelOk, OxNetBuffer<T>* bufptr, DWORD* entriesread, DWORD* totalentries, Call call) {
  // These pointers are written through just below, so they are tested before anything else, even
  // the level.
  if (!bufptr || !entriesread || !totalentries) return ERROR_INVALID_PARAMETER;
  // Outputs are emptied before the remaining checks, so a bad level, a missing network or a failed
  // call leaves no records or counts from an earlier page.
  bufptr->Release();
  *entriesread = 0;
  *totalentries = 0;
  if (!levelOk) return ERROR_INVALID_LEVEL;
  auto net = OxWinNet::Current();
  if (!net) return ERROR_NO_NETWORK;
  std::vector<T> records;
  DWORD total = 0;
  NET_API_STATUS status = call(*net, records, total);
  // 234 also delivers a page, with more to follow. For any other status, records the back-end may
  // have added are dropped and both counts stay 0. The total is raised to at least the number
  // delivered: 3 records with a reported total of 0 give 3 and 3.
  if (status == NERR_Success || status == ERROR_MORE_DATA) {
    *entriesread = static_cast<DWORD>(records.size());
    *totalentries = std::max<DWORD>(total, *entriesread);
    bufptr->Assign(std::move(records));
  }
  return status;
}

}  // namespace

NET_API_STATUS NetSessionEnum(const char16_t* servername, const char16_t* UncClientName, const char16_t* username,
                              DWORD level, OxNetBuffer<SESSION_INFO_10>* bufptr, DWORD prefmaxlen,
                              DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle) {
  // The resume handle goes through as received, null included; no paging position is kept in this
  // layer.
  return Enumerate(level == 10, bufptr, entriesread, totalentries, [&](OxWinNet& net, auto& out, DWORD& total) {
    return net.SessionEnum(Arg(servername), Arg(UncClientName), Arg(username), prefmaxlen, out, total,
                           resume_handle);
  });
}

NET_API_STATUS NetServerEnum(const char16_t* servername, DWORD level, OxNetBuffer<SERVER_INFO_101>* bufptr,
                             DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries, DWORD servertype,
                             const char16_t* domain, DWORD* resume_handle) {
  return Enumerate(level == 101, bufptr, entriesread, totalentries, [&](OxWinNet& net, auto& out, DWORD& total) {
    return net.ServerEnum(Arg(servername), 101, prefmaxlen, servertype, Arg(domain), out, total, resume_handle);
  });
}

NET_API_STATUS NetServerEnum(const char16_t* servername, DWORD level, OxNetBuffer<SERVER_INFO_100>* bufptr,
                             DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries, DWORD servertype,
                             const char16_t* domain, DWORD* resume_handle) {
  // The buffer type picks the overload and the level must agree with it: 101 with a
  // SERVER_INFO_100 buffer gives ERROR_INVALID_LEVEL.
  return Enumerate(level == 100, bufptr, entriesread, totalentries, [&](OxWinNet& net, std::vector<SERVER_INFO_100>& out,
                                                         DWORD& total) {
    std::vector<SERVER_INFO_101> full;
    // The back-end is told 100, the level the caller asked for, although it fills level 101
    // records.
    NET_API_STATUS status =
        net.ServerEnum(Arg(servername), 100, prefmaxlen, servertype, Arg(domain), full, total, resume_handle);
    // Converting before looking at the status does no harm, because Enumerate discards the records
    // unless the status is 0 or 234.
    for (const auto& r : full) out.push_back(ToLevel100(r));
    return status;
  });
}

// Single-record counterpart of Enumerate: only NERR_Success fills the buffer, and every other
// status leaves it released. The level is tested by the callers before they get here, so a bad
// level returns with the caller's buffer untouched.
template <class T, class Convert>
static NET_API_STATUS GetInfo(OxNetBuffer<T>* bufptr, Convert convert) {
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  bufptr->Release();
  auto net = OxWinNet::Current();
  if (!net) return ERROR_NO_NETWORK;
  T record;
  NET_API_STATUS status = convert(*net, record);
  if (status == NERR_Success) bufptr->Assign({std::move(record)});
  return status;
}

NET_API_STATUS NetWkstaGetInfo(const char16_t* servername, DWORD level, OxNetBuffer<WKSTA_INFO_100>* bufptr) {
  if (level != 100) return ERROR_INVALID_LEVEL;
  return GetInfo(bufptr, [&](OxWinNet& net, WKSTA_INFO_100& out) {
    WKSTA_INFO_102 full;
    NET_API_STATUS status = net.WkstaGetInfo(Arg(servername), 100, full);
    out = ToLevel100(full);
    return status;
  });
}

NET_API_STATUS NetWkstaGetInfo(const char16_t* servername, DWORD level, OxNetBuffer<WKSTA_INFO_102>* bufptr) {
  if (level != 102) return ERROR_INVALID_LEVEL;
  return GetInfo(bufptr, [&](OxWinNet& net, WKSTA_INFO_102& out) { return net.WkstaGetInfo(Arg(servername), 102, out); });
}

NET_API_STATUS NetServerGetInfo(const char16_t* servername, DWORD level, OxNetBuffer<SERVER_INFO_100>* bufptr) {
  if (level != 100) return ERROR_INVALID_LEVEL;
  return GetInfo(bufptr, [&](OxWinNet& net, SERVER_INFO_100& out) {
    SERVER_INFO_101 full;
    NET_API_STATUS status = net.ServerGetInfo(Arg(servername), 100, full);
    out = ToLevel100(full);
    return status;
  });
}

NET_API_STATUS NetServerGetInfo(const char16_t* servername, DWORD level, OxNetBuffer<SERVER_INFO_101>* bufptr) {
  if (level != 101) return ERROR_INVALID_LEVEL;
  return GetInfo(bufptr,
                 [&](OxWinNet& net, SERVER_INFO_101& out) { return net.ServerGetInfo(Arg(servername), 101, out); });
}

NET_API_STATUS NetGetDCName(const char16_t* servername, const char16_t* domainname, OxNetBuffer<DC_NAME>* bufptr) {
  // There is no level to check; the back-end writes the name straight into the record that GetInfo
  // then hands over.
  return GetInfo(bufptr, [&](OxWinNet& net, DC_NAME& out) {
    return net.GetDCName(Arg(servername), Arg(domainname), out.name);
  });
}

NET_API_STATUS NetGetAnyDCName(const char16_t* servername, const char16_t* domainname, OxNetBuffer<DC_NAME>* bufptr) {
  return GetInfo(bufptr, [&](OxWinNet& net, DC_NAME& out) {
    return net.GetAnyDCName(Arg(servername), Arg(domainname), out.name);
  });
}

NET_API_STATUS NetUserEnum(const char16_t* servername, DWORD level, DWORD filter, OxNetBuffer<USER_INFO_0>* bufptr,
                           DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle) {
  return Enumerate(level == 0, bufptr, entriesread, totalentries, [&](OxWinNet& net, auto& out, DWORD& total) {
    return net.UserEnum(Arg(servername), filter, prefmaxlen, out, total, resume_handle);
  });
}

// ---- NetBIOS ----------------------------------------------------------------------------

UCHAR Netbios(NCB* pncb) {
  if (!pncb) return NRC_SYSTEM;
  // Every exit below goes through this helper, so the returned code, ncb_retcode and ncb_cmd_cplt
  // agree. The null check has to come first because the helper writes to the block.
  auto finish = [pncb](UCHAR code) {
    pncb->ncb_retcode = code;
    pncb->ncb_cmd_cplt = code;
    return code;
  };
  auto net = OxWinNet::Current();
  if (!net) return finish(NRC_SYSTEM);
  switch (pncb->ncb_command) {
    case NCBRESET:
      // For a reset, ncb_callname carries limits instead of a name: byte 0 for sessions, byte 2
      // for names.
      return finish(net->NetbiosReset(pncb->ncb_lana_num, pncb->ncb_callname[0], pncb->ncb_callname[2]));
    case NCBFINDNAME: {
      // Tested before the network is asked. It also keeps the unsigned subtraction below from
      // wrapping round.
      if (!pncb->ncb_buffer || pncb->ncb_length < sizeof(FIND_NAME_HEADER)) return finish(NRC_BUFLEN);
      std::vector<OxNetbiosNode> nodes;
      bool group = false;
      UCHAR code = net->NetbiosFindName(pncb->ncb_lana_num, pncb->ncb_callname, nodes, group);
      if (code != NRC_GOODRET) return finish(code);
      // Whole records that fit after the header; room for two and a half gives 2. A buffer with
      // space for just the header gives 0, which still returns a header, with NRC_INCOMP if nodes
      // were found.
      size_t fit = (pncb->ncb_length - sizeof(FIND_NAME_HEADER)) / sizeof(FIND_NAME_BUFFER);
      // At most 255 nodes are reported however large the buffer is; cutting at that limit also
      // ends in NRC_INCOMP.
      size_t count = std::min<size_t>({nodes.size(), fit, 255});
      FIND_NAME_HEADER header{static_cast<WORD>(count), 0, static_cast<UCHAR>(group ? 1 : 0)};
      std::memcpy(pncb->ncb_buffer, &header, sizeof header);
      for (size_t i = 0; i < count; ++i) {
        FIND_NAME_BUFFER b{};
        b.length = sizeof(FIND_NAME_BUFFER);
        uint32_t a = nodes[i].address;
        // The four address bytes go into positions 2 to 5, highest first, and positions 0 and 1
        // stay zero from the initialiser. 0x01020304 becomes 0, 0, 1, 2, 3, 4.
        b.source_addr[2] = static_cast<UCHAR>(a >> 24);
        b.source_addr[3] = static_cast<UCHAR>(a >> 16);
        b.source_addr[4] = static_cast<UCHAR>(a >> 8);
        b.source_addr[5] = static_cast<UCHAR>(a);
        // Copied as bytes because the caller's buffer need not be aligned for the record type.
        std::memcpy(pncb->ncb_buffer + sizeof header + i * sizeof b, &b, sizeof b);
      }
      return finish(count < nodes.size() ? NRC_INCOMP : NRC_GOODRET);
    }
    default:
      return finish(NRC_ILLCMD);
  }
}

// ---- Network neighbourhood ----------------------------------------------------------------

DWORD WNetOpenEnumW(DWORD dwScope, DWORD dwType, DWORD dwUsage, const NETRESOURCEW* lpNetResource,
                    OxWNetHandle* lphEnum) {
  if (!lphEnum) return ERROR_INVALID_PARAMETER;
  // Closes an enumeration the caller still holds in this handle, so a failed open leaves it null.
  lphEnum->reset();
  // Only the scope is checked here; type, usage and the container are left to the back-end.
  if (dwScope != RESOURCE_GLOBALNET && dwScope != RESOURCE_CONNECTED && dwScope != RESOURCE_REMEMBERED)
    return ERROR_INVALID_PARAMETER;
  auto net = OxWinNet::Current();
  if (!net) return ERROR_NO_NETWORK;
  return net->OpenNeighbourhood(dwScope, dwType, dwUsage, lpNetResource, *lphEnum);
}

DWORD WNetEnumResourceW(const OxWNetHandle& hEnum, DWORD* lpcCount, std::vector<NETRESOURCEW>* lpBuffer,
                        DWORD* lpBufferSize) {
  if (!hEnum) return ERROR_INVALID_HANDLE;
  if (!lpcCount || !lpBuffer || !lpBufferSize) return ERROR_INVALID_PARAMETER;
  lpBuffer->clear();
  DWORD needed = 0;
  // Count and size are inputs here and outputs afterwards. A caller that passed 0xFFFFFFFF and
  // received 3 entries now has 3 in *lpcCount, and must set it again before the next call.
  DWORD status = hEnum->Next(*lpcCount, *lpBufferSize, *lpBuffer, needed);
  *lpcCount = static_cast<DWORD>(lpBuffer->size());
  if (status == ERROR_MORE_DATA) *lpBufferSize = needed;
  return status;
}

DWORD WNetCloseEnum(OxWNetHandle& hEnum) {
  if (!hEnum) return ERROR_INVALID_HANDLE;
  // The caller's handle becomes null, so closing it a second time gives ERROR_INVALID_HANDLE.
  hEnum.reset();
  return 0;
}

// ---- Remote registry ---------------------------------------------------------------------

LONG RegConnectRegistryW(const char16_t* lpMachineName, OxRootKey hKey, HKEY* phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  phkResult->reset();
  auto net = OxWinNet::Current();
  if (!net) return ERROR_NO_NETWORK;
  return net->RegConnectRegistry(Arg(lpMachineName), hKey, *phkResult);
}

LONG RegEnumKeyExW(const HKEY& hKey, DWORD dwIndex, char16_t* lpName, DWORD* lpcchName) {
  if (!hKey) return ERROR_INVALID_HANDLE;
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  OxWString name;
  LONG status = hKey->EnumKey(dwIndex, name);
  if (status != 0) return status;
  // The capacity must include the terminator: a name of 8 characters needs 9. When it is too
  // small, neither the buffer nor *lpcchName changes, so the caller has to choose a larger size
  // itself. On success *lpcchName becomes 8, without the terminator, and must be set back to the
  // capacity before the next index.
  if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), lpName);
  lpName[name.size()] = 0;
  *lpcchName = static_cast<DWORD>(name.size());
  return 0;
}

LONG RegCloseKey(HKEY& hKey) {
  if (!hKey) return ERROR_INVALID_HANDLE;
  hKey.reset();
  return 0;
}

// ---- Security identifiers -----------------------------------------------------------------

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* pSid) {
  // The upper limit also keeps the copy below inside its array of eight values. On failure *pSid
  // keeps what it held.
  if (!pIdentifierAuthority || !pSid || nSubAuthorityCount == 0 || nSubAuthorityCount > SID_MAX_SUB_AUTHORITIES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto sid = std::make_unique<SID>();
  sid->Revision = 1;
  sid->IdentifierAuthority = *pIdentifierAuthority;
  const DWORD all[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Only the first nSubAuthorityCount values count: with 2, s0 and s1 are kept and s2 to s7
  // ignored.
  sid->SubAuthority.assign(all, all + nSubAuthorityCount);
  *pSid = std::move(sid);
  return TRUE;
}

void FreeSid(PSID& pSid) { pSid.reset(); }

BOOL ConvertSidToStringSidW(const SID* Sid, OxWString* StringSid) {
  if (!Sid || !StringSid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t authority = 0;
  // Joins the authority bytes, highest first, so 0, 0, 0, 0, 0, 5 becomes 5.
  for (BYTE b : Sid->IdentifierAuthority.Value) authority = authority << 8 | b;
  std::string text = "S-" + std::to_string(Sid->Revision) + "-";
  // An authority that needs more than 32 bits is written as 0x and twelve hexadecimal digits, a
  // smaller one in decimal. ConvertStringSidToSidW reads both forms.
  if (authority >> 32) {
    char hex[20];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    text += hex;
  } else {
    text += std::to_string(authority);
  }
  for (DWORD sub : Sid->SubAuthority) text += "-" + std::to_string(sub);
  *StringSid = OxWString::FromUtf8(text);
  return TRUE;
}

BOOL ConvertStringSidToSidW(const OxWString& StringSid, PSID* Sid) {
  // Every failure reports ERROR_INVALID_SID, even a null output pointer. *Sid is assigned only
  // after the whole text has parsed, so a failure leaves the caller's identifier as it was.
  auto fail = [] {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  };
  if (!Sid) return fail();
  std::string text = StringSid.ToUtf8();
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return fail();
  std::vector<std::string> parts;
  size_t start = 2;
  // Splits at each dash after the prefix: "S-1-5-21-7" gives 1, 5, 21 and 7. A doubled or trailing
  // dash produces an empty part, which number rejects.
  while (true) {
    size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  // Revision and authority plus one to SID_MAX_SUB_AUTHORITIES sub-authorities.
  if (parts.size() < 3 || parts.size() > 2 + SID_MAX_SUB_AUTHORITIES) return fail();
  // Strict parser for one part: no sign, space or empty text, and at most 20 characters, leading
  // zeros included. The limit is tested after each digit, so the value cannot overflow before it
  // is refused: with a maximum of 255, "256" goes 2, 25, 256 and fails.
  auto number = [](const std::string& p, int base, uint64_t max, uint64_t& out) {
    if (p.empty() || p.size() > 20) return false;
    uint64_t v = 0;
    for (char c : p) {
      // Characters that are no digit map to 99, above either base; a letter such as "a" maps to
      // 10, which base 10 refuses as well.
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
      if (d >= base) return false;
      v = v * base + d;
      if (v > max) return false;
    }
    out = v;
    return true;
  };
  uint64_t revision = 0, authority = 0;
  if (!number(parts[0], 10, 255, revision)) return fail();
  const std::string& a = parts[1];
  // A bare "0x" is not taken as hexadecimal; it is read as decimal and fails at the x.
  bool hex = a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X');
  if (!number(hex ? a.substr(2) : a, hex ? 16 : 10, 0xFFFFFFFFFFFFull, authority)) return fail();
  auto sid = std::make_unique<SID>();
  sid->Revision = static_cast<BYTE>(revision);
  // Stores the lowest byte last, the reverse of the joining loop in ConvertSidToStringSidW: 5 ends
  // up in Value[5] with zeros before it.
  for (int i = 5; i >= 0; --i, authority >>= 8) sid->IdentifierAuthority.Value[i] = static_cast<BYTE>(authority);
  for (size_t i = 2; i < parts.size(); ++i) {
    uint64_t sub = 0;
    if (!number(parts[i], 10, 0xFFFFFFFFu, sub)) return fail();
    sid->SubAuthority.push_back(static_cast<DWORD>(sub));
  }
  *Sid = std::move(sid);
  return TRUE;
}

BOOL LookupAccountSidW(const char16_t* lpSystemName, const SID* Sid, char16_t* Name, DWORD* cchName,
                       char16_t* ReferencedDomainName, DWORD* cchReferencedDomainName, SID_NAME_USE* peUse) {
  // Name and ReferencedDomainName are not tested here, because null is allowed for them as a way
  // to ask for the sizes.
  if (!Sid || !cchName || !cchReferencedDomainName || !peUse) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto net = OxWinNet::Current();
  if (!net) {
    SetLastError(ERROR_NO_NETWORK);
    return FALSE;
  }
  OxWString name, domain;
  SID_NAME_USE use = SidTypeUnknown;
  DWORD status = net->LookupAccountSid(Arg(lpSystemName), *Sid, name, domain, use);
  if (status != 0) {
    SetLastError(status);
    return FALSE;
  }
  // If either buffer is missing or too short, neither is written and both sizes are set,
  // terminators included. A name of 5 and a domain of 4 characters ask for 6 and 5; after a
  // successful call the same variables hold 5 and 4. *peUse is set only on success.
  if (!Name || !ReferencedDomainName || name.size() + 1 > *cchName || domain.size() + 1 > *cchReferencedDomainName) {
    *cchName = static_cast<DWORD>(name.size() + 1);
    *cchReferencedDomainName = static_cast<DWORD>(domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(name.begin(), name.end(), Name);
  Name[name.size()] = 0;
  std::copy(domain.begin(), domain.end(), ReferencedDomainName);
  ReferencedDomainName[domain.size()] = 0;
  *cchName = static_cast<DWORD>(name.size());
  *cchReferencedDomainName = static_cast<DWORD>(domain.size());
  *peUse = use;
  return TRUE;
}

// The calls here set this value only on failure, so it means something just after a FALSE result;
// success does not clear it.
DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

// ---- COM and WMI ----------------------------------------------------------------------------

HRESULT CoInitializeEx(void*, DWORD dwCoInit) {
  if (tComInitCount > 0) {
    // A refused model does not raise the count, so this result must not be paired with a
    // CoUninitialize. A repeat with the same model takes the count from 1 to 2 and needs its own
    // CoUninitialize.
    if (tComModel != dwCoInit) return RPC_E_CHANGED_MODE;
    ++tComInitCount;
    return S_FALSE;
  }
  tComModel = dwCoInit;
  tComInitCount = 1;
  return S_OK;
}

void CoUninitialize() {
  // Surplus calls are ignored, so the count cannot go below 0.
  if (tComInitCount > 0) --tComInitCount;
}

HRESULT SWbemLocator::ConnectServer(const OxWString& server, const OxWString& nameSpace, const OxWString& user,
                                    const OxWString& password, const OxWString&, const OxWString&, LONG,
                                    std::unique_ptr<OxWbemServices>* services) {
  // Cleared before any check, so text left by an earlier failure cannot be mistaken for the result
  // of this call.
  tComErrorDescription.clear();
  if (!services) return E_INVALIDARG;
  services->reset();
  // Tested before the back-end is fetched, so an uninitialised thread gets this error even when
  // there is no network.
  if (tComInitCount == 0) return CO_E_NOTINITIALIZED;
  auto net = OxWinNet::Current();
  if (!net) return HRESULT_FROM_WIN32(ERROR_NO_NETWORK);
  // Locale, authority and security flags are accepted but not passed on.
  return net->WmiConnectServer(server, nameSpace, user, password, *services);
}

HRESULT CoSetProxyBlanket(OxWbemServices* proxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, DWORD dwAuthnLevel,
                          DWORD dwImpLevel) {
  if (!proxy) return E_INVALIDARG;
  return proxy->SetProxyBlanket(dwAuthnSvc, dwAuthzSvc, dwAuthnLevel, dwImpLevel);
}

OxWString GetComErrorDescription() { return tComErrorDescription; }
// Replaces the calling thread's text, so a back-end must call it on the thread that made the COM
// call.
void SetComErrorDescription(const OxWString& text) { tComErrorDescription = text; }

}  // namespace oxwin

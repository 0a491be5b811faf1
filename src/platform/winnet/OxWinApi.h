#pragma once
// The Windows calls the agent makes, with their Windows names, levels, records and result
// codes. Each goes to the current back-end (OxWinNet::Current); with none installed the
// calls answer ERROR_NO_NETWORK (1222), NRC_SYSTEM or its HRESULT.
//
// Every call may block for as long as the network takes and may be made from many threads
// at once. Server names may be null or empty (the local computer), "NAME", "\\NAME" or
// "\\a.b.c.d". Output buffers are allocated by the call (OxNetBuffer) and released with
// NetApiBufferFree; they are allocated for 0 and 234 only. Wide strings are UTF-16.
#include "platform/winnet/OxNetBuffer.h"
#include "platform/winnet/OxWinNet.h"
#include "platform/winnet/OxWinTypes.h"

namespace oxwin {

// ---- Network management ----------------------------------------------------------------
// Open sessions of `servername`, level 10. Optional filters: client ("\\NAME" or
// "NAME") and user. 0: the last page; 234: more follow, call again with the same resume
// handle (records per call are limited by prefmaxlen and by the server). Errors: 5 access
// denied, 53 path not found or unreachable, 87 bad parameter, 124 level, 2312 no session
// of that client, 2221 no session of that user, 1219/1326 credentials (real network).
NET_API_STATUS NetSessionEnum(const char16_t* servername, const char16_t* UncClientName, const char16_t* username,
                              DWORD level, OxNetBuffer<SESSION_INFO_10>* bufptr, DWORD prefmaxlen,
                              DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle);

// Computers of `domain` (null/empty: the server's own domain) whose type has a bit of
// `servertype`; SV_TYPE_DOMAIN_ENUM lists the domains instead. Levels 100 and 101.
// 0; 234 when prefmaxlen cuts the list (no resume: the rest is not fetched); 5; 53;
// 124; 6118 no browser for that domain (unknown domain).
NET_API_STATUS NetServerEnum(const char16_t* servername, DWORD level, OxNetBuffer<SERVER_INFO_100>* bufptr,
                             DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries, DWORD servertype,
                             const char16_t* domain, DWORD* resume_handle);
NET_API_STATUS NetServerEnum(const char16_t* servername, DWORD level, OxNetBuffer<SERVER_INFO_101>* bufptr,
                             DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries, DWORD servertype,
                             const char16_t* domain, DWORD* resume_handle);

// Workstation information, levels 100 and 102 (the buffer type fixes the level; another
// level gives 124). 0; 5; 53.
NET_API_STATUS NetWkstaGetInfo(const char16_t* servername, DWORD level, OxNetBuffer<WKSTA_INFO_100>* bufptr);
NET_API_STATUS NetWkstaGetInfo(const char16_t* servername, DWORD level, OxNetBuffer<WKSTA_INFO_102>* bufptr);

// Server information, levels 100 and 101. 0; 5; 53; 124.
NET_API_STATUS NetServerGetInfo(const char16_t* servername, DWORD level, OxNetBuffer<SERVER_INFO_100>* bufptr);
NET_API_STATUS NetServerGetInfo(const char16_t* servername, DWORD level, OxNetBuffer<SERVER_INFO_101>* bufptr);

// The primary controller of `domainname` (null/empty: the server's domain), as
// "\\NAME". 0; 53; 2453 NERR_DCNotFound (unknown domain or primary not reachable).
NET_API_STATUS NetGetDCName(const char16_t* servername, const char16_t* domainname, OxNetBuffer<DC_NAME>* bufptr);
// Any reachable controller of the domain. 0; 53; 1311 no logon servers; 1355 no such
// domain.
NET_API_STATUS NetGetAnyDCName(const char16_t* servername, const char16_t* domainname, OxNetBuffer<DC_NAME>* bufptr);

// Accounts of the server's domain, level 0, `filter` FILTER_NORMAL_ACCOUNT (0 = all).
// Paging as NetSessionEnum. 0; 234; 5; 53; 87; 124.
NET_API_STATUS NetUserEnum(const char16_t* servername, DWORD level, DWORD filter, OxNetBuffer<USER_INFO_0>* bufptr,
                           DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle);

// ---- NetBIOS ----------------------------------------------------------------------------
// NCBRESET and NCBFINDNAME on ncb_lana_num. FINDNAME writes FIND_NAME_HEADER and one
// FIND_NAME_BUFFER per node into ncb_buffer, never more than ncb_length bytes (NRC_INCOMP
// when cut, NRC_BUFLEN when not even the header fits). Returns and stores in ncb_retcode:
// NRC_GOODRET, NRC_NOWILD (name not found), NRC_BRIDGE (adapter), NRC_ILLCMD, NRC_CMDTMO.
UCHAR Netbios(NCB* pncb);

// ---- Network neighbourhood ----------------------------------------------------------------
using OxWNetHandle = std::unique_ptr<OxWNetEnumeration>;
// Opens an enumeration at the root (lpNetResource null) or below a container returned
// earlier. 0; 87; 1222 no network; 5; the back-end's error.
DWORD WNetOpenEnumW(DWORD dwScope, DWORD dwType, DWORD dwUsage, const NETRESOURCEW* lpNetResource,
                    OxWNetHandle* lphEnum);
// Replaces *lpBuffer with up to *lpcCount entries (0xFFFFFFFF = as many as fit in
// *lpBufferSize bytes, OxRecordBytes) and sets *lpcCount. 0; 259 no more; 234 with
// *lpBufferSize = bytes needed; 6 bad handle.
DWORD WNetEnumResourceW(const OxWNetHandle& hEnum, DWORD* lpcCount, std::vector<NETRESOURCEW>* lpBuffer,
                        DWORD* lpBufferSize);
// 0; 6 for a closed handle.
DWORD WNetCloseEnum(OxWNetHandle& hEnum);

// ---- Remote registry ---------------------------------------------------------------------
// 0; 5; 53 unreachable or unknown; 87 unsupported root key.
LONG RegConnectRegistryW(const char16_t* lpMachineName, OxRootKey hKey, HKEY* phkResult);
// Copies subkey `dwIndex`'s name with its terminator into lpName (capacity *lpcchName
// characters) and sets *lpcchName to its length. 0; 259 past the end; 234 too small; 6.
LONG RegEnumKeyExW(const HKEY& hKey, DWORD dwIndex, char16_t* lpName, DWORD* lpcchName);
LONG RegCloseKey(HKEY& hKey);

// ---- Security identifiers -----------------------------------------------------------------
// A new identifier with nSubAuthorityCount (1..8) of the sub-authorities. FALSE with last
// error 87 for a count out of range.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* pSid);
void FreeSid(PSID& pSid);
// "S-1-5-21-..." text; FALSE with last error 87 for a null identifier.
BOOL ConvertSidToStringSidW(const SID* Sid, OxWString* StringSid);
// Parses "S-R-A-s1-...-sN" (A decimal or 0x hexadecimal, N 1..8). FALSE, last error 1337.
BOOL ConvertStringSidToSidW(const OxWString& StringSid, PSID* Sid);
inline constexpr DWORD ERROR_INVALID_SID = 1337;
// The account behind `Sid` as `lpSystemName` sees it. Name and domain are copied with
// their terminators into buffers of *cchName / *cchReferencedDomainName characters.
// FALSE with last error: 122 buffers too small (both sizes set to what is needed, with
// terminators); 1332 no account; 5; 1722 system not reachable; 87.
BOOL LookupAccountSidW(const char16_t* lpSystemName, const SID* Sid, char16_t* Name, DWORD* cchName,
                       char16_t* ReferencedDomainName, DWORD* cchReferencedDomainName, SID_NAME_USE* peUse);

// ---- Thread's last error ------------------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD code);

// ---- System message text ------------------------------------------------------------------
inline constexpr DWORD LANG_NEUTRAL_DEFAULT = 0x0400;
inline constexpr DWORD LANG_ENGLISH_US = 0x0409;
// The system's message for a Win32 error, NERR code or HRESULT, ending in "\r\n" as the
// system's table does; empty when the code has no text. Only English texts exist, so
// both languages give the same text.
OxWString FormatSystemMessage(DWORD code, DWORD languageId = LANG_NEUTRAL_DEFAULT);

// ---- COM and WMI ----------------------------------------------------------------------------
// Per thread: WMI calls need CoInitializeEx on the calling thread first
// (CO_E_NOTINITIALIZED otherwise). S_OK the first time, S_FALSE when already initialised,
// RPC_E_CHANGED_MODE for another apartment model.
HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
void CoUninitialize();

// The scripting locator: connects to a namespace of a computer.
class SWbemLocator {
 public:
  // Errors: CO_E_NOTINITIALIZED; E_ACCESSDENIED / WBEM_E_ACCESS_DENIED;
  // HRESULT_RPC_S_SERVER_UNAVAILABLE (unreachable or unknown computer);
  // WBEM_E_INVALID_NAMESPACE. A description of the failure, when the back-end has one,
  // is left for GetComErrorDescription.
  HRESULT ConnectServer(const OxWString& server, const OxWString& nameSpace, const OxWString& user,
                        const OxWString& password, const OxWString& locale, const OxWString& authority,
                        LONG securityFlags, std::unique_ptr<OxWbemServices>* services);
};
HRESULT CoSetProxyBlanket(OxWbemServices* proxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, DWORD dwAuthnLevel,
                          DWORD dwImpLevel);

// Description of the calling thread's last COM failure (as an error-info object would
// hold it); empty when there is none. Back-ends set it.
OxWString GetComErrorDescription();
void SetComErrorDescription(const OxWString& text);

// ---- String mapping (ICU) -------------------------------------------------------------------
// LCMapStringW: maps `cchSrc` characters of lpSrcStr (-1: up to the terminator, which is
// then counted in the result) into lpDestStr with capacity cchDest characters. cchDest 0
// returns the size needed without writing. Flags: NORM_IGNORENONSPACE (drop combining
// marks), NORM_IGNORESYMBOLS, LCMAP_LOWERCASE / LCMAP_UPPERCASE, LCMAP_HIRAGANA /
// LCMAP_KATAKANA, LCMAP_HALFWIDTH / LCMAP_FULLWIDTH; applied in that order. Returns the
// characters written (or needed), 0 on failure with last error 122 (too small), 1004
// (unsupported or contradictory flags) or 87.
int LCMapStringW(LCID Locale, DWORD dwMapFlags, const char16_t* lpSrcStr, int cchSrc, char16_t* lpDestStr,
                 int cchDest);
// Convenience: the mapping of a whole string; false (out unchanged) on bad flags.
bool OxMapString(DWORD dwMapFlags, const OxWString& in, OxWString& out);

}  // namespace oxwin

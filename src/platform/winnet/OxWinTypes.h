#pragma once
// Types, result codes, constants and record layouts of the Windows networking,
// registry, security and WMI interfaces the agent calls (see OxWinApi.h for the calls).
//
// Records keep the level numbers and field names the agent reads (SESSION_INFO_10 with
// sesi10_cname, ...); strings are owned wide strings instead of pointers into a shared
// buffer. Everything lives in namespace oxwin so that these names never meet a system
// library's own declarations.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/foundation/OxString.h"

namespace oxwin {

using DWORD = uint32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using UCHAR = uint8_t;
using LONG = int32_t;
using BOOL = int;
using LCID = DWORD;
using NET_API_STATUS = DWORD;
using HRESULT = int32_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// ---- System error codes (winerror) -------------------------------------------------
inline constexpr DWORD NERR_Success = 0;
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;           // network path not found
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_MORE_DATA = 234;            // page returned; call again with the resume handle
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_CONTAINER = 1207;
inline constexpr DWORD ERROR_NO_NETWORK = 1222;
inline constexpr DWORD ERROR_SESSION_CREDENTIAL_CONFLICT = 1219;
inline constexpr DWORD ERROR_NO_LOGON_SERVERS = 1311;
inline constexpr DWORD ERROR_LOGON_FAILURE = 1326;       // unknown user name or bad password
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;         // no account for this security identifier
inline constexpr DWORD ERROR_NO_SUCH_DOMAIN = 1355;
inline constexpr DWORD RPC_S_UNKNOWN_IF = 1717;           // the server does not offer the interface
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr DWORD ERROR_NO_BROWSER_SERVERS_FOUND = 6118;

// ---- Network management codes (lmerr) ------------------------------------------------
inline constexpr DWORD NERR_BufTooSmall = 2123;
inline constexpr DWORD NERR_UserNotFound = 2221;
inline constexpr DWORD NERR_ClientNameNotFound = 2312;
inline constexpr DWORD NERR_InvalidComputer = 2351;
inline constexpr DWORD NERR_DCNotFound = 2453;

// ---- COM / WMI results (HRESULT) -----------------------------------------------------
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018);
// HRESULT_FROM_WIN32(1722): the workstation did not answer.
inline constexpr HRESULT HRESULT_RPC_S_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BA);
// HRESULT_FROM_WIN32(1717): the computer answers RPC but offers no DCOM activation.
inline constexpr HRESULT HRESULT_RPC_S_UNKNOWN_IF = static_cast<HRESULT>(0x800706B5);
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  return code == 0 ? S_OK : static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// ---- Net* constants ------------------------------------------------------------------
inline constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;
inline constexpr DWORD FILTER_NORMAL_ACCOUNT = 0x0002;
inline constexpr DWORD PLATFORM_ID_NT = 500;

// Server type bits (NetServerEnum's filter, sv101_type).
inline constexpr DWORD SV_TYPE_WORKSTATION = 0x00000001;
inline constexpr DWORD SV_TYPE_SERVER = 0x00000002;
inline constexpr DWORD SV_TYPE_DOMAIN_CTRL = 0x00000008;
inline constexpr DWORD SV_TYPE_DOMAIN_BAKCTRL = 0x00000010;
inline constexpr DWORD SV_TYPE_NT = 0x00001000;
inline constexpr DWORD SV_TYPE_SERVER_NT = 0x00008000;
inline constexpr DWORD SV_TYPE_DOMAIN_ENUM = 0x80000000;
inline constexpr DWORD SV_TYPE_ALL = 0xFFFFFFFF;

// ---- Records (levels as the calls name them) -----------------------------------------
struct SESSION_INFO_10 {
  OxWString sesi10_cname;     // client: computer name or "\\a.b.c.d"
  OxWString sesi10_username;  // as the server reports it (case kept)
  DWORD sesi10_time = 0;      // seconds since the session opened
  DWORD sesi10_idle_time = 0; // seconds since the client's last request
};

struct SERVER_INFO_100 {
  DWORD sv100_platform_id = PLATFORM_ID_NT;
  OxWString sv100_name;
};

struct SERVER_INFO_101 {
  DWORD sv101_platform_id = PLATFORM_ID_NT;
  OxWString sv101_name;
  DWORD sv101_version_major = 0;
  DWORD sv101_version_minor = 0;
  DWORD sv101_type = 0;       // SV_TYPE_* bits
  OxWString sv101_comment;
};

struct WKSTA_INFO_100 {
  DWORD wki100_platform_id = PLATFORM_ID_NT;
  OxWString wki100_computername;
  OxWString wki100_langroup;  // domain or workgroup
  DWORD wki100_ver_major = 0;
  DWORD wki100_ver_minor = 0;
};

struct WKSTA_INFO_102 {
  DWORD wki102_platform_id = PLATFORM_ID_NT;
  OxWString wki102_computername;
  OxWString wki102_langroup;
  DWORD wki102_ver_major = 0;
  DWORD wki102_ver_minor = 0;
  OxWString wki102_lanroot;
  DWORD wki102_logged_on_users = 0;
};

struct USER_INFO_0 {
  OxWString usri0_name;
};

// NetGetDCName / NetGetAnyDCName answer one string: "\\" and the controller's name.
struct DC_NAME {
  OxWString name;
};

// ---- Network neighbourhood (WNet*) ---------------------------------------------------
inline constexpr DWORD RESOURCE_CONNECTED = 0x00000001;
inline constexpr DWORD RESOURCE_GLOBALNET = 0x00000002;
inline constexpr DWORD RESOURCE_REMEMBERED = 0x00000003;
inline constexpr DWORD RESOURCETYPE_ANY = 0x00000000;
inline constexpr DWORD RESOURCETYPE_DISK = 0x00000001;
inline constexpr DWORD RESOURCEUSAGE_CONNECTABLE = 0x00000001;
inline constexpr DWORD RESOURCEUSAGE_CONTAINER = 0x00000002;
inline constexpr DWORD RESOURCEDISPLAYTYPE_GENERIC = 0x00000000;
inline constexpr DWORD RESOURCEDISPLAYTYPE_DOMAIN = 0x00000001;
inline constexpr DWORD RESOURCEDISPLAYTYPE_SERVER = 0x00000002;
inline constexpr DWORD RESOURCEDISPLAYTYPE_NETWORK = 0x00000006;

// The provider of the Windows network: the one entry at the neighbourhood's root.
inline constexpr const char16_t* kOxWindowsNetworkProvider = u"Microsoft Windows Network";

struct NETRESOURCEW {
  DWORD dwScope = RESOURCE_GLOBALNET;
  DWORD dwType = RESOURCETYPE_ANY;
  DWORD dwDisplayType = RESOURCEDISPLAYTYPE_GENERIC;
  DWORD dwUsage = 0;
  OxWString lpLocalName;
  OxWString lpRemoteName;   // empty = not set
  OxWString lpComment;
  OxWString lpProvider;
};

// ---- NetBIOS (Netbios with an NCB) ---------------------------------------------------
inline constexpr UCHAR NCBRESET = 0x32;
inline constexpr UCHAR NCBFINDNAME = 0x78;
inline constexpr UCHAR NRC_GOODRET = 0x00;
inline constexpr UCHAR NRC_BUFLEN = 0x01;    // buffer length not valid
inline constexpr UCHAR NRC_ILLCMD = 0x03;    // command not valid
inline constexpr UCHAR NRC_CMDTMO = 0x05;    // command timed out (no answer)
inline constexpr UCHAR NRC_INCOMP = 0x06;    // reply did not fit in the buffer
inline constexpr UCHAR NRC_NOWILD = 0x15;    // name not found
inline constexpr UCHAR NRC_BRIDGE = 0x23;    // LANA number not valid
inline constexpr UCHAR NRC_SYSTEM = 0x40;    // system error
inline constexpr size_t NCBNAMSZ = 16;

struct NCB {
  UCHAR ncb_command = 0;
  UCHAR ncb_retcode = 0;
  UCHAR ncb_lsn = 0;
  UCHAR ncb_num = 0;
  UCHAR* ncb_buffer = nullptr;   // caller's buffer; Netbios never writes past ncb_length
  WORD ncb_length = 0;
  UCHAR ncb_callname[NCBNAMSZ] = {};
  UCHAR ncb_name[NCBNAMSZ] = {};
  UCHAR ncb_rto = 0;
  UCHAR ncb_sto = 0;
  UCHAR ncb_lana_num = 0;
  UCHAR ncb_cmd_cplt = 0;
};

// Byte layout of an NCBFINDNAME reply in ncb_buffer: one header, then node_count
// buffers. 4 + 255 * 33 = 8419 bytes hold the largest reply.
#pragma pack(push, 1)
struct FIND_NAME_HEADER {
  WORD node_count;
  UCHAR reserved;
  UCHAR unique_group;  // 0 unique name, 1 group name
};
struct FIND_NAME_BUFFER {
  UCHAR length;
  UCHAR access_control;
  UCHAR frame_control;
  UCHAR destination_addr[6];
  UCHAR source_addr[6];   // two zero bytes, then the node's IPv4 address
  UCHAR routing_info[18];
};
#pragma pack(pop)
static_assert(sizeof(FIND_NAME_HEADER) == 4 && sizeof(FIND_NAME_BUFFER) == 33);

// ---- Registry ------------------------------------------------------------------------
enum OxRootKey : uint32_t {
  HKEY_LOCAL_MACHINE = 0x80000002,
  HKEY_USERS = 0x80000003,
};

// An open key of a (remote) registry; the back-end's own. See OxWinNet.h.
class OxRegKey;
using HKEY = std::unique_ptr<OxRegKey>;

// ---- Security identifiers ------------------------------------------------------------
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6] = {};
};
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 8;

struct SID {
  BYTE Revision = 1;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  std::vector<DWORD> SubAuthority;  // at most SID_MAX_SUB_AUTHORITIES
};
using PSID = std::unique_ptr<SID>;

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
};

// ---- String mapping (LCMapStringW) ---------------------------------------------------
inline constexpr LCID LOCALE_INVARIANT = 0x007F;
inline constexpr DWORD NORM_IGNORECASE = 0x00000001;
inline constexpr DWORD NORM_IGNORENONSPACE = 0x00000002;
inline constexpr DWORD NORM_IGNORESYMBOLS = 0x00000004;
inline constexpr DWORD NORM_IGNOREKANATYPE = 0x00010000;
inline constexpr DWORD NORM_IGNOREWIDTH = 0x00020000;
inline constexpr DWORD LCMAP_LOWERCASE = 0x00000100;
inline constexpr DWORD LCMAP_UPPERCASE = 0x00000200;
inline constexpr DWORD LCMAP_HIRAGANA = 0x00100000;
inline constexpr DWORD LCMAP_KATAKANA = 0x00200000;
inline constexpr DWORD LCMAP_HALFWIDTH = 0x00400000;
inline constexpr DWORD LCMAP_FULLWIDTH = 0x00800000;

// ---- COM -----------------------------------------------------------------------------
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;

}  // namespace oxwin

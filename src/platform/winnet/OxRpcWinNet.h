#pragma once
// The "rpc" back-end: a real Windows network, reached over MS-RPC (srvsvc, wkssvc, samr,
// netlogon, winreg, lsarpc) through the helper process of OxRpcHelper.h.
//
// Configuration: the credentials file of OxWinNetConfig (user, password, domain, and
// optionally port and timeout; readable by its owner only) names the polling account;
// the helper program is found through OX_WINRPC_HELPER, beside the running program, or
// in the source tree; the interpreter through OX_WINRPC_PYTHON (default
// /usr/bin/python3, which must have impacket).
//
// The configuration's locator (lumo.ini [Network] Locator=) is the server asked in place
// of the local computer by NetGetDCName, NetGetAnyDCName and NetServerEnum.
//
// Levels a server does not offer are replaced by the nearest one that carries the
// fields the agent reads: a session enumeration at level 10 that the server answers with
// ERROR_INVALID_LEVEL is made again at level 1 (same client, user, time and idle time).
// A session user that a server gives as "DOMAIN\\user" (Samba's domain controller) is
// cut to the account name, as Windows servers give it. NetUserEnum reads the whole list
// on one connection and pages it here; its resume handle is the position in the list.
// Controller names (NetGetDCName: the primary, NetGetAnyDCName: any) come from the
// netlogon locator of the server asked (DsrGetDcNameEx2): NERR_DCNotFound (2453) and
// ERROR_NO_SUCH_DOMAIN (1355) for an unknown domain, ERROR_NO_LOGON_SERVERS (1311),
// ERROR_BAD_NETPATH (53) for a server that does not answer. NetServerEnum lists the
// computers of the server's domain from its SAMR trust accounts (controllers: the
// primary SV_TYPE_DOMAIN_CTRL, the others SV_TYPE_DOMAIN_BAKCTRL; workstations), or with
// SV_TYPE_DOMAIN_ENUM that domain and the domains it trusts (lsarpc); another domain is
// ERROR_NO_BROWSER_SERVERS_FOUND (6118). These three ask, in place of the local
// computer (an empty server name), the configuration's locator; without one they
// answer 2453, 1311 and 6118.
// NCBFINDNAME is a unicast NetBIOS name query (RFC 1002) to the configuration's name
// server (lumo.ini [Network] NetbiosNameServer=, NetbiosPort=, default 137): the owners'
// addresses and the group flag; NRC_NOWILD when the server does not know the name,
// NRC_CMDTMO when it does not answer within the account's time-out, NRC_SYSTEM when the
// helper fails. Without a name server NCBRESET and NCBFINDNAME answer NRC_BRIDGE (no
// adapter), as they do for a LANA other than 0.
// The network neighbourhood: its root is the one provider kOxWindowsNetworkProvider,
// whose children are the domains of NetServerEnum SV_TYPE_DOMAIN_ENUM (the locator's
// domain and the domains it trusts), and a domain's children are its computers (NetServerEnum
// of that domain, "\\NAME"); a server has no children here. The errors are those of
// NetServerEnum (6118 without a locator or for another domain, 53, 5, 1326).
// WMI is DCOM (IWbemLevel1Login, NTLMLogin of the namespace, IWbemServices::ExecQuery) on
// the computer's port 135 with the polling account, or the user and password that
// ConnectServer is given: ConnectServer logs on to the namespace and lets go again,
// ExecQuery (WQL only) logs on anew and reads every object of the answer (at most 1,000)
// with its text and null properties; Item finds an object by its path (Class="Key" or
// Class.Property="Key", any case). SetProxyBlanket changes nothing (the helper always
// authenticates with packet privacy). Failures: HRESULT_FROM_WIN32(1722) for a computer
// that does not answer or the local computer, E_ACCESSDENIED for a refused logon,
// HRESULT_FROM_WIN32(1717) for a computer without DCOM activation (Samba), E_OUTOFMEMORY
// for an answer of more than 4 Mi characters, and WMI's own HRESULTs
// (WBEM_E_INVALID_NAMESPACE, ...). Names resolve through the system resolver.
//
// Thread-safe; every call is bounded by the account's time-out.
#include <memory>
#include <string>

#include "platform/winnet/OxRpcHelper.h"
#include "platform/winnet/OxWinNet.h"

namespace oxwin {

class OxRpcWinNet : public OxWinNet {
 public:
  // Throws OxException naming the problem when the credentials file or the helper
  // program cannot be used, or the NetBIOS port is not a port number.
  explicit OxRpcWinNet(const OxWinNetConfig& config);
  ~OxRpcWinNet() override;

  std::string GetBackendName() const override { return "rpc"; }
  std::shared_ptr<OxResolver> GetResolver() override { return nullptr; }

  NET_API_STATUS SessionEnum(const OxWString& server, const OxWString& clientFilter, const OxWString& userFilter,
                             DWORD prefMaxLen, std::vector<SESSION_INFO_10>& out, DWORD& totalEntries,
                             DWORD* resumeHandle) override;
  NET_API_STATUS ServerEnum(const OxWString& server, DWORD level, DWORD prefMaxLen, DWORD serverType,
                            const OxWString& domain, std::vector<SERVER_INFO_101>& out, DWORD& totalEntries,
                            DWORD* resumeHandle) override;
  NET_API_STATUS WkstaGetInfo(const OxWString& server, DWORD level, WKSTA_INFO_102& out) override;
  NET_API_STATUS ServerGetInfo(const OxWString& server, DWORD level, SERVER_INFO_101& out) override;
  NET_API_STATUS GetDCName(const OxWString& server, const OxWString& domain, OxWString& dcName) override;
  NET_API_STATUS GetAnyDCName(const OxWString& server, const OxWString& domain, OxWString& dcName) override;
  NET_API_STATUS UserEnum(const OxWString& server, DWORD filter, DWORD prefMaxLen, std::vector<USER_INFO_0>& out,
                          DWORD& totalEntries, DWORD* resumeHandle) override;
  UCHAR NetbiosReset(UCHAR lana, UCHAR sessions, UCHAR names) override;
  UCHAR NetbiosFindName(UCHAR lana, const UCHAR (&name)[NCBNAMSZ], std::vector<OxNetbiosNode>& nodes,
                        bool& group) override;
  DWORD OpenNeighbourhood(DWORD scope, DWORD type, DWORD usage, const NETRESOURCEW* container,
                          std::unique_ptr<OxWNetEnumeration>& out) override;
  HRESULT WmiConnectServer(const OxWString& server, const OxWString& ns, const OxWString& user,
                           const OxWString& password, std::unique_ptr<OxWbemServices>& out) override;
  LONG RegConnectRegistry(const OxWString& machine, OxRootKey root, HKEY& out) override;
  DWORD LookupAccountSid(const OxWString& system, const SID& sid, OxWString& name, OxWString& domain,
                         SID_NAME_USE& use) override;

  OxRpcHelper& GetHelper() { return *helper_; }

  // Where the helper program is looked for when OX_WINRPC_HELPER is not set.
  static std::string FindHelperScript();

 private:
  // The server a call asks: `server`, or the locator for the local computer.
  std::string Asked(const OxWString& server) const;
  // One locator call `op`; `none` when no server can be asked or none is named.
  NET_API_STATUS ControllerName(const char* op, const OxWString& server, const OxWString& domain, DWORD none,
                                OxWString& dcName);

  std::shared_ptr<OxRpcHelper> helper_;  // shared with the WMI objects, which may outlive this
  std::string locator_;
  std::string netbiosServer_;
  uint32_t netbiosPort_ = 137;
};

}  // namespace oxwin

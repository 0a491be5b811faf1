#!/usr/bin/python3
"""The MS-RPC helper of the "rpc" Windows network back-end.

Reads one JSON request per line on standard input and writes one JSON answer per line
on standard output; the first line is the hello with the polling account. Each request
runs on a thread of its own, so a slow server holds up only its own calls. Every answer
carries the Windows result code of the call ("status"); this helper never prints the
account's password and writes nothing but answers to standard output.

Requests: {"id": N, "op": NAME, ...}; answers {"id": N, "status": CODE, ...}.
"""
import json
import random
import socket
import struct
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from impacket import nmb, nt_errors
from impacket.dcerpc.v5 import dcomrt, lsad, lsat, nrpc, rrp, samr, srvs, transport, wkst
from impacket.dcerpc.v5.dcom import wmi
from impacket.dcerpc.v5.dtypes import NULL, RPC_SID
from impacket.dcerpc.v5.rpcrt import DCERPCException
from impacket.smbconnection import SessionError as SmbSessionError

ERROR_ACCESS_DENIED = 5
ERROR_INVALID_PARAMETER = 87
ERROR_BAD_NETPATH = 53
ERROR_NOT_SUPPORTED = 50
ERROR_INVALID_LEVEL = 124
ERROR_MORE_DATA = 234
ERROR_NO_MORE_ITEMS = 259
ERROR_LOGON_FAILURE = 1326
ERROR_NONE_MAPPED = 1332
ERROR_ACCOUNT_DISABLED = 1331
ERROR_PASSWORD_EXPIRED = 1330
RPC_S_SERVER_UNAVAILABLE = 1722
ERROR_NO_LOGON_SERVERS = 1311
ERROR_NO_SUCH_DOMAIN = 1355
NERR_DC_NOT_FOUND = 2453
ERROR_NO_BROWSER_SERVERS_FOUND = 6118

SV_TYPE_WORKSTATION = 0x1
SV_TYPE_SERVER = 0x2
SV_TYPE_DOMAIN_CTRL = 0x8
SV_TYPE_DOMAIN_BAKCTRL = 0x10
SV_TYPE_NT = 0x1000
SV_TYPE_DOMAIN_ENUM = 0x80000000

DS_PDC_REQUIRED = 0x80
DS_RETURN_FLAT_NAME = 0x80000000
DS_PDC_FLAG = 0x1

MAX_SERVERS = 10000
MAX_USERS = 100000
ERROR_SESSION_CREDENTIAL_CONFLICT = 1219

MAX_LINE = 1 << 20

# NetBIOS adapter return codes (NRC_*).
NRC_GOODRET = 0x00
NRC_CMDTMO = 0x05
NRC_NOWILD = 0x15
NRC_SYSTEM = 0x40
NAME_QUERY_SENDS = 3
MAX_NETBIOS_NODES = 1000

_nt_to_win32 = {
    0xC000006D: ERROR_LOGON_FAILURE,       # STATUS_LOGON_FAILURE
    0xC000006A: ERROR_LOGON_FAILURE,       # STATUS_WRONG_PASSWORD
    0xC0000064: ERROR_LOGON_FAILURE,       # STATUS_NO_SUCH_USER
    0xC0000072: ERROR_ACCOUNT_DISABLED,    # STATUS_ACCOUNT_DISABLED
    0xC0000071: ERROR_PASSWORD_EXPIRED,    # STATUS_PASSWORD_EXPIRED
    0xC0000022: ERROR_ACCESS_DENIED,       # STATUS_ACCESS_DENIED
    0xC00000CC: ERROR_BAD_NETPATH,         # STATUS_BAD_NETWORK_NAME
    0xC00000BE: ERROR_BAD_NETPATH,         # STATUS_BAD_NETWORK_PATH
    0xC0000034: RPC_S_SERVER_UNAVAILABLE,  # STATUS_OBJECT_NAME_NOT_FOUND (no such pipe)
    0xC000020C: ERROR_BAD_NETPATH,         # STATUS_CONNECTION_DISCONNECTED
    0xC0000073: ERROR_NONE_MAPPED,         # STATUS_NONE_MAPPED
}
_rpc_faults = {
    0x5: ERROR_ACCESS_DENIED,              # rpc_s_access_denied
    0x1C010003: RPC_S_SERVER_UNAVAILABLE,  # nca_s_unk_if
    0x1C00001C: RPC_S_SERVER_UNAVAILABLE,  # nca_s_fault_remote_no_memory
    0x16C9A0D6: RPC_S_SERVER_UNAVAILABLE,
}


class Account:
    user = ""
    password = ""
    domain = ""
    port = 445
    timeout = 10


def win32_code(error, unreachable):
    """The Windows code of an exception raised by a call."""
    if isinstance(error, SmbSessionError):
        return _nt_to_win32.get((error.getErrorCode() or 0) & 0xFFFFFFFF, unreachable)
    if isinstance(error, DCERPCException):
        code = error.get_error_code()
        if code is None:
            return unreachable
        code &= 0xFFFFFFFF
        if code in _nt_to_win32:
            return _nt_to_win32[code]
        if code in _rpc_faults:
            return _rpc_faults[code]
        if code < 0x10000:
            return code  # a Win32 code answered by the server
        return unreachable
    if isinstance(error, (socket.timeout, TimeoutError, ConnectionError, OSError)):
        return unreachable
    return unreachable


# Controller names the netlogon locator answered with their addresses: a flat name
# ("OXDC1") seldom resolves through DNS, so calls to it go to the address the locator
# gave. Bounded; the newest answer wins.
_located = {}
_located_lock = threading.Lock()
MAX_LOCATED = 1000


def remember_address(name, address):
    name, address = name.lstrip("\\").lower(), address.lstrip("\\")
    if not name or not address:
        return
    with _located_lock:
        if name not in _located and len(_located) >= MAX_LOCATED:
            _located.pop(next(iter(_located)))
        _located[name] = address


def host_of(server):
    host = (server or "").lstrip("\\")
    if not host:
        raise ValueError("empty server name")
    with _located_lock:
        return _located.get(host.lower(), host)


def bind(server, pipe, interface):
    rpc = transport.DCERPCTransportFactory(r"ncacn_np:%s[\pipe\%s]" % (host_of(server), pipe))
    rpc.set_dport(Account.port)
    rpc.set_connect_timeout(Account.timeout)
    rpc.set_credentials(Account.user, Account.password, Account.domain, "", "")
    dce = rpc.get_dce_rpc()
    dce.connect()
    dce.bind(interface)
    return dce


def entries(answer):
    """The array of a SAMR enumeration's answer; a null buffer (no entries) is empty."""
    try:
        return list(answer["Buffer"]["Buffer"] or [])
    except (TypeError, KeyError, IndexError):
        return []


def text(value):
    return (value or "").rstrip("\x00") if isinstance(value, str) else ""


def session_enum(request):
    dce = bind(request["server"], "srvsvc", srvs.MSRPC_UUID_SRVS)
    try:
        levels = [10, 1] if request.get("level", 10) == 10 else [request["level"]]
        last = None
        for level in levels:
            call = srvs.NetrSessionEnum()
            call["ServerName"] = NULL
            call["ClientName"] = (request.get("client") or "") + "\x00" if request.get("client") else NULL
            call["UserName"] = (request.get("user") or "") + "\x00" if request.get("user") else NULL
            call["InfoStruct"]["Level"] = level
            call["InfoStruct"]["SessionInfo"]["tag"] = level
            call["InfoStruct"]["SessionInfo"]["Level%d" % level]["Buffer"] = NULL
            call["PreferedMaximumLength"] = request.get("prefmaxlen", 0xFFFFFFFF)
            call["ResumeHandle"] = request.get("resume", 0)
            answer = dce.request(call, checkError=False)
            status = answer["ErrorCode"] & 0xFFFFFFFF
            if status == ERROR_INVALID_LEVEL and level != levels[-1]:
                last = status
                continue  # the server does not offer this level: the next that carries the fields
            if status not in (0, ERROR_MORE_DATA):
                return {"status": status}
            records = []
            buffer = answer["InfoStruct"]["SessionInfo"]["Level%d" % level]["Buffer"]
            for item in buffer or []:
                prefix = "sesi%d_" % level
                # A Samba domain controller names the user "DOMAIN\\user"; Windows servers
                # give the account name alone, which is what callers expect.
                user = text(item[prefix + "username"]).rsplit("\\", 1)[-1]
                records.append({"cname": text(item[prefix + "cname"]), "username": user,
                                "time": item[prefix + "time"], "idle": item[prefix + "idle_time"]})
            resume = answer["ResumeHandle"]
            return {"status": status, "level": level, "records": records, "total": answer["TotalEntries"],
                    "resume": resume if isinstance(resume, int) else 0}
        return {"status": last or ERROR_INVALID_LEVEL}
    finally:
        dce.disconnect()


def wksta_get_info(request):
    dce = bind(request["server"], "wkssvc", wkst.MSRPC_UUID_WKST)
    try:
        level = request.get("level", 100)
        answer = dce.request(_wksta_call(level), checkError=False)
        status = answer["ErrorCode"] & 0xFFFFFFFF
        if status:
            return {"status": status}
        info = answer["WkstaInfo"]["WkstaInfo%d" % level]
        prefix = "wki%d_" % level
        record = {"platform": info[prefix + "platform_id"], "computername": text(info[prefix + "computername"]),
                  "langroup": text(info[prefix + "langroup"]), "major": info[prefix + "ver_major"],
                  "minor": info[prefix + "ver_minor"]}
        if level == 102:
            record["lanroot"] = text(info["wki102_lanroot"])
            record["loggedon"] = info["wki102_logged_on_users"]
        return {"status": 0, "record": record}
    finally:
        dce.disconnect()


def _wksta_call(level):
    call = wkst.NetrWkstaGetInfo()
    call["ServerName"] = "\x00" * 10
    call["Level"] = level
    return call


def server_get_info(request):
    dce = bind(request["server"], "srvsvc", srvs.MSRPC_UUID_SRVS)
    try:
        level = request.get("level", 101)
        call = srvs.NetrServerGetInfo()
        call["ServerName"] = "\x00" * 10
        call["Level"] = level
        answer = dce.request(call, checkError=False)
        status = answer["ErrorCode"] & 0xFFFFFFFF
        if status:
            return {"status": status}
        info = answer["InfoStruct"]["ServerInfo%d" % level]
        prefix = "sv%d_" % level
        record = {"platform": info[prefix + "platform_id"], "name": text(info[prefix + "name"])}
        if level == 101:
            record.update({"major": info["sv101_version_major"], "minor": info["sv101_version_minor"],
                           "type": info["sv101_type"], "comment": text(info["sv101_comment"])})
        return {"status": 0, "record": record}
    finally:
        dce.disconnect()


def user_enum(request):
    """The accounts of the server's first non-builtin domain, all of them: the server's
    enumeration context holds only on the domain handle it was made on (Samba), so the
    pages are read on one handle here and the caller pages the list itself."""
    dce = bind(request["server"], "samr", samr.MSRPC_UUID_SAMR)
    try:
        own, domain = _samr_domain(dce)
        if own is None:
            return {"status": 0, "records": []}
        control = samr.USER_NORMAL_ACCOUNT if request.get("filter", 2) == 2 else 0
        return {"status": 0, "records": _accounts(dce, domain, control, MAX_USERS, strip_dollar=False)}
    finally:
        dce.disconnect()


def hku_keys(request):
    dce = bind(request["server"], "winreg", rrp.MSRPC_UUID_RRP)
    try:
        key = rrp.hOpenUsers(dce)["phKey"]
        names = []
        limit = min(int(request.get("limit", 10000)), 10000)
        for index in range(limit):
            try:
                names.append(text(rrp.hBaseRegEnumKey(dce, key, index)["lpNameOut"]))
            except DCERPCException as error:
                if (error.get_error_code() or 0) == ERROR_NO_MORE_ITEMS:
                    break
                raise
        rrp.hBaseRegCloseKey(dce, key)
        return {"status": 0, "records": names}
    finally:
        dce.disconnect()


def lookup_sid(request):
    dce = bind(request["server"], "lsarpc", lsat.MSRPC_UUID_LSAT)
    try:
        policy = lsad.hLsarOpenPolicy2(dce, lsad.POLICY_LOOKUP_NAMES)["PolicyHandle"]
        try:
            answer = lsat.hLsarLookupSids(dce, policy, [request["sid"]], lsat.LSAP_LOOKUP_LEVEL.LsapLookupWksta)
        except DCERPCException as error:
            code = (error.get_error_code() or 0) & 0xFFFFFFFF
            if code in (0xC0000073, 0x00000107):  # none mapped / some not mapped
                return {"status": ERROR_NONE_MAPPED}
            raise
        name = answer["TranslatedNames"]["Names"][0]
        if name["Use"] == 8:  # SidTypeUnknown
            return {"status": ERROR_NONE_MAPPED}
        domains = answer["ReferencedDomains"]["Domains"]
        index = name["DomainIndex"]
        domain = text(domains[index]["Name"]) if 0 <= index < len(domains) else ""
        return {"status": 0, "name": text(name["Name"]), "domain": domain, "use": name["Use"]}
    finally:
        dce.disconnect()


def _dc_name(server, domain, flags):
    """DsrGetDcNameEx2 on `server`: the controller's name ("\\\\NAME") and its flags."""
    dce = bind(server, "netlogon", nrpc.MSRPC_UUID_NRPC)
    try:
        name = (domain + "\x00") if domain else NULL
        answer = nrpc.hDsrGetDcNameEx2(dce, NULL, NULL, 0, name, NULL, NULL, flags | DS_RETURN_FLAT_NAME)
        info = answer["DomainControllerInfo"]
        controller = text(info["DomainControllerName"])
        if info["DomainControllerAddressType"] == 1:  # DS_INET_ADDRESS
            remember_address(controller, text(info["DomainControllerAddress"]))
        return controller if controller.startswith("\\\\") else "\\\\" + controller, info["Flags"]
    finally:
        dce.disconnect()


def _locator_code(error, unreachable):
    code = win32_code(error, unreachable)
    return code if code in (ERROR_NO_SUCH_DOMAIN, ERROR_NO_LOGON_SERVERS, ERROR_ACCESS_DENIED,
                            ERROR_LOGON_FAILURE, ERROR_BAD_NETPATH) else unreachable


def get_dc_name(request):
    """The primary controller of a domain, as the server asked knows it. An unknown domain
    or an unreachable primary is NERR_DCNotFound."""
    try:
        controller, _ = _dc_name(request["server"], request.get("domain") or "", DS_PDC_REQUIRED)
    except (ValueError, KeyError):
        raise
    except Exception as error:
        code = _locator_code(error, ERROR_BAD_NETPATH)
        if code in (ERROR_NO_SUCH_DOMAIN, ERROR_NO_LOGON_SERVERS):
            code = NERR_DC_NOT_FOUND
        return {"status": code}
    return {"status": 0, "name": controller}


def get_any_dc_name(request):
    """Any controller of a domain the server asked knows: 1355 for an unknown domain, 1311
    when none answers."""
    try:
        controller, _ = _dc_name(request["server"], request.get("domain") or "", 0)
    except (ValueError, KeyError):
        raise
    except Exception as error:
        return {"status": _locator_code(error, ERROR_BAD_NETPATH)}
    return {"status": 0, "name": controller}


def _samr_domain(dce):
    server = samr.hSamrConnect(dce)["ServerHandle"]
    domains = samr.hSamrEnumerateDomainsInSamServer(dce, server)["Buffer"]["Buffer"]
    names = [text(d["Name"]) for d in domains if text(d["Name"]).lower() != "builtin"]
    if not names:
        return None, None
    sid = samr.hSamrLookupDomainInSamServer(dce, server, names[0])["DomainId"]
    return names[0], samr.hSamrOpenDomain(dce, server, domainId=sid)["DomainHandle"]


def _accounts(dce, domain, control, limit, strip_dollar):
    """Names of the accounts of `domain` with the account-control bit `control` (0: all),
    at most `limit`; with strip_dollar the trailing "$" of a machine account is cut off."""
    names = []
    context = 0
    while len(names) < limit:
        call = samr.SamrEnumerateUsersInDomain()
        call["DomainHandle"] = domain
        call["UserAccountControl"] = control
        call["EnumerationContext"] = context
        call["PreferedMaximumLength"] = 0xFFFF
        answer = dce.request(call, checkError=False)
        status = answer["ErrorCode"] & 0xFFFFFFFF
        if status not in (0, 0x105):  # STATUS_MORE_ENTRIES
            raise DCERPCException(error_code=status)
        for user in entries(answer):
            name = text(user["Name"])
            names.append(name[:-1] if strip_dollar and name.endswith("$") else name)
        if status == 0 or answer["EnumerationContext"] == context:
            break
        context = answer["EnumerationContext"]
    return names[:limit]


def _trusted_domains(server):
    dce = bind(server, "lsarpc", lsad.MSRPC_UUID_LSAD)
    try:
        policy = lsad.hLsarOpenPolicy2(dce, lsad.POLICY_VIEW_LOCAL_INFORMATION)["PolicyHandle"]
        try:
            answer = lsad.hLsarEnumerateTrustedDomainsEx(dce, policy)
        except DCERPCException as error:
            if (error.get_error_code() or 0) & 0xFFFFFFFF in (0x8000001A, 0x80000006):  # no more entries
                return []
            raise
        return [text(d["FlatName"]) for d in answer["EnumerationBuffer"]["EnumerationBuffer"] or []][:MAX_SERVERS]
    finally:
        dce.disconnect()


def server_enum(request):
    """The computers of the server's domain whose type has a bit of "type" (controllers
    from the domain's server trust accounts, the primary marked SV_TYPE_DOMAIN_CTRL and the
    others SV_TYPE_DOMAIN_BAKCTRL; workstations from the workstation trust accounts), or
    with SV_TYPE_DOMAIN_ENUM the server's domain and the domains it trusts."""
    wanted = request.get("type", 0xFFFFFFFF) & 0xFFFFFFFF
    asked_domain = (request.get("domain") or "").strip()
    dce = bind(request["server"], "samr", samr.MSRPC_UUID_SAMR)
    try:
        own, domain = _samr_domain(dce)
        if own is None:
            return {"status": ERROR_NO_BROWSER_SERVERS_FOUND}
        if wanted != 0xFFFFFFFF and wanted & SV_TYPE_DOMAIN_ENUM:
            names = [own]
            try:
                names += [d for d in _trusted_domains(request["server"]) if d and d.lower() != own.lower()]
            except Exception:
                pass  # the trusts cannot be read: the server's own domain is still known
            return {"status": 0, "records": [{"name": n, "type": SV_TYPE_DOMAIN_ENUM | SV_TYPE_NT} for n in names]}
        if asked_domain and asked_domain.lower() != own.lower():
            return {"status": ERROR_NO_BROWSER_SERVERS_FOUND}
        records = []
        if wanted & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL | SV_TYPE_SERVER | SV_TYPE_WORKSTATION | SV_TYPE_NT):
            try:
                primary, _ = _dc_name(request["server"], own, DS_PDC_REQUIRED)
                primary = primary.lstrip("\\").lower()
            except Exception:
                primary = ""  # no primary known: every controller counts as a backup
            for name in _accounts(dce, domain, samr.USER_SERVER_TRUST_ACCOUNT, MAX_SERVERS, True):
                role = SV_TYPE_DOMAIN_CTRL if name.lower() == primary else SV_TYPE_DOMAIN_BAKCTRL
                records.append({"name": name, "type": SV_TYPE_WORKSTATION | SV_TYPE_SERVER | SV_TYPE_NT | role})
        if wanted & (SV_TYPE_WORKSTATION | SV_TYPE_NT):
            for name in _accounts(dce, domain, samr.USER_WORKSTATION_TRUST_ACCOUNT, MAX_SERVERS, True):
                records.append({"name": name, "type": SV_TYPE_WORKSTATION | SV_TYPE_NT})
        records = [r for r in records if r["type"] & wanted][:MAX_SERVERS]
        return {"status": 0, "records": records}
    finally:
        dce.disconnect()


def encoded_netbios_name(raw):
    """The RFC 1001 first-level encoding of a 16-byte NetBIOS name (the 16th byte is its
    suffix), as a question name without scope."""
    return bytes([32]) + bytes(b for c in raw for b in (0x41 + (c >> 4), 0x41 + (c & 0x0F))) + b"\x00"


def name_query_answer(data, transaction):
    """The answer to name query `transaction` in datagram `data`: {"status", "group",
    "records"}, or None when the datagram is not that answer (another transaction, a
    request, a wait-for-acknowledgement, or malformed)."""
    try:
        packet = nmb.NAME_SERVICE_PACKET(data)
        flags = packet["FLAGS"]
        if packet["NAME_TRN_ID"] != transaction or not flags & 0x8000 or (flags >> 11) & 0xF != 0:
            return None
        rcode = flags & 0xF
        if rcode == 3:  # NAM_ERR: the name does not exist
            return {"status": NRC_NOWILD}
        if rcode:
            return {"status": NRC_SYSTEM}
        if packet["ANCOUNT"] < 1:
            return {"status": NRC_NOWILD}
        record = nmb.NBNSResourceRecord(packet["ANSWERS"])
        if record["RR_TYPE"] != nmb.RR_TYPE_NB:
            return None
        rdata = record["RDATA"][:record["RDLENGTH"]]
        nodes, group = [], False
        for offset in range(0, len(rdata) - 5, 6):
            entry = nmb.ADDR_ENTRY(rdata[offset:offset + 6])
            group = group or bool(entry["NB_FLAGS"] & nmb.NB_FLAGS_G)
            nodes.append(struct.unpack("!I", entry["NB_ADDRESS"])[0])
            if len(nodes) >= MAX_NETBIOS_NODES:
                break
        return {"status": NRC_GOODRET if nodes else NRC_NOWILD, "group": group, "records": nodes}
    except Exception:
        return None


def netbios_find_name(request):
    """NCBFINDNAME as a unicast name query (RFC 1002) to the name server "server" on UDP
    "port": the addresses of the name's owners and whether it is a group name. A name the
    server does not know is NRC_NOWILD; no answer within the account's time-out (the
    query is sent up to three times) is NRC_CMDTMO. Only datagrams from the server's
    address and port count (the socket is connected to it)."""
    raw = bytes.fromhex(request["name"])
    port = int(request["port"])
    if len(raw) != 16 or not 0 < port < 65536:
        raise ValueError("bad name or port")
    query = nmb.NAME_QUERY_REQUEST()
    transaction = random.SystemRandom().randint(1, 0x7FFF)
    query["NAME_TRN_ID"] = transaction
    query["FLAGS"] = nmb.NM_FLAGS_RD  # unicast, recursion desired
    query["QUESTION_NAME"] = encoded_netbios_name(raw)
    datagram = query.getData()
    deadline = time.monotonic() + Account.timeout
    interval = Account.timeout / NAME_QUERY_SENDS
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect((socket.gethostbyname(request["server"]), port))
        sent, next_send = 0, time.monotonic()
        while True:
            now = time.monotonic()
            if now >= deadline:
                return {"status": NRC_CMDTMO}
            if sent < NAME_QUERY_SENDS and now >= next_send:
                sock.send(datagram)
                sent, next_send = sent + 1, now + interval
            wake = min(deadline, next_send) if sent < NAME_QUERY_SENDS else deadline
            sock.settimeout(max(0.01, wake - now))
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionRefusedError:  # nothing listens on the server's port
                return {"status": NRC_CMDTMO}
            answer = name_query_answer(data, transaction)
            if answer is not None:
                return answer


# HRESULTs of the WMI calls.
S_OK = 0
WBEM_S_FALSE = 1
E_ACCESSDENIED = 0x80070005
E_INVALIDARG = 0x80070057
HRESULT_RPC_S_SERVER_UNAVAILABLE = 0x800706BA  # HRESULT_FROM_WIN32(1722)
HRESULT_RPC_S_UNKNOWN_IF = 0x800706B5           # HRESULT_FROM_WIN32(1717)
RPC_S_UNKNOWN_IF = 1717
MAX_WMI_OBJECTS = 1000
MAX_WMI_PROPERTIES = 1000
MAX_WMI_TARGETS = 1000
MAX_WMI_TEXT = 32 * 1024             # characters of one property value; longer ones are null
MAX_WMI_ANSWER_CHARS = 4 * 1024 * 1024  # of one query's answer; more is E_OUTOFMEMORY
E_OUTOFMEMORY = 0x8007000E

# impacket's DCOM keeps some state per target in class attributes: calls to one target
# take turns, calls to different targets run side by side.
_wmi_target_locks = {}
_wmi_target_locks_lock = threading.Lock()


def wmi_target_lock(target):
    with _wmi_target_locks_lock:
        if target not in _wmi_target_locks and len(_wmi_target_locks) >= MAX_WMI_TARGETS:
            for name, lock in list(_wmi_target_locks.items()):
                if not lock.locked():
                    del _wmi_target_locks[name]
        return _wmi_target_locks.setdefault(target, threading.Lock())


def wmi_hresult(error):
    """The HRESULT a Windows WMI client would report for an exception of impacket's
    DCOM: an unreachable computer is RPC_S_SERVER_UNAVAILABLE, a refused logon or right
    E_ACCESSDENIED, a computer without DCOM activation RPC_S_UNKNOWN_IF, and a WMI
    error its own HRESULT."""
    if isinstance(error, DCERPCException):
        code = error.get_error_code()
        if code is not None:
            code &= 0xFFFFFFFF
            if code == ERROR_ACCESS_DENIED or _nt_to_win32.get(code) in (ERROR_ACCESS_DENIED, ERROR_LOGON_FAILURE):
                return E_ACCESSDENIED
            if code & 0xF0000000 == 0x80000000:
                return code  # an HRESULT of the server (WBEM_E_..., E_...)
            if code == 0x1C010003:  # nca_s_unk_if
                return HRESULT_RPC_S_UNKNOWN_IF
            return HRESULT_RPC_S_SERVER_UNAVAILABLE
        if isinstance(error.__context__, OSError):
            return HRESULT_RPC_S_SERVER_UNAVAILABLE  # "Could not connect"
        if "abstract_syntax_not_supported" in str(error):
            return HRESULT_RPC_S_UNKNOWN_IF  # the bind of the activation interface was refused
        return HRESULT_RPC_S_SERVER_UNAVAILABLE
    if isinstance(error, SmbSessionError):
        return E_ACCESSDENIED if win32_code(error, 0) in (ERROR_ACCESS_DENIED, ERROR_LOGON_FAILURE) else \
            HRESULT_RPC_S_SERVER_UNAVAILABLE
    return HRESULT_RPC_S_SERVER_UNAVAILABLE


def wmi_namespace(name):
    """A namespace as WMI's login takes it: "root\\cimv2" becomes "//./root/cimv2"."""
    name = (name or "").replace("\\", "/").strip("/")
    if not name:
        raise ValueError("empty namespace")
    return name if name.startswith("//") else "//./" + name


def wmi_value(value):
    """A property value as the platform holds it: None (null) or text."""
    if value is None:
        return None
    if isinstance(value, str):
        return value if len(value) <= MAX_WMI_TEXT else None
    if isinstance(value, (bool, int, float)):
        return str(value)
    return None  # arrays and objects are not read here


def wmi_record(item):
    """One object of a query's answer: its paths (Class="Key" and Class.Property="Key"
    for a single key, Class.P1="K1",P2="K2" for several) and its properties."""
    cls = item.getClassName()
    properties, keys = {}, []
    for name, record in list(item.getProperties().items())[:MAX_WMI_PROPERTIES]:
        value = wmi_value(record.get("value"))
        properties[name] = value
        if "key" in (record.get("qualifiers") or {}) and value is not None:
            keys.append((name, value))
    paths = []
    if len(keys) == 1:
        paths = ['%s="%s"' % (cls, keys[0][1]), '%s.%s="%s"' % (cls, keys[0][0], keys[0][1])]
    elif keys:
        paths = ["%s.%s" % (cls, ",".join('%s="%s"' % key for key in keys))]
    return {"class": cls, "paths": paths, "properties": properties}


def _wmi_session(request, work):
    """Runs work(services) on namespace "namespace" of computer "server", logged on
    with the polling account (or "user"/"password" when given); every interface is
    released and the connection closed afterwards."""
    target = host_of(request["server"])
    namespace = wmi_namespace(request["namespace"])
    user, password, domain = Account.user, Account.password, Account.domain
    if request.get("user"):
        user, password = request["user"], request.get("password", "")
        domain, _, user = user.rpartition("\\")
    with wmi_target_lock(target.lower()):
        connection = dcomrt.DCOMConnection(target, user, password, domain)
        interfaces = []
        try:
            login = wmi.IWbemLevel1Login(connection.CoCreateInstanceEx(wmi.CLSID_WbemLevel1Login,
                                                                       wmi.IID_IWbemLevel1Login))
            interfaces.append(login)
            services = login.NTLMLogin(namespace, NULL, NULL)
            interfaces.append(services)
            return work(services, interfaces)
        finally:
            for interface in reversed(interfaces):
                try:
                    interface.RemRelease()
                except Exception:
                    pass
            try:
                connection.get_dce_rpc().disconnect()
            except Exception:
                pass
            connection.disconnect()


def wmi_fail(function):
    """Turns the DCOM exceptions of a WMI operation into its HRESULT answer."""
    def wrapped(request):
        try:
            return function(request)
        except (ValueError, KeyError, TypeError):
            return {"status": E_INVALIDARG}
        except Exception as error:
            return {"status": wmi_hresult(error)}
    return wrapped


@wmi_fail
def wmi_connect(request):
    """ConnectServer: the computer's WMI answers the logon to the namespace."""
    return _wmi_session(request, lambda services, interfaces: {"status": S_OK})


@wmi_fail
def wmi_exec_query(request):
    """ExecQuery: every object of the answer (at most MAX_WMI_OBJECTS), read whole; an
    answer of more than MAX_WMI_ANSWER_CHARS is E_OUTOFMEMORY, so that one computer cannot
    make the helper's answer too long for its caller."""
    def query(services, interfaces):
        enumeration = services.ExecQuery(request["query"])
        interfaces.append(enumeration)
        records, chars = [], 0
        while len(records) < MAX_WMI_OBJECTS:
            try:
                items = enumeration.Next(0xFFFFFFFF, 1)
            except DCERPCException as error:
                if (error.get_error_code() or 0) == WBEM_S_FALSE or "S_FALSE" in str(error):
                    break  # the end of the answer
                raise
            if not items:
                break
            for item in items:
                record = wmi_record(item)
                chars += sum(len(k) + len(v or "") for k, v in record["properties"].items())
                if chars > MAX_WMI_ANSWER_CHARS:
                    return {"status": E_OUTOFMEMORY}  # a computer that answers without end
                records.append(record)
        return {"status": S_OK, "records": records[:MAX_WMI_OBJECTS]}
    return _wmi_session(request, query)


OPERATIONS = {
    "NetSessionEnum": (session_enum, ERROR_BAD_NETPATH),
    "NetWkstaGetInfo": (wksta_get_info, ERROR_BAD_NETPATH),
    "NetServerGetInfo": (server_get_info, ERROR_BAD_NETPATH),
    "NetUserEnum": (user_enum, ERROR_BAD_NETPATH),
    "NetServerEnum": (server_enum, ERROR_BAD_NETPATH),
    "NetGetDCName": (get_dc_name, ERROR_BAD_NETPATH),
    "NetGetAnyDCName": (get_any_dc_name, ERROR_BAD_NETPATH),
    "RegEnumUsers": (hku_keys, ERROR_BAD_NETPATH),
    "LookupAccountSid": (lookup_sid, RPC_S_SERVER_UNAVAILABLE),
    "NetbiosFindName": (netbios_find_name, NRC_CMDTMO),
    "WmiConnect": (wmi_connect, HRESULT_RPC_S_SERVER_UNAVAILABLE),
    "WmiExecQuery": (wmi_exec_query, HRESULT_RPC_S_SERVER_UNAVAILABLE),
}

_out_lock = threading.Lock()


def answer(request_id, body):
    body["id"] = request_id
    line = json.dumps(body, ensure_ascii=True)
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def serve(request):
    request_id = request.get("id", 0)
    operation = OPERATIONS.get(request.get("op"))
    if operation is None:
        answer(request_id, {"status": ERROR_NOT_SUPPORTED})
        return
    function, unreachable = operation
    try:
        answer(request_id, function(request))
    except (ValueError, KeyError, TypeError):
        answer(request_id, {"status": ERROR_INVALID_PARAMETER})
    except Exception as error:  # every failure is an answer, never a dead helper
        try:
            code = win32_code(error, unreachable)
        except Exception:
            code = unreachable
        answer(request_id, {"status": code})


def bound_tcp_transports():
    """impacket's TCP transport (DCOM's) waits up to 30 s to connect and for each answer;
    the account's time-out bounds it instead, as it bounds the SMB transports."""
    original = transport.TCPTransport.__init__

    def init(self, *args, **kwargs):
        original(self, *args, **kwargs)
        self.set_connect_timeout(Account.timeout)
    transport.TCPTransport.__init__ = init


def main():
    hello = sys.stdin.readline(MAX_LINE)
    try:
        account = json.loads(hello)
        Account.user = str(account.get("user", ""))
        Account.password = str(account.get("password", ""))
        Account.domain = str(account.get("domain", ""))
        Account.port = int(account.get("port", 445))
        Account.timeout = max(1, min(int(account.get("timeout", 10)), 300))
    except (ValueError, TypeError, AttributeError):
        return 2
    socket.setdefaulttimeout(Account.timeout)
    bound_tcp_transports()
    answer(0, {"status": 0, "ready": True})
    with ThreadPoolExecutor(max_workers=64) as pool:
        for line in iter(lambda: sys.stdin.readline(MAX_LINE), ""):
            try:
                request = json.loads(line)
            except ValueError:
                continue
            if isinstance(request, dict):
                pool.submit(serve, request)
    return 0


if __name__ == "__main__":
    sys.exit(main())

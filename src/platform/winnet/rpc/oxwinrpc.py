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
import socket
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

from impacket import nt_errors
from impacket.dcerpc.v5 import lsad, lsat, rrp, samr, srvs, transport, wkst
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
ERROR_SESSION_CREDENTIAL_CONFLICT = 1219

MAX_LINE = 1 << 20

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


def host_of(server):
    host = (server or "").lstrip("\\")
    if not host:
        raise ValueError("empty server name")
    return host


def bind(server, pipe, interface):
    rpc = transport.DCERPCTransportFactory(r"ncacn_np:%s[\pipe\%s]" % (host_of(server), pipe))
    rpc.set_dport(Account.port)
    rpc.set_connect_timeout(Account.timeout)
    rpc.set_credentials(Account.user, Account.password, Account.domain, "", "")
    dce = rpc.get_dce_rpc()
    dce.connect()
    dce.bind(interface)
    return dce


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
                records.append({"cname": text(item[prefix + "cname"]), "username": text(item[prefix + "username"]),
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
    dce = bind(request["server"], "samr", samr.MSRPC_UUID_SAMR)
    try:
        server = samr.hSamrConnect(dce)["ServerHandle"]
        domains = samr.hSamrEnumerateDomainsInSamServer(dce, server)["Buffer"]["Buffer"]
        names = [text(d["Name"]) for d in domains if text(d["Name"]).lower() != "builtin"]
        if not names:
            return {"status": 0, "records": [], "total": 0, "resume": 0}
        sid = samr.hSamrLookupDomainInSamServer(dce, server, names[0])["DomainId"]
        domain = samr.hSamrOpenDomain(dce, server, domainId=sid)["DomainHandle"]
        control = samr.USER_NORMAL_ACCOUNT if request.get("filter", 2) == 2 else 0
        call = samr.SamrEnumerateUsersInDomain()
        call["DomainHandle"] = domain
        call["UserAccountControl"] = control
        call["EnumerationContext"] = request.get("resume", 0)
        call["PreferedMaximumLength"] = request.get("prefmaxlen", 0xFFFFFFFF)
        answer = dce.request(call, checkError=False)
        status = answer["ErrorCode"] & 0xFFFFFFFF
        if status == 0x105:  # STATUS_MORE_ENTRIES
            status = ERROR_MORE_DATA
        elif status:
            return {"status": _nt_to_win32.get(status, status if status < 0x10000 else ERROR_ACCESS_DENIED)}
        records = [text(u["Name"]) for u in (answer["Buffer"]["Buffer"] or [])]
        return {"status": status, "records": records, "total": answer["CountReturned"],
                "resume": answer["EnumerationContext"]}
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


OPERATIONS = {
    "NetSessionEnum": (session_enum, ERROR_BAD_NETPATH),
    "NetWkstaGetInfo": (wksta_get_info, ERROR_BAD_NETPATH),
    "NetServerGetInfo": (server_get_info, ERROR_BAD_NETPATH),
    "NetUserEnum": (user_enum, ERROR_BAD_NETPATH),
    "RegEnumUsers": (hku_keys, ERROR_BAD_NETPATH),
    "LookupAccountSid": (lookup_sid, RPC_S_SERVER_UNAVAILABLE),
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

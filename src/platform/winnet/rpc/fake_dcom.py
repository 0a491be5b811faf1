#!/usr/bin/python3
"""A stand-in for impacket's DCOM and WMI client, for the tests of the rpc helper's WMI
calls (no Samba server offers WMI). It knows three computers, whose
Win32_ComputerSystem.UserName is null, "OXTEST\\oxalice" and "oxbob", and FLOODWS,
which answers with objects without end (as far as the helper reads); every other
computer does not answer, and a password other than FAKE_PASSWORD is refused.

As a module: install() puts the stand-in under oxwinrpc. As a program: the rpc helper
itself (same input and output) on the stand-in.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import oxwinrpc  # noqa: E402
from impacket.dcerpc.v5.dcom import wmi as impacket_wmi  # noqa: E402
from impacket.dcerpc.v5.rpcrt import DCERPCException  # noqa: E402

FAKE_PASSWORD = "fake-pw"
CONSOLE_USERS = {"NULLWS": None, "DOMWS": "OXTEST\\oxalice", "PLAINWS": "oxbob", "FLOODWS": "x" * 30000}
FLOOD_OBJECTS = 200  # FLOODWS answers this many objects
RELEASED = []     # the kinds of the interfaces released, in order
CONNECTIONS = []  # the connections not closed yet


def _wmi_error(code):
    return impacket_wmi.DCERPCSessionError(error_code=code)


class FakeClassObject:
    def __init__(self, name, user):
        self.name, self.user = name, user

    def getClassName(self):
        return "Win32_ComputerSystem"

    def getProperties(self):
        return {"Name": {"value": self.name, "qualifiers": {"key": True}, "stype": "string"},
                "Domain": {"value": "oxtest.loop", "qualifiers": {}, "stype": "string"},
                "UserName": {"value": self.user, "qualifiers": {}, "stype": "string"},
                "NumberOfProcessors": {"value": 4, "qualifiers": {}, "stype": "uint32"},
                "Roles": {"value": ["LM_Workstation"], "qualifiers": {}, "stype": "string"}}


class FakeInterface:
    def __init__(self, kind, target):
        self.kind, self.target = kind, target

    def RemRelease(self):
        RELEASED.append(self.kind)


class FakeEnumeration(FakeInterface):
    def __init__(self, target, items):
        FakeInterface.__init__(self, "enumeration", target)
        self.items = list(items)

    def Next(self, timeout, count):
        if not self.items:
            raise _wmi_error(oxwinrpc.WBEM_S_FALSE)
        return [self.items.pop(0)]


class FakeServices(FakeInterface):
    def ExecQuery(self, query):
        if " ".join(query.split()).lower() != "select * from win32_computersystem":
            raise _wmi_error(0x80041017)  # WBEM_E_INVALID_QUERY
        name = self.target.upper()
        count = FLOOD_OBJECTS if name == "FLOODWS" else 1
        return FakeEnumeration(self.target, [FakeClassObject(name, CONSOLE_USERS[name])] * count)


class FakeLogin(FakeInterface):
    def __init__(self, interface):
        FakeInterface.__init__(self, "login", interface.target)

    def NTLMLogin(self, namespace, locale, context):
        if namespace.lower() != "//./root/cimv2":
            raise _wmi_error(0x8004100E)  # WBEM_E_INVALID_NAMESPACE
        return FakeServices("services", self.target)


class FakeConnection:
    def __init__(self, target, username="", password="", domain="", *args, **kwargs):
        if target.upper() not in CONSOLE_USERS:
            try:
                raise ConnectionRefusedError(111, "Connection refused")
            except OSError as error:
                raise DCERPCException("Could not connect: %s" % error)
        if password != FAKE_PASSWORD:
            raise DCERPCException(error_code=5)  # rpc_s_access_denied
        self.target = target
        CONNECTIONS.append(self)

    def CoCreateInstanceEx(self, clsid, iid):
        return FakeInterface("activation", self.target)

    def get_dce_rpc(self):
        return self

    def disconnect(self):
        if self in CONNECTIONS:
            CONNECTIONS.remove(self)


def install():
    oxwinrpc.dcomrt.DCOMConnection = FakeConnection
    oxwinrpc.wmi.IWbemLevel1Login = FakeLogin


if __name__ == "__main__":
    install()
    sys.exit(oxwinrpc.main())

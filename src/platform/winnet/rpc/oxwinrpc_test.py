#!/usr/bin/python3
"""Tests of the rpc helper's parts that no Samba server exercises: WMI over a stand-in
for impacket's DCOM, the HRESULTs of DCOM failures, and the reading of NetBIOS name
query answers, hostile ones included."""
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fake_dcom  # noqa: E402
import oxwinrpc  # noqa: E402
from impacket.dcerpc.v5.rpcrt import DCERPCException  # noqa: E402

fake_dcom.install()


class Wmi(unittest.TestCase):
    def setUp(self):
        oxwinrpc.Account.user, oxwinrpc.Account.password = "poller", fake_dcom.FAKE_PASSWORD
        fake_dcom.RELEASED.clear()

    def query(self, server, query="Select * from Win32_ComputerSystem", namespace="root\\cimv2"):
        return oxwinrpc.wmi_exec_query({"server": server, "namespace": namespace, "query": query})

    def test_the_console_user_of_each_computer(self):
        for server, user in (("NULLWS", None), ("domws", "OXTEST\\oxalice"), ("PlainWS", "oxbob")):
            answer = self.query(server)
            self.assertEqual(answer["status"], 0, server)
            self.assertEqual(len(answer["records"]), 1)
            record = answer["records"][0]
            self.assertEqual(record["properties"]["UserName"], user)
            self.assertEqual(record["properties"]["NumberOfProcessors"], "4")
            self.assertIsNone(record["properties"]["Roles"], "arrays are not read")
            name = server.upper()
            self.assertEqual(record["paths"], ['Win32_ComputerSystem="%s"' % name,
                                               'Win32_ComputerSystem.Name="%s"' % name])
        self.assertEqual(fake_dcom.RELEASED, ["enumeration", "services", "login"] * 3)
        self.assertEqual(fake_dcom.CONNECTIONS, [])

    def test_failures_have_their_hresults_and_release_everything(self):
        cases = [({"server": "nosuch"}, oxwinrpc.HRESULT_RPC_S_SERVER_UNAVAILABLE),
                 ({"server": "DOMWS", "namespace": "root\\nosuch"}, 0x8004100E),
                 ({"server": "DOMWS", "query": "Select * from Win32_Nothing"}, 0x80041017),
                 ({"server": ""}, oxwinrpc.E_INVALIDARG)]
        for arguments, status in cases:
            self.assertEqual(self.query(**arguments)["status"], status, arguments)
        oxwinrpc.Account.password = "wrong"
        self.assertEqual(self.query("DOMWS")["status"], oxwinrpc.E_ACCESSDENIED)
        self.assertEqual(fake_dcom.CONNECTIONS, [])
        self.assertEqual(fake_dcom.RELEASED, ["login", "services", "login"])

    def test_an_answer_without_end_is_refused(self):
        self.assertEqual(self.query("FLOODWS")["status"], oxwinrpc.E_OUTOFMEMORY)
        self.assertEqual(fake_dcom.CONNECTIONS, [])
        self.assertIsNone(oxwinrpc.wmi_value("x" * (oxwinrpc.MAX_WMI_TEXT + 1)))

    def test_connect_and_a_callers_own_account(self):
        request = {"server": "DOMWS", "namespace": "root\\cimv2"}
        self.assertEqual(oxwinrpc.wmi_connect(request)["status"], 0)
        request.update({"user": "OXTEST\\other", "password": "wrong"})
        self.assertEqual(oxwinrpc.wmi_connect(request)["status"], oxwinrpc.E_ACCESSDENIED)

    def test_hresults_of_impacket_failures(self):
        def raised(error, context=None):
            try:
                try:
                    if context:
                        raise context
                finally:
                    raise error
            except Exception as e:
                return e
        bind_refused = DCERPCException("Bind context 1 rejected: provider_rejection; abstract_syntax_not_supported")
        cases = [(raised(bind_refused), oxwinrpc.HRESULT_RPC_S_UNKNOWN_IF),
                 (DCERPCException(error_code=0x1C010003), oxwinrpc.HRESULT_RPC_S_UNKNOWN_IF),
                 (DCERPCException(error_code=5), oxwinrpc.E_ACCESSDENIED),
                 (DCERPCException(error_code=0xC000006D), oxwinrpc.E_ACCESSDENIED),
                 (DCERPCException(error_code=0x80041003), 0x80041003),
                 (raised(DCERPCException("Could not connect: x"), ConnectionRefusedError()),
                  oxwinrpc.HRESULT_RPC_S_SERVER_UNAVAILABLE),
                 (socket.timeout(), oxwinrpc.HRESULT_RPC_S_SERVER_UNAVAILABLE)]
        for error, hresult in cases:
            self.assertEqual(oxwinrpc.wmi_hresult(error), hresult, repr(error))


def name_answer(transaction, flags, entries, answers=1, rr_type=0x20):
    """A name query response: the header, an answer record for LOOPSRV, its entries."""
    name = oxwinrpc.encoded_netbios_name(b"LOOPSRV".ljust(16))
    rdata = b"".join(struct.pack("!H4s", f, socket.inet_aton(a)) for f, a in entries)
    record = name + struct.pack("!HHIH", rr_type, 1, 300, len(rdata)) + rdata
    return struct.pack("!HHHHHH", transaction, flags, 0, answers, 0, 0) + record


class NameQueryAnswers(unittest.TestCase):
    def test_answers(self):
        positive = 0x8580
        cases = [
            (name_answer(7, positive, [(0x6000, "10.1.2.3")]), {"status": 0, "group": False, "records": [0x0A010203]}),
            (name_answer(7, positive, [(0xE000, "10.0.0.1"), (0xE000, "10.0.0.2")]),
             {"status": 0, "group": True, "records": [0x0A000001, 0x0A000002]}),
            (name_answer(7, 0x8583, []), {"status": oxwinrpc.NRC_NOWILD}),
            (name_answer(7, 0x8582, []), {"status": oxwinrpc.NRC_SYSTEM}),
            (name_answer(7, positive, [], answers=0), {"status": oxwinrpc.NRC_NOWILD}),
            (name_answer(8, positive, [(0x6000, "10.1.2.3")]), None),          # another transaction
            (name_answer(7, 0x0100, [(0x6000, "10.1.2.3")]), None),            # a request
            (name_answer(7, 0xB800, [(0x6000, "10.1.2.3")]), None),            # wait for acknowledgement
            (name_answer(7, positive, [(0x6000, "10.1.2.3")], rr_type=0x21), None),
            (name_answer(7, positive, [(0x6000, "10.1.2.3")])[:20], None),     # cut short
            (b"", None),
            (b"\xff" * 5000, None),
        ]
        for datagram, expected in cases:
            self.assertEqual(oxwinrpc.name_query_answer(datagram, 7), expected, datagram[:16].hex())

    def test_a_flood_of_owners_is_cut(self):
        many = [(0x6000, "10.0.%d.%d" % (i // 256, i % 256)) for i in range(1500)]
        answer = oxwinrpc.name_query_answer(name_answer(7, 0x8580, many), 7)
        self.assertEqual(len(answer["records"]), oxwinrpc.MAX_NETBIOS_NODES)


if __name__ == "__main__":
    unittest.main()

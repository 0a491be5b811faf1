#!/usr/bin/python3
"""Benchmark baseline: the bare impacket session enumeration that the helper makes,
timed in-process. Prints the mean milliseconds of ROUNDS calls. The password is the
first line of standard input.

    bare_session_enum.py HOST PORT USER ROUNDS
"""
import sys
import time

from impacket.dcerpc.v5 import srvs, transport

host, port, user, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
password = sys.stdin.readline().rstrip("\n")
start = time.perf_counter()
for _ in range(rounds):
    rpc = transport.DCERPCTransportFactory(r"ncacn_np:%s[\pipe\srvsvc]" % host)
    rpc.set_dport(port)
    rpc.set_credentials(user, password, "", "", "")
    dce = rpc.get_dce_rpc()
    dce.connect()
    dce.bind(srvs.MSRPC_UUID_SRVS)
    srvs.hNetrSessionEnum(dce, "\x00", "\x00", 1)
    dce.disconnect()
print("%.3f" % ((time.perf_counter() - start) * 1000 / rounds))

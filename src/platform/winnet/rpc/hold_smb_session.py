#!/usr/bin/python3
"""Test tool: opens COUNT (default 1) SMB sessions to HOST:PORT as USER from the loopback
source address SOURCE, prints "open" once logged on (or "error CODE"), and holds the
sessions until standard input closes. The password is the first line of standard input
(never an argument: arguments are visible to every local user).

    hold_smb_session.py SOURCE HOST PORT USER [COUNT]
"""
import socket
import sys

from impacket.smbconnection import SMBConnection, SessionError

source, host, port, user = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
count = int(sys.argv[5]) if len(sys.argv) > 5 else 1
password = sys.stdin.readline().rstrip("\n")
_connect = socket.socket.connect


def connect_from_source(self, address):
    self.bind((source, 0))
    return _connect(self, address)


socket.socket.connect = connect_from_source
connections = []
try:
    for _ in range(count):
        connection = SMBConnection(host, host, sess_port=port, timeout=10)
        connection.login(user, password)
        connection.connectTree("IPC$")
        connections.append(connection)
except SessionError as error:
    print("error 0x%08x" % (error.getErrorCode() & 0xFFFFFFFF), flush=True)
    sys.exit(1)
except OSError as error:
    print("error %s" % error, flush=True)
    sys.exit(1)
print("open", flush=True)
sys.stdin.read()
for connection in connections:
    connection.logoff()

#!/usr/bin/python3
"""Makes the test accounts of the domain-controller fixture in its directory database.

  samba_dc_accounts.py SMB_CONF USER...

One password per user is read from standard input, one a line, in the order of the
users; the first user joins Domain Admins. Passwords never appear on a command line.
"""
import sys

from samba.auth import system_session
from samba.param import LoadParm
from samba.samdb import SamDB


def main():
    conf, users = sys.argv[1], sys.argv[2:]
    lp = LoadParm()
    lp.load(conf)
    db = SamDB(url=lp.samdb_url(), session_info=system_session(), lp=lp)
    for index, user in enumerate(users):
        password = sys.stdin.readline().rstrip("\n")
        db.newuser(user, password)
        if index == 0:
            db.add_remove_group_members("Domain Admins", [user], add_members_operation=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

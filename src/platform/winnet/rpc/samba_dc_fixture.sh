#!/usr/bin/env bash
# Test fixture: a Samba Active Directory domain controller on a loopback address.
#   samba_dc_fixture.sh start DIR ADDRESS PORT [OWNER]
#                                                provisions domain OXTEST (realm
#                                                OXTEST.LOOP, controller OXDC1) into DIR,
#                                                starts it, waits until its SMB port and
#                                                LDAP answer, prints "ready SECONDS" (the
#                                                provisioning time); with OWNER
#                                                (a process id) the controller is
#                                                also stopped and DIR removed when
#                                                that process ends, however it ends
#   samba_dc_fixture.sh stop DIR                 stops it
# Accounts (password = name + "-Pw1!"): oxpoller (Domain Admins), oxalice, oxbob; they are
# made through the directory database, the passwords handed over on standard input.
# SMB listens on PORT; LDAP (389), the endpoint mapper (135) and the KDC (a free port)
# listen on ADDRESS only, which must be a loopback address no other server uses. Every
# file, socket and log lives under DIR but the socket of the controller's winbindd: smbd
# finds winbindd only at the compiled-in /run/samba/winbindd, so two controllers on one
# machine would share that name, and a lock lets only one run at a time. Needs root
# (the controller runs as root and owns its database). The daemon runs in a session of
# its own: at its end it signals its whole process group.
set -euo pipefail
command=$1 dir=$2
here=$(cd "$(dirname "$0")" && pwd)

# The processes of this controller: samba's session (its workers rename themselves), and
# those that name the configuration under DIR (smbd starts samba-dcerpcd and its helpers
# on demand; they leave the session and outlive samba's end).
ours() {
  if [[ -f $dir/samba.pid ]]; then pgrep -s "$(cat "$dir/samba.pid")" || true; fi
  pgrep -f -- "$dir/etc/smb.conf" || true
}
stop() {
  local signal
  for signal in TERM KILL; do
    # shellcheck disable=SC2046
    kill -"$signal" $(ours) 2>/dev/null || true
    for _ in $(seq 30); do
      [[ -z $(ours) ]] && return 0
      sleep 0.1
    done
  done
}

if [[ $command == stop ]]; then stop; exit 0; fi

address=$3 port=$4 owner=${5:-}
# One controller on the machine at a time (their winbindd sockets would meet): the lock
# is taken on a descriptor that the controller's processes inherit, so it is held until
# the last of them has ended.
exec 8>/tmp/ox-samba-dc.lock
if ! flock -w 150 8; then
  echo "another Samba domain controller of the tests is still running" >&2
  exit 1
fi
free_udp_tcp_port() {
  /usr/bin/python3 -c 'import socket,sys
t=socket.socket(); t.bind((sys.argv[1],0)); p=t.getsockname()[1]
u=socket.socket(type=socket.SOCK_DGRAM); u.bind((sys.argv[1],p)); print(p)' "$address"
}
krb5_port=$(free_udp_tcp_port) kpasswd_port=$(free_udp_tcp_port) cldap_port=$(free_udp_tcp_port)
mkdir -p "$dir"/{run/ncalrpc,run/ntp_signd,log}

started=$(date +%s.%N)
# The administrator's password is random and never shown (provisioning prints it: the
# output is kept only when provisioning fails, with that line removed).
if ! samba-tool domain provision --targetdir="$dir" --realm=OXTEST.LOOP --domain=OXTEST \
    --server-role=dc --dns-backend=NONE --host-name=OXDC1 --host-ip="$address" \
    --option="interfaces = $address/8" --option="bind interfaces only = yes" \
    --option="smb ports = $port" --option="krb5 port = $krb5_port" \
    --option="kpasswd port = $kpasswd_port" --option="cldap port = $cldap_port" \
    --option="disable netbios = yes" \
    --option="server services = s3fs, rpc, ldap, cldap, kdc, winbindd" \
    --option="pid directory = $dir/run" --option="ncalrpc dir = $dir/run/ncalrpc" \
    --option="ntp signd socket directory = $dir/run/ntp_signd" \
    --option="log file = $dir/log/log.%m" --option="logging = file" \
    --option="load printers = no" --option="printing = bsd" --option="printcap name = /dev/null" \
    --option="disable spoolss = yes" --option="panic action = " \
    >"$dir/log/provision.out" 2>&1 </dev/null; then
  grep -iv password "$dir/log/provision.out" >&2 || true
  exit 1
fi
rm -f "$dir/log/provision.out"
provisioned=$(date +%s.%N)

# The test accounts, straight into the directory database (the controller is not running
# yet); the passwords go to the program on its standard input.
printf 'oxpoller-Pw1!\noxalice-Pw1!\noxbob-Pw1!\n' |
  /usr/bin/python3 "$here/samba_dc_accounts.py" "$dir/etc/smb.conf" oxpoller oxalice oxbob

setsid /usr/sbin/samba -s "$dir/etc/smb.conf" -F --no-process-group >"$dir/log/samba.out" 2>&1 </dev/null &
echo $! >"$dir/samba.pid"
if [[ -n $owner ]]; then
  # A test killed before its clean-up leaves no controller behind (nor the lock held).
  setsid bash -c 'tail --pid="$1" -f /dev/null; "$2" stop "$3"; rm -rf "$3"' _ "$owner" "$here/$(basename "$0")" "$dir" \
    >/dev/null 2>&1 </dev/null 8>&- &
fi
for _ in $(seq 300); do
  if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null && (exec 3<>"/dev/tcp/$address/389") 2>/dev/null; then
    echo "ready $(awk -v a="$started" -v b="$provisioned" "BEGIN { printf \"%.1f\", b - a }")"
    exit 0
  fi
  kill -0 "$(cat "$dir/samba.pid")" 2>/dev/null || break
  sleep 0.1
done
echo "the domain controller did not start; see $dir/log" >&2
tail -20 "$dir/log/samba.out" >&2 || true
stop
exit 1

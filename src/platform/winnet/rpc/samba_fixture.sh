#!/usr/bin/env bash
# Test fixture: a Samba file server on a loopback address with three local accounts.
#   samba_fixture.sh start DIR ADDRESS PORT [NBT_PORT]
#                                             writes DIR/smb.conf, starts the server, waits
#                                             until it accepts, prints "ready"; with
#                                             NBT_PORT also nmbd, the NetBIOS name server
#                                             (WINS), on ADDRESS and that UDP port
#   samba_fixture.sh stop DIR                 stops it
# Accounts (password = name + "-pw"): oxpoller (may enumerate sessions), oxalice, oxbob.
# NetBIOS names in the name server's WINS database: LOOPSRV and its alias LOOPALIAS
# (unique, <20>) and the workgroup TESTGRP (group, <00>), all at ADDRESS. The fixture
# writes them into the database before nmbd starts, because nmbd sends the registrations
# of its own names to its WINS server on port 137 whatever port it listens on. nmbd's
# packet socket has a compiled-in path (/run/samba/nmbd), so one such name server runs on
# a machine at a time: a lock held by nmbd itself.
# Needs root (local accounts, group map); everything else lives in DIR. The daemons run
# in sessions of their own: at their end they signal their whole process group.
set -euo pipefail
command=$1 dir=$2
here=$(cd "$(dirname "$0")" && pwd)

stop() {
  for pidfile in "$dir"/run/smbd.pid "$dir"/dcerpcd.pid "$dir"/nmbd.pid; do
    [[ -f $pidfile ]] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    pgrep -f -- "-s $dir/smb.conf" >/dev/null || return 0
    sleep 0.1
  done
  pkill -9 -f -- "-s $dir/smb.conf" || true
}

if [[ $command == stop ]]; then stop; exit 0; fi

address=$3 port=$4 nbt_port=${5:-}
mkdir -p "$dir"/{private,lock,state,cache,run/ncalrpc,log,share}
cat > "$dir/smb.conf" <<CONF
[global]
  workgroup = TESTGRP
  netbios name = LOOPSRV
  server role = standalone server
  interfaces = $address/8
  bind interfaces only = yes
  smb ports = $port
  disable netbios = $([[ -n $nbt_port ]] && echo no || echo yes)
  netbios aliases = LOOPALIAS
  wins support = yes
  dns proxy = no
  private dir = $dir/private
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  pid directory = $dir/run
  ncalrpc dir = $dir/run/ncalrpc
  log file = $dir/log/log.%m
  passdb backend = tdbsam:$dir/private/passdb.tdb
  map to guest = never
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  rpc start on demand helpers = no
[share]
  path = $dir/share
  read only = no
CONF
# Several fixtures may start at once (parallel tests): the system accounts are made under
# one lock.
(
  flock 9
  getent group oxsmbadmins >/dev/null || groupadd oxsmbadmins
  for user in oxpoller oxalice oxbob; do
    id "$user" >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin "$user"
  done
  id -nG oxpoller | grep -qw oxsmbadmins || usermod -aG oxsmbadmins oxpoller
) 9>/tmp/ox-samba-fixture.lock
for user in oxpoller oxalice oxbob; do
  printf '%s\n%s\n' "$user-pw" "$user-pw" | smbpasswd -c "$dir/smb.conf" -s -a "$user" >/dev/null
done
net -s "$dir/smb.conf" groupmap add sid=S-1-5-32-544 unixgroup=oxsmbadmins type=builtin \
  ntgroup=Administrators >/dev/null 2>&1 || true

# No winbindd: a domain controller elsewhere on the machine has one at the compiled-in
# socket path, and its account mapping would break this server's local logons.
_NO_WINBINDD=1 setsid /usr/libexec/samba/samba-dcerpcd -s "$dir/smb.conf" --libexec-rpcds -F --no-process-group >"$dir/log/dcerpcd.out" 2>&1 </dev/null &
echo $! >"$dir/dcerpcd.pid"
if [[ -n $nbt_port ]]; then
  printf 'VERSION 1 0\n"LOOPSRV#20" 0 %s 64R\n"LOOPALIAS#20" 0 %s 64R\n"TESTGRP#00" 0 %s e4R\n' \
    "$address" "$address" "$address" >"$dir/state/wins.dat"
  (
    exec 8>/tmp/ox-samba-nmbd.lock
    flock -w 60 8 || { echo "another NetBIOS name server of the tests is still running" >&2; exit 1; }
    _NO_WINBINDD=1 exec setsid /usr/sbin/nmbd -s "$dir/smb.conf" -F --no-process-group -p "$nbt_port" \
      >"$dir/log/nmbd.out" 2>&1 </dev/null
  ) &
  echo $! >"$dir/nmbd.pid"
fi
_NO_WINBINDD=1 setsid /usr/sbin/smbd -s "$dir/smb.conf" -F --no-process-group >"$dir/log/smbd.out" 2>&1 </dev/null &
# The name server is ready when it knows LOOPSRV.
nmbd_ready() {
  [[ -z $nbt_port ]] && return 0
  ss -Hlun "src $address:$nbt_port" | grep -q . || return 1
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import oxwinrpc as h
h.Account.timeout = 1
sys.exit(h.netbios_find_name({"server": sys.argv[2], "port": sys.argv[3], "name": b"LOOPSRV".ljust(16).hex()})["status"])' \
    "$here" "$address" "$nbt_port"
}
# The name server may wait for another run's to end.
for _ in $(seq "$([[ -n $nbt_port ]] && echo 700 || echo 100)"); do
  if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null && nmbd_ready; then echo ready; exit 0; fi
  sleep 0.1
done
echo "samba did not start; see $dir/log" >&2
stop
exit 1

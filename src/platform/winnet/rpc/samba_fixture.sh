#!/usr/bin/env bash
# Test fixture: a Samba file server on a loopback address with three local accounts.
#   samba_fixture.sh start DIR ADDRESS PORT   writes DIR/smb.conf, starts the server, waits
#                                             until it accepts, prints "ready"
#   samba_fixture.sh stop DIR                 stops it
# Accounts (password = name + "-pw"): oxpoller (may enumerate sessions), oxalice, oxbob.
# Needs root (local accounts, group map); everything else lives in DIR. The daemons run
# in sessions of their own: at their end they signal their whole process group.
set -euo pipefail
command=$1 dir=$2

stop() {
  for pidfile in "$dir"/run/smbd.pid "$dir"/dcerpcd.pid; do
    [[ -f $pidfile ]] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    pgrep -f -- "-s $dir/smb.conf" >/dev/null || return 0
    sleep 0.1
  done
  pkill -9 -f -- "-s $dir/smb.conf" || true
}

if [[ $command == stop ]]; then stop; exit 0; fi

address=$3 port=$4
mkdir -p "$dir"/{private,lock,state,cache,run/ncalrpc,log,share}
cat > "$dir/smb.conf" <<CONF
[global]
  workgroup = TESTGRP
  netbios name = LOOPSRV
  server role = standalone server
  interfaces = $address/8
  bind interfaces only = yes
  smb ports = $port
  disable netbios = yes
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
_NO_WINBINDD=1 setsid /usr/sbin/smbd -s "$dir/smb.conf" -F --no-process-group >"$dir/log/smbd.out" 2>&1 </dev/null &
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then echo ready; exit 0; fi
  sleep 0.1
done
echo "samba did not start; see $dir/log" >&2
stop
exit 1

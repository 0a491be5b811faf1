#!/usr/bin/env bash
# End to end on a real SMB server: NimDcAgent with the rpc back-end polls a loopback
# Samba server, where oxalice holds a session from 127.0.0.5, and a `nimlink follow`
# client of the agent's link receives the DC entry for that address.
#   agent_end_to_end.sh BUILD_DIR
# Exits 77 (skipped) without root. Everything it starts is stopped at its end.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root for the Samba fixture"; exit 77; }

dir=$(mktemp -d /tmp/ox-agent-rpc.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$here/samba_fixture.sh" stop "$dir/samba" || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {  # address
  /usr/bin/python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$1"
}
wait_for() {  # file text seconds
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "\"$2\" did not appear in $1 within $3 s:" >&2
  tail -20 "$1" >&2
  return 1
}

smb_port=$(free_port 127.0.0.2)
policy_port=$(free_port 127.0.0.1)
nim_port=$(free_port 127.0.0.1)
diag_port=$(free_port 127.0.0.1)
"$here/samba_fixture.sh" start "$dir/samba" 127.0.0.2 "$smb_port"

mkfifo "$dir/hold.in"
/usr/bin/python3 "$here/hold_smb_session.py" 127.0.0.5 127.0.0.2 "$smb_port" oxalice \
  <"$dir/hold.in" >"$dir/hold.out" 2>&1 &
pids+=($!)
exec 4>"$dir/hold.in"
echo oxalice-pw >&4  # the password on the tool's input (a builtin: in no process list)
wait_for "$dir/hold.out" open 20

cd "$dir"
"$build/src/tools/OxPolicyServer/OxPolicyServer" --listen "127.0.0.1:$policy_port" --db policy.db >policy.log 2>&1 &
pids+=($!)
wait_for policy.log "listening on" 20

printf 'user=oxpoller\npassword=oxpoller-pw\nport=%s\ntimeout=5\n' "$smb_port" >credentials
chmod 600 credentials
cat >lumo.ini <<INI
port=$nim_port
DiagServerPort=$diag_port
QueryInterval=1
DiscoverInterval=0
[Network]
Backend=rpc
Credentials=$dir/credentials
INI
printf '[TESTGRP]\n127.0.0.2=on\n' >dc_config.txt

mkfifo agent.in
"$build/src/dev/NIM/NimDcAgent/app/NimDcAgent" -c "127.0.0.1:$policy_port" <agent.in >agent.log 2>&1 &
pids+=($!)
exec 3>agent.in

for ((i = 0; i < 200; i++)); do
  (exec 5<>"/dev/tcp/127.0.0.1/$nim_port") 2>/dev/null && break
  sleep 0.1
done
"$build/src/tools/nimlink/nimlink" follow "127.0.0.1:$nim_port" </dev/null >follow.log 2>&1 &
pids+=($!)
wait_for follow.log "add 127.0.0.5 " 60
line=$(grep -F "add 127.0.0.5 " follow.log | head -1)
echo "received: $line"
case $line in
  "add 127.0.0.5 "*oxalice" 3 "*) echo "ok: the DC entry of oxalice at 127.0.0.5 crossed the link" ;;
  *) echo "unexpected entry: $line" >&2; exit 1 ;;
esac

#!/usr/bin/env bash
# The identification service in a few seconds, on loopback: a policy server with a
# scratch database, one agent (nimlink serve, with polling) holding a demo entry,
# lumohost loading libLumoService.so, and lumo-query answering for the demo address.
# Everything it starts is stopped again at the end.
#   lumo-demo.sh [BUILD_DIR]   (default: build/ of the repository)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build}
bin=$build/src/tools
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most 30 s) for a line starting with $2 in file $1 and prints its rest.
await() {
  for _ in $(seq 300); do
    if line=$(grep -m1 "^$2" "$1" 2>/dev/null); then
      echo "${line#"$2"}"
      return 0
    fi
    sleep 0.1
  done
  echo "lumo-demo: no '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

"$bin/OxPolicyServer/OxPolicyServer" --listen 127.0.0.1:0 --db "$work/policy.db" >"$work/server.out" 2>&1 &
pids+=($!)
server=$(await "$work/server.out" "OxPolicyServer listening on ")

mkfifo "$work/agent.in"
"$bin/nimlink/nimlink" serve --port 0 --bind 127.0.0.1 --poller --persist-base "$work/agent" \
  <"$work/agent.in" >"$work/agent.out" 2>&1 &
pids+=($!)
exec 3>"$work/agent.in"
agent_port=$(await "$work/agent.out" "listening on ")
echo 'add 10.1.2.3 DEMO\alice DC 0' >&3

"$bin/oxconfig/oxconfig" --server "$server" agent add 127.0.0.1 "$agent_port"
"$bin/oxconfig/oxconfig" --server "$server" qualified set 'default://DEMO\alice' 'CN=alice,DC=demo'

"$bin/lumohost/lumohost" --server "$server" --library "$build/src/lib/LumoService/libLumoService.so" \
  >"$work/host.out" 2>&1 &
pids+=($!)
await "$work/host.out" "lumohost ready" >/dev/null
echo "policy server $server, agent on port $agent_port, lumohost ready"

# The agent's entry arrives over the agent link shortly after the host starts.
for _ in $(seq 100); do
  user=$("$bin/lumo-query/lumo-query" --server "$server" plain 10.1.2.3)
  [[ -n "$user" ]] && break
  sleep 0.1
done
echo "lumo-query plain 10.1.2.3: $user"
echo "lumo-query user 10.1.2.3: $("$bin/lumo-query/lumo-query" --server "$server" user 10.1.2.3)"
echo "lumo-query version: $("$bin/lumo-query/lumo-query" --server "$server" version)"
exec 3>&-

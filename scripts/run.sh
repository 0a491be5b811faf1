#!/usr/bin/env bash
# The whole agent side on its built-in defaults: builds what is missing, starts
# OxPolicyServer on a database in the run folder, starts NimDcAgent in console mode on
# the demo Windows network (examples/network.json, copied into the run folder), and
# shows, live, the address -> user table the agent learns, by following its link.
# Ctrl-C stops everything cleanly.
#
# Environment: RUN_DIR (default ./run), POLICY_ADDR (default 127.0.0.1:55806).
# The agent's ports are those of the DC agent settings (NimPort 30600, DiagnosticPort
# 30601 on a fresh database; change them with oxconfig or in run/lumo.ini).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
run=${RUN_DIR:-$root/run}
policy=${POLICY_ADDR:-127.0.0.1:55806}
bin=$root/build/src

bash "$root/scripts/setup.sh" >/dev/null
if [[ ! -f $root/build/build.ninja ]]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$root/build" --target NimDcAgent OxPolicyServer oxconfig nimlink lumohost lumo-query LumoService >/dev/null

mkdir -p "$run"
cd "$run"
[[ -f network.json ]] || cp "$root/examples/network.json" network.json
# The configuration service lists the demo network's domains (a fresh database only).
printf 'domain CORP\ndomain LAB\n' > seed.txt

pids=()
cleanup() {
  trap - INT TERM EXIT
  # The follower first, then the agent (its final save), then the policy server.
  for pid in "${pids[@]:2}" "${pids[1]:-}" "${pids[0]:-}"; do
    [[ -n $pid ]] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  exec 3>&- 2>/dev/null || true
  echo "stopped; logs in $run"
}
trap cleanup INT TERM EXIT

wait_for() {  # file text seconds
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run.sh: \"$2\" did not appear in $1:" >&2
  tail -5 "$1" >&2
  return 1
}

"$bin/tools/OxPolicyServer/OxPolicyServer" --listen "$policy" --db policy.db --seed seed.txt >policy.log 2>&1 &
pids+=($!)
wait_for policy.log "listening on" 20

# The agent's standard input stays open (a fifo held by this script), so that only
# Ctrl-C, or the end of this script, stops it.
rm -f agent.in && mkfifo agent.in
exec 3<>agent.in
"$bin/dev/NIM/NimDcAgent/app/NimDcAgent" -c "$policy" <agent.in >agent.log 2>&1 &
pids+=($!)
wait_for agent.log "Agent link listening on port" 60
port=$(sed -n 's/.*Agent link listening on port \([0-9]*\).*/\1/p' agent.log | tail -1)
grep '^Network:' agent.log || true
echo "agent link on port $port; edit $run/network.json to add a logon (see README); Ctrl-C stops"

# The identification service: the agent is listed in the configuration service, and
# lumohost loads libLumoService.so, which connects to it and answers lumo-query.
"$bin/tools/oxconfig/oxconfig" --server "$policy" agent add 127.0.0.1 "$port" >/dev/null 2>&1 || true
"$bin/tools/lumohost/lumohost" --server "$policy" --library "$bin/lib/LumoService/libLumoService.so" \
  >lumohost.log 2>&1 &
pids+=($!)
wait_for lumohost.log "lumohost ready" 30

# The table: one line per address, redrawn on every change. Each address shows the entry
# the service would answer with: LOGON, RADIUS, NDS, a workstation poll that found a
# user, then DC.
declare -A user seen
order=()
types=(LOGON RADIUS NDS DC WKSPOLLING)
answer() {  # address -> "USER TYPE" or nothing
  local t
  for t in 0 1 2 4 3; do
    if [[ -n ${user[$1|$t]:-} ]]; then echo "${user[$1|$t]} ${types[$t]}"; return; fi
  done
}
draw() {
  [[ -t 1 ]] && printf '\033[H\033[2J'
  printf '%-16s %-28s %s\n' ADDRESS USER TYPE
  local a line
  for a in "${order[@]}"; do
    line=$(answer "$a")
    [[ -n $line ]] && printf '%-16s %-28s %s\n' "$a" "${line% *}" "${line##* }"
  done
  # What the identification service answers for the first address, as a filtering
  # component would ask it.
  if ((${#order[@]})); then
    printf '\nlumo-query user %s -> %s\n' "${order[0]}" \
      "$("$bin/tools/lumo-query/lumo-query" --server "$policy" --timeout 2 user "${order[0]}" 2>&1 || true)"
  fi
  [[ -t 1 ]] || echo --
}
coproc follow { exec "$bin/tools/nimlink/nimlink" follow "127.0.0.1:$port" 2>follow.log; }
pids+=("$follow_PID")
# "add A.B.C.D USER TYPE TIMEOUT TIMESTAMP" (USER may be empty), "remove A.B.C.D TYPE",
# "event TYPE TEXT".
while IFS= read -r record <&"${follow[0]}"; do
  read -r verb rest <<<"$record"
  case $verb in
    add)
      address=${rest%% *}
      fields=${rest#* }            # USER TYPE TIMEOUT TIMESTAMP
      fields=${fields% * *}        # USER TYPE
      type=${fields##* }
      name=${fields% *}
      [[ $fields == *" "* ]] || name=""
      [[ -n $(answer "$address") || -n ${seen[$address]:-} ]] || order+=("$address")
      seen[$address]=1
      user[$address|$type]=$name
      draw
      ;;
    remove)
      read -r address type <<<"$rest"
      user[$address|$type]=""
      draw
      ;;
    event) echo "$record" ;;
  esac
done

#!/usr/bin/env bash
# Starts the report schedule page on this machine (loopback only) and prints its
# address and a cookie to log on with. Ctrl-C stops everything.
#   bash scripts/webui.sh [USER]      (default user: DOMAIN\alice, an administrator)
set -euo pipefail
cd "$(dirname "$0")/.."
user=${1:-'DOMAIN\alice'}
WEBUI_BUILD=${WEBUI_BUILD:-build}
[[ -x "$WEBUI_BUILD/src/dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxCgiVantrelSchedule" ]] ||
  { echo "webui: build first (cmake -S . -B build -G Ninja && cmake --build build)"; exit 1; }
source scripts/webui-stack.sh
trap webui_stop EXIT
trap "exit 130" INT TERM
webui_start
oxconfig=("$WEBUI_BUILD/src/tools/oxconfig/oxconfig" --server "$WEBUI_POLICY")
"${oxconfig[@]}" role set "$user" 1
"${oxconfig[@]}" set "/OxlumenReporter/UserData/$user/EmailAddr" "alice@example.org"
cookie=$("$WEBUI_BUILD/src/tools/oxwebcookie/oxwebcookie" "$user")
cat <<TEXT
Report schedule page:  $WEBUI_URL?Page=Refresh
New job from a report: $WEBUI_URL  (POST the reporting tool's form, or open it directly)
Log on as $user by setting this cookie for 127.0.0.1 (browser console):
  document.cookie = "UserName=$cookie; path=/"
or: curl -b 'UserName=$cookie' '$WEBUI_URL?Page=Refresh'
Policy server: $WEBUI_POLICY  (oxconfig --server $WEBUI_POLICY jobs | audit | job status NAME N)
Press Ctrl-C to stop.
TEXT
wait

#!/usr/bin/env bash
# The browser tests of the report schedule page: lighttpd + OxPolicyServer on
# loopback, Playwright (npm playwright-core) driving the system's chromium.
#   bash scripts/webui-test.sh [BUILD_DIR]     (default: build)
# Screenshots of every page go to BUILD_DIR/webui-screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export WEBUI_BUILD=$(cd "${1:-build}" && pwd)
tests=src/dev/WebUI/VantrelCgi/tests
(cd "$tests" && npm ci --no-audit --no-fund --loglevel=error)
source scripts/webui-stack.sh
trap webui_stop EXIT
trap "exit 130" INT TERM
webui_start

oxconfig=("$WEBUI_BUILD/src/tools/oxconfig/oxconfig" --server "$WEBUI_POLICY")
cookie="$WEBUI_BUILD/src/tools/oxwebcookie/oxwebcookie"
"${oxconfig[@]}" role set 'DOMAIN\alice' 1
"${oxconfig[@]}" set '/OxlumenReporter/UserData/DOMAIN\alice/EmailAddr' 'alice@example.org'
"${oxconfig[@]}" set '/OxlumenReporter/UserData/DOMAIN\bob/EmailAddr' 'bob@example.org'
"${oxconfig[@]}" set '/OxlumenReporter/UserData/nomail/EmailAddr' ''
bob_job='/OxlumenReporter/Jobs/DOMAIN\bob/20261201000000-000-00000001'
for kv in 'SendFile=Bob&apos;s <i>traffic</i>' JobType=LaunchProgram SchedulePage=RunDaily 'author=DOMAIN\bob' \
          ReportName=Traffic StartDay=1 StartMonth=12 StartYear=2026 StartHour=7 StartMinute=0; do
  "${oxconfig[@]}" set "$bob_job/${kv%%=*}" "${kv#*=}"
done
"${oxconfig[@]}" job add "$bob_job"
"${oxconfig[@]}" audit clear

# The reporting tool's page that sends a user to the schedule page.
cat > "$WEBUI_DIR/www/report.html" <<'HTML'
<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Report</title></head><body>
<h1>Report: web traffic by user</h1>
<form method="post" action="/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe">
<input type="hidden" name="Parameters" value="-r traffic -u all">
<input type="text" name="SendFile" value="traffic">
<input type="hidden" name="RunDir" value="c:\reports">
<input type="hidden" name="selfUrl" value="/Oxlumen/reporter/report.html">
<input type="hidden" name="path" value="/Oxlumen/reporter/report.html">
<input type="hidden" name="rep0" value="report.pl?type=traffic&SendFile=traffic">
<button id="schedule" type="submit">Schedule this report</button>
</form></body></html>
HTML

export WEBUI_BASE="http://127.0.0.1:$WEBUI_PORT" BOB_JOB="$bob_job"
export COOKIE_ALICE=$("$cookie" 'DOMAIN\alice') COOKIE_BOB=$("$cookie" 'DOMAIN\bob') COOKIE_CAROL=$("$cookie" 'DOMAIN\carol')
export OXCONFIG=$(node -e 'console.log(JSON.stringify(process.argv.slice(1)))' "${oxconfig[@]}")
export SCREENSHOT_DIR="$WEBUI_BUILD/webui-screenshots" CHROMIUM=$(command -v chromium)
(cd "$tests" && timeout 170 node --test --test-concurrency=1 schedule.test.mjs)

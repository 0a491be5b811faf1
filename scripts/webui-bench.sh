#!/usr/bin/env bash
# Benchmark of the report schedule page through lighttpd: one job-list request with
# 100 jobs against a static file of the same size from the same server, same run.
#   bash scripts/webui-bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
export WEBUI_BUILD=$(cd "${1:-build}" && pwd) ROUNDS=${2:-200}
seed=$(mktemp)
trap 'rm -f "$seed"' EXIT
for i in $(seq -w 1 100); do
  job="/OxlumenReporter/Jobs/alice/20261201000000-000-000000$i"
  printf '%s\n' "$job/SendFile=Report $i" "$job/JobType=LaunchProgram" "$job/SchedulePage=RunWeekly" \
    "$job/author=alice" "$job/StartDay=1" "$job/StartMonth=12" "$job/StartYear=2026" "$job/StartHour=6" \
    "$job/StartMinute=30" >> "$seed"
done
export WEBUI_SEED=$seed
source scripts/webui-stack.sh
trap 'webui_stop; rm -f "$seed"' EXIT
trap "exit 130" INT TERM
webui_start
oxconfig=("$WEBUI_BUILD/src/tools/oxconfig/oxconfig" --server "$WEBUI_POLICY")
for i in $(seq -w 1 100); do "${oxconfig[@]}" job add "/OxlumenReporter/Jobs/alice/20261201000000-000-000000$i"; done
export COOKIE=$("$WEBUI_BUILD/src/tools/oxwebcookie/oxwebcookie" alice) WEBUI_BASE="http://127.0.0.1:$WEBUI_PORT"
size=$(curl -s -b "UserName=$COOKIE" "$WEBUI_URL?Page=Refresh" | wc -c)
head -c "$size" /dev/zero | tr '\0' 'x' > "$WEBUI_DIR/www/same-size.html"
export STATIC_PATH=/same-size.html
tests=src/dev/WebUI/VantrelCgi/tests
(cd "$tests" && { [[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error; } && node bench.mjs)

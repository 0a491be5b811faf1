# Sourced by scripts/webui.sh and the browser-test stage: starts the report schedule
# page's server stack on loopback — OxPolicyServer on a fresh database and lighttpd
# (mod_cgi) with the CGI program at /Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe — in a
# temporary folder. The caller sets a trap that calls webui_stop.
#
# In: WEBUI_BUILD (the build folder), WEBUI_SEED (optional seed file of the policy
# server). Out: WEBUI_DIR, WEBUI_PORT, WEBUI_POLICY
# (host:port of the policy server), WEBUI_URL, OX_CGI_COOKIE_KEY_FILE (exported).

webui_free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();});'
}

webui_stop() {
  [[ -n "${WEBUI_LIGHTTPD_PID:-}" ]] && kill "$WEBUI_LIGHTTPD_PID" 2>/dev/null && wait "$WEBUI_LIGHTTPD_PID" 2>/dev/null
  [[ -n "${WEBUI_POLICY_PID:-}" ]] && kill "$WEBUI_POLICY_PID" 2>/dev/null && wait "$WEBUI_POLICY_PID" 2>/dev/null
  WEBUI_LIGHTTPD_PID="" WEBUI_POLICY_PID=""
  [[ -n "${WEBUI_DIR:-}" && -z "${WEBUI_KEEP:-}" ]] && rm -rf "$WEBUI_DIR"
  return 0
}

webui_start() {
  local root build lighttpd_bin
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$(cd "${WEBUI_BUILD:-$root/build}" && pwd)
  lighttpd_bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)
  WEBUI_DIR=$(mktemp -d /tmp/oxwebui.XXXXXX)
  mkdir -p "$WEBUI_DIR/www"
  # The deployment's cookie key: 32 random bytes as hex, readable by the owner only.
  (umask 077 && od -An -tx1 -N32 /dev/urandom | tr -d ' \n' > "$WEBUI_DIR/cookie.key")
  export OX_CGI_COOKIE_KEY_FILE="$WEBUI_DIR/cookie.key"

  local seed=()
  [[ -n "${WEBUI_SEED:-}" ]] && seed=(--seed "$WEBUI_SEED")
  "$build/src/tools/OxPolicyServer/OxPolicyServer" --listen 127.0.0.1:0 --db "$WEBUI_DIR/policy.db" "${seed[@]}" \
    > "$WEBUI_DIR/policy.log" 2>&1 &
  WEBUI_POLICY_PID=$!
  local i
  for i in $(seq 100); do
    WEBUI_POLICY=$(grep -o 'listening on [0-9.:]*' "$WEBUI_DIR/policy.log" | awk '{print $3}' || true)
    [[ -n "$WEBUI_POLICY" ]] && break
    sleep 0.1
  done
  [[ -n "$WEBUI_POLICY" ]] || { echo "webui: OxPolicyServer did not start"; cat "$WEBUI_DIR/policy.log"; return 1; }

  WEBUI_PORT=$(webui_free_port)
  local html="$root/src/dev/WebUI/VantrelCgi/Html"
  cat > "$WEBUI_DIR/lighttpd.conf" <<CONF
server.modules = ("mod_access", "mod_alias", "mod_setenv", "mod_cgi")
server.document-root = "$WEBUI_DIR/www"
server.bind = "127.0.0.1"
server.port = $WEBUI_PORT
server.errorlog = "$WEBUI_DIR/lighttpd.error.log"
server.max-request-size = 512
server.max-connections = 256
server.max-read-idle = 20
server.max-write-idle = 60
mimetype.assign = (".gif" => "image/gif", ".css" => "text/css", ".html" => "text/html; charset=utf-8")
alias.url = (
  "/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe" => "$build/src/dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxCgiVantrelSchedule",
  "/Oxlumen/common/images/" => "$html/images/",
  "/Oxlumen/common/vantrel.css" => "$html/vantrel.css",
)
\$HTTP["url"] =~ "^/Oxlumen/cgi-bin/" { cgi.assign = ("" => "") }
setenv.add-environment = (
  "OX_CGI_TEMPLATE_DIR" => "$root/src/dev/WebUI",
  "OX_CGI_SESSION_DB" => "$WEBUI_DIR/sessions.db",
  "OX_CGI_COOKIE_KEY_FILE" => "$WEBUI_DIR/cookie.key",
  "OX_POLICY_SERVER" => "$WEBUI_POLICY",
)
CONF
  "$lighttpd_bin" -D -f "$WEBUI_DIR/lighttpd.conf" > "$WEBUI_DIR/lighttpd.log" 2>&1 &
  WEBUI_LIGHTTPD_PID=$!
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$WEBUI_PORT") 2>/dev/null && break
    sleep 0.1
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$WEBUI_PORT") 2>/dev/null ||
    { echo "webui: lighttpd did not start"; cat "$WEBUI_DIR/lighttpd.log" "$WEBUI_DIR/lighttpd.error.log"; return 1; }
  WEBUI_URL="http://127.0.0.1:$WEBUI_PORT/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe"
  export WEBUI_DIR WEBUI_PORT WEBUI_POLICY WEBUI_URL
}

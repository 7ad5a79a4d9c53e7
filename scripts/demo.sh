#!/usr/bin/env bash
# The README's main job: starts the local Brindlemoor demo service, signs bm in through the browser
# and runs every command against it, showing each command and what it prints.
#
# With a display, bm opens your browser and you click Approve. Without one (or with
# DEMO_UNATTENDED=1) a stand-in browser answers the sign-in page, so the demo runs on its own.
# BM overrides the binary (default build/release/cli/bm).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bm=${BM:-$root/build/release/cli/bm}
[ -x "$bm" ] || { echo "demo: $bm is missing; run make release first" >&2; exit 1; }

node_dir=$("$root/devserver/setup.sh")
export PATH="$node_dir:$PATH"

work=$(mktemp -d "${TMPDIR:-/tmp}/bm-demo.XXXXXX")
server_pid=
stop_service() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_service; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "${DEMO_UNATTENDED:-}" = 1 ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; } ||
   ! command -v xdg-open >/dev/null; then
  unattended=1
else
  unattended=0
fi

service_env=()
if [ "$unattended" = 1 ]; then
  service_env+=(DEMO_AUTO_APPROVE=1)
  # bm opens the sign-in page with xdg-open; the stand-in comes first on PATH.
  export PATH="$root/devserver/fake-browser:$PATH"
fi

# shellcheck source=../devserver/start.sh
. "$root/devserver/start.sh"
demo_service_start "$work/service" "${service_env[@]+"${service_env[@]}"}" || exit 1
server_pid=$DEMO_SERVICE_PID
endpoint=$DEMO_SERVICE_ENDPOINT

export BM_MCP_ENDPOINT=$endpoint
export LOCALAPPDATA=$work/appdata
unset BM_MCP_ACCESS_TOKEN
mkdir -p "$LOCALAPPDATA"

echo "Demo service: $endpoint (invented people only)"
echo "Credentials for this run are kept in $LOCALAPPDATA and removed at the end."
if [ "$unattended" = 1 ]; then
  echo "No browser to open here: a stand-in browser approves the sign-in."
else
  echo "bm login opens your browser: click Approve on the Brindlemoor page."
fi

# Runs bm with the given arguments, shows the command line and its outputs, keeps stdout in $work/out.
step() {
  local line='$ bm' arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=@-]+$ ]]; then line+=" $arg"; else line+=" '${arg//\'/\'\\\'\'}'"; fi
  done
  printf '\n%s\n' "$line"
  local status=0
  "$bm" "$@" >"$work/out" || status=$?
  cat "$work/out"
  if [ "$status" -ne 0 ]; then
    echo "demo: bm $1 failed with exit status $status" >&2
    exit 1
  fi
}

# Prints one value picked out of the JSON in $work/out by a JavaScript expression over `d`.
pick() {
  node -e 'const d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
           const v = (new Function("d", "return " + process.argv[2]))(d);
           if (typeof v !== "string" || v === "") process.exit(1);
           process.stdout.write(v);' "$work/out" "$1"
}

step login
step whoami
step parse 'Jane in Paris'
step search --name Jane
report_id=$(pick 'd.report_id') || { echo "demo: no report_id in the search result" >&2; exit 1; }
step search --report-id "$report_id" --location Paris
handle=$(pick 'd.cards[0].handle') || { echo "demo: no handle in the refined search" >&2; exit 1; }
step search status "$report_id"
step lookup "$handle"
step --json whoami

echo
echo "Demo complete: signed in, searched once (one search of the quota spent), refined for free."

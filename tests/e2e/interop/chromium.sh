#!/usr/bin/env bash
# bm login with a real browser: headless Chromium opens the local sign-in page, is sent on to the
# demo service (which approves at once) and back to the callback page with the cookie it was given,
# as a person's browser is. Then a command runs with the saved sign-in.
# Usage: chromium.sh PATH_TO_BM. Skipped (exit 77) when Chromium is not installed.
set -uo pipefail

bm=$(realpath "${1:?usage: chromium.sh PATH_TO_BM}")
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

CHROMIUM=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$CHROMIUM" ]; then
  echo "SKIP: Chromium is not installed (scripts/install-deps.sh installs the chromium package)" >&2
  exit 77
fi
export CHROMIUM
prepare_node

start_service svc DEMO_AUTO_APPROVE=1 -- --mode sse
export BM_MCP_ENDPOINT=$svc_endpoint
export LOCALAPPDATA=$work/appdata
export CHROMIUM_PAGE=$work/page.html
export PATH="$root/tests/e2e/interop/chromium-browser:$PATH"
unset BM_MCP_ACCESS_TOKEN BM_TOKEN
mkdir -p "$LOCALAPPDATA"
echo "# headless Chromium, service $svc_endpoint"

run_bm login
check "login with Chromium exits 0" test "$status" = 0
check "login says the authorization was saved" stderr_has "Authorization saved for this endpoint."

# bm may finish before Chromium has written out the page it shows.
for _ in $(seq 1 300); do
  [ -e "$CHROMIUM_PAGE" ] && break
  sleep 0.1
done
check "Chromium ended on the received page" grep -qF "<h1 id=\"status\">Authorization received</h1>" "$CHROMIUM_PAGE"
if [ "$failed" -ne 0 ]; then
  echo "  Chromium's messages:"
  sed 's/^/  chromium| /' "$CHROMIUM_PAGE.log" 2>/dev/null | grep -v dbus | tail -20
fi

run_bm whoami
check "the saved sign-in works" json "$work/stdout" 'd.account.id === "acct-demo-0001"'

finish

#!/usr/bin/env bash
# bm.exe under Wine signs in to the demo service: ShellExecuteW hands the sign-in page to Wine's
# winebrowser, which runs xdg-open from the Unix PATH, here the curl stand-in browser. Then a
# command runs with the saved sign-in, which Windows' data protection (Wine's) must read back.
# Usage: wine-login.sh PATH_TO_BM_EXE PATH_TO_WINE_RUN --prefix WINE_PREFIX (the build's emulator)
set -uo pipefail

usage="usage: wine-login.sh BM_EXE WINE_RUN --prefix WINE_PREFIX"
bm_exe=$(realpath "${1:?$usage}")
wine_run=$(realpath "${2:?$usage}")
[ "${3:-}" = --prefix ] || { echo "$usage" >&2; exit 2; }
prefix=$(realpath -m "${4:?$usage}")
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
prepare_node

# run_bm runs "$bm": here a wrapper that starts bm.exe in the build's Wine prefix.
bm=$work/bm
printf '#!/bin/sh\nexec "%s" --prefix "%s" "%s" "$@"\n' "$wine_run" "$prefix" "$bm_exe" >"$bm"
chmod +x "$bm"

# Wine sets LOCALAPPDATA from the prefix's user profile, whatever the environment says; the
# record is found there, and removed at the end (each run has an endpoint, and a file, of its own).
store_dir=$prefix/drive_c/users/$(id -un)/AppData/Local/brindlemoor/cli
stored_records() { find "$store_dir" -maxdepth 1 -name '*.json' -newer "$work/started" 2>/dev/null; }
forget_records() {
  stored_records | while read -r record; do rm -f "$record" "$record".*; done
  cleanup
}
trap forget_records EXIT

start_service svc DEMO_AUTO_APPROVE=1 -- --mode sse
export BM_MCP_ENDPOINT=$svc_endpoint
export FAKE_BROWSER_LOG=$work/browser.log
export PATH="$root/devserver/fake-browser:$PATH"
unset BM_MCP_ACCESS_TOKEN BM_TOKEN
touch "$work/started"
echo "# bm.exe under Wine, service $svc_endpoint"

run_bm login
check "login exits 0 and prints {authorized: true}" json "$work/stdout" 'd.authorized === true && Object.keys(d).length === 1'
[ "$status" = 0 ] || { fail "bm login exits 0"; bail_out "no sign-in, so no command can run"; }
check "login says the authorization was saved" stderr_has "Authorization saved for this endpoint."
check "the browser was sent to the local /login page once" \
  test "$(grep -cE '^open http://127\.0\.0\.1:[0-9]+/login$' "$work/browser.log" 2>/dev/null)" = 1
check "one record was stored under the profile's LOCALAPPDATA" test "$(stored_records | wc -l)" = 1
check "the record is protected, not plain JSON" bash -c '! grep -q access_token "$0"' "$(stored_records | head -1)"

run_bm whoami
check "whoami with the saved sign-in exits 0" test "$status" = 0
check "the saved sign-in works" json "$work/stdout" 'd.account.id === "acct-demo-0001"'

finish

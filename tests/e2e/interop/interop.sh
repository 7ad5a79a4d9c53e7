#!/usr/bin/env bash
# The built bm against the demo service in one transport mode: browser sign-in, every command in
# text and --json output, the traffic each invocation makes, one refresh of an expired token, and refusals.
# Usage: interop.sh sse|json|stateless PATH_TO_BM [EMULATOR...]
#   EMULATOR: for bm.exe, the build's Wine runner and its prefix (WINE_RUN --prefix PREFIX)
set -uo pipefail

usage="usage: interop.sh sse|json|stateless PATH_TO_BM [WINE_RUN --prefix PREFIX]"
mode=${1:?$usage}
bm=$(realpath "${2:?$usage}")
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
prepare_node

start_service svc DEMO_AUTO_APPROVE=1 -- --mode "$mode"
export BM_MCP_ENDPOINT=$svc_endpoint
export LOCALAPPDATA=$work/appdata
export FAKE_BROWSER_LOG=$work/browser.log
export PATH="$root/devserver/fake-browser:$PATH"
unset BM_MCP_ACCESS_TOKEN BM_TOKEN
mkdir -p "$LOCALAPPDATA"
if [ $# -gt 2 ]; then run_under_wine "$bm" "${@:3}"; else credentials_in "$LOCALAPPDATA"; fi
echo "# mode $mode, service $svc_endpoint"

# --- sign-in -------------------------------------------------------------------------------------
run_bm login
check "login exits 0 and prints {authorized: true}" json "$work/stdout" 'd.authorized === true && Object.keys(d).length === 1'
[ "$status" = 0 ] || { fail "bm login exits 0"; bail_out "no sign-in, so no command can run"; }
check "login says the authorization was saved" stderr_has "Authorization saved for this endpoint."
check "login names the local sign-in page" grep -qE 'visit http://127\.0\.0\.1:[0-9]+/login on this computer' "$work/stderr"
check "the browser was sent to the local /login page once" \
  test "$(grep -cE '^open http://127\.0\.0\.1:[0-9]+/login$' "$work/browser.log" 2>/dev/null)" = 1
check "no token or code reaches the terminal" bash -c '! grep -qE "bmdemo_|code=" "$0" "$1"' "$work/stdout" "$work/stderr"
check "one record was stored under LOCALAPPDATA" test "$(stored_records | wc -l)" = 1
check "the record is protected, not plain JSON" bash -c '! grep -q access_token "$0"' "$(stored_records | head -1)"
counters "$svc_origin"
check "sign-in registered one client and exchanged one code" json "$work/counters.json" \
  'd.registrations === 1 && d.codeExchanges === 1 && d.tokenRequests.authorization_code === 1'
curl --silent --noproxy '*' -X POST "$svc_origin/debug/reset" >/dev/null

# --- every command, both output modes --------------------------------------------------------------
calls=0
# tool_case OUTPUT TOOL EXPR ARGS...: bm ARGS must exit 0 and print the result; EXPR tests it as `d`.
tool_case() {
  local output=$1 tool=$2 expr=$3
  shift 3
  calls=$((calls + 1))
  if [ "$output" = json ]; then run_bm --json "$@"; else run_bm "$@"; fi
  local name="$output: bm $*"
  if [ "$status" -ne 0 ]; then
    fail "$name exits 0"
    return 1
  fi
  if [ "$output" = json ]; then
    check "$name prints one envelope line" json "$work/stdout" \
      "d.tool === '$tool' && d.ok === true && ((d) => $expr)(d.result)"
    check "$name: the envelope is one line" test "$(wc -l <"$work/stdout")" = 1
    json_value "$work/stdout" 'd.result' >"$work/result.json"
  else
    check "$name prints the result" json "$work/stdout" "$expr"
    check "$name: the result is indented by two spaces" grep -qE '^  "' "$work/stdout"
    cp "$work/stdout" "$work/result.json"
  fi
}

for output in text json; do
  tool_case "$output" whoami 'd.canSearch === true && d.account.id === "acct-demo-0001"' whoami
  tool_case "$output" parse_query 'd.fields.name === "Jane" && d.fields.location === "Paris"' parse 'Jane in Paris'
  tool_case "$output" search_people 'd.search === "new" && d.charged === true && /^rpt_/.test(d.report_id)' \
    search --name Jane
  check "$output: a NEW search announces that it spends quota" \
    stderr_has "NEW search: spends one search of your quota. Use --report-id to refine an existing search."
  rid=$(json_value "$work/result.json" 'd.report_id')
  tool_case "$output" search_people "d.search === 'refinement' && d.charged === false && d.report_id === '$rid' && d.asked.length > 0" \
    search --report-id "$rid" --location Paris
  check "$output: a refinement is announced as such" stderr_has "Refining the existing search."
  handle=$(json_value "$work/result.json" 'd.cards[0].handle')
  tool_case "$output" report_status "d.report_id === '$rid' && d.status === 'ready' && d.refinements === 1" \
    search status "$rid"
  tool_case "$output" lookup_handle "d.found === true && d.handle === '$handle'" lookup "$handle"
  check "$output: lookup warns that existence is not identity" \
    stderr_has "A handle's existence does not establish the person's identity."
done

# --- error results ------------------------------------------------------------------------------
calls=$((calls + 1))
run_bm search --report-id rpt_missing --location Paris
check "an unknown report id is a tool error: exit 5, nothing on stdout" \
  bash -c '[ "$0" = 5 ] && [ ! -s "$1" ]' "$status" "$work/stdout"
check "the tool error and the no-repeat advice go to stderr" \
  bash -c 'grep -qF unknown_report_id "$0" && grep -qF "Do not automatically repeat a NEW search" "$0"' "$work/stderr"

calls=$((calls + 1))
run_bm --json search --name simulate-outcome-unknown
check "an outcome_unknown error result exits 6 with nothing on stdout" \
  bash -c '[ "$0" = 6 ] && [ ! -s "$1" ]' "$status" "$work/stdout"

# --- what went over the wire --------------------------------------------------------------------
counters "$svc_origin"
check "exactly one tools/call per invocation ($calls)" json "$work/counters.json" "d.mcp['tools/call'] === $calls"
if [ "$mode" = stateless ]; then
  check "no GET stream and no DELETE without a session" json "$work/counters.json" 'd.gets === 0 && d.deletes === 0'
else
  check "one handshake per invocation, each session closed by one DELETE, no GET stream" json "$work/counters.json" \
    "d.mcp.initialize === $calls && d.sessionsOpened === $calls && d.deletes === $calls && d.gets === 0"
fi
check "no refresh while the token is valid" json "$work/counters.json" 'd.tokenRequests.refresh_token === 0'

# --- an expired access token is refreshed exactly once -------------------------------------------
# Tokens count as expired 10 seconds before their end, so an 11-second token is stale almost at once.
curl --silent --noproxy '*' -X POST "$svc_origin/debug/token-ttl?seconds=11" >/dev/null
run_bm login
check "a second login succeeds" test "$status" = 0
curl --silent --noproxy '*' -X POST "$svc_origin/debug/token-ttl?seconds=3600" >/dev/null
sleep 2
counters "$svc_origin"
refreshes=$(json_value "$work/counters.json" 'd.tokenRequests.refresh_token')
run_bm whoami
check "with an expired token, whoami still succeeds" test "$status" = 0
counters "$svc_origin"
check "the expired token was refreshed once" json "$work/counters.json" \
  "d.tokenRequests.refresh_token === $refreshes + 1 && d.refreshGrants === $refreshes + 1"
run_bm whoami
check "the refreshed token is used as it is" test "$status" = 0
counters "$svc_origin"
check "no second refresh" json "$work/counters.json" "d.tokenRequests.refresh_token === $refreshes + 1"

# --- a token the service does not know --------------------------------------------------------
for args in "whoami" "--json search --name Jane"; do
  # shellcheck disable=SC2086
  BM_MCP_ACCESS_TOKEN=bogus run_bm $args
  check "bm $args with a bogus token exits 3 with nothing on stdout" \
    bash -c '[ "$0" = 3 ] && [ ! -s "$1" ]' "$status" "$work/stdout"
  check "bm $args with a bogus token: the report line starts with the authorization-refused text" \
    bash -c '[ "$(tail -n 1 "$0" | head -c 41)" = "MCP authorization refused; run bm login. " ]' "$work/stderr"
done
# whoami prints no notice, so the refusal is the very start of stderr.
BM_MCP_ACCESS_TOKEN=bogus run_bm whoami
check "bm whoami with a bogus token: stderr starts with the authorization-refused text" \
  bash -c '[ "$(head -c 41 "$0")" = "MCP authorization refused; run bm login. " ]' "$work/stderr"
check "the bogus token is not echoed" bash -c '! grep -q bogus "$0"' "$work/stderr"

# --- the consent page, declined and then approved (one mode is enough) ----------------------------
if [ "$mode" = sse ]; then
  start_service consent -- --mode sse
  export BM_MCP_ENDPOINT=$consent_endpoint
  FAKE_BROWSER_DECISION=deny run_bm login
  check "declining on the consent page: exit 3 with the authorization-unavailable text" \
    bash -c '[ "$0" = 3 ] && grep -qF "Authorization unavailable; run bm login." "$1"' "$status" "$work/stderr"
  run_bm whoami
  check "after a decline nothing is stored for that endpoint" test "$status" = 3
  FAKE_BROWSER_DECISION=approve run_bm login
  check "approving on the consent page signs in" test "$status" = 0
  run_bm whoami
  check "and the next command uses the new credentials" test "$status" = 0
fi

finish

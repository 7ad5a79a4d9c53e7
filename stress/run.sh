#!/usr/bin/env bash
# Crash and race figures, too slow for every test run: kills of a save at random points,
# many processes racing on one expired token, and bm runs against a server that breaks the
# exchange at a random point. Each is a test of the dev build, run here at full size.
# Usage: stress/run.sh [KILLS] [PROCESSES] [BREAKS]   (defaults 1000 20 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-1000} processes=${2:-20} breaks=${3:-1000}

make --no-print-directory build >/dev/null
tests=build/dev/tests
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run() {  # NAME ENV=VALUE BINARY FILTER: runs one test, prints its figure line and the verdict
  local name=$1 setting=$2 binary=$3 filter=$4 out status=0 start=$SECONDS
  out=$(env "$setting" "$binary" --gtest_filter="$filter" 2>&1) || status=$?
  grep -E '^(killed saves|processes racing on an expired token|broken exchanges):' <<<"$out" || true
  if [ "$status" = 0 ]; then
    echo "$name: passed in $((SECONDS - start)) s"
  else
    echo "$name: FAILED"; grep -E 'Failure|Expected|Which is|actual' <<<"$out" | head -40
    return 1
  fi
}

failed=0
run "kills of a save" "BM_STRESS_ROUNDS=$kills" "$tests/auth/auth_credential_store_test" \
    'CredentialStore.AKilledSaveLeavesTheWholeOldOrTheWholeNewRecord' || failed=1
run "race on an expired token" "BM_STRESS_PROCESSES=$processes" \
    "$tests/auth/auth_access_token_test" '*ManyProcessesShareOneRefresh' || failed=1
run "broken exchanges" "BM_STRESS_ROUNDS=$breaks" "$tests/e2e/e2e_bm_test" \
    '*ABreakAnywhereInTheExchange*' || failed=1
exit $failed

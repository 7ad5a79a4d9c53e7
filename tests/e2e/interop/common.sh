# Shared by the interop scripts: node setup, the demo service's life, running bm, and the checks' bookkeeping.
# Source it; it sets `root`, `work` and cleans up on exit.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/bm-interop.XXXXXX")
passed=0
failed=0
service_pids=()

cleanup() {
  for pid in "${service_pids[@]+"${service_pids[@]}"}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Makes node and the service's packages ready, or skips the test (exit 77) when they cannot be
# installed here. CI reaches the npm registry, so there a failed install is a failure, not a skip.
prepare_node() {
  local node_dir
  if ! node_dir=$("$root/devserver/setup.sh" 2>"$work/setup.log"); then
    cat "$work/setup.log" >&2
    if [ -n "${CI:-}" ]; then
      echo "FAIL: the demo service's packages could not be installed" >&2
      exit 1
    fi
    echo "SKIP: the demo service's packages could not be installed (no npm registry?)" >&2
    exit 77
  fi
  export PATH="$node_dir:$PATH"
}

# start_service NAME [ENV=VALUE...] [-- server arguments]: starts the demo service on a free port
# and sets ${NAME}_endpoint and ${NAME}_origin.
start_service() {
  local name=$1
  shift
  # shellcheck source=../../../devserver/start.sh
  . "$root/devserver/start.sh"
  demo_service_start "$work/$name" DEMO_TEST=1 DEMO_QUIET=1 "$@" || {
    echo "FAIL: the demo service did not start" >&2
    exit 1
  }
  service_pids+=("$DEMO_SERVICE_PID")
  local endpoint=$DEMO_SERVICE_ENDPOINT
  printf -v "${name}_endpoint" '%s' "$endpoint"
  printf -v "${name}_origin" '%s' "${endpoint%/mcp}"
}

# run_bm ARGS...: runs bm with the current environment; sets $status, fills $work/stdout and $work/stderr.
run_bm() {
  status=0
  timeout 120 "$bm" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null || status=$?
  last_command="bm $*"
}

pass() { passed=$((passed + 1)); echo "ok - $1"; }

fail() {
  failed=$((failed + 1))
  echo "not ok - $1"
  echo "  after: ${last_command:-}"
  echo "  exit status: ${status:-}"
  sed 's/^/  stdout| /' "$work/stdout" 2>/dev/null | head -40
  sed 's/^/  stderr| /' "$work/stderr" 2>/dev/null | head -20
}

# check NAME CONDITION...: runs the condition (a command) and records the outcome.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

# json FILE EXPR: true when FILE holds one JSON document and the JavaScript EXPR over `d` is truthy.
json() {
  node -e 'const fs = require("fs");
           let d;
           try { d = JSON.parse(fs.readFileSync(process.argv[1], "utf8")); } catch { process.exit(2); }
           process.exit((new Function("d", "return (" + process.argv[2] + ")"))(d) ? 0 : 1);' "$1" "$2"
}

# json_value FILE EXPR: prints the value of EXPR over the JSON in FILE.
json_value() {
  node -e 'let d;
           try { d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); } catch { process.exit(1); }
           const v = (new Function("d", "return (" + process.argv[2] + ")"))(d);
           process.stdout.write(typeof v === "string" ? v : JSON.stringify(v));' "$1" "$2"
}

# counters ORIGIN: fetches the service's request counters into $work/counters.json.
counters() {
  curl --silent --show-error --noproxy '*' "$1/debug/counters" >"$work/counters.json"
}

stderr_has() { grep -qF -- "$1" "$work/stderr"; }
stdout_empty() { [ ! -s "$work/stdout" ]; }

# bail_out REASON: ends the run when the checks after this one could only fail along with it.
bail_out() {
  echo "Bail out! $1"
  finish
  exit 1
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# Where bm keeps its records: `credentials_in LOCALAPPDATA` before the sign-in; `stored_records`
# lists the records written since.
credentials_in() {
  store_dir=$1/brindlemoor/cli
  touch "$work/started"
}
stored_records() { find "$store_dir" -maxdepth 1 -name '*.json' -newer "$work/started" 2>/dev/null; }

# run_under_wine BM_EXE WINE_RUN --prefix PREFIX: from here on run_bm starts BM_EXE through the
# build's emulator (scripts/wine-run.sh) in its Wine prefix. Wine sets LOCALAPPDATA from the
# prefix's user profile, whatever the environment says, so the records are looked for there,
# and those this run made are removed when it ends.
run_under_wine() {
  local bm_exe wine_run prefix
  bm_exe=$(realpath "$1")
  wine_run=$(realpath "$2")
  [ "${3:-}" = --prefix ] || { echo "run_under_wine: BM_EXE WINE_RUN --prefix PREFIX" >&2; exit 2; }
  prefix=$(realpath -m "$4")
  bm=$work/bm
  printf '#!/bin/sh\nexec "%s" --prefix "%s" "%s" "$@"\n' "$wine_run" "$prefix" "$bm_exe" >"$bm"
  chmod +x "$bm"
  credentials_in "$prefix/drive_c/users/$(id -un)/AppData/Local"
  trap 'forget_records; cleanup' EXIT
}
forget_records() { stored_records | while read -r record; do rm -f "$record" "$record".*; done; }

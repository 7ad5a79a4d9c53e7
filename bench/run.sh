#!/usr/bin/env bash
# Times `bm whoami` against the floor (bench/floor.c: the same HTTP requests from plain libcurl) on
# the local demo service, and measures bm's peak memory.
#
# Usage: bench/run.sh [json|sse] [N]     (defaults: json, 30 iterations)
# BM overrides the binary (default build/release/cli/bm, built when missing). BENCH_PORTABLE=1
# uses the fallbacks even where hyperfine and GNU time are installed (a date loop, bench/maxrss.c).
# Each iteration runs every program once, the order reversed every other time, so that drift in the
# service or the machine's load falls on all alike. Prints the medians, the ratio of bm's to the
# floor's and bm's peak RSS; also, for comparison only, bm with its own stored sign-in.
set -euo pipefail

mode=${1:-json}
runs=${2:-30}
case $mode in json | sse) ;; *) echo "usage: bench/run.sh [json|sse] [N]" >&2; exit 2 ;; esac
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "bench: N must be a positive number" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
bm=${BM:-$root/build/release/cli/bm}
kRatioTarget=1.2
kRssTargetKb=$((15 * 1024))

work=$(mktemp -d "${TMPDIR:-/tmp}/bm-bench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the two programs ---------------------------------------------------------------------------
if [ ! -x "$bm" ]; then
  echo "bench: building bm (release)" >&2
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j2 >/dev/null)
fi
cc -O2 -Wall -Wextra -o "$work/floor" "$root/bench/floor.c" -lcurl
floor=$work/floor

# --- the service and a token --------------------------------------------------------------------
node_dir=$("$root/devserver/setup.sh")
# shellcheck source=../devserver/start.sh
. "$root/devserver/start.sh"
PATH="$node_dir:$PATH" demo_service_start "$work/service" DEMO_QUIET=1 DEMO_AUTO_APPROVE=1 \
  -- --mode "$mode" || exit 1
server_pid=$DEMO_SERVICE_PID
endpoint=$DEMO_SERVICE_ENDPOINT
origin=${endpoint%/mcp}

# The sign-in a native client makes (registration, auto-approved PKCE authorization, code exchange),
# done with curl so that both programs get the same bearer token. The token stays in variables.
b64url() { base64 | tr '+/' '-_' | tr -d '=\n'; }
redirect=http://127.0.0.1:53682/callback
registration=$(curl --silent --show-error --noproxy '*' -X POST -H 'Content-Type: application/json' \
  --data "{\"redirect_uris\":[\"$redirect\"],\"token_endpoint_auth_method\":\"none\",
           \"grant_types\":[\"authorization_code\",\"refresh_token\"],\"response_types\":[\"code\"],
           \"client_name\":\"bm bench\",\"scope\":\"search\",\"application_type\":\"native\"}" \
  "$origin/register")
client_id=$(jq -r '.client_id // empty' <<<"$registration")
verifier=$(head -c 32 /dev/urandom | b64url)
challenge=$(printf %s "$verifier" | openssl dgst -sha256 -binary | b64url)
callback=$(curl --silent --show-error --noproxy '*' -o /dev/null -w '%{redirect_url}' -G "$origin/authorize" \
  --data-urlencode "client_id=$client_id" --data-urlencode "code_challenge=$challenge" \
  --data-urlencode code_challenge_method=S256 --data-urlencode "redirect_uri=$redirect" \
  --data-urlencode "resource=$endpoint" --data-urlencode response_type=code \
  --data-urlencode scope=search --data-urlencode state=bench)
code=$(sed -n 's/.*[?&]code=\([^&]*\).*/\1/p' <<<"$callback")
token=$(curl --silent --show-error --noproxy '*' -X POST "$origin/token" \
  --data-urlencode "client_id=$client_id" --data-urlencode "code=$code" \
  --data-urlencode "code_verifier=$verifier" --data-urlencode grant_type=authorization_code \
  --data-urlencode "redirect_uri=$redirect" --data-urlencode "resource=$endpoint" |
  jq -r '.access_token // empty')
unset code verifier callback
if [ -z "$token" ]; then
  echo "bench: the sign-in with the demo service failed" >&2
  exit 1
fi

export BM_MCP_ENDPOINT=$endpoint BM_MCP_ACCESS_TOKEN=$token
# An empty credential folder: with the token set, bm must not need anything a sign-in left behind.
export LOCALAPPDATA=$work/appdata
mkdir -p "$LOCALAPPDATA"

# A third program for the everyday path: bm with its own stored sign-in (no token in the
# environment), made once with `bm login` and the stand-in browser. Not part of the floor
# comparison, which needs both sides to send the same bytes; shown for what the store costs.
stored_appdata=$work/stored
mkdir -p "$stored_appdata"
(
  unset BM_MCP_ACCESS_TOKEN
  export LOCALAPPDATA=$stored_appdata PATH="$root/devserver/fake-browser:$PATH"
  timeout 60 "$bm" login >/dev/null 2>"$work/login.err"
) || { echo "bench: bm login with the stand-in browser failed:" >&2; cat "$work/login.err" >&2; exit 1; }

# The programs, by name: bm (token), floor, stored (bm with its stored sign-in).
run_program() {
  case $1 in
    bm) "$bm" whoami ;;
    floor) "$floor" ;;
    stored) (unset BM_MCP_ACCESS_TOKEN; LOCALAPPDATA=$stored_appdata exec "$bm" whoami) ;;
  esac
}

# Each must work, and give the same account, before any timing means something.
for name in bm floor stored; do
  run_program "$name" >"$work/$name.out" || { echo "bench: $name failed" >&2; exit 1; }
  grep -q acct-demo-0001 "$work/$name.out" || { echo "bench: $name gave an unexpected answer" >&2; exit 1; }
done

# --- timing -------------------------------------------------------------------------------------
# time_once NAME: prints the wall time of one run of the program NAME in milliseconds.
if [ "${BENCH_PORTABLE:-}" != 1 ] && command -v hyperfine >/dev/null; then
  timer="hyperfine (one run per call, no shell)"
  time_once() {
    # hyperfine runs the program with the environment it is given, so the stored case sets it
    # here rather than through a wrapper process that would be timed too.
    local command
    case $1 in
      floor) command=$(printf '%q' "$floor") ;;
      *) command="$(printf '%q' "$bm") whoami" ;;
    esac
    if [ "$1" = stored ]; then
      (unset BM_MCP_ACCESS_TOKEN; LOCALAPPDATA=$stored_appdata hyperfine --shell=none --runs 1 \
        --output=null --style none --export-json "$work/one.json" -- "$command" >/dev/null)
    else
      hyperfine --shell=none --runs 1 --output=null --style none --export-json "$work/one.json" \
        -- "$command" >/dev/null
    fi
    jq '.results[0].times[0] * 1000' "$work/one.json"
  }
else
  timer="date +%s%N around each run"
  time_once() (
    # The environment is set before the clock starts, in this subshell, so no wrapper is timed.
    if [ "$1" = stored ]; then unset BM_MCP_ACCESS_TOKEN; export LOCALAPPDATA=$stored_appdata; fi
    program=("$bm" whoami)
    [ "$1" = floor ] && program=("$floor")
    start=$(date +%s%N)
    "${program[@]}" >/dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e6 }'
  )
fi

# A few untimed runs of each first: the service's first requests are slow while node warms up.
for _ in 1 2 3 4 5; do
  for name in bm floor stored; do run_program "$name" >/dev/null; done
done

programs=(bm floor stored)
for name in "${programs[@]}"; do : >"$work/$name.ms"; done
for i in $(seq 1 "$runs"); do
  # Forward on odd iterations, backward on even ones: no program always runs right after another.
  if [ $((i % 2)) -eq 1 ]; then order=(bm floor stored); else order=(stored floor bm); fi
  for name in "${order[@]}"; do time_once "$name" >>"$work/$name.ms"; done
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bm_median=$(median "$work/bm.ms")
floor_median=$(median "$work/floor.ms")
stored_median=$(median "$work/stored.ms")
ratio=$(awk -v a="$bm_median" -v b="$floor_median" 'BEGIN { printf "%.2f", a / b }')
stored_ratio=$(awk -v a="$stored_median" -v b="$floor_median" 'BEGIN { printf "%.2f", a / b }')

# --- peak memory --------------------------------------------------------------------------------
# peak_kb PROGRAM...: the largest max RSS (KiB) over five runs.
if [ "${BENCH_PORTABLE:-}" != 1 ] && [ -x /usr/bin/time ]; then
  rss_tool="/usr/bin/time -f %M"
  peak_kb() {
    local peak=0 kb
    for _ in 1 2 3 4 5; do
      kb=$(/usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null && cat "$work/rss")
      [ "$kb" -gt "$peak" ] && peak=$kb
    done
    echo "$peak"
  }
else
  rss_tool="getrusage(RUSAGE_CHILDREN) in bench/maxrss.c"
  cc -O2 -o "$work/maxrss" "$root/bench/maxrss.c"
  peak_kb() {
    local peak=0 kb
    for _ in 1 2 3 4 5; do
      kb=$("$work/maxrss" "$@" 2>&1 >/dev/null | tail -1)
      [ "$kb" -gt "$peak" ] && peak=$kb
    done
    echo "$peak"
  }
fi
bm_kb=$(peak_kb "$bm" whoami)
floor_kb=$(peak_kb "$floor")
stored_kb=$(unset BM_MCP_ACCESS_TOKEN; LOCALAPPDATA=$stored_appdata peak_kb "$bm" whoami)

# --- report -------------------------------------------------------------------------------------
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }
ratio_ok=$(awk -v r="$ratio" -v t="$kRatioTarget" 'BEGIN { print (r <= t) ? 1 : 0 }')
rss_ok=$([ "$bm_kb" -lt "$kRssTargetKb" ] && echo 1 || echo 0)

cat <<EOF
bm whoami against the demo service ($mode mode), $runs alternating runs each; timer: $timer
  bm whoami  median $(printf '%8.1f' "$bm_median") ms
  floor      median $(printf '%8.1f' "$floor_median") ms
  ratio      ${ratio}x   (target <= ${kRatioTarget}x: $(verdict "$ratio_ok"))
  bm whoami with its stored sign-in: median $(printf '%.1f' "$stored_median") ms, ${stored_ratio}x the floor
peak RSS over 5 runs ($rss_tool)
  bm whoami  $((bm_kb / 1024)).$(((bm_kb % 1024) * 10 / 1024)) MiB ($bm_kb KiB)   (target < 15 MiB: $(verdict "$rss_ok"))
  floor      $((floor_kb / 1024)).$(((floor_kb % 1024) * 10 / 1024)) MiB ($floor_kb KiB)
  bm whoami with its stored sign-in: $((stored_kb / 1024)).$(((stored_kb % 1024) * 10 / 1024)) MiB ($stored_kb KiB)
EOF

#!/usr/bin/env bash
# Large results: times `bm whoami` (indented and --json output) and measures its peak RSS against
# the floor (bench/floor.c, the same requests from plain libcurl, the answer read and written out
# unparsed) for tool results of 1, 4 and about 16 MiB, in several shapes, from a loopback server
# of the bench's own (bench/large_server.py).
#
# Usage: bench/large.sh [json|sse] [RUNS] [SHAPES...]
#   defaults: json, 5 runs (the median is kept), every shape
# BM overrides the binary (default build/release/cli/bm, built when missing).
set -euo pipefail

mode=${1:-json}
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(objects empty-arrays zeros escapes deep)
case $mode in json | sse) ;; *) echo "usage: bench/large.sh [json|sse] [RUNS] [SHAPES...]" >&2; exit 2 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
bm=${BM:-$root/build/release/cli/bm}
work=$(mktemp -d "${TMPDIR:-/tmp}/bm-large.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT

if [ ! -x "$bm" ]; then
  echo "bench: building bm (release)" >&2
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j2 >/dev/null)
fi
cc -O2 -Wall -Wextra -o "$work/floor" "$root/bench/floor.c" -lcurl

# Median wall time in milliseconds of RUNS runs of a command, its output discarded.
median_ms() {
  local times=() i start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

# Peak RSS in MiB (one decimal) of one run.
peak_mib() {
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || true
  awk '{ kb = $1 } END { printf "%.1f", kb / 1024 }' "$work/rss"
}

printf '| shape | MiB | floor ms | bm ms | ratio | bm --json ms | ratio | floor RSS | bm RSS | bm --json RSS | RSS target |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
for shape in "${shapes[@]}"; do
  for size in 1 4 15.9; do
    python3 "$root/bench/large_server.py" "$shape" "$size" "$mode" >"$work/port" &
    server_pid=$!
    for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
    port=$(head -1 "$work/port")
    export BM_MCP_ENDPOINT=http://127.0.0.1:$port/mcp BM_MCP_ACCESS_TOKEN=bench LOCALAPPDATA=$work/empty
    bytes=$("$work/floor" | wc -c)
    floor_ms=$(median_ms "$work/floor")
    bm_ms=$(median_ms "$bm" whoami)
    json_ms=$(median_ms "$bm" --json whoami)
    floor_rss=$(peak_mib "$work/floor")
    bm_rss=$(peak_mib "$bm" whoami)
    json_rss=$(peak_mib "$bm" --json whoami)
    target=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", 3 * b / 1048576 + 15 }')
    awk -v s="$shape" -v mb="$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }')" \
      -v f="$floor_ms" -v b="$bm_ms" -v j="$json_ms" -v fr="$floor_rss" -v br="$bm_rss" \
      -v jr="$json_rss" -v t="$target" 'BEGIN {
        printf "| %s | %s | %d | %d | %.2fx | %d | %.2fx | %s | %s | %s | %s |\n",
          s, mb, f, b, b / (f ? f : 1), j, j / (f ? f : 1), fr, br, jr, t }'
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
    rm -f "$work/port"
  done
done

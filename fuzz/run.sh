#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", build/fuzz) and runs them under ASan+UBSan.
#
#   fuzz/run.sh [TARGET|all] [SECONDS]   fuzz TARGET (or every target, one after the other)
#                                        for SECONDS each (default 60); the working corpus
#                                        grows in build/fuzz/corpus/TARGET, findings land in
#                                        build/fuzz/findings/
#   fuzz/run.sh replay [SECONDS]         every input of fuzz/corpus once, then a short run of
#                                        each target (default 4 s); fails on any finding
#
# Fuzzing runs at the lowest CPU priority so that builds on the same machine keep theirs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
targets=(command input_args json sse url credentials request_head oauth duration)

mode=${1:-all}
case "$mode" in
  replay) seconds=${2:-4}; selected=("${targets[@]}") ;;
  all) seconds=${2:-60}; selected=("${targets[@]}") ;;
  *)
    [[ " ${targets[*]} " == *" $mode "* ]] || { echo "unknown target $mode (${targets[*]})" >&2; exit 2; }
    seconds=${2:-60}; selected=("$mode") ;;
esac

# BM_FUZZ_NO_BUILD=1 uses the targets as built, e.g. for several runs side by side.
if [ "${BM_FUZZ_NO_BUILD:-}" != 1 ]; then
  (cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j"${BM_FUZZ_JOBS:-2}" >/dev/null)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/findings"
status=0
for target in "${selected[@]}"; do
  seeds=$root/fuzz/corpus/$target
  if [ "$mode" = replay ]; then
    work=$(mktemp -d)
  else
    work=$build/corpus/$target
    mkdir -p "$work"
  fi
  log=$build/findings/$target.log
  set +e
  nice -n 19 "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  [ "$mode" = replay ] && rm -rf "$work"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  if [ "$rc" -ne 0 ]; then
    echo "$target: FAILED (see $log)"
    grep -m3 -E 'property failed|ERROR|SUMMARY' "$log" | sed 's/^/  /'
    status=1
  else
    echo "$target: ${runs:-?} executions in ${took:-?} s ($(( ${runs:-0} / (${took:-1} > 0 ? ${took:-1} : 1) )) exec/s)"
  fi
done
exit $status

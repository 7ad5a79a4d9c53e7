# Sourced by scripts that need the demo service. Defines:
#   demo_service_start OUT_PREFIX [ENV=VALUE...] [-- server arguments]
# which starts the service on a free loopback port, writes its stdout and stderr to
# OUT_PREFIX.out and OUT_PREFIX.log, waits up to 30 s for its "listening <url>" line and sets
# DEMO_SERVICE_PID and DEMO_SERVICE_ENDPOINT. On failure it prints the service's log and
# returns 1. Node must already be on PATH (devserver/setup.sh prints its directory).

demo_service_start() {
  local prefix=$1
  shift
  local envs=() args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  [ "${1:-}" = -- ] && shift
  args=("$@")
  local here
  here=$(dirname "${BASH_SOURCE[0]}")
  env "${envs[@]+"${envs[@]}"}" node "$here/server.mjs" --port 0 "${args[@]+"${args[@]}"}" \
    >"$prefix.out" 2>"$prefix.log" &
  DEMO_SERVICE_PID=$!
  DEMO_SERVICE_ENDPOINT=
  for _ in $(seq 1 300); do
    DEMO_SERVICE_ENDPOINT=$(sed -n '1s/^listening //p' "$prefix.out")
    [ -n "$DEMO_SERVICE_ENDPOINT" ] && return 0
    kill -0 "$DEMO_SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the demo service did not start:" >&2
  cat "$prefix.log" >&2
  return 1
}

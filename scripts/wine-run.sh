#!/usr/bin/env bash
# Runs a Windows program under Wine, in a Wine prefix of the build's own (created on first
# use), with Wine's own messages kept off standard error. CMake uses it as the emulator of the
# cross build: for test discovery and for every test.
# Usage: wine-run.sh --prefix <dir> <program.exe> [arguments...]
set -euo pipefail
[ "${1:-}" = --prefix ] && [ $# -ge 3 ] || { echo "usage: $0 --prefix <dir> <program> [args...]" >&2; exit 2; }
export WINEPREFIX="$(realpath -m "$2")"
shift 2
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"  # no Mono/Gecko prompts
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # Several tests may start at once on a fresh tree; one of them makes the prefix.
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot -i >/dev/null 2>&1
    "$(command -v wineserver || echo /usr/lib/wine/wineserver)" -w
  fi
  flock -u 9
fi
exec "$wine" "$@"

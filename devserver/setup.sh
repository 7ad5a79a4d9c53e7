#!/usr/bin/env bash
# Makes the demo service runnable: a new-enough node and its pinned packages (npm ci).
# Prints the node directory to put first on PATH. Safe to run often and from several processes at
# once: the install runs only when package-lock.json changed since the last one.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
exec 9>"$here/.setup.lock"
flock 9

node_dir=$("$here/ensure-node.sh")
export PATH="$node_dir:$PATH"

stamp="$here/node_modules/.bm-lock-sha256"
want=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: installing the demo service's packages (npm ci)" >&2
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >&2)
  echo "$want" > "$stamp"
fi
echo "$node_dir"

#!/usr/bin/env bash
# Until the demo service lands, the main job shows the usage text of the release binary.
set -euo pipefail
cd "$(dirname "$0")/.."
build/release/cli/bm --help

#!/usr/bin/env bash
# The demo service's own tests (sign-in documents, OAuth flow, tools in every mode), run under ctest.
set -uo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
prepare_node
cd "$root/devserver" && node --test test/service.test.mjs

#!/usr/bin/env bash
# Static analysis of the shipped code: cppcheck's warning, performance and portability checks.
# A finding fails the run; one that is intended is suppressed at its line with the reason
# (`// cppcheck-suppress <id>` under a comment that says why).
set -euo pipefail
cd "$(dirname "$0")/.."
cppcheck --std=c++20 --enable=warning,performance,portability --inline-suppr --quiet \
  --suppress=missingIncludeSystem --error-exitcode=1 -I . lib auth cli
echo "cppcheck: no findings"

#!/usr/bin/env bash
# Static analysis of the shipped code, after the dev build (clang-tidy reads its compile
# commands):
# - cppcheck's warning, performance and portability checks;
# - clang-tidy with the checks chosen in .clang-tidy, over the code this platform builds (the
#   Windows half is compiled with the same warnings as errors by the Windows build).
# A finding fails the run; one that is intended is suppressed at its line with the reason
# (`// cppcheck-suppress <id>` or `// NOLINT(<check>)` under a comment that says why).
set -euo pipefail
cd "$(dirname "$0")/.."

cppcheck --std=c++20 --enable=warning,performance,portability --inline-suppr --quiet \
  --suppress=missingIncludeSystem --error-exitcode=1 -I . lib auth cli
echo "cppcheck: no findings"

# clang-tidy 15 knows C++23 as c++2b, and announces concepts at a level that GCC 12's
# <expected> does not accept; the GCC-only warning options of the build mean nothing to it.
compile_db=build/dev
[ -f "$compile_db/compile_commands.json" ] || { echo "static-checks: build the dev preset first" >&2; exit 2; }
mapfile -t sources < <(git ls-files 'lib/*.cpp' 'auth/*.cpp' 'cli/*.cpp' 'resources/*.cpp' |
                       grep -v -e '/windows/' -e 'winhttp')
printf '%s\n' "${sources[@]}" |
  xargs -P2 -n4 clang-tidy-15 -p "$compile_db" --quiet \
    --extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L \
    --extra-arg=-Wno-macro-redefined --extra-arg=-Wno-unknown-warning-option \
    >build/clang-tidy.log 2>&1 || {
  grep -E 'error:|warning:' build/clang-tidy.log >&2 || cat build/clang-tidy.log >&2
  echo "clang-tidy: findings above" >&2
  exit 1
}
echo "clang-tidy: no findings (${#sources[@]} files)"

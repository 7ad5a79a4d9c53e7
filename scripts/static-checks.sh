#!/usr/bin/env bash
# Static analysis, after the dev build (clang-tidy reads its compile commands):
# - clang-format: every C and C++ file of the tree is in the style of .clang-format (vendored
#   code aside); `clang-format-14 -i FILE` puts one right;
# - cppcheck's warning, performance and portability checks;
# - clang-tidy with the checks chosen in .clang-tidy, over the shipped code: the portable code
#   and the POSIX half through the dev build's compile commands, the Windows half (the OS
#   layer's and the WinHTTP transport) through the windows preset's, for the mingw-w64 target.
# A finding fails the run; one that is intended is suppressed at its line with the reason
# (`// cppcheck-suppress <id>` or `// NOLINT(<check>)` under a comment that says why).
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build

git ls-files '*.c' '*.cpp' '*.h' | grep -v '/third_party/' |
  xargs clang-format-14 --dry-run --Werror 2>build/clang-format.log || {
  grep -E 'error:' build/clang-format.log | sed 's/: error:.*//' | sort -u >&2
  echo "clang-format: the files above differ from .clang-format's style" >&2
  exit 1
}
echo "clang-format: every file in style"

cppcheck --std=c++20 --enable=warning,performance,portability --inline-suppr --quiet \
  --suppress=missingIncludeSystem --error-exitcode=1 -I . lib auth cli
echo "cppcheck: no findings"

# clang-tidy 15 knows C++23 as c++2b, and announces concepts at a level that GCC 12's
# <expected> does not accept; the GCC-only warning options of the build mean nothing to it.
tidy_args=(--quiet --extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L
           --extra-arg=-Wno-macro-redefined --extra-arg=-Wno-unknown-warning-option)
: >build/clang-tidy.log
tidy() {  # tidy BUILD_DIR [EXTRA_ARGS...] < FILES
  local db=$1
  shift
  xargs -P2 -n4 clang-tidy-15 -p "$db" "${tidy_args[@]}" "$@" >>build/clang-tidy.log 2>&1
}
tidy_failed() {
  grep -E 'error:|warning:' build/clang-tidy.log >&2 || cat build/clang-tidy.log >&2
  echo "clang-tidy: findings above" >&2
  exit 1
}

[ -f build/dev/compile_commands.json ] || { echo "static-checks: build the dev preset first" >&2; exit 2; }
mapfile -t portable < <(git ls-files 'lib/*.cpp' 'auth/*.cpp' 'cli/*.cpp' 'resources/*.cpp' |
                        grep -v -e '/windows/' -e 'winhttp')
printf '%s\n' "${portable[@]}" | tidy build/dev || tidy_failed

# The Windows half, with the cross compiler's own headers in place of the host's.
cmake --preset windows >/dev/null
mingw_args=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++)
while read -r dir; do
  mingw_args+=("--extra-arg=-isystem$dir")
done < <(echo | x86_64-w64-mingw32-g++-posix -xc++ -E -v - 2>&1 |
         sed -n '/#include <...> search starts here/,/End of search/p' | sed -n 's/^ //p' |
         grep -e '/c++' -e 'mingw32/include$')
mapfile -t windows < <(git ls-files 'lib/os/windows/*.cpp' 'lib/http/winhttp*.cpp')
printf '%s\n' "${windows[@]}" | tidy build/windows "${mingw_args[@]}" || tidy_failed
echo "clang-tidy: no findings (${#portable[@]} portable and POSIX files, ${#windows[@]} Windows files)"

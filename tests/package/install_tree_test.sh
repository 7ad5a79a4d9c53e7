#!/usr/bin/env bash
# Installs the runtime component of a build into a scratch prefix and checks the tree: the
# program runs, the manual page renders without warnings and names the build's default
# endpoint, the completions are where the shells look, and nothing of the libraries came
# along. Usage: install_tree_test.sh CMAKE BUILD_DIR WORK_DIR DEFAULT_ENDPOINT
set -euo pipefail
cmake=$1 build=$2 work=$3 endpoint=$4
prefix=$work/prefix
rm -rf "$work" && mkdir -p "$work"
"$cmake" --install "$build" --prefix "$prefix" --component runtime >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }

for file in bin/bm share/man/man1/bm.1.gz share/bash-completion/completions/bm \
            share/zsh/vendor-completions/_bm share/fish/vendor_completions.d/bm.fish \
            share/doc/bm/copyright share/doc/bm/changelog.gz; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ -x "$prefix/bin/bm" ] || fail "bin/bm is not executable"
for dir in lib include; do
  [ ! -e "$prefix/$dir" ] || fail "the runtime component installed $dir/"
done

"$prefix/bin/bm" --help >"$work/help.out" || fail "bm --help exited $?"
head -n 1 "$work/help.out" | grep -qx 'Usage: bm \[--json\] \[--timeout 150s\] COMMAND' ||
  fail "bm --help printed: $(head -n 1 "$work/help.out")"

LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/man1/bm.1.gz" \
  >"$work/man.out" 2>"$work/man.err" || fail "man exited $?: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man warns: $(cat "$work/man.err")"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT FILES "EXIT STATUS" \
               EXAMPLES SECURITY; do
  grep -qx "$section" "$work/man.out" || fail "the manual page has no $section section"
done
grep -qF "$endpoint" "$work/man.out" || fail "the manual page does not name $endpoint"
echo "runtime install tree is complete"

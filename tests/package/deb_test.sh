#!/usr/bin/env bash
# Makes the Debian package of a build with CPack and checks it: its control fields, that it
# holds the program, manual page, completions and documents and none of the libraries, and
# that lintian finds no error (its warnings are printed, not failed on).
# Usage: deb_test.sh CPACK BUILD_DIR WORK_DIR VERSION
set -euo pipefail
cpack=$1 build=$2 work=$3 version=$4
rm -rf "$work" && mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
deb=$(find "$work" -maxdepth 1 -name "bm_${version}_*.deb")
[ -n "$deb" ] && [ "$(wc -l <<<"$deb")" = 1 ] || fail "expected one bm_${version}_*.deb in $work"

dpkg-deb --info "$deb" >"$work/info"
for field in "Package: bm" "Version: $version" "Section: utils" "Priority: optional" \
             "Maintainer: " "Description: " "Recommends: xdg-utils"; do
  grep -q "^ $field" "$work/info" || fail "no '$field' in the control file: $(cat "$work/info")"
done
# Depends are computed from what bm links, so the libraries it needs must be named.
depends=$(sed -n 's/^ Depends: //p' "$work/info")
for library in libc6 libcurl4 libssl3 libstdc++6; do
  grep -q "\b$library\b" <<<"$depends" || fail "Depends lacks $library: $depends"
done

dpkg-deb --contents "$deb" | awk '{print $6}' >"$work/contents"
for path in ./usr/bin/bm ./usr/share/man/man1/bm.1.gz ./usr/share/bash-completion/completions/bm \
            ./usr/share/zsh/vendor-completions/_bm ./usr/share/fish/vendor_completions.d/bm.fish \
            ./usr/share/doc/bm/copyright ./usr/share/doc/bm/changelog.gz; do
  grep -qx -- "$path" "$work/contents" || fail "the package lacks $path"
done
! grep -E '^\./usr/(include|lib)/' "$work/contents" || fail "the package holds library files"

rc=0
lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>"$work/lintian.err" || rc=$?
cat "$work/lintian"
! grep -q '^E:' "$work/lintian" || fail "lintian reports errors"
[ "$rc" = 0 ] || fail "lintian exited $rc: $(cat "$work/lintian.err")"
echo "package $(basename "$deb"): Depends: $depends"

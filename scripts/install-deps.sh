#!/usr/bin/env bash
# Installs the Debian packages that building, testing and packaging bm need, only when some
# are missing. The .deb needs dpkg-dev (dpkg-shlibdeps computes its Depends) and file; its
# checks need lintian and man-db.
# Safe to run again and again; uses sudo when not run as root.
set -euo pipefail

packages=(
  g++ make cmake ninja-build git pkg-config ca-certificates curl
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev cppcheck clang-tidy-15 clang-format-14
  dpkg-dev file lintian man-db
  clang-15 libfuzzer-15-dev
  # The Windows build: the mingw-w64 cross compiler (POSIX threads flavour) and Wine, which
  # runs its tests; GoogleTest is built for it from libgtest-dev's sources.
  g++-mingw-w64-x86-64-posix wine64
)
# Node.js runs the demo service, and headless Chromium signs in to it as a real browser in the
# interop tests; --without-node leaves both out.
with_node=1
[ "${1:-}" = "--without-node" ] && with_node=0
[ "$with_node" = 1 ] && packages+=(nodejs npm chromium)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A Node.js from another source (nodesource, a tarball) serves as well as Debian's.
if [ "$with_node" = 1 ] && command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

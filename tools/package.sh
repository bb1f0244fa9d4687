#!/usr/bin/env bash
# Builds the Debian package trovia_<version>_amd64.deb.
#
#   tools/package.sh [--build-dir DIR] [--no-build] [--output DIR]
#
# By default it installs the missing Debian packages, makes a release build
# in build-package/ and packages it into the repository's folder. With
# --build-dir it packages that build folder instead (configured and built
# there unless --no-build); the package check uses this to package a build
# that already exists. Prints the package's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"

build=build-package
output="$top"
do_build=1
given_build=0
while (($#)); do
  case "$1" in
    --build-dir) build="$2"; given_build=1; shift 2 ;;
    --output) output="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) echo "usage: $0 [--build-dir DIR] [--no-build] [--output DIR]" >&2; exit 2 ;;
  esac
done

[[ "${TROVIA_SKIP_DEPS:-}" == 1 ]] || tools/install-deps.sh

if ((do_build)); then
  if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  fi
  if ((given_build)) && [[ -f "$build/CMakeCache.txt" ]]; then
    cmake "$build" >/dev/null
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTROVIA_TESTS=OFF -DTROVIA_BENCH=OFF
  fi
  cmake --build "$build"
fi

mkdir -p "$output"
output="$(cd "$output" && pwd)"
work="$(mktemp -d "$output/.package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# dpkg-deb keeps the modes it finds: make the staging tree's folders
# independent of the caller's umask.
umask 022
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb="$(find "$work" -maxdepth 1 -name 'trovia_*_amd64.deb' -print -quit)"
[[ -n "$deb" ]] || { echo "$0: cpack made no package" >&2; cat "$work/cpack.log" >&2; exit 1; }
# A release build must be hardened: every program in the package passes
# hardening-check (PIE, stack protector, _FORTIFY_SOURCE, full RELRO with
# immediate binding). Other builds (a sanitizer build packaged by the
# package check) are not release builds and are not held to it.
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [[ "$build_type" == Release ]]; then
  "$top/packaging/hardening-check.sh" "$deb" >&2 || { echo "$0: the programs are not hardened" >&2; exit 1; }
fi
mv -f "$deb" "$output/"
echo "$output/$(basename "$deb")"

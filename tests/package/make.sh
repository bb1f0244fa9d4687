#!/usr/bin/env bash
# Packs the build folder BUILD (sources in SRC) with tools/package.sh, as a
# person gets it from the README's install steps, into the folder OUT (its
# earlier packages removed), once for the tests of a run that install or
# check a package: the package check stamps copies of it, the journeys on
# the installed package install it.
#
#   tests/package/make.sh BUILD SRC OUT
set -euo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
out=$3
rm -rf "$out"
mkdir -p "$out"
started=$SECONDS
deb="$(TROVIA_SKIP_DEPS=1 "$src/tools/package.sh" --build-dir "$build" --no-build --output "$out" | tail -n 1)"
[[ -f "$deb" ]] || { echo "FAILED: tools/package.sh made no package"; exit 1; }
echo "ok: made $(basename "$deb") in $((SECONDS - started)) s"

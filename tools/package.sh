#!/usr/bin/env bash
# Builds the Debian package trovia_<version>_amd64.deb.
#
#   tools/package.sh [--build-dir DIR] [--no-build] [--output DIR]
#                    [--feed URL --public-key KEY] [--version VERSION]
#                    [--changelog FILE]
#   tools/package.sh --package DEB [--output DIR] [--feed URL --public-key KEY]
#                    [--version VERSION] [--changelog FILE]
#
# By default it installs the missing Debian packages, makes a release build
# in build-package/ and packages it into the repository's folder. With
# --build-dir it packages that build folder instead (configured and built
# there unless --no-build); the package check uses this to package a build
# that already exists. With --package it builds nothing and stamps a copy of
# a package it made before (the options below), so that one build and one
# packing serve both a plain package and stamped ones. Prints the package's
# path as its last line.
#
# The updater: --feed (the appcast's address, https, or http on the loopback
# address for tests) and --public-key (the base64 Ed25519 key of
# `tools/sign-update --public KEYFILE`) are written into the bundle's
# Info.ini as SUFeedURL and SUPublicEDKey. Without them the package keeps
# what the build was configured with (none by default: no updater). The
# environment variables TROVIA_UPDATE_FEED and TROVIA_UPDATE_PUBLIC_KEY
# stand in for the options, for CI. One is never given without the other.
#
# --version stamps another version into the package (its control file and
# the bundle's Info.ini), so that one build makes several versions;
# --changelog replaces the package's changelog with FILE (Debian format).
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"
# shellcheck source=../packaging/changelog.sh
. "$top/packaging/changelog.sh"

build=build-package
output="$top"
do_build=1
given_build=0
feed="${TROVIA_UPDATE_FEED:-}"
public_key="${TROVIA_UPDATE_PUBLIC_KEY:-}"
version=""
changelog=""
from_package=""
usage() {
  echo "usage: $0 [--build-dir DIR] [--no-build] [--output DIR] [--feed URL --public-key KEY]" \
    "[--version VERSION] [--changelog FILE] [--package DEB]" >&2
  exit 2
}
while (($#)); do
  case "$1" in
    --build-dir | --output | --feed | --public-key | --version | --changelog | --package) (($# >= 2)) || usage ;;&
    --build-dir) build="$2"; given_build=1; shift 2 ;;
    --output) output="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --feed) feed="$2"; shift 2 ;;
    --public-key) public_key="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --changelog) changelog="$2"; shift 2 ;;
    --package) from_package="$2"; shift 2 ;;
    *) usage ;;
  esac
done

# What is stamped is checked before anything is built: the application
# would quietly run without an updater on a feed or key it cannot use.
fail() { echo "$0: $*" >&2; exit 1; }
if [[ -n "$feed" || -n "$public_key" ]]; then
  [[ -n "$feed" ]] || fail "a public key was given without a feed address (--feed)"
  [[ -n "$public_key" ]] || fail "a feed address was given without a public key (--public-key)"
  [[ "$feed" =~ ^https://[A-Za-z0-9.-]+(:[0-9]+)?/[^[:space:]]*$ ||
    "$feed" =~ ^http://(127\.[0-9]+\.[0-9]+\.[0-9]+|\[::1\])(:[0-9]+)?/[^[:space:]]*$ ]] ||
    fail "the feed address must be https (or http on the loopback address): $feed"
  [[ "$public_key" =~ ^[A-Za-z0-9+/]{43}=$ ]] ||
    fail "not an Ed25519 public key (base64 of 32 bytes, from sign-update --public): $public_key"
fi
if [[ -n "$version" ]]; then
  [[ "$version" =~ ^[0-9]+(\.[0-9]+)*(~[A-Za-z]+[0-9]*)?$ ]] ||
    fail "not a version (numbers with dots, an optional ~pre-release): $version"
fi
if [[ -n "$changelog" ]]; then
  [[ -f "$changelog" && -r "$changelog" ]] || fail "no changelog at $changelog"
fi
if [[ -n "$from_package" ]]; then
  ((!given_build)) || fail "--package stamps a package made before: it takes no --build-dir"
  [[ -f "$from_package" ]] && dpkg-deb --info "$from_package" control >/dev/null 2>&1 ||
    fail "not a Debian package: $from_package"
  [[ -n "$feed" || -n "$version" || -n "$changelog" ]] ||
    fail "--package needs something to stamp (--feed, --version or --changelog)"
  do_build=0
  from_package="$(cd "$(dirname "$from_package")" && pwd)/$(basename "$from_package")"
fi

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
if [[ -n "$from_package" ]]; then
  deb="$work/$(basename "$from_package")"
  cp "$from_package" "$deb"
else
  (cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    exit 1
  }
  deb="$(find "$work" -maxdepth 1 -name 'trovia_*_amd64.deb' -print -quit)"
  [[ -n "$deb" ]] || { echo "$0: cpack made no package" >&2; cat "$work/cpack.log" >&2; exit 1; }
fi
# A release build must be hardened: every program in the package passes
# hardening-check (PIE, stack protector, _FORTIFY_SOURCE, full RELRO with
# immediate binding). Other builds (a sanitizer build packaged by the
# package check) are not release builds and are not held to it.
# (A package made before was held to it when it was made.)
build_type="$([[ -n "$from_package" ]] || sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [[ "$build_type" == Release ]]; then
  "$top/packaging/hardening-check.sh" "$deb" >&2 || { echo "$0: the programs are not hardened" >&2; exit 1; }
fi

# Stamping: the package is unpacked, its Info.ini (and control file, and
# changelog) changed, the checksums of the changed files brought up to
# date, and it is packed again with the compression it had.
if [[ -n "$feed" || -n "$version" || -n "$changelog" ]]; then
  tree="$work/tree"
  dpkg-deb -R "$deb" "$tree"
  info="$tree/opt/Trovia/Contents/Info.ini"
  [[ -f "$info" ]] || fail "the package has no opt/Trovia/Contents/Info.ini"
  set_value() { # key value: replaces the key's line, or adds one
    awk -v k="$1" -v v="$2" 'BEGIN { done = 0 }
      index($0, k "=") == 1 { print k "=" v; done = 1; next } { print }
      END { if (!done) print k "=" v }' "$info" >"$info.new"
    mv -f "$info.new" "$info"
  }
  changed=(opt/Trovia/Contents/Info.ini)
  if [[ -n "$feed" ]]; then
    set_value SUFeedURL "$feed"
    set_value SUPublicEDKey "$public_key"
  fi
  if [[ -n "$version" ]]; then
    set_value CFBundleVersion "$version"
    set_value CFBundleShortVersionString "$version"
    sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
  fi
  if [[ -n "$changelog" ]]; then
    gzip -9nc <"$changelog" >"$tree/usr/share/doc/trovia/changelog.gz"
    changed+=(usr/share/doc/trovia/changelog.gz)
  fi
  # Software centres show the releases of the AppStream data: a stamped
  # version gets its own, first, with its changelog entry as description.
  metainfo=usr/share/metainfo/com.trovia.Trovia.metainfo.xml
  if [[ -n "$version" && -f "$tree/$metainfo" ]] && ! grep -qF "<release version=\"$version\"" "$tree/$metainfo"; then
    entry="$( [[ -n "$changelog" ]] && changelog_entry "$changelog" "$version" || true)"
    date="$(changelog_date <<<"$entry" 2>/dev/null || true)"
    [[ -n "$date" ]] || date="$(date -u +%F)"
    {
      printf '    <release version="%s" date="%s">\n' "$version" "$date"
      if [[ -n "$entry" ]]; then
        printf '      <description>\n        %s\n      </description>\n' "$(changelog_notes <<<"$entry" | changelog_notes_html)"
      fi
      printf '    </release>\n'
    } >"$work/release.xml"
    awk -v f="$work/release.xml" '{ print } /^[[:space:]]*<releases>[[:space:]]*$/ && !done {
      while ((getline line < f) > 0) print line; done = 1 }' "$tree/$metainfo" >"$work/metainfo.xml"
    grep -qF "<release version=\"$version\"" "$work/metainfo.xml" || fail "the AppStream data has no <releases> list"
    cat "$work/metainfo.xml" >"$tree/$metainfo"
    changed+=("$metainfo")
  fi
  chmod 0644 "$info" "$tree/usr/share/doc/trovia/changelog.gz"
  for path in "${changed[@]}"; do
    sum="$(cd "$tree" && md5sum "$path")"
    awk -v p="$path" -v s="$sum" '$2 == p { print s; next } { print }' "$tree/DEBIAN/md5sums" >"$work/md5sums"
    cat "$work/md5sums" >"$tree/DEBIAN/md5sums"
  done
  case "$(ar t "$deb" | grep '^data\.tar')" in
    data.tar.xz) compress=xz ;;
    data.tar.zst) compress=zstd ;;
    data.tar) compress=none ;;
    *) compress=gzip ;;
  esac
  stamped_version="$(sed -n 's/^Version: //p' "$tree/DEBIAN/control")"
  stamped="$work/trovia_${stamped_version}_amd64.deb"
  rm -f "$deb"
  dpkg-deb --root-owner-group -Z"$compress" --build "$tree" "$stamped" >/dev/null
  rm -rf "$tree"
  deb="$stamped"
fi
mv -f "$deb" "$output/"
echo "$output/$(basename "$deb")"

#!/bin/sh
# Installs an update of the Trovia package, as root, through pkexec:
#
#   install-update PACKAGE SIGNATURE
#
# The package is copied into a folder only root can reach (read by the
# caller's own process, but written by root's through a pipe), its Ed25519
# signature (base64) is checked there against the public key of the
# installed bundle this script belongs to, it must be a newer version of the
# very package that installed that bundle, and then the system's package
# tools install it. Nothing of the caller's is trusted but the two words.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 077

die() {
  echo "install-update: $*" >&2
  exit 1
}
[ $# -eq 2 ] || die "usage: install-update PACKAGE SIGNATURE"
src=$1
sig=$2

# The bundle is the one holding this script: pkexec runs it by the absolute
# path its policy names. Every folder from / down to the script must be
# root's and writable by nobody else (a sticky folder such as /tmp excepted),
# or someone else could change the key it trusts.
self=$(readlink -f -- "$0")
bundle=${self%/Contents/Resources/update/install-update}
[ "$bundle" != "$self" ] || die "not inside a bundle: $self"
path=$self
while :; do
  owner=$(stat -c %u -- "$path")
  mode=$(stat -c %a -- "$path")
  [ "$owner" = 0 ] || die "$path is not owned by root"
  if [ $((0$mode & 022)) -ne 0 ] && [ $((0$mode & 01000)) -eq 0 ]; then
    die "$path can be changed by others than root"
  fi
  [ "$path" = / ] && break
  path=$(dirname -- "$path")
done
info=$bundle/Contents/Info.ini
verifier=$bundle/Contents/Executables/TroviaUpdate
if [ ! -f "$info" ] || [ ! -x "$verifier" ]; then
  die "$bundle is not a complete Trovia bundle"
fi
# The key and the program that checks with it: root's, changed by nobody
# else, and not links (their folders were checked above).
for file in "$info" "$verifier"; do
  [ ! -L "$file" ] || die "$file is a link"
  [ "$(stat -c %u -- "$file")" = 0 ] || die "$file is not owned by root"
  [ $((0$(stat -c %a -- "$file") & 022)) -eq 0 ] || die "$file can be changed by others than root"
done

# A private package database, for tests that must not touch the machine's
# own packages. pkexec passes no such variable; a caller through pkexec gets
# the system's database in any case.
root=${TROVIA_DPKG_ROOT:-}
[ -z "${PKEXEC_UID:-}" ] || root=
if [ -n "$root" ]; then
  case $bundle in
    "$root"/*) ;;
    *) die "$bundle is not inside $root" ;;
  esac
  installed_path=${bundle#"$root"}
  set -- --root="$root"
else
  installed_path=$bundle
  set --
fi

owner_line=$(dpkg-query "$@" -S "$installed_path" 2>/dev/null | head -n 1) ||
  die "$installed_path was not installed by a package"
package=${owner_line%%:*}
if [ -z "$package" ] || [ "$package" = "$owner_line" ]; then
  die "$installed_path was not installed by a package"
fi
installed_version=$(dpkg-query "$@" -W -f '${Version}' "$package")
installed_status=$(dpkg-query "$@" -W -f '${Status}' "$package")

work=$(mktemp -d /var/cache/trovia-update.XXXXXX)
trap 'rm -rf -- "$work"' EXIT INT TERM HUP
deb=$work/update.deb
# The package is read with the rights of the user who asked, so that root
# never opens a path that user could not. That reader is the user's own
# process (the user may trace it and take its descriptors), so it holds
# nothing but its end of a pipe: root's copy is opened and written only by
# root's process at the other end. Once the pipe is done, no descriptor of
# the copy exists outside root's processes and its folder is root's alone,
# so the bytes verified below are the bytes installed. (A root caller that
# does not come through pkexec, such as the tests, may name the reading
# account with TROVIA_UPDATE_READER_UID.)
reader=${PKEXEC_UID:-${TROVIA_UPDATE_READER_UID:-}}
# The largest update there can be, 512 MiB (the application's ceiling
# too); it also keeps a caller from filling /var/cache.
limit=536870912
read_as_caller() {
  status=0
  if [ -n "$reader" ]; then
    setpriv --reuid="$reader" --regid="$(id -g -- "$reader")" --clear-groups -- cat -- "$src" || status=$?
  else
    cat -- "$src" || status=$?
  fi
  echo "$status" >"$work/read-status"
}
read_as_caller | head -c $((limit + 1)) >"$deb" || die "cannot read $src"
[ "$(stat -c %s -- "$deb")" -le "$limit" ] || die "$src is too large for an update"
[ "$(cat -- "$work/read-status" 2>/dev/null)" = 0 ] || die "cannot read $src"
chmod 0400 "$deb"

"$verifier" verify "$info" "$deb" "$sig" || die "the package is not signed by the maker of Trovia"
new_package=$(dpkg-deb -f "$deb" Package)
new_version=$(dpkg-deb -f "$deb" Version)
[ "$new_package" = "$package" ] || die "the update is the package $new_package, not $package"
# A package whose setup did not end (an interrupted or failed upgrade:
# unpacked or half-configured) already carries the new version's number
# while the old version still runs: the same version, installed again,
# finishes it.
if [ "$installed_status" = "install ok installed" ]; then
  dpkg --compare-versions "$new_version" gt "$installed_version" ||
    die "version $new_version is not newer than the installed $installed_version"
else
  dpkg --compare-versions "$new_version" ge "$installed_version" ||
    die "version $new_version is older than the installed $installed_version"
  reinstall=--reinstall
fi

# The last line is what the application shows: on a failure, what to do.
unfinished="the system's package tools could not install $package $new_version (see above); once the cause is mended, finish it as root with: dpkg --configure -a"
if [ -n "$root" ]; then
  dpkg "$@" --install "$deb" || die "$unfinished"
else
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 install -y --no-install-recommends ${reinstall:-} "$deb" ||
    die "$unfinished"
fi
echo "install-update: $package $new_version installed"

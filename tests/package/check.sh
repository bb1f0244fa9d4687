#!/usr/bin/env bash
# Checks the package $3 that tools/package.sh made from the build folder $1
# (sources in $2; tests/package/make.sh), stamped with an updater's feed
# and key, the way an installing machine would see it. Installs
# only into a private dpkg root with its own database; the machine's own
# package database is compared before and after.
set -euo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
made="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"
app=com.trovia.Trovia
label=com.trovia.server.helper

passed=0
failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
check() { # description, command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

if [[ "$(id -u)" != 0 ]]; then
  echo "The package check installs root-owned files into a private root: run it as root."
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
fi

# The helper's installer refuses a bundle below a folder that others can
# write to, so the private root must lie below folders only root can change:
# the build folder when it does, else one in /var/lib.
root_only() {
  local p
  p="$(realpath "$1")"
  while :; do
    [[ "$(stat -c '%u' "$p")" == 0 && $((0$(stat -c '%a' "$p") & 022)) == 0 ]] || return 1
    [[ "$p" == / ]] && return 0
    p="$(dirname "$p")"
  done
}
if root_only "$build"; then
  work="$(mktemp -d "$build/package-check.XXXXXX")"
else
  work="$(mktemp -d /var/lib/trovia-package-check.XXXXXX)"
fi
trap 'rm -rf "$work"' EXIT
system_db_before="$(md5sum /var/lib/dpkg/status)"

# The updater's feed and key are stamped into the package; what package.sh
# cannot use is refused before anything is built.
feed_url="https://updates.trovia.invalid/dl/appcast-linux.xml"
public_key="$("$build/tools/sign-update" --generate "$work/update.edkey" | sed -n 's/^Public key (SUPublicEDKey): //p')"
refuses() { # description, expected message, environment and options...
  local what=$1 message=$2
  shift 2
  if env TROVIA_SKIP_DEPS=1 "$@" >"$work/refused.log" 2>&1; then
    bad "$what: a package was made"
  elif ! grep -qF -- "$message" "$work/refused.log"; then
    bad "$what"
    cat "$work/refused.log"
  else
    ok "$what"
  fi
}
refuses "a feed without a key is refused" "without a public key" \
  "$src/tools/package.sh" --build-dir "$build" --no-build --output "$work" --feed "$feed_url"
refuses "a feed over plain http elsewhere than the loopback is refused (from the environment)" "must be https" \
  TROVIA_UPDATE_FEED=http://updates.trovia.invalid/feed.xml TROVIA_UPDATE_PUBLIC_KEY="$public_key" \
  "$src/tools/package.sh" --build-dir "$build" --no-build --output "$work"
refuses "a key that is not one is refused" "not an Ed25519 public key" \
  "$src/tools/package.sh" --build-dir "$build" --no-build --output "$work" --feed "$feed_url" --public-key abc
refuses "a version that is not one is refused" "not a version" \
  "$src/tools/package.sh" --build-dir "$build" --no-build --output "$work" --version 1.0-rc1
refuses "stamping what is not a package is refused" "not a Debian package" \
  "$src/tools/package.sh" --package "$work/update.edkey" --output "$work" --feed "$feed_url" --public-key "$public_key"
refuses "a package made before given nothing to stamp is refused" "needs something to stamp" \
  "$src/tools/package.sh" --package "$made" --output "$work"
check "nothing was made by what was refused" bash -c '[[ -z "$(find "$1" -maxdepth 1 -name "*.deb")" ]]' _ "$work"

[[ -f "$made" ]] || { echo "FAILED: no package at $made (the package_made test makes it)"; exit 1; }
deb="$(TROVIA_SKIP_DEPS=1 "$src/tools/package.sh" --package "$made" --output "$work" \
  --feed "$feed_url" --public-key "$public_key" | tail -n 1)"
[[ -f "$deb" ]] || { echo "FAILED: no package was made"; exit 1; }
check "the package is named trovia_<version>_amd64.deb" \
  bash -c '[[ "$(basename "$1")" =~ ^trovia_[0-9][0-9.]*_amd64\.deb$ ]]' _ "$deb"

# Contents and ownership, as dpkg-deb lists them.
dpkg-deb -c "$deb" >"$work/contents"
check "every entry is owned by root" \
  bash -c '! awk "\$2 != \"root/root\"" "$1" | grep -q .' _ "$work/contents"
check "nothing is writable by group or others (links aside)" \
  bash -c '! awk "substr(\$1,1,1) != \"l\" && (substr(\$1,6,1) == \"w\" || substr(\$1,9,1) == \"w\")" "$1" | grep -q .' _ "$work/contents"
expected=(
  ./opt/Trovia/Contents/Info.ini
  ./opt/Trovia/Contents/Executables/Trovia
  ./opt/Trovia/Contents/Executables/TroviaAgent
  ./opt/Trovia/Contents/Executables/TroviaProbe
  ./opt/Trovia/Contents/Executables/$label
  ./opt/Trovia/Contents/Executables/TroviaUpdate
  ./opt/Trovia/Contents/Executables/TroviaScratchFolder
  ./opt/Trovia/Contents/Resources/update/install-update
  ./opt/Trovia/Contents/Resources/app/run.js
  ./opt/Trovia/Contents/Resources/app/node_modules/node-sqlite3-wasm/dist/node-sqlite3-wasm.wasm
  ./opt/Trovia/Contents/Resources/helper/install-helper.sh
  ./usr/share/applications/$app.desktop
  ./usr/share/metainfo/$app.metainfo.xml
  ./usr/share/icons/hicolor/scalable/apps/$app.svg
  ./usr/lib/tmpfiles.d/trovia.conf
  ./usr/share/polkit-1/actions/$app.helper.policy
  ./usr/share/doc/trovia/copyright
  ./usr/share/doc/trovia/changelog.gz
)
for size in 16 32 48 64 128 256 512; do expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/$app.png"); done
for state in stopped starting running error; do expected+=("./usr/share/icons/hicolor/scalable/status/$app-$state.svg"); done
for path in "${expected[@]}"; do
  check "contains $path" grep -q -- " $path\$" "$work/contents"
done
check "/usr/bin/trovia links to the application" grep -q -- ' ./usr/bin/trovia -> /opt/Trovia/Contents/Executables/Trovia$' "$work/contents"
check "the executables and the root scripts are executable" \
  bash -c '! grep -E " \./opt/Trovia/Contents/(Executables/[^/]+|Resources/helper/install-helper\.sh|Resources/update/install-update)$" "$1" | grep -qv "^-rwxr-xr-x"' _ "$work/contents"
check "no unit or bus policy files lie in the bundle" \
  bash -c '! grep -qE "\.(service|conf)$" <(grep " ./opt/" "$1")' _ "$work/contents"
for local_polkit in "$src"/packaging/polkit/*.policy; do
  check "ships the polkit file $(basename "$local_polkit")" grep -q -- " ./usr/share/polkit-1/actions/$(basename "$local_polkit")\$" "$work/contents"
done

depends="$(dpkg-deb -f "$deb" Depends)"
for dep in nodejs dbus pkexec polkitd xdg-utils bubblewrap libc6 libglib2.0-0 libvips42 libqt6webenginecore6; do
  check "depends on $dep" grep -qE "(^|, )$dep( |,|$)" <<<"$depends"
done

# The validators, on the files as shipped.
dpkg-deb -x "$deb" "$work/files"
check "desktop-file-validate is clean" \
  bash -c 'out="$(desktop-file-validate "$1" 2>&1)" && [[ -z "$out" ]] || { echo "$out"; false; }' _ \
  "$work/files/usr/share/applications/$app.desktop"
check "appstreamcli validate passes" appstreamcli validate --no-net --pedantic \
  "$work/files/usr/share/metainfo/$app.metainfo.xml"
check "the metainfo has a screenshot and release notes" \
  bash -c 'grep -q "<screenshot" "$1" && grep -q "<release " "$1"' _ "$work/files/usr/share/metainfo/$app.metainfo.xml"
polkit_dtd=/usr/share/polkit-1/policyconfig-1.dtd
for policy in "$work"/files/usr/share/polkit-1/actions/*.policy; do
  if [[ -f "$polkit_dtd" ]]; then
    check "$(basename "$policy") is valid for polkit" xmllint --noout --dtdvalid "$polkit_dtd" "$policy"
  else
    check "$(basename "$policy") is well-formed" xmllint --noout "$policy"
  fi
done
# pkexec picks the action by the program's path: it must be the installer
# the package ships, and each action must ask for administrator rights.
helper_policy="$work/files/usr/share/polkit-1/actions/$app.helper.policy"
check "the helper actions name the shipped installer and its two commands" \
  bash -c 'p="$(xmllint --xpath "string(//action[1]/annotate[@key=\"org.freedesktop.policykit.exec.path\"])" "$1")" &&
    [[ -x "$2$p" ]] &&
    [[ "$(xmllint --xpath "count(//action/annotate[@key=\"org.freedesktop.policykit.exec.path\"][text()=\"$p\"])" "$1")" == 2 ]] &&
    [[ "$(xmllint --xpath "string(//action[annotate=\"install\"]/defaults/allow_active)" "$1")" == auth_admin ]] &&
    [[ "$(xmllint --xpath "string(//action[annotate=\"uninstall\"]/defaults/allow_active)" "$1")" == auth_admin ]]' _ \
  "$helper_policy" "$work/files"

# Lintian leaves a database file of its own in its temporary folder: that
# folder is the check's, which goes with it.
mkdir "$work/lintian-tmp"
if TMPDIR="$work/lintian-tmp" lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian" 2>&1; then
  ok "lintian shows no errors"
else
  bad "lintian shows no errors"
fi
grep -E '^[EW]:' "$work/lintian" || true

# Every program is hardened. Only a release build is held to it: the
# package check may package the sanitizer build of the tests.
if [[ "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")" == Release ]]; then
  check "hardening-check passes on every program" "$src/packaging/hardening-check.sh" "$deb"
else
  echo "note: not a release build; hardening-check reports only:"
  "$src/packaging/hardening-check.sh" "$deb" || true
fi

# Install, remove and purge in a private root with its own dpkg database
# and /var/tmp as Debian makes it.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/usr/bin"
mkdir -m 1777 -p "$root/var/tmp"
touch "$root/var/lib/dpkg/status"
ln /usr/bin/node "$root/usr/bin/node" 2>/dev/null || cp -p /usr/bin/node "$root/usr/bin/node"
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; return 1; }
}
check "installs into the private root" dpkg_root -i "$deb"
check "the private database lists it installed" \
  bash -c '[[ "$(dpkg-query --admindir="$1/var/lib/dpkg" -W -f="\${Status}" trovia)" == "install ok installed" ]]' _ "$root"
check "the installed bundle is root's alone" \
  bash -c '[[ -z "$(find "$1/opt/Trovia" \( ! -user root -o ! -group root -o \( ! -type l -perm /022 \) \) -print)" ]]' _ "$root"
check "TroviaServer is the system's node under its own name" \
  cmp -s "$root/usr/bin/node" "$root/opt/Trovia/Contents/Executables/TroviaServer"
check "every installed file matches the package's checksums" \
  bash -c 'out="$(dpkg --root="$1" --verify trovia 2>&1)" && [[ -z "$out" ]] || { echo "$out"; false; }' _ "$root"
# Again over itself, as a reinstall or an upgrade does, with the runtime
# already the system's node (on one file system, the same file under two
# names), and a configure cut short once its new link was made.
runtime="$root/opt/Trovia/Contents/Executables/TroviaServer"
status_of() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' trovia; }
installed_with_runtime() {
  [[ "$(status_of)" == "install ok installed $(dpkg-deb -f "$deb" Version)" ]] &&
    { [[ "$root/usr/bin/node" -ef "$runtime" ]] || cmp -s "$root/usr/bin/node" "$runtime"; } &&
    [[ ! -e "$runtime.new" ]]
}
reinstalled() { dpkg_root -i "$deb" && installed_with_runtime; }
configured_after_cut() {
  dpkg_root --unpack "$deb" && [[ "$(status_of)" == "install ok unpacked"* ]] || return 1
  ln "$root/usr/bin/node" "$runtime.new" 2>/dev/null || cp "$root/usr/bin/node" "$runtime.new"
  dpkg_root --configure -a && installed_with_runtime
}
check "installs again over itself" reinstalled
check "dpkg --configure -a finishes a configure cut short after its link" configured_after_cut
check "the installed Info.ini names the feed and the public key" \
  bash -c 'grep -qxF "SUFeedURL=$2" "$1" && grep -qxF "SUPublicEDKey=$3" "$1"' _ \
  "$root/opt/Trovia/Contents/Info.ini" "$feed_url" "$public_key"
check "/var/tmp/Trovia is root-owned with mode 1777" \
  bash -c '[[ "$(stat -c "%U:%G %a" "$1/var/tmp/Trovia")" == "root:root 1777" ]]' _ "$root"

# A helper installed from the package's bundle, with a stored run user.
installer="$root/opt/Trovia/Contents/Resources/helper/install-helper.sh"
check "the shipped installer installs the helper from the installed bundle" \
  "$installer" install --root "$root"
mkdir -p "$root/var/lib/trovia"
echo "userName=nobody" >"$root/var/lib/trovia/$label.ini"
helper_files=("$root/usr/local/libexec/trovia/$label" "$root/etc/systemd/system/$label.service"
  "$root/usr/share/dbus-1/system.d/$label.conf" "$root/etc/systemd/system/multi-user.target.wants/$label.service")

check "removes from the private root" dpkg_root -r trovia
check "removing removed the installed helper" \
  bash -c 'for f; do [[ ! -e "$f" && ! -L "$f" ]] || { echo "left: $f"; exit 1; }; done' _ "${helper_files[@]}"
check "removing kept the stored run user" test -f "$root/var/lib/trovia/$label.ini"
check "removing left no bundle behind" test ! -e "$root/opt/Trovia"
check "purges from the private root" dpkg_root -P trovia
check "purging removed the stored run user" test ! -e "$root/var/lib/trovia"
check "the machine's own package database was not touched" \
  bash -c '[[ "$(md5sum /var/lib/dpkg/status)" == "$1" ]]' _ "$system_db_before"

echo "$passed passed, $failed failed"
((failed == 0))

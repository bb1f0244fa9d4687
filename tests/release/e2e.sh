#!/usr/bin/env bash
# A release's whole life on this machine, from the build folder $1 (sources
# in $2): tools/release.sh makes 1.0.0 and 1.1.0 into a folder served on
# the loopback address; apt installs 1.0.0 from that repository; the
# installed application, run by a normal account, finds 1.1.0 with its
# notes, installs it through pkexec (the real one, asking the real polkit
# on a system bus of the test's own, where a rule of the test stands in for
# the administrator's approval) and relaunches into it; a tampered 1.2.0 is
# refused with nothing installed; the same version installed again in
# every way (apt's reinstall, the package file, dpkg --configure -a after
# an upgrade cut short) and apt upgrade to 1.2.0 each leave dpkg with the
# package set up; apt refuses a repository that is not signed or signed by
# another key; and the release command refuses what it must, leaving the
# folder as it was.
#
# Runs as root in a copy-on-write view of the whole root file system
# entered with chroot, with namespaces of its own (tests/support/system_copy.sh,
# inside tests/isolate.sh's or alone): the package is installed with the
# real apt into what vanishes with the test, and every process the test
# started ends with it. The account's desktop session comes from
# tests/support/account_session.sh.
set -euo pipefail
self="$(readlink -f "$0")"
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"

if [[ "$(id -u)" != 0 ]]; then
  echo "The release test installs packages with apt inside a namespace of its own: run it as root."
  echo "0 passed, 1 failed"
  exit 1
fi
if [[ -z "${TROVIA_RELEASE_ROOT:-}" ]]; then
  exec "$src/tests/support/system_copy.sh" "$src" "$build" -- env TROVIA_RELEASE_ROOT=1 "$self" "$build" "$src"
fi

passed=0
failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
check() { # description, command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}
need() { # description, command...: a step later steps build on
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; finish || exit 1; fi
}

work="$(mktemp -d /var/tmp/trovia-release.XXXXXX)"
site="$work/site"
mkdir -p "$site"
export TROVIA_SKIP_DEPS=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:new_delete_type_mismatch=0}"
release=("$src/tools/release.sh")
sign_update="$build/tools/sign-update"

# The keys: the updater's Ed25519 key, the repository's OpenPGP key and
# another OpenPGP key apt must not accept.
mkdir -m 0700 "$work/keys"
"$sign_update" --generate "$work/keys/update.edkey" >/dev/null
public_key="$("$sign_update" --public "$work/keys/update.edkey")"
"$sign_update" --generate "$work/keys/other.edkey" >/dev/null
make_gpg_home() { # folder, name: a home with one signing key; prints its fingerprint
  mkdir -m 0700 "$1"
  GNUPGHOME="$1" gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
    --quick-gen-key "$2 <archive@trovia.invalid>" ed25519 sign never 2>/dev/null
  GNUPGHOME="$1" gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
}
export GNUPGHOME="$work/gnupg"
gpg_key="$(make_gpg_home "$GNUPGHOME" "Trovia Test Archive")"
other_gpg_key="$(make_gpg_home "$work/gnupg-other" "Someone Else")"
GNUPGHOME="$work/gnupg-other" gpg --batch --export "$other_gpg_key" >"$work/keys/other-archive.gpg"

# The changelog the releases read their notes from.
cat >"$work/changelog" <<'EOF'
trovia (1.2.0) unstable; urgency=high

  * Closes a hole in the thumbnail cache.

 -- Trovia developers <dev@trovia.com>  Wed, 16 Dec 2026 00:00:00 +0000

trovia (1.1.0) unstable; urgency=medium

  * Thumbnails of HEIC photos & faster folder scans.
  * The library remembers its sort order.

 -- Trovia developers <dev@trovia.com>  Tue, 15 Dec 2026 00:00:00 +0000

trovia (1.0.0) unstable; urgency=medium

  * First release for Linux desktops.

 -- Trovia developers <dev@trovia.com>  Mon, 14 Dec 2026 00:00:00 +0000
EOF

# The static web server on the loopback address, serving the release folder.
# Its output file is made here: the background job opens it only once it
# runs, which on a busy machine is after the first look for the port.
: >"$work/web.out"
/usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory "$site" 0 >"$work/web.out" 2>"$work/web.log" &
web_pid=$!
port=""
for ((i = 0; i < 600; i++)); do
  port="$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$work/web.out")"
  [[ -n "$port" ]] && break
  kill -0 "$web_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "FAILED: the web server did not start"; cat "$work/web.log"; exit 1; }
base="http://127.0.0.1:$port"
stop_web() { kill "$web_pid" 2>/dev/null && wait "$web_pid" 2>/dev/null || true; }
trap stop_web EXIT

released() { # version [options...]
  local v=$1
  shift
  "${release[@]}" "$v" --key "$work/keys/update.edkey" --base-url "$base" --out "$site" \
    --gpg-key "$gpg_key" --build "$build" --changelog "$work/changelog" "$@" >"$work/release-$v.log" 2>&1 ||
    { cat "$work/release-$v.log"; return 1; }
}
started=$SECONDS
need "releases 1.0.0 from the build folder" released 1.0.0
need "releases 1.1.0 from the same build" released 1.1.0
echo "note: two releases took $((SECONDS - started)) s"

feed="$site/dl/appcast-linux.xml"
check "the feed lists 1.1.0 first, then 1.0.0" \
  bash -c '[[ "$(xmllint --xpath "//item/*[local-name()=\"version\"]/text()" "$1" | tr "\n" " ")" == "1.1.0 1.0.0 " ]]' _ "$feed"
check "each item has the package's length and a signature that verifies" bash -c '
  for v in 1.0.0 1.1.0; do
    deb="$1/dl/trovia_${v}_amd64.deb"
    enc="//item[*[local-name()=\"version\"]=\"$v\"]/enclosure"
    [[ "$(xmllint --xpath "string($enc/@length)" "$1/dl/appcast-linux.xml")" == "$(stat -c %s "$deb")" ]] || exit 1
    sig="$(xmllint --xpath "string($enc/@*[local-name()=\"edSignature\"])" "$1/dl/appcast-linux.xml")"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./opt/Trovia/Contents/Info.ini >"$2/info.$v"
    "$3" verify "$2/info.$v" "$deb" "$sig" || exit 1
    [[ "$(xmllint --xpath "string($enc/@url)" "$1/dl/appcast-linux.xml")" == "$4/dl/trovia_${v}_amd64.deb" ]] || exit 1
  done' _ "$site" "$work" "$build/Trovia/Contents/Executables/TroviaUpdate" "$base"
check "each item has a date and its changelog entry as release notes" bash -c '
  [[ "$(xmllint --xpath "count(//item/pubDate)" "$1")" == 2 ]] &&
  notes="$(xmllint --xpath "string(//item[1]/description)" "$1")" &&
  [[ "$notes" == "<ul><li>Thumbnails of HEIC photos &amp; faster folder scans.</li><li>The library remembers its sort order.</li></ul>" ]]' _ "$feed"
check "no item is marked critical" bash -c '[[ "$(xmllint --xpath "count(//*[local-name()=\"criticalUpdate\"])" "$1")" == 0 ]]' _ "$feed"
check "the packages carry the feed, the public key and their version" bash -c '
  for v in 1.0.0 1.1.0; do
    grep -qxF "SUFeedURL=$2/dl/appcast-linux.xml" "$1/info.$v" && grep -qxF "SUPublicEDKey=$3" "$1/info.$v" &&
      grep -qxF "CFBundleVersion=$v" "$1/info.$v" &&
      [[ "$(dpkg-deb -f "$4/dl/trovia_${v}_amd64.deb" Version)" == "$v" ]] || exit 1
  done' _ "$work" "$base" "$public_key" "$site"

check "the AppStream data of 1.1.0 names it first, with its notes, and is valid" bash -c '
  dpkg-deb --fsys-tarfile "$1/dl/trovia_1.1.0_amd64.deb" |
    tar -xO ./usr/share/metainfo/com.trovia.Trovia.metainfo.xml >"$2/metainfo.xml" &&
  [[ "$(xmllint --xpath "string(//releases/release[1]/@version)" "$2/metainfo.xml")" == 1.1.0 &&
     "$(xmllint --xpath "string(//releases/release[1]/@date)" "$2/metainfo.xml")" == 2026-12-15 &&
     "$(xmllint --xpath "string(//releases/release[1]//li[2])" "$2/metainfo.xml")" == "The library remembers its sort order." ]] &&
  appstreamcli validate --no-net "$2/metainfo.xml" >/dev/null' _ "$site" "$work"

# What the release command refuses leaves the folder exactly as it was.
listing() { (cd "$site" && find . -printf '%p %s %T@\n' | sort && find . -type f -exec md5sum {} + | sort); }
before="$(listing)"
refused() { # description, expected message, version, options...
  local what=$1 message=$2 v=$3
  shift 3
  if "${release[@]}" "$v" --base-url "$base" --out "$site" --gpg-key "$gpg_key" --changelog "$work/changelog" \
    "$@" >"$work/refused.log" 2>&1; then
    bad "$what: it was released"
  elif ! grep -qF -- "$message" "$work/refused.log"; then
    bad "$what: the message was not '$message'"
    cat "$work/refused.log"
  elif [[ "$(listing)" != "$before" ]]; then
    bad "$what: the release folder changed"
  else
    ok "$what"
  fi
}
refused "a version equal to the newest in the feed is refused" "version 1.1.0 is not newer than 1.1.0" \
  1.1.0 --key "$work/keys/update.edkey" --build "$build"
refused "an older version is refused" "version 1.0.5 is not newer than 1.1.0" \
  1.0.5 --key "$work/keys/update.edkey" --build "$build"
echo "not a key" >"$work/keys/broken.edkey"
refused "a file that is no secret key is refused" "is not a secret key" \
  1.2.0 --key "$work/keys/broken.edkey" --build "$build"
refused "a key other than the earlier releases' is refused" "is not the key of the earlier releases" \
  1.2.0 --key "$work/keys/other.edkey" --build "$build"
refused "a version without a changelog entry is refused" "has no entry for version 1.3.0" \
  1.3.0 --key "$work/keys/update.edkey" --build "$build"
refused "a build folder that is not one is refused" "is not a build folder" \
  1.2.0 --key "$work/keys/update.edkey" --build "$work"
refused "an unknown OpenPGP key is refused" "gpg has no secret key" \
  1.2.0 --key "$work/keys/update.edkey" --build "$build" --gpg-key 0123456789ABCDEF0123456789ABCDEF01234567
refused "a release without the key of the apt repository there is refused" "give its OpenPGP key" \
  1.2.0 --key "$work/keys/update.edkey" --build "$build" --gpg-key ""

# apt, set up with the README's two lines (the key, the list), reading only
# this repository.
install -m 0644 "$site/trovia-archive-keyring.gpg" /usr/share/keyrings/trovia-archive-keyring.gpg
echo "deb [signed-by=/usr/share/keyrings/trovia-archive-keyring.gpg] $base/ stable main" \
  >/etc/apt/sources.list.d/trovia.list
mkdir -p "$work/empty-parts"
apt_only() { # sources list, lists folder, apt-get arguments...
  local list=$1 lists=$2
  shift 2
  mkdir -p "$lists/partial"
  DEBIAN_FRONTEND=noninteractive apt-get -o Dir::Etc::SourceList="$list" -o Dir::Etc::SourceParts="$work/empty-parts" \
    -o Dir::State::Lists="$lists" -o APT::Sandbox::User=root "$@"
}
apt_log() { "$@" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; return 1; }; }
need "apt reads the signed repository" apt_log apt_only /etc/apt/sources.list.d/trovia.list "$work/lists" update
check "apt fetches the index by its hash" grep -qE '"GET /dists/stable/main/binary-amd64/by-hash/SHA256/[0-9a-f]{64} HTTP/1.1" 200' "$work/web.log"
offered="$(apt-cache -o Dir::Etc::SourceList=/etc/apt/sources.list.d/trovia.list \
  -o Dir::Etc::SourceParts="$work/empty-parts" -o Dir::State::Lists="$work/lists" madison trovia |
  awk '{ print $3 }' | sort | tr '\n' ' ')"
check "apt offers both versions" test "$offered" == "1.0.0 1.1.0 "
system_files() { find /opt /usr /etc -iname '*trovia*' ! -path '/etc/apt/*' ! -path '/etc/polkit-1/*' ! -path '/usr/share/keyrings/*' 2>/dev/null | sort; }
files_before="$(system_files)"
need "apt installs 1.0.0 from the repository" \
  apt_log apt_only /etc/apt/sources.list.d/trovia.list "$work/lists" install -y --no-install-recommends trovia=1.0.0
# What dpkg says of the package after each step, and the bundle it put in
# place: set up at that version, with the runtime the system's node itself
# (a hard link, /opt and /usr being on one file system here) and no
# half-made link left.
runtime=/opt/Trovia/Contents/Executables/TroviaServer
dpkg_state() { dpkg-query -W -f '${Status} ${Version}' trovia 2>/dev/null; }
installed_as() { # version
  [[ "$(dpkg_state)" == "install ok installed $1" ]] || { echo "dpkg says: $(dpkg_state)"; return 1; }
  grep -qxF "CFBundleVersion=$1" /opt/Trovia/Contents/Info.ini && [[ "$runtime" -ef /usr/bin/node && ! -e "$runtime.new" ]]
}
check "dpkg has 1.0.0 set up, its runtime a hard link of node" installed_as 1.0.0
check "the installed Info.ini names the feed and the key" bash -c '
  grep -qxF "SUFeedURL=$1/dl/appcast-linux.xml" /opt/Trovia/Contents/Info.ini &&
  grep -qxF "SUPublicEDKey=$2" /opt/Trovia/Contents/Info.ini &&
  grep -qxF "CFBundleVersion=1.0.0" /opt/Trovia/Contents/Info.ini' _ "$base" "$public_key"

# A repository whose index is not signed, and this one read with another
# key: apt refuses both and offers nothing from them.
mkdir -p "$site/unsigned"
cp -r "$site/dists" "$site/unsigned/"
rm -f "$site/unsigned/dists/stable/InRelease" "$site/unsigned/dists/stable/Release.gpg"
ln -s ../dl "$site/unsigned/dl"
echo "deb [signed-by=/usr/share/keyrings/trovia-archive-keyring.gpg] $base/unsigned/ stable main" >"$work/unsigned.list"
install -m 0644 "$work/keys/other-archive.gpg" /usr/share/keyrings/other-archive.gpg
echo "deb [signed-by=/usr/share/keyrings/other-archive.gpg] $base/ stable main" >"$work/other-key.list"
for kind in unsigned other-key; do
  if apt_only "$work/$kind.list" "$work/lists-$kind" update >"$work/apt-$kind.log" 2>&1; then
    bad "apt refuses the $kind repository: its update succeeded"
    cat "$work/apt-$kind.log"
  elif ! grep -qE "is not signed|NO_PUBKEY|signatures couldn't be verified|signature" "$work/apt-$kind.log"; then
    bad "apt refuses the $kind repository: not for its signature"
    cat "$work/apt-$kind.log"
  elif [[ -n "$(apt-cache -o Dir::State::Lists="$work/lists-$kind" madison trovia 2>/dev/null)" ]]; then
    bad "apt refuses the $kind repository: it offers trovia from it"
  else
    ok "apt refuses the $kind repository"
  fi
done

# The normal account, the system bus with polkit, and the rule that stands
# in for the administrator's approval of this account's update.
user=trovia-release
home="$(mktemp -d /var/tmp/trovia-release-home.XXXXXX)"
useradd --no-create-home --home-dir "$home" --shell /bin/sh "$user"
chown "$user:$user" "$home"
cat >/etc/polkit-1/rules.d/10-trovia-release-test.rules <<EOF
polkit.addRule(function(action, subject) {
  if (action.id == "com.trovia.Trovia.update" && subject.user == "$user") return polkit.Result.YES;
});
EOF
dbus-daemon --system --nofork --nopidfile --print-address=3 3>"$work/system-bus" 2>"$work/system-bus.log" &
bus_pid=$!
for ((i = 0; i < 600; i++)); do
  [[ -s "$work/system-bus" ]] && break
  kill -0 "$bus_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -s "$work/system-bus" ]] || { echo "FAILED: the system bus did not start"; cat "$work/system-bus.log"; exit 1; }
trap 'stop_web; kill "$bus_pid" 2>/dev/null || true' EXIT

# The installed application as the account sees it: its own X display and
# session bus, the driver reading the windows on the accessibility bus.
as_user() { # phase: runs the driver
  "$src/tests/support/account_session.sh" "$user" "$home" TROVIA_RELEASE_PHASE="$1" \
    TROVIA_RELEASE_VERSION="${TROVIA_RELEASE_VERSION:-}" -- python3 "$home/drive.py"
}
# (The sources may lie where the account cannot read.)
install -m 0644 "$src/tests/release/drive.py" "$home/drive.py"

started=$SECONDS
if as_user update; then ok "the application finds 1.1.0, installs it and relaunches into it"; else bad "the update from 1.0.0 to 1.1.0"; fi
echo "note: the update took $((SECONDS - started)) s"
check "dpkg has 1.1.0 set up after the application's update" installed_as 1.1.0

# Every other way a user installs the same version again, each ending set
# up: apt's reinstall from the repository, apt with the package file, and
# dpkg --configure -a after an upgrade cut short once unpacked (with the
# link a configure cut short would leave).
deb_110="$site/dl/trovia_1.1.0_amd64.deb"
need "apt reinstalls 1.1.0 from the repository" \
  apt_log apt_only /etc/apt/sources.list.d/trovia.list "$work/lists" install -y --reinstall --no-install-recommends trovia
check "dpkg has 1.1.0 set up after the reinstall" installed_as 1.1.0
need "apt installs the package file of 1.1.0 over itself" \
  apt_log apt_only /etc/apt/sources.list.d/trovia.list "$work/lists" install -y --reinstall --no-install-recommends "$deb_110"
check "dpkg has 1.1.0 set up after the file's install" installed_as 1.1.0
cut_short() {
  dpkg --unpack "$deb_110" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
  [[ "$(dpkg_state)" == "install ok unpacked 1.1.0" ]] || { echo "dpkg says: $(dpkg_state)"; return 1; }
  ln /usr/bin/node "$runtime.new"
  dpkg --configure -a >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
}
check "dpkg --configure -a finishes an upgrade cut short" cut_short
check "dpkg has 1.1.0 set up after it" installed_as 1.1.0

# 1.2.0, released as it should be, then tampered with: the package's bytes
# changed (same length), then the feed's signature by another key.
need "releases 1.2.0" released 1.2.0 --critical
check "1.2.0 is marked critical, and only it" bash -c '
  [[ "$(xmllint --xpath "count(//item[1]/*[local-name()=\"criticalUpdate\"])" "$1")" == 1 &&
     "$(xmllint --xpath "count(//*[local-name()=\"criticalUpdate\"])" "$1")" == 1 ]]' _ "$feed"
deb="$site/dl/trovia_1.2.0_amd64.deb"
cp "$deb" "$work/good-1.2.0.deb"
cp "$feed" "$work/good-feed.xml"
size="$(stat -c %s "$deb")"
printf '\x00\x01\x02\x03' | dd of="$deb" bs=1 seek=$((size / 2)) conv=notrunc status=none
if as_user refuse; then ok "a package whose bytes were changed is refused"; else bad "a package whose bytes were changed"; fi
check "nothing was installed" bash -c '[[ "$(dpkg-query -W -f "\${Version}" trovia)" == 1.1.0 ]] && grep -qxF CFBundleVersion=1.1.0 /opt/Trovia/Contents/Info.ini'
cp "$work/good-1.2.0.deb" "$deb"
other_sig="$("$sign_update" "$work/keys/other.edkey" "$deb" | sed -n 's/^edSignature="\([^"]*\)".*/\1/p')"
good_sig="$(xmllint --xpath 'string(//item[1]/enclosure/@*[local-name()="edSignature"])' "$work/good-feed.xml")"
sed "s|$good_sig|$other_sig|" "$work/good-feed.xml" >"$feed"
if as_user refuse; then ok "a package signed by another key is refused"; else bad "a package signed by another key"; fi
check "nothing was installed" bash -c '[[ "$(dpkg-query -W -f "\${Version}" trovia)" == 1.1.0 ]] && grep -qxF CFBundleVersion=1.1.0 /opt/Trovia/Contents/Info.ini'
check "no download and no work folder is left" bash -c '
  [[ -z "$(find "$1/.cache/Trovia/Updates" -mindepth 1 2>/dev/null)" && -z "$(find /var/cache -maxdepth 1 -name "trovia-update.*")" ]]' _ "$home"

# The good 1.2.0 back in the repository and the feed: apt upgrade brings
# it, and the application starts from it with its server.
cp "$work/good-1.2.0.deb" "$deb"
cp "$work/good-feed.xml" "$feed"
need "apt reads the repository again" apt_log apt_only /etc/apt/sources.list.d/trovia.list "$work/lists" update
need "apt upgrade installs 1.2.0 from the repository" \
  apt_log apt_only /etc/apt/sources.list.d/trovia.list "$work/lists" upgrade -y
check "dpkg has 1.2.0 set up after apt upgrade" installed_as 1.2.0
if TROVIA_RELEASE_VERSION=1.2.0 as_user running; then ok "1.2.0 starts with its server"; else bad "1.2.0 starts with its server"; fi

# Removing the package leaves nothing of it behind.
apt_log apt-get remove --purge -y trovia || true
check "purging the package leaves nothing of it" bash -c '
  [[ ! -e /opt/Trovia && -z "$(dpkg-query -W trovia 2>/dev/null)" && "$1" == "$2" ]]' _ "$files_before" "$(system_files)"
finish

#!/usr/bin/env bash
# Makes a release of Trovia for Linux: the package, its entry in the
# appcast feed the installed application checks, and an apt repository of
# every released package.
#
#   tools/release.sh VERSION --key SECRET_KEY_FILE --base-url URL --out DIR
#                    [--gpg-key KEY_ID] [--critical] [--build BUILD_DIR]
#                    [--changelog FILE] [--suite NAME]
#
# DIR is what the web server publishes at URL. The release writes:
#   DIR/dl/trovia_VERSION_amd64.deb      the package, whose application checks
#                                        URL/dl/appcast-linux.xml and trusts
#                                        the public key of SECRET_KEY_FILE
#   DIR/dl/appcast-linux.xml             the feed: the new item first, the
#                                        earlier ones kept, each with version,
#                                        length, Ed25519 signature, date,
#                                        release notes and, for --critical, the
#                                        mark of a critical update
#   DIR/dists/SUITE/...                  the apt repository (Packages,
#                                        Release, InRelease, Release.gpg),
#                                        signed with the OpenPGP key KEY_ID
#   DIR/trovia-archive-keyring.gpg       that key, for apt's signed-by
# Without --gpg-key there is no apt repository, only the feed.
#
# The release notes are the entry for VERSION in FILE (Debian changelog
# format; packaging/debian/changelog by default), which also becomes the
# package's changelog. BUILD_DIR is an existing build folder to package as it
# is (the version is stamped when packaging, so one build makes any number
# of versions); without it, tools/package.sh makes a release build.
#
# The secret key is read from its file by the signing tool; the OpenPGP key
# is used through gpg's home (GNUPGHOME), so neither is ever on a command
# line. Everything is checked and made in a private folder first: a version
# not newer than the newest in the feed, a wrong key file (not a key, or
# not the key of the earlier releases, which installed copies trust), a missing
# changelog entry or a failing build leave DIR as it was, and every file is
# put in place whole (a temporary name, then a rename), the feed last.
set -euo pipefail
umask 022
top="$(cd "$(dirname "$0")/.." && pwd)"
me="release.sh"
# shellcheck source=../packaging/changelog.sh
. "$top/packaging/changelog.sh"

fail() {
  echo "$me: $*" >&2
  exit 1
}
usage() {
  echo "usage: $me VERSION --key SECRET_KEY_FILE --base-url URL --out DIR [--gpg-key KEY_ID] [--critical]" \
    "[--build BUILD_DIR] [--changelog FILE] [--suite NAME]" >&2
  exit 2
}

version="" key="" base="" out="" gpg_key="" critical=0 build="" changelog="$top/packaging/debian/changelog"
suite=stable
while (($#)); do
  case "$1" in
    --key | --base-url | --out | --gpg-key | --build | --changelog | --suite) (($# >= 2)) || usage ;;&
    --key) key="$2"; shift 2 ;;
    --base-url) base="${2%/}"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --gpg-key) gpg_key="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --changelog) changelog="$2"; shift 2 ;;
    --suite) suite="$2"; shift 2 ;;
    --critical) critical=1; shift ;;
    -*) usage ;;
    *) [[ -z "$version" ]] || usage; version="$1"; shift ;;
  esac
done
[[ -n "$version" && -n "$key" && -n "$base" && -n "$out" ]] || usage

# The version: what dpkg and the application compare the same way.
[[ "$version" =~ ^[0-9]+(\.[0-9]+)*(~[A-Za-z]+[0-9]*)?$ ]] ||
  fail "not a version (numbers with dots, an optional ~pre-release such as 2.0~rc1): $version"
[[ "$base" =~ ^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[^[:space:]\"\'\<\>\&]*)?$ ||
  "$base" =~ ^http://(127\.[0-9]+\.[0-9]+\.[0-9]+|\[::1\])(:[0-9]+)?(/[^[:space:]\"\'\<\>\&]*)?$ ]] ||
  fail "the base address must be https (or http on the loopback address, for tests): $base"
[[ "$suite" =~ ^[a-z][a-z0-9-]*$ ]] || fail "not a suite name: $suite"
feed_url="$base/dl/appcast-linux.xml"
package_url="$base/dl/trovia_${version}_amd64.deb"

# Everything is made here first, outside DIR.
stage="$(mktemp -d "${TMPDIR:-/tmp}/trovia-release.XXXXXX")"
trap 'rm -rf "$stage"' EXIT

# The signing tool: the build folder's own, else the one tools/sign-update
# builds.
sign_update="$top/tools/sign-update"
[[ -n "$build" && -x "$build/tools/sign-update" ]] && sign_update="$build/tools/sign-update"

# The secret key: its public half goes into the package.
[[ -f "$key" && -r "$key" ]] || fail "cannot read the secret key file $key"
public_key="$("$sign_update" --public "$key" 2>"$stage/key.err")" ||
  fail "$key is not a secret key made by sign-update --generate ($(cat "$stage/key.err"))"
# (A warning, such as a key file others can read, is passed on.)
cat "$stage/key.err" >&2
[[ "$public_key" =~ ^[A-Za-z0-9+/]{43}=$ ]] || fail "the signing tool gave no public key for $key"

# The feed as it stands: every version in it must be older than this one.
feed="$out/dl/appcast-linux.xml"
versions=()
if [[ -e "$feed" ]]; then
  xmllint --noout "$feed" 2>/dev/null || fail "$feed is not a well-formed feed; it was left as it is"
  mapfile -t versions < <(sed -n 's|^      <sparkle:version>\(.*\)</sparkle:version>$|\1|p' "$feed")
  items="$(grep -c '^    <item>$' "$feed" || true)"
  ((items == ${#versions[@]})) || fail "$feed was not written by this command; it was left as it is"
  for v in "${versions[@]}"; do
    if ! dpkg --compare-versions "$version" gt "$v"; then
      fail "version $version is not newer than $v, which the feed already offers: release a higher version"
    fi
  done
  # Installed copies trust the key of the release they came from: a
  # release signed with another key would be refused by every one of them.
  if ((${#versions[@]})); then
    newest="${versions[0]}"
    for v in "${versions[@]}"; do dpkg --compare-versions "$v" gt "$newest" && newest="$v"; done
    if [[ -f "$out/dl/trovia_${newest}_amd64.deb" ]]; then
      trusted="$(dpkg-deb --fsys-tarfile "$out/dl/trovia_${newest}_amd64.deb" |
        tar -xO ./opt/Trovia/Contents/Info.ini | sed -n 's/^SUPublicEDKey=//p')" ||
        fail "cannot read the Info.ini of $out/dl/trovia_${newest}_amd64.deb"
      [[ -z "$trusted" || "$trusted" == "$public_key" ]] ||
        fail "$key is not the key of the earlier releases (their public key is $trusted): every installed copy would refuse this update"
    fi
  fi
fi

# The changelog entry of this version, from its heading to its trailer.
[[ -f "$changelog" && -r "$changelog" ]] || fail "cannot read the changelog $changelog"
entry="$(changelog_entry "$changelog" "$version")" ||
  fail "$changelog has no entry for version $version: add one (its text becomes the release notes)"
grep -q '^ -- ' <<<"$entry" || fail "the entry for $version in $changelog has no trailer line (' -- name <mail>  date')"
notes="$(changelog_notes <<<"$entry")"
[[ -n "${notes//[[:space:]]/}" ]] || fail "the entry for $version in $changelog is empty"

# The OpenPGP key of the apt repository, from gpg's home. A repository
# already there is never left behind its feed.
if [[ -z "$gpg_key" && -e "$out/dists/$suite/InRelease" ]]; then
  fail "$out has an apt repository: give its OpenPGP key (--gpg-key) so that it gets this release too"
fi
if [[ -n "$gpg_key" ]]; then
  gpg --batch --list-secret-keys -- "$gpg_key" >/dev/null 2>&1 ||
    fail "gpg has no secret key $gpg_key (in ${GNUPGHOME:-~/.gnupg})"
fi

if [[ -n "$build" ]]; then
  [[ -f "$build/CMakeCache.txt" ]] || fail "$build is not a build folder (no CMakeCache.txt)"
  build="$(cd "$build" && pwd)"
fi

# Two releases into one folder would each keep only their own item: the
# second waits. The lock is on the folder's parent, so that DIR itself is
# not made before the release is whole.
mkdir -p "$(dirname "$out")"
parent="$(cd "$(dirname "$out")" && pwd)"
exec 9<"$parent"
flock 9

# The package, stamped with this version, the feed and the public key.
package_args=(--output "$stage" --version "$version" --feed "$feed_url" --public-key "$public_key"
  --changelog "$changelog")
if [[ -n "$build" ]]; then package_args+=(--build-dir "$build" --no-build); fi
deb="$("$top/tools/package.sh" "${package_args[@]}" | tail -n 1)" || fail "the package could not be made"
[[ -f "$deb" && "$(basename "$deb")" == "trovia_${version}_amd64.deb" ]] ||
  fail "the package was not made as trovia_${version}_amd64.deb"

# Its signature, checked against the key the package carries before the
# feed names it.
signed="$("$sign_update" "$key" "$deb")" || fail "the package could not be signed"
signature="$(sed -n 's/^edSignature="\([^"]*\)" length="\([0-9]*\)"$/\1/p' <<<"$signed")"
length="$(sed -n 's/^edSignature="\([^"]*\)" length="\([0-9]*\)"$/\2/p' <<<"$signed")"
[[ -n "$signature" && -n "$length" ]] || fail "the signing tool gave no signature"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./opt/Trovia/Contents/Info.ini >"$stage/Info.ini"
grep -qxF "SUPublicEDKey=$public_key" "$stage/Info.ini" || fail "the package does not carry the public key"
# The verifier of the build that was packaged (package.sh's own build
# folder when none was given).
verifier="${build:-$top/build-package}/Trovia/Contents/Executables/TroviaUpdate"
if [[ -x "$verifier" ]]; then
  "$verifier" verify "$stage/Info.ini" "$deb" "$signature" >/dev/null 2>&1 ||
    fail "the signature does not verify with the key the package carries"
fi

xml() { # escapes text for XML
  sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' -e "s/'/\&apos;/g"
}
# The release notes as HTML (escaped once more, as the feed's text): each
# "*" item of the entry becomes an item of a list, other text paragraphs.
notes_html="$(changelog_notes_html <<<"$notes" | xml)"

{
  cat <<EOF
<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>Trovia</title>
    <link>$(xml <<<"$feed_url")</link>
    <description>Updates of Trovia for Linux</description>
    <language>en</language>
    <item>
      <title>Version $version</title>
      <pubDate>$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S +0000')</pubDate>
      <sparkle:version>$version</sparkle:version>
      <sparkle:shortVersionString>$version</sparkle:shortVersionString>
EOF
  ((critical)) && echo "      <sparkle:criticalUpdate/>"
  cat <<EOF
      <description>$notes_html</description>
      <enclosure url="$(xml <<<"$package_url")" sparkle:version="$version" sparkle:shortVersionString="$version" length="$length" type="application/vnd.debian.binary-package" sparkle:edSignature="$signature"/>
    </item>
EOF
  [[ -e "$feed" ]] && awk '/^    <item>$/ { on = 1 } on { print } /^    <\/item>$/ { on = 0 }' "$feed"
  cat <<EOF
  </channel>
</rss>
EOF
} >"$stage/appcast-linux.xml"
xmllint --noout "$stage/appcast-linux.xml" || fail "the new feed is not well-formed"

# The apt repository: every package in DIR/dl and the new one, by their
# place under DIR; the index and its signatures made here, then put in
# place.
if [[ -n "$gpg_key" ]]; then
  repo="$stage/repo"
  mkdir -p "$repo/dl"
  for old in "$out"/dl/trovia_*_amd64.deb; do
    [[ -f "$old" && "$(basename "$old")" != "$(basename "$deb")" ]] && ln -s "$(cd "$(dirname "$old")" && pwd)/$(basename "$old")" "$repo/dl/"
  done
  ln -s "$deb" "$repo/dl/"
  index="dists/$suite/main/binary-amd64"
  mkdir -p "$repo/$index"
  (cd "$repo" && dpkg-scanpackages --multiversion dl /dev/null 2>"$stage/scan.log") >"$repo/$index/Packages" ||
    { cat "$stage/scan.log" >&2; fail "the apt index could not be made"; }
  gzip -9nc <"$repo/$index/Packages" >"$repo/$index/Packages.gz"
  # Each index also under the name of its hash, which apt fetches: a client
  # reading while a release is put in place gets the index its InRelease
  # names, old or new, never a mix.
  mkdir -p "$repo/$index/by-hash/SHA256"
  for f in Packages Packages.gz; do
    cp "$repo/$index/$f" "$repo/$index/by-hash/SHA256/$(sha256sum <"$repo/$index/$f" | cut -d' ' -f1)"
  done
  {
    echo "Origin: Trovia"
    echo "Label: Trovia"
    echo "Suite: $suite"
    echo "Codename: $suite"
    echo "Date: $(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S UTC')"
    echo "Architectures: amd64"
    echo "Components: main"
    echo "Description: Trovia, the desktop application of the Trovia home media server"
    echo "Acquire-By-Hash: yes"
    for sum in MD5Sum:md5sum SHA256:sha256sum; do
      echo "${sum%%:*}:"
      for f in main/binary-amd64/Packages main/binary-amd64/Packages.gz; do
        printf ' %s %s %s\n' "$("${sum#*:}" <"$repo/dists/$suite/$f" | cut -d' ' -f1)" \
          "$(stat -c %s "$repo/dists/$suite/$f")" "$f"
      done
    done
  } >"$repo/dists/$suite/Release"
  gpg --batch --yes --local-user "$gpg_key" --clearsign -o "$repo/dists/$suite/InRelease" "$repo/dists/$suite/Release" ||
    fail "gpg could not sign the repository"
  gpg --batch --yes --local-user "$gpg_key" --armor --detach-sign -o "$repo/dists/$suite/Release.gpg" \
    "$repo/dists/$suite/Release" || fail "gpg could not sign the repository"
  gpg --batch --export -- "$gpg_key" >"$repo/trovia-archive-keyring.gpg"
  [[ -s "$repo/trovia-archive-keyring.gpg" ]] || fail "gpg could not export the public key of $gpg_key"
fi

# Into DIR, each file whole: the package first, the apt index with its
# signatures next, the feed last, so that nothing names a file not yet
# there.
place() { # file destination
  local dest="$2" tmp
  mkdir -p "$(dirname "$dest")"
  tmp="$(dirname "$dest")/.$(basename "$dest").new.$$"
  cp "$1" "$tmp" && chmod 0644 "$tmp" && mv -f "$tmp" "$dest" || { rm -f "$tmp"; fail "cannot write $dest"; }
}
place "$deb" "$out/dl/$(basename "$deb")"
if [[ -n "$gpg_key" ]]; then
  place "$repo/trovia-archive-keyring.gpg" "$out/trovia-archive-keyring.gpg"
  for f in "$repo/$index"/by-hash/SHA256/*; do
    place "$f" "$out/$index/by-hash/SHA256/$(basename "$f")"
  done
  for f in main/binary-amd64/Packages main/binary-amd64/Packages.gz Release Release.gpg InRelease; do
    place "$repo/dists/$suite/$f" "$out/dists/$suite/$f"
  done
fi
place "$stage/appcast-linux.xml" "$feed"
echo "$me: released $version: $out/dl/$(basename "$deb"), $feed${gpg_key:+, the apt repository $out/dists/$suite}"

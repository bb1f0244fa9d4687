#!/usr/bin/env bash
# The journeys (tests/journey) once more, on the installed package: the
# package DEB that tools/package.sh made from the build folder BUILD
# (sources in SRC) is installed with the real apt into a copy of the whole
# system (tests/support/system_copy.sh), and a normal account runs the
# journey suite against /opt/Trovia with a desktop session of its own
# (tests/support/account_session.sh), as a person who installed Trovia
# starts it. The screenshots go to BUILD/screenshots/installed/.
#
#   tests/package/journeys.sh BUILD SRC DEB
set -euo pipefail
self="$(readlink -f "$0")"
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
deb="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"

if [[ "$(id -u)" != 0 ]]; then
  echo "The journeys on the installed package install it with apt into a copy of the system: run them as root."
  exit 1
fi
[[ -f "$deb" ]] || { echo "No package at $deb (the package_made test makes it)"; exit 1; }
if [[ -z "${TROVIA_INSTALLED_ROOT:-}" ]]; then
  exec "$src/tests/support/system_copy.sh" "$src" "$build" "$(dirname "$deb")" -- \
    env TROVIA_INSTALLED_ROOT=1 "$self" "$build" "$src" "$deb"
fi

work="$(mktemp -d /var/tmp/trovia-installed.XXXXXX)"
DEBIAN_FRONTEND=noninteractive apt-get -o APT::Sandbox::User=root install -y --no-install-recommends "$deb" \
  >"$work/apt.log" 2>&1 || { echo "FAILED: apt did not install $deb"; cat "$work/apt.log"; exit 1; }
state="$(dpkg-query -W -f '${Status} ${Version}' trovia)"
[[ "$state" == "install ok installed $(dpkg-deb -f "$deb" Version)" ]] ||
  { echo "FAILED: dpkg says of the package: $state"; exit 1; }
echo "ok: apt installed $(basename "$deb") into /opt/Trovia"

# The account and its home; the suite where it can read it (the sources
# may lie where it cannot): the journeys, the server tests' support module
# they use, and their one npm package, the WebSocket client.
user=trovia-journey
home="$(mktemp -d /var/tmp/trovia-journey-home.XXXXXX)"
useradd --no-create-home --home-dir "$home" --shell /bin/sh "$user"
chown "$user:$user" "$home"
suite="$work/suite"
mkdir -p "$suite/tests/journey" "$suite/tests/server" "$suite/tests/a11y" "$suite/node_modules"
cp "$src"/tests/journey/*.js "$suite/tests/journey/"
cp "$src/tests/server/support.js" "$suite/tests/server/"
cp "$src/tests/a11y/corpus.js" "$src/tests/a11y/fixtures.js" "$suite/tests/a11y/"
cp -r "$build/tests/a11y/node_modules/ws" "$suite/node_modules/"
chmod -R a+rX "$work"

status=0
"$src/tests/support/account_session.sh" "$user" "$home" TROVIA_BUNDLE=/opt/Trovia \
  NODE_PATH="$suite/node_modules" TROVIA_SCREENSHOT_DIR="$home/screenshots" TROVIA_TEST_SCRATCH="$home/scratch" -- \
  node --test --test-reporter=spec --test-concurrency=1 "$suite/tests/journey/journeys.test.js" || status=$?

# The pictures, for people to look at beside those of the build's bundle.
shots="$build/screenshots/installed"
rm -rf "$shots"
if [[ -d "$home/screenshots" ]]; then
  mkdir -p "$shots"
  cp "$home"/screenshots/*.png "$shots/" 2>/dev/null || true
fi
exit "$status"

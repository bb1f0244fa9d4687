#!/usr/bin/env bash
# Installs the missing Debian packages (apt-get, through tools/install-deps.sh),
# builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test under a private D-Bus
# session bus and a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build="${TROVIA_TEST_BUILD:-build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIA_SANITIZE=ON
cmake --build "$build"
cd "$build"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure --timeout 600 "$@"

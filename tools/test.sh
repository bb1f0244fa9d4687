#!/usr/bin/env bash
# Installs the missing Debian packages (apt-get, through tools/install-deps.sh),
# builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test under a private D-Bus
# session bus and a virtual X display. Ends non-zero when a test fails or
# when the run changed the machine's shared pid folder /var/tmp/Trovia.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build="${TROVIA_TEST_BUILD:-build-test}"
# A compiler cache makes rebuilds of unchanged sources nearly free.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIA_SANITIZE=ON
cmake --build "$build"

# What the shared pid folder looks like: absent, or its owner, mode and
# entries. Tests run with a private one and must leave this one alone.
pid_folder_state() {
  if [[ -e /var/tmp/Trovia || -L /var/tmp/Trovia ]]; then
    find /var/tmp/Trovia -maxdepth 1 -printf '%p %u:%g %m %y\n' | sort
  else
    echo absent
  fi
}
before="$(pid_folder_state)"
status=0
(cd "$build" && dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure --timeout 600 "$@") || status=$?
after="$(pid_folder_state)"
if [[ "$before" != "$after" ]]; then
  echo "The test run changed /var/tmp/Trovia:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  status=1
fi
exit "$status"

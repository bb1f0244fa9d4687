#!/usr/bin/env bash
# Installs the missing Debian packages (apt-get, through tools/install-deps.sh),
# builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test under a private D-Bus
# session bus and a virtual X display. Ends non-zero when a test fails or
# when the run changed a machine-wide place the tests must leave alone.
#
#   tools/test.sh [--under-load] [--quick] [ctest arguments...]
#
# --quick works from the build folder as it is (configured before by a run
# of this script): no packages are installed and nothing is configured;
# only the programs the chosen tests run are brought up to date (the whole
# build when a test runs a program from outside the build folder, as the
# Node suites do with the bundle), and the tests run under the same bus,
# display and isolation. For one test or suite in seconds:
#   tools/test.sh --quick -R 'Registry\.'
#
# --under-load (or TROVIA_TEST_UNDER_LOAD=1) runs the tests while stress-ng
# keeps every processor busy, to show that no test depends on how fast the
# machine is. Other arguments go to ctest (for example -R NAME, -L LABEL,
# -j N).
#
# Tests run side by side, twice as many as there are processors by default
# (CTEST_PARALLEL_LEVEL sets another number): most of them wait on child
# processes, buses and browsers. What two tests may not share is named by
# resource locks (see tests/CMakeLists.txt), and tests/isolate.sh gives
# each test that starts servers or the application a session of its own.
# Where the system refuses the namespaces isolate.sh needs, the tests run
# one at a time.
set -euo pipefail
cd "$(dirname "$0")/.."

under_load="${TROVIA_TEST_UNDER_LOAD:-0}"
quick=0
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --under-load) under_load=1 ;;
    --quick) quick=1 ;;
    *) ctest_args+=("$arg") ;;
  esac
done

build="${TROVIA_TEST_BUILD:-build-test}"
# A compiler cache makes rebuilds of unchanged sources nearly free.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
if [[ "$quick" == 1 ]]; then
  [[ -f "$build/CTestTestfile.cmake" ]] || {
    echo "--quick needs a build folder made by tools/test.sh: $build has none" >&2
    exit 2
  }
  # The programs of the chosen tests: the words of their commands that are
  # files in the build folder. A command with none there (a Node suite on
  # the bundle) asks for the whole build.
  build_abs="$(cd "$build" && pwd)"
  targets=()
  whole=0
  chosen=0
  while IFS= read -r line; do
    chosen=$((chosen + 1))
    own=0
    # The command's words, each bare or in double quotes.
    mapfile -t words < <(grep -oE '"[^"]*"|[^ "]+' <<<"${line#*Test command: }" | sed 's/^"\(.*\)"$/\1/')
    for word in "${words[@]}"; do
      if [[ "$word" == "$build_abs"/* && "$word" != */isolate.sh ]]; then
        targets+=("${word#"$build_abs"/}")
        own=1
      fi
    done
    [[ "$own" == 1 ]] || whole=1
  done < <(ctest --test-dir "$build" -N -V "${ctest_args[@]}" | grep -F 'Test command: ')
  [[ "$chosen" -gt 0 ]] || { echo "No test matches: ${ctest_args[*]}" >&2; exit 2; }
  if [[ "$whole" == 1 ]]; then
    cmake --build "$build"
  else
    # Only what the build makes: a folder a test reads (an installed copy)
    # is named on its command line too.
    mapfile -t targets < <(comm -12 <(printf '%s\n' "${targets[@]}" | sort -u) \
      <(ninja -C "$build" -t targets all | sed 's/: .*//' | sort -u))
    [[ "${#targets[@]}" -eq 0 ]] || cmake --build "$build" --target "${targets[@]}"
  fi
else
  tools/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVIA_SANITIZE=ON
  cmake --build "$build"
fi

# What the machine-wide places the tests could change look like: names,
# owners and modes of what belongs to this system there, or "absent". Only
# what other programs leave alone is listed, so that the comparison stays
# stable on a machine that does other work meanwhile.
listing() {  # find-style listing of the given paths that exist
  local path
  for path in "$@"; do
    [[ -e "$path" || -L "$path" ]] && find "$path" -printf '%p %u:%g %m %y\n'
  done
  return 0
}
machine_state() {
  echo "== /var/tmp/Trovia"
  if [[ -e /var/tmp/Trovia || -L /var/tmp/Trovia ]]; then
    find /var/tmp/Trovia -maxdepth 1 -printf '%p %u:%g %m %y\n' | sort
  else
    echo absent
  fi
  echo "== /var/tmp, /var/cache: what a test or the updater would make"
  find /var/tmp /var/cache -maxdepth 1 \( -iname '*trovia*' -o -name 'trovia-update.*' \) \
    ! -path /var/tmp/Trovia -printf '%p %u:%g %m %y\n' 2>/dev/null | sort
  echo "== the temporary folder: what a test, or a tool it runs, would leave there"
  find "${TMPDIR:-/tmp}" -maxdepth 1 \( -name 'trovia-*' -o -name 'mldbm-*' -o -name 'runtime-*' \) -printf '%p %u:%g %m %y\n' 2>/dev/null | sort
  echo "== /var/lib/trovia"
  if [[ -e /var/lib/trovia ]]; then listing /var/lib/trovia | sort; else echo absent; fi
  echo "== the helper and its policy, as installed"
  listing /usr/local/libexec/trovia | sort
  find /etc /usr/local /usr/share/dbus-1 /usr/share/polkit-1 -iname '*trovia*' \
    ! -path '/usr/local/libexec/trovia*' -printf '%p %u:%g %m %y\n' 2>/dev/null | sort
  echo "== accounts and groups made by tests"
  grep -i '^trovia' /etc/passwd /etc/group || true
  echo "== packages"
  dpkg-query -W -f '${Package} ${Version} ${Status}\n' 'trovia*' 2>/dev/null || true
}

# The hog runs as a process group of its own (stress-ng forks its workers),
# stopped as a whole on every way out of this script.
load_group=""
stop_load() {
  [[ -n "$load_group" ]] || return 0
  kill -TERM -- "-$load_group" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    pgrep -g "$load_group" >/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$load_group" 2>/dev/null || true
  wait 2>/dev/null || true
  load_group=""
}
# Programs that find no XDG_RUNTIME_DIR (no login session, as in CI) make a
# folder of their own in /tmp and leave it there: the run gives them one
# that goes with it.
run_dir=""
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
  run_dir="$(mktemp -d "${TMPDIR:-/tmp}/trovia-run.XXXXXX")"
  export XDG_RUNTIME_DIR="$run_dir"
fi
bus_pid=""
end_run() {
  stop_load
  [[ -z "$bus_pid" ]] || kill -TERM "$bus_pid" 2>/dev/null || true
  [[ -z "$run_dir" ]] || rm -rf "$run_dir"
}
trap end_run EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [[ "$under_load" == 1 ]]; then
  command -v stress-ng >/dev/null || { echo "--under-load needs stress-ng (tools/install-deps.sh)" >&2; exit 2; }
  cores="$(nproc)"
  echo "Running the tests while stress-ng keeps $cores processor(s) busy"
  # The time limit only ends a hog whose stopping failed. Stopped before
  # it, stress-ng warns that it "finished prematurely": that is the plan,
  # so the warning is left out of the output.
  setsid stress-ng --cpu "$cores" --timeout 6h --quiet 2> >(grep -v --line-buffered 'finished prematurely' >&2) &
  load_group=$!
fi

if [[ -z "${CTEST_PARALLEL_LEVEL:-}" ]]; then
  if unshare --pid --fork --mount-proc --kill-child --mount true 2>/dev/null; then
    CTEST_PARALLEL_LEVEL=$((2 * $(nproc)))
  else
    echo "No namespaces for the tests here: they run one at a time"
    CTEST_PARALLEL_LEVEL=1
  fi
fi
export CTEST_PARALLEL_LEVEL

before="$(machine_state)"
# The run's session bus, for the suites that have none of their own, on an
# abstract socket: a bus on a socket file in /tmp (as dbus-run-session
# makes one) leaves the file there when it is killed.
bus_info="$(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
  --address="unix:abstract=trovia-run-$$-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')")"
DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$bus_info")"
bus_pid="$(sed -n 2p <<<"$bus_info")"
export DBUS_SESSION_BUS_ADDRESS
status=0
started=$SECONDS
(cd "$build" && xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --output-on-failure --timeout 600 "${ctest_args[@]}") || status=$?
echo "Tests took $((SECONDS - started)) s$([[ "$under_load" == 1 ]] && echo " under load"), up to $CTEST_PARALLEL_LEVEL at a time"
stop_load
after="$(machine_state)"
if [[ "$before" != "$after" ]]; then
  echo "The test run changed machine-wide places:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  status=1
fi
exit "$status"

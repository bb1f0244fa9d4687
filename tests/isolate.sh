#!/bin/sh
# Runs a test program in a mount namespace of its own where the machine-wide
# places a test could change are private, and, where the system allows it,
# in a process-id namespace of its own with a desktop session of its own.
#
# Tests start real servers, stand-ins, the application, the helper daemon
# and the root install script, which use machine-wide places: the shared pid
# folder /var/tmp/Trovia, working folders in /var/cache, the helper's state
# in /var/lib/trovia, accounts in /etc, the package database in /var/lib/dpkg.
# Inside the namespace:
#   /var/tmp        a fresh tmpfs holding /var/tmp/Trovia as the package makes
#                   it (root-owned, mode 1777);
#   /var/cache      a fresh tmpfs (the font cache is shown read-only), so a
#                   folder left there by anything else is not seen;
#   /var/lib/trovia a fresh tmpfs;
#   /etc, /var/lib  copy-on-write views: tests read the machine's files, and
#                   what they write (an account made by a test, a package
#                   database change) vanishes with the namespace.
# The session is the program's own too, so that tests can run side by side:
#   HOME and XDG_RUNTIME_DIR  empty folders in the private /var/tmp (web
#                   engine profiles, settings and caches are not shared);
#   TROVIA_TEST_SCRATCH  a folder there for the homes tests make;
#   the session bus a dbus-daemon of its own on an abstract socket, which
#                   vanishes with it: single-instance names, desktop stand-ins
#                   (tray watcher, notification server, portal) and the
#                   accessibility bus are not shared.
# A server of another program on this machine is neither found nor adopted.
# Every process started inside ends with the program.
#
# With TROVIA_TEST_DISPLAY=own the program also gets an X display of its
# own (Xvfb on the first free number), for tests that show windows, take the
# keyboard focus or type keys: on a shared display two of them would take
# the focus from each other. The display is stopped when the program ends.
#
# Without namespaces (a normal account on a system that refuses them) the
# program runs as it is, on the session it was given; the test command then
# runs one test at a time, and its check at the end reports any change to
# those places.

# --own-display, as the first argument, asks for the same (for test
# programs whose environment cannot carry a second variable).
if [ "${1:-}" = --own-display ]; then
  TROVIA_TEST_DISPLAY=own
  shift
fi

display_pid=
display_dir=
stop_display() {
  [ -n "$display_pid" ] || return 0
  # A display that ended before the program did is a fault of the run, not
  # of the test: what the server said is shown.
  if ! [ -r "/proc/$display_pid/stat" ] || [ "$(cut -d' ' -f3 "/proc/$display_pid/stat")" = Z ]; then
    echo "isolate.sh: the X display :${number:-?} ended before the program; its log:" >&2
    cat "$display_dir/log" >&2
  fi
  kill -TERM "$display_pid" 2>/dev/null
  wait "$display_pid" 2>/dev/null
  display_pid=
  rm -rf "$display_dir"
}
if [ "${TROVIA_TEST_DISPLAY:-}" = own ]; then
  # The server writes its display number to the pipe once it takes
  # connections; it removes its lock file and socket when stopped. It never
  # resets: a server that resets when its last client leaves drops a client
  # that connects in the middle of the reset (programs of the session, the
  # accessibility bus's among them, come and go just before the test's).
  display_dir=$(mktemp -d "${TMPDIR:-/tmp}/trovia-display.XXXXXX") || exit 125
  mkfifo "$display_dir/number" || exit 125
  Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$display_dir/number" 2>"$display_dir/log" &
  display_pid=$!
  trap 'stop_display; exit 129' HUP
  trap 'stop_display; exit 130' INT
  trap 'stop_display; exit 143' TERM
  read -r number <"$display_dir/number"
  if [ -z "$number" ]; then
    echo "isolate.sh: Xvfb did not start:" >&2
    cat "$display_dir/log" >&2
    stop_display
    exit 125
  fi
  DISPLAY=":$number"
  export DISPLAY
fi

# Runs the program and ends with its status; a program that died of a
# signal is reported so to the caller (after the display is stopped).
run() {
  "$@"
  status=$?
  stop_display
  if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
    trap - HUP INT TERM
    kill -s "$((status - 128))" $$ 2>/dev/null
  fi
  exit "$status"
}
maybe_exec() {
  if [ -n "$display_pid" ]; then run "$@"; else exec "$@"; fi
}

if unshare --pid --fork --mount-proc --kill-child --mount true 2>/dev/null; then
  # The bus's abstract socket is named after this process, which is unique
  # among the running ones, and a random part.
  bus_name="trovia-test-$$-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  maybe_exec unshare --pid --fork --mount-proc --kill-child --mount --propagation private sh -c '
    bus_name=$1
    shift
    # A staging tmpfs for the copy-on-write layers, hidden later by the
    # private /var/tmp (the mounts keep using it).
    stage=/var/tmp
    mount -t tmpfs -o mode=0700 trovia-test-stage "$stage" || exit 125
    for dir in /etc /var/lib; do
      mkdir -p "$stage/layers$dir/upper" "$stage/layers$dir/work" || exit 125
      mount -t overlay -o "lowerdir=$dir,upperdir=$stage/layers$dir/upper,workdir=$stage/layers$dir/work" \
        trovia-test "$dir" || exit 125
    done
    if [ -d /var/cache/fontconfig ]; then
      mkdir "$stage/fontconfig" && mount --bind /var/cache/fontconfig "$stage/fontconfig" || exit 125
    fi
    mount -t tmpfs -o mode=0755 trovia-test /var/cache || exit 125
    if [ -d "$stage/fontconfig" ]; then
      mkdir /var/cache/fontconfig && mount --bind -o ro "$stage/fontconfig" /var/cache/fontconfig || exit 125
    fi
    mkdir -p /var/lib/trovia && mount -t tmpfs -o mode=0755 trovia-test /var/lib/trovia || exit 125
    mount -t tmpfs -o mode=1777 trovia-test /var/tmp || exit 125
    mkdir -m 1777 /var/tmp/Trovia || exit 125

    # The session: home, runtime folder, and a bus that starts what it
    # activates (the accessibility bus, say) in them. What the bus says at
    # its start (that it may not raise its file limit, say) is shown only
    # when it fails.
    mkdir -m 0700 /var/tmp/home /var/tmp/runtime || exit 125
    HOME=/var/tmp/home XDG_RUNTIME_DIR=/var/tmp/runtime
    export HOME XDG_RUNTIME_DIR
    # Scratch space that goes with the namespace, for what is written up to
    # a process'"'"'s very end (a web engine flushing its cache after the
    # program removed its folders). Others may enter it, as /tmp.
    mkdir -m 1777 /var/tmp/scratch || exit 125
    TROVIA_TEST_SCRATCH=/var/tmp/scratch
    export TROVIA_TEST_SCRATCH
    unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
    said=/var/tmp/runtime/bus-start.log
    DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address --address="unix:abstract=$bus_name" \
      2>"$said") && [ -n "$DBUS_SESSION_BUS_ADDRESS" ] ||
      { echo "isolate.sh: the session bus did not start:" >&2; cat "$said" >&2; exit 125; }
    rm -f "$said"
    export DBUS_SESSION_BUS_ADDRESS
    exec "$@"' sh "$bus_name" "$@"
fi
maybe_exec "$@"

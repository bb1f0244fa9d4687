#!/usr/bin/env bash
# Runs a command as a normal account with a desktop session of its own, as
# the tests that play a person on the installed package need it:
#
#   tests/support/account_session.sh ACCOUNT HOME [NAME=VALUE...] -- COMMAND [ARGUMENTS...]
#
# Started by root. The command gets only a plain environment (HOME, PATH,
# LANG, USER, LOGNAME, XDG_RUNTIME_DIR in HOME, ASAN_OPTIONS and the
# NAME=VALUE pairs given), an X display of its own (Xvfb on the first free
# number, never resetting, see tests/isolate.sh) and a session bus on an
# abstract socket, which leaves no file behind. Both end with the command,
# whose status this ends with; for a command that failed, what the display
# server said is shown.
set -euo pipefail
(($# >= 3)) || { echo "usage: $0 ACCOUNT HOME [NAME=VALUE...] -- COMMAND [ARGUMENTS...]" >&2; exit 2; }
account=$1 home=$2
shift 2
vars=()
while (($#)) && [[ "$1" != -- ]]; do
  [[ "$1" == [A-Za-z_]*=* ]] || { echo "$0: not NAME=VALUE: $1" >&2; exit 2; }
  vars+=("$1")
  shift
done
(($# >= 2)) || { echo "usage: $0 ACCOUNT HOME [NAME=VALUE...] -- COMMAND [ARGUMENTS...]" >&2; exit 2; }
shift

exec setpriv --reuid="$account" --regid="$account" --init-groups \
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 USER="$account" LOGNAME="$account" \
  XDG_RUNTIME_DIR="$home/run" ASAN_OPTIONS="${ASAN_OPTIONS:-}" "${vars[@]}" \
  sh -c '
    mkdir -p -m 0700 "$XDG_RUNTIME_DIR" && cd "$HOME" || exit 1
    # The display server writes its number to the pipe once it takes
    # connections.
    rm -f "$XDG_RUNTIME_DIR/display" && mkfifo "$XDG_RUNTIME_DIR/display" || exit 1
    Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$XDG_RUNTIME_DIR/display" 2>>"$HOME/xvfb.log" &
    x=$!
    read -r number <"$XDG_RUNTIME_DIR/display"
    [ -n "$number" ] || { cat "$HOME/xvfb.log"; exit 1; }
    bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
      --address="unix:abstract=trovia-session-$$-$(od -An -N6 -tx1 /dev/urandom | tr -d " \n")") || exit 1
    DISPLAY=":$number" DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p) "$@"
    status=$?
    kill "$(echo "$bus" | sed -n 2p)"
    [ "$status" = 0 ] || { echo "display :$number (Xvfb $x, $(kill -0 "$x" 2>/dev/null && echo running || echo ended)):"; tail -n 20 "$HOME/xvfb.log"; }
    kill "$x" && wait "$x"
    exit "$status"' sh "$@"

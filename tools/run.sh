#!/usr/bin/env bash
# Installs what is missing, builds the product and starts it: the desktop
# application, which starts the media server of the bundle (the agent in
# this terminal when the application is not built).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build="${TROVIA_RUN_BUILD:-build-run}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTROVIA_TESTS=OFF -DTROVIA_BENCH=OFF
cmake --build "$build"
exe="$build/Trovia/Contents/Executables"
if [[ -x "$exe/Trovia" ]]; then
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No display: starting Trovia on a virtual one (xvfb-run)." >&2
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$exe/Trovia" "$@"
  fi
  exec "$exe/Trovia" "$@"
fi
echo "TroviaAgent: type a request per line (for example: help), Ctrl-D to end." >&2
exec "$exe/TroviaAgent" "$@"

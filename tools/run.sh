#!/usr/bin/env bash
# Installs what is missing, builds the product and starts it: the desktop
# application when it is built, otherwise the agent in this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build="${TROVIA_RUN_BUILD:-build-run}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTROVIA_TESTS=OFF -DTROVIA_BENCH=OFF
cmake --build "$build"
exe="$build/Trovia/Contents/Executables"
if [[ -x "$exe/Trovia" ]]; then
  exec "$exe/Trovia" "$@"
fi
echo "TroviaAgent: type a request per line (for example: help), Ctrl-D to end." >&2
exec "$exe/TroviaAgent" "$@"

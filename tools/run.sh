#!/usr/bin/env bash
# Installs what is missing, builds the product and starts it: the desktop
# application, which starts the media server of the bundle (the agent in
# this terminal when the application is not built).
#
# Run by a normal user, only the package installation goes through sudo
# (and only when a package is missing); the build and the application run
# as that user. Run as root, all of it runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."

missing_packages() {
  local pkg
  grep -v '^\s*#' tools/packages.txt | sed 's/\s.*//' | grep -v '^$' | while read -r pkg; do
    [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" == "install ok installed" ]] || echo "$pkg"
  done
}

if [[ "$(id -u)" == 0 ]]; then
  tools/install-deps.sh
elif [[ -n "$(missing_packages)" ]]; then
  if ! command -v sudo >/dev/null; then
    echo "Missing Debian packages: $(missing_packages | tr '\n' ' ')" >&2
    echo "Ask an administrator to run tools/install-deps.sh, then run this again." >&2
    exit 1
  fi
  echo "Installing the missing Debian packages with sudo." >&2
  sudo tools/install-deps.sh
fi

build="${TROVIA_RUN_BUILD:-build-run}"
if [[ -e "$build" && ! -w "$build" ]]; then
  echo "$build belongs to another account (an earlier run as root?): remove it or set TROVIA_RUN_BUILD to another folder." >&2
  exit 1
fi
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

#!/bin/sh
# Runs a program with a loopback interface of its own (a network namespace
# with only `lo`, brought up), so that the ports a journey opens there (the
# web engine's DevTools port, which drives the application, and the media
# server's) cannot be reached by any other account of the machine.
#
# Where the system refuses a network namespace (a normal account without
# user namespaces), the program runs on the machine's loopback as it is.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "private_loopback.sh: no network namespace here; the journey's ports are on the machine's loopback" >&2
exec "$@"

#!/bin/sh
# Runs a test program in a process-id namespace of its own where the system
# allows it, so that media servers of other programs on this machine are
# neither found nor adopted by the controller under test.
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child "$@"
fi
exec "$@"

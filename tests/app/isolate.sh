#!/bin/sh
# Runs a test program in process-id and mount namespaces of its own where
# the system allows it: media servers of other programs on this machine are
# neither found nor adopted by the controller under test, and the pid files
# go to a private /var/tmp that vanishes with the test.
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child sh -c \
    'mount -t tmpfs -o mode=1777 trovia-tmp /var/tmp 2>/dev/null; exec "$@"' sh "$@"
fi
exec "$@"

#!/bin/sh
# Runs a test program in process-id and mount namespaces of its own where the
# system allows it: media servers of other programs on this machine are
# neither found nor adopted, and the servers' pid files go to a private
# folder.
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child sh -c \
    'mkdir -p /var/tmp/Trovia && mount -t tmpfs -o mode=1777 tmpfs /var/tmp/Trovia 2>/dev/null; exec "$@"' sh "$@"
fi
exec "$@"

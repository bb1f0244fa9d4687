#!/bin/sh
# Runs a test program with a private /var/tmp and, where the system allows
# it, in a process-id namespace of its own.
#
# The media server's pid files live in the shared folder /var/tmp/Trovia.
# Tests start real servers, stand-ins and the application, so each test
# program gets a fresh tmpfs over /var/tmp holding that folder as the package
# makes it (root-owned, mode 1777): nothing a test writes there reaches the
# machine's folder, and a server of another program on this machine is
# neither found nor adopted. Without namespaces (a normal account on a system
# that refuses them) the program runs as it is, and the check at the end of
# the test command reports any change to the machine's folder.
if unshare --pid --fork --mount-proc --kill-child --mount true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child --mount --propagation private sh -c '
    mount -t tmpfs -o mode=1777 trovia-test /var/tmp || exit 125
    mkdir -m 1777 /var/tmp/Trovia || exit 125
    exec "$@"' sh "$@"
fi
exec "$@"

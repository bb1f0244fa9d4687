#!/bin/sh
# Runs a test program in a mount namespace of its own where the machine-wide
# places a test could change are private, and, where the system allows it,
# in a process-id namespace of its own.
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
# A server of another program on this machine is neither found nor adopted.
# Without namespaces (a normal account on a system that refuses them) the
# program runs as it is, and the check at the end of the test command reports
# any change to those places.
if unshare --pid --fork --mount-proc --kill-child --mount true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child --mount --propagation private sh -c '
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
    exec "$@"' sh "$@"
fi
exec "$@"

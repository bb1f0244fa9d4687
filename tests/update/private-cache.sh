#!/bin/sh
# Runs a test program with a private top level of /var/cache, in a mount
# namespace of its own (inside the one tests/isolate.sh makes).
#
# The root install script makes its work folders (trovia-update.*) right in
# /var/cache; here they land on a tmpfs of the test's own, so nothing is
# left in the machine's /var/cache and nothing left there by anything else
# is seen. The machine's folders inside /var/cache (font caches and the
# like, which the application reads) are mounted back in place. Without the
# rights to make a mount namespace the program runs as it is; the tests then
# only count what they made themselves.
if unshare --mount true 2>/dev/null; then
  exec unshare --mount --propagation private sh -c '
    keep=$(mktemp -d) || exit 125
    mount --bind /var/cache "$keep" || exit 125
    mount -t tmpfs -o mode=0755 trovia-test-cache /var/cache || exit 125
    for d in "$keep"/*; do
      [ -d "$d" ] && [ ! -L "$d" ] || continue
      mkdir "/var/cache/${d##*/}" && mount --bind "$d" "/var/cache/${d##*/}" || exit 125
    done
    umount -l "$keep" && rmdir "$keep" || exit 125
    exec "$@"' sh "$@"
fi
exec "$@"

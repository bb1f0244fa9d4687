#!/usr/bin/env bash
# Runs a command as root in a copy-on-write view of the whole root file
# system, made the root of a mount namespace, for tests that install the
# package with the real apt and dpkg:
#
#   tests/support/system_copy.sh FOLDER... -- COMMAND [ARGUMENTS...]
#
# /usr, /opt, /etc and /var lie on one file system there, as on a user's
# machine (the runtime's hard link from /opt to /usr works, and so does
# every fault that comes with it). The command runs in process-id, mount and
# network namespaces of its own: only the loopback interface, brought up
# (its ports and the abstract sockets of its displays and buses meet
# nothing else running), and every process it starts ends with it. /tmp,
# /var/tmp (with /var/tmp/Trovia as the package makes it) and /run/dbus are
# fresh (/tmp the command's temporary folder, whatever TMPDIR said); each
# FOLDER (the sources, the build) is seen at its own path.
# What the command changes vanishes with it: nothing is made anywhere on
# the machine.
set -euo pipefail
self="$(readlink -f "$0")"

if [[ "$(id -u)" != 0 ]]; then
  echo "system_copy.sh: installing into a copy of the system needs root" >&2
  exit 1
fi
folders=()
while (($#)) && [[ "$1" != -- ]]; do
  folders+=("$(cd "$1" && pwd)")
  shift
done
(($# >= 2)) || { echo "usage: $0 FOLDER... -- COMMAND [ARGUMENTS...]" >&2; exit 2; }
shift

if [[ -z "${TROVIA_SYSTEM_COPY_NAMESPACE:-}" ]]; then
  exec unshare --pid --fork --mount-proc --kill-child --mount --propagation private --net \
    env TROVIA_SYSTEM_COPY_NAMESPACE=1 "$self" "${folders[@]}" -- "$@"
fi
ip link set lo up
# The layer of changes lives on a tmpfs on /var/tmp, which only this
# namespace sees. The overlay's lower layer is the root file system alone,
# without what is mounted on it (the private views of tests/isolate.sh
# among them).
mount -t tmpfs -o mode=0700 trovia-system-copy /var/tmp
layers=/var/tmp/layers
mkdir -p "$layers/upper" "$layers/work" "$layers/root"
mount -t overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" trovia-system-copy "$layers/root"
root="$layers/root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 trovia-system-copy "$root/tmp"
mount -t tmpfs -o mode=1777 trovia-system-copy "$root/var/tmp"
mkdir -m 1777 "$root/var/tmp/Trovia"
mkdir -p "$root/run/dbus"
mount -t tmpfs -o mode=0755 trovia-system-copy "$root/run/dbus"
for dir in "${folders[@]}"; do
  mkdir -p "$root$dir"
  mount --bind "$dir" "$root$dir"
done
# apt's and debconf's working folders, which a system keeps in /var/cache.
mkdir -p "$root/var/cache/apt/archives/partial" "$root/var/cache/debconf"
# The command's temporary folder is the copy's fresh /tmp: one named by the
# caller's TMPDIR is not there.
# The copy becomes the namespace's root (pivot_root, not a chroot alone):
# the kernel refuses a normal account a user namespace of its own inside a
# chroot, and the bubblewrap sandboxes of the thumbnailers and the
# conversions for playing need one, as on a user's machine. The old root is
# let go once inside.
cd "$root"
mkdir -p .system-copy-old-root
pivot_root . .system-copy-old-root
exec chroot . env -u TROVIA_SYSTEM_COPY_NAMESPACE -u TMPDIR sh -c \
  'umount -l /.system-copy-old-root && rmdir /.system-copy-old-root && cd / && exec "$@"' sh "$@"

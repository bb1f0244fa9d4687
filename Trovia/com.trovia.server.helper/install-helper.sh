#!/bin/sh
# Installs or removes the Trovia server helper daemon as a system service.
#
#   install-helper.sh install
#   install-helper.sh uninstall
#   install-helper.sh show-unit | show-policy   (print the texts it installs)
#
# Run as root; the application runs it through pkexec, whose polkit actions
# match exactly these two command lines. A root caller that does not come
# through pkexec may also pass --root DIR (install into DIR instead of /, a
# staging or test root), --exec PATH (the daemon's executable instead of the
# one in this bundle) and, for uninstall, --keep-record (the package's own
# removal keeps the stored run user until the package is purged).
#
# The daemon is copied out of the bundle as root, so the bundle must be one
# that only root can change: the executable, this script and every folder
# above them are owned by root and writable by nobody else (the package
# installs /opt/Trovia so). The executable is opened once, without following
# links, checked through the open descriptor and copied from it. The systemd
# unit and the D-Bus policy are written from the texts in this script.
#
# Exit status: 0 done, 1 failed, 2 wrong usage.
set -eu
umask 022
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

LABEL=com.trovia.server.helper

usage() {
  echo "usage: $0 install | uninstall | show-unit | show-policy" >&2
  exit 2
}

fail() {
  echo "$0: $*" >&2
  exit 1
}

[ $# -ge 1 ] || usage
action=$1
shift
case "$action" in install|uninstall|show-unit|show-policy) ;; *) usage ;; esac

# pkexec sets PKEXEC_UID and clears the rest of the environment, so a user
# who runs this through pkexec cannot hide it.
through_pkexec() { [ -n "${PKEXEC_UID:-}" ]; }

root=/
exe=
keep_record=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) [ $# -ge 2 ] || usage; root=$2; shift 2 ;;
    --exec) [ $# -ge 2 ] || usage; exe=$2; shift 2 ;;
    --keep-record) keep_record=1; shift ;;
    *) usage ;;
  esac
done
if through_pkexec && { [ "$root" != / ] || [ -n "$exe" ] || [ "$keep_record" = 1 ]; }; then
  fail "options are not accepted through pkexec"
fi
case "$root" in /*) ;; *) fail "the root must be an absolute path: $root" ;; esac
root=${root%/}

case "$action" in
  install|uninstall) [ "$(id -u)" = 0 ] || [ -n "$root" ] || fail "must be run as root" ;;
esac

# Folders are resolved to their real paths first, so that the checks below
# look at the folders the files really lie in.
real_dir() { CDPATH='' cd -- "$1" 2>/dev/null && pwd -P; }
here=$(real_dir "$(dirname -- "$0")") || fail "cannot find the folder of $0"
script="$here/$(basename -- "$0")"

# Where the pieces go inside the root.
exe_dest="$root/usr/local/libexec/trovia/$LABEL"
unit_dest="$root/etc/systemd/system/$LABEL.service"
wants_link="$root/etc/systemd/system/multi-user.target.wants/$LABEL.service"
policy_dest="$root/usr/share/dbus-1/system.d/$LABEL.conf"
record="$root/var/lib/trovia/$LABEL.ini"

# systemd is running when this folder exists (as sd_booted checks).
with_systemctl() {
  [ -z "$root" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1
}

# "uid mode-in-octal type" of a path, links not followed.
describe() { stat -c '%u %a %F' -- "$1" 2>/dev/null; }

# Sets $parent to the folder above the absolute path $1 ("/" above "/x"),
# without starting a process.
parent_of() {
  parent=${1%/*}
  [ -n "$parent" ] || parent=/
}

# Fails unless every folder above the absolute path $1 is owned by root and
# writable by nobody else, or sticky (as /tmp is): there no other account
# can move or remove root's entries. One stat for the whole chain.
check_parents() {
  below=$1
  p=$1
  set --
  while [ "$p" != / ]; do
    parent_of "$p"
    p=$parent
    set -- "$@" "$p"
  done
  [ $# -gt 0 ] || return 0
  modes=$(stat -c '%u %a' -- "$@" 2>/dev/null) || fail "cannot examine the folders above $below"
  while read -r uid mode; do
    [ "$uid" = 0 ] || fail "not owned by root: $1"
    [ $((0$mode & 022)) = 0 ] || [ $((0$mode & 01000)) != 0 ] || fail "writable by others than root: $1"
    shift
  done <<CHAIN
$modes
CHAIN
}

# Fails unless $1 is owned by root and writable by nobody else.
check_root_only() {
  set -- "$1" $(describe "$1")
  [ $# -ge 3 ] || fail "cannot examine $1"
  [ "$2" = 0 ] || fail "not owned by root: $1"
  [ $((0$3 & 022)) = 0 ] || fail "writable by others than root: $1"
}

# $1 is root's alone, and so is every folder above it, except that a folder
# above may be sticky (as /tmp is): there no other account can move or
# remove root's entries, so nothing below can be swapped.
check_path_root_only() {
  check_root_only "$1"
  check_parents "$1"
}

unit_text() {
  cat <<EOF
# Trovia server helper: records the account the media server runs as.
# Installed by the Trovia application; started at boot and whenever it ends.
[Unit]
Description=Trovia server helper
Requires=dbus.socket
After=dbus.socket

[Service]
Type=dbus
BusName=$LABEL
ExecStart=/usr/local/libexec/trovia/$LABEL
Restart=always
RestartSec=2

# The stored run user lives in /var/lib/trovia, the only folder it writes.
StateDirectory=trovia
StateDirectoryMode=0755
UMask=0022

# It reads the account database and stats home folders, talks to the bus
# over a Unix socket, and needs nothing else.
CapabilityBoundingSet=
AmbientCapabilities=
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=read-only
PrivateTmp=yes
PrivateDevices=yes
PrivateNetwork=yes
ProtectHostname=yes
ProtectClock=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectProc=invisible
ProcSubset=pid
RestrictAddressFamilies=AF_UNIX
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
RemoveIPC=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallErrorNumber=EPERM

[Install]
WantedBy=multi-user.target
EOF
}

policy_text() {
  cat <<EOF
<?xml version="1.0"?>
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<!-- Trovia server helper: only root may own the daemon's name; anyone may
     call its Command method, which checks the caller's uid itself. -->
<busconfig>
  <policy user="root">
    <allow own="$LABEL"/>
  </policy>
  <policy context="default">
    <allow send_destination="$LABEL"
           send_interface="$LABEL"
           send_member="Command"/>
    <allow send_destination="$LABEL"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="$LABEL"
           send_interface="org.freedesktop.DBus.Peer"/>
  </policy>
</busconfig>
EOF
}

# Fails unless the folder $1 is root's alone and no other account can
# replace it: owned by root and writable by nobody else, and so is every
# folder above it, except that a folder above may be sticky (as /tmp is),
# where others cannot move or remove root's entries. Files are then created
# and removed in it by name without a race: nobody else can put a link or
# another file under those names.
check_writable_folder() {
  d=$(real_dir "$1") || fail "cannot find the folder $1"
  check_root_only "$d"
  check_parents "$d"
}

# Makes the folder $1 where needed, checking first the nearest folder that
# exists (so that no folder is made through another account's link) and
# then the folder itself.
prepare_folder() {
  a=$1
  while [ ! -e "$a" ] && [ ! -L "$a" ]; do
    parent_of "$a"
    a=$parent
  done
  check_writable_folder "$a"
  mkdir -p -- "$1"
  check_writable_folder "$1"
}

# Writes standard input to $1 with mode $2: written beside the target and
# renamed over it, so a running daemon or the bus never sees a half-written
# file.
put() {
  parent_of "$1"
  prepare_folder "$parent"
  tmp="$1.new.$$"
  rm -f -- "$tmp"
  if ! cat >"$tmp"; then rm -f -- "$tmp"; fail "cannot write $1"; fi
  chmod "$2" -- "$tmp"
  mv -f -- "$tmp" "$1" || { rm -f -- "$tmp"; fail "cannot install $1"; }
}

do_install() {
  [ -n "$exe" ] || exe="$here/../../Executables/$LABEL"
  exe_dir=$(real_dir "$(dirname -- "$exe")") || fail "daemon executable not found: $exe"
  exe="$exe_dir/$(basename -- "$exe")"
  check_path_root_only "$here"
  check_root_only "$script"
  [ -e "$exe" ] || [ -L "$exe" ] || fail "daemon executable not found: $exe"
  [ ! -L "$exe" ] || fail "the daemon executable is a link: $exe"
  check_path_root_only "$exe_dir"
  # Opened once; every check below is made on what was opened, and the copy
  # comes from the same descriptor, so a swap of the path changes nothing.
  exec 3<"$exe" || fail "cannot open $exe"
  opened=$(stat -L -c '%d:%i %u %a %F' /proc/self/fd/3) || fail "cannot examine $exe"
  named=$(stat -c '%d:%i %u %a %F' -- "$exe") || fail "cannot examine $exe"
  [ "$opened" = "$named" ] || fail "the daemon executable changed while it was opened: $exe"
  set -- $opened
  [ "$4 ${5:-}" = "regular file" ] || fail "not a regular file: $exe"
  [ "$2" = 0 ] || fail "not owned by root: $exe"
  [ $((0$3 & 022)) = 0 ] || fail "writable by others than root: $exe"
  [ $((0$3 & 0100)) != 0 ] || fail "not executable: $exe"

  # Every folder written to is checked before anything is written.
  for f in "$exe_dest" "$policy_dest" "$unit_dest" "$wants_link"; do
    parent_of "$f"
    prepare_folder "$parent"
  done
  put "$exe_dest" 0755 <&3
  exec 3<&-
  policy_text | put "$policy_dest" 0644
  unit_text | put "$unit_dest" 0644
  # Enabled for boot the way systemctl enable does it, so that this also
  # holds when systemd is not running now.
  ln -sfn "/etc/systemd/system/$LABEL.service" "$wants_link"
  if with_systemctl; then
    systemctl reload dbus.service || true
    systemctl daemon-reload
    systemctl restart "$LABEL.service" || fail "the service did not start"
  else
    echo "$0: installed; systemd is not running here, so the daemon was not started" >&2
  fi
}

# Removing by name is safe only in folders nobody else can change.
check_folders_of() {
  for f; do
    parent_of "$f"
    [ -d "$parent" ] && check_writable_folder "$parent"
  done
  return 0
}

do_uninstall() {
  check_folders_of "$wants_link" "$unit_dest" "$policy_dest" "$exe_dest" "$record"
  was_installed=0
  [ -e "$unit_dest" ] && was_installed=1
  if with_systemctl && [ "$was_installed" = 1 ]; then
    systemctl stop "$LABEL.service" 2>/dev/null || true
  fi
  rm -f -- "$wants_link" "$unit_dest" "$policy_dest" "$exe_dest"
  rmdir -- "$(dirname -- "$exe_dest")" 2>/dev/null || true
  if [ "$keep_record" = 0 ]; then
    rm -f -- "$record"
    rmdir -- "$(dirname -- "$record")" 2>/dev/null || true
  fi
  if with_systemctl && [ "$was_installed" = 1 ]; then
    systemctl daemon-reload
    systemctl reload dbus.service || true
  fi
}

case "$action" in
  install) do_install ;;
  uninstall) do_uninstall ;;
  show-unit) unit_text ;;
  show-policy) policy_text ;;
esac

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

# Only root may change the machine's own root; a staging root may be anyone's.
case "$action" in
  install|uninstall) [ -n "$root" ] || [ "$(id -u)" = 0 ] || fail "must be run as root" ;;
esac

# The folder part of a path ("." for a bare name, "/" for one right below
# it), without starting a process.
folder_of() {
  case "$1" in
    */*) folder=${1%/*}; [ -n "$folder" ] || folder=/ ;;
    *) folder=. ;;
  esac
}

# Folders are resolved to their real paths first, so that the checks below
# look at the folders the files really lie in.
real_dir() { CDPATH='' cd -- "$1" 2>/dev/null && pwd -P; }
folder_of "$0"
here=$(real_dir "$folder") || fail "cannot find the folder of $0"
script="$here/${0##*/}"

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

# Sets $parent to the folder above the absolute path $1 ("/" above "/x"),
# without starting a process.
parent_of() {
  parent=${1%/*}
  [ -n "$parent" ] || parent=/
}

# Fails unless each absolute path given is owned by root and writable by
# nobody else, and every folder above them is owned by root and either
# writable by nobody else or sticky (as /tmp is): there no other account can
# move or remove root's entries. One stat for all of them.
check_root_only() {
  strict=$#
  for p; do
    while [ "$p" != / ]; do
      parent_of "$p"
      p=$parent
      set -- "$@" "$p"
    done
  done
  if ! modes=$(stat -c '%u %a' -- "$@" 2>/dev/null); then
    for p; do [ -e "$p" ] || [ -L "$p" ] || fail "cannot examine $p"; done
    fail "cannot examine $1"
  fi
  while read -r uid mode; do
    [ "$uid" = 0 ] || fail "not owned by root: $1"
    if [ "$strict" -gt 0 ]; then
      [ $((0$mode & 022)) = 0 ] || fail "writable by others than root: $1"
      strict=$((strict - 1))
    else
      [ $((0$mode & 022)) = 0 ] || [ $((0$mode & 01000)) != 0 ] || fail "writable by others than root: $1"
    fi
    shift
  done <<CHAIN
$modes
CHAIN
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

# Fails unless the folders listed in $1, one a line, are root's alone and no
# other account can replace them: owned by root and writable by nobody else,
# and so is every folder above them, except that a folder above may be
# sticky (as /tmp is), where others cannot move or remove root's entries.
# Files are then created and removed in them by name without a race: nobody
# else can put a link or another file under those names.
check_writable_folders() {
  real=
  while IFS= read -r f; do
    [ -n "$f" ] || continue
    d=$(real_dir "$f") || fail "cannot find the folder $f"
    real="$real
$d"
  done <<LIST
$1
LIST
  # One argument a line (folder names here hold no newline: the real path
  # of one that did would not match the name the script itself put there).
  saved_ifs=$IFS
  IFS='
'
  set -f
  # shellcheck disable=SC2086
  set -- $real
  set +f
  IFS=$saved_ifs
  [ $# = 0 ] || check_root_only "$@"
}

# Makes the given folders where needed, checking first the nearest folder
# of each that exists (so that no folder is made through another account's
# link) and then the folders themselves.
prepare_folders() {
  existing=
  wanted=
  missing=0
  for f; do
    a=$f
    while [ ! -e "$a" ] && [ ! -L "$a" ]; do
      parent_of "$a"
      a=$parent
    done
    [ "$a" = "$f" ] || missing=1
    existing="$existing
$a"
    wanted="$wanted
$f"
  done
  check_writable_folders "$existing"
  [ "$missing" = 1 ] || return 0
  mkdir -p -- "$@"
  check_writable_folders "$wanted"
}

# Writes what the command after $1 and $2 prints to $1 with mode $2: written
# beside the target in a folder prepared above and renamed over it, so a
# running daemon or the bus never sees a half-written file. Files are made
# with mode 0644 (umask 022).
put() {
  dest=$1
  mode=$2
  shift 2
  tmp="$dest.new.$$"
  if [ -e "$tmp" ] || [ -L "$tmp" ]; then rm -f -- "$tmp"; fi
  if ! "$@" >"$tmp"; then rm -f -- "$tmp"; fail "cannot write $dest"; fi
  [ "$mode" = 0644 ] || chmod "$mode" -- "$tmp"
  mv -f -- "$tmp" "$dest" || { rm -f -- "$tmp"; fail "cannot install $dest"; }
}
copy_opened() { cat <&3; }

do_install() {
  [ -n "$exe" ] || exe="$here/../../Executables/$LABEL"
  folder_of "$exe"
  exe_dir=$(real_dir "$folder") || fail "daemon executable not found: $exe"
  exe="$exe_dir/${exe##*/}"
  [ -e "$exe" ] || [ -L "$exe" ] || fail "daemon executable not found: $exe"
  [ ! -L "$exe" ] || fail "the daemon executable is a link: $exe"
  # This script, its folder and the executable's folder, and the folders
  # above them.
  check_root_only "$script" "$here" "$exe_dir"
  # Opened once; every check below is made on what was opened, and the copy
  # comes from the same descriptor, so a swap of the path changes nothing.
  exec 3<"$exe" || fail "cannot open $exe"
  both=$(stat -L -c '%d:%i %u %a %F' /proc/self/fd/3 "$exe") || fail "cannot examine $exe"
  opened=${both%%
*}
  named=${both#*
}
  [ "$opened" = "$named" ] || fail "the daemon executable changed while it was opened: $exe"
  set -- $opened
  [ "$4 ${5:-}" = "regular file" ] || fail "not a regular file: $exe"
  [ "$2" = 0 ] || fail "not owned by root: $exe"
  [ $((0$3 & 022)) = 0 ] || fail "writable by others than root: $exe"
  [ $((0$3 & 0100)) != 0 ] || fail "not executable: $exe"

  # Every folder written to is checked before anything is written.
  parent_of "$exe_dest"; exe_folder=$parent
  parent_of "$policy_dest"; policy_folder=$parent
  parent_of "$unit_dest"; unit_folder=$parent
  parent_of "$wants_link"; wants_folder=$parent
  prepare_folders "$exe_folder" "$policy_folder" "$unit_folder" "$wants_folder"
  put "$exe_dest" 0755 copy_opened
  exec 3<&-
  put "$policy_dest" 0644 policy_text
  put "$unit_dest" 0644 unit_text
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
  existing=
  for f; do
    parent_of "$f"
    [ -d "$parent" ] && existing="$existing
$parent"
  done
  check_writable_folders "$existing"
}

do_uninstall() {
  check_folders_of "$wants_link" "$unit_dest" "$policy_dest" "$exe_dest" "$record"
  was_installed=0
  [ -e "$unit_dest" ] && was_installed=1
  if with_systemctl && [ "$was_installed" = 1 ]; then
    systemctl stop "$LABEL.service" 2>/dev/null || true
  fi
  rm -f -- "$wants_link" "$unit_dest" "$policy_dest" "$exe_dest"
  parent_of "$exe_dest"
  rmdir -- "$parent" 2>/dev/null || true
  if [ "$keep_record" = 0 ]; then
    rm -f -- "$record"
    parent_of "$record"
    rmdir -- "$parent" 2>/dev/null || true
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

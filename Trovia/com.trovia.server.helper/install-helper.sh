#!/bin/sh
# Installs or removes the Trovia server helper daemon as a system service.
#
#   install-helper.sh install   [--root DIR] [--exec PATH]
#   install-helper.sh uninstall [--root DIR]
#
# Run as root (the application runs it through pkexec). --root installs into
# DIR instead of / (a staging or test root); --exec names the daemon's
# executable, by default ../../Executables/com.trovia.server.helper beside
# this script in the bundle. The systemd unit and the D-Bus policy are taken
# from this script's folder. systemctl is called only when installing into /
# on a machine where systemd is running.
#
# Exit status: 0 done, 1 failed, 2 wrong usage.
set -eu
umask 022

LABEL=com.trovia.server.helper
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)

usage() {
  echo "usage: $0 install [--root DIR] [--exec PATH] | uninstall [--root DIR]" >&2
  exit 2
}

fail() {
  echo "$0: $*" >&2
  exit 1
}

[ $# -ge 1 ] || usage
action=$1
shift
case "$action" in install|uninstall) ;; *) usage ;; esac

root=/
exe="$here/../../Executables/$LABEL"
while [ $# -gt 0 ]; do
  case "$1" in
    --root) [ $# -ge 2 ] || usage; root=$2; shift 2 ;;
    --exec) [ $# -ge 2 ] || usage; exe=$2; shift 2 ;;
    *) usage ;;
  esac
done
case "$root" in /*) ;; *) fail "the root must be an absolute path: $root" ;; esac
root=${root%/}

if [ -z "$root" ] && [ "$(id -u)" != 0 ]; then
  fail "must be run as root"
fi

# Where the pieces go inside the root.
exe_dest="$root/usr/local/libexec/trovia/$LABEL"
unit_dest="$root/etc/systemd/system/$LABEL.service"
wants_link="$root/etc/systemd/system/multi-user.target.wants/$LABEL.service"
policy_dest="$root/usr/share/dbus-1/system.d/$LABEL.conf"

# systemd is running when this folder exists (as sd_booted checks).
with_systemctl() {
  [ -z "$root" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1
}

# Copies $1 to $2 with mode $3: written beside the target and renamed over
# it, so a running daemon or the bus never sees a half-written file.
put() {
  mkdir -p -- "$(dirname -- "$2")"
  tmp="$2.new.$$"
  cp -- "$1" "$tmp" || { rm -f -- "$tmp"; fail "cannot copy $1"; }
  chmod "$3" -- "$tmp"
  mv -f -- "$tmp" "$2" || { rm -f -- "$tmp"; fail "cannot install $2"; }
}

do_install() {
  if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then fail "daemon executable not found: $exe"; fi
  for piece in "$here/$LABEL.service" "$here/$LABEL.conf"; do
    [ -f "$piece" ] || fail "missing $piece"
  done
  put "$exe" "$exe_dest" 0755
  put "$here/$LABEL.conf" "$policy_dest" 0644
  put "$here/$LABEL.service" "$unit_dest" 0644
  # Enabled for boot the way systemctl enable does it, so that this also
  # holds when systemd is not running now.
  mkdir -p -- "$(dirname -- "$wants_link")"
  ln -sfn "/etc/systemd/system/$LABEL.service" "$wants_link"
  if with_systemctl; then
    systemctl reload dbus.service || true
    systemctl daemon-reload
    systemctl restart "$LABEL.service" || fail "the service did not start"
  else
    echo "$0: installed; systemd is not running here, so the daemon was not started" >&2
  fi
}

do_uninstall() {
  if with_systemctl; then
    systemctl stop "$LABEL.service" 2>/dev/null || true
  fi
  rm -f -- "$wants_link" "$unit_dest" "$policy_dest" "$exe_dest"
  rmdir -- "$(dirname -- "$exe_dest")" 2>/dev/null || true
  if with_systemctl; then
    systemctl daemon-reload
    systemctl reload dbus.service || true
  fi
}

case "$action" in
  install) do_install ;;
  uninstall) do_uninstall ;;
esac

#!/usr/bin/env bash
# Runs hardening-check (devscripts) on every program in a Debian package:
#
#   packaging/hardening-check.sh PACKAGE.deb
#
# Every ELF executable must be a position independent executable, built
# with the stack protector and _FORTIFY_SOURCE, and linked with full RELRO
# and immediate binding (control-flow protection is not required: Debian 12
# does not build with it). Prints each program's report; ends non-zero when
# any check fails.
set -euo pipefail
deb="$1"
command -v hardening-check >/dev/null || { echo "$0: hardening-check is not installed (package devscripts)" >&2; exit 1; }
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
status=0
found=0
while IFS= read -r -d '' f; do
  [[ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" == '177ELF' ]] || continue
  found=$((found + 1))
  hardening-check --nocfprotection "$f" | sed "s|$tree||" || status=1
done < <(find "$tree" -type f -perm /111 -print0 | sort -z)
((found > 0)) || { echo "$0: no programs in $deb" >&2; exit 1; }
exit "$status"

#!/bin/sh
# Runs a test program on a system without zone data: in a private mount namespace the system
# zone folder is hidden under an empty file system and TZDIR names an empty folder. Exits 77
# (skipped) where this machine does not allow a private mount namespace.
set -u
empty=$(mktemp -d)
trap 'rmdir "$empty"' EXIT
hide='mount -t tmpfs none /usr/share/zoneinfo || exit 77
[ -e /usr/share/zoneinfo/Europe/Berlin ] && exit 1
TZDIR="$0" "$@"'
if [ "$(id -u)" = 0 ]; then
  unshare --mount sh -c "$hide" "$empty" "$@"
else
  unshare --mount --map-root-user sh -c "$hide" "$empty" "$@"
fi
status=$?
# unshare itself failing to make the namespace reports 1 before anything ran.
if [ $status -ne 0 ] && ! unshare --mount true 2>/dev/null && ! unshare --mount --map-root-user true 2>/dev/null; then
  exit 77
fi
exit $status

#!/usr/bin/env bash
# Runs a command with the end-to-end tests' fixture trees on a FUSE share:
# bench/slowfs, read-write and without delay, mounted for this run alone. A
# share is a file system that answers through a process of its own, so the
# program opens its folders ahead through the ring there, and every fixture
# and hostile tree is walked that way too.
#
#   tests/on_share.sh SLOWFS COMMAND [ARGS...]
#
# Needs root, /dev/fuse and fusermount3; otherwise skipped (status 77). The
# share is unmounted and its folder removed however the command ends.
set -euo pipefail
slowfs=$1
shift
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "skipped: needs root, /dev/fuse and fusermount3"
  exit 77
fi
top=$(mktemp -d /tmp/tamblix-share-XXXXXX)
chmod 755 "$top"
mkdir "$top/back" "$top/mnt"
cleanup() {
  cd /
  fusermount3 -u "$top/mnt" 2>/dev/null || umount -l "$top/mnt" 2>/dev/null || true
  mountpoint -q "$top/mnt" || rm -rf "$top"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
"$slowfs" -w "$top/back" "$top/mnt" 0
TAMBLIX_TMP="$top/mnt" TAMBLIX_TMP_BACK="$top/back" "$@"

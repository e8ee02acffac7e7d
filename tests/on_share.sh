#!/usr/bin/env bash
# Runs a command with the end-to-end tests' fixture trees on a FUSE share:
# bench/slowfs, read-write and without delay, mounted for this run alone. A
# share is a file system that answers through a process of its own, so the
# program opens its folders ahead through the ring there, and every fixture
# and hostile tree is walked that way too.
#
#   tests/on_share.sh SLOWFS COMMAND [ARGS...]
#
# With TAMBLIX_SHARE_KINDS=0, the share's listings give no kinds
# (DT_UNKNOWN for every name), as many network and FUSE file systems list.
#
# Needs root, /dev/fuse and fusermount3; otherwise skipped (status 77). The
# share is unmounted, its server stopped by its process id and its folder
# removed however the command ends.
set -euo pipefail
. "$(dirname "$0")/../scripts/procs.sh"
run_mark on_share
slowfs=$1
shift
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "skipped: needs root, /dev/fuse and fusermount3"
  exit 77
fi
top=$(mktemp -d "${TMPDIR:-/tmp}/tamblix-share-XXXXXX")
chmod 755 "$top"
mkdir "$top/back" "$top/mnt"
cleanup() {
  local -
  set +e
  cd /
  stop_fuse "$top/mnt" "$fuse_pid"
  if mountpoint -q "$top/mnt"; then
    echo "left mounted: $top/mnt" >&2
  else
    remove "$top"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
kinds=()
[ "${TAMBLIX_SHARE_KINDS:-1}" != 0 ] || kinds=(-u)
start_fuse "$top/mnt" "$slowfs" -w "${kinds[@]}" "$top/back" "$top/mnt" 0 || { echo "FAIL: the share could not be mounted" >&2; exit 1; }
TAMBLIX_TMP="$top/mnt" TAMBLIX_TMP_BACK="$top/back" "$@"

# Processes, mounts and leftovers of one run: sourced by scripts/test,
# bench/run and tests/on_share.sh.
#
# The outermost script marks its run (run_mark): every process it starts
# inherits TAMBLIX_RUN in its environment, daemons included. A process is
# stopped only by the process id it was started with or wrote to its own pid
# file, and only while it carries the run's mark, so a teardown never ends
# what another run, or anyone else, started. Nothing here matches command
# lines.
#
# Teardown steps never fail and never end the run: what they cannot do they
# say on standard error, and the run's status stays that of its tests.

# Marks the run as $1's, unless an outer script has marked it already.
run_mark() {
  if [ -z "${TAMBLIX_RUN:-}" ]; then
    TAMBLIX_RUN="$1-$$-$(date +%s%N)"
    export TAMBLIX_RUN
  fi
}

# Whether process $1 is alive (a zombie is not) and carries the run's mark.
ours() {
  local pid=$1 st
  case $pid in '' | *[!0-9]*) return 1 ;; esac
  { st=$(<"/proc/$pid/stat"); } 2>/dev/null || return 1
  st=${st##*) }
  [ "${st%% *}" != Z ] || return 1
  grep -qzx -- "TAMBLIX_RUN=$TAMBLIX_RUN" "/proc/$pid/environ" 2>/dev/null
}

# The process id written in pid file $1, or nothing.
pid_of() {
  local p=
  [ -r "$1" ] && read -r p <"$1" 2>/dev/null
  case $p in '' | *[!0-9]*) ;; *) echo "$p" ;; esac
  return 0
}

# Waits up to $2 seconds for process $1 to end; true if it did.
gone() {
  local pid=$1 i
  for ((i = 0; i < $2 * 10; ++i)); do
    ours "$pid" || return 0
    sleep 0.1
  done
  ! ours "$pid"
}

# Stops process $1 if it is the run's: waits $2 seconds (default 0) for it to
# end by itself, then sends TERM and waits 10 seconds, then KILL. A child of
# the calling shell is reaped.
stop_pid() {
  local -
  set +e
  local pid=$1 grace=${2:-0}
  [ -n "$pid" ] || return 0
  if ! gone "$pid" "$grace"; then
    kill -TERM "$pid" 2>/dev/null
    if ! gone "$pid" 10; then
      kill -KILL "$pid" 2>/dev/null
      gone "$pid" 5 || echo "could not stop process $pid" >&2
    fi
  fi
  wait "$pid" 2>/dev/null
  return 0
}

# Stops process $1, a child of this shell that writes its own title over
# its environment (sshd), so that it carries no mark to check: its process
# id stays its own until this shell has waited for it. TERM, 10 seconds,
# then KILL; then it is reaped.
stop_child() {
  local -
  set +e
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 100; ++i)); do
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ] && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# Detaches mount point $1 if something is mounted there.
unmount() {
  local -
  set +e
  mountpoint -q "$1" 2>/dev/null || return 0
  fusermount3 -u "$1" 2>/dev/null || umount "$1" 2>/dev/null || umount -l "$1" 2>/dev/null ||
    echo "could not unmount $1" >&2
  return 0
}

# Removes the paths given, folders included.
remove() {
  local -
  set +e
  [ $# -gt 0 ] || return 0
  rm -rf -- "$@" 2>/dev/null || echo "could not remove: $*" >&2
  return 0
}

# Lists, sorted, every path under the folders given that exist.
snapshot() {
  local -
  set +e
  local d
  for d in "$@"; do
    [ -e "$d" ] && find "$d" 2>/dev/null
  done | LC_ALL=C sort
  return 0
}

# Removes what has appeared under the folders $2... since snapshot file $1
# was taken of them: each new path whose folder is not new itself, so that
# a new folder goes whole.
sweep() {
  local -
  set +e
  local before=$1 f
  shift
  local -A new=()
  while IFS= read -r f; do
    new[$f]=1
  done < <(snapshot "$@" | LC_ALL=C comm -13 "$before" - 2>/dev/null)
  for f in "${!new[@]}"; do
    [ -n "${new[${f%/*}]:-}" ] || remove "$f"
  done
  return 0
}

# Prints, one a line, the processes other than this shell that carry the
# run's mark: none should be left when a run ends.
strays() {
  local -
  set +e
  local p pid
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] && continue
    ours "$pid" && echo "$pid $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
  done
  return 0
}

# Starts FUSE server $2... in the background, to be mounted at $1 (it stays
# in the foreground of its own process), and waits up to 10 seconds for the
# mount. Sets fuse_pid to its process id; false, with the server stopped,
# when nothing is mounted.
fuse_pid=
start_fuse() {
  local mnt=$1 i
  shift
  "$@" &
  fuse_pid=$!
  for ((i = 0; i < 100; ++i)); do
    mountpoint -q "$mnt" && return 0
    ours "$fuse_pid" || break
    sleep 0.1
  done
  stop_pid "$fuse_pid"
  return 1
}

# Unmounts FUSE mount $1 and waits for its server, process $2, to end.
stop_fuse() {
  local -
  set +e
  unmount "$1"
  stop_pid "$2" 10
  return 0
}

# Sourced by scripts/test: the directory a run's tests make their temporary
# folders in, and what a run left behind there or left running.
#
# The test programs make their temporary folders in $TMPDIR, which the run
# points at a fresh directory of its own: whatever is still in it afterwards,
# a test left behind. A process left running that the run started is one
# whose program lies in the build tree or in that directory (a script's
# interpreter counts by its script), or whose command line names that
# directory, and what runs in a session one of those leads: nothing else on
# the machine has them. What ran before the tests started (a daemon of
# scripts/run, say) is no leftover of theirs.

# Prints the path of a fresh empty directory to run with as TMPDIR: short,
# since the tests' socket paths lie inside it.
fresh_run_tmp() {
  mktemp -d /tmp/kr.XXXXXX
}

# Prints what is left in the run's temporary directory $1, one path a line,
# nothing when it is empty.
left_in_tmp() {
  find "$1" -mindepth 1 -maxdepth 1
}

# Whether the path $1 is the directory $2 or lies below it.
path_in() {
  case "$1" in
    "$2" | "$2"/*) return 0 ;;
  esac
  return 1
}

# The pids, one a line, of the processes whose program lies in $1 or $2 or
# whose command line names one of them. Two looks over all of /proc, since a
# process per pid takes seconds on a busy machine.
candidate_pids() {
  # Processes that end meanwhile make both complain: no failure of theirs
  # may end the caller under set -e.
  {
    find /proc/[0-9]*/exe -maxdepth 0 \( -lname "$1/*" -o -lname "$2/*" \) 2>/dev/null || true
    grep -l -a -F -e "$1/" -e "$2" /proc/[0-9]*/cmdline 2>/dev/null || true
  } | sed -n 's|^/proc/\([0-9]*\)/.*|\1|p' | sort -un
}

# The pids among candidate_pids $1 $2 whose program lies in the build tree
# $1 or the run's temporary directory $2, whose script does (the second word
# of the command line, an executable file: what follows an interpreter), or
# whose command line names $2.
own_pids() {
  for pid in $(candidate_pids "$1" "$2"); do
    [ "$pid" != "$$" ] || continue
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    args=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline") || continue
    script=$(printf '%s\n' "$args" | sed -n 2p)
    if path_in "$exe" "$1" || path_in "$exe" "$2"; then
      echo "$pid"
    elif [ -f "$script" ] && [ -x "$script" ] && { path_in "$script" "$1" || path_in "$script" "$2"; }; then
      echo "$pid"
    else
      case "$args" in *"$2"*) echo "$pid" ;; esac
    fi
  done
}

# The pids of the processes in the sessions that the pids $1 (one a line)
# lead: what a detached program of the run started in turn.
session_members() {
  [ -n "$1" ] || return 0
  leaders=$(printf '%s\n' "$1" | tr '\n' ' ')
  # cat reads on past a process that ended meanwhile, where awk would stop.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } |
    awk -v leaders=" $leaders " '{ pid = $1; sub(/^.*\) /, ""); if (index(leaders, " " $4 " ")) print pid }'
}

# Prints "PID START COMMAND LINE" for each running process of the build tree
# $1 (an absolute path) or of the run's temporary directory $2, and for what
# runs in a session one of them leads. START (the process's start time in
# clock ticks since boot) tells a process apart from a later one that got
# the same pid.
run_processes() {
  own=$(own_pids "$1" "$2")
  for pid in $(printf '%s\n' "$own" "$(session_members "$own")" | sort -un); do
    [ "$pid" != "$$" ] || continue
    start=$(awk '{ sub(/^.*\) /, ""); print $20 }' 2>/dev/null "/proc/$pid/stat") || continue
    [ -n "$start" ] || continue
    args=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    printf '%s %s %s\n' "$pid" "$start" "$args"
  done
}

# Prints the lines of run_processes $1 $2 whose process is not among the
# lines of $3 (what ran before the tests).
new_run_processes() {
  run_processes "$1" "$2" | while read -r pid start rest; do
    printf '%s\n' "$3" | grep -q "^$pid $start " || printf '%s %s %s\n' "$pid" "$start" "$rest"
  done
}

# Ends the processes of the lines $1 (as new_run_processes prints them):
# TERM, then KILL for those still there after 10 s.
end_processes() {
  pids=$(printf '%s\n' "$1" | awk 'NF { print $1 }')
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086 # one word per pid
  kill -TERM $pids 2>/dev/null || true
  waited=0
  while [ "$waited" -lt 50 ]; do
    alive=
    for pid in $pids; do
      if kill -0 "$pid" 2>/dev/null; then alive=1; fi
    done
    [ -n "$alive" ] || return 0
    sleep 0.2
    waited=$((waited + 1))
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

# Sourced by scripts/test: the directory a run's tests make their temporary
# folders in, and what a run left behind there or left running.
#
# The test programs make their temporary folders in $TMPDIR, which the run
# points at a fresh directory of its own: whatever is still in it afterwards,
# a test left behind. A process is the run's by what the run gave it, that
# directory: an environment value that is it or lies below it (every test
# process inherits TMPDIR, and launchd's and an opener's small environments
# keep it), a command line that names it, or a working directory in it; and
# what runs in a session one of those leads, which one of them started. Where
# its program lies says nothing: a second ctest on the same build tree, or a
# user's daemon of that tree and the Agents it starts, run the same programs
# with nothing of the run. What ran before the tests started is no leftover
# of theirs.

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

# Prints the extended regular expression that matches the text $1 alone.
ere_literal() {
  printf '%s\n' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'
}

# Sets proc_state and proc_start (the start time in clock ticks since boot,
# which tells a process apart from a later one that got the same pid) of the
# process $1; false when there is none. Shell built-ins alone, as it runs for
# each process on every look.
proc_stat() {
  proc_line=
  { read -r proc_line <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The fields after the command name, which may hold spaces and brackets.
  # shellcheck disable=SC2086 # one word per field
  set -- ${proc_line##*) }
  [ "$#" -ge 20 ] || return 1
  proc_state=$1
  shift 19
  proc_start=$1
}

# The pids, one a line, of the processes with an environment value that is
# the run's temporary directory $1 or a path below it, a command line naming
# it, or a working directory in it: three looks over all of /proc, since a
# process per pid takes seconds on a busy machine. Another user's process
# whose environment or working directory cannot be read is none of the run's.
named_pids() {
  # The directory as the kernel spells a working directory, should the path
  # the run was given pass through a symbolic link.
  named_real=$(cd "$1" 2>/dev/null && pwd -P) || named_real=$1
  named_ere="($(ere_literal "$1")|$(ere_literal "$named_real"))"
  # Processes that end meanwhile make all three complain: no failure of
  # theirs may end the caller under set -e. A command line names the
  # directory where a path in one of its arguments is it or goes on below
  # it, and not where a longer name starts with it.
  {
    grep -l -a -z -E -e "^[^=]*=$named_ere(/.*)?\$" /proc/[0-9]*/environ 2>/dev/null || true
    grep -l -a -z -E -e "$named_ere([^A-Za-z0-9._-]|\$)" /proc/[0-9]*/cmdline 2>/dev/null || true
    find /proc/[0-9]*/cwd -maxdepth 0 \( -lname "$1" -o -lname "$1/*" -o -lname "$named_real" -o -lname "$named_real/*" \) \
      2>/dev/null || true
  } | sed -n 's|^/proc/\([0-9]*\)/.*|\1|p' | sort -un
}

# The pids of the processes in the sessions that the pids $1 (one a line)
# lead: what a detached program of the run started in turn, whatever it gave
# it.
session_members() {
  [ -n "$1" ] || return 0
  leaders=$(printf '%s\n' "$1" | tr '\n' ' ')
  # cat reads on past a process that ended meanwhile, where awk would stop.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } |
    awk -v leaders=" $leaders " '{ pid = $1; sub(/^.*\) /, ""); if (index(leaders, " " $4 " ")) print pid }'
}

# Prints "PID START COMMAND LINE" for each running process of the run whose
# temporary directory is $1 (named_pids, and what runs in the sessions they
# lead), but this shell. A zombie has ended already.
run_processes() {
  named=$(named_pids "$1")
  for pid in $(printf '%s\n' "$named" "$(session_members "$named")" | sort -un); do
    [ "$pid" != "$$" ] || continue
    proc_stat "$pid" || continue
    [ "$proc_state" != Z ] || continue
    args=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    printf '%s %s %s\n' "$pid" "$proc_start" "$args"
  done
}

# Prints the lines of run_processes $1 whose process is not among the lines
# of $2 (what ran before the tests).
new_run_processes() {
  run_processes "$1" | while read -r pid start rest; do
    printf '%s\n' "$2" | grep -q "^$pid $start " || printf '%s %s %s\n' "$pid" "$start" "$rest"
  done
}

# The pids of the lines $1 (as new_run_processes prints them) whose process
# still runs: the same pid with the same start time, and no zombie.
still_running() {
  printf '%s\n' "$1" | while read -r pid start rest; do
    if [ -n "$pid" ] && proc_stat "$pid" && [ "$proc_start" = "$start" ] && [ "$proc_state" != Z ]; then
      echo "$pid"
    fi
  done
}

# Ends the processes of the lines $1 (as new_run_processes prints them):
# TERM, then KILL for those still there after 10 s. A pid that another
# process got meanwhile is left alone.
end_processes() {
  pids=$(still_running "$1")
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086 # one word per pid
  kill -TERM $pids 2>/dev/null || true
  waited=0
  while [ "$waited" -lt 50 ]; do
    [ -n "$(still_running "$1")" ] || return 0
    sleep 0.2
    waited=$((waited + 1))
  done
  pids=$(still_running "$1")
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}

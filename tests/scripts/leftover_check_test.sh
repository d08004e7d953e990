#!/bin/sh
# scripts/leftover-check.sh on processes planted around a run directory of
# this test's own: a leak of each kind (the directory in its environment
# alone, in its command line alone, as its working directory alone, as the
# working directory and HOME of a detached system program, and what a leaked
# session leader started with an empty environment) is named and ended, one
# ignoring TERM included; a program of the build tree with another run's
# directory, and a process that ran before, are left alone.
#
# Usage: leftover_check_test.sh LEFTOVER_CHECK_SH PROC_CHILD_PROGRAM
#
# Run by scripts/test, the planted processes inherit that run's TMPDIR too:
# the test ends every one of them before it returns, so that the run's own
# check finds nothing of it.
set -eu
check_script=$1
proc_child=$2
# shellcheck source=scripts/leftover-check.sh
. "$check_script"

sleep_program=$(readlink -f /bin/sleep)
proc_child_exe=$(readlink -f "$proc_child")
work=$(mktemp -d)
run=$work/run
mkdir "$run" "$run/case" "$work/elsewhere" "${run}2"
# What the test started: "pid start" a line, ended at exit whatever happened.
planted=
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cleanup() {
  pids=$(still_running "$planted")
  # shellcheck disable=SC2086 # one word per pid
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  # Reaps this shell's children; what a planted leader started is reaped by
  # whoever adopted it, and a zombie runs no more.
  wait 2>/dev/null || true
  waited=0
  while [ -n "$(still_running "$planted")" ] && [ "$waited" -lt 600 ]; do
    sleep 0.05
    waited=$((waited + 1))
  done
  [ -z "$(still_running "$planted")" ] || echo "still running: $(still_running "$planted")" >&2
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Records the process $1 among the planted and waits until it runs the
# program $2: its last exec done, so that its environment, working directory
# and command line are the planted ones.
started() {
  proc_stat "$1"
  planted="$planted
$1 $proc_start"
  waited=0
  while [ "$(readlink "/proc/$1/exe" 2>/dev/null || true)" != "$2" ]; do
    if [ "$waited" -ge 1200 ]; then
      echo "process $1 did not start $2" >&2
      exit 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
}

# Waits until the file $1 exists: a proc_child's steps before --ready are in
# effect.
ready() {
  waited=0
  until [ -e "$1" ]; do
    if [ "$waited" -ge 1200 ]; then
      echo "$1 did not appear" >&2
      exit 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
}

# Running before the run's processes are looked at first: not the tests'.
TMPDIR=$run "$sleep_program" 300 &
before_pid=$!
started "$before_pid" "$sleep_program"
before=$(run_processes "$run")
printf '%s\n' "$before" | grep -q "^$before_pid " || fail "the process running before is not in the first look: $before"

# The run's directory in the environment alone, and TERM ignored.
(cd "$work/elsewhere" && TMPDIR=$run exec setsid "$proc_child" --ignore-term --ready "$work/elsewhere/env.ready" --stay) &
env_pid=$!
started "$env_pid" "$proc_child_exe"
ready "$work/elsewhere/env.ready"

# Named on the command line alone.
(cd "$work/elsewhere" && TMPDIR=${run}2 exec setsid "$proc_child" --ready "$run/named.ready" --stay) &
cmdline_pid=$!
started "$cmdline_pid" "$proc_child_exe"

# A detached system program whose working directory and HOME are a test's
# folder.
(cd "$run/case" && HOME=$run/case TMPDIR=${run}2 exec setsid "$sleep_program" 301) &
home_pid=$!
started "$home_pid" "$sleep_program"

# The working directory alone, with an empty environment.
(cd "$run/case" && exec setsid env -i "$sleep_program" 302) &
cwd_pid=$!
started "$cwd_pid" "$sleep_program"

# A leaked session leader, and what it started in its session with nothing
# of the run: not its environment, not its working directory.
# shellcheck disable=SC2016 # expanded by that shell
TMPDIR=$run setsid sh -c '(cd / && exec env -i "$1" 303) & echo $! >"$2"; exec "$1" 304' \
  sh "$sleep_program" "$work/elsewhere/member.pid" &
leader_pid=$!
started "$leader_pid" "$sleep_program"
ready "$work/elsewhere/member.pid"
member_pid=$(cat "$work/elsewhere/member.pid")
started "$member_pid" "$sleep_program"

# A program of the build tree, as another ctest or a daemon started by hand
# runs it, with a directory whose name starts with the run's in its
# environment, command line and working directory.
(cd "${run}2" && TMPDIR=${run}2 exec "$proc_child" --ready "${run}2/other.ready" --stay) &
other_pid=$!
started "$other_pid" "$proc_child_exe"
ready "${run}2/other.ready"

running=$(new_run_processes "$run" "$before")

# Each leak is named by its pid and its command line.
for expected in "$env_pid $proc_child --ignore-term" "$cmdline_pid $proc_child --ready $run/named.ready" \
  "$home_pid $sleep_program 301" "$cwd_pid $sleep_program 302" "$leader_pid $sleep_program 304" \
  "$member_pid $sleep_program 303"; do
  pid=${expected%% *}
  line=$(printf '%s\n' "$running" | grep "^$pid " || true)
  case "$line" in
    "$pid "[0-9]*" ${expected#* }"*) ;;
    *) fail "not named as the run's: $expected" ;;
  esac
done
for pid in "$before_pid" "$other_pid"; do
  line=$(printf '%s\n' "$running" | grep "^$pid " || true)
  [ -z "$line" ] || fail "named as the run's: $line"
done

end_processes "$running"

# Killed, a sanitized program takes a while to give back its memory.
ended=$(printf '%s\n' "$running" | grep -v -e "^$before_pid " -e "^$other_pid " || true)
waited=0
while [ -n "$(still_running "$ended")" ] && [ "$waited" -lt 1200 ]; do
  sleep 0.05
  waited=$((waited + 1))
done
for pid in $(still_running "$ended"); do
  fail "not ended: $(printf '%s\n' "$running" | grep "^$pid ")"
done
for pid in "$before_pid" "$other_pid"; do
  if ! proc_stat "$pid" || [ "$proc_state" = Z ]; then fail "ended, not the run's: pid $pid"; fi
done

if [ "$failures" -ne 0 ]; then
  echo "The check named (pid, start time, command line):" >&2
  printf '%s\n' "$running" >&2
  exit 1
fi
echo "leftover check: the run's leaks named and ended, the rest left alone"

#!/usr/bin/python3
"""Stand-in for macOS launchctl on Linux.

Command lines (answers, exit codes and messages as launchd gives them):
  launchctl managername
      prints the session type: the file `session-type`, "Aqua" without it.
  launchctl print gui/<uid>
      exit 0 with a block listing the domain's services; 112 "Could not find
      domain for user gui: <uid>" when the domain is missing.
  launchctl print gui/<uid>/<label>
      exit 0 with a block holding `state = running` and `pid = N` while the
      job's program runs; 113 'Could not find service "<label>" in domain for
      port' when the label is not loaded.
  launchctl bootstrap gui/<uid> <plist>
      reads the XML property list (Label, ProgramArguments,
      EnvironmentVariables, StandardOutPath, StandardErrorPath, RunAtLoad,
      KeepAlive, AbandonProcessGroup) and loads the job; 5 "Bootstrap
      failed: 5: Input/output error" when the label is already loaded.
  launchctl bootout gui/<uid>/<label>
      sends TERM to the running program (its process group unless
      AbandonProcessGroup) and forgets the job; 3 "Boot-out failed: 3: No such
      process" when not loaded.
  launchctl kickstart [-k] gui/<uid>/<label>
      starts the job unless it runs; -k kills a running instance first.
Commands that change a missing gui domain fail with 125 "...: 125: Domain
does not support specified action".

A job's program starts detached, in a session of its own, in "/", with
standard input on /dev/null, its output on the property list's paths (else
/dev/null), and launchd's small environment: PATH, HOME, USER, LOGNAME,
SHELL, TMPDIR and SSH_AUTH_SOCK of the bootstrapping caller (the user's
session), KESTRUNE_STANDIN_DIR, the list's EnvironmentVariables and
XPC_SERVICE_NAME=<label>. One small supervisor process per started job
waits for the program, records its exit, restarts it when KeepAlive is true
(at most once per throttle interval, 10 s as launchd) and sends KILL 20 s
after a boot-out that TERM did not end.

State lives in $KESTRUNE_STANDIN_DIR/launchctl (default
$HOME/.kestrune-standins/launchctl). Files a test may write there:
  session-type        what managername prints
  no-gui-domain       present: the user has no gui domain
  throttle-interval   seconds between KeepAlive restarts (default 10)
  fail/<verb>         scripted failure of a verb (managername, print-domain,
                      print-service, bootstrap, bootout, kickstart): first
                      line the exit code, the rest printed on standard error
  hold/<verb>         present: the verb waits until the file is removed (at
                      most 30 s), so that a test can keep its caller inside
                      the call
Files the stand-in keeps: jobs/<label>.json (one per loaded job), calls.log
(one line per call, arguments separated by tabs), lock.
"""

# The application asks "print" about its login item on every status
# refresh: the modules only the verbs that start jobs need are imported
# there.
import fcntl
import json
import os
import re
import signal
import sys
import time

EXIT_TIMEOUT_SECONDS = 20.0
HOLD_LIMIT_SECONDS = 30.0
DEFAULT_THROTTLE_SECONDS = 10.0
POLL_SECONDS = 0.05
SESSION_ENV_NAMES = ("PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "SSH_AUTH_SOCK")
STANDIN_ENV = "KESTRUNE_STANDIN_DIR"
SPAWN_FAILED_EXIT = 78  # EX_CONFIG, what launchd records when it cannot exec


class Failure(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


# ---------------------------------------------------------------- state

def state_dir():
    base = os.environ.get(STANDIN_ENV) or os.path.join(os.environ.get("HOME", "/"), ".kestrune-standins")
    path = os.path.join(base, "launchctl")
    os.makedirs(os.path.join(path, "jobs"), exist_ok=True)
    return path


def state_file(*parts):
    return os.path.join(state_dir(), *parts)


class Locked:
    """The stand-in's one lock over its job records."""

    def __enter__(self):
        self.fd = os.open(state_file("lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


def job_path(label):
    return state_file("jobs", label + ".json")


def load_job(label):
    try:
        with open(job_path(label), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def save_job(job):
    tmp = job_path(job["label"]) + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(job, f)
    os.replace(tmp, job_path(job["label"]))


def forget_job(label):
    try:
        os.unlink(job_path(label))
    except FileNotFoundError:
        pass


def all_jobs():
    jobs = []
    for name in sorted(os.listdir(state_file("jobs"))):
        if name.endswith(".json"):
            job = load_job(name[: -len(".json")])
            if job is not None:
                jobs.append(job)
    return jobs


def read_text(name, default=None):
    try:
        with open(state_file(name), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return default


def held(verb):
    deadline = time.monotonic() + HOLD_LIMIT_SECONDS
    while os.path.exists(state_file("hold", verb)) and time.monotonic() < deadline:
        time.sleep(0.01)


def scripted_failure(verb):
    held(verb)
    text = read_text(os.path.join("fail", verb))
    if text is None:
        return
    first, _, rest = text.partition("\n")
    raise Failure(int(first.strip() or "1"), rest.rstrip("\n"))


def alive(pid):
    if not pid:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


# ---------------------------------------------------------------- targets

def parse_domain(text):
    match = re.fullmatch(r"gui/(\d+)", text)
    if not match:
        raise Failure(1, "Unrecognized target specifier.")
    return int(match.group(1))


def parse_service(text):
    match = re.fullmatch(r"gui/(\d+)/(.+)", text)
    if not match:
        raise Failure(1, "Unrecognized target specifier.")
    return int(match.group(1)), match.group(2)


def require_domain(uid, action):
    if os.path.exists(state_file("no-gui-domain")):
        if action == "print":
            raise Failure(112, "Could not find domain for user gui: %d" % uid)
        raise Failure(125, "%s failed: 125: Domain does not support specified action" % action)


def require_job(uid, label):
    job = load_job(label)
    if job is None or job["uid"] != uid:
        raise Failure(113, 'Could not find service "%s" in domain for port' % label)
    return job


# ---------------------------------------------------------------- supervisor

def job_environment(job):
    env = dict(job["session_env"])
    env.update(job["environment"])
    env["XPC_SERVICE_NAME"] = job["label"]
    return env


def open_output(path):
    return os.open(path or os.devnull, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)


def start_program(job):
    import subprocess
    out = open_output(job.get("stdout"))
    err = open_output(job.get("stderr"))
    try:
        return subprocess.Popen(job["program_arguments"], env=job_environment(job), cwd="/",
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
    finally:
        os.close(out)
        os.close(err)


def still_loaded(label, generation):
    job = load_job(label)
    return job if job is not None and job["generation"] == generation else None


def watch(proc, label, generation):
    """Waits for the program; KILL it when a boot-out's TERM did not end it."""
    booted_out_at = None
    while proc.poll() is None:
        if booted_out_at is None and still_loaded(label, generation) is None:
            booted_out_at = time.monotonic()
        if booted_out_at is not None and time.monotonic() - booted_out_at >= EXIT_TIMEOUT_SECONDS:
            proc.kill()
        time.sleep(POLL_SECONDS)
    return proc.returncode


def throttle_seconds():
    text = read_text("throttle-interval")
    return float(text.strip()) if text else DEFAULT_THROTTLE_SECONDS


def supervise(label, generation):
    while True:
        with Locked():
            job = still_loaded(label, generation)
            if job is None:
                return
            try:
                proc = start_program(job)
            except OSError:
                proc = None
            job["pid"] = proc.pid if proc else None
            job["runs"] += 1
            job["restart_now"] = False
            if proc is None:
                job["last_exit"] = SPAWN_FAILED_EXIT
            save_job(job)
        started = time.monotonic()
        code = watch(proc, label, generation) if proc else SPAWN_FAILED_EXIT
        with Locked():
            job = still_loaded(label, generation)
            if job is None:
                return
            job["pid"] = None
            job["last_exit"] = code
            if not job["keep_alive"] and not job["restart_now"]:
                job["supervisor"] = None
                save_job(job)
                return
            save_job(job)
        restart_at = started + throttle_seconds()
        while time.monotonic() < restart_at:
            job = still_loaded(label, generation)
            if job is None:
                return
            if job["restart_now"]:
                break
            time.sleep(POLL_SECONDS)


def spawn_supervisor(job):
    """Starts a detached supervisor for the job; returns its pid."""
    read_end, write_end = os.pipe()
    first = os.fork()
    if first == 0:
        try:
            os.close(read_end)
            os.setsid()
            second = os.fork()
            if second == 0:
                os.close(write_end)
                null = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                os.closerange(3, 1 << 16)
                try:
                    supervise(job["label"], job["generation"])
                finally:
                    os._exit(0)
            os.write(write_end, str(second).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        pid = int(f.read().decode() or "0")
    os.waitpid(first, 0)
    return pid


def kick(job):
    """Starts the job's program now (or has its supervisor do so)."""
    if alive(job.get("supervisor")):
        job["restart_now"] = True
        save_job(job)
        return
    job["supervisor"] = None
    save_job(job)
    job["supervisor"] = spawn_supervisor(job)
    save_job(job)


# ---------------------------------------------------------------- commands

def cmd_managername(args):
    scripted_failure("managername")
    text = read_text("session-type", "Aqua").strip()
    print(text)


def print_domain(uid):
    scripted_failure("print-domain")
    require_domain(uid, "print")
    lines = ["gui/%d = {" % uid, "\ttype = login", "\thandle = %d" % uid,
             "\tsession = %s" % read_text("session-type", "Aqua").strip(), "", "\tservices = {"]
    for job in all_jobs():
        if job["uid"] == uid:
            pid = job.get("pid") if alive(job.get("pid")) else None
            last = job.get("last_exit")
            lines.append("\t\t%7s %6s \t%s" % (pid if pid else "0", "-" if last is None else last, job["label"]))
    lines += ["\t}", "}"]
    print("\n".join(lines))


def print_service(uid, label):
    scripted_failure("print-service")
    require_domain(uid, "print")
    with Locked():
        job = require_job(uid, label)
    pid = job.get("pid") if alive(job.get("pid")) else None
    last = job.get("last_exit")
    lines = ["gui/%d/%s = {" % (uid, label), "\tactive count = %d" % (1 if pid else 0),
             "\tpath = %s" % job["plist"], "\ttype = LaunchAgent",
             "\tstate = %s" % ("running" if pid else "not running"), "",
             "\tprogram = %s" % job["program_arguments"][0], "\targuments = {"]
    lines += ["\t\t%s" % a for a in job["program_arguments"]]
    lines += ["\t}", ""]
    if job.get("stdout"):
        lines.append("\tstdout path = %s" % job["stdout"])
    if job.get("stderr"):
        lines.append("\tstderr path = %s" % job["stderr"])
    lines.append("\tenvironment = {")
    lines += ["\t\t%s => %s" % kv for kv in sorted(job_environment(job).items())]
    lines += ["\t}", "", "\truns = %d" % job["runs"]]
    if pid:
        lines.append("\tpid = %d" % pid)
    lines.append("\tlast exit code = %s" % ("(never exited)" if last is None else last))
    lines.append("}")
    print("\n".join(lines))


def cmd_print(args):
    if len(args) != 1:
        raise Failure(64, "Usage: launchctl print <service-target|domain-target>")
    if args[0].count("/") >= 2:
        print_service(*parse_service(args[0]))
    else:
        print_domain(parse_domain(args[0]))


def read_plist(path):
    import plistlib
    try:
        with open(path, "rb") as f:
            plist = plistlib.load(f)
    except FileNotFoundError:
        raise Failure(2, "Bootstrap failed: 2: No such file or directory")
    except Exception:
        raise Failure(5, "Bootstrap failed: 5: Input/output error")
    label = plist.get("Label")
    arguments = plist.get("ProgramArguments")
    if not isinstance(label, str) or not label or not isinstance(arguments, list) or not arguments:
        raise Failure(22, "Bootstrap failed: 22: Invalid argument")
    return plist


def cmd_bootstrap(args):
    if len(args) != 2:
        raise Failure(64, "Usage: launchctl bootstrap <domain-target> <path>")
    uid = parse_domain(args[0])
    scripted_failure("bootstrap")
    require_domain(uid, "Bootstrap")
    plist_path = os.path.abspath(args[1])
    plist = read_plist(plist_path)
    session_env = {name: os.environ[name] for name in SESSION_ENV_NAMES if name in os.environ}
    session_env[STANDIN_ENV] = os.path.dirname(state_dir())
    with Locked():
        if load_job(plist["Label"]) is not None:
            raise Failure(5, "Bootstrap failed: 5: Input/output error")
        job = {
            "label": plist["Label"], "uid": uid, "plist": plist_path,
            "program_arguments": [str(a) for a in plist["ProgramArguments"]],
            "environment": {str(k): str(v) for k, v in plist.get("EnvironmentVariables", {}).items()},
            "stdout": plist.get("StandardOutPath"), "stderr": plist.get("StandardErrorPath"),
            "run_at_load": bool(plist.get("RunAtLoad", False)), "keep_alive": bool(plist.get("KeepAlive", False)),
            "abandon_process_group": bool(plist.get("AbandonProcessGroup", False)),
            "session_env": session_env, "generation": "%d-%d" % (os.getpid(), time.time_ns()),
            "pid": None, "supervisor": None, "runs": 0, "last_exit": None, "restart_now": False,
        }
        save_job(job)
        if job["run_at_load"]:
            kick(job)


def cmd_bootout(args):
    if len(args) != 1:
        raise Failure(64, "Usage: launchctl bootout <service-target>")
    uid, label = parse_service(args[0])
    scripted_failure("bootout")
    require_domain(uid, "Boot-out")
    with Locked():
        job = load_job(label)
        if job is None or job["uid"] != uid:
            raise Failure(3, "Boot-out failed: 3: No such process")
        forget_job(label)
        pid = job.get("pid")
        if alive(pid):
            try:
                if job["abandon_process_group"]:
                    os.kill(pid, signal.SIGTERM)
                else:
                    os.killpg(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass


def cmd_kickstart(args):
    kill_first = False
    if args and args[0] == "-k":
        kill_first = True
        args = args[1:]
    if len(args) != 1:
        raise Failure(64, "Usage: launchctl kickstart [-k] <service-target>")
    uid, label = parse_service(args[0])
    scripted_failure("kickstart")
    require_domain(uid, "Kickstart")
    with Locked():
        job = require_job(uid, label)
        pid = job.get("pid")
        if alive(pid):
            if not kill_first:
                return
            job["restart_now"] = True
            save_job(job)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            return
        kick(job)


COMMANDS = {
    "managername": cmd_managername,
    "print": cmd_print,
    "bootstrap": cmd_bootstrap,
    "bootout": cmd_bootout,
    "kickstart": cmd_kickstart,
}


def main(argv):
    with open(state_file("calls.log"), "a", encoding="utf-8") as log:
        log.write("\t".join(argv) + "\n")
    if not argv or argv[0] not in COMMANDS:
        print("Unrecognized subcommand: %s" % (argv[0] if argv else ""), file=sys.stderr)
        return 64
    try:
        COMMANDS[argv[0]](argv[1:])
    except Failure as failure:
        if failure.message:
            print(failure.message, file=sys.stderr)
        return failure.code
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Tells the user of scripts/run what the updates do while they happen: one
line as each begins and ends, with what there is to look at.

    update_watch.py <data root>

Asks the daemon of <data root> for its status (hostd.sock) twice a second
and prints, each line stamped with the time:
  - when a second Agent runs beside the serving one (the Agent update
    began; the Agents' own records in run/ name their pids): both Agents' slots and pids; when one is left (it ended):
    the one that serves and the pid that ended; a failed Agent update with
    its error;
  - when the daemon has found a Service update: where the user installs it;
  - when the Service update begins (its state turns "applying", or the
    daemon is replaced before that was seen): the daemon's pid and version
    and the Agent's pid; when a daemon of another commit serves (it ended):
    its version, commit and pid, and whether the Agent kept its pid; a
    failed Service update with its error.
The daemon is away for a moment during a Service update; a status that
cannot be read is waited out. Runs until SIGTERM or SIGINT.
"""
import json
import os
import signal
import socket
import struct
import sys
import time

POLL_S = 0.5
# A status read that takes longer is given up until the next poll.
CALL_TIMEOUT_S = 5


def call(sock_path, method, params=None):
    """The result of one request and the pid of the daemon that answered it
    (the socket's peer), or None when no daemon answers it."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(CALL_TIMEOUT_S)
            s.connect(sock_path)
            peer = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))[0]
            s.sendall((json.dumps({"id": 1, "method": method, "params": params or {}}) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    return None
                data += chunk
        reply = json.loads(data)
    except (OSError, ValueError):
        return None
    result = reply.get("result") if isinstance(reply, dict) else None
    return (result, peer) if result is not None else None


def say(text):
    sys.stdout.write("[%s] %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stdout.flush()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def started(pid):
    """The process's start time in clock ticks since boot (0 when unknown)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return 0


def agents(data_root):
    """slot -> (pid, serving) of the Agents that run, from the records each
    writes of itself (they stay readable while the daemon is away) and the
    current slot."""
    try:
        with open(os.path.join(data_root, "agent", "current")) as f:
            current = f.read().strip()
    except OSError:
        current = ""
    found = {}
    for slot in ("a", "b"):
        try:
            with open(os.path.join(data_root, "run", "agent-%s.json" % slot)) as f:
                pid = int(json.load(f)["pid"])
        except (OSError, ValueError, KeyError, TypeError):
            continue
        if alive(pid):
            found[slot] = (pid, slot == current)
    return found


def agent_pids(found):
    return ", ".join("slot %s pid %s" % (slot, pid) for slot, (pid, _) in sorted(found.items())) or "none"


class Watch:
    def __init__(self, data_root):
        self.root = data_root
        self.sock = os.path.join(data_root, "hostd.sock")
        self.handover = None        # the Agents seen when a hand-over began
        self.agent_failure = None
        self.found_version = None   # the Service update announced
        self.service = None         # (pid, version, commit, agents) of the daemon the update began on
        self.service_failure = None
        self.daemon = None          # (pid, version, commit) of the daemon last seen
        self.last_agents = {}

    def step(self):
        ping = call(self.sock, "ping")
        status = call(self.sock, "status", {"include_activity": False})
        if not ping or not status or not isinstance(ping[0], dict) or not isinstance(status[0], dict):
            return
        (ping, pid), (status, _) = ping, status
        daemon = (pid, ping.get("version", ""), ping.get("commit", ""))
        found = agents(self.root)
        self.follow_service(daemon, status.get("service_update") or {}, found)
        self.follow_agent(status.get("agent_upgrade") or {}, found)
        self.daemon = daemon
        self.last_agents = found

    def follow_agent(self, upgrade, found):
        if self.handover is None and len(found) == 2:
            self.handover = found
            # The old Agent is the one that started first: the current slot
            # may name the new one as soon as it is staged.
            old, new = sorted(found, key=lambda slot: started(found[slot][0]))
            say("Agent update began: the old Agent (slot %s, pid %s) and the new one (slot %s, pid %s) run side "
                "by side; the old one's sessions are released one by one, then it detaches and ends"
                % (old, found[old][0], new, found[new][0]))
        elif self.handover is not None and len(found) == 1:
            (slot, (pid, _)), = found.items()
            ended = [str(p) for s, (p, _) in self.handover.items() if p != pid]
            say("Agent update ended: the Agent in slot %s (pid %s) serves alone; pid %s has ended"
                % (slot, pid, ", ".join(ended) or "none"))
            self.handover = None
        failure = upgrade.get("error") if upgrade.get("phase") == "failed" else None
        if failure and failure != self.agent_failure:
            say("Agent update failed: %s" % failure)
        self.agent_failure = failure

    def follow_service(self, daemon, update, found):
        replaced = self.daemon is not None and daemon[2] != self.daemon[2]
        if self.service is None and (update.get("phase") == "applying" or replaced):
            self.service = self.daemon if replaced else daemon
            self.service = self.service + (self.last_agents if replaced else found,)
            say("Service update began: the daemon (pid %s, version %s) hands the Agent (%s) to the shell update "
                "helper, which installs the new bundle and starts its daemon"
                % (self.service[0], self.service[1], agent_pids(self.service[3])))
        if self.service is not None and daemon[2] != self.service[2]:
            before = {pid for pid, _ in self.service[3].values()}
            now = {pid for pid, _ in found.values()}
            kept = "the Agent kept its pid (%s)" % agent_pids(found) if before and before == now else \
                "the Agent now runs as %s" % agent_pids(found)
            say("Service update ended: the daemon now runs version %s (commit %s, pid %s) from the new bundle; %s"
                % (daemon[1], daemon[2], daemon[0], kept))
            self.service = None
            self.found_version = None
        failure = update.get("error") if update.get("phase") == "failed" else None
        if failure and failure != self.service_failure:
            say("Service update failed: %s" % failure)
            self.service = None
        self.service_failure = failure
        version = update.get("version") if update.get("available") and update.get("phase") == "available" else None
        if version and version != self.found_version and self.service is None:
            say('Service update %s found: the tray menu\'s update item now reads "Upgrade & Restart" and installs '
                'it at once; the window\'s Update button opens Settings, whose "Update now" installs it' % version)
            self.found_version = version


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: update_watch.py <data root>\n")
        return 2
    stop = []
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.append(True))
    watch = Watch(sys.argv[1])
    while not stop:
        watch.step()
        time.sleep(POLL_S)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs every benchmark program in a directory and prints each figure of ours
beside each of its peers': min/median/max over the rounds (ours and the peer took
turns within the one run), and the ratio of the medians (ours / peer for
rates, peer / ours for times, so above 1 always means ours is faster),
against the figure's goal where it has one."""
import json
import os
import statistics
import subprocess
import sys


# Members of a benchmark record that are not user counters.
BENCH_KEYS = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
              "iterations", "real_time", "cpu_time", "items_per_second", "bytes_per_second"}

# Lowest acceptable ratio of ours to the peer, per figure (prefix).
RATIO_GOALS = {
    "hostd_ping_persistent": 0.8,
    "hostd_ping_connect_per_call": 0.5,
    # The daemon's own bridge against socat; the same bridge alone in a
    # process shows what the daemon around it costs, with no goal.
    "relay_": {"socat": 1.0},
    # Our download and digest check against curl to disk and shasum: the
    # pipe, the copier and the flush to disk may cost a fifth at most.
    "update_download_digest": 0.8,
    # Staging an Agent release against the same work done with standard
    # tools; the careless installer beside it has no goal.
    "agent_staging": {"standard_tools": 0.8},
}
# Highest acceptable value of a counter of a figure without a peer.
LIMIT_GOALS = {
    ("hostd_idle", "cpu_percent"): 0.1,
    ("hostd_idle", "rss_mib"): 8.0,
    ("hostd_idle_with_agent", "cpu_percent"): 0.1,
    # At most two a second of its own, beside the upgrade coordinator's four
    # ticks a second (its 250 ms tick is fixed; it wakes nothing else).
    ("hostd_idle_with_agent", "wakeups_per_s"): 6.0,
    # The tray application with its window hidden: half a percent of a core
    # for the application and its web view's processes together.
    ("desktop_idle", "with_web_cpu_percent"): 0.5,
    # No relayed frame lost, repeated or reordered across a hand-over.
    ("handover_50_streams", "frames_lost"): 0,
    ("handover_50_streams", "frames_disordered"): 0,
    # A Service update: the daemon waits 180 s for the helper's outcome; the
    # Agents are without a daemon for at most the 15 s the helper waits for
    # the detached daemon to let go of service.lock and the 5 s the new
    # daemon has to pass its health check.
    ("service_update", "apply_to_new_daemon_ms"): 180_000.0,
    ("service_update", "agents_unsupervised_ms"): 20_000.0,
}
# What a figure is measured against besides its goals, printed under it.
BUDGETS = {
    "handover_50_streams": "the hand-over's own budgets: a tick every 250 ms; release back-off 1, 2, 4, 8, 15, "
                           "30 s; detach back-off 2, 4, 8, 15, 30, 60 s, forced after 6 failures or 90 s; exit "
                           "wait 30 s; start retries after 2, 4, 8, 15, 30 s (scheduled_ms: this run's share)",
    "service_update": "the update's own limits: 3 s for each new program to prove its commit (--version), "
                      "15 s for the detached daemon to let go of service.lock, 5 s for the new daemon's "
                      "health check, 180 s for the daemon's wait for the helper's outcome",
}


# Figures whose variants all take the same fixed time: only their counters
# tell them apart.
COUNTER_FIGURES = {"hostd_idle_with_agent"}


# Programs whose figures are single request/reply exchanges: they run, with
# every peer they start, on one CPU. Spread over several, each exchange
# costs two cross-CPU wake-ups whose price depends on where the scheduler
# happened to put each process, which swung a bare echo's own rate by half
# from one round to the next; on one CPU ours and the peer pay the same.
ONE_CPU_PROGRAMS = {"hostd_bench"}


def run(program):
    pin = None
    if os.path.basename(program) in ONE_CPU_PROGRAMS:
        cpu = max(os.sched_getaffinity(0))
        pin = lambda: os.sched_setaffinity(0, {cpu})
        print(f"  (on CPU {cpu} alone, with its peers)")
    out = subprocess.run([program, "--benchmark_format=json"], check=True, capture_output=True, text=True,
                         preexec_fn=pin)
    # Round 0 only warms up.
    return [b for b in json.loads(out.stdout)["benchmarks"] if "/round:0" not in b["name"]]


def figure_of(bench):
    """The value of one round, its unit and whether higher is better."""
    if "bytes_per_second" in bench:
        return bench["bytes_per_second"] / 2**20, "MiB/s", True
    if "items_per_second" in bench:
        return bench["items_per_second"], "/s", True
    return bench["real_time"], bench.get("time_unit", "ns"), False


def spread(values):
    return f"{min(values):>10.1f} {statistics.median(values):>10.1f} {max(values):>10.1f}"


def counters_of(rounds):
    names = sorted({k for r in rounds for k, v in r.items() if k not in BENCH_KEYS and isinstance(v, (int, float))})
    return {name: [r[name] for r in rounds if name in r] for name in names}


def goal_of(figure, peer):
    """The goal against `peer`: a figure's goal is per peer when it has several."""
    goal = next((goal for prefix, goal in RATIO_GOALS.items() if figure.startswith(prefix)), None)
    return goal.get(peer) if isinstance(goal, dict) else goal


def print_counters(figure, variant, rounds, label, missed):
    """Prints a variant's counters; ours are held to the figure's limits."""
    for name, values in counters_of(rounds).items():
        limit = LIMIT_GOALS.get((figure, name)) if variant == "ours" else None
        verdict = ""
        if limit is not None:
            met = statistics.median(values) <= limit
            verdict = f"goal <= {limit}: {'met' if met else 'MISSED'}"
            if not met:
                missed.append(f"{figure} {name}")
        print(f"  {figure:<28} {variant[:14]:<14} {name:<22} {spread(values)} ({label}) {verdict}")


def report(program):
    """Prints one program's figures; returns (failed, goals missed)."""
    groups = {}
    failed = False
    for bench in run(program):
        if bench.get("error_occurred"):
            print(f"  {bench['name']}: {bench.get('error_message', 'failed')}")
            failed = True
            continue
        figure, variant = bench["name"].split("/")[:2]
        groups.setdefault(figure, {}).setdefault(variant, []).append(bench)
    missed = []
    for figure, variants in groups.items():
        ours = variants.pop("ours", None)
        if ours is None:
            print(f"  {figure}: needs one 'ours'")
            failed = True
            continue
        if not variants:
            # A figure without a peer (such as idle cost): its counters.
            print_counters(figure, "ours", ours, "min/median/max, no peer", missed)
            if figure in BUDGETS:
                print(f"  {'':<28} {BUDGETS[figure]}")
            continue
        if figure in COUNTER_FIGURES:
            # Every variant idles for the same time: its counters are the
            # figure, each beside the peer's.
            print_counters(figure, "ours", ours, "min/median/max", missed)
            for peer_name, peer in variants.items():
                print_counters(figure, peer_name, peer, "min/median/max", missed)
            continue
        our_values = [figure_of(b)[0] for b in ours]
        _, unit, is_rate = figure_of(ours[0])
        our_median = statistics.median(our_values)
        print(f"  {figure:<28} {unit:<9} {'min':>10} {'median':>10} {'max':>10}")
        print(f"  {'':<28} {'ours':<9} {spread(our_values)}")
        for peer_name, peer in variants.items():
            peer_values = [figure_of(b)[0] for b in peer]
            peer_median = statistics.median(peer_values)
            ratio = our_median / peer_median if is_rate else peer_median / our_median
            goal = goal_of(figure, peer_name)
            verdict = ""
            if goal is not None:
                verdict = f"goal >= {goal}: {'met' if ratio >= goal else 'MISSED'}"
                if ratio < goal:
                    missed.append(f"{figure} against {peer_name}" if len(variants) > 1 else figure)
            print(f"  {'':<28} {peer_name[:9]:<9} {spread(peer_values)}   ({peer_name})")
            print(f"  {'':<28} ratio {ratio:.2f} over {len(ours)} rounds each {verdict}")
        for variant, rounds in [("ours", ours)] + list(variants.items()):
            for name, values in counters_of(rounds).items():
                print(f"  {'':<28} {variant} {name} {spread(values)}")
    return failed, missed


def main():
    bench_dir = sys.argv[1]
    programs = sorted(os.path.join(bench_dir, n) for n in os.listdir(bench_dir)
                      if os.access(os.path.join(bench_dir, n), os.X_OK) and not os.path.isdir(os.path.join(bench_dir, n)))
    failed = False
    missed = []
    for program in programs:
        print(f"== {os.path.basename(program)}", flush=True)
        program_failed, program_missed = report(program)
        failed |= program_failed
        missed += program_missed
        sys.stdout.flush()
    print(f"goals missed: {', '.join(missed)}" if missed else "every goal met")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

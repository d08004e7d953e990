#!/usr/bin/env python3
"""Runs every benchmark program in a directory and prints each figure of ours
beside its peer's, as a ratio (ours / peer for rates; peer / ours for times,
so above 1 always means ours is faster)."""
import json
import os
import subprocess
import sys


# Members of a benchmark record that are not user counters.
BENCH_KEYS = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
              "iterations", "real_time", "cpu_time", "items_per_second", "bytes_per_second"}


def run(program):
    out = subprocess.run([program, "--benchmark_format=json"], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)["benchmarks"]


def figure_of(bench):
    if "bytes_per_second" in bench:
        return bench["bytes_per_second"] / 2**20, "MiB/s", True
    if "items_per_second" in bench:
        return bench["items_per_second"], "/s", True
    return bench["real_time"], bench.get("time_unit", "ns"), False


def main():
    bench_dir = sys.argv[1]
    programs = sorted(os.path.join(bench_dir, n) for n in os.listdir(bench_dir)
                      if os.access(os.path.join(bench_dir, n), os.X_OK) and not os.path.isdir(os.path.join(bench_dir, n)))
    failed = False
    for program in programs:
        groups = {}
        for bench in run(program):
            if bench.get("error_occurred"):
                print(f"{bench['name']}: {bench.get('error_message', 'failed')}")
                failed = True
                continue
            figure, _, variant = bench["name"].partition("/")
            variant = variant.split("/")[0]  # drop "iterations:N" and the like
            groups.setdefault(figure, {})[variant] = bench
        print(f"== {os.path.basename(program)}")
        for figure, variants in groups.items():
            ours = variants.pop("ours", None)
            counters = {k: v for k, v in ours.items() if k not in BENCH_KEYS and isinstance(v, (int, float))} if ours else {}
            if ours is not None and not variants:
                # A figure without a peer (such as idle cost): its counters.
                shown = " ".join(f"{k} {v:.1f}" for k, v in sorted(counters.items()))
                print(f"  {figure:<24} ours {shown} (no peer)")
                continue
            if ours is None or len(variants) != 1:
                print(f"  {figure}: needs exactly one 'ours' and one peer")
                failed = True
                continue
            peer_name, peer = next(iter(variants.items()))
            our_value, unit, is_rate = figure_of(ours)
            peer_value, _, _ = figure_of(peer)
            ratio = our_value / peer_value if is_rate else peer_value / our_value
            print(f"  {figure:<24} ours {our_value:>12.1f} {unit:<6} {peer_name} {peer_value:>12.1f} {unit:<6} ratio {ratio:.2f}")
            if counters:
                print(f"  {'':<24} " + " ".join(f"{k} {v:.2f}" for k, v in sorted(counters.items())))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

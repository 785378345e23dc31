#!/usr/bin/python3
"""What a confined command's start costs in the view against its floors, as root and as an ordinary
user (nobody; bench_users.py): confine_start_bench of each
build under "bare" (/bin/true unconfined), "floor" (the view's namespaces and mounts alone, worked
out once), Landlock alone and the system's backend (the view), under each workspace policy. Median
over the rounds of the wall time (the bench's own figure) and of the processor time (the bench and
its children) per start, backends and builds alternated. The view's share is judged against
Landlock alone plus what the floor adds to a bare start:

    target = landlock + (floor - bare)        view / target <= 1.1

    cmake --build build --target confine_start_bench
    python3 bench/sandbox/user_view.py [--rounds 7] [--runs 40] BUILD..."""
import argparse
import os
import resource
import statistics
import subprocess
import sys

from bench_users import bench_users

BACKENDS = ("bare", "floor", "landlock", "system")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def start(build, backend, policy, runs, prefix, home):
    """(wall, processor time) per start in milliseconds."""
    c0 = children_cpu()
    r = subprocess.run([*prefix, f"{build}/bench/sandbox/confine_start_bench", backend, policy, str(runs)],
                       capture_output=True, text=True, env=dict(os.environ, HOME=home), timeout=600)
    if r.returncode != 0:
        sys.exit(f"{build} {backend} {policy}: {r.stderr}")
    return float(r.stdout), (children_cpu() - c0) * 1000 / runs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds]
    with bench_users() as users:
        for user, prefix, home in users:
            for policy in ("write-workspace", "read-workspace"):
                wall = {(b, k): [] for b in builds for k in BACKENDS}
                cpu = {(b, k): [] for b in builds for k in BACKENDS}
                for _ in range(args.rounds):
                    for build in builds:
                        for backend in BACKENDS:
                            w, c = start(build, backend, policy, args.runs, prefix, home)
                            wall[(build, backend)].append(w)
                            cpu[(build, backend)].append(c)
                for build in builds:
                    for name, figures in (("wall", wall), ("cpu", cpu)):
                        m = {k: statistics.median(figures[(build, k)]) for k in BACKENDS}
                        target = m["landlock"] + m["floor"] - m["bare"]
                        print(f"{user:6} {policy:15} {name:4} " +
                              " ".join(f"{k} {m[k]:6.2f}" for k in BACKENDS) +
                              f"  view/landlock {m['system'] / m['landlock']:.2f}x  view/target {m['system'] / target:.2f}x"
                              f"  {build}", flush=True)


if __name__ == "__main__":
    main()

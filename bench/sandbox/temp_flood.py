#!/usr/bin/python3
"""What the entries of the temporary folders cost a confined program's start: confine_start_bench
of each build (the rules worked out and /bin/true started, RUNS times) under the system's backend
and write-workspace, with $TMPDIR a fresh folder at the top of /tmp that holds nothing, then each
flood asked for: 20,000 sockets made with mknod (no listener), 200,000 folders; as root, then as
the user nobody (who gets a home of its own). Median of the rounds per build and flood, builds
alternated; the ratio is to the same build with nothing there.

    cmake --build build --target confine_start_bench
    python3 bench/sandbox/temp_flood.py [--rounds 3] [--runs 10] [--flood sockets] [--flood folders] OLD/build NEW/build

A build that watches each folder of the temporary folders (inotify) takes, with 200,000 folders,
more watches than a user has (fs.inotify.max_user_watches): on a shared machine, run the folders
only with a build that watches none."""
import argparse
import os
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile

from bench_users import bench_users

FLOODS = {"sockets": ("20000 sockets", 20000, 0), "folders": ("200000 folders", 0, 200000)}


def make_flood(sockets, folders):
    top = tempfile.mkdtemp(prefix="vyx-bench-flood-", dir="/tmp")
    os.chmod(top, 0o1777)
    for i in range(sockets):
        os.mknod(os.path.join(top, f"s{i}"), 0o777 | stat.S_IFSOCK)
    for i in range(folders):
        os.mkdir(os.path.join(top, f"d{i}"), 0o700)
    return top


def start_ms(build, runs, tmpdir, prefix, home):
    env = dict(os.environ, TMPDIR=tmpdir, HOME=home)
    r = subprocess.run([*prefix, f"{build}/bench/sandbox/confine_start_bench", "system", "write-workspace", str(runs)],
                       capture_output=True, text=True, env=env, timeout=3600)
    if r.returncode != 0:
        sys.exit(f"{build}: {r.stderr}")
    return float(r.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--flood", action="append", choices=sorted(FLOODS), default=[])
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds]
    with bench_users() as users:
        for user, prefix, home in users:
            base = {}
            for name, sockets, folders in [("nothing", 0, 0)] + [FLOODS[f] for f in args.flood]:
                top = make_flood(sockets, folders)
                try:
                    times = {b: [] for b in builds}
                    for _ in range(args.rounds):
                        for b in builds:
                            times[b].append(start_ms(b, args.runs, top, prefix, home))
                finally:
                    shutil.rmtree(top, True)
                for b in builds:
                    ms = statistics.median(times[b])
                    base.setdefault(b, ms)
                    print(f"{user:7} {name:15} {b}: {ms:9.2f} ms a start ({ms / base[b]:.2f}x of nothing)", flush=True)


if __name__ == "__main__":
    main()

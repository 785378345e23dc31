#!/usr/bin/python3
"""Start cost of a confined program alone (confine_start_bench of each build: /bin/true started 40
times under the rules the harness would give a command), per backend and policy; the median of
seven runs, builds alternated.

    cmake --build build --target confine_start_bench
    python3 bench/sandbox/confine_start.py OLD/build NEW/build"""
import statistics
import subprocess
import sys

ROUNDS = 7


def main():
    builds = sys.argv[1:]
    if not builds:
        sys.exit(__doc__)
    for backend in ("system", "landlock", "bubblewrap"):
        for policy in ("off", "write-workspace", "read-workspace"):
            times = {build: [] for build in builds}
            for _ in range(ROUNDS):
                for build in builds:
                    r = subprocess.run([f"{build}/bench/sandbox/confine_start_bench", backend, policy, "40"],
                                       capture_output=True, text=True)
                    if r.returncode != 0:
                        sys.exit(r.stderr)
                    times[build].append(float(r.stdout))
            print(f"{backend:10} {policy:16}",
                  "  ".join(f"{build}: {statistics.median(t):.2f} ms" for build, t in times.items()), flush=True)


if __name__ == "__main__":
    main()

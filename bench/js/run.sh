#!/usr/bin/env bash
# Times each script here with jsbench, duk and mujs (best of N runs, CPU seconds: user + system,
# which stays meaningful on a busy machine) and prints the ratios.
# Usage: bench/js/run.sh [build-dir] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${2:-3}
jsbench=$build/bench/js/jsbench
best() {  # best CPU time in seconds of "$@" over $runs runs (from wait4, microsecond resolution)
  python3 - "$runs" "$@" <<'PY'
import os, subprocess, sys
best = None
for _ in range(int(sys.argv[1])):
    p = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL)
    _, _, ru = os.wait4(p.pid, 0)
    t = ru.ru_utime + ru.ru_stime
    best = t if best is None else min(best, t)
print(f"{best:.3f}")
PY
}
printf "%-10s %8s %8s %8s %10s %10s\n" script vyx duk mujs vyx/duk vyx/mujs
for f in "$here"/*.js; do
  name=$(basename "$f" .js)
  a=$(best "$jsbench" "$f")
  b=$(best duk "$f")
  c=$(best mujs "$f")
  printf "%-10s %8s %8s %8s %10s %10s\n" "$name" "$a" "$b" "$c" \
    "$(python3 -c "print(f'{$a/$b:.2f}')")" "$(python3 -c "print(f'{$a/$c:.2f}')")"
done

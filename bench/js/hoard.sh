#!/usr/bin/env bash
# Runs each script in bench/js/hoard/ (scripts that hold or copy without end) with jsbench and prints
# its peak resident memory, wall time and the error it ended with: each must end with a budget error.
# Usage: bench/js/hoard.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf "%-8s %9s %7s  %s\n" script "peak MiB" "wall s" "ended with"
for f in "$here"/hoard/*.js; do
  /usr/bin/time -f "%M %e" -o "$tmp/time" "$build/bench/js/jsbench" "$f" >/dev/null 2>"$tmp/err" || true
  read -r kb secs < <(tail -1 "$tmp/time")
  printf "%-8s %9d %7s  %s\n" "$(basename "$f" .js)" $((kb / 1024)) "$secs" "$(head -c 200 "$tmp/err" | head -1)"
done

#!/usr/bin/python3
"""Parsing the forms that nest: processor time and peak memory of jsbench on scripts of 10 KB,
100 KB and 1 MB built from each, for several builds, alternating between them run by run so that
the machine's load falls on all alike.

  bench/js/parse.py BUILD [BUILD...] [--runs N]

Each BUILD is a build folder with bench/js/jsbench; one of them must hold bench/cli/rss_probe.
A script holds its form in a function that is never called, so a run costs the parse and the
process's start. "deep": the form nested as deep as the size allows; "wide": copies of it nested
100 deep, one after another up to the size. Each run gets 4 GiB of address space and 60 s of
processor time (prlimit): parsing some of these scripts took more than that. Prints per script
and build the best CPU time (user + system, from wait4), the median peak resident memory and how
the run ended.
"""
import argparse
import os
import statistics
import sys
import tempfile

import probe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vyx-harness", "tests"))
from nested_forms import FORMS, deepest, nested  # noqa: E402

SIZES = {"10KB": 10_000, "100KB": 100_000, "1MB": 1_000_000}
LIMITS = ["/usr/bin/prlimit", "--as=%d" % (4 << 30), "--cpu=60"]


def script(form, shape, size):
    if shape == "deep":
        body = "return %s;" % deepest(form, size - 40)
    else:
        one = "v = %s;\n" % nested(form, 100)
        body = "let v;\n" + one * max(1, (size - 40) // len(one))
    return "function unused(f) {\n" + body + "\n}\n"


def outcome(text):
    if not text:
        return "parsed"
    if text.startswith("exit -1"):
        return "killed by a signal"
    return text.replace("exit 1: ", "")[:80]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    builds = [os.path.abspath(b) for b in a.builds]
    rss_probe = next((p for p in (os.path.join(b, "bench/cli/rss_probe") for b in builds) if os.path.exists(p)), None)
    if rss_probe is None:
        sys.exit("no build holds bench/cli/rss_probe (cmake --build BUILD --target rss_probe)")
    print("%-26s %-5s %-6s %-28s %9s %9s  %s" % ("form", "shape", "size", "build", "best CPU", "peak MiB", "ended"))
    with tempfile.TemporaryDirectory(prefix="parse-bench-") as tmp:
        for form in FORMS:
            for shape in ("deep", "wide"):
                for label, size in SIZES.items():
                    path = os.path.join(tmp, "%s-%s-%s.js" % (form.replace(" ", "-"), shape, label))
                    with open(path, "w") as f:
                        f.write(script(form, shape, size))
                    runs = {b: [] for b in builds}
                    for _ in range(a.runs):
                        for b in builds:
                            runs[b].append(probe.measure(rss_probe, [*LIMITS, os.path.join(b, "bench/js/jsbench"), path]))
                    for b, rs in runs.items():
                        print("%-26s %-5s %-6s %-28s %9.3f %9.1f  %s" % (
                            form, shape, label, b[-28:], min(r[0] for r in rs),
                            statistics.median(r[1] for r in rs) / 1024, outcome(rs[-1][2])), flush=True)


if __name__ == "__main__":
    main()

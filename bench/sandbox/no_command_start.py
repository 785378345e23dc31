#!/usr/bin/python3
"""What a vyxh that runs no command pays for the sandbox: a single-task run whose scripted model
(the fake provider on 127.0.0.1) calls `read` on one file and answers, and a `vyxh server` start
(until its health route answers), under write-workspace. Per binary: the namespaces and mounts made
(strace -f, one run each), then the median wall and processor time (the process and its children)
over the runs, binaries alternated run by run.

    python3 bench/sandbox/no_command_start.py [--runs 9] OLD/vyxh NEW/vyxh"""
import argparse
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "vyx-harness", "tests"))
os.environ.setdefault("VYXH", "vyxh")
os.environ.setdefault("VYX_SOURCE_DIR", os.path.join(HERE, "..", ".."))
from vyxh_process import Provider  # noqa: E402
from server_start import server_start  # noqa: E402

# The calls that make a namespace or a mount.
TRACED = "unshare,mount,open_tree,move_mount,mount_setattr,fsmount"


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def task(argv, env, work, provider):
    call = {"tool_calls": [{"id": "c", "name": "read", "arguments": json.dumps({"path": "notes.txt"})}]}
    provider.call("/_reset", {})
    provider.script([call, {"content": "done"}])
    r = subprocess.run(argv + ["go"], cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True)
    if r.returncode != 0:
        sys.exit(r.stderr.decode())


def traced(run, exe):
    """The calls of TRACED that succeeded in one run under strace, by name."""
    with tempfile.NamedTemporaryFile(prefix="vyx-bench-strace-") as out:
        run(["strace", "-f", "-qq", "-e", "trace=" + TRACED, "-e", "status=successful", "-o", out.name, exe])
        calls = re.findall(r"\b(" + TRACED.replace(",", "|") + r")\(", open(out.name).read())
    return {name: calls.count(name) for name in sorted(set(calls))}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("exes", nargs="+")
    args = parser.parse_args()
    args.exes = [os.path.abspath(exe) for exe in args.exes]
    provider = Provider()
    home = tempfile.mkdtemp(prefix="vyx-bench-nocmd-")
    vyx, work = os.path.join(home, "vyx"), os.path.join(home, "work")
    os.makedirs(vyx)
    os.makedirs(work)
    with open(os.path.join(work, "notes.txt"), "w") as f:
        f.write("a line\n")
    with open(os.path.join(vyx, "settings.json"), "w") as f:
        json.dump({"providers": {"fake": {"base_url": provider.base + "/v1", "api_key": "k", "models": ["m"]}},
                   "default": "fake/m", "policy": "write-workspace"}, f)
    env = dict(os.environ, HOME=home, VYX_HOME=vyx, LANG="C.UTF-8", VYX_SERVER_ACCESS_LOG="off")
    try:
        for what, run in (("read task", lambda argv: task(argv, env, work, provider)),
                          ("server start", lambda argv: server_start(argv, env, os.path.join(home, "data")))):
            for exe in args.exes:
                print(f"{what:12} {exe}: namespaces and mounts {traced(run, exe) or 'none'}", flush=True)
            wall = {exe: [] for exe in args.exes}
            cpu = {exe: [] for exe in args.exes}
            for _ in range(args.runs):
                for exe in args.exes:
                    c0, t0 = children_cpu(), time.monotonic()
                    run([exe])
                    wall[exe].append((time.monotonic() - t0) * 1000)
                    cpu[exe].append((children_cpu() - c0) * 1000)
            first = args.exes[0]
            for exe in args.exes:
                w, c = statistics.median(wall[exe]), statistics.median(cpu[exe])
                print(f"{what:12} {exe}: wall {w:7.1f} ms ({w / statistics.median(wall[first]):.2f}x), "
                      f"cpu {c:7.1f} ms ({c / statistics.median(cpu[first]):.2f}x)", flush=True)
    finally:
        provider.stop()
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()

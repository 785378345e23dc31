#!/usr/bin/python3
"""What the records of servers' data folders that are gone cost: a single-task run whose scripted
model (the fake provider on 127.0.0.1) calls `bash` with `true` ten times, and a `vyxh server`
start (until its health route answers), each with no records and with 2,000 records of removed
folders in the settings home. The records are made again before every run, so each run is the
first to meet them. Medians over the runs, binaries alternated run by run.

    python3 bench/sandbox/stale_records.py [--runs 7] [--records 2000] OLD/vyxh NEW/vyxh"""
import argparse
import hashlib
import json
import os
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

STEPS = 10


def make_records(vyx, count):
    records = os.path.join(vyx, "server-data-folders")
    shutil.rmtree(records, True)
    os.makedirs(records, mode=0o700)
    for i in range(count):
        folder = f"/tmp/vyx-bench-gone-{i:05d}/data"
        name = hashlib.sha256(folder.encode()).hexdigest()[:32] + ".path"
        with open(os.path.join(records, name), "w") as f:
            f.write(folder)


def task(exe, env, work, provider):
    call = {"tool_calls": [{"id": "c", "name": "bash", "arguments": json.dumps({"command": "true"})}]}
    provider.call("/_reset", {})
    provider.script([call] * STEPS + [{"content": "done"}])
    start = time.monotonic()
    r = subprocess.run([exe, "go"], cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True)
    if r.returncode != 0:
        sys.exit(r.stderr.decode())
    return (time.monotonic() - start) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--records", type=int, default=2000)
    parser.add_argument("exes", nargs="+")
    args = parser.parse_args()
    provider = Provider()
    home = tempfile.mkdtemp(prefix="vyx-bench-records-")
    vyx, work = os.path.join(home, "vyx"), os.path.join(home, "work")
    os.makedirs(vyx)
    os.makedirs(work)
    with open(os.path.join(vyx, "settings.json"), "w") as f:
        json.dump({"providers": {"fake": {"base_url": provider.base + "/v1", "api_key": "k", "models": ["m"]}},
                   "default": "fake/m", "policy": "write-workspace"}, f)
    env = dict(os.environ, HOME=home, VYX_HOME=vyx, LANG="C.UTF-8", VYX_SERVER_ACCESS_LOG="off")
    try:
        for what, run in (("10-step task", lambda exe: task(exe, env, work, provider)),
                          ("server start", lambda exe: server_start([exe], env, os.path.join(home, "data")))):
            times = {(exe, n): [] for exe in args.exes for n in (0, args.records)}
            for _ in range(args.runs):
                for exe in args.exes:
                    for n in (0, args.records):
                        make_records(vyx, n)
                        times[(exe, n)].append(run(exe))
            for exe in args.exes:
                clean = statistics.median(times[(exe, 0)])
                stale = statistics.median(times[(exe, args.records)])
                print(f"{what:13} {exe}: {clean:7.1f} ms without records, {stale:7.1f} ms with {args.records} "
                      f"stale ({stale / clean:.2f}x)")
    finally:
        provider.stop()
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()

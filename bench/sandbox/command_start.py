#!/usr/bin/python3
"""Start cost of a shell command through vyxh: one single-task run per binary and policy whose
scripted model (the fake provider on 127.0.0.1) calls `bash` with `true` N times; prints the median
over five runs of the run's wall time divided by N, binaries alternated. The settings home lies in
the home folder (so Landlock has to grant around it), the workspace in a temporary folder.

    python3 bench/sandbox/command_start.py [--backend=landlock|bubblewrap] OLD/vyxh NEW/vyxh

With --backend each vyxh starts where namespaces (landlock) or Landlock (bubblewrap) seem missing,
as the process tests start it, so that it confines commands with that backend."""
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
os.environ.setdefault("VYXH", sys.argv[-1] if len(sys.argv) > 1 else "vyxh")
os.environ.setdefault("VYX_SOURCE_DIR", os.path.join(HERE, "..", ".."))
from vyxh_process import Provider, _without_landlock, _without_namespaces  # noqa: E402

N = 40


def main():
    exes = sys.argv[1:]
    backend = None
    if exes and exes[0].startswith("--backend="):
        backends = {"landlock": _without_namespaces, "bubblewrap": _without_landlock}
        name = exes.pop(0).split("=", 1)[1]
        if name not in backends:
            sys.exit(__doc__)
        backend = backends[name]
    if not exes:
        sys.exit(__doc__)
    provider = Provider()
    home = tempfile.mkdtemp(dir=os.path.expanduser("~"), prefix=".vyx-bench-")
    vyx, work = os.path.join(home, "vyx"), tempfile.mkdtemp()
    os.makedirs(vyx)
    call = {"tool_calls": [{"id": "c", "name": "bash", "arguments": json.dumps({"command": "true"})}]}

    def run(exe, policy):
        with open(os.path.join(vyx, "settings.json"), "w") as f:
            json.dump({"providers": {"fake": {"base_url": provider.base + "/v1", "api_key": "k", "models": ["m"]}},
                       "default": "fake/m", "policy": policy}, f)
        provider.call("/_reset", {})
        provider.script([call] * N + [{"content": "done"}])
        env = dict(os.environ, HOME=home, VYX_HOME=vyx, LANG="C.UTF-8")
        start = time.monotonic()
        r = subprocess.run([exe, "go"], cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           preexec_fn=backend)
        if r.returncode != 0:
            sys.exit(r.stderr.decode())
        return (time.monotonic() - start) / N * 1000

    try:
        for policy in ("off", "write-workspace", "read-workspace"):
            times = {exe: [] for exe in exes}
            for _ in range(5):
                for exe in exes:
                    times[exe].append(run(exe, policy))
            print(f"{policy:16}", "  ".join(f"{exe}: {statistics.median(t):.1f} ms" for exe, t in times.items()))
    finally:
        provider.stop()
        shutil.rmtree(home, True)
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()

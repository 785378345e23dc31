#!/usr/bin/python3
"""Functions made in loops: CPU time and peak memory of each script in bench/js/closures/, run
directly (jsbench) and as the script of a workflow tool call of vyxh in a single task, for several
builds, alternating between them run by run so that the machine's load falls on all alike.

  bench/js/closures.py BUILD [BUILD...] [--runs N] [--only direct|workflow]

Each BUILD is a build folder (bench/js/jsbench and vyx-harness/vyxh inside; a build without one
of them skips that part); one of them must hold bench/cli/rss_probe. Prints per script and build the best CPU time (user + system, from
wait4), the median peak resident memory and what the script gave. The workflow runs talk to
testing/fakes/fake_provider.py on 127.0.0.1, with every other host pointed at a closed loopback
port and HOME, VYX_HOME and XDG_CONFIG_HOME in a temporary folder.
"""
import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request

import probe

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CLOSED = "http://127.0.0.1:9/"


PROBE = None  # bench/cli/rss_probe of one of the builds


def measure(argv, **kw):
    return probe.measure(PROBE, argv, **kw)


class Provider:
    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "testing/fakes/fake_provider.py"), "--port", "0",
             "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % int(self.proc.stdout.readline().split()[1])

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read() or b"null")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Workflow:
    """vyxh "go" in a fresh temporary home whose model answers with one workflow call."""

    def __init__(self, provider):
        self.provider = provider
        self.tmp = tempfile.mkdtemp(prefix="closures-bench-")

    def run(self, vyxh, script):
        self.provider.call("POST", "/_reset")
        src = "let printed = null; const print = (v) => { printed = v };\n" + script + "\nreturn printed;"
        args = {"script": src, "meta": {"name": "closures", "description": "closures bench"}}
        self.provider.call("POST", "/_script", [
            {"tool_calls": [{"id": "call_1", "name": "workflow", "arguments": json.dumps(args)}]},
            {"content": "done"}])
        for d in ("home", "home/.config", "vyx", "work"):
            shutil.rmtree(os.path.join(self.tmp, d), ignore_errors=True)
            os.makedirs(os.path.join(self.tmp, d))
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": os.path.join(self.tmp, "home"),
               "XDG_CONFIG_HOME": os.path.join(self.tmp, "home/.config"),
               "VYX_HOME": os.path.join(self.tmp, "vyx"),
               "OPENAI_BASE_URL": self.provider.base + "/v1", "OPENAI_API_KEY": "bench",
               "VYX_MODEL": "bench-model", "VYX_DOWNLOAD_BASE": CLOSED, "TAVLO_DOWNLOAD_BASE": CLOSED,
               "VYX_SEARCH_BASE": CLOSED, "VYX_WEIXIN_BASE": CLOSED, "VYX_WEIXIN_CDN_BASE": CLOSED}
        cpu, peak, out = measure([vyxh, "go"], env=env, cwd=os.path.join(self.tmp, "work"))
        results = [m["content"] for r in self.provider.call("GET", "/_requests")
                   if r["path"].endswith("/chat/completions")
                   for m in r["body"]["messages"] if m["role"] == "tool"]
        return cpu, peak, results[0] if results else out

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", choices=["direct", "workflow"])
    a = ap.parse_args()
    a.builds = [os.path.abspath(b) for b in a.builds]
    global PROBE
    PROBE = next((p for p in (os.path.join(b, "bench/cli/rss_probe") for b in a.builds) if os.path.exists(p)), None)
    if PROBE is None:
        sys.exit("no build holds bench/cli/rss_probe (cmake --build BUILD --target rss_probe)")
    scripts = sorted(glob.glob(os.path.join(HERE, "closures", "*.js")))
    provider = Provider()
    workflow = Workflow(provider)
    try:
        print("%-18s %-9s %-40s %9s %9s  %s" % ("script", "route", "build", "best CPU", "peak MiB", "result"))
        for path in scripts:
            with open(path) as f:
                script = f.read()
            for route in ("direct", "workflow"):
                if a.only and route != a.only:
                    continue
                runs = {b: [] for b in a.builds}
                for _ in range(a.runs):
                    for b in a.builds:
                        if route == "direct":
                            exe = os.path.join(b, "bench/js/jsbench")
                            if os.path.exists(exe):
                                runs[b].append(measure([exe, path]))
                        else:
                            exe = os.path.join(b, "vyx-harness/vyxh")
                            if os.path.exists(exe):
                                runs[b].append(workflow.run(exe, script))
                for b, rs in runs.items():
                    if not rs:
                        continue
                    print("%-18s %-9s %-40s %9.3f %9.1f  %s" % (
                        os.path.basename(path)[:-3], route, b[-40:], min(r[0] for r in rs),
                        statistics.median(r[1] for r in rs) / 1024, rs[-1][2][:90]), flush=True)
    finally:
        workflow.close()
        provider.stop()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""An older vyxh (built from an older commit, 2ac6842 for instance) and this one in one workspace
and one server data folder, against the fake provider on 127.0.0.1: each build's -resume after the
other's turns, both -resume at once on one session in both orders, and servers of both builds
taking turns on one conversation. Says PASS or FAIL for each: no turn either build answered may be
missing from what the next one shows the model.

    python3 bench/store/older_build_trial.py OLD/vyxh NEW/vyxh"""
import glob
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "vyx-harness", "tests"))
os.environ.setdefault("VYX_SOURCE_DIR", os.path.join(HERE, "..", ".."))
os.environ.setdefault("VYXH", "vyxh")
from vyxh_process import Provider  # noqa: E402

if len(sys.argv) != 3:
    sys.exit(__doc__)
OLD, NEW = (os.path.abspath(exe) for exe in sys.argv[1:])
provider = Provider()
tmp = tempfile.mkdtemp(prefix="w99-trial-")
home, vyx, work = (os.path.join(tmp, d) for d in ("home", "vyx", "work"))
for d in (home, vyx, work):
    os.makedirs(d)
env = dict(os.environ, HOME=home, VYX_HOME=vyx, LANG="C.UTF-8", OPENAI_BASE_URL=provider.base + "/v1",
           OPENAI_API_KEY="k", VYX_MODEL="fake-model", VYX_SERVER_ACCESS_LOG="off")
results = []


def check(what, ok, detail=""):
    results.append((what, ok))
    print(("PASS " if ok else "FAIL ") + what + ("" if ok else "  " + str(detail)))


def last_user_texts():
    reqs = [r for r in provider.requests() if r["path"].endswith("/chat/completions")]
    return [m.get("content") for m in reqs[-1]["body"]["messages"] if m["role"] in ("user", "assistant")]


def task(exe, text, answer):
    provider.script([{"content": answer}])
    r = subprocess.run([exe, text], cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr


class Line:
    def __init__(self, exe, *args):
        self.p = subprocess.Popen([exe, *args], cwd=work, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.out = b""
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for chunk in iter(lambda: self.p.stdout.read1(4096), b""):
            self.out += chunk

    def wait_for(self, text):
        deadline = time.monotonic() + 30
        while text.encode() not in self.out:
            assert time.monotonic() < deadline, (text, self.out)
            time.sleep(0.02)

    def turn(self, text, answer):
        provider.script([{"content": answer}])
        n = self.out.count(b"\n> ")
        self.p.stdin.write((text + "\n").encode())
        self.p.stdin.flush()
        self.wait_for(answer)
        deadline = time.monotonic() + 30
        while self.out.count(b"\n> ") <= n:  # the next prompt: the turn is saved
            assert time.monotonic() < deadline
            time.sleep(0.02)

    def end(self):
        self.p.stdin.close()
        return self.p.wait(timeout=60)


def sessions_said():
    said = []
    for path in sorted(glob.glob(os.path.join(work, ".vyx", "sessions", "session-*.json"))):
        with open(path) as f:
            said.append([m.get("content") for m in json.load(f)["messages"]])
    return said


# T1: the old build's -resume goes on in the new build's file; the new -resume sees its turn.
task(NEW, "one", "answer one")
old = Line(OLD, "-resume")
old.turn("old turn", "old answer")
old.end()
new = Line(NEW, "-resume")
new.turn("check one", "ok one")
new.end()
check("T1 new -resume after old -resume carries the old turn", "old turn" in last_user_texts(), last_user_texts())

# T2: the old build starts a session of its own: the new -resume takes it (written last).
task(OLD, "old task", "old task answer")
new = Line(NEW, "-resume")
new.turn("check two", "ok two")
new.end()
check("T2 new -resume after an old task takes the old task's session", "old task" in last_user_texts(),
      last_user_texts())

# T3: old and new -resume at once on one session, in both orders: no turn lost.
for first in ("old", "new"):
    before = sessions_said()
    new = Line(NEW, "-resume")
    new.wait_for("已恢复上一次会话的上下文")
    old = Line(OLD, "-resume")
    old.wait_for("已恢复上一次会话的上下文")
    order = [(old, "old side " + first), (new, "new side " + first)]
    if first == "new":
        order.reverse()
    for proc, text in order:
        proc.turn(text, "answer to " + text)
    new.end()
    old.end()
    said = [m for s in sessions_said() for m in s]
    for _, text in order:
        check(f"T3 ({first} first) keeps '{text}'", text in said and "answer to " + text in said)

# S1/S2: servers of both builds on one data folder, turn after turn.
data = os.path.join(tmp, "data")


class Srv:
    def __init__(self, exe):
        self.p = subprocess.Popen([exe, "server", "-addr", "127.0.0.1:0", "-data", data, "-token", "t"], cwd=work,
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        line = self.p.stdout.readline().decode()
        self.port = int(line.split("127.0.0.1:")[1].split("/")[0])

    def call(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request(method, path, body=None if body is None else json.dumps(body),
                  headers={"Authorization": "Bearer t", "Content-Type": "application/json"})
        r = c.getresponse()
        out = json.loads(r.read() or b"null")
        c.close()
        return r.status, out

    def turn(self, text, prev):
        provider.script([{"content": "answer to " + text}])
        body = {"input": text}
        if prev:
            body["previous_response_id"] = prev
        status, out = self.call("POST", "/v1/responses", body)
        assert status == 200, out
        return out

    def stop(self):
        self.p.terminate()
        self.p.wait(timeout=60)


prev = None
sid = None
for i, exe in enumerate([NEW, OLD, NEW, OLD, NEW, NEW]):
    srv = Srv(exe)
    name = "old" if exe == OLD else "new"
    out = srv.turn(f"server turn {i} by {name}", prev)
    prev, sid = out["id"], out["vyx:session_id"]
    sent = last_user_texts()
    want = [f"server turn {j} by {'old' if e == OLD else 'new'}" for j, e in enumerate([NEW, OLD, NEW, OLD, NEW, NEW][:i + 1])]
    check(f"S turn {i} by the {name} build sees every turn before", [t for t in sent if t and t.startswith("server turn")] == want, sent)
    srv.stop()
srv = Srv(NEW)
status, items = srv.call("GET", f"/v1/conversations/{sid}/items")
texts = [m.get("content") for m in items["data"] if m["role"] == "user"]
check("S items after the restarts are every turn", [t for t in texts if isinstance(t, str) and t.startswith("server turn")] == want, texts)
files = glob.glob(os.path.join(data, "conversations", sid, ".vyx", "sessions", "session-*.json"))
print("session files in the conversation:", len(files))
srv.stop()
provider.stop()
shutil.rmtree(tmp, True)
print("all passed" if all(ok for _, ok in results) else "FAILURES")

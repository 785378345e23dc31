#!/usr/bin/python3
"""Kill trials of vyxh's session saves: a task of many tool steps against the fake model provider,
ended by SIGKILL at a random moment, in the single-task mode, the line mode and the full screen.
After each kill:

- the session file reads as JSON and is byte for byte what a whole save of its messages writes
  (JSON indented by one space, "<", ">" and "&" escaped, no final line end);
- every finished step is in it: a step is finished once the next model request went out, so with k
  requests seen the file holds at least k-1 tool results (and at most k);
- `vyxh -resume` in line mode sends exactly the saved messages, then the new one.

    VYXH=build/vyx-harness/vyxh bench/cli/kill_runs.py [runs=40] [steps=30]

Runs by hand (it takes minutes); prints one line per mode. Everything runs in a temporary folder
against loopback peers; the full screen runs in a tmux server of its own.
"""
import glob
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VYXH = os.path.abspath(os.environ.get("VYXH", os.path.join(SOURCE, "build", "vyx-harness", "vyxh")))
os.environ["VYXH"] = VYXH
os.environ.setdefault("VYX_SOURCE_DIR", SOURCE)
sys.path.insert(0, os.path.join(SOURCE, "vyx-harness", "tests"))
from vyxh_process import GUARD, Provider  # noqa: E402


def model_requests(provider):
    """The bodies of the model requests the provider received so far."""
    return [r["body"] for r in provider.requests() if r["path"].endswith("/chat/completions")]


def wait_for(what, check):
    deadline = time.monotonic() + GUARD
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.005)


def whole_save_of(data):
    """The bytes a whole save writes for a session file's content."""
    text = json.dumps(data, indent=1, ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def compared(messages):
    """What a request and a session file share of each message, in the order a request sends them:
    the results of a reply's calls in the order of its calls (parallel calls finish in any order)."""
    out = []
    rows = [m for m in messages if m.get("role") != "system"]
    i = 0
    while i < len(rows):
        m = rows[i]
        i += 1
        calls = [(c["id"], c["function"]["name"], c["function"]["arguments"]) for c in m.get("tool_calls") or []]
        out.append((m["role"], m.get("content") or "", calls, m.get("tool_call_id", "")))
        group = []
        while calls and i < len(rows) and rows[i]["role"] != "assistant":
            group.append(rows[i])
            i += 1
        order = [c[0] for c in calls]
        group.sort(key=lambda r: order.index(r["tool_call_id"]) if r["role"] == "tool" else len(order))
        out += [(r["role"], r.get("content") or "", [], r.get("tool_call_id", "")) for r in group]
    return out


class Trial:
    def __init__(self, steps):
        self.tmp = tempfile.mkdtemp(prefix="vyx-kill-runs-")
        self.provider = Provider()
        self.steps = steps
        self.env = dict(PATH="/usr/bin:/bin", LANG="C.UTF-8", TERM="xterm-256color", HOME=self.tmp + "/home",
                        VYX_HOME=self.tmp + "/home/.vyx", OPENAI_BASE_URL=self.provider.base + "/v1",
                        OPENAI_API_KEY="sk-kill", VYX_MODEL="fake-model", VYX_DOWNLOAD_BASE="http://127.0.0.1:9/",
                        PS1="$ ")
        os.makedirs(self.env["VYX_HOME"])
        self.tmux_sock = os.path.join(self.tmp, "tmux.sock")

    def close(self):
        subprocess.run(["tmux", "-S", self.tmux_sock, "kill-server"], capture_output=True)
        self.provider.stop()
        shutil.rmtree(self.tmp, True)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-S", self.tmux_sock, *args], capture_output=True, text=True,
                              timeout=GUARD).stdout

    def fresh_workspace(self, name):
        work = os.path.join(self.tmp, "w-" + name)
        os.makedirs(work)
        for i in range(5):
            with open(os.path.join(work, "f%d.txt" % i), "w") as f:
                f.write("line <%d> & more\n" % i * 50)
        self.provider.call("/_reset", {})
        replies = []
        for i in range(self.steps):
            calls = [{"id": "s%d" % i, "name": "read", "arguments": json.dumps({"file_path": "f%d.txt" % (i % 5)})}]
            if i % 3 == 0:
                calls.append({"id": "g%d" % i, "name": "glob", "arguments": json.dumps({"pattern": "*.txt"})})
            replies.append({"tool_calls": calls, "reasoning": "step %d <why> & how" % i})
        replies.append({"content": "all read & <done>"})
        self.provider.call("/_script", replies)
        return work

    def start(self, mode, work):
        """Starts vyxh on the task; returns a function that kills it."""
        if mode == "task":
            p = subprocess.Popen([VYXH, "read every file"], cwd=work, env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return lambda: (p.kill(), p.wait(GUARD))
        if mode == "line":
            p = subprocess.Popen([VYXH], cwd=work, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            p.stdin.write(b"read every file\n")
            p.stdin.flush()
            return lambda: (p.kill(), p.wait(GUARD), p.stdin.close())
        # The full screen, in a tmux pane of its own.
        self.tmux("kill-server")
        cmd = ["env", "-i"] + ["%s=%s" % kv for kv in self.env.items()] + [VYXH]
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "-c", work, *cmd)
        wait_for("the full screen", lambda: "输入消息开始对话" in self.tmux("capture-pane", "-p", "-t", "t"))
        self.tmux("send-keys", "-t", "t", "-l", "read every file")
        self.tmux("send-keys", "-t", "t", "Enter")
        pid = int(self.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip())
        return lambda: os.kill(pid, 9)

    def run(self, mode, name):
        """One kill; returns the problems found (empty when the run held)."""
        work = self.fresh_workspace(name)
        kill = self.start(mode, work)
        # A random moment: after a random number of model requests, and a little into the next.
        at = random.randint(1, self.steps + 2)
        wait_for("request %d" % at, lambda: len(model_requests(self.provider)) >= min(at, self.steps + 1))
        time.sleep(random.uniform(0, 0.03))
        kill()
        chats = model_requests(self.provider)
        k = len(chats)
        files = glob.glob(os.path.join(work, ".vyx", "sessions", "session-*.json"))
        if not files:
            return [] if k <= 1 else ["no session file after %d requests" % k]
        if len(files) > 1:
            return ["%d session files" % len(files)]
        with open(files[0], encoding="utf-8") as f:
            raw = f.read()
        try:
            saved = json.loads(raw)
        except ValueError as e:
            return ["not whole: %s" % e]
        problems = []
        if whole_save_of(saved) != raw:
            problems.append("bytes differ from a whole save")
        results = sum(1 for m in saved["messages"] if m["role"] == "tool" and m["tool_call_id"].startswith("s"))
        if not k - 1 <= results <= k:
            problems.append("%d steps saved after %d requests" % (results, k))
        # The file and the last request agree up to the shorter of the two: the step that request
        # began (with the notices it took in) is either saved whole or not at all. A request the
        # kill cut short has no body to compare; it still began after the steps before it.
        last = [c for c in chats if c is not None][-1]
        ours, sent = compared(saved["messages"]), compared(last["messages"])
        if ours[:len(sent)] != sent[:len(ours)]:
            problems.append("the file and the last request differ")
        # -resume sends exactly the saved messages, then the new one.
        self.provider.call("/_reset", {})
        r = subprocess.run([VYXH, "-resume"], cwd=work, env=self.env, input=b"go on\n/exit\n",
                           capture_output=True, timeout=GUARD)
        sent = model_requests(self.provider)
        if r.returncode != 0 or len(sent) != 1:
            problems.append("resume: status %d, %d requests" % (r.returncode, len(sent)))
        elif compared(sent[0]["messages"]) != compared(saved["messages"]) + [("user", "go on", [], "")]:
            problems.append("resume sent other messages than saved")
        return problems


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    trial = Trial(steps)
    failed = False
    try:
        for mode in ("task", "line", "full screen"):
            problems = []
            for n in range(runs):
                problems += ["run %d: %s" % (n, p) for p in trial.run(mode, "%s-%d" % (mode.replace(" ", ""), n))]
            print("%-12s %d kills, %d steps each: %s" % (mode, runs, steps, "; ".join(problems) or "every session whole, "
                  "every finished step kept, -resume sent exactly the saved messages"), flush=True)
            failed = failed or bool(problems)
    finally:
        trial.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

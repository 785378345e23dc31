#!/usr/bin/python3
"""Random stops and kills of the WeChat daemon while many senders write: is every message answered
once, or its sender told, and none answered twice?

    bench/weixin/stop_kill_run.py --vyxh build/vyx-harness/vyxh [--senders 8] [--messages 800]
                                  [--stops 24] [--fault-rate 0.05] [--surrogate-rate 0.05]
                                  [--outages 2] [--outage-s 20] [--held 1100] [--question-rate 0.03]
                                  [--kill-share 0.5] [--long-rate 0] [--long-s 150] [--number-rate 0]
                                  [--seed N] [--keep]

`vyxh connect weixin --daemon` runs as a child (its own home and settings home) against the
project's fake bot service (testing/fakes/fake_weixin.py, which keeps messages until a poll's
cursor passes them and applies a client id once) and the fake provider, whose every answer is
"答:" followed by the user texts it answers. Messages "[sN-mM]" come from random senders at random
gaps; now and then a reply is applied by the service and its answer then fails (502), or simply
fails. While they are written the daemon is stopped: SIGTERM (killed if it has not ended after
10 s, as `vyxh disconnect weixin` does) or SIGKILL, and started again after up to 3 s. Once every
message is written the daemon runs on, no longer stopped, until every message is settled (or
nothing moved for --settle-s), then is stopped.

Harder cases on top: a share of the messages carries half an emoji (a lone surrogate escape), and
so do messages of a sender not allowed; --outages times every send is refused for --outage-s
seconds; one more sender's message is held (every send to it refused) until --held messages of
the others came after it, so that many ids wait behind the saved cursor across kills; and a share
of the messages ("？") makes the model ask its sender, who answers at once, after which the daemon
is killed half of the times before the turn's reply (once per context token asked under, while
messages are written). A share of the messages ("慢", --long-rate) makes a turn that takes --long-s, holding
the saved cursor meanwhile; a share (--number-rate) carries a "create_time_ms" of 401 digits,
valid JSON that no double holds.

While it runs, the daemon's threads and the state file (its size, the ids it holds, its outbox) are
looked at every second; the largest of each is printed at the end.

Each message is then judged from what the service applied, in the order the fake saw deliveries
and sends: answered (an answer naming it), answered twice (two answers under different client ids),
told (after a delivery of it its sender got a notice before any answer to a later message, or one
under its context token or a later one's with none between answered first: a lost reply's notice
comes after the answers to what was sent later), or else: still owed by the service (after the daemon's saved cursor, so the next start gets it again),
still owed by the daemon (promised in its outbox, sent at the next start), or neither (dropped).
"""
import argparse
import collections
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKES = os.path.join(SOURCE, "testing", "fakes")


class Peer:
    def __init__(self, script):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, script), "--port", "0",
                                      "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.base = "http://127.0.0.1:%d" % int(self.proc.stdout.readline().split()[1])

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method="GET" if data is None else "POST")
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read() or b"null")

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait()


class Daemon:
    def __init__(self, vyxh, env, cwd, log):
        self.vyxh, self.env, self.cwd, self.log = vyxh, env, cwd, log
        self.proc = None
        self.terms = self.kills = self.forced = 0
        self.lock = threading.Lock()  # the stop loop and the question watcher both restart it

    def start(self):
        with open(self.log, "ab") as out:
            self.proc = subprocess.Popen([self.vyxh, "connect", "weixin", "--daemon"], cwd=self.cwd, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)

    def restart(self, kill, pause):
        with self.lock:
            self.stop(kill)
            time.sleep(pause)
            self.start()

    def stop(self, kill):
        if kill:
            self.kills += 1
            self.proc.kill()
        else:
            self.terms += 1
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.forced += 1
                self.proc.kill()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vyxh", required=True)
    ap.add_argument("--senders", type=int, default=8)
    ap.add_argument("--messages", type=int, default=800)
    ap.add_argument("--stops", type=int, default=24)
    ap.add_argument("--gap-ms", type=int, default=350, help="mean gap between two messages")
    ap.add_argument("--model-ms", type=int, default=150, help="pause before each piece of a model answer")
    ap.add_argument("--fault-rate", type=float, default=0.05, help="share of messages after which a send fails")
    ap.add_argument("--surrogate-rate", type=float, default=0.05, help="share of messages with half an emoji")
    ap.add_argument("--outages", type=int, default=2, help="times every send is refused for --outage-s")
    ap.add_argument("--outage-s", type=float, default=20)
    ap.add_argument("--held", type=int, default=1100, help="messages after a held one before its sends go (0: none)")
    ap.add_argument("--question-rate", type=float, default=0.03, help="share of messages the model asks about")
    ap.add_argument("--kill-share", type=float, default=0.5, help="share of the stops that are SIGKILL")
    ap.add_argument("--long-rate", type=float, default=0, help="share of messages whose turn takes --long-s")
    ap.add_argument("--long-s", type=float, default=150)
    ap.add_argument("--number-rate", type=float, default=0, help="share of messages with a 401-digit number")
    ap.add_argument("--settle-s", type=int, default=90)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (log, state)")
    a = ap.parse_args()
    a.vyxh = os.path.abspath(a.vyxh)
    rnd = random.Random(a.seed)

    tmp = tempfile.mkdtemp(prefix="weixin-run-")
    home, vyx, work = (os.path.join(tmp, d) for d in ("home", "vyx", "work"))
    for d in (home, vyx, work):
        os.makedirs(d)
    wx, provider = Peer("fake_weixin.py"), Peer("fake_provider.py")
    senders = ["wxid_s%d" % i for i in range(a.senders)] + (["wxid_hold"] if a.held else [])
    with open(os.path.join(vyx, "settings.json"), "w") as f:
        json.dump({"weixin": {"allow_senders": senders}}, f)
    wx.call("/_tokens", {"valid": ["T1"]})
    with open(os.path.join(vyx, "weixin_state.json"), "w") as f:
        json.dump({"bot_token": "T1", "baseurl": wx.base, "ilink_bot_id": "B", "ilink_user_id": "U",
                   "get_updates_buf": ""}, f)
    provider.call("/_script", [{"echo": "答:", "echo_turn": True, "ask_on": "？", "delay_ms": a.model_ms,
                                "slow_on": "慢", "slow_ms": int(a.long_s * 1000), "repeat": 10 ** 9}])
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VYX_", "OPENAI_"))}
    env.update(HOME=home, VYX_HOME=vyx, LANG="C.UTF-8", TMPDIR=tmp, OPENAI_BASE_URL=provider.base + "/v1",
               OPENAI_API_KEY="sk-test", VYX_MODEL="fake-model", VYX_WEIXIN_BASE=wx.base,
               VYX_WEIXIN_CDN_BASE=wx.base, VYX_WEIXIN_CDN_DOMAIN="127.0.0.1")
    log = os.path.join(vyx, "weixin.log")
    state_path = os.path.join(vyx, "weixin_state.json")
    daemon = Daemon(a.vyxh, env, work, log)
    daemon.start()

    sent = []  # (sender index, message number, place in the service's queue), in the order posted
    queued = [0]  # messages the service holds, ours and the outsider's
    counts = [0] * len(senders)
    post_lock = threading.Lock()
    faults = collections.Counter()
    done = threading.Event()  # every message written
    finished = threading.Event()  # every message settled, or the wait given up

    def post(s, words="", extra=None):
        """The next message of sender s: "[sN-mM]" and words."""
        with post_lock:
            counts[s] += 1
            tag = "s%d-m%d" % (s, counts[s])
            n = len(sent)
            queued[0] += 1
            sent.append((s, counts[s], queued[0]))
            wx.call("/_msgs", {"msgs": [dict({"message_type": 1, "from_user_id": senders[s], "context_token": "C-" + tag,
                                              "message_id": 10 ** 6 + n,
                                              "item_list": [{"type": 1, "text_item": {"text": ("[%s] " % tag) + words}}]},
                                             **(extra or {}))]})

    def refuse(match, count):
        wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 502, "body": "bad gateway", "count": count,
                           "match": match})

    def write():
        if a.held:
            refuse("wxid_hold", -1)
            post(len(senders) - 1)
        for n in range(a.messages):
            s = rnd.randrange(a.senders)
            words = ""
            if rnd.random() < a.surrogate_rate:
                words = "半个\ud83d"
                faults["half an emoji"] += 1
                with post_lock:
                    queued[0] += 1
                    wx.call("/_msgs", {"msgs": [{"message_type": 1, "from_user_id": "wxid_outsider",
                                                 "context_token": "X",
                                                 "item_list": [{"type": 1, "text_item": {"text": "坏\ud83d"}}]}]})
            elif rnd.random() < a.question_rate:
                words = "？"
                faults["questions"] += 1
            elif rnd.random() < a.long_rate:
                words = "慢"
                faults["long turns of %g s" % a.long_s] += 1
            extra = None
            if rnd.random() < a.number_rate:
                extra = {"create_time_ms": 10 ** 400 + n}
                faults["401-digit numbers"] += 1
            post(s, words, extra)
            if a.held and n == a.held:
                refuse("wxid_hold", 0)
            if rnd.random() < a.fault_rate:
                applied = rnd.random() < 0.5
                faults["applied, then 502" if applied else "502"] += 1
                wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 502, "body": "bad gateway",
                                   "count": 1, "apply": applied})
            time.sleep(rnd.expovariate(1000.0 / a.gap_ms))
        if a.held:
            refuse("wxid_hold", 0)
        done.set()

    run_s = a.messages * a.gap_ms / 1000.0

    def outages():
        for _ in range(a.outages):
            if done.wait(rnd.uniform(0.2, 1.0) * run_s / max(a.outages, 1)):
                return
            faults["outages of %g s" % a.outage_s] += 1
            refuse('"msg"', -1)
            time.sleep(a.outage_s)
            refuse('"msg"', 0)

    def answer_questions():
        """Answers each question at once; half of the times the daemon is then killed before the
        turn can reply, once per question: asked again after a start, it is only answered (else
        every start would ask again all that a held cursor brings back, and be killed sooner)."""
        seen = 0
        asked = set()  # context tokens of the questions asked before
        while not finished.is_set():
            new = wx.call("/_sends", {"from": seen})["sends"]
            seen += len(new)
            for m in new:
                if m["item_list"][0]["text_item"]["text"].startswith("❓") and m["to_user_id"] in senders:
                    post(senders.index(m["to_user_id"]), "蓝色")
                    faults["answers"] += 1
                    first = m.get("context_token") not in asked
                    asked.add(m.get("context_token"))
                    if first and not done.is_set() and rnd.random() < 0.5:
                        time.sleep(rnd.uniform(0.2, 1.5))
                        faults["kills after an answer"] += 1
                        daemon.restart(True, rnd.uniform(0, 1))
            time.sleep(0.3)

    peaks = collections.Counter()

    def look():
        """The largest thread count of the daemon and the largest state file seen."""
        while not finished.is_set():
            try:
                with open("/proc/%d/status" % daemon.proc.pid) as f:
                    threads = int(next(l for l in f if l.startswith("Threads:")).split()[1])
                peaks["threads"] = max(peaks["threads"], threads)
            except (OSError, StopIteration, ValueError):
                pass
            try:
                with open(state_path, "rb") as f:
                    data = f.read()
                state = json.loads(data)
                peaks["state bytes"] = max(peaks["state bytes"], len(data))
                for key in ("held_message_ids", "handled_message_ids", "outbox"):
                    peaks[key] = max(peaks[key], len(state.get(key, [])))
            except (OSError, ValueError):
                pass
            time.sleep(1)

    started = time.monotonic()
    threads = [threading.Thread(target=f) for f in (write, outages)]
    watcher = threading.Thread(target=answer_questions)
    looker = threading.Thread(target=look)
    for t in threads + [watcher, looker]:
        t.start()
    for _ in range(a.stops):
        time.sleep(rnd.uniform(0.3, 1.7) * run_s / max(a.stops, 1))
        daemon.restart(rnd.random() < a.kill_share, rnd.uniform(0, 3))
    for t in threads:
        t.join()

    def unsettled():
        verdict = judge(wx.call("/_log?requests=0"), senders, sent, read_state(state_path))
        return sum(verdict[k] for k in UNSETTLED)

    last, still = None, time.monotonic()
    while time.monotonic() - still < a.settle_s:
        left = unsettled()
        if left == 0:
            break
        if left != last:
            last, still = left, time.monotonic()
        time.sleep(2)
    finished.set()
    watcher.join()
    looker.join()
    with daemon.lock:
        daemon.stop(kill=False)
    elapsed = time.monotonic() - started
    log_data = wx.call("/_log")
    verdict = judge(log_data, senders, sent, read_state(state_path))
    tries = collections.Counter(r["body"]["msg"]["client_id"] for r in log_data["requests"]
                                if r["path"] == "/ilink/bot/sendmessage" and r.get("body"))
    wx.stop()
    provider.stop()

    print("%s: %d messages from %d senders, %d stops (%d SIGTERM, %d of them killed after 10 s; %d SIGKILL), "
          "%.0f s, seed %d" % (os.path.basename(a.vyxh), len(sent), a.senders, daemon.terms + daemon.kills,
                               daemon.terms, daemon.forced, daemon.kills, elapsed, a.seed))
    print("  faults and cases: %s" % (", ".join("%d %s" % (n, k) for k, n in sorted(faults.items())) or "none"))
    for key in ("answered once", "told (not answered)", "answered twice") + UNSETTLED:
        print("  %-28s %d" % (key, verdict[key]))
    print("  client ids sent more than once %d (tries of one reply; the service applies each once)"
          % sum(1 for n in tries.values() if n > 1))
    print("  at most: %d threads; a state file of %d bytes with %d held ids, %d handled ids, %d in the outbox"
          % (peaks["threads"], peaks["state bytes"], peaks["held_message_ids"], peaks["handled_message_ids"],
             peaks["outbox"]))
    for line in verdict["examples"][:10]:
        print("  " + line)
    if a.keep:
        print("  kept: " + tmp)
    else:
        shutil.rmtree(tmp, True)
    return 0 if verdict["answered twice"] + sum(verdict[k] for k in UNSETTLED) == 0 else 1


UNSETTLED = ("owed by the service", "owed by the outbox", "neither", "never delivered")


def read_state(path):
    """The daemon's saved cursor (the place in the queue of the last message it passed) and the
    message ids its outbox promises an answer to."""
    for _ in range(5):
        try:
            with open(path, "rb") as f:
                state = json.loads(f.read())
            break
        except (OSError, ValueError):
            time.sleep(0.1)  # between a write and its rename
    else:
        return 0, set()
    cursor = str(state.get("get_updates_buf") or "")
    passed = int(cursor[len("cursor-"):]) if cursor.startswith("cursor-") and cursor[7:].isdigit() else 0
    return passed, {i for out in state.get("outbox", []) for i in out.get("message_ids", [])}


def told_after(seen, delivered, n):
    """Whether the sender got a notice after the delivery that speaks for their n-th message: one
    before any answer to a later message (answers to earlier ones may still be on their way), or
    one under the context token of the n-th or of a later message k when none of n+1..k was
    answered before it (a lost reply's notice comes after the answers to what was sent later)."""
    answered = set()  # later messages answered since the delivery
    for event, what in seen:
        if event < delivered:
            continue
        if isinstance(what, tuple):  # ("notice", k of its context token or None)
            k = what[1]
            if not answered or (k is not None and k >= n and not any(m <= k for m in answered)):
                return True
            continue
        answered.update(m for m in (int(tag.rsplit("-m", 1)[1]) for tag in what) if m > n)
    return False


def judge(log, senders, sent, state):
    """Counts per verdict. What a sender saw after a message was delivered decides: an answer
    naming it (two under different client ids: answered twice), else a notice that speaks for it
    (told, see told_after). Else the daemon's state (saved cursor, outbox) tells
    whether it still comes (owed) or was dropped (neither)."""
    passed, promised = state
    answers = collections.defaultdict(int)
    seen = collections.defaultdict(list)  # sender -> [(event, ("notice", k) or the tags answered)]
    for m, event in zip(log["sends"], log["send_events"]):
        text = m["item_list"][0]["text_item"]["text"]
        if m["to_user_id"] not in senders:
            continue  # refusals of the outsider
        s = senders.index(m["to_user_id"])
        if text.startswith("答:"):
            # A turn that asked names its answer too (in the question's result).
            tags = sorted(set(re.findall(r"\[(s%d-m\d+)\]" % s, text)))
            for tag in tags:
                answers[tag] += 1
            seen[s].append((event, tags))
        elif text.startswith("⚠️"):
            token = re.fullmatch(r"C-s%d-m(\d+)" % s, m.get("context_token") or "")
            seen[s].append((event, ("notice", int(token.group(1)) if token else None)))
    out = collections.Counter()
    out["examples"] = []
    for i, (s, n, place) in enumerate(sent):
        tag = "s%d-m%d" % (s, n)
        delivered = log["deliveries"].get(str(10 ** 6 + i))
        if answers[tag]:
            key = "answered twice" if answers[tag] > 1 else "answered once"
        elif not delivered:
            key = "never delivered"
        elif any(told_after(seen[s], d, n) for d in delivered):
            # Delivered again after a stop, it may have been told already and skipped since.
            key = "told (not answered)"
        elif place > passed:
            key = "owed by the service"
        elif str(10 ** 6 + i) in promised:
            key = "owed by the outbox"
        else:
            key = "neither"
        out[key] += 1
        if key in ("answered twice", "neither", "never delivered"):
            out["examples"].append("%s: %s" % (key, tag))
    return out


if __name__ == "__main__":
    sys.exit(main())

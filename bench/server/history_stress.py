#!/usr/bin/python3
"""Many conversations continued at once by many clients under a low limit of open files: does every
answered turn show the model its whole history, once?

    bench/server/history_stress.py --vyxh build/vyx-harness/vyxh [--conversations 200] [--turns 5]
                                   [--clients 80] [--nofile 256] [--limit-s 900]

`vyxh server` runs as a child (its own settings home and data folder, access log off, the limit of
open files lowered to --nofile) against the project's fake provider on 127.0.0.1. Each client takes
conversations in turn and runs their turns one after another; a turn answered with an error is
tried again from the same response (nothing of it was stored), up to ten times. Every request
the provider received is then checked: its user messages must be the inputs of the turns of that
conversation stored before it, in order, each once, then its own. Clients start no turn after
--limit-s seconds.
"""
import argparse
import collections
import http.client
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKES = os.path.join(SOURCE, "testing", "fakes")
ATTEMPTS = 10
INPUT = re.compile(r"^c(\d+) t(\d+) a(\d+)$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, token, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        conn.request("POST", "/v1/responses", json.dumps(body),
                     {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        r = conn.getresponse()
        data = r.read()
        return r.status, json.loads(data) if data else None
    except (OSError, http.client.HTTPException) as e:
        return 0, {"error": {"message": str(e)}}
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vyxh", required=True)
    ap.add_argument("--conversations", type=int, default=200)
    ap.add_argument("--turns", type=int, default=5)
    ap.add_argument("--clients", type=int, default=80)
    ap.add_argument("--nofile", type=int, default=256)
    ap.add_argument("--limit-s", type=float, default=900)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="history-stress-")
    provider = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_provider.py"), "--port", "0"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    provider_port = int(provider.stdout.readline().split()[1])
    home, vyx_home, data = (os.path.join(tmp, d) for d in ("home", "vyx", "data"))
    for d in (home, vyx_home):
        os.makedirs(d)
    with open(os.path.join(vyx_home, "settings.json"), "w") as f:
        json.dump({"providers": {"fake": {"base_url": f"http://127.0.0.1:{provider_port}/v1", "api_key": "k",
                                          "models": ["m"]}}, "default": "fake/m"}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VYX_", "OPENAI_"))}
    env.update(HOME=home, VYX_HOME=vyx_home, VYX_SERVER_ACCESS_LOG="off", LANG="C.UTF-8")
    port = free_port()

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (args.nofile, args.nofile))

    server = subprocess.Popen([args.vyxh, "server", "-addr", f"127.0.0.1:{port}", "-data", data, "-token", "t"],
                              env=env, cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(tmp, "server.err"), "w"), preexec_fn=low_limit)
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)

    lock = threading.Lock()
    stored = collections.defaultdict(list)  # conversation -> inputs of the turns answered 200, in order
    counts = collections.Counter()
    errors = collections.Counter()
    pending = list(range(args.conversations))
    start = time.monotonic()

    def client():
        while True:
            with lock:
                if not pending or time.monotonic() - start > args.limit_s:
                    return
                c = pending.pop(0)
            tail = None
            for t in range(args.turns):
                for a in range(ATTEMPTS):
                    if time.monotonic() - start > args.limit_s:
                        return
                    text = f"c{c} t{t} a{a}"
                    body = {"input": text}
                    if tail:
                        body["previous_response_id"] = tail
                    status, r = post(port, "t", body)
                    with lock:
                        if status == 200:
                            stored[c].append(text)
                            counts["answered " + r["status"]] += 1
                        else:
                            message = (r or {}).get("error", {}).get("message", "")
                            errors[f"{status} {re.sub(r'/[^ :]*', 'PATH', message)[:90]}"] += 1
                    if status == 200:
                        tail = r["id"]
                        break
                    time.sleep(min(1.0, 0.1 * (a + 1)))
                else:
                    with lock:
                        counts["conversations given up"] += 1
                    break
            with lock:
                counts["conversations finished"] += 1

    threads = [threading.Thread(target=client) for _ in range(args.clients)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    elapsed = time.monotonic() - start

    conn = http.client.HTTPConnection("127.0.0.1", provider_port, timeout=300)
    conn.request("GET", "/_requests")
    requests = json.loads(conn.getresponse().read())
    conn.close()
    seen, wrong = 0, []
    for req in requests:
        users = [m.get("content") for m in req["body"]["messages"] if m.get("role") == "user"]
        m = INPUT.match(users[-1] or "") if users else None
        if not m:
            continue
        seen += 1
        c, me = int(m.group(1)), users[-1]
        history = stored[c]
        # A turn is stored when it is answered; one that reached the model but was not answered 200
        # (none should) counts as not stored.
        before = history[:history.index(me)] if me in history else None
        if before is None or users != before + [me]:
            wrong.append((me, users))

    server.terminate()
    server.wait(timeout=60)
    provider.terminate()
    provider.wait(timeout=60)
    print(f"history stress  {args.conversations} conversations x {args.turns} turns, {args.clients} clients, "
          f"nofile {args.nofile}: {elapsed:.1f} s")
    for k, v in sorted(counts.items()):
        print(f"  {k:40} {v}")
    for k, v in errors.most_common():
        print(f"  error {k:80} {v}")
    conversations = len({me.split()[0] for me, _ in wrong})
    print(f"  model requests checked {seen}, with a history not exactly the stored turns: {len(wrong)} "
          f"(of {conversations} conversations)")
    for me, users in wrong[:5]:
        print(f"    {me}: {users}")
    shutil.rmtree(tmp, True)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())

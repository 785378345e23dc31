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
conversation answered before its own turn, in order, each once, then its own (also for a turn that
reached the model and was then answered with an error: it was not stored). Clients start no turn
after --limit-s seconds.
"""
import argparse
import collections
import re
import resource
import sys
import threading
import time

from server_rig import Rig, request

ATTEMPTS = 10
INPUT = re.compile(r"^c(\d+) t(\d+) a(\d+)$")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vyxh", required=True)
    ap.add_argument("--conversations", type=int, default=200)
    ap.add_argument("--turns", type=int, default=5)
    ap.add_argument("--clients", type=int, default=80)
    ap.add_argument("--nofile", type=int, default=256)
    ap.add_argument("--limit-s", type=float, default=900)
    args = ap.parse_args()

    rig = Rig(args.vyxh, "history-stress-")

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (args.nofile, args.nofile))

    server = rig.start(low_limit)

    lock = threading.Lock()
    stored = collections.defaultdict(list)  # conversation -> inputs of the turns answered 200, in order
    sids = {}  # conversation -> its id on the server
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
                    status, r = request(rig.port, "POST", "/v1/responses", body)
                    with lock:
                        if status == 200:
                            stored[c].append(text)
                            sids[c] = r["vyx:session_id"]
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

    requests = rig.provider_call("GET", "/_requests")
    seen, wrong = 0, []
    for req in requests:
        users = [m.get("content") for m in req["body"]["messages"] if m.get("role") == "user"]
        m = INPUT.match(users[-1] or "") if users else None
        if not m:
            continue
        seen += 1
        c, t, me = int(m.group(1)), int(m.group(2)), users[-1]
        # A conversation's turns run one after another: those answered before this one are those
        # answered of the turns before it.
        before = [text for text in stored[c] if int(INPUT.match(text).group(2)) < t]
        if users != before + [me]:
            wrong.append((me, users))

    # What a restart loads: every conversation's items are the turns answered, each once, in order.
    server.terminate()
    server.wait(timeout=60)
    server = rig.start()
    restarted_wrong = []
    for c, sid in sids.items():
        status, items = request(rig.port, "GET", f"/v1/conversations/{sid}/items")
        said = [m.get("content") for m in (items or {}).get("data", []) if m.get("role") == "user"]
        if status != 200 or said != stored[c]:
            restarted_wrong.append((c, status, said))
    server.terminate()
    server.wait(timeout=60)
    rig.close()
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
    print(f"  after a restart, conversations whose items are not the turns answered: {len(restarted_wrong)} "
          f"(of {len(sids)})")
    for c, status, said in restarted_wrong[:5]:
        print(f"    c{c}: {status} {said}")
    return 1 if wrong or restarted_wrong else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""`vyxh server` killed (SIGKILL) at random moments while clients continue conversations, then
started again: does every conversation go on from exactly the turns its client was answered, and
does no conversation list a turn that was never answered?

    bench/server/kill_runs.py --vyxh build/vyx-harness/vyxh [--runs 40] [--clients 8] [--turns 5]
                              [--seed 1]

Each run starts the server on one data folder (the same in every run) against the project's fake
provider on 127.0.0.1, lets each client continue a conversation of its own turn after turn (a new
one after --turns answered turns), kills the server after 0.1 to 1.5 s and starts it again. A request cut by the kill leaves its turn
unknown to its client: when the conversation's last response is then newer than the client's, the
turn was stored and counts as answered (a first turn is found by its text among the conversations
no client knows). After every restart each conversation's items must be its answered turns, in
order, each once, and every listed conversation must have a response. At the end every request
the provider received must show the model the turns answered before its own, then its own.
"""
import argparse
import collections
import random
import re
import sys
import threading
import time

from server_rig import Rig, request

INPUT = re.compile(r"^c(\d+) t(\d+) r(\d+)$")


class Conversation:
    def __init__(self):
        self.sid = None
        self.tail = None
        self.answered = []  # the inputs of the turns answered, in order
        self.unknown = None  # the input of a turn cut by a kill


def user_texts(messages):
    return [m.get("content") for m in messages if m.get("role") == "user"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vyxh", required=True)
    ap.add_argument("--runs", type=int, default=40)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--turns", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    rig = Rig(args.vyxh, "kill-runs-")
    port = rig.port
    # Answers that take a little while, so that kills land inside turns as well as between them.
    rig.provider_call("POST", "/_script", {"content": "ok", "chunks": 3, "delay_ms": 15, "repeat": 10 ** 9})

    conversations = [Conversation() for _ in range(args.clients)]
    current = list(range(args.clients))  # each client's conversation
    lock = threading.Lock()
    counts = collections.Counter()
    problems = {}  # a text per fault, once each however often found

    def client(k, run, stop):
        while not stop.is_set():
            with lock:
                if len(conversations[current[k]].answered) >= args.turns:
                    current[k] = len(conversations)
                    conversations.append(Conversation())
                n = current[k]
                conv = conversations[n]
            text = f"c{n} t{len(conv.answered)} r{run}"
            body = {"input": text}
            if conv.tail:
                body["previous_response_id"] = conv.tail
            status, r = request(port, "POST", "/v1/responses", body)
            if status == 200:
                conv.answered.append(text)
                conv.tail, conv.sid = r["id"], r["vyx:session_id"]
                with lock:
                    counts["answered"] += 1
            elif status == 0:
                conv.unknown = text
                with lock:
                    counts["cut by a kill"] += 1
                return
            else:
                with lock:
                    counts[f"error {status}"] += 1
                time.sleep(0.05)

    def catch_up():
        """Takes in the turns cut by the kill that were stored, then checks every conversation."""
        status, listed = request(port, "GET", "/v1/conversations")
        if status != 200:
            problems[f"list: {status}"] = 1
            return
        known = {c.sid for c in conversations}
        for row in listed["data"]:
            if "last_response_id" not in row:
                problems[f"conversation {row['id']} listed without a response"] = 1
                continue
            if row["id"] in known:
                continue
            _, items = request(port, "GET", f"/v1/conversations/{row['id']}/items")
            first = user_texts(items["data"])[:1]
            owner = next((c for c in conversations if c.unknown and [c.unknown] == first and not c.sid), None)
            if owner is None:
                problems[f"conversation {row['id']} of no client: {first}"] = 1
                continue
            owner.sid = row["id"]
        for c in conversations:
            if c.sid is None:
                c.unknown = None
                continue
            status, conv = request(port, "GET", f"/v1/conversations/{c.sid}")
            if status != 200:
                problems[f"conversation {c.sid}: {status}"] = 1
                continue
            if conv["last_response_id"] != c.tail:
                if c.unknown is None:
                    problems[f"conversation {c.sid}: a tail {conv['last_response_id']} nobody made"] = 1
                else:
                    c.answered.append(c.unknown)
                    c.tail = conv["last_response_id"]
                    counts["cut by a kill, stored"] += 1
            c.unknown = None
            status, items = request(port, "GET", f"/v1/conversations/{c.sid}/items")
            said = user_texts(items["data"]) if status == 200 else None
            if said != c.answered:
                problems[f"conversation {c.sid}: items {said}, answered {c.answered}"] = 1

    start = time.monotonic()
    server = rig.start()
    for run in range(args.runs):
        stop = threading.Event()
        threads = [threading.Thread(target=client, args=(k, run, stop)) for k in range(args.clients)]
        for th in threads:
            th.start()
        time.sleep(rng.uniform(0.1, 1.5))
        server.kill()
        server.wait()
        stop.set()
        for th in threads:
            th.join()
        server = rig.start()
        catch_up()
    elapsed = time.monotonic() - start

    requests = rig.provider_call("GET", "/_requests")
    wrong = 0
    for req in requests:
        users = user_texts(req["body"]["messages"])
        m = INPUT.match(users[-1] or "") if users else None
        if not m:
            continue
        k, t = int(m.group(1)), int(m.group(2))
        if users[:-1] != conversations[k].answered[:t]:
            wrong += 1
    server.terminate()
    server.wait(timeout=60)
    with open(rig.log) as f:
        log = f.read()
    rig.close()

    print(f"kill runs  {args.runs} runs, {args.clients} clients, {len(conversations)} conversations of up to "
          f"{args.turns} turns, seed {args.seed}: {elapsed:.1f} s")
    for k, v in sorted(counts.items()):
        print(f"  {k:50} {v}")
    print(f"  {'histories cut back at a load (lines logged)':50} {log.count('saved after the last stored response')}")
    print(f"  {'conversations removed at start, never answered':50} {log.count('nothing of it was answered')}")
    print(f"  model requests checked {len(requests)}, with a history not exactly the turns answered: {wrong}")
    print(f"  conversations after the restarts not as answered, or listed without a response: {len(problems)}")
    for p in list(problems)[:10]:
        print(f"    {p}")
    return 1 if wrong or problems else 0


if __name__ == "__main__":
    sys.exit(main())

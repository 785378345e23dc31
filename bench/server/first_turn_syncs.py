#!/usr/bin/python3
"""How many times `vyxh server` syncs a file or folder to disk for a conversation's first turn: 20
first turns (each a new conversation) under strace, counting fsync, fdatasync, syncfs and
sync_file_range in every thread. The count does not depend on the machine's load, as the time of
the 1,000-stream run does.

    python3 bench/server/first_turn_syncs.py [--turns 20] VYXH..."""
import argparse
import os
import re
import signal
import time

from server_rig import Rig, request

SYNCS = ("fsync", "fdatasync", "syncfs", "sync_file_range")
CALL = re.compile(r"\b(" + "|".join(SYNCS) + r")\(")


def syncs(log):
    with open(log) as f:
        return sum(1 for line in f if CALL.search(line))


def count(vyxh, turns):
    rig = Rig(vyxh, "vyx-syncs-")
    log = os.path.join(rig.tmp, "strace")
    server = rig.start(prefix=("strace", "-f", "-qq", "-e", "trace=" + ",".join(SYNCS), "-o", log))
    try:
        rig.provider_call("POST", "/_script", {"content": "ok", "repeat": 10 ** 9})
        started = syncs(log)
        for i in range(turns):
            status, body = request(rig.port, "POST", "/v1/responses", {"input": f"first turn {i}"})
            if status != 200:
                raise SystemExit(f"{vyxh}: turn {i}: {status} {body}")
        time.sleep(0.5)  # strace writes its lines as the calls return
        return (syncs(log) - started) / turns
    finally:
        # Stopped as without strace: strace ends with the server.
        with open(f"/proc/{server.pid}/task/{server.pid}/children") as f:
            for child in f.read().split():
                os.kill(int(child), signal.SIGTERM)
        server.wait(timeout=60)
        rig.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--turns", type=int, default=20)
    parser.add_argument("exes", nargs="+")
    args = parser.parse_args()
    for vyxh in args.exes:
        print(f"{vyxh}: {count(vyxh, args.turns):.2f} syncs per first turn ({args.turns} turns)")


if __name__ == "__main__":
    main()

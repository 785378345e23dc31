#!/usr/bin/python3
"""The cost of taking in a large request body: each `vyxh server` given (several binaries run side
by side, their turns alternating) is sent creates of an M MB body that names a conversation that
does not exist, so the body is read whole, decoded and refused (404). Per round and binary, a batch
of requests one after another: the wall time from the first byte sent to the whole answer, and the
server's processor time (user + system, from /proc) over the batch. Medians per request; later
binaries also as ratios to the first's.

    python3 bench/server/body_intake.py --vyxh A [--vyxh B ...] [--rounds 10] [--batch 3] [--mb 60]
"""
import argparse
import os
import socket
import statistics
import time

from server_rig import TOKEN, Rig

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def post(port, body):
    """Sends the create and reads the whole answer: its status line."""
    head = (f"POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        s.sendall(head)
        s.sendall(body)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vyxh", action="append", required=True)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--batch", type=int, default=3)
    ap.add_argument("--mb", type=int, default=60)
    args = ap.parse_args()
    body = (b'{"previous_response_id":"resp_0123456789abcdef_0001","input":"' +
            b"a line of a large input, \\\"quoted\\\"\\t\\n" * ((args.mb << 20) // 38) + b'"}')
    rigs = [Rig(v, "body-intake-") for v in args.vyxh]
    servers = [rig.start() for rig in rigs]
    walls = [[] for _ in rigs]
    cpus = [[] for _ in rigs]
    try:
        for _ in range(args.rounds):
            for i, (rig, server) in enumerate(zip(rigs, servers)):
                before = cpu_seconds(server.pid)
                for _ in range(args.batch):
                    start = time.monotonic()
                    status = post(rig.port, body)
                    walls[i].append(time.monotonic() - start)
                    if " 404 " not in status + " ":
                        raise SystemExit(f"{args.vyxh[i]}: unexpected answer {status}")
                cpus[i].append((cpu_seconds(server.pid) - before) / args.batch)
    finally:
        for server in servers:
            server.terminate()
            server.wait(timeout=60)
        for rig in rigs:
            rig.close()
    print(f"{len(body) / (1 << 20):.1f} MB body, {args.rounds} rounds of {args.batch}, load average "
          f"{os.getloadavg()[0]:.1f}")
    base_wall, base_cpu = statistics.median(walls[0]), statistics.median(cpus[0])
    for i, path in enumerate(args.vyxh):
        wall, cpu = statistics.median(walls[i]), statistics.median(cpus[i])
        print(f"{path}: wall median {wall * 1000:7.1f} ms ({wall / base_wall:.2f}x)  "
              f"server CPU median {cpu * 1000:7.1f} ms ({cpu / base_cpu:.2f}x)")


if __name__ == "__main__":
    main()

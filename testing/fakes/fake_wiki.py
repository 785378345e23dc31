#!/usr/bin/python3
"""Fake of the vyx-wiki collaboration service, for tests. Loopback only, standard library only.

Speaks JSON-RPC 2.0 "tools/call" over one HTTP POST to any path not starting with "/_":
record_list, record_create and record_update over in-memory datasets ("tasks", "task-messages",
"nodes"). Records are {"id", "version", "title", "data"} with ids numbered across all datasets.
An update with "expected_version" that differs from the record's version is answered with
isError; every update raises the version by one. Filters "is" compare a data field with the
value; the "task" link of a message (a list of task ids) matches the title of a linked task.
record_list gives at most "limit" records (50 when absent) from "offset" on (0 when absent). A
tool's text is its JSON with every character as it is, half of an emoji too, and the answer around
it is written in ASCII when it holds such a half: the half reaches the client as an escape of the
answer, as a service that builds its text first and its answer after writes it.

Control (JSON bodies):
  POST /_state     {"tasks": [...], "task-messages": [...], "nodes": [...]} replaces the datasets;
                   records need "id"; "version" defaults to 1, "title" to ""
  GET  /_state     the datasets
  POST /_fail      {"status": 503, "body": "...", "count": N, "tool": T} the next N calls (-1: all)
                   get that; with "tool", only the calls of that tool count
  POST /_stale     {"ID": version} listings show these versions for these ids (stored ones unchanged)
  POST /_pad       {"size": N, "send": S} the next call's answer is padded to exactly N bytes (a "pad"
                   member); S "whole" (the default) sends it with its Content-Length, "chunked" in
                   chunks without one, "head" sends its status and Content-Length and then holds the
                   body until the client closes the connection
  POST /_lose      {"tool": T, "args": {...}, "count": N, "how": H} the next N calls of tool T whose
                   arguments hold every member of "args" are applied and their answers lost: H "502"
                   answers 502, "reset" resets the connection, "late" holds the answer until the
                   client has given up and closed the connection
  GET  /_requests  every call: {"path", "authorization", "content_type", "body" (parsed), "raw_body"}
  POST /_reset     empty datasets, no scripts, empty log

Once listening it prints "PORT N" as the first line on standard output. With --exit-on-stdin-eof it
stops when its standard input closes.
"""

import argparse
import json
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import stdin_watch
from fake_http import wire_json, write_chunk

DATASETS = ("tasks", "task-messages", "nodes")


def text_json(value):
    """A tool's text: the JSON of value with its characters as they are (a lone surrogate too)."""
    return json.dumps(value, ensure_ascii=False)


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.data = {d: [] for d in DATASETS}
        self.next_id = 1000
        self.fail = None
        self.stale = {}
        self.pad = 0
        self.pad_send = "whole"
        self.lose = None
        self.log = []

    def find(self, rid):
        for records in self.data.values():
            for r in records:
                if r.get("id") == rid:
                    return r
        return None

    def matches(self, record, flt):
        if flt.get("op") != "is":
            return False
        key, value = flt.get("key"), flt.get("value")
        field = record["data"].get(key)
        if key == "task" and isinstance(field, list):
            for tid in field:
                task = self.find(tid)
                if task is not None and task.get("title") == value:
                    return True
            return False
        return field == value

    def shown(self, record):
        out = dict(record)
        if "id" in record and str(record["id"]) in self.stale:
            out["version"] = self.stale[str(record["id"])]
        return out

    def losing(self, name, args):
        """Whether the answer of this call is to be lost (and counts it)."""
        lose = self.lose
        if not lose or lose.get("count", 1) == 0 or lose.get("tool") != name:
            return None
        if any(args.get(k) != v for k, v in (lose.get("args") or {}).items()):
            return None
        if lose.get("count", 1) > 0:
            lose["count"] = lose.get("count", 1) - 1
        return lose.get("how", "502")

    def call(self, name, args):
        """Returns (text, is_error)."""
        if name == "record_list":
            records = self.data.get(args.get("dataset"))
            if records is None:
                return "unknown dataset", True
            flts = args.get("filters") or []
            found = [self.shown(r) for r in records if all(self.matches(r, f) for f in flts)]
            start = int(args.get("offset", 0))
            page = found[start : start + int(args.get("limit", 50))]
            return text_json({"records": page}), False
        if name == "record_create":
            records = self.data.get(args.get("dataset"))
            if records is None:
                return "unknown dataset", True
            data = args.get("data") or {}
            self.next_id += 1
            title = data.get("title") or data.get("name") or ""
            rec = {"id": self.next_id, "version": 1, "title": title, "data": data}
            records.append(rec)
            return text_json({"record": rec}), False
        if name == "record_update":
            rec = self.find(args.get("record"))
            if rec is None:
                return "record not found", True
            if "expected_version" in args and args["expected_version"] != rec["version"]:
                return f"version conflict: expected {args['expected_version']}, now {rec['version']}\nretry", True
            rec["data"].update(args.get("data") or {})
            rec["version"] += 1
            return text_json({"record": rec}), False
        return "unknown tool", True


class Handler(BaseHTTPRequestHandler):
    server_version = "fake-wiki/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, value):
        self.send(200, wire_json(value).encode())

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n)

    def do_GET(self):
        st = self.server.state
        with st.lock:
            if self.path == "/_state":
                return self.send_json(st.data)
            if self.path == "/_requests":
                return self.send_json(st.log)
        self.send(404, b"not found\n", "text/plain")

    def do_POST(self):
        raw = self.read_body()
        st = self.server.state
        if self.path.startswith("/_"):
            arg = json.loads(raw or b"null")
            with st.lock:
                if self.path == "/_state":
                    for d in DATASETS:
                        st.data[d] = [{"version": 1, "title": "", "data": {}, **r} for r in arg.get(d, [])]
                elif self.path == "/_fail":
                    st.fail = arg
                elif self.path == "/_stale":
                    st.stale.update(arg)
                elif self.path == "/_pad":
                    st.pad = int(arg["size"])
                    st.pad_send = arg.get("send", "whole")
                elif self.path == "/_lose":
                    st.lose = arg
                elif self.path == "/_reset":
                    st.reset()
                else:
                    return self.send(404, b"not found\n", "text/plain")
            return self.send_json({"ok": True})
        with st.lock:
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            st.log.append({"path": self.path, "authorization": self.headers.get("Authorization", ""),
                           "content_type": self.headers.get("Content-Type", ""), "body": body,
                           "raw_body": raw.decode("utf-8", "replace")})
            tool = ((body or {}).get("params") or {}).get("name") if isinstance(body, dict) else None
            if st.fail and st.fail.get("count", -1) != 0 and st.fail.get("tool") in (None, tool):
                if st.fail.get("count", -1) > 0:
                    st.fail["count"] -= 1
                return self.send(int(st.fail.get("status", 503)), st.fail.get("body", "").encode(), "text/plain")
            if not isinstance(body, dict) or body.get("method") != "tools/call":
                return self.send_json({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "bad request"}})
            params = body.get("params") or {}
            lost = st.losing(params.get("name"), params.get("arguments") or {})
            text, is_error = st.call(params.get("name"), params.get("arguments") or {})
            answer = {"jsonrpc": "2.0", "id": body.get("id"),
                      "result": {"content": [{"type": "text", "text": text}], "isError": is_error}}
            out = wire_json(answer).encode()
            send = "whole"
            if st.pad:
                # A "pad" member last: a cut anywhere inside it leaves text that does not parse.
                head = out[:-1] + b',"pad":"'
                fill = st.pad - len(head) - 2
                out = head + b"x" * max(fill, 0) + b'"}'
                st.pad, send = 0, st.pad_send
        if lost:
            return self.lose_answer(lost, out)
        if send == "chunked":
            return self.send_chunked(out)
        if send == "head":
            return self.send_head_only(out)
        self.send(200, out)

    def send_chunked(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for at in range(0, len(body), 1 << 20):
                write_chunk(self.wfile, body[at : at + (1 << 20)])
            write_chunk(self.wfile, b"")
        except OSError:
            self.close_connection = True  # the client stopped reading at its limit

    def send_head_only(self, body):
        """An answer whose body never comes: its status and length, then nothing until the client goes."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    def lose_answer(self, how, out):
        """The call was applied; its answer does not reach the client."""
        self.close_connection = True
        if how == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return
        if how == "late":
            try:
                while self.connection.recv(4096):
                    pass
                self.send(200, out)
            except OSError:
                pass
            return
        self.send(502, b"<html>502 Bad Gateway</html>\n", "text/html")


def main():
    # The datasets hold what members wrote, however deeply nested.
    sys.setrecursionlimit(20000)
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--exit-on-stdin-eof", action="store_true")
    a = p.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    srv.state = State()
    if a.exit_on_stdin_eof:
        stdin_watch.exit_when_stdin_closes()
    print(f"PORT {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Fake of WeChat's bot service (the iLink bot API) and of its media CDN, for tests. Loopback only,
standard library only. One server plays both: bot calls live under "/ilink/bot/", everything else
that does not start with "/_" is the CDN.

Bot calls (JSON; every request is logged with its headers and body):
  POST /ilink/bot/get_bot_qrcode?bot_type=3  a new code "Q<n>" with "qrcode_img_content"
                   "<base>/qr/Q<n>"; the n-th code plays the n-th scripted status sequence
  GET  /ilink/bot/get_qrcode_status?qrcode=C[&verify_code=V]
                   the next reply of the code's sequence (the last one repeats; none: "wait").
                   Special members of a scripted reply: "_hold_ms" (wait before answering),
                   "_verify" (until the poll carries this verify_code the answer is
                   {"status": "need_verifycode"} and the sequence does not move on). A reply with
                   a "bot_token" makes that token valid.
  POST /ilink/bot/getupdates   with a valid bearer token: the messages after the poll's cursor, as
                   the service keeps them until a cursor passes them. The cursor "cursor-N" names
                   the N-th message queued (empty or unknown: before the first); a poll answers the
                   rest of the first batch that has messages after it (waiting up to
                   "poll_hold_ms", default 500, for one) as
                   {"ret": 0, "get_updates_buf": "cursor-M", "msgs": [...]} with M the last one
                   given. Every message carries a "message_id" (given, else 900000 + N). An invalid
                   token gets {"ret": -14, "errmsg": "session timeout"}. A queued {"_raw": TEXT}
                   goes into "msgs" as TEXT itself, byte for byte (what JSON of this fake cannot
                   write: deep nesting, raw control bytes, numbers as spelt)
  POST /ilink/bot/sendmessage  (valid token) applied once per "client_id": the first send of a
                   client id is logged as a send, a later one only answered; {"ret": 0}
  POST /ilink/bot/msg/notifystart, /ilink/bot/msg/notifystop  (valid token) logged as notices

CDN: GET PATH?QUERY answers what /_cdn put under exactly that path and query: the bytes, a
redirect, a status, or "size" zero bytes.

Control (JSON bodies):
  POST /_login     {"sequences": [[reply, ...], ...]} appended to the status sequences
  POST /_msgs      {"msgs": [...]} one batch: a poll never answers messages of two batches
  POST /_tokens    {"valid": ["T"]} makes tokens valid
  POST /_stale     {} every token so far becomes invalid (the next call gets -14)
  POST /_fail      {"path": "/ilink/bot/getupdates", "status": 401, "body": {...}, "count": N,
                    "match": TEXT, "apply": BOOL, "delay_ms": N}
                   the next N calls of that path (-1: all) whose raw body holds "match" (when
                   given) get this answer; with "apply" a send is applied first and its answer
                   then fails (the service did the work, the caller never learns it; with status
                   200 and {"ret": 0} it simply succeeds); "delay_ms" holds the answer (and the
                   apply) that long (a slow service). A rule replaces the one of the same path and
                   match; others stay, the first given that fits a call applies
  POST /_config    {"poll_hold_ms": N}
  POST /_rewind    {"to": N} the next poll is answered as if its cursor were "cursor-N" (the service
                   moved the cursor back)
  POST /_cdn       {"path": "/c2c/download?encrypted_query_param=P", "b64": "...",
                    "status": 200, "location": "URL", "size": N}
  GET  /_log       {"requests": [...], "sends": [msg, ...], "notices": [path, ...],
                    "pending": messages never delivered yet, "cursor": N of the last message
                    delivered, and one order of what happened: "send_events" (the event number
                    of each send) and "deliveries" ({message_id: [event number of each
                    delivery]})}; GET /_log?requests=0 leaves the requests out (a light look)
  POST /_sends     {"from": N} {"sends": the sends from the N-th on}: a light look at what went out
  POST /_reset     everything back to the start

Once listening it prints "PORT N" as the first line on standard output. With --exit-on-stdin-eof it
stops when its standard input closes.
"""

import argparse
import base64
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import stdin_watch
from fake_http import wire_json


class State:
    def __init__(self):
        self.cond = threading.Condition()
        self.reset()

    def reset(self):
        self.sequences = []
        self.codes = {}  # code -> [sequence, position]
        self.issued = 0
        self.queued = []  # (batch number, message), the N-th message at index N-1
        self.batch = 0
        self.cursor = 0
        self.valid = set()
        self.fail = {}
        self.poll_hold = 0.5
        self.rewind = None
        self.cdn = {}
        self.requests = []
        self.sends = []
        self.client_ids = set()
        # One order for deliveries and applied sends: what a sender saw before what.
        self.events = 0
        self.send_events = []
        self.deliveries = {}
        self.notices = []


class Handler(BaseHTTPRequestHandler):
    server_version = "fake-weixin/1"
    protocol_version = "HTTP/1.1"
    # Headers and body go in two writes: with Nagle's algorithm each answer on a kept connection
    # waits for the client's delayed ACK (about 40 ms a poll).
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body, content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, value, status=200):
        self.send(status, wire_json(value).encode())

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n)

    def base(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        raw = self.read_body()
        st = self.server.state
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_"):
            return self.control(url.path, raw)
        if not url.path.startswith("/ilink/bot/"):
            return self.cdn()
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        with st.cond:
            st.requests.append({"method": method, "path": self.path, "headers": dict(self.headers.items()),
                                "body": body, "raw_body": raw.decode("utf-8", "replace")})
            text = raw.decode("utf-8", "replace")
            fail = next((f for f in st.fail.get(url.path, {}).values()
                         if f.get("count", -1) != 0 and f.get("match", "") in text), None)
            if fail:
                if fail.get("count", -1) > 0:
                    fail["count"] -= 1
                fail = dict(fail)
        if fail:
            if fail.get("delay_ms"):
                time.sleep(fail["delay_ms"] / 1000)
            if fail.get("apply"):
                with st.cond:
                    self.apply_send(body)
            b = fail.get("body", {})
            out = b.encode() if isinstance(b, str) else json.dumps(b).encode()
            return self.send(int(fail.get("status", 500)), out)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/ilink/bot/get_bot_qrcode":
            with st.cond:
                st.issued += 1
                code = f"Q{st.issued}"
                seq = st.sequences[st.issued - 1] if st.issued <= len(st.sequences) else [{"status": "wait"}]
                st.codes[code] = [seq, 0]
            return self.send_json({"ret": 0, "qrcode": code, "qrcode_img_content": f"{self.base()}/qr/{code}"})
        if url.path == "/ilink/bot/get_qrcode_status":
            return self.status(query)
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with st.cond:
            if token not in st.valid:
                return self.send_json({"ret": -14, "errmsg": "session timeout"})
        if url.path == "/ilink/bot/getupdates":
            return self.updates(body)
        if url.path == "/ilink/bot/sendmessage":
            with st.cond:
                self.apply_send(body)
            return self.send_json({"ret": 0})
        if url.path in ("/ilink/bot/msg/notifystart", "/ilink/bot/msg/notifystop"):
            with st.cond:
                st.notices.append(url.path)
            return self.send_json({"ret": 0})
        self.send_json({"ret": -1, "errmsg": "unknown call"}, 404)

    def apply_send(self, body):
        """Under the state's lock: a message reaches its user once per client id."""
        st = self.server.state
        msg = (body or {}).get("msg") or {}
        cid = msg.get("client_id")
        if cid in st.client_ids:
            return
        st.client_ids.add(cid)
        st.sends.append(msg)
        st.events += 1
        st.send_events.append(st.events)
        st.cond.notify_all()

    def status(self, query):
        st = self.server.state
        code = (query.get("qrcode") or [""])[0]
        verify = (query.get("verify_code") or [""])[0]
        with st.cond:
            entry = st.codes.get(code)
            if entry is None:
                return self.send_json({"ret": -1, "errmsg": "unknown qrcode"}, 404)
            seq, pos = entry
            reply = dict(seq[min(pos, len(seq) - 1)]) if seq else {"status": "wait"}
            want = reply.pop("_verify", None)
            hold = reply.pop("_hold_ms", 0)
            if want is not None and verify != want:
                reply = {"status": "need_verifycode"}
            else:
                entry[1] = pos + 1
                if reply.get("bot_token"):
                    st.valid.add(reply["bot_token"])
        if hold:
            time.sleep(hold / 1000)
        self.send_json(reply)

    def updates(self, body):
        st = self.server.state
        given = str((body or {}).get("get_updates_buf") or "")
        after = int(given[len("cursor-"):]) if given.startswith("cursor-") and given[len("cursor-"):].isdigit() else 0
        deadline = time.monotonic() + st.poll_hold
        with st.cond:
            if st.rewind is not None:
                after, st.rewind = st.rewind, None
            while len(st.queued) <= after and time.monotonic() < deadline:
                st.cond.wait(deadline - time.monotonic())
            msgs = []
            last = after
            if len(st.queued) > after:
                batch = st.queued[after][0]
                while last < len(st.queued) and st.queued[last][0] == batch:
                    msgs.append(st.queued[last][1])
                    last += 1
                    st.events += 1
                    if isinstance(msgs[-1], dict):
                        st.deliveries.setdefault(str(msgs[-1].get("message_id")), []).append(st.events)
            st.cursor = max(st.cursor, last)
        texts = [m["_raw"].encode() if isinstance(m, dict) and "_raw" in m else wire_json(m).encode() for m in msgs]
        self.send(200, b'{"ret": 0, "get_updates_buf": "cursor-%d", "msgs": [%s]}' % (last, b", ".join(texts)))

    def cdn(self):
        st = self.server.state
        with st.cond:
            entry = st.cdn.get(self.path)
        if entry is None:
            return self.send(404, b"no such media\n", "text/plain")
        if entry.get("location"):
            return self.send(int(entry.get("status", 302)), b"", "text/plain", [("Location", entry["location"])])
        status = int(entry.get("status", 200))
        if "size" in entry:
            size = int(entry["size"])
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"\0" * (1 << 20)
            left = size
            try:
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        self.send(status, base64.b64decode(entry.get("b64", "")), "application/octet-stream")

    def control(self, path, raw):
        st = self.server.state
        if path == "/_log":
            # A copy under the lock, written out after it: a long log holds no poll up.
            with st.cond:
                log = {"sends": list(st.sends), "notices": list(st.notices),
                       "pending": len(st.queued) - st.cursor, "cursor": st.cursor,
                       "send_events": list(st.send_events),
                       "deliveries": {k: list(v) for k, v in st.deliveries.items()}}
                if "requests=0" not in urllib.parse.urlsplit(self.path).query:
                    log["requests"] = list(st.requests)
            return self.send_json(log)
        arg = json.loads(raw or b"null") or {}
        with st.cond:
            if path == "/_login":
                st.sequences.extend(arg.get("sequences", []))
            elif path == "/_msgs":
                st.batch += 1
                for m in arg.get("msgs", []):
                    if isinstance(m, dict) and "message_id" not in m and "_raw" not in m:
                        m = dict(m, message_id=900000 + len(st.queued) + 1)
                    st.queued.append((st.batch, m))
                st.cond.notify_all()
            elif path == "/_tokens":
                st.valid.update(arg.get("valid", []))
            elif path == "/_stale":
                st.valid.clear()
            elif path == "/_fail":
                st.fail.setdefault(arg["path"], {})[arg.get("match", "")] = arg
            elif path == "/_rewind":
                st.rewind = int(arg.get("to", 0))
            elif path == "/_config":
                if "poll_hold_ms" in arg:
                    st.poll_hold = arg["poll_hold_ms"] / 1000
            elif path == "/_cdn":
                st.cdn[arg["path"]] = arg
            elif path == "/_sends":
                return self.send_json({"sends": st.sends[int(arg.get("from", 0)):]})
            elif path == "/_reset":
                st.reset()
            else:
                return self.send(404, b"not found\n", "text/plain")
        self.send_json({"ok": True})


def main():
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

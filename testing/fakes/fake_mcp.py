#!/usr/bin/python3
"""A scriptable tool server (JSON-RPC 2.0, tool-server protocol) for the client's failure cases.

stdio mode (default): one JSON message per line on stdin/stdout. Flags:
  --protocol V      protocolVersion to answer initialize with ("" allowed)
  --noise           print log text and a "ping" request of its own before each answer
  --pages N         serve tools/list in N pages (cursors p2, p3, ...)
  --tools JSON      the tool list to serve (a JSON array); default: echo and add
  --no-init         never answer initialize
  --deep-init N     answer initialize with capabilities nested N arrays deep
  --ignore-eof      keep running after stdin ends (until killed)
  --record FILE     append every received line to FILE
  --stderr-bytes N  before exiting on the tool "die", write N bytes to stderr
  --ask M1,M2,...   before answering a tools/call, send requests M1, M2, ... of its own (ids
                    "srv-N"), one after another, each once the client replied to the one before,
                    and answer the call with one line per request: "M answered: " and the reply
  --marker FILE     with --first-exit (exit at once) or --first-delay S (answer nothing for S
                    seconds): done only on the start that finds no FILE, which it makes; a later
                    start runs normally (a server that stumbles once)
Tools: echo {text} -> text; add {a,b} -> sum; env -> names of the environment, one per line;
  die -> exits at once (after the stderr bytes); big {mib} -> prints one line of that size;
  slow/fast: a "slow" call is answered only after the next "fast" call (replies out of order);
  badid -> answers with a string id; error -> JSON-RPC error answer; iserror -> isError result;
  undecodable -> an answer with its id whose result is not JSON (NaN).

http mode (--http): serves on 127.0.0.1 (ephemeral port, printed as "PORT n" on stdout); with
  --exit-on-stdin-eof it stops when its standard input closes (the test that started it is gone).
  Requires the Mcp-Session-Id it hands out at initialize on every later message (400 without
  one, 404 for one it does not know). POST /_restart forgets every session, as a restarted server.
  Paths: /mcp JSON answers; /sse answers tools/call as an event stream with a notification, an
  event for another id, the answer split over two data lines and no closing blank line;
  /sse-none an event stream without the answer; /202 answers requests with 202; /500 answers
  with 500 and a short body; /sse-undecodable answers tools/call with an event whose answer is
  nested a million arrays deep and then keeps the stream open; /sse-ask answers tools/call as an
  event stream that first carries a "ping" request of the server's own and, once the client has
  posted its reply, the answer with the text "ping answered: " and that reply; /sse-endless answers tools/call
  with one event that never ends: 1 MiB data lines until the client leaves. GET /_log returns the received requests (headers and bodies).
"""
import json
import os
import sys
import threading
import time

import stdin_watch

ARGS = sys.argv[1:]


def flag(name, default=None):
    if name in ARGS:
        i = ARGS.index(name)
        if i + 1 < len(ARGS):
            return ARGS[i + 1]
        return True
    return default


DEFAULT_TOOLS = [
    {"name": "echo", "description": "Echoes text", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}},
     "annotations": {"readOnlyHint": True}},
    {"name": "add", "description": "Adds a and b", "inputSchema": {"type": "object"}},
]


def tools():
    t = flag("--tools")
    return json.loads(t) if isinstance(t, str) else DEFAULT_TOOLS


def text_result(text, is_error=False):
    r = {"content": [{"type": "text", "text": text}]}
    if is_error:
        r["isError"] = True
    return r


def answer(msg):
    """The reply record for one request (None: no answer)."""
    method = msg.get("method")
    mid = msg.get("id")
    params = msg.get("params") or {}
    if method == "initialize":
        if flag("--no-init"):
            return None
        version = flag("--protocol", "2025-06-18")
        if version is True:
            version = ""
        return {"jsonrpc": "2.0", "id": mid,
                "result": {"protocolVersion": version, "capabilities": {"tools": {}},
                           "serverInfo": {"name": "fake-mcp", "version": "0.1"}}}
    if method == "tools/list":
        all_tools = tools()
        pages = int(flag("--pages", "1"))
        cursor = params.get("cursor", "")
        page = int(cursor[1:]) if cursor else 1
        per = max(1, -(-len(all_tools) // pages))
        result = {"tools": all_tools[(page - 1) * per: page * per]}
        if page < pages:
            result["nextCursor"] = "p%d" % (page + 1)
        return {"jsonrpc": "2.0", "id": mid, "result": result}
    if method == "tools/call":
        name = params.get("name")
        args = params.get("arguments") or {}
        if name == "echo":
            return {"jsonrpc": "2.0", "id": mid, "result": text_result(args.get("text", ""))}
        if name == "add":
            return {"jsonrpc": "2.0", "id": mid, "result": text_result(str(args["a"] + args["b"]))}
        if name == "env":
            return {"jsonrpc": "2.0", "id": mid, "result": text_result("\n".join(sorted(os.environ)))}
        if name == "args":
            return {"jsonrpc": "2.0", "id": mid, "result": text_result(json.dumps(params.get("arguments")))}
        if name == "error":
            return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "bad params", "data": {"why": "x"}}}
        if name == "iserror":
            return {"jsonrpc": "2.0", "id": mid, "result": {"isError": True}}
        if name == "badid":
            return {"jsonrpc": "2.0", "id": str(mid), "result": text_result("x")}
        if name == "undecodable":
            return {"jsonrpc": "2.0", "id": mid, "result": {"content": float("nan")}}
        return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "unknown tool " + str(name)}}
    if mid is None:
        return None
    return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "method not found"}}


def first_start():
    """Stumbles as --first-exit or --first-delay ask when this is the first start (no marker)."""
    marker = flag("--marker")
    if not isinstance(marker, str) or os.path.exists(marker):
        return
    open(marker, "w").close()
    if flag("--first-exit"):
        sys.stderr.write("fake-mcp: failing its first start\n")
        sys.stderr.flush()
        os._exit(4)
    delay = flag("--first-delay")
    if isinstance(delay, str):
        time.sleep(float(delay))


def run_stdio():
    first_start()
    out = sys.stdout
    lock = threading.Lock()
    held = []  # "slow" calls waiting for a "fast" one
    record = flag("--record")
    replies = {}  # the client's replies to the server's own requests, by id
    replied = threading.Condition()
    asked = [0]

    def send(obj):
        with lock:
            out.write(json.dumps(obj) + "\n")
            out.flush()

    def ask_then_answer(msg, methods):
        lines = []
        for method in methods.split(","):
            with replied:
                asked[0] += 1
                rid = "srv-%d" % asked[0]
            send({"jsonrpc": "2.0", "id": rid, "method": method, "params": {}})
            with replied:
                if not replied.wait_for(lambda: rid in replies, timeout=300):
                    return
                lines.append(method + " answered: " + json.dumps(replies[rid], sort_keys=True))
        send({"jsonrpc": "2.0", "id": msg["id"], "result": text_result("\n".join(lines))})

    for line in sys.stdin:
        if record:
            with open(record, "a") as f:
                f.write(line)
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if isinstance(msg, dict) and "method" not in msg:
            with replied:  # the client's reply to a request of this server's own
                replies[msg.get("id")] = msg
                replied.notify_all()
            continue
        if isinstance(flag("--ask"), str) and msg.get("method") == "tools/call":
            threading.Thread(target=ask_then_answer, args=(msg, flag("--ask")), daemon=True).start()
            continue
        params = msg.get("params") or {}
        name = params.get("name") if msg.get("method") == "tools/call" else None
        if flag("--noise"):
            with lock:
                out.write("log: working on it\n")
                out.flush()
            send({"jsonrpc": "2.0", "id": 999, "method": "ping"})
        if name == "die":
            sys.stderr.write("x" * int(flag("--stderr-bytes", "0")) + "fatal: plugin crashed\n")
            sys.stderr.flush()
            os._exit(3)
        if name == "big":
            mib = int((params.get("arguments") or {}).get("mib", 65))
            with lock:
                out.write('{"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text","text":"' % msg["id"])
                chunk = "a" * (1 << 20)
                for _ in range(mib):
                    out.write(chunk)
                out.write('"}]}}\n')
                out.flush()
            continue
        if name == "slow":
            held.append(msg)
            continue
        if name == "fast":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": text_result("fast")})
            for h in held:
                send({"jsonrpc": "2.0", "id": h["id"], "result": text_result("slow")})
            held.clear()
            continue
        reply = answer(msg)
        if msg.get("method") == "initialize" and flag("--deep-init"):
            depth = int(flag("--deep-init"))
            with lock:
                # Written by hand: json.dumps would hit Python's recursion limit.
                out.write('{"jsonrpc":"2.0","id":%d,"result":{"protocolVersion":"2025-06-18","capabilities":%s}}\n'
                          % (msg["id"], "[" * depth + "]" * depth))
                out.flush()
            continue
        if reply is not None:
            send(reply)
    if flag("--ignore-eof"):
        threading.Event().wait()


def run_http():
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    log = []
    log_lock = threading.Lock()
    sessions = set()
    made = [0]  # sessions handed out, across restarts
    replies = {}  # the client's replies to the server's own requests, by id
    replied = threading.Condition()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body=b"", ctype="application/json", headers=()):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/_log":
                with log_lock:
                    self.reply(200, json.dumps(log).encode())
                return
            self.reply(405)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            if self.path == "/_restart":
                sessions.clear()
                self.reply(200, b"{}")
                return
            msg = json.loads(body)
            with log_lock:
                log.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": msg})
            method = msg.get("method")
            if method == "initialize":
                made[0] += 1
                sid = "sess-%d" % made[0]
                sessions.add(sid)
                self.reply(200, json.dumps(answer(msg)).encode(), headers=[("Mcp-Session-Id", sid)])
                return
            if self.headers.get("Mcp-Session-Id") and self.headers.get("Mcp-Session-Id") not in sessions:
                self.reply(404, b'{"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"}}')
                return
            if self.headers.get("Mcp-Session-Id") not in sessions:
                self.reply(400, b'{"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}}')
                return
            if "method" not in msg:  # the client's reply to a request of this server's own
                with replied:
                    replies[msg.get("id")] = msg
                    replied.notify_all()
                self.reply(202)
                return
            if "id" not in msg:
                self.reply(202)
                return
            if self.path == "/sse-ask" and method == "tools/call":
                rid = "srv-%d" % msg["id"]
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                ask = {"jsonrpc": "2.0", "id": rid, "method": "ping"}
                self.wfile.write(("data: " + json.dumps(ask) + "\n\n").encode())
                self.wfile.flush()
                with replied:
                    if not replied.wait_for(lambda: rid in replies, timeout=120):
                        return
                    got = replies[rid]
                ans = {"jsonrpc": "2.0", "id": msg["id"],
                       "result": text_result("ping answered: " + json.dumps(got, sort_keys=True))}
                self.wfile.write(("data: " + json.dumps(ans) + "\n\n").encode())
                self.wfile.flush()
                return
            if self.path == "/202" and method == "tools/call":
                self.reply(202)
                return
            if self.path == "/500" and method == "tools/call":
                self.reply(500, b"  internal trouble \n", ctype="text/plain")
                return
            if self.path == "/sse-undecodable" and method == "tools/call":
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                deep = "[" * 1000000 + "]" * 1000000
                self.wfile.write(('data: {"jsonrpc":"2.0","id":%d,"result":%s}\n\n' % (msg["id"], deep)).encode())
                self.wfile.flush()
                # Open until the client goes (or long past any test's patience).
                try:
                    while self.rfile.read(1):
                        pass
                except OSError:
                    pass
                return
            if self.path == "/sse-endless" and method == "tools/call":
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                line = b"data: " + b"x" * (1 << 20) + b"\n"
                deadline = time.monotonic() + 120  # the fake never lingers
                try:
                    while time.monotonic() < deadline:
                        self.wfile.write(line)
                except OSError:
                    pass
                return
            if self.path in ("/sse", "/sse-none") and method == "tools/call":
                mid = msg["id"]
                ans = json.dumps(answer(msg))
                half = ans.index(", ") + 1  # split between members, where a line break is white space
                events = 'event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress","params":{}}\n\n'
                events += ": comment\ndata: " + json.dumps({"jsonrpc": "2.0", "id": mid + 100, "result": {}}) + "\n\n"
                if self.path == "/sse":
                    events += "data: " + ans[:half] + "\r\ndata: " + ans[half:] + "\n"
                self.reply(200, events.encode(), ctype="text/event-stream")
                return
            self.reply(200, json.dumps(answer(msg)).encode())

    if flag("--exit-on-stdin-eof"):
        stdin_watch.exit_when_stdin_closes()
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    if flag("--http"):
        run_http()
    else:
        run_stdio()

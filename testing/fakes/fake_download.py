#!/usr/bin/python3
"""A download server for release tests: serves a folder on 127.0.0.1 with generated HTML index
pages (links written <a href="name">, folders with a trailing "/"), 404 for what is missing.

    /usr/bin/python3 fake_download.py --root DIR [--no-length] [--short] [--status PATH=CODE ...]
        [--slow PATH=MS ...] [--stall PATH ...] [--silent PATH ...] [--log FILE]

Prints "PORT n" on standard output once listening.
  --exit-on-stdin-eof stop when standard input closes (the test that started it is gone)
  --no-length        files are sent without Content-Length (the body ends with the connection)
  --short            files announce their full length but only half is sent
  --status PATH=CODE answer CODE for that exact request path
  --slow PATH=MS     send the file of that exact request path in ten pieces, MS apart
  --stall PATH       send the headers and half the file of that exact request path, then nothing
                     more (the connection stays open until the server ends)
  --silent PATH      take the request of that exact path and answer nothing, not even a status line
                     (the connection stays open until the server ends)
  --log FILE         append each request path, one a line, to FILE (written before the answer)
A folder's index lists its entries sorted by name, after a parent link "../", a sort link
"?C=N;O=D" and an absolute link "/", so that clients skip them. A file named "index.html" inside
a folder replaces the generated page.
"""
import html
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

import stdin_watch

ARGS = sys.argv[1:]
ROOT = ARGS[ARGS.index("--root") + 1]
STATUS = {}
SLOW = {}
STALL = set()
SILENT = set()
LOG = ARGS[ARGS.index("--log") + 1] if "--log" in ARGS else None
for i, a in enumerate(ARGS):
    if a in ("--status", "--slow"):
        path, value = ARGS[i + 1].rsplit("=", 1)
        (STATUS if a == "--status" else SLOW)[path] = int(value)
    if a == "--stall":
        STALL.add(ARGS[i + 1])
    if a == "--silent":
        SILENT.add(ARGS[i + 1])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, code, body=b"", ctype="text/html; charset=utf-8"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_slowly(self, data, ms):
        step = max(1, (len(data) + 9) // 10)
        for i in range(0, len(data), step):
            if i:
                time.sleep(ms / 1000.0)
            self.wfile.write(data[i : i + step])
            self.wfile.flush()

    def do_GET(self):
        if LOG:
            with open(LOG, "a") as f:
                f.write(self.path + "\n")
        if self.path in SILENT:
            threading.Event().wait()
        if self.path in STATUS:
            self.send(STATUS[self.path], b"scripted status\n", "text/plain")
            return
        rel = unquote(self.path.split("?", 1)[0]).lstrip("/")
        full = os.path.normpath(os.path.join(ROOT, rel))
        if not (full == os.path.normpath(ROOT) or full.startswith(os.path.normpath(ROOT) + os.sep)):
            self.send(404)
            return
        if os.path.isdir(full):
            if not self.path.endswith("/"):
                self.send_response(301)
                self.send_header("Location", self.path + "/")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            custom = os.path.join(full, "index.html")
            if os.path.isfile(custom):
                with open(custom, "rb") as f:
                    self.send(200, f.read())
                return
            links = ['<a href="../">../</a>', '<a href="?C=N;O=D">Name</a>', '<a href="/">top</a>']
            for name in sorted(os.listdir(full)):
                suffix = "/" if os.path.isdir(os.path.join(full, name)) else ""
                links.append('<a href="%s%s">%s</a>' % (name, suffix, html.escape(name)))
            body = "<html><body><pre>\n" + "\n".join(links) + "\n</pre></body></html>\n"
            self.send(200, body.encode())
            return
        if not os.path.isfile(full):
            self.send(404, b"404 page not found\n", "text/plain")
            return
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if "--no-length" in ARGS:
            self.send_header("Connection", "close")
            self.end_headers()
            if self.path in SLOW:
                self.send_slowly(data, SLOW[self.path])
            else:
                self.wfile.write(data)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.path in STALL:
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            threading.Event().wait()
        if "--short" in ARGS:
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if self.path in SLOW:
            self.send_slowly(data, SLOW[self.path])
            return
        self.wfile.write(data)


if __name__ == "__main__":
    if "--exit-on-stdin-eof" in ARGS:
        stdin_watch.exit_when_stdin_closes()
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()

#!/usr/bin/python3
"""Fake of the public web search service, for tests. Loopback only, standard library only.

Serves the three endpoints the `web_search` tool uses, under one base address:
  GET  /?q=...&format=json&no_html=1&skip_disambig=1   instant-answer JSON
  POST /lite/   form q=...                              lite result page
  POST /html/   form q=...                              html result page
  GET  /static/NAME                                     a file of the fixture folder (redirect targets)

What each query gets is read, on every request, from ROUTES (a JSON file):
  {"some query": {"answer": "file.json", "lite": "page.html", "html": {"redirect": "/static/x.html"}}}
An endpoint's route {"trickle": N} answers 200 with a body of N bytes sent one a second (a service
that never quite stalls).
File names are relative to the routes file's folder unless absolute. A query or endpoint without a
route gets an answer of "404 not found" (not JSON) or an empty result page.

Every request is appended as one JSON line (method, path, raw query, user agent, content type, body)
to the log file given with --log. Once listening it prints "PORT N" as the first line on standard
output (and writes N to --ready-file when given). With --exit-on-stdin-eof it stops when its standard
input closes, so a test that dies does not leave it behind.
"""

import argparse
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import stdin_watch

EMPTY_PAGE = b"<html><body><table></table></body></html>\n"


class Handler(BaseHTTPRequestHandler):
    server_version = "fake-search/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _record(self, body):
        with self.server.log_lock:
            if not self.server.log_path:
                return
            entry = {
                "method": self.command,
                "path": urllib.parse.urlsplit(self.path).path,
                "query": urllib.parse.urlsplit(self.path).query,
                "user_agent": self.headers.get("User-Agent", ""),
                "content_type": self.headers.get("Content-Type", ""),
                "body": body.decode("utf-8", "replace"),
            }
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def _routes(self):
        try:
            with open(self.server.routes_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def _file(self, name):
        if not os.path.isabs(name):
            name = os.path.join(os.path.dirname(self.server.routes_path), name)
        with open(name, "rb") as f:
            return f.read()

    def _send(self, status, body, content_type, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _serve_route(self, route, fallback_status, fallback_body, content_type):
        if route is None:
            self._send(fallback_status, fallback_body, content_type)
        elif isinstance(route, dict) and "redirect" in route:
            self._send(302, b"", "text/plain", [("Location", route["redirect"])])
        elif isinstance(route, dict) and "trickle" in route:
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(route["trickle"]))
            self.end_headers()
            for _ in range(route["trickle"]):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(1)
        else:
            self._send(200, self._file(route), content_type)

    def do_GET(self):
        self._record(b"")
        parts = urllib.parse.urlsplit(self.path)
        if parts.path.startswith("/static/"):
            name = os.path.basename(parts.path)
            try:
                self._send(200, self._file(name), "text/html; charset=utf-8")
            except OSError:
                self._send(404, b"not found", "text/plain")
            return
        if parts.path != "/":
            self._send(404, b"not found", "text/plain")
            return
        q = urllib.parse.parse_qs(parts.query).get("q", [""])[0]
        route = self._routes().get(q, {}).get("answer")
        self._serve_route(route, 404, b"404 not found", "application/x-javascript")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        self._record(body)
        path = urllib.parse.urlsplit(self.path).path
        kinds = {"/lite/": "lite", "/html/": "html"}
        if path not in kinds:
            self._send(404, b"not found", "text/plain")
            return
        q = urllib.parse.parse_qs(body.decode("utf-8", "replace")).get("q", [""])[0]
        route = self._routes().get(q, {}).get(kinds[path])
        self._serve_route(route, 200, EMPTY_PAGE, "text/html; charset=utf-8")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that stop reading (body caps, cancelled calls) are part of the tests.
        if isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", default="")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ready-file", default="")
    ap.add_argument("--exit-on-stdin-eof", action="store_true",
                    help="stop when standard input closes (the test that started us is gone)")
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.routes_path = os.path.abspath(args.routes)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    port = server.server_address[1]
    print("PORT %d" % port, flush=True)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, args.ready_file)
    if args.exit_on_stdin_eof:
        stdin_watch.exit_when_stdin_closes()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Fake of an OpenAI-style speech service, for tests. Loopback only, standard library only.

Serves, under any prefix (the base URL is normally http://127.0.0.1:N/v1):
  GET  .../models                the model list
  POST .../audio/transcriptions  a multipart form (file, model, language) -> {"text": ...}
  POST .../audio/speech          a JSON object (input, model, voice, speed) -> audio bytes

Each route answers its default until a script replaces it (until reset):
  POST /_script  {"route": "models" | "transcriptions" | "speech", "status": 200,
                  "content_type": "...", "body": "text"  or  "body_b64": "..."  or  "long": N}
  ("long": N answers N bytes of a repeating pattern, sent in 64 KiB writes.)
  GET  /_requests  every request so far (control calls excluded), as a JSON list of
                   {"method", "path", "query", "headers": {name: value}, "body_b64"}
  POST /_reset     defaults back, log cleared

Once listening it prints "PORT N" as the first line on standard output. With --exit-on-stdin-eof it
stops when its standard input closes.
"""

import argparse
import base64
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import stdin_watch

DEFAULTS = {
    "models": {"status": 200, "content_type": "application/json",
               "body": json.dumps({"object": "list", "data": [{"id": "whisper-1"}, {"id": "tts-1"}]})},
    "transcriptions": {"status": 200, "content_type": "application/json", "body": json.dumps({"text": "你好"})},
    "speech": {"status": 200, "content_type": "audio/mpeg", "body_b64": base64.b64encode(b"ID3fake-mp3").decode()},
}


def pattern(n):
    block = bytes(range(256)) * 256  # 64 KiB
    while n > 0:
        piece = block[:min(n, len(block))]
        n -= len(piece)
        yield piece


class Handler(BaseHTTPRequestHandler):
    server_version = "fake-speech/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _send(self, status, content_type, body):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _route(self, path):
        for name, suffix in (("models", "/models"), ("transcriptions", "/audio/transcriptions"),
                             ("speech", "/audio/speech")):
            if path.endswith(suffix):
                return name
        return None

    def _handle(self):
        url = urllib.parse.urlsplit(self.path)
        body = self._body()
        srv = self.server
        if url.path == "/_script":
            spec = json.loads(body)
            with srv.lock:
                srv.scripts[spec["route"]] = spec
            return self._send(200, "application/json", b"{}")
        if url.path == "/_requests":
            with srv.lock:
                log = json.dumps(srv.log).encode()
            return self._send(200, "application/json", log)
        if url.path == "/_reset":
            with srv.lock:
                srv.scripts = dict(DEFAULTS)
                srv.log = []
            return self._send(200, "application/json", b"{}")
        with srv.lock:
            srv.log.append({"method": self.command, "path": url.path, "query": url.query,
                            "headers": {k: v for k, v in self.headers.items()},
                            "body_b64": base64.b64encode(body).decode()})
            route = self._route(url.path)
            spec = srv.scripts.get(route) if route else None
        if spec is None:
            return self._send(404, "text/plain", b"not found\n")
        status = spec.get("status", 200)
        ctype = spec.get("content_type", "")
        if "long" in spec:
            self.send_response(status)
            if ctype:
                self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(spec["long"]))
            self.end_headers()
            try:
                for piece in pattern(spec["long"]):
                    self.wfile.write(piece)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            return
        if "body_b64" in spec:
            data = base64.b64decode(spec["body_b64"])
        else:
            data = spec.get("body", "").encode()
        self._send(status, ctype, data)

    do_GET = _handle
    do_POST = _handle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    args = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    srv.lock = threading.Lock()
    srv.scripts = dict(DEFAULTS)
    srv.log = []
    if args.exit_on_stdin_eof:
        stdin_watch.exit_when_stdin_closes()
    print(f"PORT {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

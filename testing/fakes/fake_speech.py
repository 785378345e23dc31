#!/usr/bin/python3
"""Fake of an OpenAI-style speech service, for tests. Loopback only, standard library only.

Serves, under any prefix (the base URL is normally http://127.0.0.1:N/v1):
  GET  .../models                the model list
  POST .../audio/transcriptions  a multipart form (file, model, language) -> {"text": ...}
  POST .../audio/speech          a JSON object (input, model, voice, speed) -> audio bytes
  GET  .../ws/tts (WebSocket)    the streaming gateway: after the page's {"type": "chunk", "text"}
                                 and {"type": "flush"} text frames it sends its scripted frames

Each route answers its default until a script replaces it (until reset):
  POST /_script  {"route": "models" | "transcriptions" | "speech", "status": 200,
                  "content_type": "...", "body": "text"  or  "body_b64": "..."  or  "long": N}
  ("long": N answers N bytes of a repeating pattern, sent in 64 KiB writes.)
  POST /_script  {"route": "ws", "frames": [...], "close": false}
                 the frames sent after "flush": JSON values, or texts sent as they are; a
                 {"type": "sentence", "tone_ms": N} frame gets audio_b64 filled with N ms of a 440 Hz
                 tone at its "sr" (16-bit little-endian mono). "close": true closes the socket after
                 them (else the page closes it). Default: a text that is not JSON, an unknown frame,
                 two sentences of 300 ms at 24000 Hz, then "done".
  POST /_cors    {"on": true | false}: CORS headers on every answer and preflight answers (OPTIONS)
                 on; off by default, as a gateway that a web view's cross-origin request fails on.
  GET  /_requests  every request so far (control calls excluded), as a JSON list of
                   {"method", "path", "query", "headers": {name: value}, "body_b64"}; a WebSocket
                   session adds "ws_received": the text frames it got, in order
  POST /_reset     defaults back, log cleared

Once listening it prints "PORT N" as the first line on standard output. With --exit-on-stdin-eof it
stops when its standard input closes.
"""

import argparse
import base64
import hashlib
import json
import math
import struct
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


WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def tone_b64(ms, sr):
    n = int(sr * ms / 1000)
    pcm = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / sr))) for i in range(n))
    return base64.b64encode(pcm).decode()


def ws_default():
    return {"route": "ws", "close": False, "frames": [
        "not json", {"type": "hello"},
        {"type": "sentence", "index": 0, "text": "第一句。", "sr": 24000, "tone_ms": 300},
        {"type": "sentence", "index": 1, "text": "第二句。", "sr": 24000, "tone_ms": 300},
        {"type": "done"}]}


DEFAULTS["ws"] = ws_default()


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

    def end_headers(self):
        if getattr(self.server, "cors", False):
            self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()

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
                srv.cors = False
            return self._send(200, "application/json", b"{}")
        if url.path == "/_cors":
            with srv.lock:
                srv.cors = bool(json.loads(body).get("on"))
            return self._send(200, "application/json", b"{}")
        if self.command == "OPTIONS":
            with srv.lock:
                srv.log.append({"method": "OPTIONS", "path": url.path, "query": url.query,
                                "headers": {k: v for k, v in self.headers.items()}, "body_b64": ""})
            if not srv.cors:
                return self._send(404, "text/plain", b"not found\n")
            self.send_response(204)
            self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
            self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
            self.send_header("Access-Control-Max-Age", "0")
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if url.path.endswith("/ws/tts") and self.headers.get("Upgrade", "").lower() == "websocket":
            return self._websocket(url)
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

    # ---- WebSocket (RFC 6455): masked frames from the page, plain text frames back

    def _ws_send(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        self.wfile.write(head + payload)
        self.wfile.flush()

    def _ws_read(self):
        """One whole message: (opcode, payload), continuation frames joined; None at the end."""
        opcode, data = None, b""
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return None
            fin, op = head[0] & 0x80, head[0] & 0x0F
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.rfile.read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            if op == 9:
                self._ws_send(10, payload)
                continue
            if op >= 8:
                return (op, payload)
            if op != 0:
                opcode = op
            data += payload
            if fin:
                return (opcode, data)

    def _websocket(self, url):
        srv = self.server
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        entry = {"method": "GET", "path": url.path, "query": url.query,
                 "headers": {k: v for k, v in self.headers.items()}, "body_b64": "", "ws_received": []}
        with srv.lock:
            srv.log.append(entry)
            spec = srv.scripts.get("ws") or ws_default()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        try:
            while True:
                msg = self._ws_read()
                if msg is None or msg[0] == 8:
                    if msg is not None:
                        self._ws_send(8, msg[1][:2])
                    return
                text = msg[1].decode("utf-8", "replace")
                with srv.lock:
                    entry["ws_received"].append(text)
                try:
                    flush = json.loads(text).get("type") == "flush"
                except (ValueError, AttributeError):
                    flush = False
                if not flush:
                    continue
                for frame in spec.get("frames", []):
                    if isinstance(frame, dict) and frame.get("type") == "sentence" and "tone_ms" in frame:
                        frame = dict(frame)
                        frame["audio_b64"] = tone_b64(frame.pop("tone_ms"), frame.get("sr") or 24000)
                    out = frame if isinstance(frame, str) else json.dumps(frame, ensure_ascii=False)
                    self._ws_send(1, out.encode())
                if spec.get("close"):
                    self._ws_send(8, struct.pack(">H", 1000))
                    return
        except (BrokenPipeError, ConnectionResetError, struct.error):
            return

    do_GET = _handle
    do_POST = _handle
    do_OPTIONS = _handle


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
    srv.cors = False
    if args.exit_on_stdin_eof:
        stdin_watch.exit_when_stdin_closes()
    print(f"PORT {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

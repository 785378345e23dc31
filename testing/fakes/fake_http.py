"""HTTP plumbing shared by the fakes: streamed text split into pieces, request bodies (chunked or not), chunked writes, noticing a
client that left, the peer proof of a harness server, and the loopback server with its start-up
line ("PORT N" first on standard output, SIGTERM ends it at once, --exit-on-stdin-eof through
stdin_watch)."""

import hashlib
import hmac
import ipaddress
import json
import os
import select
import signal
import socket
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import stdin_watch


def wire_json(value):
    """value as JSON text, its characters as they are; a string holding half of a surrogate pair
    (which UTF-8 cannot carry) makes the whole text ASCII, that half written as its escape
    ("\\ud83d"), as a service written in another language sends it."""
    text = json.dumps(value, ensure_ascii=False)
    try:
        text.encode()
        return text
    except UnicodeEncodeError:
        return json.dumps(value)


def split_text(text, n):
    """Splits text into n pieces of nearly equal length (by characters)."""
    n = max(1, int(n))
    if not text:
        return []
    size = max(1, -(-len(text) // n))
    return [text[i:i + size] for i in range(0, len(text), size)]


def read_body(handler):
    """The request body of a BaseHTTPRequestHandler, chunked or with a Content-Length."""
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        data = b""
        while True:
            size = int(handler.rfile.readline().strip().split(b";")[0], 16)
            if size == 0:
                handler.rfile.readline()
                return data
            data += handler.rfile.read(size)
            handler.rfile.readline()
    n = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(n) if n > 0 else b""


def write_chunk(wfile, data):
    """One piece of a chunked body (an empty one ends it)."""
    data = data.encode() if isinstance(data, str) else data
    wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
    wfile.flush()


def client_gone(connection, timeout):
    """Waits up to timeout seconds; true when the client closed its side."""
    try:
        r, _, _ = select.select([connection], [], [], timeout)
        if r:
            return connection.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True
    return False


def peer_proof(handler, token):
    """A harness server's answer to the proof challenge of handler's request (its "challenge" query
    parameter), for the address and port the request reached, as docs/server.md ("Authentication")
    computes it: hex HMAC-SHA256(token, "vyx peer proof\n" + "IP:PORT" or "[IPv6]:PORT" + "\n" +
    challenge); None for a challenge that is not 32 to 256 hex characters."""
    query = handler.path.partition("?")[2]
    challenge = urllib.parse.parse_qs(query).get("challenge", [""])[0]
    if not 32 <= len(challenge) <= 256 or any(c not in "0123456789abcdefABCDEF" for c in challenge):
        return None
    host, port = handler.connection.getsockname()[:2]
    ip = ipaddress.ip_address(host)
    if ip.version == 6 and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    address = ("[%s]:%d" if ip.version == 6 else "%s:%d") % (ip, port)
    return hmac.new(token.encode(), ("vyx peer proof\n%s\n%s" % (address, challenge)).encode(), hashlib.sha256).hexdigest()


class FakeHandler(BaseHTTPRequestHandler):
    """HTTP/1.1, quiet (tests read the fakes' request logs instead), with the helpers above."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    @staticmethod
    def json_text(value):
        return json.dumps(value)

    def read_body(self):
        return read_body(self)

    def write_chunk(self, data):
        write_chunk(self.wfile, data)

    def client_gone(self, timeout=0.0):
        return client_gone(self.connection, timeout)

    def hang(self, limit_seconds):
        """Sends nothing more until the client leaves (at most the limit), then drops the connection."""
        deadline = time.monotonic() + limit_seconds
        while time.monotonic() < deadline and not self.client_gone(0.05):
            pass
        self.close_connection = True

    def break_off(self):
        """Ends the connection inside the answer's body: the client sees a broken stream."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send_bytes(self, status, body, content_type="application/json", extra_headers=None):
        """A whole answer: JSON values through json_text, texts as UTF-8; 204 without a body."""
        if isinstance(body, (dict, list)):
            body = self.json_text(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if status != 204:
            self.wfile.write(body)
        self.wfile.flush()


class LoopbackServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def serve(handler_class, port, exit_on_stdin_eof, ready_file=""):
    """Listens on 127.0.0.1:port, reports the port and serves until killed."""
    if exit_on_stdin_eof:
        stdin_watch.exit_when_stdin_closes()
    server = LoopbackServer(("127.0.0.1", port), handler_class)
    port = server.server_address[1]
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if ready_file:
        tmp = ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, ready_file)
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass

#!/usr/bin/python3
"""A stand-in for the `vyxh` executable as the desktop runs it: `--version` and `server`.

`fake_vyxh.py server -addr HOST:PORT -data DIR [-token T]` behaves as `vyxh server` does towards
the desktop: it reads or creates DIR/token (48 lower-case hex characters, mode 0600), prints the
start banner on standard output (its "   令牌: DIR/token" line is a token line), listens on the
address, answers GET /v1/health with 200 {"status":"ok"} only with "Authorization: Bearer TOKEN"
(else 401 with the server's error body) and GET /v1/health/proof?challenge=C with the server's
proof for the address the request reached (fake_http.peer_proof), answers other paths 404, and on
SIGTERM or SIGINT prints "vyxh server 已停止" and exits 0.

Knobs, from the environment (the desktop passes its environment on):
  FAKE_VYXH_DELAY_MS   wait this long before writing the token file and listening
  FAKE_VYXH_MODE       "exit": exit 3 right after the banner; "unhealthy": health and proof answer 503;
                       "ignore-term": SIGTERM is ignored (SIGKILL still ends it)
  FAKE_VYXH_STOP_MS    how long it takes to stop after SIGTERM (a server that saves its turns
                       first); 0 by default
  FAKE_VYXH_ENV_FILE   write the environment as a JSON object to this path at start
  FAKE_VYXH_STDOUT     extra text printed on standard output after the banner (no newline added)
"""
import http.server
import json
import os
import secrets
import signal
import sys
import threading
import time

import fake_http

VERSION = "0.0.0-fake"


def version():
    print("vyx-harness " + VERSION)
    print("配置文件: " + os.path.join(os.environ.get("VYX_HOME", ""), "settings.json"))
    return 0


def load_or_create_token(path):
    try:
        with open(path) as f:
            text = f.read().strip()
        if text:
            return text
    except FileNotFoundError:
        pass
    token = secrets.token_hex(24)
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(token)
    os.replace(tmp, path)
    return token


def serve(args):
    opts = {"-addr": "127.0.0.1:7400", "-data": "", "-token": ""}
    i = 0
    while i < len(args):
        if args[i] in opts and i + 1 < len(args):
            opts[args[i]] = args[i + 1]
            i += 2
        else:
            print("用法: vyxh server [-addr 127.0.0.1:7400] [-data 目录] [-token 令牌]", file=sys.stderr)
            return 2
    mode = os.environ.get("FAKE_VYXH_MODE", "")
    env_file = os.environ.get("FAKE_VYXH_ENV_FILE")
    if env_file:
        with open(env_file, "w") as f:
            json.dump(dict(os.environ), f)
    if mode == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    delay = int(os.environ.get("FAKE_VYXH_DELAY_MS", "0"))
    if delay:
        time.sleep(delay / 1000)

    data = opts["-data"]
    os.makedirs(data, exist_ok=True)
    token_path = os.path.join(data, "token")
    token = opts["-token"] or load_or_create_token(token_path)
    addr = opts["-addr"]
    print("🚀 vyxh server 已启动: http://%s/v1/responses" % addr)
    if not opts["-token"]:
        print("   令牌: %s" % token_path)
    print("   数据: %s(会话/存档/快照)" % data)
    print("   接入: OpenAI Responses 形状,ORS 2026-04-24 合规;vyxh 扩展见 docs/server.md")
    sys.stdout.write(os.environ.get("FAKE_VYXH_STDOUT", ""))
    sys.stdout.flush()
    if mode == "exit":
        return 3

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, status, body):
            raw = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(raw)))
            self.end_headers()
            self.wfile.write(raw)

        def do_GET(self):
            path = self.path.partition("?")[0]
            if path == "/v1/health/proof":
                proof = fake_http.peer_proof(self, token)
                if mode == "unhealthy":
                    self.answer(503, {"status": "starting"})
                elif proof is None:
                    self.answer(400, {"error": {"type": "invalid_request", "code": None,
                                                "message": "challenge must be 32 to 256 hex characters",
                                                "param": "challenge"}})
                else:
                    self.answer(200, {"proof": proof})
            elif self.path != "/v1/health":
                self.answer(404, {"error": "not found"})
            elif self.headers.get("Authorization", "") != "Bearer " + token:
                self.answer(401, {"error": {"type": "invalid_request", "code": None,
                                            "message": "missing or invalid bearer token", "param": None}})
            elif mode == "unhealthy":
                self.answer(503, {"status": "starting"})
            else:
                self.answer(200, {"status": "ok"})

    host, _, port = addr.rpartition(":")
    try:
        server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    except OSError as e:
        print("错误: " + str(e), file=sys.stderr)
        return 1

    stop_ms = int(os.environ.get("FAKE_VYXH_STOP_MS", "0"))

    def stop(*_):
        def shut():
            time.sleep(stop_ms / 1000)
            server.shutdown()
        threading.Thread(target=shut, daemon=True).start()

    if mode != "ignore-term":
        signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever()
    print("vyxh server 已停止", flush=True)
    return 0


def main():
    args = sys.argv[1:]
    if args and args[0] in ("--version", "version", "-version"):
        return version()
    if args and args[0] == "server":
        return serve(args[1:])
    print("fake_vyxh: only --version and server are known", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

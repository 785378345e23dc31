#!/usr/bin/python3
"""vyxh server as a process: flags and usage, the banner and the token file, the bearer guard and
the router's own answers, the access lines, HTTPS, a busy port, the stop on SIGTERM, many
conversations under a low limit of open files, large bodies at once under a limit of address
space, and a conversation that cannot be built."""
import http.client
import json
import os
import re
import resource
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import time

from vyxh_process import GUARD, VYXH, ProviderTest, main

USAGE = ("用法: vyxh server [-addr 127.0.0.1:7400] [-data 目录] [-token 令牌] "
         "[-tls-cert 证书 -tls-key 私钥]\n")
# A low limit of open files for the server, and more conversations than it could keep open.
FILE_LIMIT = 256
MANY_CONVERSATIONS = 300
# 60 MB bodies at once, more than the server keeps in memory together.
LARGE_BODIES = 30
# The pieces in which a large body is sent (Server.request).
UPLOAD_PIECE = 1 << 20
# Uploads that announce 64 MiB each: together the 256 MiB that bodies may hold in memory.
STALLED_UPLOADS = 4
UNAUTHORIZED = (b'{"error":{"type":"invalid_request","code":null,'
                b'"message":"missing or invalid bearer token","param":null}}\n')


class Server:
    """A running `vyxh server`, by default on any free port (-addr 127.0.0.1:0), which its banner
    names once it listens; its standard output and error are read after it ends."""

    def __init__(self, test, *flags, data=None, preexec_fn=None, prefix=(), exe=VYXH, addr="127.0.0.1:0", **env):
        """prefix: a command that vyxh runs through (another user's, say)."""
        self.data = data or os.path.join(test.tmp, "data")
        # Standard error goes to a file: the pipe of standard output is read line by line first.
        self.stderr = tempfile.TemporaryFile(dir=test.tmp)
        self.proc = subprocess.Popen(
            [*prefix, exe, "server", "-addr", addr, "-data", self.data, *flags],
            cwd=test.work, env=test.env(**env), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=self.stderr, preexec_fn=preexec_fn)
        test.addCleanup(self.kill)
        self.banner = [self.proc.stdout.readline().decode() for _ in range(3)]
        m = re.fullmatch(r"🚀 vyxh server 已启动: https?://127\.0\.0\.1:(\d+)/v1/responses\n", self.banner[0])
        if not m:
            self.stderr.seek(0)
            raise RuntimeError("vyxh server did not start: %r %r" % (self.banner, self.stderr.read()))
        self.port = int(m.group(1))

    def token(self):
        with open(os.path.join(self.data, "token")) as f:
            return f.read()

    def request(self, method, path, auth=None, body=None, timeout=GUARD):
        """A large body goes in pieces, each within timeout: a server that reads on slowly (many
        uploads at once on a busy machine) is waited for, one that stops reading is not."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {} if auth is None else {"Authorization": auth}
            if isinstance(body, bytes) and len(body) > UPLOAD_PIECE:
                headers["Content-Length"] = str(len(body))
                whole = memoryview(body)
                body = (whole[i:i + UPLOAD_PIECE] for i in range(0, len(body), UPLOAD_PIECE))
            conn.request(method, path, body=body, headers=headers)
            r = conn.getresponse()
            return r, r.read()
        finally:
            conn.close()

    def stop(self, *signals):
        for s in signals or (signal.SIGTERM,):
            self.proc.send_signal(s)
        out = self.proc.stdout.read().decode()
        self.proc.wait(timeout=GUARD)
        self.stderr.seek(0)
        return self.proc.returncode, "".join(self.banner) + out, self.stderr.read().decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=GUARD)
        self.proc.stdout.close()
        self.stderr.close()


class ServerTest(ProviderTest):
    def test_guard_router_and_health(self):
        srv = Server(self)
        token = srv.token()
        self.assertRegex(token, r"^[0-9a-f]{48}$")
        mode = stat.S_IMODE(os.stat(os.path.join(srv.data, "token")).st_mode)
        self.assertEqual(mode, 0o600)
        # (A space after the token cannot cross the wire: HTTP drops it from the field value. The
        # router's unit test covers it.)
        for auth, status in ((None, 401), ("bearer " + token, 401), ("Bearer  " + token, 401),
                             ("Bearer " + token[:-1], 401), ("Bearer " + token + "0", 401),
                             ("Bearer " + token, 200)):
            r, body = srv.request("GET", "/v1/health", auth)
            self.assertEqual(r.status, status, auth)
            self.assertEqual(r.getheader("Content-Type"), "application/json")
            self.assertEqual(body, b'{"status":"ok"}\n' if status == 200 else UNAUTHORIZED)
        for auth in (None, "Bearer " + token):
            r, body = srv.request("GET", "/v1/agent/cluster", auth)
            self.assertEqual(r.status, 404)
            self.assertTrue(r.getheader("Content-Type").startswith("text/plain"))
        r, body = srv.request("PUT", "/v1/health", None, b"{}")
        self.assertEqual(r.status, 405)
        self.assertEqual(r.getheader("Allow"), "GET")
        code, out, err = srv.stop()
        self.assertEqual(code, 0, err)
        self.assertTrue(out.endswith("vyxh server 已停止\n"), out)
        self.assertNotIn(token, out + err)

    def test_banner_and_access_lines(self):
        # A port given is shown as given. The test holds it until the server takes it: sockets that
        # allow reuse share a port while at most one listens, and no other program is handed it.
        with socket.socket() as held:
            held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            held.bind(("127.0.0.1", 0))
            port = held.getsockname()[1]
            srv = Server(self, addr=f"127.0.0.1:{port}", VYX_SERVER_ACCESS_LOG="0")
        self.assertEqual(srv.banner, [
            f"🚀 vyxh server 已启动: http://127.0.0.1:{port}/v1/responses\n",
            f"   令牌: {srv.data}/token\n",
            f"   数据: {srv.data}(会话/存档/快照)\n"])
        srv.request("GET", "/v1/agent/nothing/a%2Fb%1B?x=1")
        srv.request("GET", "/v1/health", "Bearer " + srv.token())
        code, out, err = srv.stop()
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines()[3],
                         "   接入: OpenAI Responses 形状,ORS 2026-04-24 合规;vyxh 扩展见 docs/server.md")
        line = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d server: %s %s %d (\d+ms|\d+\.\d+s|0s) 127\.0\.0\.1:\d+"
        # A line is written once its answer is sent, so the client may already have the next
        # answer by then: the two lines come in either order.
        lines = sorted(err.splitlines(), key=lambda l: " /v1/health " in l)
        self.assertEqual(len(lines), 2, err)
        self.assertRegex(lines[0], line % ("GET", re.escape("/v1/agent/nothing/a%2Fb%1B"), 404))
        self.assertRegex(lines[1], line % ("GET", "/v1/health", 200))

        for value in ("Off", "OFF"):
            srv = Server(self, VYX_SERVER_ACCESS_LOG=value)
            srv.request("GET", "/v1/health", "Bearer " + srv.token())
            code, out, err = srv.stop()
            self.assertEqual((code, err), (0, ""))

    def test_token_flag(self):
        srv = Server(self, "-token", "secret-token")
        self.assertEqual(srv.banner[1], f"   数据: {srv.data}(会话/存档/快照)\n")
        r, _ = srv.request("GET", "/v1/health", "Bearer secret-token")
        self.assertEqual(r.status, 200)
        code, out, err = srv.stop()
        self.assertEqual(code, 0)
        self.assertNotIn("令牌", out)
        self.assertNotIn("secret-token", out + err)
        self.assertFalse(os.path.exists(os.path.join(srv.data, "token")))

    def test_usage_errors(self):
        data = os.path.join(self.tmp, "data")
        r = self.run_vyxh("server", "-data", data, "-tls-key", "k.pem")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "错误: -tls-cert 与 -tls-key 必须成对使用\n")
        self.assertFalse(os.path.exists(data))
        r = self.run_vyxh("server", "-data", data, "extra")
        self.assertEqual((r.returncode, r.stderr), (2, USAGE))
        self.assertFalse(os.path.exists(data))
        r = self.run_vyxh("server", "-bogus")
        self.assertEqual(r.returncode, 2)
        self.assertIn("flag provided but not defined: -bogus", r.stderr)
        r = self.run_vyxh("server", "-h")
        self.assertEqual(r.returncode, 0)
        for text in ("监听地址(默认仅环回)", "数据目录(默认 ~/.vyx/server)", "TLS 私钥 PEM(启用 HTTPS)"):
            self.assertIn(text, r.stderr)

    def test_busy_port_and_bad_address_never_say_started(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            r = self.run_vyxh("server", "-addr", f"127.0.0.1:{port}", "-data",
                              os.path.join(self.tmp, "data"))
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, f"错误: listen 127.0.0.1:{port}: bind: Address already in use\n")
        r = self.run_vyxh("server", "-addr", "127.0.0.1", "-data", os.path.join(self.tmp, "data"))
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertTrue(r.stderr.startswith("错误: listen address 127.0.0.1"), r.stderr)

    def test_https(self):
        cert = os.path.join(self.tmp, "cert.pem")
        key = os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=GUARD)
        srv = Server(self, "-tls-cert", cert, "-tls-key", key, "-token", "t")
        self.assertEqual(srv.banner[0],
                         f"🚀 vyxh server 已启动: https://127.0.0.1:{srv.port}/v1/responses\n")
        r = subprocess.run(["curl", "-sS", "--cacert", cert, "-H", "Authorization: Bearer t",
                            f"https://127.0.0.1:{srv.port}/v1/health"],
                           capture_output=True, text=True, timeout=GUARD)
        self.assertEqual((r.returncode, r.stdout), (0, '{"status":"ok"}\n'), r.stderr)
        ctx = ssl.create_default_context(cafile=cert)
        conn = http.client.HTTPSConnection("127.0.0.1", srv.port, context=ctx, timeout=GUARD)
        conn.request("GET", "/v1/health")
        self.assertEqual(conn.getresponse().status, 401)
        conn.close()
        self.assertEqual(srv.stop()[0], 0)

    def test_many_conversations_under_a_low_descriptor_limit(self):
        def low_limit():  # both limits: the server raises its soft limit to the hard one
            resource.setrlimit(resource.RLIMIT_NOFILE, (FILE_LIMIT, FILE_LIMIT))

        srv = Server(self, preexec_fn=low_limit, VYX_SERVER_ACCESS_LOG="off")
        auth = "Bearer " + srv.token()

        def call(method, path, body=None):
            r, data = srv.request(method, path, auth, None if body is None else json.dumps(body))
            return r.status, json.loads(data)

        self.provider.script([{"content": "the word is tangerine"}])
        status, first = call("POST", "/v1/responses", {"input": "remember a word"})
        self.assertEqual(status, 200, first)
        for i in range(MANY_CONVERSATIONS):
            status, r = call("POST", "/v1/responses", {"input": f"conversation {i}"})
            self.assertEqual((status, r.get("status")), (200, "completed"), f"conversation {i}: {r}")
        self.assertLess(len(os.listdir(f"/proc/{srv.proc.pid}/fd")), FILE_LIMIT // 2,
                        "idle conversations give their descriptors back")
        status, listed = call("GET", "/v1/conversations")
        self.assertEqual(status, 200, listed)
        self.assertEqual(len(listed["data"]), MANY_CONVERSATIONS + 1)
        # The first conversation, unloaded long ago, goes on with its whole history.
        self.provider.script([{"content": "tangerine"}])
        status, again = call("POST", "/v1/responses", {"input": "which word?", "previous_response_id": first["id"]})
        self.assertEqual((status, again.get("status")), (200, "completed"), again)
        sent = json.dumps(self.provider.requests()[-1]["body"]["messages"], ensure_ascii=False)
        self.assertIn("remember a word", sent)
        self.assertIn("the word is tangerine", sent)
        self.assertEqual(srv.stop()[0], 0)

    def test_large_bodies_at_once_under_an_address_space_limit(self):
        def two_gigabytes():
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

        srv = Server(self, preexec_fn=two_gigabytes, VYX_SERVER_ACCESS_LOG="off")
        auth = "Bearer " + srv.token()
        # Read whole and decoded, then refused: no conversation has that id.
        body = (b'{"previous_response_id":"resp_0123456789abcdef_0001","input":"' + b"x" * (60 << 20) + b'"}')
        statuses = []

        def post():
            try:
                # Four bodies decoded at once take a minute and more on a busy machine's two cores.
                r, _ = srv.request("POST", "/v1/responses", auth, body, timeout=3 * GUARD)
                statuses.append(r.status)
            except OSError as e:
                statuses.append(repr(e))

        posts = [threading.Thread(target=post) for _ in range(LARGE_BODIES)]
        for t in posts:
            t.start()
        for t in posts:
            t.join(GUARD)
        self.assertIsNone(srv.proc.poll(), "the server lives")
        self.assertEqual(len(statuses), LARGE_BODIES)
        # Each is answered: read and refused, or over the budget of bodies in memory.
        self.assertEqual(set(statuses) - {404, 503}, set(), statuses)
        self.assertIn(404, statuses)
        r, _ = srv.request("GET", "/v1/health", auth)
        self.assertEqual(r.status, 200)
        self.assertEqual(srv.stop()[0], 0)

    def test_stalled_uploads_leave_room_for_a_small_turn(self):
        srv = Server(self, VYX_SERVER_ACCESS_LOG="off")
        auth = "Bearer " + srv.token()
        # Together they announce the whole memory budget of bodies, then send a byte and stall.
        for _ in range(STALLED_UPLOADS):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=GUARD)
            self.addCleanup(s.close)
            s.sendall(f"POST /v1/responses HTTP/1.1\r\nHost: t\r\nAuthorization: {auth}\r\n"
                      f"Content-Length: {64 << 20}\r\n\r\n{{".encode())
        self.provider.script([{"content": "still answered"}])
        r, data = srv.request("POST", "/v1/responses", auth, json.dumps({"input": "hi"}))
        self.assertEqual((r.status, json.loads(data).get("status")), (200, "completed"), data)
        self.assertEqual(srv.stop()[0], 0)

    def test_a_conversation_that_cannot_be_built_is_not_left_behind(self):
        self.write_settings('{"providers": ')  # no settings to build a conversation with
        srv = Server(self, VYX_SERVER_ACCESS_LOG="off", OPENAI_BASE_URL=self.provider.base + "/v1")
        auth = "Bearer " + srv.token()
        r, data = srv.request("POST", "/v1/responses", auth, json.dumps({"input": "hello"}))
        self.assertEqual(r.status, 500, data)
        self.assertTrue(json.loads(data)["error"]["message"].startswith("create session: "), data)
        r, data = srv.request("GET", "/v1/conversations", auth)
        self.assertEqual((r.status, json.loads(data)["data"]), (200, []))
        self.assertEqual(os.listdir(os.path.join(srv.data, "conversations")), [])
        self.assertEqual(srv.stop()[0], 0)

    def test_a_refused_start_leaves_no_data_folder(self):
        held = socket.socket()
        self.addCleanup(held.close)
        held.bind(("127.0.0.1", 0))
        held.listen()
        for addr in ("127.0.0.1:%d" % held.getsockname()[1], "no-such-host.invalid:7400"):
            data = os.path.join(self.tmp, "new", "parents", "data")
            r = self.run_vyxh("server", "-addr", addr, "-data", data)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertTrue(r.stderr.startswith("错误: listen "), r.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.tmp, "new")), addr)
        # A folder that was there keeps what it held.
        data = os.path.join(self.tmp, "kept")
        os.makedirs(os.path.join(data, "conversations"))
        r = self.run_vyxh("server", "-addr", "127.0.0.1:%d" % held.getsockname()[1], "-data", data)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(sorted(os.listdir(data)), ["conversations", "token"])

    def test_a_tidy_up_of_the_data_folder_lets_no_second_server_in(self):
        first = Server(self, VYX_SERVER_ACCESS_LOG="off")
        # What a user tidying a folder removes, as stale ones stay after a crash; then the same
        # folder by its name and by a second one.
        for folder, _, files in os.walk(first.data):
            for name in files:
                if name.endswith(".lock"):
                    os.unlink(os.path.join(folder, name))
        other = os.path.join(self.tmp, "other-name")
        os.symlink(first.data, other)
        for data in (first.data, other):
            r = self.run_vyxh("server", "-addr", "127.0.0.1:0", "-data", data)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(r.stderr, f"错误: 数据目录 {os.path.realpath(first.data)} 正由另一个 vyxh server 使用\n")
        # A server killed leaves nothing to tidy, and the next one starts.
        first.kill()
        self.assertEqual(sorted(os.listdir(first.data)), ["conversations", "token"])
        second = Server(self, VYX_SERVER_ACCESS_LOG="off")
        self.assertEqual(second.stop()[0], 0)
        # An older build's server holds the lock file it made: a start beside it is refused.
        lock = os.path.join(first.data, "server.lock")
        holder = subprocess.Popen(["flock", "-x", lock, "sleep", "60"])
        self.addCleanup(lambda: holder.poll() is None and (holder.kill(), holder.wait()))
        deadline = time.monotonic() + GUARD
        while subprocess.run(["flock", "-n", lock, "true"]).returncode == 0:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        r = self.run_vyxh("server", "-addr", "127.0.0.1:0", "-data", first.data)
        self.assertEqual(r.returncode, 1, r.stderr)

    def test_started_ignoring_interrupts_it_still_stops_a_turns_command(self):
        # As a script starts a program in the background ("vyxh server &"): SIGINT and SIGQUIT
        # ignored. The command of a turn still starts with SIGINT, which stops it, at its default.
        def ignoring():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGQUIT, signal.SIG_IGN)
        srv = Server(self, preexec_fn=ignoring, VYX_SERVER_ACCESS_LOG="off")
        auth = "Bearer " + srv.token()
        command = json.dumps({"command": "touch running; sleep 60"})
        self.provider.script([{"tool_calls": [{"id": "c1", "name": "bash", "arguments": command}]},
                              {"content": "not reached"}])
        r, body = srv.request("POST", "/v1/responses", auth, json.dumps(
            {"input": "wait", "background": True, "vyx:session": {"workspace": self.work}}))
        self.assertEqual(r.status, 200, body)
        queued = json.loads(body)
        deadline = time.monotonic() + GUARD
        while not os.path.exists(os.path.join(self.work, "running")):
            self.assertLess(time.monotonic(), deadline, "the command never ran")
            time.sleep(0.05)
        r, body = srv.request("POST", "/v1/responses/%s/cancel" % queued["id"], auth)
        self.assertEqual((r.status, json.loads(body).get("status")), (200, "cancelled"), body)
        self.assertEqual(srv.stop()[0], 0)

    def test_term_during_a_streamed_turn_stops_it_and_saves_what_it_holds(self):
        srv = Server(self, VYX_SERVER_ACCESS_LOG="off")
        auth = "Bearer " + srv.token()
        # Far longer than the server would wait for a turn at its stop: only stopping the turn
        # saves it.
        self.provider.script([{"content_deltas": ["piece %d " % i for i in range(400)], "delay_ms": 100}])
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=GUARD)
        conn.request("POST", "/v1/responses", body=json.dumps({"input": "tell a long story", "stream": True}),
                     headers={"Authorization": auth, "Content-Type": "application/json"})
        stream = conn.getresponse()
        self.assertEqual(stream.status, 200)
        lines, pieces = [], 0
        while pieces < 5:  # the answer is on its way
            line = stream.readline().decode()
            self.assertTrue(line, "the stream ended early: %r" % lines)
            lines.append(line)
            pieces += line.startswith("event: response.output_text.delta")
        srv.proc.send_signal(signal.SIGTERM)
        rest = stream.read().decode()
        conn.close()
        code, out, err = srv.stop()
        self.assertEqual(code, 0, err)
        events = [line[len("event: "):].strip() for line in rest.splitlines() if line.startswith("event: ")]
        self.assertEqual(events[-1:], ["response.failed"], rest[-2000:])
        self.assertTrue(rest.endswith("data: [DONE]\n\n"), rest[-500:])
        final = json.loads([line for line in rest.splitlines() if line.startswith("data: {")][-1][len("data: "):])
        self.assertEqual(final["response"]["status"], "cancelled")

        again = Server(self, data=srv.data, VYX_SERVER_ACCESS_LOG="off")
        r, body = again.request("GET", "/v1/responses/" + final["response"]["id"], auth)
        self.assertEqual((r.status, json.loads(body)["status"]), (200, "cancelled"), body)
        r, body = again.request("GET", "/v1/conversations/%s/items" % final["response"]["vyx:session_id"], auth)
        items = [m for m in json.loads(body)["data"] if m["role"] != "system"]
        self.assertEqual([m["role"] for m in items], ["user", "assistant"], items)
        self.assertEqual(items[0]["content"], "tell a long story")
        self.assertTrue(items[1]["content"].startswith("piece 0 piece 1 piece 2 "), items[1])
        self.assertIn("[interrupted:", items[1]["content"])
        self.assertEqual(again.stop()[0], 0)

    def test_second_signal_while_stopping_is_absorbed(self):
        srv = Server(self)
        code, out, err = srv.stop(signal.SIGINT, signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertTrue(out.endswith("vyxh server 已停止\n"), out)


if __name__ == "__main__":
    main()

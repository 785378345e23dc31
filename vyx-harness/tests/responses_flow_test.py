#!/usr/bin/python3
"""`vyxh server` as a process, driven with curl and Python's http.client against the fake
provider: the streamed event order of a turn that reads a file, clients that leave, two turns at
once, pauses resumed by the next request, background turns with a signed webhook, the response
and conversation routes, the server's slash commands and the compact route."""
import base64
import hashlib
import hmac
import http.client
import http.server
import json
import os
import socket
import subprocess
import threading
import time

from responses_test import post, read_events
from server_test import Server
from vyxh_process import GUARD, ProviderTest, main

ASK = {"tool_calls": [{"id": "call_q", "name": "ask_user_question",
                       "arguments": json.dumps({"questions": [{"id": "a", "question": "Colour?"}]})}]}
PAUSED = ("this session is paused awaiting interaction; submit vyx:input_result (or "
          "function_call_output) items as input")
PAUSED_MIXED = "session is paused; new input must only contain vyx:input_result / function_call_output items"
SKILL_USAGE = "用法: /skill <一句话用途描述>（将在工作区创建技能并自动生效）"


def call(srv, method, path, body=None):
    """(status, parsed body or None) of one request with the token."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=GUARD)
    headers = {"Authorization": "Bearer " + srv.token()}
    if body is not None:
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, (json.loads(data) if data else None)


def curl_stream(srv, body):
    """The events of a streamed create read by curl, and whether the closing line came."""
    r = subprocess.run(["curl", "-sS", "-N", "-H", "Authorization: Bearer " + srv.token(),
                        "-H", "Content-Type: application/json", "-d", json.dumps(body),
                        f"http://127.0.0.1:{srv.port}/v1/responses"],
                       capture_output=True, timeout=GUARD, check=True)
    events, done = [], False
    for frame in r.stdout.decode().split("\n\n"):
        if frame == "data: [DONE]":
            done = True
        elif frame:
            head, data = frame.split("\n", 1)
            assert head.startswith("event: ") and data.startswith("data: "), frame
            events.append((head[7:], json.loads(data[6:])))
    return events, done


def until(check, what):
    """Polls check() until it gives a true value (a guard, not a timing)."""
    deadline = time.monotonic() + GUARD
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def folded(events):
    """Event types in order, repeats of one type folded, notices left out."""
    types = []
    for t, _ in events:
        if t != "vyx:notice" and (not types or types[-1] != t):
            types.append(t)
    return types


class Hook:
    """A webhook receiver on 127.0.0.1 that keeps every body and signature it gets."""

    def __init__(self, test):
        self.posts, self.cv = [], threading.Condition()
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with hook.cv:
                    hook.posts.append((body, self.headers.get("X-Vyx-Signature")))
                    hook.cv.notify_all()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.shutdown)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook"

    def wait(self, n):
        with self.cv:
            if not self.cv.wait_for(lambda: len(self.posts) >= n, timeout=GUARD):
                raise AssertionError("webhook not posted")
            return list(self.posts)


class ResponsesFlowTest(ProviderTest):
    def last_messages(self):
        return json.dumps(self.provider.requests()[-1]["body"]["messages"], ensure_ascii=False)

    def stop(self, srv):
        code, out, err = srv.stop()
        self.assertEqual(code, 0, err)

    def test_streamed_read_turn_event_order(self):
        srv = Server(self)
        with open(os.path.join(self.work, "notes.txt"), "w") as f:
            f.write("the notes\n")
        self.provider.script([
            {"reasoning": "thinking", "content": "let me look", "chunks": 2,
             "tool_calls": [{"id": "call_r", "name": "read",
                             "arguments_parts": ["{\"file_path\":", "\"notes.txt\"}"]}]},
            {"content": "done reading", "chunks": 2}])
        events, done = curl_stream(srv, {"input": "read it", "stream": True, "vyx_events": True,
                                         "vyx:session": {"workspace": self.work}})
        self.assertTrue(done)
        self.assertEqual(folded(events), [
            "response.created", "response.in_progress",
            "response.output_item.added", "response.reasoning_summary_part.added",
            "response.reasoning_summary_text.delta", "response.reasoning_summary_text.done",
            "response.reasoning_summary_part.done", "response.output_item.done",
            "response.output_item.added", "response.content_part.added", "response.output_text.delta",
            "vyx:tool_call.args_delta",
            "response.output_text.done", "response.content_part.done", "response.output_item.done",
            "vyx:tool_call.in_progress", "vyx:tool_call.completed", "response.output_item.done",
            "response.output_item.added", "response.content_part.added", "response.output_text.delta",
            "response.output_text.done", "response.content_part.done", "response.output_item.done",
            "response.completed"])
        seqs = [d["sequence_number"] for _, d in events]
        self.assertEqual(seqs, sorted(set(seqs)))
        for t, d in events:
            self.assertEqual(d["type"], t)
        self.assertEqual(events[2][1]["output_index"], 0)
        self.assertEqual(events[3][1]["summary_index"], 0)
        parts = [d["part"] for t, d in events if t == "response.content_part.added"]
        self.assertEqual(parts, [{"type": "output_text", "text": "", "annotations": []}] * 2)
        text_events = [d for t, d in events if t.startswith(("response.output_text", "response.content_part"))]
        self.assertTrue(text_events)
        for d in text_events:
            self.assertEqual(d["content_index"], 0)
        tool = [d for t, d in events if t == "vyx:tool_call.completed"]
        self.assertIn("the notes", tool[0]["detail"])
        final = events[-1][1]["response"]
        self.assertEqual(final["status"], "completed")
        self.assertEqual(final["output"][-1]["content"][0]["text"], "done reading")
        self.stop(srv)

    def test_clients_that_leave_cancel_the_turn(self):
        srv = Server(self)
        for stream in (True, False):
            with self.subTest(stream=stream):
                self.provider.script({"content": "a slow answer", "chunks": 2, "hang": True})
                conn, r = post(srv, {"input": "go", "stream": stream}, stream=True) if stream else \
                    (None, None)
                if stream:
                    sid = None
                    while True:  # leave once the first text arrives
                        line = r.readline().decode()
                        if '"vyx:session_id":"' in line and sid is None:
                            sid = line.split('"vyx:session_id":"')[1][:16]
                        if line.startswith("event: response.output_text.delta"):
                            break
                    conn.sock.shutdown(socket.SHUT_RDWR)
                    r.close()
                    conn.close()
                else:
                    before = set(self.conversations(srv))
                    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=GUARD)
                    body = json.dumps({"input": "go"}).encode()
                    sock.sendall(b"POST /v1/responses HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                 srv.token().encode() + b"\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
                    sid = until(lambda: (set(self.conversations(srv)) - before or {None}).pop(),
                                "the conversation")
                    until(lambda: call(srv, "GET", f"/v1/conversations/{sid}")[1]["running"], "the turn")
                    sock.close()
                rid = f"resp_{sid}_0001"
                snap = until(lambda: (lambda s: s[1] if s[0] == 200 and s[1]["status"] != "in_progress"
                                      else None)(call(srv, "GET", "/v1/responses/" + rid)), "the snapshot")
                self.assertEqual(snap["status"], "cancelled")
        self.stop(srv)

    def conversations(self, srv):
        return [c["id"] for c in call(srv, "GET", "/v1/conversations")[1]["data"]]

    def test_one_conflict_of_two_turns_and_store_false(self):
        srv = Server(self)
        self.provider.script([{"content": "one"}, {"content": "slow answer", "chunks": 5, "delay_ms": 200}])
        status, first = post(srv, {"input": "first"})
        self.assertEqual(status, 200)
        results = []
        threads = [threading.Thread(target=lambda: results.append(
            post(srv, {"input": "again", "previous_response_id": first["id"]}))) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(s for s, _ in results), [200, 409], results)

        self.provider.script({"content": "not kept"})
        status, loose = post(srv, {"input": "x", "store": False})
        self.assertEqual((status, loose["status"], loose["store"]), (200, "completed", False))
        self.assertEqual(call(srv, "GET", "/v1/responses/" + loose["id"])[0], 404)
        self.stop(srv)

    def test_question_pause_refusals_and_resume(self):
        srv = Server(self)
        self.provider.script([ASK, {"content": "blue it is"}])
        status, paused = post(srv, {"input": "ask me"})
        self.assertEqual(status, 200, paused)
        self.assertEqual(paused["status"], "incomplete")
        self.assertEqual(paused["incomplete_details"]["reason"], "vyx:input_required")
        request = paused["incomplete_details"]["vyx_requests"][0]
        self.assertEqual((request["call_id"], request["kind"]), ("call_q", "question"))
        answer = {"type": "vyx:input_result", "call_id": "call_q", "answers": {"a": "cobalt blue"}}
        for given, message in (
                ("a new message", PAUSED),
                ([answer, {"type": "message", "role": "user", "content": "and this"}], PAUSED_MIXED)):
            status, body = post(srv, {"input": given, "previous_response_id": paused["id"]})
            self.assertEqual(status, 400, given)
            self.assertEqual((body["error"]["message"], body["error"]["param"]), (message, "input"))
        status, state = call(srv, "GET", "/v1/conversations/" + paused["vyx:session_id"])
        self.assertTrue(state["paused"])
        status, done = post(srv, {"input": [answer], "previous_response_id": paused["id"]})
        self.assertEqual((status, done["status"]), (200, "completed"), done)
        self.assertEqual(done["output"][-1]["content"][0]["text"], "blue it is")
        self.assertIn("cobalt blue", self.last_messages())

        # Streamed: the pause is announced before the terminal event.
        self.provider.script(ASK)
        events, ended = curl_stream(srv, {"input": "ask again", "stream": True, "vyx_events": True,
                                          "previous_response_id": done["id"]})
        self.assertTrue(ended)
        self.assertEqual([t for t, _ in events[-2:]], ["vyx:input_required", "response.incomplete"])
        self.assertEqual(events[-2][1]["vyx_input"]["vyx_requests"][0]["call_id"], "call_q")
        self.stop(srv)

    def test_background_turns_and_the_webhook(self):
        hook = Hook(self)
        srv = Server(self, VYX_TURN_WEBHOOK_URL=hook.url, VYX_TURN_WEBHOOK_SECRET="s3cret")
        self.provider.script({"content": "later", "chunks": 3, "delay_ms": 300})
        status, queued = post(srv, {"input": "bg", "background": True})
        self.assertEqual((status, queued["status"], queued["background"]), (200, "queued", True))
        rid, sid = queued["id"], queued["vyx:session_id"]
        status, running = call(srv, "GET", "/v1/responses/" + rid)
        self.assertEqual((status, running["status"]), (200, "in_progress"))
        body, signature = hook.wait(1)[0]
        self.assertEqual(signature, "sha256=" + hmac.new(b"s3cret", body, hashlib.sha256).hexdigest())
        record = json.loads(body)
        self.assertEqual((record["type"], record["response_id"], record["status"], record["session_id"]),
                         ("turn.settled", rid, "completed", sid))
        status, snap = call(srv, "GET", "/v1/responses/" + rid)
        self.assertEqual((status, snap["status"]), (200, "completed"))
        self.assertEqual(snap["output"][0]["content"][0]["text"], "later")

        # A background usage error continuing 0001 is stored as 0002 and posted; 0003 follows 0001.
        status, failing = post(srv, {"input": "/skill", "background": True, "previous_response_id": rid})
        self.assertEqual((status, failing["id"]), (200, f"resp_{sid}_0002"))
        record = json.loads(hook.wait(2)[1][0])
        self.assertEqual((record["response_id"], record["status"]), (failing["id"], "failed"))
        status, failed = call(srv, "GET", "/v1/responses/" + failing["id"])
        self.assertEqual((status, failed["status"]), (200, "failed"))
        self.assertEqual(failed["error"]["message"], SKILL_USAGE)
        self.provider.script({"content": "three"})
        status, third = post(srv, {"input": "go on", "previous_response_id": rid})
        self.assertEqual((status, third["id"]), (200, f"resp_{sid}_0003"), third)
        self.assertEqual(call(srv, "GET", "/v1/responses/" + failing["id"])[1]["status"], "failed")
        self.stop(srv)

    def test_response_and_conversation_routes(self):
        srv = Server(self)
        self.provider.script({"content": "answer", "usage": {"prompt_tokens": 11, "completion_tokens": 3},
                              "usage_always": True})
        status, a = post(srv, {"input": "hi", "vyx:session": {"policy": "off", "host_context": "ctx"}})
        self.assertEqual(status, 200)
        rid, sid = a["id"], a["vyx:session_id"]

        # Cancel: a finished turn answers its snapshot; a running one without store a bare answer.
        self.assertEqual(call(srv, "POST", f"/v1/responses/{rid}/cancel"), (200, a))
        for method, path, status, message in (
                ("POST", f"/v1/responses/resp_{sid}_0009/cancel", 404,
                 "response id is not the current turn of this session"),
                ("GET", "/v1/responses/compact", 400, "malformed response id"),
                ("GET", f"/v1/responses/resp_{sid}_0009", 404,
                 "response not found (it was not stored: answered with store false, never completed, or cut off "
                 "by a restart of the server while it ran)")):
            got = call(srv, method, path)
            self.assertEqual((got[0], got[1]["error"]["message"]), (status, message), path)

        self.provider.script({"content": "never", "hang": True})
        result = []
        t = threading.Thread(target=lambda: result.append(
            post(srv, {"input": "go", "store": False, "previous_response_id": rid})))
        t.start()
        until(lambda: call(srv, "GET", f"/v1/conversations/{sid}")[1]["running"], "the turn")
        # A turn that takes longer than the server's settle wait to stop (a loaded machine) is
        # answered with 409 and a request to cancel again.
        status, bare = until(lambda: (lambda got: got if got[0] != 409 else None)(
            call(srv, "POST", f"/v1/responses/resp_{sid}_0002/cancel")), "the cancel")
        t.join()
        self.assertEqual(status, 200, bare)
        self.assertEqual((bare["status"], bare["vyx:session_id"]), ("cancelled", sid))
        self.assertEqual(result[0][0], 200, result)
        self.assertEqual(result[0][1]["status"], "cancelled")
        self.assertEqual(call(srv, "GET", f"/v1/responses/resp_{sid}_0002")[0], 404)

        status, listed = call(srv, "GET", "/v1/conversations")
        self.assertEqual((status, listed["object"], len(listed["data"])), (200, "list", 1))
        row = listed["data"][0]
        self.assertEqual((row["id"], row["object"], row["last_response_id"]), (sid, "conversation", rid))
        self.assertRegex(row["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
        status, state = call(srv, "GET", "/v1/conversations/" + sid)
        self.assertEqual(sorted(state), ["created_at", "host_context", "id", "last_response_id", "object",
                                         "paused", "policy", "running", "stats", "workspace"])
        self.assertEqual((state["host_context"], state["policy"], state["created_at"]),
                         ("ctx", "off", row["created_at"]))
        self.assertEqual(state["stats"]["llm"]["PromptTokens"], 11)

        self.assertEqual(call(srv, "PUT", f"/v1/conversations/{sid}/policy", {"policy": "write-workspace"})[1]
                         ["policy"], "write-workspace")
        status, bad = call(srv, "PUT", f"/v1/conversations/{sid}/policy", {"policy": "everything"})
        self.assertEqual((status, bad["error"]["message"], bad["error"]["param"]),
                         (400, "policy must be one of: write-workspace, off", "policy"))

        status, items = call(srv, "GET", f"/v1/conversations/{sid}/items")
        self.assertEqual((status, items["object"], items["data"][0]["role"]), (200, "list", "system"))
        self.assertIn({"role": "user", "content": "hi"},
                      [{"role": i["role"], "content": i.get("content")} for i in items["data"]])

        self.assertEqual(call(srv, "DELETE", "/v1/conversations/" + sid), (204, None))
        status, again = call(srv, "DELETE", "/v1/conversations/" + sid)
        self.assertEqual((status, again["error"]["message"]), (404, "session is archived"))
        self.assertEqual(post(srv, {"input": "more", "previous_response_id": rid})[0], 404)
        listed = call(srv, "GET", "/v1/conversations")[1]["data"]
        self.assertEqual([(c["id"], c.get("archived")) for c in listed], [(sid, True)])
        self.stop(srv)

    def test_a_blank_session_policy_keeps_the_settings_policy(self):
        # A client's unset variable: the conversation works under the settings' policy, not "off".
        with open(self.settings) as f:
            settings = json.load(f)
        self.write_settings({**settings, "policy": "write-workspace"})
        srv = Server(self)
        for blank in ("", " ", "\t\n"):
            self.provider.script({"content": "answer"})
            status, a = post(srv, {"input": "hi", "vyx:session": {"policy": blank}})
            self.assertEqual(status, 200, a)
            status, state = call(srv, "GET", "/v1/conversations/" + a["vyx:session_id"])
            self.assertEqual((status, state["policy"]), (200, "write-workspace"), repr(blank))

    def test_archive_racing_a_create(self):
        srv = Server(self)
        for _ in range(3):
            self.provider.script([{"content": "one"}, {"content": "slow", "chunks": 4, "delay_ms": 50}])
            status, a = post(srv, {"input": "hi"})
            sid = a["vyx:session_id"]
            result = []
            t = threading.Thread(target=lambda: result.append(
                post(srv, {"input": "x", "previous_response_id": a["id"]})))
            t.start()
            self.assertEqual(call(srv, "DELETE", "/v1/conversations/" + sid)[0], 204)
            t.join()
            status, body = result[0]
            self.assertIn(status, (200, 404, 409), body)
            if status == 200:
                self.assertIn(body["status"], ("cancelled", "completed"))
            status, state = call(srv, "GET", "/v1/conversations/" + sid)
            self.assertEqual((status, state["error"]["message"]), (404, "session is archived"))
        self.stop(srv)

    def test_slash_commands_plain_and_streamed(self):
        release = "0.0.1"
        tree = self.serve_tree({f"linux/{release}/plugins/vyx-browser": b"#!/bin/sh\necho browser\n",
                                f"linux/{release}/plugins/SHA256SUMS": None})
        srv = Server(self, VYX_DOWNLOAD_BASE=tree.base + "/")
        cases = [  # input, start of the reply, or None for a turn the model answers
            ("/plan", "计划模式已开启：模型将先呈计划（exit_plan_mode），批准后再实施。"),
            ("/plan off", "计划模式已退出。"),
            ("/goal ship the release", "goal 已设定并进入自动推进（round_limit=10）：\n目标：ship the release\n\n"),
            ("/goal another one", "设定失败："),
            ("/goal", "当前 goal：\n{"),
            ("/compact", "上下文已压缩："),
            ("/init", None),
            ("/skill export csv files", None),
            ("/plugin browser", "已安装: "),
        ]
        for stream in (False, True):
            with self.subTest(stream=stream):
                self.provider.script({"content": "hello"})
                status, first = post(srv, {"input": "hello"})
                prev = first["id"]
                for text, reply in cases:
                    self.provider.script({"content": "model reply"})
                    body = {"input": text, "previous_response_id": prev, "stream": stream}
                    if stream:
                        events, done = curl_stream(srv, body)
                        self.assertTrue(done, text)
                        resp = events[-1][1]["response"]
                    else:
                        status, resp = post(srv, body)
                        self.assertEqual(status, 200, text)
                    self.assertEqual(resp["status"], "completed", text)
                    got = resp["output"][-1]["content"][0]["text"]
                    if reply is None:
                        self.assertEqual(got, "model reply", text)
                        prompt = "/init 任务：扫描当前工作区" if text == "/init" else \
                            "/skill 任务：创建一个新技能，用途描述：export csv files\n要求：\n"
                        self.assertIn(json.dumps(prompt, ensure_ascii=False)[1:-1], self.last_messages())
                    else:
                        self.assertTrue(got.startswith(reply), f"{text} -> {got}")
                    prev = resp["id"]
                # Usage errors: a 400 when plain, an "error" event when streamed.
                body = {"input": "/plan maybe", "previous_response_id": prev, "stream": stream}
                usage = "用法: /plan [on|off]（缺省开启；再次 /plan off 退出）"
                if stream:
                    events, done = curl_stream(srv, body)
                    self.assertEqual([t for t, _ in events], ["response.created", "response.in_progress", "error"])
                    self.assertEqual(events[-1][1]["error"]["message"], usage)
                else:
                    status, err = post(srv, body)
                    self.assertEqual((status, err["error"]["message"], err["error"]["param"]),
                                     (400, usage, "input"))
        installed = os.path.join(self.vyx_home, "plugins", "vyx-browser")
        self.assertTrue(os.access(installed, os.X_OK))
        self.stop(srv)

    def test_compact_route(self):
        srv = Server(self)
        self.provider.script({"content": "conversation"})
        status, a = post(srv, {"input": "remember the number 42"})
        for body, seen in (({"model": "m", "previous_response_id": a["id"]}, "remember the number 42"),
                           ({"model": "m", "input": [{"role": "user", "content": "raw text"}]}, "raw text")):
            self.provider.script({"content": "the summary"})
            status, got = call(srv, "POST", "/v1/responses/compact", body)
            self.assertEqual((status, got["object"]), (200, "response.compaction"), got)
            self.assertRegex(got["id"], r"^cmp_[0-9a-f]{16}$")
            self.assertEqual(got["output"][0]["content"][0]["text"], "the summary")
            payload = json.loads(base64.b64decode(got["output"][1]["encrypted_content"]))
            self.assertEqual(sorted(payload), ["compactAt", "summary"])
            self.assertEqual(payload["summary"], "the summary")
            self.assertIn(seen, json.dumps(self.provider.requests()[-1]["body"]))
        self.stop(srv)


if __name__ == "__main__":
    main()

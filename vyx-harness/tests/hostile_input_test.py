#!/usr/bin/python3
"""Hostile and unusual input to vyxh as a process: answers whose markup never becomes a call or
cannot be read, stream lines that cannot be read, characters cut across deltas, providers that
stall, answers and tool-server events without end, request bodies to `vyxh server` that cannot be
read, and the port a server bound when asked for any free one."""
import http.client
import json
import os
import resource
import socket

from modes_test import ModelTest
from server_test import Server
from vyxh_process import GUARD, VYXH_SHORT_IDLE, Peer, main

NOT_JSON_MARKUP = "Before. <tool_call>this is not json</tool_call> After."
# An error object a million levels deep: no JSON reader of the client takes it whole.
DEEP_ERROR = '{"error": ' + "[" * 1000000 + "]" * 1000000 + "}"


# A DSML block opener that gives no call: a mention, and the answer goes on after it.
DSML_MENTION = "To call tools write <｜｜DSML｜｜tool_calls> then invokes. That is all."
# 1,600 characters of one, two, three and four bytes (the last two halves of a surrogate pair in
# UTF-16), for streams that cut them across deltas.
CUT_TEXT = "".join("汉字 é 😀 ok"[i % 9] for i in range(1600))


def content_event(text):
    return {"choices": [{"index": 0, "delta": {"content": text}}]}


def message_texts(response):
    return [item["content"][0]["text"] for item in response["output"] if item["type"] == "message"]


class AnswerTextTest(ModelTest):
    def test_text_held_back_after_a_mention_is_printed_at_the_end(self):
        rest = "".join(f"line {i} of a long answer\n" for i in range(4000))
        text = "Tools are called with <tool_call tags, like this.\n" + rest
        self.provider.script([{"content": text, "chunks": 2000}])
        r = self.run_vyxh("go", **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(text.rstrip("\n"), r.stdout)

    def test_markup_that_cannot_be_read_stays_text_once(self):
        self.provider.script([{"content": NOT_JSON_MARKUP, "chunks": 7}])
        r = self.run_vyxh("go", **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count("Before."), 1, r.stdout)
        self.assertIn(NOT_JSON_MARKUP, r.stdout)

    def test_a_stream_line_that_cannot_be_read_is_an_error(self):
        for bad, words in (("{not json", "read stream: unreadable chunk: {not json"),
                           (DEEP_ERROR, 'read stream: api error: {"error": [[[[')):
            self.provider.script([{"raw_events": [content_event("partial "), bad]}])
            r = self.run_vyxh("go", **self.model_env())
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn(words, r.stderr)
            self.assertLess(len(r.stderr), 2000)  # the line is quoted in part

    def test_a_deep_error_object_is_reported_with_its_words_when_retried(self):
        self.provider.script([{"raw_events": [DEEP_ERROR], "done": False}, {"content": "fine"}])
        r = self.run_vyxh("go", **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('retrying (retry 1): read stream: api error: {"error": [[[[', r.stdout + r.stderr)
        self.assertNotIn("stream ended before", r.stdout + r.stderr)
        self.assertIn("fine", r.stdout)


    def test_a_dsml_opener_without_calls_keeps_the_rest_of_the_answer(self):
        self.provider.script([{"content": DSML_MENTION, "chunks": 9}])
        r = self.run_vyxh("go", **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count("To call tools"), 1, r.stdout)
        self.assertIn(DSML_MENTION, r.stdout)
        with open(self.sessions()[-1]) as f:
            saved = [m.get("content") for m in json.load(f)["messages"] if m["role"] == "assistant"]
        self.assertEqual(saved, [DSML_MENTION])

    def test_characters_cut_across_deltas_stay_whole(self):
        # One UTF-8 byte a delta, and one UTF-16 unit a delta (surrogate pairs split), in the answer
        # and in the arguments of a call that writes them into a file.
        for split in ("bytes", "utf16"):
            with self.subTest(split=split):
                name = f"cut-{split}.txt"
                args = json.dumps({"file_path": name, "content": CUT_TEXT}, ensure_ascii=False)
                self.provider.script([{"tool_calls": [{"id": "w1", "name": "write", "arguments": args}],
                                       "split": split},
                                      {"content": CUT_TEXT, "split": split}])
                r = self.run_vyxh("go", **self.model_env())
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(CUT_TEXT, r.stdout)
                self.assertNotIn("\ufffd", r.stdout)
                with open(os.path.join(self.work, name), encoding="utf-8") as f:
                    self.assertEqual(f.read(), CUT_TEXT)


class StalledStreamTest(ModelTest):
    """Providers that stop in the middle of a reply, against vyxh that gives up after 2 s."""

    def test_a_stall_after_output_fails_the_task(self):
        for name, stall, words in (
                ("silent", {"hang": True}, "idle timeout: no data received for 2000ms"),
                ("blank lines", {"filler_bytes": 10 << 20, "hang": True}, "idle timeout: only keep-alive data received"),
                ("keep-alives", {"keepalive_ms": 100}, "idle timeout: only keep-alive data received for 2000ms")):
            with self.subTest(name):
                self.provider.call("/_reset", {})
                self.provider.script([{"content": "partial ", "cut": True, **stall}, {"content": "never asked"}])
                r = self.run_vyxh("go", exe=VYXH_SHORT_IDLE, **self.model_env())
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("read stream: ", r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual(len(self.chats()), 1)

    def test_a_stall_before_output_is_retried(self):
        self.provider.script([{"reasoning": "thinking", "cut": True, "keepalive_ms": 100}, {"content": "fine"}])
        r = self.run_vyxh("go", exe=VYXH_SHORT_IDLE, **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("retrying (retry 1): read stream: ", r.stdout + r.stderr)
        self.assertIn("fine", r.stdout)
        self.assertEqual(len(self.chats()), 2)


# Far below what the machine has, far above what vyxh needs: input that is not cut short makes vyxh
# run out of memory here instead of hurting the machine.
ADDRESS_SPACE = 2 << 30


def limited_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


class EndlessInputTest(ModelTest):
    """Peers that send without end, against vyxh with its address space limited."""

    def test_an_endless_answer_ends_the_task_with_its_error(self):
        for channel in ("content", "reasoning_content", "arguments"):
            with self.subTest(channel):
                self.provider.call("/_reset", {})
                self.provider.script([{"endless": channel}, {"content": "never asked"}])
                r = self.run_vyxh("go", preexec_fn=limited_address_space, **self.model_env())
                self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                self.assertIn("read stream: answer longer than 33554432 bytes (text, reasoning and tool calls "
                              "together); reading stopped", r.stderr)
                self.assertEqual(len(self.chats()), 1)  # not asked again

    def test_an_endless_event_of_a_tool_server_fails_its_call(self):
        server = Peer("fake_mcp.py", "--http")
        self.addCleanup(server.stop)
        self.write_settings({"providers": {}, "plugins": [{"name": "probe", "url": server.base + "/sse-endless"}]})
        self.provider.script([{"tool_calls": [{"id": "e1", "name": "echo", "arguments": '{"text": "hi"}'}]},
                              {"content": "went on"}])
        r = self.run_vyxh("go", preexec_fn=limited_address_space, **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn("went on", r.stdout)
        [result] = [m["content"] for m in self.chats()[-1]["messages"] if m["role"] == "tool"]
        self.assertIn("event longer than 67108864 bytes", result)


class InputServer(Server):
    """`vyxh server` with the requests of these tests."""

    def post(self, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=GUARD)
        conn.request("POST", "/v1/responses", body=json.dumps(body),
                     headers={"Authorization": "Bearer " + self.token(), "Content-Type": "application/json"})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, json.loads(data)

    def raw(self, request, half_close):
        """Sends raw bytes (closing the sending side when half_close) and reads the answer whole."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=GUARD) as s:
            s.sendall(request)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data


class ServerInputTest(ModelTest):
    def setUp(self):
        super().setUp()
        self.write_settings({"providers": {"fake": {"base_url": self.provider.base + "/v1",
                                                    "api_key": "k", "models": ["m"]}},
                             "default": "fake/m"})

    def test_any_port_is_named_in_the_banner(self):
        srv = InputServer(self)
        self.assertNotEqual(srv.port, 0)
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=GUARD)
        conn.request("GET", "/v1/health", headers={"Authorization": "Bearer " + srv.token()})
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

    def test_markup_that_cannot_be_read_is_one_message(self):
        srv = InputServer(self)
        self.provider.script([{"content": NOT_JSON_MARKUP, "chunks": 7}])
        status, res = srv.post({"input": "go"})
        self.assertEqual(status, 200, res)
        self.assertEqual(res["status"], "completed")
        messages = [item for item in res["output"] if item["type"] == "message"]
        self.assertEqual([m["content"][0]["text"] for m in messages], [NOT_JSON_MARKUP])

    def test_an_unreadable_stream_line_fails_the_response(self):
        srv = InputServer(self)
        self.provider.script([{"raw_events": [content_event("partial "), "{not json"]}])
        status, res = srv.post({"input": "go"})
        self.assertEqual(status, 200, res)
        self.assertEqual(res["status"], "failed", res)
        self.assertIn("read stream: unreadable chunk: {not json", res["error"]["message"])

    def test_answers_keep_a_dsml_opener_and_cut_characters(self):
        srv = InputServer(self)
        for reply, text in (({"content": DSML_MENTION, "chunks": 9}, DSML_MENTION),
                            ({"content": CUT_TEXT, "split": "bytes"}, CUT_TEXT),
                            ({"content": CUT_TEXT, "split": "utf16"}, CUT_TEXT)):
            self.provider.script([reply])
            status, res = srv.post({"input": "go"})
            self.assertEqual(status, 200, res)
            self.assertEqual(res["status"], "completed", res)
            self.assertEqual(message_texts(res), [text])

    def test_a_stalled_stream_fails_the_response(self):
        srv = InputServer(self, exe=VYXH_SHORT_IDLE)
        self.provider.script([{"content": "partial ", "cut": True, "keepalive_ms": 100}])
        status, res = srv.post({"input": "go"})
        self.assertEqual(status, 200, res)
        self.assertEqual(res["status"], "failed", res)
        self.assertIn("idle timeout: only keep-alive data received", res["error"]["message"])

    def test_a_body_that_cannot_be_read_gets_the_api_error(self):
        srv = InputServer(self)
        head = (f"POST /v1/responses HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {srv.token()}\r\n"
                "Content-Type: application/json\r\n")
        cases = [
            (head + "Content-Length: 100\r\n\r\n" + '{"input":', True, "read body: the connection ended"),
            (head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", False, "read body: malformed body"),
            (head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"inp\r\n", True, "read body: the connection ended"),
        ]
        for request, half_close, words in cases:
            answer = srv.raw(request.encode(), half_close)
            status_line, _, rest = answer.partition(b"\r\n")
            self.assertEqual(status_line, b"HTTP/1.1 400 Bad Request", answer)
            body = json.loads(rest.partition(b"\r\n\r\n")[2])
            self.assertEqual(body["error"]["type"], "invalid_request")
            self.assertTrue(body["error"]["message"].startswith(words), body)
        code, _, err = srv.stop()
        self.assertEqual(code, 0, err)
        lines = [l for l in err.splitlines() if " server: POST /v1/responses 400 " in l]
        self.assertEqual(len(lines), 3, err)


if __name__ == "__main__":
    main()

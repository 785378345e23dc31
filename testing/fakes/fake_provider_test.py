#!/usr/bin/python3
"""Checks that the fake provider speaks the chat-completions wire form that tests rely on."""

import http.client
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class FakeProviderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_provider.py"), "--port", "0"],
                                    stdout=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline()
        assert line.startswith("PORT "), line
        cls.port = int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)

    def setUp(self):
        self.call("POST", "/_reset", {})

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request(method, path, json.dumps(body) if body is not None else None,
                     {"Content-Type": "application/json", "Authorization": "Bearer k"})
        resp = conn.getresponse()
        try:
            data = resp.read()
        except http.client.IncompleteRead as e:
            data = e.partial + b"<CUT>"
        conn.close()
        return resp, data.decode("utf-8", "surrogateescape")  # split streams send raw bytes

    def chat(self, stream=True, **extra):
        body = {"model": "m", "messages": [{"role": "user", "content": "hi"}]}
        if stream:
            body.update(stream=True, stream_options={"include_usage": True})
        body.update(extra)
        return self.call("POST", "/v1/chat/completions", body)

    @staticmethod
    def payloads(text):
        return [line[len("data: "):] for line in text.split("\n") if line.startswith("data: ")]

    def test_default_reply_and_request_log(self):
        resp, data = self.chat(stream=False)
        self.assertEqual(resp.status, 200)
        self.assertEqual(json.loads(data)["choices"][0]["message"]["content"], "ok")
        _, log = self.call("GET", "/_requests")
        log = json.loads(log)
        self.assertEqual(len(log), 1)
        self.assertEqual(log[0]["path"], "/v1/chat/completions")
        self.assertEqual(log[0]["headers"]["Authorization"], "Bearer k")
        self.assertEqual(log[0]["body"]["model"], "m")

    def test_stream_with_reasoning_content_tools_and_usage(self):
        self.call("POST", "/_script", [{
            "reasoning": "think", "content": "hello", "chunks": 2,
            "tool_calls": [{"id": "c1", "name": "read", "arguments_parts": ["{\"a\"", ":1}"]}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 3, "cached_tokens": 4}}])
        resp, data = self.chat()
        self.assertEqual(resp.getheader("Content-Type"), "text/event-stream")
        p = self.payloads(data)
        self.assertEqual(p[-1], "[DONE]")
        chunks = [json.loads(x) for x in p[:-1]]
        deltas = [c["choices"][0]["delta"] for c in chunks if c["choices"]]
        self.assertEqual("".join(d.get("reasoning_content", "") for d in deltas), "think")
        self.assertEqual([d["content"] for d in deltas if d.get("content")], ["hel", "lo"])
        frags = [f for d in deltas for f in d.get("tool_calls", [])]
        self.assertEqual(frags[0]["id"], "c1")
        self.assertEqual(frags[0]["function"]["name"], "read")
        self.assertEqual("".join(f["function"]["arguments"] for f in frags), "{\"a\":1}")
        self.assertEqual([c["choices"][0]["finish_reason"] for c in chunks if c["choices"]][-1], "tool_calls")
        self.assertEqual(chunks[-1]["usage"]["prompt_tokens_details"]["cached_tokens"], 4)
        self.assertEqual(json.loads(self.call("GET", "/_requests")[1])[0]["events_sent"], len(chunks))

    def test_split_cuts_characters_across_deltas(self):
        text = "é中😀"
        for split, units in (("bytes", len(text.encode())), ("utf16", len(text.encode("utf-16-le")) // 2)):
            self.call("POST", "/_script", [{"content": text, "tool_calls": [{"name": "w", "arguments": text}],
                                            "split": split}])
            _, data = self.chat()
            deltas = [c["choices"][0]["delta"] for c in map(json.loads, self.payloads(data)[:-1]) if c["choices"]]
            content = [d["content"] for d in deltas if d.get("content")]
            args = [f["function"]["arguments"] for d in deltas for f in d.get("tool_calls", [])
                    if f["function"]["arguments"]]
            self.assertEqual(len(content), units)
            self.assertEqual(len(args), units)
            for pieces in (content, args):
                if split == "bytes":
                    self.assertEqual("".join(pieces).encode("utf-8", "surrogateescape"), text.encode())
                else:
                    self.assertEqual("".join(pieces).encode("utf-16-le", "surrogatepass").decode("utf-16-le"), text)

    def test_usage_only_with_include_usage(self):
        self.call("POST", "/_script", [{"content": "x", "usage": {"prompt_tokens": 1}}])
        _, data = self.call("POST", "/v1/chat/completions",
                            {"model": "m", "messages": [], "stream": True})
        self.assertNotIn("usage", data)

    def test_error_shapes(self):
        self.call("POST", "/_script", [
            {"status": 400, "body": {"error": {"message": "Unknown field stream_options"}}},
            {"status": 429, "repeat": 2},
            {"error_event": {"message": "overloaded"}, "done": False},
            {"reasoning_runes": 2000, "cut": True},
            {"whole": True, "content": "whole"},
        ])
        resp, data = self.chat()
        self.assertEqual(resp.status, 400)
        self.assertIn("stream_options", data)
        self.assertEqual(self.chat()[0].status, 429)
        self.assertEqual(self.chat()[0].status, 429)
        _, data = self.chat()
        self.assertEqual(json.loads(self.payloads(data)[-1]), {"error": {"message": "overloaded"}})
        _, data = self.chat()
        self.assertTrue(data.endswith("<CUT>"))
        self.assertNotIn("[DONE]", data)
        self.assertNotIn("finish_reason\": \"stop", data)
        resp, data = self.chat()
        self.assertEqual(resp.getheader("Content-Type"), "application/json")
        self.assertEqual(json.loads(data)["choices"][0]["message"]["content"], "whole")
        self.assertEqual(json.loads(self.chat(stream=False)[1])["choices"][0]["message"]["content"], "ok")

    def test_a_turn_that_asks_and_its_echo(self):
        self.call("POST", "/_script", {"echo": "答:", "echo_turn": True, "ask_on": "？", "repeat": 9})
        asked = [{"role": "user", "content": "[a] ？"}]
        _, data = self.chat(stream=False, messages=asked)
        call = json.loads(data)["choices"][0]["message"]["tool_calls"][0]["function"]
        self.assertEqual(call["name"], "ask_user_question")
        answered = asked + [{"role": "assistant", "content": "", "tool_calls": [{"id": "c", "type": "function",
                                                                                "function": call}]},
                            {"role": "tool", "tool_call_id": "c", "content": "[b] 蓝色"}]
        _, data = self.chat(stream=False, messages=answered)
        self.assertEqual(json.loads(data)["choices"][0]["message"]["content"], "答:[a] ？ [b] 蓝色")
        later = answered + [{"role": "assistant", "content": "答:..."}, {"role": "user", "content": "[c]"}]
        _, data = self.chat(stream=False, messages=later)
        self.assertEqual(json.loads(data)["choices"][0]["message"]["content"], "答:[c]")

    def test_a_slow_turn(self):
        self.call("POST", "/_script", {"content": "ok", "slow_on": "慢", "slow_ms": 300, "repeat": 2})
        started = time.monotonic()
        _, data = self.chat(stream=False, messages=[{"role": "user", "content": "[a] 慢"}])
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(json.loads(data)["choices"][0]["message"]["content"], "ok")

    def test_await_takes_the_reply_scripted_later(self):
        import threading
        self.call("POST", "/_script", [{"await": True}])
        got = {}
        t = threading.Thread(target=lambda: got.update(reply=self.chat(stream=False)[1]))
        t.start()
        # The request waits until the test has seen it and scripted what comes next.
        while len(json.loads(self.call("GET", "/_requests")[1])) < 1:
            pass
        self.assertTrue(t.is_alive())
        self.call("POST", "/_script", [{"content": "later"}])
        t.join(10)
        self.assertEqual(json.loads(got["reply"])["choices"][0]["message"]["content"], "later")

    def test_a_client_that_leaves_a_held_answer_is_logged(self):
        import time
        self.call("POST", "/_script", [{"content": "x", "hang": True}])
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("POST", "/v1/chat/completions", json.dumps({"model": "m", "messages": [], "stream": True}))
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        conn.close()
        deadline = time.monotonic() + 10
        while not json.loads(self.call("GET", "/_requests")[1])[0].get("client_left"):
            self.assertLess(time.monotonic(), deadline, "the fake did not see the client leave")
            time.sleep(0.02)
        self.chat()  # an answer that ended is not marked
        self.assertNotIn("client_left", json.loads(self.call("GET", "/_requests")[1])[1])

    def test_models(self):
        resp, data = self.call("GET", "/v1/models")
        self.assertEqual(json.loads(data)["data"][0]["context_length"], 8192)
        self.call("POST", "/_models", {"status": 200, "body": {"data": []}})
        self.assertEqual(json.loads(self.call("GET", "/v1/models")[1]), {"data": []})
        self.call("POST", "/_models", {"status": 401, "body": {"error": {"message": "bad key"}}})
        self.assertEqual(self.call("GET", "/v1/models")[0].status, 401)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Checks that the scripted harness fake answers as `vyxh server` does where tests rely on it."""

import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "t0k"


def events_of(text):
    """The (event name, data) pairs of an event stream, and whether it ended with [DONE]."""
    out, done = [], False
    for block in text.split("\n\n"):
        lines = block.strip().split("\n")
        if lines == ["data: [DONE]"]:
            done = True
        elif lines[0].startswith("event: "):
            out.append((lines[0][7:], json.loads(lines[1][6:])))
    return out, done


class FakeHarnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_harness.py"), "--port", "0",
                                     "--token", TOKEN], stdout=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline()
        assert line.startswith("PORT "), line
        cls.port = int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)

    def setUp(self):
        self.call("POST", "/_reset", {})

    def call(self, method, path, body=None, token=TOKEN):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        conn.request(method, path, json.dumps(body) if body is not None else None, headers)
        resp = conn.getresponse()
        try:
            data = resp.read().decode()
        except http.client.IncompleteRead as e:
            data = e.partial.decode() + "<CUT>"
        conn.close()
        return resp.status, data

    def json(self, method, path, body=None):
        status, data = self.call(method, path, body)
        return status, json.loads(data) if data.strip() else None

    def turn(self, text="hi", prev=None, **extra):
        body = dict({"stream": True, "input": text}, **extra)
        if prev:
            body["previous_response_id"] = prev
        status, data = self.call("POST", "/v1/responses", body)
        self.assertEqual(status, 200, data)
        events, done = events_of(data)
        return events, done, data

    def script(self, *scripts):
        self.call("POST", "/_script", list(scripts))

    def error(self, method, path, body=None):
        status, data = self.json(method, path, body)
        return status, data["error"]["message"]

    def test_bearer_and_unknown_routes(self):
        status, data = self.call("GET", "/v1/health", token="")
        self.assertEqual((status, json.loads(data)["error"]["message"]), (401, "missing or invalid bearer token"))
        self.assertEqual(self.json("GET", "/v1/health"), (200, {"status": "ok"}))
        self.assertEqual(self.call("GET", "/v1/agent/cluster")[0], 404)
        self.assertEqual(self.call("DELETE", "/v1/health")[0], 405)

    def test_plain_turn_event_order_and_stored_state(self):
        self.script({"reasoning": "hm", "text": "hello there", "chunks": 2,
                     "steps": [{"tool": "read", "call_id": "c1", "input": {"path": "a"}, "output": "A"}]})
        events, done, _ = self.turn()
        self.assertTrue(done)
        names = [n for n, _ in events]
        self.assertEqual(names[:2], ["response.created", "response.in_progress"])
        self.assertEqual(names[2:7], ["vyx:tool_call.args_delta", "vyx:tool_call.args_delta", "vyx:tool_call.in_progress",
                                      "vyx:tool_call.completed", "response.output_item.done"])
        self.assertIn("response.reasoning_summary_text.delta", names)
        self.assertEqual(names[-1], "response.completed")
        deltas = [e["delta"] for n, e in events if n == "response.output_text.delta"]
        self.assertEqual(deltas, ["hello ", "there"])
        seqs = [e["sequence_number"] for _, e in events]
        self.assertEqual(seqs, list(range(1, len(seqs) + 1)))
        final = events[-1][1]["response"]
        sid = final["vyx:session_id"]
        self.assertEqual(final["id"], "resp_%s_0001" % sid)
        self.assertEqual([o["type"] for o in final["output"]], ["vyx:tool_call", "reasoning", "message"])
        _, conv = self.json("GET", "/v1/conversations/" + sid)
        self.assertEqual((conv["last_response_id"], conv["running"], conv["paused"]), (final["id"], False, False))
        self.assertEqual(conv["stats"]["tools"]["calls"], 1)
        _, items = self.json("GET", "/v1/conversations/%s/items" % sid)
        self.assertEqual([m["role"] for m in items["data"]], ["system", "user", "assistant", "tool", "assistant"])
        self.assertEqual(final["output_text"], "hello there")
        stored = self.json("GET", "/v1/responses/" + final["id"])[1]
        self.assertEqual(stored["status"], "completed")
        self.assertNotIn("output_text", stored)
        _, listed = self.json("GET", "/v1/conversations")
        self.assertEqual(listed["data"][0]["last_response_id"], final["id"])

    def test_stale_previous_response_is_409_and_running_turn_is_409(self):
        events, _, _ = self.turn()
        first = events[-1][1]["response"]["id"]
        sid = events[-1][1]["response"]["vyx:session_id"]
        tail = self.json("POST", "/_advance", {"id": sid})[1]["last_response_id"]
        status, msg = self.error("POST", "/v1/responses", {"stream": True, "input": "x", "previous_response_id": first})
        self.assertEqual(status, 409)
        self.assertEqual(msg, "previous_response_id %s is not the latest response (chain tail is %s); forking history "
                              "is not supported" % (first, tail))
        self.script({"steps": [{"hold": "h"}]})
        t = threading.Thread(target=self.turn, args=("y", tail))
        t.start()
        self.assertTrue(self.json("POST", "/_wait", {"hold": "h"})[1]["reached"])
        status, msg = self.error("POST", "/v1/responses", {"stream": True, "input": "z", "previous_response_id": "resp_%s_0003" % sid})
        self.assertEqual(status, 409)
        self.assertTrue(msg.startswith("a turn is already running in this session"))
        self.assertEqual(self.json("GET", "/v1/responses/resp_%s_0003" % sid)[1]["status"], "in_progress")
        self.call("POST", "/_release", {"name": "h"})
        t.join(10)

    def test_pause_answer_and_paused_refusals(self):
        ask = {"call_id": "q1", "name": "ask_user_question", "kind": "question", "arguments": {"questions": []}}
        self.script({"pause": [ask]}, {"text": "thanks"})
        events, _, _ = self.turn()
        names = [n for n, _ in events]
        self.assertEqual(names[-2:], ["vyx:input_required", "response.incomplete"])
        final = events[-1][1]["response"]
        self.assertEqual(final["incomplete_details"]["vyx_requests"][0]["arguments"], '{"questions":[]}')
        sid, rid = final["vyx:session_id"], final["id"]
        self.assertTrue(self.json("GET", "/v1/conversations/" + sid)[1]["paused"])
        status, msg = self.error("POST", "/v1/responses", {"stream": True, "input": "x", "previous_response_id": rid})
        self.assertEqual((status, msg[:40]), (400, "this session is paused awaiting interact"))
        answer = [{"type": "vyx:input_result", "call_id": "q1", "answers": {"c": "b"}}]
        events, _, _ = self.turn(answer, rid)
        self.assertEqual(events[-1][0], "response.completed")
        status, msg = self.error("POST", "/v1/responses", {"stream": True, "input": answer, "previous_response_id": events[-1][1]["response"]["id"]})
        self.assertEqual((status, msg[:88]),
                         (400, "no paused tool calls in this session; vyx:input_result items are only valid while paused"))
        self.assertIn('call_id "q1"', msg)
        _, items = self.json("GET", "/v1/conversations/%s/items" % sid)
        self.assertEqual(items["data"][-2], {"role": "tool", "content": '{"c":"b"}', "tool_call_id": "q1", "name": "ask_user_question"})

    def test_cancel_of_a_held_turn_and_of_a_stubborn_one(self):
        self.script({"text": "partial", "steps": [{"hold": "never"}]})
        result = {}
        t = threading.Thread(target=lambda: result.update(turn=self.turn()))
        t.start()
        self.assertTrue(self.json("POST", "/_wait", {"hold": "never"})[1]["reached"])
        sid = next(iter(self.json("GET", "/_state")[1]))
        rid = "resp_%s_0001" % sid
        self.assertEqual(self.error("POST", "/v1/responses/resp_%s_0002/cancel" % sid, {})[0], 404)
        status, body = self.json("POST", "/v1/responses/%s/cancel" % rid, {})
        self.assertEqual((status, body["status"]), (200, "cancelled"))
        t.join(10)
        self.assertEqual(result["turn"][0][-1][0], "response.cancelled")

        self.script({"stubborn": True, "steps": [{"hold": "stuck"}], "text": "late"})
        t = threading.Thread(target=lambda: result.update(turn=self.turn("again", rid)))
        t.start()
        self.assertTrue(self.json("POST", "/_wait", {"hold": "stuck"})[1]["reached"])
        rid2 = "resp_%s_0002" % sid
        status, msg = self.error("POST", "/v1/responses/%s/cancel" % rid2, {})
        self.assertEqual(status, 409)
        self.assertTrue(msg.startswith("turn is still running 5s after cancel"))
        self.assertTrue(self.json("GET", "/v1/conversations/" + sid)[1]["running"])
        self.call("POST", "/_release", {"name": "stuck"})
        t.join(10)
        self.assertEqual(result["turn"][0][-1][0], "response.completed")

    def test_reset_ends_even_a_stubborn_turn(self):
        self.script({"stubborn": True, "steps": [{"hold": "forever"}]})
        result = {}
        t = threading.Thread(target=lambda: result.update(turn=self.turn()))
        t.start()
        self.assertTrue(self.json("POST", "/_wait", {"hold": "forever"})[1]["reached"])
        self.call("POST", "/_reset", {})
        t.join(5)
        self.assertFalse(t.is_alive())
        self.assertEqual(result["turn"][0][-1][0], "response.cancelled")

    def test_hang_stores_the_turn_and_keeps_the_stream_open(self):
        self.script({"text": "stored", "hang": True})
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        body = json.dumps({"stream": True, "input": "hi"}).encode()
        sock.sendall(b"POST /v1/responses HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (TOKEN.encode(), len(body), body))
        deadline = time.monotonic() + 10
        state = {}
        while time.monotonic() < deadline:
            state = self.json("GET", "/_state")[1]
            if state and not next(iter(state.values()))["running"]:
                break
            time.sleep(0.02)
        conv = next(iter(state.values()))
        self.assertEqual(conv["responses"][conv["tail"]]["status"], "completed")
        sock.settimeout(0.3)
        seen = b""
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                seen += chunk
        except socket.timeout:
            pass
        self.assertIn(b"response.output_text.done", seen)
        self.assertNotIn(b"response.completed", seen)
        sock.close()

    def test_cut_breaks_the_stream_after_storing(self):
        self.script({"text": "x", "cut": True})
        status, data = self.call("POST", "/v1/responses", {"stream": True, "input": "hi"})
        self.assertNotIn("response.completed", data)
        conv = next(iter(self.json("GET", "/_state")[1].values()))
        self.assertEqual(conv["responses"][conv["tail"]]["status"], "completed")

    def test_failure_and_scripted_status(self):
        self.script({"status": 500, "body": {"error": {"type": "server_error", "code": None, "message": "boom", "param": None}}},
                    {"end": "failed", "error": "upstream 502"})
        self.assertEqual(self.error("POST", "/v1/responses", {"stream": True, "input": "a"}), (500, "boom"))
        events, _, _ = self.turn()
        self.assertEqual(events[-1][0], "response.failed")
        self.assertEqual(events[-1][1]["response"]["error"]["message"], "upstream 502")

    def test_history_must_be_a_prefix(self):
        events, _, _ = self.turn("one")
        rid = events[-1][1]["response"]["id"]
        sid = events[-1][1]["response"]["vyx:session_id"]
        hist = self.json("GET", "/v1/conversations/%s/items" % sid)[1]["data"]
        status, msg = self.error("POST", "/v1/responses", {"stream": True, "input": "x", "previous_response_id": rid,
                                                           "vyx:history": [hist[0], {"role": "user", "content": "other"}]})
        self.assertEqual((status, msg), (409, "vyx:history: 第 2 条与当前历史不一致（必须是当前历史的前缀）"))
        events, _, _ = self.turn("one again", rid, **{"vyx:history": hist[:1]})
        roles = [m["content"] for m in self.json("GET", "/v1/conversations/%s/items" % sid)[1]["data"][1:]]
        self.assertEqual(roles, ["one again", "ok"])

    def test_seeded_open_call_resumed_with_function_output(self):
        seeded = self.json("POST", "/_conversation", {
            "history": [{"role": "system", "content": "s"}, {"role": "user", "content": "go"},
                        {"role": "assistant", "tool_calls": [{"id": "f1", "type": "function", "function": {"name": "client_tool", "arguments": "{}"}}]}],
            "responses": [{}], "paused": [{"call_id": "f1", "name": "client_tool", "kind": "function", "arguments": "{}"}]})[1]
        self.assertEqual(seeded["last_response_id"], "resp_%s_0001" % seeded["id"])
        events, _, _ = self.turn([{"type": "function_call_output", "call_id": "f1", "output": "skipped"}], seeded["last_response_id"])
        self.assertEqual(events[-1][0], "response.completed")
        conv = self.json("GET", "/v1/conversations/" + seeded["id"])[1]
        self.assertFalse(conv["paused"])

    def test_route_override_and_delay(self):
        self.call("POST", "/_route", {"method": "GET", "path": "/v1/conversations/*", "status": 503, "count": 1})
        self.assertEqual(self.call("GET", "/v1/conversations/0123456789abcdef")[0], 503)
        self.assertEqual(self.error("GET", "/v1/conversations/0123456789abcdef"), (404, "unknown session 0123456789abcdef"))
        self.call("POST", "/_route", {"method": "GET", "path": "/v1/conversations", "delay_ms": 300})
        result = {}
        t = threading.Thread(target=lambda: result.update(r=self.json("GET", "/v1/conversations")))
        t.start()
        time.sleep(0.1)
        self.turn()
        t.join(5)
        self.assertEqual(result["r"][1]["data"], [])  # made when the request came, before the turn

    def test_archive_and_retrieve_errors(self):
        events, _, _ = self.turn()
        sid = events[-1][1]["response"]["vyx:session_id"]
        self.assertEqual(self.error("GET", "/v1/responses/nope"), (400, "malformed response id"))
        self.assertEqual(self.error("GET", "/v1/responses/resp_%s_0009" % sid)[0], 404)
        self.assertEqual(self.call("DELETE", "/v1/conversations/" + sid)[0], 204)
        self.assertEqual(self.error("GET", "/v1/conversations/" + sid), (404, "session is archived"))
        self.assertTrue(self.json("GET", "/v1/conversations")[1]["data"][0]["archived"])

    def test_cluster_routes_only_once_taught(self):
        self.assertEqual(self.call("GET", "/v1/agent/cluster/status")[0], 404)
        self.call("POST", "/_cluster", {"status": {"running_turns": 2}})
        self.assertEqual(self.json("GET", "/v1/agent/cluster"), (200, {"path": "/fake/settings.json", "writable": True, "cluster": {}}))
        cluster = {"enabled": True, "name": "n1", "peers": [{"addr": "10.0.0.2:7500", "labels": ["gpu"]}, {"addr": ""}]}
        status, answer = self.json("PUT", "/v1/agent/cluster", cluster)
        self.assertEqual((status, answer["cluster"]), (200, cluster))
        status, st = self.json("GET", "/v1/agent/cluster/status")
        self.assertEqual((st["enabled"], st["self"]["name"], st["running_turns"]), (True, "n1", 2))
        self.assertEqual([(m["name"], m["addr"], m["labels"], m["status"]) for m in st["members"]],
                         [("10.0.0.2", "10.0.0.2:7500", ["gpu"], "online")])
        self.call("POST", "/_reset", {})
        self.assertEqual(self.call("GET", "/v1/agent/cluster")[0], 404)

    def test_agent_settings_routes(self):
        self.assertEqual(self.json("PUT", "/v1/agent/models", {"providers": [{"name": " p ", "baseUrl": "http://x", "apiKey": "k", "models": ["m"]}], "default": "p/m"}), (200, {"ok": True}))
        models = self.json("GET", "/v1/agent/models")[1]
        self.assertEqual((models["providers"][0]["name"], models["providers"][0]["apiKey"], models["providers"][0]["hasKey"]), ("p", "", True))
        self.assertEqual(self.error("POST", "/v1/agent/models/detect", {"name": "p", "baseUrl": " "}), (400, "未配置 base_url"))
        self.assertEqual(self.json("PUT", "/v1/agent/skills/demo", {"content": "Demo skill\nbody"})[0], 200)
        self.assertEqual(self.json("POST", "/v1/agent/skills/demo/enabled", {"enabled": False})[0], 200)
        self.assertTrue(self.json("GET", "/v1/agent/skills")[1]["skills"][0]["disabled"])
        self.assertEqual(self.error("GET", "/v1/agent/skills/gone"), (404, "技能不存在: gone"))
        self.assertEqual(self.json("PUT", "/v1/agent/plugins", {"explicit": True, "plugins": [{"name": "x", "url": "http://y", "token": "s"}]})[0], 200)
        plugins = self.json("GET", "/v1/agent/plugins")[1]
        self.assertEqual((plugins["explicit"], plugins["plugins"][0]["token"], plugins["plugins"][0]["hasToken"]), (True, "", True))


if __name__ == "__main__":
    unittest.main()

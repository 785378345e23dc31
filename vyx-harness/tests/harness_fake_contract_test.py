#!/usr/bin/python3
"""The scripted harness fake (testing/fakes/fake_harness.py) against `vyxh server` itself: the same
turns played on both (a reply with reasoning, a tool call, a question pause answered through
vyx:input_result) must give the same events in the same order with the same fields in the same
order, and the routes the page reads (conversation, list, items, stored response, refusals) the
same shapes and texts. Values differ (ids, times, tool output); shapes and texts may not, so the
fake cannot drift from the server the web interface's tests stand in for."""
import http.client
import json
import re

from server_test import Server
from vyxh_process import GUARD, Peer, ProviderTest, main

ASK_ARGS = json.dumps({"questions": [{"id": "c", "question": "which?", "options": [{"label": "a"}, {"label": "b"}]}]},
                      separators=(",", ":"))
READ_ARGS = '{"file_path":"missing.txt"}'


class Harness(Peer):
    def __init__(self):
        super().__init__("fake_harness.py", "--port", "0", "--token", "t")

    def control(self, path, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=GUARD)
        conn.request("POST", path, json.dumps(body))
        data = conn.getresponse().read()
        conn.close()
        return json.loads(data)


class Peer2:
    """One side of the comparison: base port and bearer token."""

    def __init__(self, port, token):
        self.port, self.token = port, token

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=GUARD)
        conn.request(method, path, None if body is None else json.dumps(body),
                     {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        r = conn.getresponse()
        data = r.read().decode()
        conn.close()
        return r.status, data

    def turn(self, body):
        # The web interface's request: the server's own events asked for.
        status, data = self.call("POST", "/v1/responses", dict(body, stream=True, vyx_events=True))
        assert status == 200, data
        events = []
        for block in data.split("\n\n"):
            lines = block.strip().split("\n")
            if lines[0].startswith("event: "):
                events.append((lines[0][7:], json.loads(lines[1][6:])))
        assert data.rstrip().endswith("data: [DONE]"), data[-200:]
        # Agent notices differ by nature (the fake plays no agent); everything else must match.
        return [(n, e) for n, e in events if n != "vyx:notice"]


def shape(v):
    """Keys in order and value types, recursively; values themselves are left out."""
    if isinstance(v, dict):
        return [(k, shape(x)) for k, x in v.items()]
    if isinstance(v, list):
        return [shape(x) for x in v]
    return type(v).__name__


def ids_out(text, sid):
    return re.sub(r"\d{4}\b", "NNNN", text.replace(sid, "SID"))


class HarnessFakeContractTest(ProviderTest):
    def setUp(self):
        super().setUp()
        srv = Server(self)
        self.real = Peer2(srv.port, srv.token())
        self.harness = Harness()
        self.addCleanup(self.harness.stop)
        self.fake = Peer2(self.harness.port, "t")

    def assertSameShape(self, real, fake, what):
        self.assertEqual(json.dumps(shape(fake)), json.dumps(shape(real)), "%s\nreal: %s\nfake: %s" % (what, real, fake))

    def assertSameEvents(self, real, fake, what):
        self.assertEqual([n for n, _ in fake], [n for n, _ in real], what)
        for (name, r), (_, f) in zip(real, fake):
            self.assertSameShape(r, f, "%s: %s" % (what, name))

    def test_the_same_turns_give_the_same_events_routes_and_refusals(self):
        self.provider.script([
            {"reasoning": "hm", "content": "hello there", "chunks": 2},
            {"tool_calls": [{"id": "call_r", "name": "read", "arguments": READ_ARGS}]},
            {"content": "done"},
            {"tool_calls": [{"id": "call_q", "name": "ask_user_question", "arguments": ASK_ARGS}]},
            {"content": "ok b"},
        ])
        self.harness.control("/_script", [
            {"reasoning": "hm", "text": "hello there", "chunks": 2},
            {"steps": [{"tool": "read", "call_id": "call_r", "input": READ_ARGS, "output": "error: not found", "status": "failed"}],
             "text": "done"},
            {"pause": [{"call_id": "call_q", "name": "ask_user_question", "kind": "question", "arguments": ASK_ARGS}]},
            {"text": "ok b"},
        ])
        tails = {}
        for side, peer in (("real", self.real), ("fake", self.fake)):
            first = peer.turn({"input": "hi"})
            rid = first[-1][1]["response"]["id"]
            sid = first[-1][1]["response"]["vyx:session_id"]
            tool = peer.turn({"input": "read it", "previous_response_id": rid})
            paused = peer.turn({"input": "ask me", "previous_response_id": tool[-1][1]["response"]["id"]})
            pid = paused[-1][1]["response"]["id"]
            refusals = [
                peer.call("POST", "/v1/responses", {"stream": True, "input": "x", "previous_response_id": rid}),
                peer.call("POST", "/v1/responses", {"stream": True, "input": "x", "previous_response_id": pid}),
                peer.call("POST", "/v1/responses/%s/cancel" % rid, {}),
                peer.call("GET", "/v1/responses/resp_%s_0099" % sid),
                peer.call("GET", "/v1/conversations/0123456789abcdef"),
                peer.call("PUT", "/v1/conversations/%s/policy" % sid, {"policy": "everything"}),
            ]
            conv_paused = json.loads(peer.call("GET", "/v1/conversations/" + sid)[1])
            answered = peer.turn({"input": [{"type": "vyx:input_result", "call_id": "call_q", "answers": {"c": "b"}}],
                                  "previous_response_id": pid})
            late = peer.call("POST", "/v1/responses", {"stream": True, "previous_response_id": answered[-1][1]["response"]["id"],
                                                       "input": [{"type": "vyx:input_result", "call_id": "call_q", "answers": {"c": "b"}}]})
            tails[side] = {
                "sid": sid,
                "turns": [first, tool, paused, answered],
                "refusals": [(s, ids_out(b, sid)) for s, b in refusals + [late]],
                "conversation": conv_paused,
                "list": json.loads(peer.call("GET", "/v1/conversations")[1])["data"][0],
                "items": json.loads(peer.call("GET", "/v1/conversations/%s/items" % sid)[1])["data"][1:],
                "stored": json.loads(peer.call("GET", "/v1/responses/" + pid)[1]),
            }
        real, fake = tails["real"], tails["fake"]
        for i, what in enumerate(["reasoning and reply", "tool call", "question pause", "answer"]):
            self.assertGreater(len(real["turns"][i]), 5, what)
            self.assertSameEvents(real["turns"][i], fake["turns"][i], what)
        self.assertEqual(fake["refusals"], real["refusals"])
        self.assertTrue(real["conversation"]["paused"] and fake["conversation"]["paused"])
        # The server's statistics record carries the model client's fields, whatever their values.
        self.assertSameShape(real["conversation"], fake["conversation"], "conversation")
        self.assertSameShape(real["list"], fake["list"], "list row")
        self.assertSameShape(real["stored"], fake["stored"], "stored paused response")
        self.assertEqual([m["role"] for m in fake["items"]], [m["role"] for m in real["items"]])
        for r, f in zip(real["items"], fake["items"]):
            self.assertEqual(list(f), list(r), "stored message keys")
        answer = [m for m in real["items"] if m.get("tool_call_id") == "call_q"]
        self.assertEqual(answer[0]["content"], [m for m in fake["items"] if m.get("tool_call_id") == "call_q"][0]["content"])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""POST /v1/responses against `vyxh server` as a process and the fake provider: a plain turn and
its continuation, a stale id, a streamed turn read with http.client, and a stop (SIGTERM, then a
second signal) while a streamed turn runs."""
import http.client
import json
import os
import signal

from server_test import Server
from vyxh_process import GUARD, ProviderTest, main


def post(srv, body, stream=False):
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=GUARD)
    conn.request("POST", "/v1/responses", body=json.dumps(body),
                 headers={"Authorization": "Bearer " + srv.token(), "Content-Type": "application/json"})
    r = conn.getresponse()
    if stream:
        return conn, r
    data = r.read()
    conn.close()
    return r.status, json.loads(data)


def read_events(r):
    """(type, data) per event until the closing line, and whether it came."""
    events, name = [], None
    while True:
        line = r.readline()
        if not line:
            return events, False
        line = line.decode().rstrip("\n")
        if line.startswith("event: "):
            name = line[7:]
        elif line == "data: [DONE]":
            return events, True
        elif line.startswith("data: "):
            events.append((name, json.loads(line[6:])))


class ResponsesProcessTest(ProviderTest):
    def test_plain_turn_continuation_and_stale_id(self):
        srv = Server(self)
        self.provider.script([{"content": "first answer"}, {"content": "second answer"}])
        status, first = post(srv, {"input": "hello"})
        self.assertEqual(status, 200, first)
        self.assertEqual(first["status"], "completed")
        self.assertEqual(first["output"][0]["content"][0]["text"], "first answer")
        self.assertIn("usage", first)
        status, second = post(srv, {"input": "again", "previous_response_id": first["id"]})
        self.assertEqual(status, 200, second)
        self.assertEqual(second["output"][0]["content"][0]["text"], "second answer")
        status, stale = post(srv, {"input": "x", "previous_response_id": first["id"]})
        self.assertEqual(status, 409)
        self.assertIn(first["id"], stale["error"]["message"])
        self.assertIn(second["id"], stale["error"]["message"])
        code, out, err = srv.stop()
        self.assertEqual(code, 0, err)

    def test_stream_survives_the_stop_and_is_stored(self):
        srv = Server(self)
        self.provider.script([{"content": "slow streamed answer", "chunks": 6, "delay_ms": 300}])
        conn, r = post(srv, {"input": "go", "stream": True}, stream=True)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.getheader("Content-Type"), "text/event-stream")
        self.assertEqual(r.getheader("Cache-Control"), "no-cache")
        first = r.readline()  # the turn has begun
        self.assertEqual(first, b"event: response.created\n")
        srv.proc.send_signal(signal.SIGTERM)
        srv.proc.send_signal(signal.SIGINT)
        events, done = read_events(r)
        conn.close()
        self.assertTrue(done)
        types = [t for t, _ in events]
        # The stop ends the running turn as a cancel does: its stream still gets its last event.
        self.assertEqual(types[-1], "response.failed")
        final = events[-1][1]["response"]
        self.assertEqual(final["status"], "cancelled")
        seqs = [d["sequence_number"] for _, d in events]
        self.assertEqual(seqs, sorted(seqs))
        code, out, err = srv.stop()
        self.assertEqual(code, 0, err)
        self.assertTrue(out.endswith("vyxh server 已停止\n"), out)
        sid = final["vyx:session_id"]
        with open(os.path.join(srv.data, "conversations", sid, "responses", "0001.json")) as f:
            self.assertEqual(json.load(f)["status"], "cancelled")


if __name__ == "__main__":
    main()

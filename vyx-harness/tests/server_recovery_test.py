#!/usr/bin/python3
"""vyxh server after faults: a history read while the process is out of descriptors, and restarts
after SIGKILL (a background turn cut off, a turn killed between its two saves, saves cut half-way).
Nothing a client was told is contradicted and no history is lost or shown to the model twice."""
import glob
import http.client
import json
import os
import resource
import socket
import time

from server_test import Server
from vyxh_process import GUARD, ProviderTest, main

# A limit of open files low enough to squeeze with idle connections (8 conversations stay loaded).
FILE_LIMIT = 128


def low_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FILE_LIMIT, FILE_LIMIT))


def call(srv, method, path, body=None):
    r, data = srv.request(method, path, "Bearer " + srv.token(), None if body is None else json.dumps(body))
    return r.status, json.loads(data) if data else None


def idle_connections(test, srv):
    """Connections that each had one answer and stay open, until the server accepts no more: then it
    has hardly a descriptor left. The last one, never accepted, is closed."""
    health = f"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {srv.token()}\r\n\r\n"
    held = []
    while True:
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=GUARD)
        test.addCleanup(s.close)
        s.sendall(health.encode())
        # An accepted connection answers at once; one left in the queue does not.
        s.settimeout(5)
        try:
            answered = s.recv(4096).startswith(b"HTTP/1.1 200")
        except socket.timeout:
            answered = False
        if not answered:
            s.close()
            return held
        held.append(s)


class RecoveryTest(ProviderTest):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.tmp, "data")

    def sent_texts(self, request):
        return [m.get("content") for m in request["body"]["messages"]]

    def test_a_history_read_short_of_descriptors_is_an_error_never_an_empty_one(self):
        srv = Server(self, data=self.data, VYX_SERVER_ACCESS_LOG="off")
        self.provider.script([{"content": "the word is tangerine"}])
        status, first = call(srv, "POST", "/v1/responses", {"input": "remember a word"})
        self.assertEqual((status, first["status"]), (200, "completed"), first)
        self.assertEqual(srv.stop()[0], 0)

        # Nothing loaded; nearly every descriptor taken by idle connections, which go one by one
        # while the conversation is continued.
        srv = Server(self, data=self.data, preexec_fn=low_limit, VYX_SERVER_ACCESS_LOG="off")
        held = idle_connections(self, srv)
        self.assertGreater(len(held), FILE_LIMIT // 2)
        self.provider.call("/_reset", {})
        tail, errors, answer = first["id"], [], None
        while held and answer is None:
            held.pop().close()
            status, body = call(srv, "POST", "/v1/responses", {"input": "which word?", "previous_response_id": tail})
            if status != 200:
                # The server's failure, named: never the client's or the stored data's.
                self.assertGreaterEqual(status, 500, body)
                errors.append(body["error"]["message"])
            elif body["status"] == "completed":
                answer = body
            else:
                tail = body["id"]  # stored as failed (no connection to the model): the chain goes on
        for s in held:
            s.close()
        self.assertIsNotNone(answer, errors)
        self.assertTrue(any("too many open files" in e for e in errors), errors)
        for request in self.provider.requests():
            self.assertIn("remember a word", self.sent_texts(request))
            self.assertIn("the word is tangerine", self.sent_texts(request))
        status, items = call(srv, "GET", f"/v1/conversations/{first['vyx:session_id']}/items")
        texts = json.dumps(items, ensure_ascii=False)
        self.assertIn("remember a word", texts)
        self.assertIn("the word is tangerine", texts)
        self.assertEqual(srv.stop()[0], 0)

    def test_an_id_handed_out_before_a_kill_names_no_other_turn(self):
        srv = Server(self, data=self.data, VYX_SERVER_ACCESS_LOG="off")
        self.provider.script([{"content": "first answer"}, {"content": "cut off", "hang": True}])
        status, first = call(srv, "POST", "/v1/responses", {"input": "one"})
        self.assertEqual(status, 200, first)
        status, queued = call(srv, "POST", "/v1/responses",
                              {"input": "two", "previous_response_id": first["id"], "background": True})
        self.assertEqual((status, queued["status"]), (200, "queued"), queued)
        deadline = time.monotonic() + GUARD
        while len(self.provider.requests()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        srv.proc.kill()
        srv.kill()

        srv = Server(self, data=self.data, VYX_SERVER_ACCESS_LOG="off")
        status, gone = call(srv, "GET", f"/v1/responses/{queued['id']}")
        self.assertEqual(status, 404, gone)
        self.provider.script([{"content": "third answer"}])
        status, again = call(srv, "POST", "/v1/responses", {"input": "three", "previous_response_id": first["id"]})
        self.assertEqual((status, again["status"]), (200, "completed"), again)
        self.assertNotEqual(again["id"], queued["id"])
        status, gone = call(srv, "GET", f"/v1/responses/{queued['id']}")
        self.assertEqual(status, 404, gone)
        self.assertEqual(srv.stop()[0], 0)

    def test_a_turn_killed_between_its_two_saves_is_not_shown_twice(self):
        srv = Server(self, data=self.data, VYX_SERVER_ACCESS_LOG="off")
        self.provider.script([{"content": "the word is tangerine"}, {"content": "noted"}])
        status, first = call(srv, "POST", "/v1/responses", {"input": "remember a word"})
        self.assertEqual(status, 200, first)
        status, second = call(srv, "POST", "/v1/responses",
                              {"input": "a message never answered", "previous_response_id": first["id"]})
        self.assertEqual(status, 200, second)
        srv.proc.kill()
        srv.kill()
        # What a kill after the history's save and before the snapshot's leaves: the snapshot is
        # missing, and so is the client's answer. Saves cut half-way leave their temporaries.
        folder = os.path.join(self.data, "conversations", first["vyx:session_id"])
        os.remove(os.path.join(folder, "responses", "0002.json"))
        leftovers = [os.path.join(folder, "responses", ".0002.json.new-0123456789abcdef"),
                     os.path.join(folder, ".vyx", "sessions", ".session-20260101-000000.json.new-0123456789abcdef")]
        for path in leftovers:
            with open(path, "w") as f:
                f.write("{")
            os.utime(path, (time.time() - 3600, time.time() - 3600))  # cut an hour ago

        srv = Server(self, data=self.data, VYX_SERVER_ACCESS_LOG="off")
        self.provider.call("/_reset", {})
        self.provider.script([{"content": "tangerine"}])
        status, again = call(srv, "POST", "/v1/responses",
                             {"input": "a message never answered", "previous_response_id": first["id"]})
        self.assertEqual((status, again["status"]), (200, "completed"), again)
        sent = self.sent_texts(self.provider.requests()[-1])
        self.assertIn("the word is tangerine", sent)
        self.assertEqual(sent.count("a message never answered"), 1, sent)
        self.assertNotIn("noted", sent)
        self.assertEqual([p for p in leftovers if os.path.exists(p)], [])
        self.assertEqual(glob.glob(os.path.join(folder, "**", ".*.new-*"), recursive=True), [])
        self.assertEqual(srv.stop()[0], 0)


if __name__ == "__main__":
    main()

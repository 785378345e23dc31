#!/usr/bin/python3
"""vyxh server when writes of its data folder fail as on a full disk: whatever needed the write fails
naming the cause, and what the client is told agrees with what the server holds and with what a
restart loads."""
import json
import os
import time

from responses_test import post, read_events
from server_recovery_test import call, conversations, start, turn
from vyxh_process import GUARD, ProviderTest, main

# Preloaded into vyxh: a file whose path matches a line of the rules file fails its creation and its
# writes with "no space left on device".
FAILING_WRITES_LIB = os.environ["FAILING_WRITES_LIB"]
# Every write of the data folder creates its temporary (or new file) first, then puts it in place.
WRITES = {
    "history": r"/\.vyx/sessions/[^/]*$",
    "snapshot": r"/responses/\.[0-9]+\.json\.new-",
    # The snapshot written, but not put in place.
    "snapshot put in place": r"rename /responses/[0-9]+\.json$",
    "id record": r"/responses/\.issued\.new-",
    "meta": r"/\.meta\.json\.new-",
}
# (the write that fails, the operation, the beginning of the error's message). Only the writes an
# operation makes: an archive writes the meta (and a history that is saved already), a policy
# change the meta; turns with client tools write the meta first.
ROWS = [(write, op, cause) for op in ("plain", "streamed", "new conversation") for write, cause in (
    ("history", "turn not saved: save history: "),
    ("snapshot", "turn not saved: save response: "),
    ("id record", "response id: "),
    ("meta", "client tools not saved: " if op != "new conversation" else "create session: "),
)] + [("history", "background", "turn not saved: save history: "), ("meta", "archive", "archive not saved: "),
     ("meta", "policy PUT", "policy not saved: ")] + [
    # An edit sent again and a compaction replace the history: a turn of theirs that is not saved
    # leaves it as it was.
    (write, op, cause) for op in ("edit", "compaction") for write, cause in (
        ("history", "turn not saved: save history: "), ("snapshot", "turn not saved: save response: "),
        ("snapshot put in place", "turn not saved: save response: "))]
TOOLS = [{"type": "function", "name": "get_weather", "parameters": {"type": "object"}}]


class DurabilityTest(ProviderTest):
    def operate(self, srv, op, first):
        """Runs the operation on the conversation of `first`: (how it failed: the status, "error
        event" for a stream that ended so, "failed response" for a background turn stored so; the
        error; the conversation's last response id it leaves; the id a stream announced)."""
        sid = first["vyx:session_id"]
        turn_body = {"input": "two", "tools": TOOLS, "previous_response_id": first["id"]}
        if op == "background":
            status, queued = call(srv, "POST", "/v1/responses", dict(turn_body, background=True))
            self.assertEqual((status, queued["status"]), (200, "queued"), queued)
            deadline = time.monotonic() + GUARD
            while True:
                status, response = call(srv, "GET", f"/v1/responses/{queued['id']}")
                if status != 200 or response["status"] not in ("queued", "in_progress"):
                    break
                self.assertLess(time.monotonic(), deadline, response)
                time.sleep(0.05)
            how = "failed response" if response.get("status") == "failed" else response.get("status", status)
            return how, response.get("error"), queued["id"], None
        if op == "plain":
            status, body = call(srv, "POST", "/v1/responses", turn_body)
        elif op == "edit":
            # The first message sent again with another text.
            status, items = call(srv, "GET", f"/v1/conversations/{sid}/items")
            self.assertEqual(status, 200, items)
            edit = dict(turn_body, input="one, edited", **{"vyx:history": items["data"][:1]})
            status, body = call(srv, "POST", "/v1/responses", edit)
        elif op == "compaction":
            status, body = call(srv, "POST", "/v1/responses", dict(turn_body, input="/compact"))
        elif op == "new conversation":
            status, body = call(srv, "POST", "/v1/responses", {"input": "two", "tools": TOOLS})
        elif op == "archive":
            status, body = call(srv, "DELETE", f"/v1/conversations/{sid}")
        elif op == "policy PUT":
            status, body = call(srv, "PUT", f"/v1/conversations/{sid}/policy", {"policy": "write-workspace"})
        announced = None
        if op == "streamed":
            conn, r = post(srv, dict(turn_body, stream=True), stream=True)
            if r.status != 200:
                status, body = r.status, json.loads(r.read())
            else:
                events, done = read_events(r)
                self.assertTrue(done)
                if events[0][0] == "response.created":
                    announced = events[0][1]["response"]["id"]
                status, body = "error event" if events[-1][0] == "error" else events[-1][0], events[-1][1]
            conn.close()
        return status, (body or {}).get("error"), first["id"], announced

    def test_a_write_that_fails_fails_what_needed_it_and_a_restart_agrees(self):
        env = {"LD_PRELOAD": FAILING_WRITES_LIB,
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        for n, (write, op, cause) in enumerate(ROWS):
            with self.subTest(write=write, operation=op):
                data = os.path.join(self.tmp, f"data{n}")
                rules = os.path.join(self.tmp, f"rules{n}")
                open(rules, "w").close()
                srv = start(self, data, FAILING_WRITES=rules, **env)
                self.provider.call("/_reset", {})
                self.provider.script([{"content": "answer one"}, {"content": "answer two"}])
                status, first = call(srv, "POST", "/v1/responses",
                                     {"input": "one", "tools": TOOLS, "vyx:session": {"policy": "off"}})
                self.assertEqual((status, first["status"]), (200, "completed"), first)
                answered = {first["vyx:session_id"]: turn("one", "answer one")}

                with open(rules, "w") as f:
                    f.write(WRITES[write])
                how, error, tail, announced = self.operate(srv, op, first)
                open(rules, "w").close()
                turn_failed_in_stream = op == "streamed" and cause.startswith("turn not saved")
                expected = {"background": "failed response"}.get(op, "error event" if turn_failed_in_stream else 500)
                self.assertEqual(how, expected, error)
                self.assertEqual(error["type"], "server_error", error)
                self.assertTrue(error["message"].startswith(cause), error)
                self.assertTrue(error["message"].endswith("no space left on device"), error)
                if turn_failed_in_stream:
                    # The id the stream announced never names another turn.
                    self.provider.script([{"content": "answer three"}])
                    status, third = call(srv, "POST", "/v1/responses",
                                         {"input": "three", "previous_response_id": first["id"]})
                    self.assertEqual(status, 200, third)
                    self.assertNotEqual(third["id"], announced)
                    answered[first["vyx:session_id"]] += turn("three", "answer three")
                    tail = third["id"]

                for restarted in (False, True):
                    if restarted:
                        self.assertEqual(srv.stop()[0], 0)
                        srv = start(self, data, FAILING_WRITES=rules, **env)
                    self.assertEqual(conversations(self, srv), answered, f"restarted: {restarted}")
                    status, conversation = call(srv, "GET", f"/v1/conversations/{first['vyx:session_id']}")
                    self.assertEqual((status, conversation["policy"], conversation["last_response_id"]),
                                     (200, "off", tail), conversation)
                self.assertEqual(srv.stop()[0], 0)



if __name__ == "__main__":
    main()

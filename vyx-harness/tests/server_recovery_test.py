#!/usr/bin/python3
"""vyxh server after faults: a history read while the process is out of descriptors, and restarts
after SIGKILL (a background turn cut off, a turn killed between its two saves, saves cut half-way,
a conversation killed before its first answer), and loads after restarts and idle unloads, with a
turn an older build answered in between. Nothing a client was told is contradicted, no
history is lost or shown to the model twice, and the model is shown one history, never two joined."""
import glob
import http.client
import json
import os
import resource
import re
import shutil
import subprocess
import socket
import time

from server_test import Server
from vyxh_process import GUARD, VYXH, ProviderTest, main

# A limit of open files low enough to squeeze with idle connections; a sixteenth of it is how many
# idle conversations stay loaded.
FILE_LIMIT = 128


def low_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FILE_LIMIT, FILE_LIMIT))


def call(srv, method, path, body=None):
    r, data = srv.request(method, path, "Bearer " + srv.token(), None if body is None else json.dumps(body))
    return r.status, json.loads(data) if data else None


def said(messages):
    """The user and assistant texts of a list of messages, in order, with the ids of their calls."""
    return [(m["role"], m.get("content") or "", [c["id"] for c in m.get("tool_calls") or []])
            for m in messages if m["role"] != "system"]


def turn(user, answer):
    return [("user", user, []), ("assistant", answer, [])]


def start(test, data, **env):
    return Server(test, data=data, VYX_SERVER_ACCESS_LOG="off", **env)


def conversations(test, srv):
    """{id: what its items say} of every listed conversation; none of them archived."""
    status, listed = call(srv, "GET", "/v1/conversations")
    test.assertEqual(status, 200, listed)
    out = {}
    for row in listed["data"]:
        test.assertNotIn("archived", row)
        status, items = call(srv, "GET", f"/v1/conversations/{row['id']}/items")
        test.assertEqual(status, 200, items)
        out[row["id"]] = said(items["data"])
    return out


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

    def two_turns(self, data):
        """A conversation with two answered turns, the server stopped: its id and the folder."""
        srv = start(self, data)
        self.provider.call("/_reset", {})
        self.provider.script([{"content": "answer one"}, {"content": "answer two"}])
        status, first = call(srv, "POST", "/v1/responses", {"input": "message one"})
        self.assertEqual(status, 200, first)
        status, second = call(srv, "POST", "/v1/responses",
                              {"input": "message two", "previous_response_id": first["id"]})
        self.assertEqual(status, 200, second)
        self.assertEqual(srv.stop()[0], 0)
        return second, os.path.realpath(os.path.join(data, "conversations", second["vyx:session_id"]))

    def kill_after_history(self, folder, messages, where):
        """What a kill after a turn's history save and before its snapshot is put in place leaves:
        the history `messages` (records of the session file) saved `where` ("in place": over the
        file of the stored answer's history, which it extends; "own file": in a file of its own,
        as a history that does not extend it is saved; "older build": over that file, by a build
        whose snapshots name no file), the turn's id handed out, and writes cut half-way an hour ago
        (their temporaries). Gives those temporaries."""
        files = glob.glob(os.path.join(folder, ".vyx", "sessions", "session-*.json"))
        self.assertEqual(len(files), 1, files)
        with open(files[0]) as f:
            saved = json.load(f)
        target = files[0][:-len(".json")] + "-2.json" if where == "own file" else files[0]
        with open(target, "w") as f:
            json.dump(dict(saved, messages=messages(saved["messages"])), f)
        if where == "older build":
            snap = os.path.join(folder, "responses", "0002.json")
            with open(snap) as f:
                stored = json.load(f)
            del stored["vyx:history_file"]
            with open(snap, "w") as f:
                json.dump(stored, f)
        with open(os.path.join(folder, "responses", "issued"), "w") as f:
            f.write("3")
        leftovers = [os.path.join(folder, "responses", ".0003.json.new-0123456789abcdef"),
                     os.path.join(folder, ".vyx", "sessions", ".session-20260101-000000.json.new-0123456789abcdef")]
        for path in leftovers:
            with open(path, "w") as f:
                f.write("{")
            os.utime(path, (time.time() - 3600, time.time() - 3600))
        return leftovers

    def loaded(self, srv, folder):
        """Whether the server holds a descriptor of something in the conversation's folder."""
        fds = os.path.join("/proc", str(srv.proc.pid), "fd")
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue  # closed meanwhile
            if target == folder or target.startswith(folder + "/"):
                return True
        return False

    def unload(self, srv, folder):
        """Loads other conversations until the server unloads this one, which it has loaded."""
        self.assertTrue(self.loaded(srv, folder))
        for n in range(FILE_LIMIT // 16):
            status, other = call(srv, "POST", "/v1/responses", {"input": f"other {n}"})
            self.assertEqual(status, 200, other)
        deadline = time.monotonic() + GUARD
        while self.loaded(srv, folder):
            self.assertLess(time.monotonic(), deadline, "the conversation was never unloaded")
            time.sleep(0.05)

    def test_a_load_after_a_kill_shows_the_model_one_history_never_a_mix(self):
        call_read = {"role": "assistant", "tool_calls": [
            {"id": "call_r", "type": "function", "function": {"name": "read", "arguments": '{"path":"a.txt"}'}}]}
        result = {"role": "tool", "content": "no such file", "tool_call_id": "call_r", "name": "read"}
        # (the history the killed turn saved, from the one saved with the stored answer, and where;
        # whether the model is then shown the stored answer's history, not the whole killed turn).
        # A history that an older build saved over the stored one can only be kept whole: the
        # stored one is gone.
        appended = lambda saved: saved + [{"role": "user", "content": "message three"},
                                          {"role": "assistant", "content": "answer three"}]
        # The desktop sent the history up to the first answer and an edited second message.
        edited = lambda saved: saved[:2] + [{"role": "user", "content": "message two, edited"}, call_read, result,
                                            {"role": "assistant", "content": "answer two, edited"}]
        # The history was summarised before the killed turn went on.
        compacted = lambda saved: [{"role": "user", "content": "summary of messages one and two"},
                                   {"role": "assistant", "content": "noted"},
                                   {"role": "user", "content": "message three"}, call_read, result,
                                   {"role": "assistant", "content": "answer three"}]
        killed_turns = {
            "a turn appended": (appended, "in place", True),
            "an edit sent again": (edited, "own file", True),
            "after a compaction": (compacted, "own file", True),
            "an older build's edit": (edited, "older build", False),
            "an older build's compaction": (compacted, "older build", False),
        }
        tail = turn("message one", "answer one") + turn("message two", "answer two")
        for name, (killed, where, cut) in killed_turns.items():
            for unloaded in (False, True):
                with self.subTest(killed=name, unloaded=unloaded):
                    data = os.path.join(self.tmp, f"{name}-{unloaded}".replace(" ", "-").replace("'", ""))
                    second, folder = self.two_turns(data)
                    leftovers = self.kill_after_history(folder, killed, where)
                    whole = said(killed([{"role": r, "content": c} for r, c, _ in tail]))
                    srv = start(self, data, preexec_fn=low_limit)
                    self.provider.call("/_reset", {})
                    if unloaded:
                        status, items = call(srv, "GET", f"/v1/conversations/{second['vyx:session_id']}/items")
                        self.assertEqual(status, 200, items)
                        self.unload(srv, folder)
                    self.provider.script([{"content": "answer four"}])
                    status, again = call(srv, "POST", "/v1/responses",
                                         {"input": "message four", "previous_response_id": second["id"]})
                    self.assertEqual((status, again.get("status")), (200, "completed"), again)
                    sent = said(self.provider.requests()[-1]["body"]["messages"])
                    self.assertEqual(sent[:-1], tail if cut else whole)
                    self.assertEqual(sent[-1], ("user", "message four", []))
                    self.assertEqual([p for p in leftovers if os.path.exists(p)], [])
                    self.assertEqual(glob.glob(os.path.join(folder, "**", ".*.new-*"), recursive=True), [])
                    self.assertEqual(srv.stop()[0], 0)

    def test_an_edit_killed_during_its_turn_leaves_the_history_as_it_was(self):
        second, _ = self.two_turns(self.data)
        tail = turn("message one", "answer one") + turn("message two", "answer two")
        srv = start(self, self.data)
        self.provider.call("/_reset", {})
        self.provider.script([{"content": "cut off", "hang": True}])
        status, items = call(srv, "GET", f"/v1/conversations/{second['vyx:session_id']}/items")
        self.assertEqual(status, 200, items)
        # The second message sent again, edited; the server is killed while the model answers.
        edit = {"input": "message two, edited", "previous_response_id": second["id"], "background": True,
                "vyx:history": items["data"][:3]}
        status, queued = call(srv, "POST", "/v1/responses", edit)
        self.assertEqual((status, queued.get("status")), (200, "queued"), queued)
        deadline = time.monotonic() + GUARD
        while not self.provider.requests():
            self.assertLess(time.monotonic(), deadline, "the edited turn never reached the model")
            time.sleep(0.05)
        srv.proc.kill()
        srv.kill()

        srv = start(self, self.data)
        self.provider.call("/_reset", {})
        self.provider.script([{"content": "answer three"}])
        status, again = call(srv, "POST", "/v1/responses", {"input": "message three", "previous_response_id": second["id"]})
        self.assertEqual((status, again.get("status")), (200, "completed"), again)
        self.assertEqual(said(self.provider.requests()[-1]["body"]["messages"]), tail + [("user", "message three", [])])
        self.assertEqual(srv.stop()[0], 0)

    def test_a_restart_loads_the_history_of_the_last_answer_whatever_the_local_time(self):
        # Local time goes back five hours between the first two starts (another time zone; the
        # repeated hour in autumn): the history saved after it has a name that sorts first.
        self.provider.script([{"content": f"answer {n}"} for n in ("one", "two", "three")])
        tail, said_so_far = None, []
        for n, zone in (("one", "EAST-5"), ("two", "UTC0"), ("three", "UTC0")):
            srv = start(self, self.data, TZ=zone)
            body = {"input": f"message {n}"}
            if tail:
                body["previous_response_id"] = tail["id"]
            status, tail = call(srv, "POST", "/v1/responses", body)
            self.assertEqual((status, tail.get("status")), (200, "completed"), tail)
            sent = said(self.provider.requests()[-1]["body"]["messages"])
            self.assertEqual(sent, said_so_far + [("user", f"message {n}", [])])
            said_so_far += turn(f"message {n}", f"answer {n}")
            self.assertEqual(conversations(self, srv), {tail["vyx:session_id"]: said_so_far})
            self.assertEqual(srv.stop()[0], 0)

    def test_a_conversation_killed_before_its_first_answer_has_no_turn(self):
        for kept in (False, True):
            with self.subTest(workspace_holds_a_file=kept):
                data = os.path.join(self.tmp, f"data-{kept}")
                srv = start(self, data)
                status, first = call(srv, "POST", "/v1/responses", {"input": "never answered"})
                self.assertEqual(status, 200, first)
                self.assertEqual(srv.stop()[0], 0)
                sid = first["vyx:session_id"]
                folder = os.path.join(data, "conversations", sid)
                os.remove(os.path.join(folder, "responses", "0001.json"))
                if kept:
                    with open(os.path.join(folder, "workspace", "notes.txt"), "w") as f:
                        f.write("made by the turn")

                srv = start(self, data)
                self.assertEqual(conversations(self, srv), {sid: []} if kept else {})
                self.assertEqual(os.path.isdir(folder), kept)
                self.assertEqual(srv.stop()[0], 0)


    def test_loads_take_the_newest_snapshots_history_with_an_older_builds_turn_and_add_no_files(self):
        second, folder = self.two_turns(self.data)
        sid = second["vyx:session_id"]
        sessions = os.path.join(folder, ".vyx", "sessions")
        files = lambda: sorted(glob.glob(os.path.join(sessions, "session-*.json")))
        tail = second["id"]
        said_so_far = turn("message one", "answer one") + turn("message two", "answer two")

        def answered(srv, text):
            nonlocal tail, said_so_far
            self.provider.script([{"content": "answer to " + text}])
            status, body = call(srv, "POST", "/v1/responses", {"input": text, "previous_response_id": tail})
            self.assertEqual((status, body.get("status")), (200, "completed"), body)
            self.assertEqual(said(self.provider.requests()[-1]["body"]["messages"]), said_so_far + [("user", text, [])])
            tail, said_so_far = body["id"], said_so_far + turn(text, "answer to " + text)

        # Loads after restarts and idle unloads go on in the file they read.
        for n in range(2):
            srv = start(self, self.data, preexec_fn=low_limit)
            self.provider.call("/_reset", {})
            answered(srv, f"after restart {n}")
            self.unload(srv, folder)
            answered(srv, f"after unload {n}")
            self.assertEqual(srv.stop()[0], 0)
            self.assertEqual(len(files()), 1, files())

        # An older build (2ac6842) answers a turn: it goes on in a file of its own, named by its
        # local clock (behind ours here), without a sequence, stores a snapshot that records no
        # history and leaves the record of the session written last as it was.
        [newest] = files()
        with open(newest) as f:
            saved = json.load(f)
        del saved["sequence"]
        saved["messages"] += [{"role": "user", "content": "older build's turn"},
                              {"role": "assistant", "content": "older build's answer"}]
        with open(os.path.join(sessions, "session-20000101-000000.json"), "w") as f:
            json.dump(saved, f)
        responses = os.path.join(folder, "responses")
        number = max(int(name[:-len(".json")]) for name in os.listdir(responses) if name[0].isdigit())
        with open(os.path.join(responses, "%04d.json" % number)) as f:
            snap = json.load(f)
        snap = {k: v for k, v in snap.items() if not k.startswith("vyx:history")}
        snap["id"] = f"resp_{sid}_{number + 1:04d}"
        with open(os.path.join(responses, "%04d.json" % (number + 1)), "w") as f:
            json.dump(snap, f)
        with open(os.path.join(responses, "issued"), "w") as f:
            f.write(str(number + 1))
        tail = snap["id"]
        said_so_far += turn("older build's turn", "older build's answer")

        # The next loads show it, and add no files either.
        for n in range(2):
            srv = start(self, self.data)
            self.provider.call("/_reset", {})
            answered(srv, f"after the older build {n}")
            self.assertEqual(srv.stop()[0], 0)
            self.assertEqual(len(files()), 2, files())
        srv = start(self, self.data)
        status, items = call(srv, "GET", f"/v1/conversations/{sid}/items")
        self.assertEqual((status, said(items["data"])), (200, said_so_far), items)
        self.assertEqual(srv.stop()[0], 0)

    def test_a_copied_data_folder_works_in_its_own_workspaces(self):
        srv = start(self, self.data)
        write = lambda name: {"tool_calls": [{"id": "c-" + name, "name": "bash",
                                              "arguments": json.dumps({"command": f"pwd > {name}"})}]}
        self.provider.script([write("first"), {"content": "wrote first"}])
        status, first = call(srv, "POST", "/v1/responses", {"input": "write first"})
        self.assertEqual((status, first.get("status")), (200, "completed"), first)
        self.assertEqual(srv.stop()[0], 0)
        sid = first["vyx:session_id"]
        original = os.path.realpath(os.path.join(self.data, "conversations", sid, "workspace"))
        with open(os.path.join(original, "first")) as f:
            self.assertEqual(f.read().strip(), original)
        # The folder copied beside the original, served with the same settings home and with
        # another one; the original stays as it was.
        copy = os.path.join(self.tmp, "copy")
        shutil.copytree(self.data, copy, symlinks=True)
        tail = first["id"]
        for n, home in enumerate((None, os.path.join(self.tmp, "other-home"))):
            with self.subTest(home=home):
                env = {} if home is None else {"VYX_HOME": home}
                if home is not None:
                    shutil.copytree(self.vyx_home, home)
                srv = start(self, copy, **env)
                self.provider.script([write(f"copy-{n}"), {"content": f"wrote copy-{n}"}])
                status, body = call(srv, "POST", "/v1/responses",
                                    {"input": f"write copy-{n}", "previous_response_id": tail})
                self.assertEqual((status, body.get("status")), (200, "completed"), body)
                self.assertEqual(srv.stop()[0], 0)
                tail = body["id"]
                own = os.path.realpath(os.path.join(copy, "conversations", sid, "workspace"))
                with open(os.path.join(own, f"copy-{n}")) as f:
                    self.assertEqual(f.read().strip(), own)
                self.assertEqual(sorted(os.listdir(original)), ["first"])

    def session_files(self, folder):
        return sorted(glob.glob(os.path.join(folder, ".vyx", "sessions", "session-*.json")))

    def holding(self, folder, text):
        """The session files of the conversation folder that hold text."""
        found = []
        for path in self.session_files(folder):
            with open(path) as f:
                if text in f.read():
                    found.append(path)
        return found

    def test_a_turn_another_vyxh_added_stays_when_the_server_goes_on(self):
        second, folder = self.two_turns(self.data)
        sid = second["vyx:session_id"]
        # With the server stopped, the user goes on in the conversation's folder with vyxh (and a
        # settings home of its own, as the server's refuses it) and gets an answer.
        home = os.path.join(self.tmp, "other-home")
        os.makedirs(home)
        shutil.copy(self.settings, home)
        self.provider.script([{"content": "vyxh's answer"}])
        r = subprocess.run([VYXH, "-resume"], cwd=folder, env=self.env(VYX_HOME=home), input=b"vyxh's question\n",
                           capture_output=True, timeout=GUARD)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertEqual(len(self.holding(folder, "vyxh's answer")), 1)
        # The server goes on from its last stored answer, across restarts, and leaves that turn on disk.
        tail, shown = second["id"], turn("message one", "answer one") + turn("message two", "answer two")
        for n in range(2):
            srv = start(self, self.data)
            self.provider.script([{"content": f"answer {n}"}])
            status, body = call(srv, "POST", "/v1/responses", {"input": f"message {n}", "previous_response_id": tail})
            self.assertEqual((status, body.get("status")), (200, "completed"), body)
            self.assertEqual(said(self.provider.requests()[-1]["body"]["messages"]), shown + [("user", f"message {n}", [])])
            self.assertEqual(srv.stop()[0], 0)
            tail, shown = body["id"], shown + turn(f"message {n}", f"answer {n}")
            self.assertEqual(len(self.holding(folder, "vyxh's answer")), 1, n)
        srv = start(self, self.data)
        status, items = call(srv, "GET", f"/v1/conversations/{sid}/items")
        self.assertEqual((status, said(items["data"])), (200, shown), items)
        self.assertEqual(srv.stop()[0], 0)

    def test_files_that_no_snapshot_names_go_at_the_next_load(self):
        rules = os.path.join(self.tmp, "rules")
        env = {"LD_PRELOAD": os.environ["FAILING_WRITES_LIB"], "FAILING_WRITES": rules}
        # Where an edit (a history that replaces the stored one, saved to a file of its own) is cut.
        cases = {
            "killed-before-its-snapshot": r"kill 1 /responses/\.0003\.json",
            "killed-before-the-older-file-goes": "kill 1 /{older}$",
            "its-snapshot-refused-by-a-full-disk": r"/responses/\.0003\.json",
        }
        for what, rule in cases.items():
            with self.subTest(what):
                data = os.path.join(self.tmp, what)
                second, folder = self.two_turns(data)
                sid = second["vyx:session_id"]
                [older] = self.session_files(folder)
                with open(rules, "w"):
                    pass
                srv = start(self, data, **env)
                status, items = call(srv, "GET", f"/v1/conversations/{sid}/items")
                self.assertEqual(status, 200, items)
                with open(rules, "w") as f:
                    f.write(rule.format(older=re.escape(os.path.basename(older))))
                self.provider.script([{"content": "edited answer"}])
                edit = {"input": "message two, edited", "previous_response_id": second["id"],
                        "vyx:history": items["data"][:2]}
                try:
                    status, body = call(srv, "POST", "/v1/responses", edit)
                except (ConnectionError, http.client.HTTPException):
                    status = None
                os.unlink(rules)
                if what.startswith("killed"):
                    self.assertIsNone(status)
                    srv.kill()
                else:
                    self.assertEqual(status, 500, body)
                    self.assertEqual(srv.stop()[0], 0)
                stored = "edited answer" if what == "killed-before-the-older-file-goes" else "answer two"
                tail = f"resp_{sid}_0003" if stored == "edited answer" else second["id"]
                srv = start(self, data)
                self.provider.script([{"content": "answer three"}])
                status, body = call(srv, "POST", "/v1/responses", {"input": "message three", "previous_response_id": tail})
                self.assertEqual((status, body.get("status")), (200, "completed"), body)
                self.assertEqual(srv.stop()[0], 0)
                [kept] = self.session_files(folder)
                with open(kept) as f:
                    self.assertIn(stored, f.read())

    def test_a_conversation_whose_history_file_is_gone_is_not_stuck(self):
        said_so_far = turn("message one", "answer one") + turn("message two", "answer two")
        for way in ("archived", "sent whole again"):
            with self.subTest(way):
                data = os.path.join(self.tmp, way.replace(" ", "-"))
                second, folder = self.two_turns(data)
                sid = second["vyx:session_id"]
                for path in self.session_files(folder):
                    os.unlink(path)
                srv = start(self, data)
                # What needs the history says it is gone; what does not still works.
                status, items = call(srv, "GET", f"/v1/conversations/{sid}/items")
                self.assertEqual(status, 500, items)
                self.assertIn("不在任何会话文件中", items["error"]["message"])
                status, body = call(srv, "POST", "/v1/responses", {"input": "more", "previous_response_id": second["id"]})
                self.assertEqual(status, 500, body)
                self.assertIn("不在任何会话文件中", body["error"]["message"])
                status, got = call(srv, "GET", f"/v1/responses/{second['id']}")
                self.assertEqual((status, got.get("id")), (200, second["id"]), got)
                if way == "archived":
                    status, _ = call(srv, "DELETE", f"/v1/conversations/{sid}")
                    self.assertEqual(status, 204)
                    status, listed = call(srv, "GET", "/v1/conversations")
                    self.assertEqual([(row["id"], row.get("archived")) for row in listed["data"]], [(sid, True)])
                    self.assertEqual(srv.stop()[0], 0)
                    continue
                # The client's own copy of the history, sent whole with an edit of the last message.
                history = [{"role": r, "content": c} for r, c, _ in said_so_far[:2]]
                self.provider.script([{"content": "edited answer"}])
                status, body = call(srv, "POST", "/v1/responses", {
                    "input": "message two, edited", "previous_response_id": second["id"], "vyx:history": history})
                self.assertEqual((status, body.get("status")), (200, "completed"), body)
                self.assertEqual(said(self.provider.requests()[-1]["body"]["messages"]),
                                 said_so_far[:2] + [("user", "message two, edited", [])])
                self.assertEqual(srv.stop()[0], 0)
                srv = start(self, data)
                self.assertEqual(conversations(self, srv),
                                 {sid: said_so_far[:2] + turn("message two, edited", "edited answer")})
                self.assertEqual(srv.stop()[0], 0)

if __name__ == "__main__":
    main()

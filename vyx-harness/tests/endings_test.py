#!/usr/bin/python3
"""How vyxh's console modes end, as a process against the fake model provider: termination
signals end a session in order (background jobs and plugins stopped, the session saved, the
artifacts folder removed, the signal's status), a step's save that meets a full disk leaves the
session whole, the fatal path cleans up too, interrupts end the
waits of "/compact" and of background work, "!" commands report their status, and a too-long
input line is refused without ending line mode."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import time

import modes_test
from modes_test import Reader
from vyxh_process import FAKES, GUARD, PYTHON, VYXH, main, outside_dir, sandbox_modes


def children_of(pid):
    """Every process below pid, from /proc (the tree as it is now)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks and parentheses; the fields after it do not.
        fields = stat[stat.rindex(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


class EndingCase(modes_test.ModelTest):
    def setUp(self):
        super().setUp()
        # The temporary folder of each run, where the test can see what stays behind.
        self.tmpdir = os.path.join(self.tmp, "t")
        os.makedirs(self.tmpdir)

    def model_env(self, **extra):
        return super().model_env(TMPDIR=self.tmpdir, **extra)

    def artifacts(self):
        return glob.glob(os.path.join(self.vyx_home, "artifacts", "*"))

    def small_sessions_folder(self):
        """The command that starts vyxh with a file system of 64 KiB of its own as the sessions
        folder when this machine allows one; else a file where the folder should be, which no save
        gets past, not even as root."""
        sessions = os.path.join(self.work, ".vyx", "sessions")
        shutil.rmtree(sessions, ignore_errors=True)
        os.makedirs(sessions)
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0:
            return ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$1" && shift && exec "$@"', "sh",
                    sessions, VYXH]
        os.rmdir(sessions)
        open(sessions, "w").close()
        return [VYXH]

    def with_plugin(self):
        self.write_settings({"providers": {}, "plugins": [
            {"name": "fk", "command": [PYTHON, os.path.join(FAKES, "fake_mcp.py")]}]})

    def background_job_then(self, reply):
        """A turn that starts `sleep 45` as a background job, then gets `reply` from the model."""
        self.provider.script([
            {"tool_calls": [{"id": "b1", "name": "bash",
                             "arguments": json.dumps({"command": "sleep 45", "run_in_background": True})}]},
            reply])

    def assert_ended_in_order(self, pid, below, status, r_status):
        self.assertEqual(r_status, status)
        self.assertTrue(below, "the session had no child processes to stop")
        deadline = time.monotonic() + GUARD
        while any(alive(p) for p in below) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([p for p in below if alive(p)], [], "processes left behind")
        self.assertEqual(self.artifacts(), [])
        [path] = self.sessions()
        with open(path) as f:
            saved = json.load(f)
        self.assertEqual(saved["messages"][0]["role"], "user")
        self.assertIn("b1", json.dumps(saved["messages"]))


class TaskEndingTest(EndingCase):
    def test_termination_signals_end_the_single_task_in_order(self):
        self.with_plugin()
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                for s in self.sessions():
                    os.remove(s)
                self.provider.call("/_reset", {})
                self.background_job_then({"content": "working on it", "hang": True})
                p = subprocess.Popen([VYXH, "start the job"], cwd=self.work, env=self.env(**self.model_env()),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = Reader(p.stdout), Reader(p.stderr)
                self.wait_for("the second model request", lambda: len(self.chats()) == 2)
                below = children_of(p.pid)
                p.send_signal(sig)
                code = p.wait(timeout=GUARD)
                out.thread.join(GUARD)
                err.thread.join(GUARD)
                p.stdout.close()
                p.stderr.close()
                self.assert_ended_in_order(p.pid, below, 128 + sig, code)
                self.assertNotIn("错误", err.get())

    def test_interrupt_while_plugins_start_leaves_none_behind(self):
        # A start far longer than the wait's safety net: the run ends only if the interrupt ends it.
        slow = ["sh", "-c", 'sleep 600; exec "$0" "$1"', PYTHON, os.path.join(FAKES, "fake_mcp.py")]
        self.write_settings({"providers": {}, "plugins": [{"name": "sluggish", "command": slow}]})
        for args in (["a task"], []):
            with self.subTest(args=args):
                p = subprocess.Popen([VYXH, *args], cwd=self.work, env=self.env(**self.model_env()),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = Reader(p.stdout), Reader(p.stderr)
                self.wait_for("the slow start notice", lambda: "sluggish" in err.get())
                below = children_of(p.pid)
                p.send_signal(signal.SIGINT)
                code = p.wait(timeout=GUARD)
                out.thread.join(GUARD)
                err.thread.join(GUARD)
                for stream in (p.stdin, p.stdout, p.stderr):
                    stream.close()
                self.assertEqual(code, 128 + signal.SIGINT)
                self.assertTrue(below)
                deadline = time.monotonic() + GUARD
                while any(alive(c) for c in below) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual([c for c in below if alive(c)], [], "plugin processes left behind")
                self.assertEqual(self.artifacts(), [])
                self.assertEqual(self.chats(), [])


    def test_a_killed_task_keeps_its_finished_steps(self):
        steps = 6
        self.provider.script([{"tool_calls": [{"id": f"s{i}", "name": "glob", "arguments": json.dumps({"pattern": f"*{i}"})}]}
                              for i in range(steps)] + [{"await": True}])
        p = subprocess.Popen([VYXH, "look around"], cwd=self.work, env=self.env(**self.model_env()),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        # The request after the last step carries its result: every step is finished by then.
        self.wait_for("the request after the last step", lambda: len(self.chats()) == steps + 1)
        p.kill()
        p.wait(timeout=GUARD)
        [path] = self.sessions()
        with open(path) as f:
            saved = json.load(f)["messages"]
        self.assertEqual(saved[0], {"role": "user", "content": "look around"})
        self.assertEqual([m["tool_call_id"] for m in saved if m["role"] == "tool"], [f"s{i}" for i in range(steps)])


    def test_a_step_save_that_meets_a_full_disk_leaves_the_session_whole(self):
        # The fourth step's save writes into the spare that the third left (a file that exists) on
        # a full disk (the second replaces the file the first made whole, the third keeps the file
        # it replaces as the spare); the disk has room again for the fifth and the turn's end.
        rules = os.path.join(self.tmp, "rules")
        open(rules, "w").close()
        env = self.env(**self.model_env(LD_PRELOAD=os.environ["FAILING_WRITES_LIB"], FAILING_WRITES=rules,
                                         ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"))
        step = lambda i: {"tool_calls": [{"id": f"s{i}", "name": "glob", "arguments": json.dumps({"pattern": f"*{i}"})}]}
        self.provider.script([step(0), step(1), step(2), {"await": True}])
        p = subprocess.Popen([VYXH, "look around"], cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        # The request after a step comes once the step's save is done.
        self.wait_for("the request after three steps", lambda: len(self.chats()) == 4)
        with open(rules, "w") as f:
            f.write(r"/\.vyx/sessions/[^/]*$")
        self.provider.script([step(3), {"await": True}])
        self.wait_for("the request after four steps", lambda: len(self.chats()) == 5)
        open(rules, "w").close()
        self.provider.script([step(4), {"content": "found"}])
        _, err = p.communicate(timeout=GUARD)
        self.assertEqual(p.returncode, 0, err)
        [path] = self.sessions()
        with open(path) as f:
            saved = json.load(f)["messages"]
        self.assertEqual([m["tool_call_id"] for m in saved if m["role"] == "tool"], [f"s{i}" for i in range(5)])
        self.assertEqual(saved[-1], {"role": "assistant", "content": "found"})
        self.assertEqual([n for n in os.listdir(os.path.dirname(path)) if ".new-" in n], [], "a spare stayed behind")


class LineEndingTest(EndingCase, modes_test.LineSession):
    def test_termination_signal_ends_line_mode_in_order(self):
        self.with_plugin()
        for sig, busy in ((signal.SIGTERM, True), (signal.SIGHUP, False)):
            with self.subTest(sig=sig, busy=busy):
                for s in self.sessions():
                    os.remove(s)
                self.provider.call("/_reset", {})
                self.background_job_then({"content": "working on it", "hang": True} if busy
                                         else {"content": "started"})
                p, out, err = self.start()
                self.send(p, "start the job")
                if busy:
                    # The signal comes during a turn.
                    self.wait_for("the second model request", lambda: len(self.chats()) == 2)
                else:
                    # The signal comes while line mode waits for the next line.
                    self.expect(out, "started")
                    self.wait_for("the saved turn", lambda: len(self.sessions()) == 1)
                    self.expect(out, "> ", out.get().index("started"))
                below = children_of(p.pid)
                p.send_signal(sig)
                self.assert_ended_in_order(p.pid, below, 128 + sig, p.wait(timeout=GUARD))
                self.expect(out, "再见！")


class FatalTest(EndingCase):
    def test_fatal_errors_remove_the_artifacts_folder(self):
        # A command whose long output is saved into the artifacts folder, then a refused key.
        self.provider.script([
            {"tool_calls": [{"id": "c1", "name": "bash",
                             "arguments": json.dumps({"command": "seq 1 200000"})}]},
            {"status": 401, "body": {"error": {"message": "bad key"}}}])
        r = self.run_vyxh("list numbers", **self.model_env())
        self.assertEqual(r.returncode, 1)
        self.assertIn("bad key", r.stderr)
        self.assertEqual(self.artifacts(), [])
        # The same after an interrupt.
        self.provider.script([{"content": "partial", "hang": True}])
        p = subprocess.Popen([VYXH, "wait"], cwd=self.work, env=self.env(**self.model_env()),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.wait_for("the model request", lambda: len(self.chats()) == 3)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=GUARD)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(err.decode().splitlines()[-1], "错误: context canceled")
        self.assertEqual(self.artifacts(), [])

    def test_interrupt_ends_the_wait_for_background_work(self):
        self.provider.script([
            {"tool_calls": [{"id": "b1", "name": "bash",
                             "arguments": json.dumps({"command": "sleep 600", "run_in_background": True})}]},
            {"content": "answered early"}])
        p = subprocess.Popen([VYXH, "start the job"], cwd=self.work, env=self.env(**self.model_env()),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = Reader(p.stdout), Reader(p.stderr)
        self.wait_for("the answer", lambda: "answered early" in out.get())
        p.send_signal(signal.SIGINT)
        # The job sleeps far longer than this safety net: the run ends only if the interrupt ends the wait.
        code = p.wait(timeout=GUARD)
        out.thread.join(GUARD)
        err.thread.join(GUARD)
        p.stdout.close()
        p.stderr.close()
        self.assertEqual(code, 1, err.get())
        self.assertIn("context canceled", err.get())
        self.assertEqual(self.artifacts(), [])

    def test_standard_output_that_cannot_be_written_fails_the_run(self):
        self.provider.script([{"content": "z" * (200 << 10), "chunks": 50}])
        for args in (["version"], ["--help"], ["!echo hi"], ["a task"]):
            with open("/dev/full", "w") as full:
                r = subprocess.run([VYXH, *args], cwd=self.work, env=self.env(**self.model_env()),
                                   stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE, timeout=GUARD)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn("错误: 写入标准输出失败: no space left on device", r.stderr.decode(), args)
        self.assertEqual(len(self.chats()), 1)

    def test_connections_that_can_never_work_fail_at_once(self):
        cases = [({}, "尚未配置模型提供商：用 vyxh model 添加提供商，或设置环境变量 OPENAI_BASE_URL 和 OPENAI_API_KEY"),
                 ({"OPENAI_BASE_URL": "htp://127.0.0.1/v1"}, "模型接口地址无效"),
                 ({"OPENAI_BASE_URL": "not a url"}, "模型接口地址无效")]
        # "At once": the one line and the end, with no attempt made (the fake provider hears nothing).
        for env, want in cases:
            r = self.run_vyxh("hi", TMPDIR=self.tmpdir, **env)
            self.assertEqual(r.returncode, 1, env)
            self.assertEqual(r.stderr.strip().count("\n"), 0, r.stderr)
            self.assertIn(want, r.stderr, env)
        self.assertEqual(self.chats(), [])
        # The settings file alone counts as configured: its provider is asked, and answers.
        self.write_settings({"providers": {"fake": {"base_url": self.provider.base + "/v1", "models": ["m"]}},
                             "default": "fake/m"})
        r = self.run_vyxh("hi")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "ok"), r.stderr)

    def test_single_task_exit_statuses(self):
        usage = "用法: vyxh <任务描述>"
        big = {"content": "y" * (200 << 10), "chunks": 20}
        step = {"tool_calls": [{"id": "s1", "name": "glob", "arguments": json.dumps({"pattern": "*"})}]}
        # (words, standard input, a sessions folder whose saves fail, replies) ->
        # (status, last line of standard error, model requests)
        rows = [
            (["a task"], None, False, [{"content": "done"}], 0, None, 1),
            (["   "], None, False, [], 2, usage, 0),
            ([""], "a task in the pipe\n", False, [], 2, usage, 0),
            # The step is saved; the last save, with the long answer, finds no room.
            (["look around"], None, True, [step, big], 1, "错误: 保存会话失败: ", 2),
        ]
        for words, stdin, failing, replies, status, last, asked in rows:
            with self.subTest(words=words, stdin=stdin, failing=failing):
                self.provider.call("/_reset", {})
                self.provider.script(replies)
                argv = self.small_sessions_folder() if failing else [VYXH]
                r = subprocess.run(argv + words, cwd=self.work, env=self.env(**self.model_env()), capture_output=True,
                                   input=(stdin or "").encode(), timeout=GUARD)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, status, err)
                if last is not None:
                    self.assertTrue(err.splitlines()[-1].startswith(last), err)
                self.assertEqual(len(self.chats()), asked)

    def test_bang_command_status_is_the_exit_status(self):
        # Under write-workspace: a command the sandbox refuses failed, though it printed no status.
        self.write_settings({"providers": {}, "policy": "write-workspace"})
        outside = outside_dir(self)
        rows = [("!false", 1, "", None, {}), ("!exit 7", 7, "", None, {}), ("!echo hi; exit 3", 3, "hi\n", None, {}),
                ("!true", 0, "", None, {})]
        for _, preexec, extra in sandbox_modes(self):
            rows.append((f"!touch {outside}/refused", 1, r"(?s).*\[sandbox: file access denied .*", preexec, extra))
        for command, status, output, preexec, extra in rows:
            r = self.run_vyxh(command, preexec_fn=preexec, **self.model_env(**extra))
            self.assertEqual(r.returncode, status, command + r.stderr)
            self.assertIsNotNone(re.fullmatch(output, r.stdout), command + r.stdout + r.stderr)
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(self.chats(), [])


class LineInputTest(EndingCase, modes_test.LineSession):
    def test_interrupt_ends_compaction(self):
        p, out, err = self.start()
        self.provider.script([{"content": "first answer"}])
        self.send(p, "hello")
        pos = self.expect(out, "first answer")
        self.provider.script([{"content": "summary", "headers_delay_ms": 60000}])
        self.send(p, "/compact")
        self.wait_for("the compaction request", lambda: len(self.chats()) == 2)
        p.send_signal(signal.SIGINT)
        pos = self.expect(out, "压缩失败: ", pos)
        # The mode goes on.
        self.provider.script([{"content": "after compact"}])
        self.send(p, "again")
        self.expect(out, "after compact", pos)
        self.send(p, "/exit")
        self.assertEqual(p.wait(timeout=GUARD), 0)

    def test_failing_bang_shows_its_status(self):
        p, out, err = self.start()
        self.send(p, "!echo out; exit 4")
        pos = self.expect(out, "out\n[exit code: 4]\n")
        self.send(p, "!true")
        self.send(p, "!echo fine")
        pos = self.expect(out, "fine\n", pos)
        self.assertNotIn("[exit code: 0]", out.get())
        self.send(p, "/exit")
        self.assertEqual(p.wait(timeout=GUARD), 0)

    def test_too_long_line_is_refused_and_the_next_is_read(self):
        p, out, err = self.start()
        # Written from a thread: the pipe holds far less than the line.
        import threading
        writer = threading.Thread(target=lambda: self.send(p, "x" * (5 << 20)))
        writer.start()
        self.expect(err, "输入行过长（超过 4 MiB），已忽略")
        writer.join(GUARD)
        self.provider.script([{"content": "normal answer"}])
        self.send(p, "a normal turn")
        self.expect(out, "normal answer")
        self.send(p, "/exit")
        self.assertEqual(p.wait(timeout=GUARD), 0)
        chats = self.chats()
        self.assertEqual(len(chats), 1)
        self.assertEqual(chats[0]["messages"][-1], {"role": "user", "content": "a normal turn"})


class SessionFileTest(EndingCase, modes_test.LineSession):
    def sessions_dir(self):
        return os.path.join(self.work, ".vyx", "sessions")

    def put_session(self, name, text, age=0):
        path = os.path.join(self.sessions_dir(), name)
        os.makedirs(self.sessions_dir(), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if age:
            then = time.time() - age
            os.utime(path, (then, then))
        return path

    def test_resume_takes_the_newest_of_one_second(self):
        for name, said in (("session-20260131-142501.json", "older"), ("session-20260131-142501-2.json", "newer")):
            self.put_session(name, json.dumps({"version": 1, "messages": [{"role": "user", "content": said}]}))
        stale = self.put_session(".session-20260131-142501-3.json.new-0123456789abcdef", "{half", age=120)
        p, out, err = self.start("-resume")
        self.expect(out, "已恢复上一次会话的上下文")
        self.provider.script([{"content": "resumed"}])
        self.send(p, "go on")
        pos = self.expect(out, "resumed")
        contents = [m.get("content") for m in self.chats()[-1]["messages"]]
        self.assertEqual([c for c in contents if c in ("newer", "older")], ["newer"])
        self.assertFalse(os.path.exists(stale), "the killed save's temporary stayed")
        # The listing agrees: the "-2" session, continued in its own file (shown by its latest
        # message), is listed once and before the older one.
        self.send(p, "/resume")
        self.expect(out, "恢复: /resume N", pos)
        listing = out.get()[pos:]
        self.assertEqual(listing.count("· go on"), 1)
        self.assertLess(listing.index("· go on"), listing.index("· older"))
        self.send(p, "/exit")
        self.assertEqual(p.wait(timeout=GUARD), 0)

    def test_line_mode_says_when_a_turn_could_not_be_saved(self):
        p = subprocess.Popen(self.small_sessions_folder(), cwd=self.work, env=self.env(**self.model_env()),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = Reader(p.stdout), Reader(p.stderr)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.provider.script([{"content": "short answer"}, {"content": "y" * (200 << 10), "chunks": 20}])
        self.send(p, "first")
        self.expect(out, "short answer")
        self.send(p, "second")
        pos = self.expect(err, "保存会话失败: ")
        # The end tries once more; what the session did is not kept, and the mode says so.
        self.send(p, "/exit")
        self.assertEqual(p.wait(timeout=GUARD), 1)
        self.expect(err, "错误: 保存会话失败: ", pos)
        out.thread.join(GUARD)
        err.thread.join(GUARD)
        for stream in (p.stdin, p.stdout, p.stderr):
            stream.close()


if __name__ == "__main__":
    main()

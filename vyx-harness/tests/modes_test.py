#!/usr/bin/python3
"""vyxh's working modes as a process against the fake model provider: the single-task mode through
pipes, line mode driven through a pipe (slash commands, a "!" command, turns, an interrupt during a
turn and a turn after it, resuming), and the single-task mode on a pseudo-terminal answering a
question and denying an approval on the console."""
import glob
import json
import os
import queue
import signal
import socket
import sys
import subprocess
import threading
import time

from security_test import unprivileged_prefix
from vyxh_process import GUARD, VYXH, Provider, VyxhTest, main

# The sessions folder's record of the session written last.
RECORDS = (".last-written", ".last-written-sequences")


class ModelTest(VyxhTest):
    def setUp(self):
        super().setUp()
        self.provider = Provider()
        self.addCleanup(self.provider.stop)

    def model_env(self, **extra):
        return dict(OPENAI_BASE_URL=self.provider.base + "/v1", OPENAI_API_KEY="sk-test-key",
                    VYX_MODEL="fake-model", **extra)

    def chats(self):
        return [r["body"] for r in self.provider.requests() if r["path"].endswith("/chat/completions")]

    def sessions(self):
        return sorted(glob.glob(os.path.join(self.work, ".vyx", "sessions", "session-*.json")))

    def wait_for(self, what, check):
        deadline = time.monotonic() + GUARD
        while not check():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.02)


def tool_messages(body):
    return [m for m in body["messages"] if m["role"] == "tool"]


class TaskTest(ModelTest):
    def test_tool_call_then_answer_is_printed_and_saved(self):
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("the secret is 4711\n")
        self.provider.script([
            {"tool_calls": [{"id": "call_1", "name": "read", "arguments": json.dumps({"file_path": "a.txt"})}]},
            {"content": "The file says \x1b[31m4711\x1b[0m.\n\n", "chunks": 3}])
        r = self.run_vyxh("read", "a.txt  ", **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        chats = self.chats()
        self.assertEqual(len(chats), 2)
        self.assertEqual(chats[0]["messages"][-1], {"role": "user", "content": "read a.txt"})
        self.assertIn("4711", tool_messages(chats[1])[0]["content"])
        # The answer reaches standard output with the model's escape sequences neutralised.
        self.assertIn("The file says ", r.stdout)
        self.assertIn("4711", r.stdout)
        self.assertNotIn("\x1b[31m", r.stdout)
        self.assertNotIn("sk-test-key", r.stdout + r.stderr)
        [path] = self.sessions()
        with open(path) as f:
            saved = json.load(f)
        roles = [m["role"] for m in saved["messages"]]
        self.assertEqual(roles, ["user", "assistant", "tool", "assistant"])

    def test_tool_arguments_show_their_characters_and_no_escapes(self):
        # The provider escapes every non-ASCII character (as json.dumps does), an ESC included.
        self.provider.script([
            {"tool_calls": [{"id": "c1", "name": "bash",
                             "arguments": json.dumps({"command": "echo 写文章 # \x1b[31m"})}]},
            {"content": "done"}])
        r = self.run_vyxh("write", **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('[tool] bash {"command": "echo 写文章 # \\u001b[31m"}\n', r.stdout)
        self.assertNotIn("\x1b", r.stdout)

    def test_provider_failures_are_worded_as_what_happened(self):
        # Nothing listens on the port: one quick retry, unannounced, then one line with the address
        # and the way to change it. The port stays bound (never listening) through the run, so no
        # other server of a busy machine can take it meanwhile and answer.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            url = f"http://127.0.0.1:{s.getsockname()[1]}/v1"
            r = self.run_vyxh("hello", OPENAI_BASE_URL=url, OPENAI_API_KEY="k", VYX_MODEL="m")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        [line] = [l for l in r.stderr.splitlines() if l.startswith("错误:")]
        self.assertEqual(line, f"错误: llm: 无法连接模型服务 {url}（连接被拒绝）：请检查地址与网络；"
                               "用 vyxh model 修改提供商地址，或设置环境变量 OPENAI_BASE_URL")
        self.assertNotIn("retrying", r.stdout)
        self.assertEqual(r.stdout.count(url) + r.stderr.count(url), 1, r.stdout + r.stderr)

        # An HTTP 500 is retried and said to be one.
        self.provider.script([{"status": 500}, {"content": "recovered"}])
        r = self.run_vyxh("hello", **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[info] provider answered HTTP 500, retrying (retry 1): ", r.stdout)
        self.assertNotIn("stream interrupted", r.stdout)
        self.assertIn("recovered", r.stdout)

    def test_task_words_and_case(self):
        r = self.run_vyxh("HELP", **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("ok", r.stdout)
        r = self.run_vyxh("  two  spaced", "words ", **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        chats = self.chats()
        self.assertEqual([c["messages"][-1].get("content") for c in chats], ["HELP", "two  spaced words"])

    def test_bang_commands_skip_the_model(self):
        for args in (["!echo bang-$((40+2))"], ["!", "echo", "bang-$((40+2))"]):
            r = self.run_vyxh(*args, **self.model_env())
            self.assertEqual((r.returncode, r.stdout), (0, "bang-42\n"), r.stderr)
        r = self.run_vyxh("!", **self.model_env())
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "错误: command is required\n")
        self.assertEqual(self.chats(), [])

    def test_output_reader_gone_ends_the_program(self):
        # The command waits until the test has closed its end of the output pipe.
        p = subprocess.Popen([VYXH, "!while [ ! -e go ]; do sleep 0.05; done; echo done"], cwd=self.work,
                             env=self.env(**self.model_env()), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        p.stdout.close()
        open(os.path.join(self.work, "go"), "w").close()
        self.assertEqual(p.wait(timeout=GUARD), -signal.SIGPIPE)

    def test_a_reader_gone_mid_answer_ends_the_task_in_order(self):
        # Two steps (the second keeps the file its save replaced as a spare), then an answer that
        # outlasts the reader of the output.
        step = lambda i: {"tool_calls": [{"id": f"s{i}", "name": "glob", "arguments": json.dumps({"pattern": "*"})}]}
        self.provider.script([step(0), step(1), {"content_deltas": ["piece %d " % i for i in range(400)],
                                                 "delay_ms": 20}])
        p = subprocess.Popen([VYXH, "look around"], cwd=self.work, env=self.env(**self.model_env()),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.wait_for("the answer", lambda: len(self.chats()) == 3)
        p.stdout.read(1)  # as head -c1 does
        p.stdout.close()
        self.assertEqual(p.wait(timeout=GUARD), -signal.SIGPIPE)
        folder = os.path.join(self.work, ".vyx", "sessions")
        self.assertEqual([n for n in os.listdir(folder) if n.startswith(".") and n not in RECORDS], [])
        [path] = self.sessions()
        with open(path) as f:
            self.assertEqual([m["role"] for m in json.load(f)["messages"]][:5],
                             ["user", "assistant", "tool", "assistant", "tool"])

    def test_broken_settings_and_interrupt_are_fatal(self):
        self.write_settings("{")
        r = self.run_vyxh("hi", **self.model_env())
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("错误: parse "), r.stderr)
        os.remove(os.path.join(self.vyx_home, "settings.json"))
        # A provider's error body reaches the fatal line with its control sequences made visible.
        self.provider.script([{"status": 401, "body": "bad key \x1b]0;owned\x07 \x1b[31mred"}])
        r = self.run_vyxh("hi", **self.model_env())
        self.assertEqual(r.returncode, 1)
        last = r.stderr.splitlines()[-1]
        self.assertTrue(last.startswith("错误: "), r.stderr)
        self.assertIn("bad key ^[]0;owned^G ^[[31mred", last)
        self.assertNotIn("\x1b", r.stderr)
        self.provider.script([{"content": "partial", "hang": True}])
        p = subprocess.Popen([VYXH, "wait forever"], cwd=self.work, env=self.env(**self.model_env()),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_for("the model request", lambda: len(self.chats()) == 2)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=GUARD)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(err.decode().splitlines()[-1], "错误: context canceled")


class Reader:
    """Collects a child's output on a thread so that the test can wait for a text to appear."""

    def __init__(self, stream):
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, args=(stream,), daemon=True)
        self.thread.start()

    def run(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self.lock:
                self.text += chunk.decode(errors="replace")

    def get(self):
        with self.lock:
            return self.text


class LineSession:
    """Line mode driven through pipes (a mixin of ModelTest cases)."""

    def start(self, *args):
        p = subprocess.Popen([VYXH, *args], cwd=self.work, env=self.env(**self.model_env()),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = Reader(p.stdout), Reader(p.stderr)

        def end():
            if p.poll() is None:
                p.kill()
            p.wait(timeout=GUARD)
            out.thread.join(GUARD)
            err.thread.join(GUARD)
            for stream in (p.stdin, p.stdout, p.stderr):
                try:
                    stream.close()
                except BrokenPipeError:
                    pass
        self.addCleanup(end)
        return p, out, err

    def send(self, p, line):
        p.stdin.write((line + "\n").encode())
        p.stdin.flush()

    def expect(self, reader, text, after=0):
        self.wait_for(repr(text), lambda: text in reader.get()[after:])
        return reader.get().index(text, after) + len(text)


class LineModeTest(ModelTest, LineSession):
    def test_pipe_session_with_interrupt(self):
        p, out, err = self.start()
        self.send(p, "/help")
        pos = self.expect(out, "（会话在每轮回复后自动保存）")
        self.assertIn("!cmd    行首感叹号直接执行 shell 命令（如 !git status，不经模型）", out.get())
        self.send(p, "!echo bang-$((40+2))")
        pos = self.expect(out, "bang-42", pos)
        self.send(p, "!")
        self.expect(err, "用法: !<命令>")

        self.provider.script([{"content": "first answer"}])
        self.send(p, "hello there")
        pos = self.expect(out, "first answer", pos)

        # An interrupt during a turn stops that turn only.
        self.provider.script([{"content": "partial", "hang": True}])
        self.send(p, "slow one")
        self.wait_for("the hanging request", lambda: len(self.chats()) == 2)
        pos = self.expect(out, "partial", pos)
        p.send_signal(signal.SIGINT)
        self.provider.script([{"content": "second answer"}])
        self.send(p, "again")
        pos = self.expect(out, "second answer", pos)
        chats = self.chats()
        self.assertEqual(len(chats), 3)
        self.assertEqual(chats[2]["messages"][-1], {"role": "user", "content": "again"})

        self.send(p, "/exit")
        self.expect(out, "再见！", pos)
        self.assertEqual(p.wait(timeout=GUARD), 0)
        self.assertEqual(len(self.sessions()), 1)

        # -resume puts the saved conversation back; the next turn carries it to the model.
        p, out, err = self.start("-resume", "ignored", "words")
        self.expect(out, "已恢复上一次会话的上下文")
        self.provider.script([{"content": "resumed answer"}])
        self.send(p, "after resume")
        self.expect(out, "resumed answer")
        p.stdin.close()  # the end of input ends line mode
        self.expect(out, "再见！")
        self.assertEqual(p.wait(timeout=GUARD), 0)
        contents = [m.get("content") for m in self.chats()[-1]["messages"]]
        self.assertIn("hello there", contents)
        self.assertIn("first answer", contents)
        self.assertEqual(contents[-1], "after resume")

    def saved_texts(self):
        texts = {}
        for path in self.sessions():
            with open(path) as f:
                texts[path] = f.read()
        return texts

    def sessions_folder_extras(self):
        """What the sessions folder holds beside the sessions and the record of the last one."""
        folder = os.path.join(self.work, ".vyx", "sessions")
        return sorted(n for n in os.listdir(folder) if not n.startswith("session-") and n not in RECORDS)

    def test_an_interrupted_turn_leaves_nothing_but_its_session(self):
        p, out, err = self.start()
        steps = [{"tool_calls": [{"id": f"c{n}", "name": "bash", "arguments": json.dumps({"command": f"echo {n}"})}]}
                 for n in range(3)]
        self.provider.script([{"content": "first answer"}] + steps + [{"content": "partial", "hang": True}])
        self.send(p, "hello there")
        pos = self.expect(out, "first answer")
        self.send(p, "three steps")
        self.wait_for("the hanging request", lambda: len(self.chats()) == 5)
        self.expect(out, "partial", pos)
        p.send_signal(signal.SIGINT)
        self.send(p, "/exit")
        self.expect(out, "再见！", pos)
        self.assertEqual(p.wait(timeout=GUARD), 0)
        self.assertEqual(len(self.sessions()), 1)
        self.assertEqual(self.sessions_folder_extras(), [])

    def test_two_resumes_of_one_session_each_keep_their_turn(self):
        p, out, err = self.start()
        self.provider.script([{"content": "first answer"}, {"content": "answer to one"}, {"content": "answer to two"}])
        self.send(p, "hello there")
        self.expect(out, "first answer")
        p.stdin.close()
        self.assertEqual(p.wait(timeout=GUARD), 0)
        [saved] = self.sessions()

        one, one_out, _ = self.start("-resume")
        self.expect(one_out, "已恢复上一次会话的上下文")
        two, two_out, two_err = self.start("-resume")
        self.expect(two_out, "已恢复上一次会话的上下文")
        self.expect(two_err, "上一次会话正由另一个 vyxh 写入，本次在新的会话文件中继续")
        for p, reader, text in ((one, one_out, "from one"), (two, two_out, "from two")):
            self.send(p, text)
            self.expect(reader, "answer to " + text[5:])
        for p in (one, two):
            p.stdin.close()
            self.assertEqual(p.wait(timeout=GUARD), 0)
        said = {}
        for path in self.sessions():
            with open(path) as f:
                said[path] = [m.get("content") for m in json.load(f)["messages"]]
        self.assertEqual(said.pop(saved), ["hello there", "first answer", "from one", "answer to one"])
        self.assertEqual(list(said.values()), [["hello there", "first answer", "from two", "answer to two"]])
        self.assertEqual(self.sessions_folder_extras(), [])

    def test_resume_takes_the_session_the_files_say_and_never_starts_anew_when_it_cannot_tell(self):
        p, out, err = self.start()
        self.provider.script([{"content": "first answer"}])
        self.send(p, "hello there")
        self.expect(out, "first answer")
        p.stdin.close()
        self.assertEqual(p.wait(timeout=GUARD), 0)
        record = os.path.join(self.work, ".vyx", "sessions", ".last-written")
        # Something in the record's place (a pipe that no writer opens): the files decide.
        os.unlink(record)
        os.mkfifo(record)
        p, out, err = self.start("-resume")
        self.expect(out, "已恢复上一次会话的上下文")
        self.provider.script([{"content": "second answer"}])
        self.send(p, "after resume")
        self.expect(out, "second answer")
        p.stdin.close()
        self.assertEqual(p.wait(timeout=GUARD), 0)
        self.assertNotIn("读取上一次会话失败", err.get())
        self.assertEqual([m.get("content") for m in self.chats()[-1]["messages"][1:]],
                         ["hello there", "first answer", "after resume"])
        # The record out of reach for a moment (out of descriptors): an error naming it, and nothing
        # started or written.
        self.assertTrue(os.path.isfile(record))  # the save put a record in the pipe's place
        before = self.saved_texts()
        rules = os.path.join(self.tmp, "rules")
        with open(rules, "w") as f:
            f.write(r"open /\.last-written$")
        r = self.run_vyxh("-resume", input="a turn that must not start\n",
                          **self.model_env(LD_PRELOAD=os.environ["FAILING_WRITES_LIB"], FAILING_WRITES=rules))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("错误: 读取上一次会话失败: ", r.stderr)
        self.assertIn(record, r.stderr)
        self.assertNotIn("已恢复", r.stdout)
        self.assertEqual(self.saved_texts(), before)
        self.assertEqual(len(self.chats()), 2)

    def test_resume_without_a_record_passes_over_an_unreadable_older_session(self):
        for text in ("older", "newer"):
            self.provider.script([{"content": f"{text} answer"}])
            r = self.run_vyxh(f"{text} question", **self.model_env())
            self.assertEqual(r.returncode, 0, r.stderr)
            time.sleep(0.02)  # written in turn, as the file system's clock tells
        folder = os.path.join(self.work, ".vyx", "sessions")
        remove_records = lambda: [os.unlink(p) for p in (os.path.join(folder, r) for r in RECORDS) if os.path.exists(p)]
        remove_records()
        [older] = [path for path in self.sessions() if "older question" in open(path).read()]
        os.chmod(older, 0)
        # As an ordinary user, whom the mode keeps out (root reads it whatever the mode).
        prefix = [] if os.geteuid() != 0 else unprivileged_prefix(self)
        if prefix is None:
            return
        self.provider.script([{"content": "resumed answer"}])
        r = subprocess.run([*prefix, VYXH, "-resume"], cwd=self.work, env=self.env(**self.model_env()),
                           input=b"after\n", capture_output=True, timeout=GUARD)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertEqual([m.get("content") for m in self.chats()[-1]["messages"][1:]],
                         ["newer question", "newer answer", "after"], r.stdout.decode() + r.stderr.decode())
        # An unreadable file written after the readable ones still fails the load: it may be the
        # newest history.
        os.chmod(older, 0o600)
        os.utime(older)
        os.chmod(older, 0)
        remove_records()
        r = subprocess.run([*prefix, VYXH, "-resume"], cwd=self.work, env=self.env(**self.model_env()),
                           input=b"again\n", capture_output=True, timeout=GUARD)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertIn("读取上一次会话失败", r.stderr.decode())

    def test_a_turn_an_older_vyxh_wrote_over_is_kept_at_the_end(self):
        p, out, err = self.start()
        self.provider.script([{"content": "first answer"}])
        self.send(p, "hello there")
        pos = self.expect(out, "first answer")
        self.expect(out, "> ", pos)  # the next prompt comes once the turn is saved
        # An older build (no lock, no sequence) goes on in the same file after this one's last save.
        [path] = self.sessions()
        old = {"version": 1, "messages": [{"role": "user", "content": "older build's question"},
                                           {"role": "assistant", "content": "older build's answer"}]}
        with open(path, "w") as f:
            json.dump(old, f)
        p.stdin.close()
        self.assertEqual(p.wait(timeout=GUARD), 0)
        said = {}
        for saved in self.sessions():
            with open(saved) as f:
                said[saved] = [m.get("content") for m in json.load(f)["messages"]]
        self.assertEqual(said.pop(path), ["older build's question", "older build's answer"])
        self.assertEqual(list(said.values()), [["hello there", "first answer"]])

    def test_resume_by_number_of_a_session_another_vyxh_writes_says_so(self):
        p, out, err = self.start()
        self.provider.script([{"content": "first answer"}, {"content": "one's answer"}, {"content": "two's answer"}])
        self.send(p, "hello there")
        self.expect(out, "first answer")
        self.send(p, "/resume 1")
        self.expect(out, "已恢复会话: hello there")
        two, two_out, two_err = self.start()
        self.send(two, "/resume 1")
        self.expect(two_out, "已恢复会话: hello there")
        self.expect(two_err, "该会话正由另一个 vyxh 写入，本次在新的会话文件中继续")
        self.assertNotIn("正由另一个", err.get())
        for proc, reader, text in ((p, out, "one"), (two, two_out, "two")):
            self.send(proc, text)
            self.expect(reader, text + "'s answer")
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=GUARD), 0)
        self.assertEqual(len(self.sessions()), 2)

    def test_null_device_input_gives_line_mode(self):
        # The null device is a character device but no terminal: line mode, which ends at once.
        r = self.run_vyxh(**self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("vyx-harness dev - 输入消息开始对话，/help 查看命令\n"), r.stdout)
        self.assertTrue(r.stdout.endswith("\n> \n再见！\n"), r.stdout)
        self.assertNotIn("全屏", r.stderr)
        self.assertEqual(self.chats(), [])

    def test_resume_without_sessions_and_plan_flag(self):
        p, out, err = self.start("-resume", "-plan")
        self.send(p, "/plan")
        # -plan has no effect without a terminal: the toggle turns plan mode on.
        self.expect(out, "计划模式: true")
        p.stdin.close()
        self.expect(out, "再见！")
        self.assertEqual(p.wait(timeout=GUARD), 0)
        self.assertNotIn("已恢复", out.get())
        self.assertNotIn("没有可恢复的历史会话", out.get())


class TerminalTest(ModelTest):
    """The single-task mode on a pseudo-terminal: the console host asks on the terminal."""

    def test_shell_command_output_is_neutralised_on_a_terminal(self):
        import pexpect
        child = pexpect.spawn(VYXH, ["!printf 'a\\033]0;title\\007b\\033[31mred\\n'"], cwd=self.work,
                              env=self.env(**self.model_env()), encoding="utf-8", timeout=GUARD,
                              dimensions=(40, 160))
        self.addCleanup(lambda: child.isalive() and child.terminate(force=True))
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)
        self.assertIn("a^[]0;title^Gb^[[31mred", child.before)
        self.assertNotIn("\x1b", child.before)

    def test_ctrl_c_ends_a_waiting_question(self):
        import pexpect
        question = {"questions": [{"id": "name", "question": "Your name?"}]}
        self.provider.script([
            {"tool_calls": [{"id": "q1", "name": "ask_user_question", "arguments": json.dumps(question)}]}])
        child = pexpect.spawn(VYXH, ["ask me"], cwd=self.work, env=self.env(**self.model_env()),
                              encoding="utf-8", timeout=GUARD, dimensions=(40, 160))
        self.addCleanup(lambda: child.isalive() and child.terminate(force=True))
        child.expect_exact("Your name?")
        child.expect_exact("> ")
        child.sendintr()
        child.expect_exact("错误: context canceled")
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 1)
        self.assertEqual(len(self.chats()), 1)

    def test_question_answered_and_approval_denied(self):
        import pexpect
        outside = os.path.join(self.tmp, "outside.txt")
        self.write_settings({"providers": {}, "policy": "write-workspace"})
        question = {"questions": [{"id": "color", "question": "Which colour?", "header": "Paint",
                                   "options": [{"label": "red"}, {"label": "blue", "description": "calm"}]}]}
        self.provider.script([
            {"tool_calls": [{"id": "q1", "name": "ask_user_question", "arguments": json.dumps(question)}]},
            {"tool_calls": [{"id": "w1", "name": "write",
                             "arguments": json.dumps({"file_path": outside, "content": "paint\n"})}]},
            {"content": "All done."}])
        child = pexpect.spawn(VYXH, ["paint the fence"], cwd=self.work, env=self.env(**self.model_env()),
                              encoding="utf-8", timeout=GUARD, dimensions=(40, 160))
        if os.environ.get("VYXH_SHOW_TERMINAL"):
            child.logfile_read = sys.stdout
        self.addCleanup(lambda: child.isalive() and child.terminate(force=True))
        child.expect_exact("【Paint】")
        child.expect_exact("Which colour?")
        child.expect_exact("  2. blue — calm")
        child.expect_exact("序号或自定义文字 > ")
        child.sendline("2")
        child.expect_exact("沙箱升级请求")
        child.expect_exact("[N]拒绝: ")
        child.sendline("n")
        child.expect_exact("All done.")
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)
        self.assertFalse(os.path.exists(outside))
        chats = self.chats()
        self.assertEqual(len(chats), 3)
        self.assertIn("blue", tool_messages(chats[1])[0]["content"])
        self.assertNotIn("red", tool_messages(chats[1])[0]["content"])
        denial = tool_messages(chats[2])[-1]["content"]
        self.assertTrue(denial.startswith("error: "), denial)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The full-screen chat of `vyxh` driven through tmux against the fake model provider: a tmux server
of its own on a socket in the test's temporary folder, a shell in a 120x35 pane with a temporary
HOME and VYX_HOME, vyxh started in the workspace. The tests type and click into the pane and poll
capture-pane for what the interface draws; the fake's request log shows what reached the model."""
import json
import os
import re
import shutil
import signal
import time

from tmux_pane import Pane, child_pid
from vyxh_process import FAKES, GUARD, PYTHON, VYXH, VYXH_RELEASE, Provider, VyxhTest, main

WIDTH, HEIGHT = 120, 35


class FullScreenCase(VyxhTest):
    def setUp(self):
        super().setUp()
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        env = {"HOME": self.home, "VYX_HOME": self.vyx_home, "LANG": "C.UTF-8", "TERM": "xterm-256color",
               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PS1": "$ ",
               "OPENAI_BASE_URL": self.provider.base + "/v1", "OPENAI_API_KEY": "sk-test-key",
               "VYX_MODEL": "fake-model"}
        self.pane = Pane(self, env, WIDTH, HEIGHT)
        self.pane.wait_text("$")
        self.pane.run(f"cd {self.work}")

    def start(self, *args, env=""):
        """Runs vyxh in the pane; its status is printed after it when it ends."""
        self.pane.run("clear")
        self.pane.run(f"{env} {VYXH} {' '.join(args)}; echo STATUS=$?")
        return self.pane.wait_text("输入消息开始对话")

    def status(self):
        text = self.pane.wait(lambda s: re.search(r"STATUS=\d+", s), "the end of vyxh")
        return int(re.search(r"STATUS=(\d+)", text).group(1))

    def quit(self):
        self.pane.keys("C-c")
        self.pane.wait_text("再按一次 Ctrl+C 退出")
        self.pane.keys("C-c")
        self.pane.wait_text("再见！")
        return self.status()

    def script(self, replies):
        self.provider.script(replies)

    def chats(self):
        return [r["body"] for r in self.provider.requests() if r["path"].endswith("/chat/completions")]

    def wait_chats(self, n):
        deadline = time.monotonic() + GUARD
        while len(self.chats()) < n:
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {n} model requests")
            time.sleep(0.02)
        return self.chats()

    def send(self, text):
        self.pane.type(text)
        self.pane.keys("Enter")

    def rows(self):
        return self.pane.screen().split("\n")[:HEIGHT]

    def vyxh_pid(self):
        return child_pid(self.pane.shell_pid())


def tool_messages(body):
    return [m for m in body["messages"] if m["role"] == "tool"]


def call(cid, name, args):
    return {"tool_calls": [{"id": cid, "name": name, "arguments": json.dumps(args)}]}


class TurnTest(FullScreenCase):
    def test_a_turn_streams_and_folds_its_tools(self):
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("alpha\n")
        self.start()
        self.script([{"content": "Hello there", "chunks": 4}])
        self.send("hi")
        self.pane.wait_text("Hello there")
        self.pane.wait_text("1 轮 · 0 步")
        self.script([call("r1", "read", {"file_path": "a.txt"}),
                     {"reasoning": "the file says alpha", "content": "It says alpha."}])
        self.send("read it")
        text = self.pane.wait_text("It says alpha.")
        self.assertIn("🔧 共调用 1 次工具（点击/Ctrl+O 展开）", text)
        self.assertNotIn("the file says alpha", text)
        self.pane.keys("C-o")
        self.pane.wait_text("the file says alpha")
        self.assertIn("alpha", tool_messages(self.chats()[-1])[0]["content"])

        # Long lines of wide characters and emoji wrap without pushing the bottom lines off their rows.
        self.script([{"content": ("中文很长的一行😀" * 40 + "\n") * 30}])
        self.send("long")
        self.pane.wait(lambda s: "2 轮" not in s and "4 轮" in s, "the long reply")
        rows = self.rows()
        self.assertTrue(rows[-3].startswith("─"), rows[-3])
        self.assertTrue(rows[-2].startswith(">"), rows[-2])
        self.assertTrue(rows[-1].startswith("─"), rows[-1])

        # The cursor stands after the wide characters it follows.
        self.pane.type("中文ab")
        self.pane.wait_text("> 中文ab")
        self.assertEqual(self.pane.tmux("display", "-p", "-t", "t", "#{cursor_x}").strip(), "8")

        self.pane.tmux("resize-window", "-t", "t", "-x", "70", "-y", "20")
        text = self.pane.wait(lambda s: s.split("\n")[18].startswith("> 中文ab"), "the frame at the new size")
        rows = text.split("\n")
        self.assertTrue(rows[17].startswith("─" * 10), rows[17])
        self.assertIn("轮", rows[19])
        self.pane.keys("C-u")
        self.assertEqual(self.quit(), 0)

    def test_steering_interrupts_shell_commands_and_pastes(self):
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("alpha\n")
        self.start()
        # Text typed during a slow step joins the running turn at its next step.
        self.script([dict(call("r1", "read", {"file_path": "a.txt"}), delay_ms=400, chunks=5),
                     {"content": "steered fine"}])
        self.send("go slow")
        self.pane.wait_text("运行中")
        self.send("also this")
        self.pane.wait_text("· 已并入当前任务（当前步骤后生效）")
        self.pane.wait_text("steered fine")
        second = self.wait_chats(2)[1]
        self.assertIn({"role": "user", "content": "also this"}, second["messages"])

        # Ctrl+C during a run interrupts it; the interface stays.
        self.script([{"content": "partial", "hang": True}])
        self.send("hang")
        self.pane.wait_text("partial")
        self.pane.keys("C-c")
        self.pane.wait_text("(已中断)")

        # "!" then a command runs it in the workspace; Enter on an empty command line shows the usage.
        self.pane.type("!")
        self.pane.wait_text("命令模式：回车直接执行")
        self.send("pwd")
        self.pane.wait_text("\n" + self.work + "\n")
        self.pane.keys("Enter")
        self.pane.wait_text("用法: !<命令>")
        self.pane.type("!")  # leaves command mode
        self.pane.wait(lambda s: s.split("\n")[-3].startswith(">") or "\n> " in s, "the normal prompt")

        # A paste of several lines arrives as one line and is sent as one message.
        n = len(self.chats())
        self.pane.tmux("set-buffer", "-b", "p", "line one\nline two")
        self.pane.tmux("paste-buffer", "-p", "-b", "p", "-t", "t")
        self.pane.wait_text("> line one line two")
        self.pane.keys("Enter")
        body = self.wait_chats(n + 1)[n]
        self.assertEqual(body["messages"][-1], {"role": "user", "content": "line one line two"})
        self.assertEqual(self.quit(), 0)
        self.pane.assert_cooked(self)


class PluginTest(FullScreenCase):
    def test_ctrl_c_spares_the_tool_servers(self):
        self.write_settings({"providers": {}, "plugins": [
            {"name": "fk", "command": [PYTHON, os.path.join(FAKES, "fake_mcp.py")]}]})
        self.start()
        self.script([{"content": "partial", "hang": True}])
        self.send("slow one")
        self.pane.wait_text("partial")
        self.pane.keys("C-c")
        self.pane.wait_text("(已中断)")
        self.script([call("e1", "echo", {"text": "still-here"}), {"content": "echoed"}])
        self.send("again")
        self.pane.wait_text("echoed")
        self.assertEqual(tool_messages(self.chats()[-1])[-1]["content"], "still-here")
        self.assertEqual(self.quit(), 0)


class EndingTest(FullScreenCase):
    def test_termination_ends_as_a_quit_with_the_signal_status(self):
        self.start()
        os.kill(self.vyxh_pid(), signal.SIGTERM)
        self.pane.wait_text("再见！")
        self.assertEqual(self.status(), 128 + signal.SIGTERM)
        self.pane.assert_cooked(self)

    def test_plan_flag_and_resume(self):
        self.start("-plan")
        self.pane.wait_text("计划模式")
        self.script([{"content": "first answer"}])
        self.send("remember me")
        self.pane.wait_text("first answer")
        self.assertEqual(self.quit(), 0)
        self.start("-resume")
        text = self.pane.wait_text("> remember me")
        self.assertIn("first answer", text)
        self.assertNotIn("计划模式", text)
        self.assertEqual(self.quit(), 0)


if __name__ == "__main__":
    main()

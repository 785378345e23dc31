#!/usr/bin/python3
"""The full-screen chat of `vyxh` driven through tmux against the fake model provider: a tmux server
of its own on a socket in the test's temporary folder, a shell in a 120x35 pane with a temporary
HOME and VYX_HOME, vyxh started in the workspace. The tests type and click into the pane and poll
capture-pane for what the interface draws; the fake's request log shows what reached the model."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import time

from tmux_pane import Pane, child_pid
from vyxh_process import (FAKES, GUARD, PYTHON, VYXH, VYXH_RELEASE, Provider, VyxhTest, curl_linked, main,
                          outside_dir, sandboxes)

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

    def start(self, *args, env="", exe=VYXH):
        """Runs vyxh in the pane; its status is printed after it when it ends."""
        self.pane.run("clear")
        self.pane.run(f"{env} {exe} {' '.join(args)}; echo STATUS=$?")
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

    def paste(self, text):
        """Pastes text into the pane as a terminal does with bracketed paste on."""
        self.pane.tmux("set-buffer", "-b", "p", text)
        self.pane.tmux("paste-buffer", "-p", "-b", "p", "-t", "t")

    def rows(self):
        return self.pane.screen().split("\n")[:HEIGHT]

    def vyxh_pid(self):
        return child_pid(self.pane.shell_pid())


def status_line(screen):
    """The status rule above the input line (it names the model)."""
    return [line for line in screen.split("\n") if "fake-model" in line][-1]


def idle(screen):
    """The status rule names the model and no run: a passing status message (which takes the
    rule's place for a while) is waited out."""
    rules = [line for line in screen.split("\n") if "fake-model" in line]
    return bool(rules) and "运行中" not in rules[-1]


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

        # The provider escapes the non-ASCII characters of the arguments (as json.dumps does): the
        # unfolded call shows the characters.
        with open(os.path.join(self.work, "写文.txt"), "w") as f:
            f.write("beta\n")
        self.script([call("r2", "read", {"file_path": "写文.txt"}), {"content": "It says beta."}])
        self.send("read the other")
        self.pane.wait_text("It says beta.")
        self.pane.keys("C-o")
        text = self.pane.wait_text('[tool] read {"file_path": "写文.txt"}')
        self.assertNotIn("\\u5199", text)
        self.assertEqual(self.quit(), 0)

    def test_steering_interrupts_shell_commands_and_pastes(self):
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("alpha\n")
        self.start()
        # Text typed during a step joins the running turn at its next step. The model's first
        # answer waits until the text is queued, so the step is still running however slow the
        # machine.
        self.script([{"await": True}])
        self.send("go slow")
        self.pane.wait_text("运行中")
        self.send("also this")
        # Queued below the stream, then in the transcript where the next step took it in, with
        # one note.
        self.pane.wait_text("⏳ 排队，当前步骤后并入: also this")
        self.script([dict(call("r1", "read", {"file_path": "a.txt"}), chunks=5), {"content": "steered fine"}])
        text = self.pane.wait_text("steered fine")
        second = self.wait_chats(2)[1]
        self.assertIn({"role": "user", "content": "also this"}, second["messages"])
        rows = [r.rstrip() for r in text.split("\n")]
        typed = rows.index("> also this")
        self.assertLess(typed, rows.index("steered fine"))
        self.assertEqual(rows[typed + 1], "· 已并入当前任务")
        self.assertNotIn("排队消息转入新一轮", text)
        self.assertNotIn("⏳", text)

        # A text typed while the last step streams its answer follows that answer and starts the
        # next round.
        self.pane.wait(idle, "the end of the run")
        self.script([{"await": True}])
        self.send("answer slowly")
        self.pane.wait(lambda s: "运行中" in status_line(s), "the run")
        self.send("late one")
        self.pane.wait_text("⏳ 排队，当前步骤后并入: late one")
        self.script([{"content": "slow answer done", "chunks": 4}, {"content": "late handled"}])
        text = self.pane.wait_text("late handled")
        rows = [r.rstrip() for r in text.split("\n")]
        typed = rows.index("> late one")
        self.assertLess(rows.index("slow answer done"), typed)
        self.assertEqual(rows[typed + 1], "· 排队消息转入新一轮")
        self.assertEqual(self.wait_chats(4)[3]["messages"][-1], {"role": "user", "content": "late one"})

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

        # A paste of several lines keeps them: the input line shows each break as "↵".
        n = len(self.chats())
        self.paste("line one\nline two")
        self.pane.wait_text("> line one↵line two")
        self.pane.keys("Enter")
        body = self.wait_chats(n + 1)[n]
        self.assertEqual(body["messages"][-1], {"role": "user", "content": "line one\nline two"})

        # A pasted table keeps its tabs (drawn as blanks); only its line ends change.
        self.pane.wait(idle, "the end of the run")
        table = len(self.chats())
        self.paste("col1\tcol2\nv1\tv2")
        self.pane.wait_text("> col1 col2↵v1 v2")
        self.pane.keys("Enter")
        body = self.wait_chats(table + 1)[table]
        self.assertEqual(body["messages"][-1], {"role": "user", "content": "col1\tcol2\nv1\tv2"})

        # Alt+Enter and Ctrl+J break the line; Enter sends.
        self.pane.wait(idle, "the end of the run")
        self.pane.type("first")
        self.pane.keys("M-Enter")
        self.pane.type("second")
        self.pane.keys("C-j")
        self.pane.type("third")
        self.pane.wait_text("> first↵second↵third")
        self.pane.keys("Enter")
        body = self.wait_chats(n + 3)[n + 2]
        self.assertEqual(body["messages"][-1], {"role": "user", "content": "first\nsecond\nthird"})

        # A large pasted block (2,000 lines of code) reaches the model whole.
        self.pane.wait(idle, "the end of the run")
        block = "\n".join(f"    line_{i:04d} = compute({i}, 'x' * {i % 50})  # trace {i}" for i in range(2000))
        path = os.path.join(self.tmp, "block.txt")
        with open(path, "w") as f:
            f.write(block)
        self.pane.tmux("load-buffer", "-b", "big", path)
        self.pane.tmux("paste-buffer", "-p", "-b", "big", "-t", "t")
        self.pane.wait_text("trace 1999")
        self.pane.keys("Enter")
        body = self.wait_chats(n + 4)[n + 3]
        self.assertEqual(body["messages"][-1]["content"], block.strip())
        self.assertEqual(self.quit(), 0)
        self.pane.assert_cooked(self)


def sgr(button, x, y, final="M"):
    """The hex bytes of an SGR mouse report at column x, row y (counted from 0)."""
    return [f"{b:02x}" for b in f"\x1b[<{button};{x + 1};{y + 1}{final}".encode()]


class ApprovalTest(FullScreenCase):
    def test_forms_answer_the_model(self):
        self.start()
        # Tab twice: auto -> plan -> approve-each.
        self.pane.keys("Tab")
        self.pane.wait_text("计划模式")
        self.pane.keys("Tab")
        self.pane.wait(lambda s: "审批模式" in status_line(s) and "计划模式" not in status_line(s), "approve-each mode")
        self.script([call("b1", "bash", {"command": "echo hi"}), {"content": "denied, fine"}])
        self.send("run it")
        self.pane.wait_text("工具审批")
        self.pane.keys("Down")
        self.pane.keys("Enter")
        self.pane.wait_text("denied, fine")
        self.assertTrue(tool_messages(self.chats()[-1])[0]["content"].startswith("[denied] "))
        # The transcript shows the refusal, not the advice meant for the model.
        self.pane.keys("C-o")
        text = self.pane.wait_text("[->]  [denied] 用户在审批模式下拒绝了本次工具调用")
        self.assertNotIn("请换一种方式继续", text)
        self.pane.keys("C-o")
        self.pane.keys("Tab")  # back to auto
        self.pane.wait(lambda s: "审批模式" not in status_line(s), "auto mode")

        question = {"questions": [{"id": "color", "question": "Which colour?",
                                   "options": [{"label": "red"}, {"label": "blue"}]}]}
        self.script([call("q1", "ask_user_question", question), {"content": "blue it is"}])
        self.send("ask me")
        self.pane.wait_text("Which colour?")
        self.pane.keys("Down")
        self.pane.keys("Enter")
        self.pane.wait_text("blue it is")
        self.assertIn("blue", tool_messages(self.chats()[-1])[-1]["content"])

        # Plan mode: F2 and "/plan" toggle it; exit_plan_mode asks, Esc dismisses with feedback.
        self.pane.keys("F2")
        self.pane.wait_text("计划模式")
        self.send("/plan")
        self.pane.wait(lambda s: "计划模式" not in status_line(s), "plan mode off")
        self.pane.keys("F2")
        self.pane.wait_text("计划模式")
        self.script([call("p1", "exit_plan_mode", {"plan": "# The plan\n\n1. do it"}), {"content": "will revise"}])
        self.send("plan it")
        self.pane.wait_text("计划审批")
        self.pane.wait_text("The plan")
        self.pane.keys("Escape")
        self.pane.wait_text("will revise")
        self.assertIn("用户关闭了计划审批", tool_messages(self.chats()[-1])[-1]["content"])
        self.assertEqual(self.quit(), 0)

    def test_interrupt_while_an_escalation_waits(self):
        outside = os.path.join(self.tmp, "outside.txt")
        self.write_settings({"providers": {}, "policy": "write-workspace"})
        self.script([call("w1", "write", {"file_path": outside, "content": "x\n"}), {"content": "never"}])
        self.start()
        self.send("write outside")
        self.pane.wait_text("沙箱升级审批")
        # The approval waits for the user without end: the program ends only if the interrupt ends it.
        os.kill(self.vyxh_pid(), signal.SIGINT)
        self.pane.wait_text("再见！", timeout=GUARD)
        self.assertEqual(self.status(), 0)
        self.assertFalse(os.path.exists(outside))
        self.pane.assert_cooked(self)

    def test_the_approval_of_a_refused_command_shows_what_was_refused(self):
        if not sandboxes():
            self.skipTest("this machine offers neither Landlock nor a working bubblewrap")
        made = os.path.join(outside_dir(self), "made")
        self.write_settings({"providers": {}, "policy": "write-workspace"})
        self.script([call("b1", "bash", {"command": f"mkdir {made}", "description": "make it"}),
                     {"content": "never"}])
        self.start()
        self.send("make it outside")
        self.pane.wait_text("沙箱升级审批")
        # The refused path and the error, not only the command.
        text = self.pane.wait_text("refused: write outside the workspace:")
        self.assertIn("made", text[text.index("refused: write outside the workspace:"):])
        os.kill(self.vyxh_pid(), signal.SIGINT)
        self.pane.wait_text("再见！", timeout=GUARD)
        self.assertEqual(self.status(), 0)
        self.assertFalse(os.path.exists(made))


class SlashTest(FullScreenCase):
    def test_commands(self):
        # The banner takes one row of the 120 columns.
        text = self.start()
        self.assertIn("Shift+Tab 鼠标）\n", text)
        # At 80 columns the help's long lines break between words, never inside one.
        self.pane.tmux("resize-window", "-t", "t", "-x", "80", "-y", str(HEIGHT))
        self.send("/help")
        text = self.pane.wait_text("鼠标：滚轮滚动 · 单击展开 · 拖选复制")
        # Each word whole as often as the banner and the help hold it.
        for word, n in (("Shift+Tab", 2), ("Ctrl+O", 2), ("PgUp/PgDn", 1), ("Alt+Enter", 1), ("AGENTS.md", 1)):
            self.assertEqual(text.count(word), n, word + "\n" + text)
        self.assertIn("/init   分析代码库并生成/更新 AGENTS.md", text)
        self.pane.tmux("resize-window", "-t", "t", "-x", str(WIDTH), "-y", str(HEIGHT))
        self.pane.wait(lambda s: "─" * 100 in s, "the frame at 120 columns")
        self.send("/help me")
        self.pane.wait_text("未知指令 /help me（/help 查看可用指令）")
        self.send("/goal")
        self.pane.wait_text("（当前无 goal）")
        self.script([call("g1", "create_goal", {"objective": "ship the thing", "max_goal_rounds": 1}),
                     {"content": "goal set"}])
        self.send("make a goal")
        self.pane.wait_text("goal set")
        text = self.pane.wait(lambda s: "运行中" not in status_line(s), "the end of the goal rounds")
        self.assertIn("goal set\nok\n", text)  # the continuation round's answer is a block of its own
        self.send("/goal")
        self.pane.wait_text('"objective": "ship the thing"')

        n = len(self.chats())
        self.script([{"content": "the summary of it all"}])
        self.send("/compact")
        text = self.pane.wait_text("已压缩会话: the summary of it all")
        self.assertNotIn("已自动压缩会话", text)
        self.assertIn("summar", json.dumps(self.wait_chats(n + 1)[n]).lower())
        self.send("/init")
        self.pane.wait_text("（初始化工作区：分析代码库并生成 AGENTS.md）")
        self.assertTrue(self.wait_chats(n + 2)[n + 1]["messages"][-1]["content"].startswith("初始化工作区说明"))
        self.pane.wait(lambda s: "运行中" not in status_line(s), "the end of /init")

        self.send("/new")
        text = self.pane.wait_text("已保存当前会话并开启新会话")
        self.assertNotIn("goal set", text)
        self.send("/nope")
        self.pane.wait_text("未知指令 /nope")
        self.send("/clear")
        self.pane.wait(lambda s: "未知指令" not in s and "已保存当前会话并开启新会话" in s, "the cleared transcript")

        self.write_settings({"default": "p/m1", "providers": {"p": {
            "base_url": self.provider.base + "/v1", "api_key": "k", "models": ["m1", "m2"]}}})
        self.send("/model")
        self.pane.wait_text("选择模型")
        self.pane.keys("Down")
        self.pane.keys("Enter")
        self.pane.wait_text("已切换会话模型（仅本次会话，不改默认）: p/m2")
        self.send("/model p/m1")
        self.pane.wait_text("已切换会话模型（仅本次会话，不改默认）: p/m1")

        self.send("/resume")
        self.pane.wait_text("恢复会话")
        self.pane.keys("Escape")
        # Keys typed right behind Escape could be read as one Alt sequence by the open popup.
        self.pane.wait(lambda s: "恢复会话" not in s, "the resume popup closed")
        self.send("/resume 0")
        self.pane.wait_text("用法: /resume N（N 为列表序号）")
        self.send("/resume 1")
        self.pane.wait_text("已恢复会话: ")

        self.script([{"content": "partial", "hang": True}])
        self.send("slow")
        self.pane.wait_text("partial")
        self.send("/exit")
        self.pane.wait_text("再见！")
        self.assertEqual(self.status(), 0)
        # The interrupted turn was kept.
        sessions = sorted(glob.glob(os.path.join(self.work, ".vyx", "sessions", "session-*.json")),
                          key=os.path.getmtime)
        with open(sessions[-1]) as f:
            self.assertIn({"role": "user", "content": "slow"}, json.load(f)["messages"])


    def test_model_of_the_environment(self):
        # No settings file: the provider is OPENAI_BASE_URL's, and the models its endpoint lists.
        self.provider.call("/_models", {"status": 200, "body": {"object": "list", "data": [
            {"id": "fake-model"}, {"id": "fake-2"}]}})
        self.start()
        self.send("/model")
        text = self.pane.wait_text("选择模型")
        self.assertIn("default/fake-model", text)
        self.assertIn("default/fake-2", text)
        self.pane.keys("Escape")
        self.pane.wait(lambda s: "选择模型" not in s, "the model popup closed")
        self.send("/model default/fake-2")
        self.pane.wait_text("已切换会话模型（仅本次会话，不改默认）: default/fake-2")
        self.script([{"content": "from two"}])
        self.send("hi")
        self.pane.wait_text("from two")
        self.assertEqual(self.chats()[-1]["model"], "fake-2")
        self.assertEqual(self.quit(), 0)

    def test_a_stalled_model_list_keeps_the_screen_and_the_keys(self):
        # The endpoint of the environment's provider does not answer its model list in time.
        self.provider.call("/_models", {"status": 200, "delay_ms": 30000, "body": {"data": [{"id": "fake-2"}]}})
        self.start()
        self.send("/model")
        # The screen goes on while the list is asked for: what is typed shows at once.
        self.pane.type("typed meanwhile")
        text = self.pane.wait_text("> typed meanwhile")
        self.assertIn("⟳ 正在检测服务端模型（GET /models）…", text)
        self.assertNotIn("选择模型", text)
        # Then the popup offers the model the session runs on, and a line says why no other.
        text = self.pane.wait_text("选择模型")
        self.assertIn("检测失败: call api: context deadline exceeded", text)
        self.assertIn("default/fake-model ✓", text)
        self.pane.keys("Escape")
        text = self.pane.wait(lambda s: "选择模型" not in s, "the model popup closed")
        self.assertIn("> typed meanwhile", text)
        self.pane.keys("C-u")
        self.assertEqual(self.quit(), 0)


class MouseTest(FullScreenCase):
    def test_wheel_click_drag_and_toggle(self):
        self.pane.tmux("set-option", "-g", "set-clipboard", "on")
        self.start()
        self.script([{"reasoning": "deep thought here", "content": "\n".join(f"row {i}" for i in range(60))}])
        self.send("many rows")
        self.pane.wait_text("row 59")
        self.pane.tmux("send-keys", "-t", "t", "-H", *sgr(64, 5, 5))
        self.pane.wait(lambda s: "row 59" not in s, "the wheel scrolling up")
        self.pane.tmux("send-keys", "-t", "t", "-H", *sgr(65, 5, 5))
        self.pane.wait_text("row 59")
        # Scrolled to the top, a click on the folded thinking line unfolds it.
        for _ in range(30):
            self.pane.tmux("send-keys", "-t", "t", "-H", *sgr(64, 5, 5))
        rows = self.pane.wait(lambda s: "💭 思考" in s, "the thinking line").split("\n")
        y = next(i for i, r in enumerate(rows) if "💭 思考" in r)
        self.pane.tmux("send-keys", "-t", "t", "-H", *sgr(0, 3, y), *sgr(0, 3, y, "m"))
        self.pane.wait_text("deep thought here")
        # A drag over three rows copies them.
        rows = self.rows()
        y = next(i for i, r in enumerate(rows) if r.startswith("row 3"))
        self.pane.tmux("send-keys", "-t", "t", "-H", *sgr(0, 1, y), *sgr(32, 1, y + 2), *sgr(0, 1, y + 2, "m"))
        self.pane.wait_text("已复制 3 行")
        self.assertEqual(self.pane.tmux("show-buffer"), "row 3\nrow 4\nrow 5")
        self.pane.keys("BTab")
        self.pane.wait_text("鼠标交互已关闭")
        with open(os.path.join(self.vyx_home, "settings.json")) as f:
            self.assertIs(json.load(f)["mouse"], False)
        # The status texts expire while idle.
        self.pane.wait(lambda s: "鼠标交互已关闭" not in s, "the expiry of the status", timeout=6)
        self.pane.keys("C-c")
        self.pane.wait_text("再按一次 Ctrl+C 退出")
        self.pane.wait(lambda s: "再按一次 Ctrl+C 退出" not in s, "the expiry of the quit hint", timeout=6)
        self.assertEqual(self.quit(), 0)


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
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                self.start()
                os.kill(self.vyxh_pid(), sig)
                self.pane.wait_text("再见！")
                self.assertEqual(self.status(), 128 + sig)
                self.pane.assert_cooked(self)

    def test_a_killed_run_keeps_its_finished_steps(self):
        self.start()
        steps = 3
        self.script([call(f"s{i}", "glob", {"pattern": f"*{i}"}) for i in range(steps)] + [{"await": True}])
        self.send("look around")
        # The request after the last step carries its result: every step is finished by then.
        self.wait_chats(steps + 1)
        os.kill(self.vyxh_pid(), signal.SIGKILL)
        self.assertEqual(self.status(), 128 + signal.SIGKILL)
        [path] = glob.glob(os.path.join(self.work, ".vyx", "sessions", "session-*.json"))
        with open(path) as f:
            saved = json.load(f)["messages"]
        self.assertEqual(saved[0], {"role": "user", "content": "look around"})
        self.assertEqual([m["tool_call_id"] for m in saved if m["role"] == "tool"], [f"s{i}" for i in range(steps)])

    def test_grants_notice_and_update_notice(self):
        os.makedirs(os.path.join(self.work, ".vyx"))
        with open(os.path.join(self.work, ".vyx", "grants.json"), "w") as f:
            json.dump(["/opt/planted-grant"], f)
        tree = self.serve_tree({"linux/0.0.2/vyxh": b"new", "linux/0.0.2/SHA256SUMS": None})
        self.start(env=f"VYX_DOWNLOAD_BASE={tree.base}", exe=VYXH_RELEASE)
        text = self.pane.wait_text("✨ 有新版本 0.0.2：退出后运行 vyxh update 更新")
        self.assertIn("/opt/planted-grant", text)
        self.assertIn("已忽略", text)
        self.assertEqual(self.quit(), 0)

    def test_a_failed_save_is_shown(self):
        # A file where the sessions folder should be: no save gets past it, not even as root.
        os.makedirs(os.path.join(self.work, ".vyx"))
        open(os.path.join(self.work, ".vyx", "sessions"), "w").close()
        self.start()
        self.script([{"content": "answered"}])
        self.send("hello")
        self.pane.wait_text("answered")
        self.pane.wait_text("保存会话失败: ")
        self.assertEqual(self.quit(), 0)

    def test_plan_flag_and_resume(self):
        # Nothing saved yet: the notice is on the full screen, under the banner.
        self.start("-resume")
        self.pane.wait_text("没有可恢复的历史会话")
        self.assertEqual(self.quit(), 0)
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
        self.assertNotIn("没有可恢复的历史会话", text)
        # The resumed session goes on in its own file: /resume lists it once.
        self.script([{"content": "second answer"}])
        self.send("and more")
        self.pane.wait_text("second answer")
        self.send("/resume")
        popup = self.pane.wait_text("恢复会话").split("恢复会话", 1)[1]
        self.assertEqual(popup.count("and more"), 1, popup)
        self.assertNotIn("remember me", popup)
        self.pane.keys("Escape")
        self.pane.wait(lambda s: "恢复会话" not in s, "the resume popup closed")
        self.assertEqual(self.quit(), 0)
        sessions = glob.glob(os.path.join(self.work, ".vyx", "sessions", "session-*.json"))
        self.assertEqual(len(sessions), 1, sessions)
        with open(sessions[0]) as f:
            users = [m["content"] for m in json.load(f)["messages"] if m["role"] == "user"]
        self.assertEqual(users, ["remember me", "and more"])

    def test_a_resumed_session_another_vyxh_writes_says_so_below_its_history(self):
        # A history longer than the screen, which another vyxh goes on with (line mode, holding it
        # until its input ends).
        folder = os.path.join(self.work, ".vyx", "sessions")
        os.makedirs(folder)
        messages = []
        for i in range(40):
            messages += [{"role": "user", "content": f"question {i}"}, {"role": "assistant", "content": f"answer {i}"}]
        with open(os.path.join(folder, "session-20260101-000000.json"), "w") as f:
            json.dump({"version": 1, "messages": messages}, f)
        other = subprocess.Popen([VYXH, "-resume"], cwd=self.work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL,
                                 env=self.env(OPENAI_BASE_URL=self.provider.base + "/v1", OPENAI_API_KEY="k",
                                              VYX_MODEL="fake-model"))
        self.addCleanup(lambda: other.poll() is None and other.kill())
        self.assertIn("已恢复上一次会话的上下文", other.stdout.readline().decode() + other.stdout.readline().decode())
        said = "上一次会话正由另一个 vyxh 写入，本次在新的会话文件中继续"
        # The banner goes up off the screen with the history.
        self.pane.run("clear")
        self.pane.run(f"{VYXH} -resume; echo STATUS=$?")
        screen = self.pane.wait_text(said)
        self.assertIn("answer 39", screen)
        # By number, and chosen in the list (after /new, which empties the screen): said the same way.
        said = "该会话正由另一个 vyxh 写入，本次在新的会话文件中继续"
        self.send("/resume 1")
        screen = self.pane.wait_text(said)
        self.assertIn("answer 39", screen)
        self.send("/new")
        self.pane.wait(lambda s: said not in s and "answer 39" not in s, "a new session")
        self.send("/resume")
        self.pane.wait_text("恢复会话")
        # This vyxh's own files (of the sessions it went on with) list before the other's.
        for _ in range(len(glob.glob(os.path.join(folder, "session-*.json"))) - 1):
            self.pane.keys("Down")
        self.pane.keys("Enter")
        screen = self.pane.wait_text(said)
        self.assertIn("answer 39", screen)
        self.assertEqual(self.quit(), 0)
        other.stdin.close()
        self.assertEqual(other.wait(timeout=GUARD), 0)
        other.stdout.close()

    def test_without_a_usable_libcurl_the_screen_comes_and_a_message_says_why(self):
        # The system's libcurl loads after the first frame, on a task of its own: a broken one
        # changes nothing until a message needs the network.
        if curl_linked(VYXH):
            self.skipTest("libcurl is linked in")
        libs = os.path.join(self.tmp, "libs")
        os.makedirs(libs)
        with open(os.path.join(libs, "libcurl.so.4"), "w") as f:
            f.write("not a library\n")
        self.start(env=f"LD_LIBRARY_PATH={libs}")
        self.send("hi")
        self.pane.wait_text("the HTTP client cannot load libcurl.so.4")
        self.assertEqual(self.chats(), [])
        self.assertEqual(self.quit(), 0)


if __name__ == "__main__":
    main()

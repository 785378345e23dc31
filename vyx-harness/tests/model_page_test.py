"""The model page of `vyxh model` driven through tmux: a tmux server of its own on a socket in the
test's temporary folder, a shell in a pane with a temporary VYX_HOME, and the fake provider
answering the models route slowly. The tests read what the page draws with capture-pane."""
import json
import os
import re
import shutil
import subprocess
import time

from tmux_pane import Pane, child_pid
from vyxh_process import GUARD, VYXH, Provider, VyxhTest, main

WIDTH, HEIGHT = 100, 30
RULE = "─" * 10


class ModelPageTest(VyxhTest):
    def setUp(self):
        super().setUp()
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        env = {"HOME": self.home, "VYX_HOME": self.vyx_home, "LANG": "C.UTF-8", "TERM": "xterm-256color",
               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PS1": "$ "}
        self.pane = Pane(self, env, WIDTH, HEIGHT)
        self.pane.wait_text("$")

    def settings(self):
        with open(os.path.join(self.vyx_home, "settings.json")) as f:
            return json.load(f)

    def set_models(self, ids, delay_ms=0):
        self.provider.call("/_models", {"status": 200, "delay_ms": delay_ms,
                                        "body": {"data": [{"id": i} for i in ids]}})

    def models_requests(self):
        return [r for r in self.provider.requests() if r["path"].endswith("/models")]

    def assert_frame(self, text):
        lines = text.split("\n")[:-1]
        self.assertEqual(len(lines), HEIGHT, text)
        self.assertTrue(lines[-1].startswith(RULE), "the bottom rule is not on the last row:\n" + text)

    def assert_cooked(self):
        self.pane.assert_cooked(self)

    def test_page(self):
        p = self.pane
        p.run(f"{VYXH} model; echo STATUS=$?")
        text = p.wait_text("＋ 添加提供商")
        self.assertIn("模型配置", text)
        self.assert_frame(text)

        # A provider added through the form; the key is masked on the screen.
        p.keys("Enter")
        p.wait_text("添加提供商（Enter 下一项/提交")
        p.type("fake")
        p.keys("Enter")
        p.type(self.provider.base + "/v1")
        p.keys("Enter")
        p.type("sk-secret-42")
        text = p.wait_text("••••••••••••")
        self.assertNotIn("sk-secret", text)
        p.keys("Enter")
        p.wait_text("已添加 fake（回车进入选择默认模型）")
        fake = self.settings()["providers"]["fake"]
        self.assertEqual(fake["api_key"], "sk-secret-42")
        self.assertEqual(fake["base_url"], self.provider.base + "/v1")

        # Stored a and c; the provider reports b and a, slowly.
        s = self.settings()
        s["providers"]["fake"]["models"] = ["a", "c"]
        self.write_settings(s)
        self.set_models(["b", "a"], delay_ms=800)
        p.wait_text("fake — [")
        p.keys("Enter")
        text = p.wait_text("⟳ 正在检测服务端模型（GET /models）…")
        self.assertRegex(text, r"❯ a\n\s+c\n")
        text = p.wait(lambda s: "正在检测" not in s and re.search(r"❯ a\n\s+b\n\s+c\n", s), "the merged list")
        self.assertEqual(self.settings()["providers"]["fake"]["models"], ["a", "b", "c"])
        self.assert_frame(text)

        # "r" twice: the first, slow answer is superseded and never shown.
        self.set_models(["first"], delay_ms=1500)
        before = len(self.models_requests())
        p.keys("r")
        self.wait_until(lambda: len(self.models_requests()) > before, "the first fetch")
        self.set_models(["second"])
        p.keys("r")
        p.wait(lambda s: "second" in s and "正在检测" not in s, "the second fetch")
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            self.assertNotIn("first", p.screen())
            time.sleep(0.1)
        self.assertEqual(self.settings()["providers"]["fake"]["models"], ["second", "a", "b", "c"])

        # A model added by hand: the list is 4 models, then the three action rows.
        for _ in range(5):
            p.keys("Down")
        p.wait_text("❯ ✎ 输入模型名")
        p.keys("Enter")
        p.wait_text("输入模型名（Enter 确认")
        p.type("manual-model")
        p.wait_text("模型名: manual-model")
        p.keys("Enter")
        p.wait(lambda s: "manual-model" in s and "Esc 返回" in s, "the models view with the new name")
        self.assertIn("manual-model", self.settings()["providers"]["fake"]["models"])

        # Foreign model ids: an escape sequence shows neutralised, a long Chinese id stays on its row.
        long_id = "很长的中文模型名" * 20
        self.set_models(["evil\x1b]52;c;aGk=\x07end", long_id])
        p.keys("r")
        text = p.wait_text("evil^[]52;c;aGk=^Gend")
        p.wait_text("很长的中文模型名很长")
        text = p.screen()
        self.assert_frame(text)
        self.assertIn("…", text)

        # Enter on a model saves the default and ends the page.
        for _ in range(12):
            p.keys("Up")
        p.wait(lambda s: re.search(r"❯ evil", s), "the first model selected")
        p.keys("Enter")
        p.wait_text("STATUS=0")
        self.assertEqual(self.settings()["default"], "fake/evil\x1b]52;c;aGk=\x07end")
        self.assert_cooked()

        # Another run: a deletion confirmed with "y".
        p.run(f"clear; {VYXH} model; echo STATUS=$?")
        p.wait_text("* fake — [")
        p.keys("Enter")
        p.wait_text("🗑 删除这个提供商")
        for _ in range(30):
            p.keys("Down")
        p.wait_text("❯ 🗑 删除这个提供商")
        p.keys("Enter")
        p.wait_text("确认删除提供商 fake ？")
        p.keys("y")
        p.wait(lambda s: "fake" not in s and "＋ 添加提供商" in s, "the provider list without fake")
        s = self.settings()
        self.assertEqual(s["providers"], {})
        self.assertNotIn("default", s)

        # A smaller window: the bottom rule stays on the last row.
        p.tmux("resize-window", "-t", "t", "-x", "60", "-y", "15")
        # The rule can be painted before the rows above it: wait for both.
        text = p.wait(lambda s: len(s.split("\n")) == 16 and s.split("\n")[-2].startswith(RULE)
                      and "＋ 添加提供商" in s, "the resized frame")
        self.assertIn("＋ 添加提供商", text)
        for line in text.split("\n"):
            self.assertLessEqual(len(line), 60)

        # A page ended by SIGTERM leaves a usable terminal.
        os.kill(child_pid(p.shell_pid()), 15)
        p.wait_text("STATUS=143")
        self.assert_cooked()

    def test_a_new_address_without_a_key_gets_no_stored_key(self):
        # The form sent again for a stored provider with an empty key: its own address (a trailing
        # "/" aside) keeps the key; another address drops it, and the model list is asked of that
        # address without it.
        other = Provider()
        self.addCleanup(other.stop)
        own = self.provider.base + "/v1"
        self.write_settings({"providers": {"fake": {"base_url": own, "api_key": "sk-secret-42", "models": ["a"]}}})
        p = self.pane
        p.run(f"{VYXH} model; echo STATUS=$?")
        p.wait_text("fake — [")
        for url, key in ((own + "/", "sk-secret-42"), (other.base + "/v1", None)):
            p.keys("Down")
            p.wait_text("❯ ＋ 添加提供商")
            p.keys("Enter")
            p.wait_text("添加提供商（Enter 下一项/提交")
            p.type("fake")
            p.keys("Enter")
            p.type(url)
            p.keys("Enter")
            p.keys("Enter")
            p.wait(lambda s: "添加提供商（Enter" not in s and f"fake — [{url}]" in s, "the provider at " + url)
            fake = self.settings()["providers"]["fake"]
            self.assertEqual(fake["base_url"], url)
            self.assertEqual(fake.get("api_key"), key)
        p.keys("Up")
        p.wait(lambda s: re.search(r"❯ .*fake — \[", s), "fake selected")
        p.keys("Enter")
        self.wait_until(lambda: [r for r in other.requests() if r["path"].endswith("/models")], "the model list asked")
        for request in other.requests():
            self.assertNotIn("sk-secret-42", json.dumps(request))
        # The list first: an Escape and a "q" read together are the one key Alt-q.
        p.keys("Escape")
        p.wait(lambda s: "＋ 添加提供商" in s and "fake 的模型" not in s, "the provider list")
        p.keys("q")
        p.wait_text("STATUS=0")

    def test_corrupt_settings_end_the_page_untouched(self):
        path = self.write_settings("{not json")
        p = self.pane
        p.run(f"{VYXH} model; echo STATUS=$?")
        text = p.wait_text("STATUS=1")
        self.assertIn("错误: parse " + path, text)
        with open(path) as f:
            self.assertEqual(f.read(), "{not json")
        self.assert_cooked()

    def wait_until(self, pred, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""vyxh model set|list and vyxh config as processes: what they print, their statuses, and what they
leave in settings.json (keys they do not know included)."""
import json
import os
import pty
import subprocess

from vyxh_process import VYXH, VyxhTest, main


class ModelCmdTest(VyxhTest):
    def providers(self):
        return {"providers": {"p": {"base_url": "http://127.0.0.1:9/v1", "api_key": "k", "models": ["m1", "m2"]},
                              "q": {"base_url": "http://127.0.0.1:9/q"}},
                "default": "p/m2", "desktop_key": {"kept": True}}

    def test_set_and_list(self):
        path = self.write_settings(self.providers())
        r = self.run_vyxh("model", "list")
        self.assertEqual((r.returncode, r.stdout), (0, "  p/m1\n* p/m2\n"), r.stderr)
        cases = [
            (["set", "p/m3"], 0, "默认模型: p/m3\n", ""),
            (["set", "p"], 0, "默认模型: p/m1\n", ""),
            (["set", "q"], 1, "", "错误: 提供商 \"q\" 未配置任何模型\n"),
            (["set", "x/y"], 1, "", "错误: 提供商 \"x\" 不存在，可用: [p q]\n"),
            (["set"], 2, "", "用法: vyxh model set <provider/model>\n"),
            (["set", "a", "b"], 2, "", "用法: vyxh model set <provider/model>\n"),
            (["what"], 2, "", "未知子命令 \"what\"，可用: set / list（无参数进入配置页）\n"),
            ([], 2, "", "非终端环境请使用: vyxh model list / vyxh model set <provider/model>\n"),
        ]
        for args, status, out, err in cases:
            r = self.run_vyxh("model", *args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err), args)
        with open(path) as f:
            s = json.load(f)
        self.assertEqual(s["default"], "p/m1")
        self.assertEqual(s["providers"]["p"]["models"], ["m1", "m2", "m3"])
        self.assertEqual(s["desktop_key"], {"kept": True})
        r = self.run_vyxh("model", "list", "ignored")
        self.assertEqual(r.stdout, "* p/m1\n  p/m2\n  p/m3\n")

    def test_without_providers(self):
        r = self.run_vyxh("model", "list")
        self.assertEqual(r.stdout, "（尚未配置任何提供商，运行 vyxh model 添加）\n")
        r = self.run_vyxh("model", "set", "p/m")
        self.assertEqual((r.returncode, r.stderr), (1, "错误: 没有已配置的提供商，先运行 vyxh model 添加\n"))

    def test_page_with_standard_output_redirected(self):
        leader, follower = pty.openpty()
        try:
            r = subprocess.run([VYXH, "model"], cwd=self.work, env=self.env(), stdin=follower,
                               capture_output=True, timeout=60)
        finally:
            os.close(leader)
            os.close(follower)
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        self.assertEqual(r.stderr.decode(), "非终端环境请使用: vyxh model list / vyxh model set <provider/model>\n")

    def test_corrupt_settings(self):
        for args in (["model", "set", "p/m"], ["model", "list"], ["config"], ["config", "steps", "5"]):
            path = self.write_settings("{broken")
            r = self.run_vyxh(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertTrue(r.stderr.startswith("错误: "), r.stderr)
            self.assertIn("parse " + path, r.stderr)
            with open(path) as f:
                self.assertEqual(f.read(), "{broken")


class ConfigCmdTest(VyxhTest):
    def test_summary(self):
        r = self.run_vyxh("config")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout,
                         "配置文件: " + os.path.join(self.vyx_home, "settings.json") + "\n"
                         "循环轮次上限: 100（默认）\n策略: off\n非交互自动批准: false\n"
                         "自动压缩阈值: 100000 tokens（默认；正数覆盖，负数关闭）\n"
                         "提示词: 内置默认（vyxh config prompt set 自定义）\n")
        # The policy shown is the one in force, as "vyxh config policy" says it: "off" without a
        # file, as above, and without a policy in the file.
        self.write_settings({"providers": {}, "max_steps": 7, "compact_threshold": -5, "auto_approve": True})
        r = self.run_vyxh("config")
        self.assertEqual(r.stdout.splitlines()[1:5],
                         ["循环轮次上限: 7（自定义）", "策略: off", "非交互自动批准: true", "自动压缩: 关闭"])
        r = self.run_vyxh("config", "policy")
        self.assertTrue(r.stdout.startswith("策略: off（"), r.stdout)

    def test_changes(self):
        self.write_settings({"providers": {}, "future_key": [1, 2]})
        cases = [
            (["steps", "12px"], 0, "循环轮次上限已设为 12\n", "", ("max_steps", 12)),
            (["steps"], 0, "循环轮次上限: 12（自定义）\n", "", ("max_steps", 12)),
            (["steps", "0"], 1, "", "错误: 轮次应为正整数，收到 \"0\"\n", ("max_steps", 12)),
            (["steps", "abc"], 1, "", "错误: 轮次应为正整数，收到 \"abc\"\n", ("max_steps", 12)),
            (["steps", "reset"], 0, "已恢复默认轮次（100）\n", "", ("max_steps", None)),
            (["policy", "read-workspace|write-workspace"], 0, "策略已设为 write-workspace|read-workspace\n", "",
             ("policy", "write-workspace|read-workspace")),
            (["policy", "bogus"], 0, "（\"bogus\" 解析出错，已回退 write-workspace）\n策略已设为 write-workspace\n", "",
             ("policy", "write-workspace")),
            (["policy"], 0, "策略: write-workspace（可选: write-workspace | read-workspace 组合，off 全关；非法值回退 write-workspace）\n",
             "", ("policy", "write-workspace")),
            # A blank word (an unset variable) is refused, never saved as "off".
            (["policy", ""], 1, "", "错误: 策略不能为空，收到 \"\"（可选: write-workspace | read-workspace 组合，off 全关）\n",
             ("policy", "write-workspace")),
            (["policy", " \t"], 1, "", "错误: 策略不能为空，收到 \" \\t\"（可选: write-workspace | read-workspace 组合，off 全关）\n",
             ("policy", "write-workspace")),
            (["compact", "-1"], 0, "自动压缩: 关闭\n", "", ("compact_threshold", -1)),
            (["compact", "5000"], 0, "自动压缩阈值: 5000 tokens（自定义）\n", "", ("compact_threshold", 5000)),
            (["compact", "5k"], 1, "", "错误: 阈值须为整数 token 数（正数=阈值，0=默认，负数=关闭）\n",
             ("compact_threshold", 5000)),
            (["autoapprove", "no"], 0, "非交互自动批准: false\n", "", ("auto_approve", None)),
            (["autoapprove", "false"], 0, "非交互自动批准: false\n", "", ("auto_approve", None)),
            # Bare, it shows the value and changes nothing.
            (["autoapprove"], 0, "非交互自动批准: false\n", "", ("auto_approve", None)),
            (["autoapprove", "on"], 0, "非交互自动批准: true\n", "", ("auto_approve", True)),
            (["autoapprove"], 0, "非交互自动批准: true\n", "", ("auto_approve", True)),
            (["prompt", "set", "be", "brief"], 0,
             "自定义提示词已保存（作为 custom 段生效：只替换身份/工作方式，内置工具使用说明段仍恒定拼装）\n", "",
             ("system_prompt", "be brief")),
            (["prompt", "reset"], 0, "已恢复默认提示词\n", "", ("system_prompt", None)),
            (["prompt", "what"], 2, "", "未知子命令 \"what\"，可用: set / reset\n", ("system_prompt", None)),
            (["what"], 2, "", "未知子命令 \"what\"\n", ("system_prompt", None)),
        ]
        for args, status, out, err, (key, value) in cases:
            r = self.run_vyxh("config", *args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err), args)
            with open(os.path.join(self.vyx_home, "settings.json")) as f:
                s = json.load(f)
            self.assertEqual(s.get(key), value, args)
            self.assertEqual(s["future_key"], [1, 2], args)

    def test_yes_no_words(self):
        self.write_settings({"providers": {}})
        words = {True: ["yes", "YES", "on", "On", "true", "TRUE", "1"],
                 False: ["no", "No", "off", "OFF", "false", "False", "0"]}
        for want, listed in words.items():
            for word in listed:
                r = self.run_vyxh("config", "autoapprove", word)
                self.assertEqual((r.returncode, r.stdout), (0, f"非交互自动批准: {str(want).lower()}\n"), word)
                with open(os.path.join(self.vyx_home, "settings.json")) as f:
                    self.assertEqual(json.load(f).get("auto_approve", False), want, word)
        # Anything else is refused with the accepted words, and nothing changes.
        for word in ("nope", "2", "enable", ""):
            r = self.run_vyxh("config", "autoapprove", word)
            self.assertEqual((r.returncode, r.stdout), (1, ""), word)
            self.assertEqual(r.stderr, f"错误: 取值应为 yes/no、on/off、true/false、1/0，收到 \"{word}\"\n", word)
            with open(os.path.join(self.vyx_home, "settings.json")) as f:
                self.assertNotIn("auto_approve", json.load(f), word)

    def test_prompt_from_standard_input(self):
        r = self.run_vyxh("config", "prompt", "set", input="  第一行\n第二行\n\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.vyx_home, "settings.json")) as f:
            self.assertEqual(json.load(f)["system_prompt"], "第一行\n第二行")
        r = self.run_vyxh("config")
        self.assertIn("提示词: 自定义（vyxh config prompt 预览）\n", r.stdout)
        r = self.run_vyxh("config", "prompt", "set", input=" \n")
        self.assertEqual((r.returncode, r.stderr), (1, "错误: 提示词不能为空\n"))

    def test_prompt_preview_is_the_system_text(self):
        self.write_settings({"providers": {"p": {"base_url": "http://127.0.0.1:9/v1", "models": ["m"]}},
                             "system_prompt": "CUSTOM-IDENTITY \x1b[31m"})
        r = self.run_vyxh("config", "prompt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("CUSTOM-IDENTITY \x1b[31m", r.stdout)  # a pipe gets the text unchanged
        self.assertFalse(r.stdout.endswith("\n\n"))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""vyxh as a process: dispatch, help and version, flags, the commands not in this build, the
plugin report against a real npm tool server, plugin downloads and self-update against the fake
download tree."""
import glob
import json
import os
import signal
import stat
import subprocess
import time

from vyxh_process import (GUARD, SOURCE_DIR, VYXH_RELEASE, VyxhTest, main, sha256)

import shutil
import unittest

RELEASE = "0.0.1-alpha.41"
EVERYTHING = os.path.join(SOURCE_DIR, "testing", "npm", "node_modules", "@modelcontextprotocol",
                          "server-everything", "dist", "index.js")


class DispatchTest(VyxhTest):
    def test_help_words(self):
        for word in ("-h", "help", "--help"):
            r = self.run_vyxh(word)
            self.assertEqual(r.returncode, 0, word)
            lines = r.stdout.split("\n")
            self.assertEqual(lines[0], "vyx-harness dev - 零依赖终端 agent harness（vyxh）")
            self.assertIn("  vyxh update              检查并更新自身到下载服务器最新版(-y 跳过确认)", lines)
            self.assertEqual(r.stderr, "")
            # The keys are those of the full screen: Tab cycles the modes, Shift+Tab the mouse.
            keys = r.stdout[r.stdout.index("全屏快捷键"):]
            for key in ("Tab 补全指令/切换模式", "Shift+Tab 切换鼠标", "Alt+Enter/Ctrl+J 换行"):
                self.assertIn(key, keys)
            self.assertNotIn("切换鼠标 ·\nCtrl+C", keys)
            self.assertNotIn("Tab 补全指令/切换鼠标", keys)

    def test_help_of_config_and_plugins(self):
        config_rows = ["  vyxh config compact [n]             自动压缩阈值（正数=阈值，0=默认，负数=关闭）",
                       "  vyxh config autoapprove [on|off]    非交互自动批准"]
        for word in ("-h", "--help"):
            r = self.run_vyxh("config", word)
            self.assertEqual((r.returncode, r.stderr), (0, ""), word)
            lines = r.stdout.split("\n")
            self.assertEqual(lines[:2], ["用法:", "  vyxh config              配置摘要"])
            for row in config_rows:
                self.assertIn(row, lines)
            r = self.run_vyxh("plugins", word)
            self.assertEqual((r.returncode, r.stderr), (0, ""), word)
            self.assertEqual(r.stdout.split("\n")[:3], [
                "用法:",
                "  vyxh plugins             列出 MCP 插件（本地 stdio / 远程 HTTP）与工具清单",
                "  vyxh plugins download    从官方下载服务器安装插件到 ~/.vyx/plugins/"])
        # The whole help names them too.
        lines = self.run_vyxh("-h").stdout.split("\n")
        for row in config_rows:
            self.assertIn(row, lines)

    def test_help_of_model_and_server(self):
        for word in ("-h", "--help", "help"):
            r = self.run_vyxh("model", word)
            self.assertEqual((r.returncode, r.stderr), (0, ""), word)
            self.assertEqual(r.stdout.split("\n")[:4], [
                "用法:",
                "  vyxh model               模型配置页（多提供商管理）",
                "  vyxh model set <p/m>     设置默认模型（provider/model）",
                "  vyxh model list          逐行列出已配置 提供商/模型（* 为默认）"])
        for word in ("-h", "--help"):
            r = self.run_vyxh("server", word)
            self.assertEqual(r.returncode, 0, word)
            self.assertIn("-tls-cert", r.stderr)
            # The environment that docs/server.md documents.
            for name in ("VYX_HOME", "VYX_SERVER_ACCESS_LOG", "VYX_TURN_WEBHOOK_URL", "VYX_TURN_WEBHOOK_SECRET"):
                self.assertIn("\n  " + name + "\n", r.stderr)
        r = self.run_vyxh("server", "-bogus")
        self.assertEqual(r.returncode, 2)
        self.assertIn("flag provided but not defined: -bogus", r.stderr)
        self.assertIn("VYX_SERVER_ACCESS_LOG", r.stderr)

    def test_flag_parser(self):
        r = self.run_vyxh("-help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("-plan", r.stderr)
        self.assertIn("恢复上一次会话的上下文", r.stderr)
        r = self.run_vyxh("-bogus")
        self.assertEqual(r.returncode, 2)
        self.assertIn("flag provided but not defined: -bogus", r.stderr)
        r = self.run_vyxh("-resume=maybe")
        self.assertEqual(r.returncode, 2)

    def test_version(self):
        r = self.run_vyxh("version", OPENAI_API_KEY="sk-secret-value", OPENAI_BASE_URL="http://127.0.0.1:9/v1")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.split("\n"), [
            "vyx-harness dev",
            "配置文件: " + os.path.join(self.vyx_home, "settings.json"),
            "默认模型: default/gpt-4o",
            "接口地址: http://127.0.0.1:9/v1",
            ""])
        self.assertNotIn("sk-secret", r.stdout + r.stderr)
        # A settings file that does not parse: the first two lines and status 0, and a warning
        # that names the file and the fault.
        path = self.write_settings("{not json")
        for word in ("version", "-version", "--version"):
            r = self.run_vyxh(word)
            self.assertEqual(r.returncode, 0, word)
            self.assertEqual(len(r.stdout.splitlines()), 2, r.stdout)
            self.assertTrue(r.stderr.startswith("警告: 配置无法读取，未显示生效配置: parse " + path), r.stderr)

    def test_version_of_a_release_build(self):
        self.write_settings({"providers": {"p": {"base_url": "http://127.0.0.1:9/v1", "api_key": "k",
                                                 "models": ["m1", "m2"]}}, "default": "p/m2"})
        r = self.run_vyxh("version", exe=VYXH_RELEASE)
        self.assertEqual(r.stdout.splitlines()[0], "vyx-harness " + RELEASE)
        self.assertEqual(r.stdout.splitlines()[2:], ["默认模型: p/m2", "接口地址: http://127.0.0.1:9/v1"])


class PluginsTest(VyxhTest):
    def test_no_plugins(self):
        r = self.run_vyxh("plugins")
        self.assertEqual(r.returncode, 0, r.stderr)
        plugin_dir = os.path.join(self.vyx_home, "plugins")
        self.assertTrue(r.stdout.startswith(
            "没有插件。\n\n自动发现目录: " + plugin_dir + "（放入可执行文件即接入，vyxh plugins download 可从官方下载）\n或在 " +
            os.path.join(self.vyx_home, "settings.json") + " 配置 \"plugins\"，例: "), r.stdout)
        self.assertNotIn("docs/", r.stdout)
        # The example is a list the settings take: both plugins are listed (neither runs here).
        example = json.loads(r.stdout.split("例: ", 1)[1])
        self.assertEqual(example[1]["url"], "http://主机/mcp")
        example[1]["url"] = "http://127.0.0.1:9/mcp"  # nothing leaves this machine
        self.write_settings({"providers": {}, "plugins": example})
        r = self.run_vyxh("plugins")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("插件 2 个", r.stdout)
        self.assertIn("不可用] 本地  stdio: ", r.stdout)
        self.assertIn("不可用] 远程  http: http://127.0.0.1:9/mcp", r.stdout)

    def test_warnings_come_whatever_the_count(self):
        self.write_settings({"providers": {}, "plugins": [{"name": "empty"}]})
        r = self.run_vyxh("plugins")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("没有插件。\n"), r.stdout)
        self.assertTrue(r.stdout.endswith("\n警告:\n  - 插件 \"empty\": command 与 url 均未配置，跳过\n"), r.stdout)

    def test_a_slow_plugin_start_is_named(self):
        from vyxh_process import FAKES, PYTHON
        slow = ["sh", "-c", 'sleep 3; exec "$0" "$1"', PYTHON, os.path.join(FAKES, "fake_mcp.py")]
        self.write_settings({"providers": {}, "plugins": [{"name": "sluggish", "command": slow}]})
        r = self.run_vyxh("plugins")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[已连接] sluggish", r.stdout)
        [line] = r.stderr.splitlines()
        self.assertIn("插件 \"sluggish\" 启动较慢：2 秒内未完成握手", line)

    def test_usage_errors(self):
        r = self.run_vyxh("plugins", "extra", "words")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "未知参数: [extra words]\n用法: vyxh plugins [download [名称...] [-version 版本]]\n")
        r = self.run_vyxh("plugins", "-x")
        self.assertEqual(r.returncode, 2)
        self.write_settings("[")
        r = self.run_vyxh("plugins")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("错误: parse "), r.stderr)

    def test_report_with_npm_tool_server(self):
        if not os.path.exists(EVERYTHING):
            if os.environ.get("VYX_NPM_PEERS_REQUIRED") == "1":
                self.fail("testing/npm/node_modules is missing")
            self.skipTest("testing/npm/node_modules is missing: run scripts/bootstrap")
        # Node's start of the tool server outlasts the default 15 s handshake beside busy programs
        # on two cores: the entry's own timeout is also its connect limit.
        self.write_settings({"providers": {}, "plugins": [
            {"name": "everything", "command": ["node", EVERYTHING, "stdio"], "timeout": 120},
            {"name": "gone", "command": [os.path.join(self.tmp, "no-such-program")]}]})
        r = self.run_vyxh("plugins")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        self.assertTrue(out.startswith("插件 2 个（自动发现目录: " + os.path.join(self.vyx_home, "plugins") + "）：\n"), out)
        self.assertIn("\n[已连接] everything  stdio: node " + EVERYTHING + " stdio\n", out)
        self.assertRegex(out, r"\n    服务: \S+ \S+\n    工具 \d+ 个:\n")
        self.assertIn("\n    - echo", out)
        self.assertIn("\n    - get-sum", out)
        self.assertRegex(out, r"\n\[不可用\] gone  stdio: \S+no-such-program\n    错误: .+\n    工具 0 个:\n")
        # Tool names under one plugin come in byte order.
        section = out.split("[已连接] everything")[1].split("\n[")[0]
        tools = [l[6:].removesuffix("（只读）") for l in section.splitlines() if l.startswith("    - ")]
        self.assertEqual(tools, sorted(tools))
        self.assertGreater(len(tools), 2)


class PluginsDownloadTest(VyxhTest):
    def tree(self, *flags):
        base = "linux/" + RELEASE + "/plugins/"
        return self.serve_tree({
            "linux/0.0.1-alpha.40/plugins/vyx-alpha": b"#!/bin/sh\necho old alpha\n",
            "linux/0.0.1-alpha.40/plugins/SHA256SUMS": None,
            base + "vyx-alpha": b"#!/bin/sh\necho alpha\n",
            base + "vyx-beta": b"#!/bin/sh\necho beta\n",
            base + "vyx-gamma": b"#!/bin/sh\necho gamma\n",
            base + "SHA256SUMS": None,
        }, *flags)

    def test_named_plugins_with_version_after_names(self):
        peer = self.tree()
        self.write_settings({"providers": {}, "plugins": []})
        r = self.run_vyxh("plugins", "download", "alpha", "vyx-beta", "-version", "v" + RELEASE,
                          VYX_DOWNLOAD_BASE=peer.base + "/")
        self.assertEqual(r.returncode, 0, r.stderr)
        plugin_dir = os.path.join(self.vyx_home, "plugins")
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], f"插件版本 {RELEASE}：vyx-alpha、vyx-beta、vyx-gamma")
        self.assertIn("\r", lines[1])
        self.assertIn("vyx-alpha 下载中 ", lines[1])
        self.assertEqual(lines[2:], [
            "已安装: " + os.path.join(plugin_dir, "vyx-alpha"),
            "已安装: " + os.path.join(plugin_dir, "vyx-beta"),
            "注意: settings.json 配置了 plugins 键（自动发现已关闭），下载的插件不会被接入；删除该键或将其加入配置。",
            "重启 vyxh 生效；vyxh plugins 可体检连接状态。", ""])
        self.assertEqual(sorted(os.listdir(plugin_dir)), ["vyx-alpha", "vyx-beta"])
        with open(os.path.join(plugin_dir, "vyx-alpha"), "rb") as f:
            self.assertEqual(f.read(), b"#!/bin/sh\necho alpha\n")
        self.assertTrue(os.stat(os.path.join(plugin_dir, "vyx-beta")).st_mode & stat.S_IXUSR)

    def test_a_silent_server_is_named(self):
        # It takes the request and never answers: the probe gives up after its 30 s and says where.
        peer = self.serve_tree({"linux/x": b"x"}, "--silent", "/linux/")
        r = self.run_vyxh("plugins", "download", VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"错误: {peer.base}/linux/: context deadline exceeded\n")

    def test_version_forms_and_failures(self):
        peer = self.tree()
        r = self.run_vyxh("plugins", "download", "--version=0.0.1-alpha.40", VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("插件版本 0.0.1-alpha.40：vyx-alpha\n"), r.stdout)
        self.assertNotIn("注意", r.stdout)
        r = self.run_vyxh("plugins", "download", "-version", VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual(r.returncode, 2)
        r = self.run_vyxh("plugins", "download", "-version", "9.9", VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual((r.returncode, r.stderr), (1, "错误: 版本 9.9 没有插件产物\n"))
        r = self.run_vyxh("plugins", "download", "delta", VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual(r.returncode, 1)
        self.assertIn("没有名为 \"delta\" 的插件", r.stderr)

    def test_a_stop_names_the_plugins_installed_before_it(self):
        base = "linux/" + RELEASE + "/plugins/"
        plugin_dir = os.path.join(self.vyx_home, "plugins")
        for flags, extra, cause in (
                (("--stall", "/" + base + "vyx-beta"), {}, "idle timeout"),
                ((), {base + "vyx-b\\ad": b"x"}, "远端插件清单含非法文件名 \"vyx-b\\\\ad\"，已中止下载")):
            with self.subTest(cause=cause):
                shutil.rmtree(os.path.join(self.tmp, "tree"), True)
                shutil.rmtree(plugin_dir, True)
                files = {base + "vyx-alpha": b"#!/bin/sh\necho alpha\n", base + "vyx-beta": b"#!/bin/sh\necho beta\n"}
                files.update(extra)
                files[base + "SHA256SUMS"] = None
                peer = self.serve_tree(files, *flags)
                # The release build gives up on a silent server after 5 s.
                r = self.run_vyxh("plugins", "download", exe=VYXH_RELEASE, VYX_DOWNLOAD_BASE=peer.base)
                peer.stop()
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("\n已安装: " + os.path.join(plugin_dir, "vyx-alpha") + "\n", r.stdout)
                self.assertIn(cause, r.stderr)
                self.assertEqual(sorted(os.listdir(plugin_dir)), ["vyx-alpha"])

    def test_a_link_in_the_way_is_replaced_with_an_executable(self):
        peer = self.tree()
        plugin_dir = os.path.join(self.vyx_home, "plugins")
        os.makedirs(plugin_dir)
        elsewhere = os.path.join(self.tmp, "notes.txt")
        with open(elsewhere, "w") as f:
            f.write("mine")
        os.chmod(elsewhere, 0o644)
        os.symlink(elsewhere, os.path.join(plugin_dir, "vyx-alpha"))
        r = self.run_vyxh("plugins", "download", "alpha", VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        installed = os.path.join(plugin_dir, "vyx-alpha")
        self.assertFalse(os.path.islink(installed))
        self.assertEqual(stat.S_IMODE(os.lstat(installed).st_mode), 0o755)
        with open(elsewhere) as f:
            self.assertEqual(f.read(), "mine")
        self.assertEqual(stat.S_IMODE(os.stat(elsewhere).st_mode), 0o644)

    def test_no_release_for_this_platform(self):
        peer = self.serve_tree({"macos/1.0/plugins/vyx-a": b"x"})
        r = self.run_vyxh("plugins", "download", VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, f"下载服务器（{peer.base}）上没有当前平台（linux/amd64）的插件产物。\n")


class UpdateTest(VyxhTest):
    NEW = b"#!/bin/sh\necho new build\n"

    def install_copy(self):
        exe = os.path.join(self.tmp, "bin", "vyxh")
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        shutil.copy2(VYXH_RELEASE, exe)
        os.chmod(exe, 0o750)
        return exe, sha256(exe)

    def serve(self, sums=None, version="0.0.2", flags=()):
        files = {f"linux/{version}/vyxh": self.NEW, f"linux/{version}/SHA256SUMS": sums,
                 "linux/0.0.1-alpha.9/vyxh": b"older"}
        return self.serve_tree(files, *flags)

    def test_installs_newer_build_with_matching_checksum(self):
        exe, _ = self.install_copy()
        peer = self.serve()
        r = self.run_vyxh("update", "-y", exe=exe, VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(f"发现新版本: {RELEASE} → 0.0.2\n\n\r下载中 "), r.stdout)
        self.assertTrue(r.stdout.endswith("\n已更新到 0.0.2（重启 vyxh 生效）\n"), r.stdout)
        with open(exe, "rb") as f:
            self.assertEqual(f.read(), self.NEW)
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o750)
        self.assertEqual(os.listdir(os.path.dirname(exe)), ["vyxh"])

    def test_a_refused_or_stalled_download_leaves_the_program(self):
        # The release build gives up on a silent server after 5 s, also on one that never sends a
        # status line for the file or for its manifest.
        no_headers = "timeout awaiting response headers after 5000ms"
        for sums, flags, cause in ((("0" * 64 + "  vyxh\n").encode(), (), "checksum"),
                                   (None, ("--stall", "/linux/0.0.2/vyxh"), "idle timeout: no data received for 5000ms"),
                                   (None, ("--silent", "/linux/0.0.2/vyxh"), "/linux/0.0.2/vyxh: " + no_headers),
                                   (None, ("--silent", "/linux/0.0.2/SHA256SUMS"), "/SHA256SUMS: " + no_headers)):
            with self.subTest(flags=flags, cause=cause):
                exe, before = self.install_copy()
                peer = self.serve(sums=sums, flags=flags)
                r = self.run_vyxh("update", "-y", exe=exe, VYX_DOWNLOAD_BASE=peer.base)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stderr.startswith("错误: 更新失败: "), r.stderr)
                self.assertIn(cause, r.stderr)
                self.assertEqual(sha256(exe), before)
                self.assertEqual(os.listdir(os.path.dirname(exe)), ["vyxh"])

    def test_an_interrupted_update_leaves_no_partial_file(self):
        exe, before = self.install_copy()
        folder = os.path.dirname(exe)
        peer = self.serve(flags=("--stall", "/linux/0.0.2/vyxh"))
        p = subprocess.Popen([exe, "update", "-y"], cwd=self.work, env=self.env(VYX_DOWNLOAD_BASE=peer.base),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        deadline = time.monotonic() + GUARD
        while not glob.glob(os.path.join(folder, ".vyxh.new-*")):
            self.assertLess(time.monotonic(), deadline, "no partial download appeared")
            self.assertIsNone(p.poll(), "the update ended before its download began")
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=GUARD)
        self.assertNotEqual(p.returncode, 0, err)
        self.assertEqual(os.listdir(folder), ["vyxh"])
        self.assertEqual(sha256(exe), before)

    def test_confirmation(self):
        exe, before = self.install_copy()
        peer = self.serve()
        for answer in ("n\n", "", "yes please\n"):
            r = self.run_vyxh("update", exe=exe, input=answer, VYX_DOWNLOAD_BASE=peer.base)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.endswith("是否下载并更新? [y/N] 已取消更新\n"), r.stdout)
            self.assertEqual(sha256(exe), before)
        r = self.run_vyxh("update", exe=exe, input=" 是 \n", VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("已更新到 0.0.2", r.stdout)

    def test_nothing_newer_and_usage(self):
        exe, before = self.install_copy()
        peer = self.serve(version=RELEASE)
        r = self.run_vyxh("update", exe=exe, VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual((r.returncode, r.stdout), (0, f"已是最新版本 {RELEASE}\n"))
        self.assertEqual(sha256(exe), before)
        r = self.run_vyxh("update", "now", exe=exe, VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual((r.returncode, r.stderr), (2, "用法: vyxh update [-y]\n"))
        r = self.run_vyxh("update", "-y", VYX_DOWNLOAD_BASE=peer.base)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("错误: 本地构建（dev）没有版本号"), r.stderr)
        # The way to a versioned build it names is the build's own setting.
        self.assertNotIn("run.sh", r.stderr)
        self.assertIn("cmake -DVYX_VERSION=", r.stderr)
        with open(os.path.join(os.path.dirname(__file__), "..", "selfupdate", "CMakeLists.txt")) as f:
            self.assertIn("VYX_VERSION", f.read())
        r = self.run_vyxh("update", exe=exe, VYX_DOWNLOAD_BASE="http://127.0.0.1:1")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("错误: 检查更新失败: "), r.stderr)


if __name__ == "__main__":
    main()

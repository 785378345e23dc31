#!/usr/bin/python3
"""`vyxh connect weixin` and its daemon as processes against the fake bot service and CDN
(fake_weixin.py) and the fake model provider: the login under a pseudo-terminal, replies, batches,
steering, approvals and questions over chat, encrypted media, refused senders, re-logins, "/new"
during a question, disconnect, and the launcher's and pid file's safe forms."""
import base64
import glob
import hashlib
import io
import json
import os
import resource
import signal
import subprocess
import threading
import time

import pexpect

from vyxh_process import FAKES, GUARD, PYTHON, VYXH, main
from weixin_process import KEY, PNG, SENDER, WeixinCase, encrypt, text_msg


class WeixinTest(WeixinCase):
    def test_connect_under_a_terminal_logs_in_and_starts_the_daemon(self):
        self.wx.call("/_login", {"sequences": [[
            {"status": "wait"}, {"status": "scaned"}, {"status": "scaned"}, {"status": "need_verifycode"},
            {"_verify": "2468", "status": "confirmed", "bot_token": "TOKEN-123456", "baseurl": self.wx.base,
             "ilink_bot_id": "B", "ilink_user_id": "U"}]]})
        child = pexpect.spawn(VYXH, ["connect", "weixin"], cwd=self.work, env=self.wx_env(), encoding="utf-8",
                              timeout=GUARD)
        self.addCleanup(child.close, True)
        seen = io.StringIO()  # everything the launcher printed, not only the text after a match
        child.logfile_read = seen
        child.expect("用微信扫页面上的二维码")
        child.expect(self.wx.base + "/qr/Q1")
        child.expect("请输入手机微信显示的数字配对码: ")
        child.sendline("2468")
        child.expect(r"守护进程已启动\(pid (\d+)\)")
        pid = int(child.match.group(1))
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)
        shown = seen.getvalue()
        self.assertEqual(shown.count("已扫码"), 1, shown)  # two "scaned" polls, one line
        self.assertLess(shown.index("已扫码"), shown.index("请输入手机微信显示的数字配对码"), shown)
        with open(os.path.join(self.vyx_home, "weixin.pid")) as f:
            self.assertEqual(f.read(), str(pid))
        self.wait_log("🤖 Bot 已上线")
        state = self.state()
        self.assertEqual(state["bot_token"], "TOKEN-123456")
        self.assertIn("检测到已保存的登录态(bot=TOKE…3456),尝试复用…", self.log_text())
        # A second launcher finds it running.
        r = self.run_vyxh("connect", "weixin", **self.wx_env())
        self.assertEqual(r.stdout, f"微信 agent 已在运行(pid {pid}),如需重启请先 vyxh disconnect weixin\n")
        r = self.run_vyxh("disconnect", "weixin", **self.wx_env())
        self.assertEqual(r.stdout, f"🛑 微信 agent(pid {pid})已停止\n")
        self.assertTrue(self.log_text().endswith("已断开微信 ClawBot 连接\n"), self.log_text())
        self.assertFalse(os.path.exists(os.path.join(self.vyx_home, "weixin.pid")))
        self.assertEqual(self.wx.log()["notices"], ["/ilink/bot/msg/notifystart", "/ilink/bot/msg/notifystop"])

    def test_a_saved_login_is_reused_or_replaced_as_the_user_answers(self):
        self.save_state()
        self.wx.call("/_login", {"sequences": [[{"status": "confirmed", "bot_token": "FRESH-TOKEN",
                                                  "baseurl": self.wx.base, "ilink_bot_id": "B2"}]]})
        for answer, fresh in (("", False), ("N", True)):
            child = pexpect.spawn(VYXH, ["connect", "weixin"], cwd=self.work, env=self.wx_env(), encoding="utf-8",
                                  timeout=GUARD)
            self.addCleanup(child.close, True)
            child.expect("检测到之前的微信 ClawBot 登录态\\(守护进程可能意外退出了\\)。")
            child.expect("回车继续使用之前的 ClawBot,输入 n 新建一个: ")
            child.sendline(answer)
            child.expect(pexpect.EOF)
            child.close()
            self.assertEqual(child.exitstatus, 0, child.before)
            self.assertIn("守护进程已启动", child.before)
            self.assertEqual("模式: 新建 ClawBot(旧登录态已丢弃)" in child.before, fresh, child.before)
            self.assertEqual("扫码登录" in child.before, fresh, child.before)
            r = self.run_vyxh("disconnect", "weixin", **self.wx_env())
            self.assertIn("已停止", r.stdout)
        self.assertEqual(self.state()["bot_token"], "FRESH-TOKEN")
        qr = [q for q in self.wx.log()["requests"] if q["path"].startswith("/ilink/bot/get_bot_qrcode")]
        self.assertEqual([q["body"]["local_token_list"] for q in qr], [[]])

    def test_launcher_reports_a_daemon_that_dies_at_once(self):
        self.save_state()
        self.write_settings("{ not json")
        r = self.run_vyxh("connect", "weixin", **self.wx_env())
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("weixin.log", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.vyx_home, "weixin.pid")))
        self.assertIn("加载模型配置失败", self.log_text())
        # A saved login and no terminal: nothing is asked.
        self.assertNotIn("检测到之前的微信 ClawBot 登录态", r.stdout)

    def daemons(self):
        """The pids of the daemons of this test's settings home."""
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
                with open(f"/proc/{entry}/environ", "rb") as f:
                    env = f.read().split(b"\0")
            except (OSError, ValueError):
                continue
            if b"--daemon" in words and b"VYX_HOME=" + self.vyx_home.encode() in env:
                found.append(int(entry))
        return found

    def test_launchers_started_together_start_one_daemon(self):
        self.save_state()
        self.addCleanup(lambda: [os.kill(d, signal.SIGKILL) for d in self.daemons()])
        launchers = [subprocess.Popen([VYXH, "connect", "weixin"], cwd=self.work, env=self.wx_env(),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                     for _ in range(4)]
        outs = [p.communicate(timeout=GUARD) for p in launchers]
        texts = [(out + err).decode() for out, err in outs]
        started = [t for t in texts if "守护进程已启动" in t]
        self.assertEqual(len(started), 1, texts)
        for t in texts:
            if t not in started:
                self.assertRegex(t, "已在运行", texts)
        with open(os.path.join(self.vyx_home, "weixin.pid")) as f:
            pid = int(f.read())
        self.assertEqual(self.daemons(), [pid], texts)
        r = self.run_vyxh("disconnect", "weixin", **self.wx_env())
        self.assertEqual(r.stdout, f"🛑 微信 agent(pid {pid})已停止\n")

    def test_usage_and_stale_pid_files(self):
        r = self.run_vyxh("connect", "weixin", "-prompt")
        self.assertEqual((r.returncode, r.stderr), (2, "-prompt 需要一个值\n"))
        r = self.run_vyxh("connect")
        self.assertEqual((r.returncode, r.stderr), (2, "用法: vyxh connect weixin [-prompt 提示词] [-workspace 目录]\n"))
        r = self.run_vyxh("disconnect", "wechat")
        self.assertEqual((r.returncode, r.stderr), (2, "用法: vyxh disconnect weixin\n"))
        # A pid file naming a live process that is no daemon (pid reuse) names nobody.
        bystander = subprocess.Popen(["sleep", "60"])
        self.addCleanup(lambda: (bystander.kill(), bystander.wait()))
        with open(os.path.join(self.vyx_home, "weixin.pid"), "w") as f:
            f.write(str(bystander.pid))
        r = self.run_vyxh("disconnect", "weixin")
        self.assertEqual(r.stdout, "微信 agent 未在运行\n")
        self.assertIsNone(bystander.poll())

    def test_a_stand_in_that_ignores_term_is_killed_after_ten_seconds(self):
        script = "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('up', flush=True)\ntime.sleep(60)"
        stand_in = subprocess.Popen([PYTHON, "-c", script, "connect", "weixin", "--daemon"], stdout=subprocess.PIPE)
        self.addCleanup(lambda: stand_in.poll() is None and (stand_in.kill(), stand_in.wait()))
        stand_in.stdout.readline()
        stand_in.stdout.close()
        reaper = threading.Thread(target=stand_in.wait)
        reaper.start()
        with open(os.path.join(self.vyx_home, "weixin.pid"), "w") as f:
            f.write(str(stand_in.pid))
        started = time.monotonic()
        r = self.run_vyxh("disconnect", "weixin")
        self.assertGreaterEqual(time.monotonic() - started, 9.5)
        self.assertEqual(r.stdout, f"已强制停止微信 agent(pid {stand_in.pid})\n")
        reaper.join(GUARD)
        self.assertEqual(stand_in.returncode, -signal.SIGKILL)

    # ---- the daemon ----

    def test_replies_batches_refusals_and_farewell(self):
        marker = "weixin-bg-" + os.path.basename(self.tmp)
        self.provider.script([
            {"tool_calls": [{"id": "b1", "name": "bash",
                             "arguments": json.dumps({"command": f"sleep 300; echo {marker} 完成", "run_in_background": True})}]},
            {"content": "你好 Alice"}, {"content": "合并回复"}])
        # A plugin that only ends when it is stopped: the channel's agents share it.
        plugin_mark = os.path.join(self.tmp, "mcp-record.log")
        self.write_settings({"weixin": {"allow_senders": [SENDER]}, "plugins": [
            {"name": "fk", "command": [PYTHON, os.path.join(FAKES, "fake_mcp.py"), "--ignore-eof", "--record", plugin_mark]}]})
        p = self.start_daemon()
        evil = "wxid_\x1b[31mmallory"
        self.wx.msgs(text_msg("hi", "C1"), text_msg("who are you", "X1", sender=evil),
                     text_msg("again", "X2", sender=evil))
        self.wait_log("✉️  已回复: 你好 Alice…")
        self.assertIn((SENDER, "C1", "你好 Alice"), self.wx.sends())
        refusals = [s for s in self.wx.sends() if s[0] == evil]
        # The notice names the settings file in use (VYX_HOME lies outside the home folder here).
        self.assertEqual(refusals, [(evil, "X1", "⛔️ 未授权。请机主在 " + os.path.join(self.vyx_home, "settings.json")
                                     + ' 的 weixin.allow_senders 中添加: "' + evil + '"')])
        # The outsider's words reach the log without their escape sequence.
        self.assertEqual(self.log_text().count("⛔️ 拒绝未授权发送者 wxid_^[[31mmallory 的消息"), 2, self.log_text())
        self.assertNotIn("\x1b", self.log_text())
        # The log shows the call's arguments with their characters, not the provider's escapes.
        self.assertIn(f'🔧 bash {{"command": "sleep 300; echo {marker} 完成"', self.log_text())
        # A sandboxed command starts a moment after its job is reported started.
        self.wait_for("the background job", lambda: self.marked_processes(marker))
        self.wait_for("the plugin", lambda: self.marked_processes(plugin_mark))

        self.wx.msgs(text_msg("one", "C2"), text_msg("two", "C3"), text_msg("three", "C4"))
        self.wait_log("🧩 已合并 3 条消息(含 0 张图片)")
        self.wait_sent(lambda t: t == "合并回复", "the batch's reply")
        self.assertIn((SENDER, "C4", "合并回复"), self.wx.sends())
        self.assertEqual(self.user_texts(self.chats()[-1])[-1], "one\ntwo\nthree")
        self.assertTrue(self.state()["get_updates_buf"].startswith("cursor-"))

        with open(os.path.join(self.vyx_home, "weixin.pid"), "w") as f:
            f.write(str(p.pid))
        r = self.run_vyxh("disconnect", "weixin", **self.wx_env())
        self.assertEqual(r.stdout, f"🛑 微信 agent(pid {p.pid})已停止\n")
        self.assertEqual(p.wait(timeout=GUARD), 0)
        self.assertTrue(self.log_text().endswith("已断开微信 ClawBot 连接\n"), self.log_text())
        # A killed command's process namespace is torn down a moment after the daemon has ended.
        self.wait_for("the background job to end", lambda: not self.marked_processes(marker))
        self.wait_for("the plugin to end", lambda: not self.marked_processes(plugin_mark))
        self.assertEqual(glob.glob(os.path.join(self.vyx_home, "artifacts", "*")), [])

    def marked_processes(self, marker):
        found = []
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if marker.encode() in f.read():
                        found.append(pid)
            except OSError:
                pass
        return found

    def test_a_failed_poll_names_only_the_codes_it_got(self):
        self.write_settings({"weixin": {"allow_senders": [SENDER]}})
        p = self.start_daemon()
        self.wx.call("/_fail", {"path": "/ilink/bot/getupdates", "status": 502, "body": "bad gateway", "count": 1})
        self.wait_log("getupdates 失败: ")
        line = next(l for l in self.log_text().splitlines() if "getupdates 失败: " in l)
        self.assertIn("HTTP 502", line)
        self.assertNotIn("<nil>", line)
        self.assertNotIn("ret=", line)
        self.stop_daemon(p)

    def test_a_second_daemon_on_one_settings_home_is_refused(self):
        self.provider.script([{"content": "答复"}])
        # Started by hand: no pid file names it.
        p = self.start_daemon()
        r = self.run_vyxh("connect", "weixin", "--daemon", **self.wx_env())
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("另一个微信 agent 正在使用设置目录 " + self.vyx_home + ",同一设置目录只能运行一个", r.stderr)
        # The launcher and disconnect find it by the lock it serves under.
        r = self.run_vyxh("connect", "weixin", **self.wx_env())
        self.assertEqual((r.returncode, r.stdout),
                         (0, f"微信 agent 已在运行(pid {p.pid}),如需重启请先 vyxh disconnect weixin\n"), r.stderr)
        self.wx.msgs(text_msg("你好", "C1"))
        self.wait_sent(lambda t: t == "答复", "the reply")
        r = self.run_vyxh("disconnect", "weixin", **self.wx_env())
        self.assertEqual(r.stdout, f"🛑 微信 agent(pid {p.pid})已停止\n")
        self.assertEqual(p.wait(timeout=GUARD), 0)
        self.assertEqual(self.sent_texts(), ["答复"])
        # Once it has ended, its pid in the lock names nobody.
        r = self.run_vyxh("disconnect", "weixin", **self.wx_env())
        self.assertEqual(r.stdout, "微信 agent 未在运行\n")

    def test_what_killed_writes_of_the_state_left_goes_at_start(self):
        # A kill in the middle of a write of the state file leaves its temporary; kill after kill
        # they would pile up. The daemon takes away its own old ones, not one that may be a write in
        # progress nor another file's.
        def planted(name, age_s):
            path = os.path.join(self.vyx_home, name)
            with open(path, "w") as f:
                f.write("{")
            os.utime(path, (time.time() - age_s,) * 2)
            return path
        old = [planted(".weixin_state.json.new-%016x" % n, 3600) for n in range(3)]
        kept = [planted(".weixin_state.json.new-fedcba9876543210", 0),
                planted(".settings.json.new-0123456789abcdef", 3600)]
        self.provider.script([{"content": "答复"}])
        p = self.start_daemon()
        self.wx.msgs(text_msg("你好", "C1"))
        self.wait_sent(lambda t: t == "答复", "the reply")
        self.stop_daemon(p)
        self.assertEqual([os.path.exists(f) for f in old + kept], [False] * 3 + [True] * 2)

    def test_half_an_emoji_in_a_message_stops_nothing(self):
        # A lone surrogate escape, from a sender not allowed and from one allowed, in one poll: the
        # character reads as U+FFFD and every later message is still answered.
        self.provider.script([{"content": "收到一"}, {"content": "收到二"}])
        p = self.start_daemon()
        self.wx.msgs(text_msg("坏\ud83d", "X1", sender="wxid_mallory"), text_msg("半个\ud83d表情", "C1"))
        self.wait_sent(lambda t: t == "收到一", "the first reply")
        self.assertEqual(self.user_texts(self.chats()[-1]), ["半个\ufffd表情"])
        self.wx.msgs(text_msg("下一条", "C2"))
        self.wait_sent(lambda t: t == "收到二", "the next reply")
        self.assertEqual(self.wx.log()["pending"], 0)
        self.stop_daemon(p)

    def test_ids_that_differ_in_half_an_emoji_and_numbers_beyond_a_double(self):
        # Valid JSON, all of it: two ids that would both read with U+FFFD stay two messages, and a
        # 401-digit number stops no poll.
        self.provider.script([{"content": "收到一"}, {"content": "收到二"}, {"content": "收到三"}])
        p = self.start_daemon()
        self.wx.msgs(text_msg("甲", "C1", message_id="m\ud83d"), text_msg("乙", "C2", message_id="m\ud83e"))
        self.wait_sent(lambda t: t == "收到一", "the first reply")
        self.assertEqual(self.user_texts(self.chats()[-1]), ["甲\n乙"])
        self.wx.msgs(text_msg("丙", "C3", message_id=10 ** 400 + 7, create_time_ms=10 ** 400))
        self.wait_sent(lambda t: t == "收到二", "the reply to the message with 401-digit numbers")
        # Fractions that read as one double are four ids as the service wrote them.
        ids = ("9007199254740993.0", "9007199254740992.0", "0", "1e-400")
        self.wx.msgs(*[{"_raw": json.dumps(text_msg(str(n), f"D{n}"))[:-1] + ', "message_id": ' + i + "}"}
                       for n, i in enumerate(ids)])
        self.wait_sent(lambda t: t == "收到三", "the reply to the four")
        self.assertEqual(self.user_texts(self.chats()[-1])[-1], "0\n1\n2\n3")
        self.assertEqual(self.wx.log()["pending"], 0)
        self.stop_daemon(p)
        # A long id is kept by its digest.
        self.assertIn("#" + hashlib.sha256(("1" + "0" * 399 + "7").encode()).hexdigest(),
                      self.state()["handled_message_ids"])

    def test_a_message_that_cannot_be_read_costs_itself_alone(self):
        # Kept by the service until a cursor passes them, in one page: a field nested 1,001 levels,
        # raw NUL and tab bytes in a text, 50 MB of text (the page far over 32 MB). Each is skipped
        # with its real reason logged and its sender told; the message beside them, and the ones
        # after, are answered.
        bob = "wxid_bob"
        self.write_settings({"weixin": {"allow_senders": [SENDER, bob]}})
        self.provider.script([{"content": "收到一"}, {"content": "收到二"}])
        p = self.start_daemon()

        def raw(n, token, text, sender=SENDER, extra=""):
            return {"_raw": '{"message_type": 1, "message_id": %d, "from_user_id": "%s", "context_token": "%s", '
                            '"item_list": [{"type": 1, "text_item": {"text": "%s"}}]%s}' % (n, sender, token, text, extra)}
        self.wx.msgs(raw(11, "X1", "深", extra=', "deep": ' + "[" * 1001 + "]" * 1001),
                     raw(12, "X2", "a\x00b"), raw(13, "X3", "a\tb"), raw(14, "X4", "x" * (50 << 20), sender=bob),
                     text_msg("好的", "C1", sender=bob))
        self.wait_sent(lambda t: t == "收到一", "the readable message's reply")
        unreadable = "⚠️ 你发来的一条消息无法读取(内容过长或格式有误),没有处理,请换种方式重新发送"
        self.wait_for("every sender told", lambda: self.sent_texts().count(unreadable) == 4)
        self.assertCountEqual([(to, token) for to, token, t in self.wx.sends() if t == unreadable],
                              [(SENDER, "X1"), (SENDER, "X2"), (SENDER, "X3"), (bob, "X4")])
        log = self.log_text()
        for n, why in ((11, "nesting deeper than 1000 levels"), (12, "NUL byte"), (13, "control character"),
                       (14, "含有超过 1048576 字节的文字")):
            self.assertIn(f"⚠️ 消息 {n} 无法读取,已跳过: ", log)
            self.assertIn(why, next(l for l in log.splitlines() if f"消息 {n} 无法读取" in l))
        self.assertNotIn("getupdates 失败", log)
        self.assertEqual(self.user_texts(self.chats()[0]), ["好的"])
        self.wx.msgs(text_msg("下一条", "C2"))
        self.wait_sent(lambda t: t == "收到二", "the next reply")
        self.wait_for("the cursor past them all", lambda: self.state()["get_updates_buf"] == "cursor-6")
        self.stop_daemon(p)

    def test_answered_messages_stay_known_when_the_cursor_moves_back_far(self):
        # One message answered, then 1,200 more finished; the service moves the cursor back to the
        # start and delivers all of them again: the first is known still, not answered again.
        self.provider.script([{"content": "答复"}, {"content": "又答复"}])
        p = self.start_daemon()
        self.wx.msgs(text_msg("你好", "C1"))
        self.wait_sent(lambda t: t == "答复", "the reply")
        self.wx.msgs(*[{"message_type": 2, "from_user_id": SENDER, "context_token": "B"} for _ in range(1200)])
        self.wait_for("the cursor past them", lambda: self.state()["get_updates_buf"] == "cursor-1201")
        self.wx.call("/_rewind", {"to": 0})
        self.wait_log("🔁 消息 900001 已经收到过")
        self.wait_log("🔁 消息 901201 已经收到过")
        self.assertEqual(self.sent_texts(), ["答复"])
        self.assertEqual(len(self.chats()), 1)
        self.stop_daemon(p)

    def descriptors(self, p):
        """What the process's descriptors name (those that closed meanwhile left out)."""
        out = []
        for fd in os.listdir(f"/proc/{p.pid}/fd"):
            try:
                out.append(os.readlink(f"/proc/{p.pid}/fd/{fd}"))
            except FileNotFoundError:
                pass
        return out

    def test_idle_senders_give_their_descriptors_and_threads_back(self):
        # 300 allowed senders meet the daemon 50 at a time under a limit of 256 descriptors: each is
        # answered, and no save or call runs out of descriptors. An idle sender's conversation goes
        # on where it was.
        senders = [f"wxid_{i:03d}" for i in range(300)]
        self.write_settings({"weixin": {"allow_senders": senders}})
        self.provider.script([{"echo": "答:", "repeat": len(senders) + 1}])
        p = self.start_daemon(VYX_WEIXIN_IDLE_MS="300")
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (256, 256))
        for first in range(0, len(senders), 50):
            self.wx.msgs(*[text_msg(f"你好 {s}", f"C{s}", sender=s) for s in senders[first:first + 50]])
            self.wait_for(f"the replies to senders {first} to {first + 49}",
                          lambda: len(self.wx.sends()) >= first + 50, timeout=2 * GUARD)
        self.assertEqual(sorted(self.wx.sends()), sorted((s, f"C{s}", f"答:你好 {s}") for s in senders))
        self.assertNotIn("too many open files", self.log_text())
        # Once idle, no sender holds a thread or a handle on the workspace (the model client keeps
        # at most one connection per turn that ran at once).
        ws = os.path.join(self.vyx_home, "weixin", "ws")
        self.wait_for("the idle senders' threads and descriptors given back",
                      lambda: len(os.listdir(f"/proc/{p.pid}/task")) < 30 and ws not in self.descriptors(p))
        self.assertLess(len(self.descriptors(p)), 100)
        self.wx.msgs(text_msg("还记得吗", "D", sender=senders[0]))
        self.wait_sent(lambda t: t == "答:还记得吗", "the idle sender's second reply")
        self.assertEqual(self.user_texts(self.chats()[-1])[-2:], [f"你好 {senders[0]}", "还记得吗"])
        self.assertEqual(len(self.chats()), len(senders) + 1)
        self.stop_daemon(p)

    def test_a_slow_refusal_holds_up_no_other_sender(self):
        self.provider.script([{"content": "答复"}])
        # The service takes 15 s over each refusal notice.
        self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "match": "未授权", "delay_ms": 15000,
                                "status": 200, "body": {"ret": 0}, "apply": True})
        p = self.start_daemon()
        self.wx.msgs(text_msg("hi", "X1", sender="wxid_mallory"), text_msg("你好", "C1"))
        self.wait_sent(lambda t: t == "答复", "the reply")
        # It went while the refusal was still on its way.
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", "答复")])
        self.wait_sent(lambda t: t.startswith("⛔️ 未授权"), "the refusal")
        self.stop_daemon(p)

    def test_steering_during_a_turn_and_an_image_for_the_next(self):
        self.wx.call("/_cdn", {"path": "/img1", "b64": base64.b64encode(encrypt(PNG, KEY)).decode()})
        image = {"message_type": 1, "from_user_id": SENDER, "context_token": "C3",
                 "item_list": [{"type": 2, "image_item": {"media": {"full_url": self.wx.base + "/img1",
                                                                   "aes_key": base64.b64encode(KEY).decode()}}}]}
        # The first turn's model answer waits until the steering has been confirmed, so the next
        # messages always find that turn running.
        self.provider.script([{"await": True}])
        p = self.start_daemon()
        self.wx.msgs(text_msg("start", "C1"))
        self.wait_for("the first turn's model request", lambda: len(self.chats()) == 1)
        self.wx.msgs(text_msg("also this", "C2"), image)
        self.wait_log("⏩ 交给进行中的一轮: also this")
        self.provider.script([{"content": "slow"}, {"content": "看到了图片"}])
        # The turn's only step had begun before the text came: the text leads the next turn, and
        # its sender was not told it had joined this one.
        self.wait_log("📩 收到消息: also this [图片×1]")
        self.wait_sent(lambda t: t == "看到了图片", "the image turn's reply")
        self.assertNotIn("⏩ 已并入当前任务（当前步骤后生效）", self.sent_texts())
        last = self.chats()[-1]["messages"]
        parts = [m["content"] for m in last if m["role"] == "user" and isinstance(m["content"], list)][-1]
        self.assertEqual(parts[0], {"type": "text", "text": "also this"})
        self.assertEqual(parts[1]["type"], "image_url")
        self.assertEqual(parts[1]["image_url"]["url"], "data:image/png;base64," + base64.b64encode(PNG).decode())
        self.stop_daemon(p)

    def test_a_failed_send_is_tried_again_and_a_lost_reply_is_told(self):
        self.provider.script([{"content": "第一条回复"}, {"content": "第二条回复"}])
        p = self.start_daemon()
        # One 500: the reply goes out on the next try.
        self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 500, "body": "oops", "count": 1})
        self.wx.msgs(text_msg("one", "C1"))
        self.wait_sent(lambda t: t == "第一条回复", "the reply after one failed send")
        # Every try fails: the sender learns that the reply was lost.
        self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 500, "body": "oops", "count": 4})
        self.wx.msgs(text_msg("two", "C2"))
        self.wait_sent(lambda t: t == "⚠️ 刚才的回复没能发出(已重试多次),请重新发送你的消息", "the lost reply's notice")
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", "第一条回复"),
                                           (SENDER, "C2", "⚠️ 刚才的回复没能发出(已重试多次),请重新发送你的消息")])
        self.assertEqual(self.log_text().count("回复发送失败(第 "), 4, self.log_text())
        self.stop_daemon(p)

    def test_replies_that_failed_together_are_tried_again_within_seconds(self):
        # Seven senders at once, each reply's first try refused with a 502 that may pass: seven
        # failures at one moment are one sign of trouble, not seven, and the pause before the next
        # tries stays one second (doubled for each, it held them a minute).
        senders = [f"wxid_s{n}" for n in range(7)]
        self.write_settings({"weixin": {"allow_senders": senders}})
        self.provider.script([{"content": f"答复{n}"} for n in range(7)])
        for n in range(7):
            self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 502, "body": "bad gateway",
                                    "count": 1, "match": f"答复{n}"})
        p = self.start_daemon()
        self.wx.msgs(*[text_msg(f"问{n}", f"C{n}", sender=s) for n, s in enumerate(senders)])
        self.wait_for("seven failed first tries", lambda: self.log_text().count("回复发送失败(第 1 次)") == 7)
        # Far less than the minute the doubled pause would hold them, far more than they need.
        self.wait_for("every reply", lambda: len(self.wx.sends()) == 7, timeout=25)
        self.assertCountEqual(self.sent_texts(), [f"答复{n}" for n in range(7)])
        self.stop_daemon(p)

    def test_a_stop_tells_every_sender_it_left_unanswered(self):
        bob = "wxid_bob"
        self.write_settings({"weixin": {"allow_senders": [SENDER, bob]}})
        # Every model reply hangs until its request is cancelled.
        self.provider.script([{"headers_delay_ms": GUARD * 1000, "content": "late", "repeat": 9}])
        p = self.start_daemon()
        self.wx.msgs(text_msg("slow work", "C1"))
        self.wait_for("alice's turn", lambda: len(self.chats()) == 1)
        # Bob's message is taken from the service while alice's turn runs; the stop comes before
        # his batch is answered.
        self.wx.msgs(text_msg("hello", "B1", sender=bob))
        self.wait_for("bob's message to be delivered", lambda: self.wx.log()["pending"] == 0)
        self.wait_log("📩 收到消息: hello")
        # The saved cursor passes neither message ("cursor-0", from a poll that came back empty
        # before alice's message, names the same place as none).
        self.assertIn(self.state()["get_updates_buf"], ("", "cursor-0"))
        self.stop_daemon(p)
        told = "⚠️ 微信 agent 已停止,你刚才的消息没有处理完,请稍后重新发送"
        self.assertEqual(sorted(self.wx.sends()), [(SENDER, "C1", told), (bob, "B1", told)])
        # Both told: the saved cursor passes both messages.
        self.assertEqual(self.state()["get_updates_buf"], "cursor-2")
        self.assertNotIn("✔ 一轮完成", self.log_text())
        self.assertTrue(self.log_text().endswith("已断开微信 ClawBot 连接\n"), self.log_text())

    def test_encrypted_file_lands_in_the_workspace(self):
        self.wx.call("/_cdn", {"path": "/c2c/download?encrypted_query_param=F1", "b64": base64.b64encode(encrypt(b"report body", KEY)).decode()})
        self.provider.script([{"content": "收到文件"}])
        p = self.start_daemon()
        self.wx.msgs({"message_type": 1, "from_user_id": SENDER, "context_token": "C1",
                      "item_list": [{"type": 4, "file_item": {"media": {"encrypt_query_param": "F1",
                                                                        "aes_key": base64.b64encode(KEY).decode()},
                                                              "file_name": "../docs/report.txt"}}]})
        self.wait_sent(lambda t: t == "收到文件", "the reply")
        folder = os.path.join(self.vyx_home, "weixin", "ws", "weixin_files")
        names = os.listdir(folder)
        self.assertEqual(len(names), 1)
        self.assertTrue(names[0].endswith("_report.txt"), names)
        with open(os.path.join(folder, names[0]), "rb") as f:
            self.assertEqual(f.read(), b"report body")
        self.assertIn("用户发送了文件 " + os.path.join(folder, names[0]) + "，已保存到工作区，可用文件工具读取",
                      self.user_texts(self.chats()[-1])[-1])
        self.stop_daemon(p)

    def test_files_of_one_name_in_one_batch_each_stay_with_their_sender(self):
        senders = ["wxid_alice", "wxid_bob", "wxid_carol"]
        self.write_settings({"weixin": {"allow_senders": senders}})
        msgs = []
        for n, who in enumerate(senders):
            self.wx.call("/_cdn", {"path": f"/c2c/download?encrypted_query_param=S{n}",
                                   "b64": base64.b64encode(encrypt(f"{who} content".encode(), KEY)).decode()})
            msgs.append({"message_type": 1, "from_user_id": who, "context_token": f"T{n}",
                         "item_list": [{"type": 1, "text_item": {"text": who}},
                                       {"type": 4, "file_item": {"media": {"encrypt_query_param": f"S{n}",
                                                                           "aes_key": base64.b64encode(KEY).decode()},
                                                                 "file_name": "same.txt"}}]})
        self.provider.script([{"content": "收到"}] * 3)
        p = self.start_daemon()
        self.wx.msgs(*msgs)
        self.wait_for("three replies", lambda: self.sent_texts().count("收到") == 3)
        folder = os.path.join(self.vyx_home, "weixin", "ws", "weixin_files")
        self.assertEqual(len(os.listdir(folder)), 3, os.listdir(folder))
        for chat in self.chats():
            who, notice = self.user_texts(chat)[-1].split("\n")
            path = notice.removeprefix("用户发送了文件 ").split("，")[0]
            with open(path) as f:
                self.assertEqual(f.read(), f"{who} content")
        self.stop_daemon(p)

    def test_approvals_and_questions_over_chat(self):
        outside = os.path.join(self.tmp, "outside", "note.txt")
        question = {"questions": [{"id": "q1", "question": "选哪些?", "multi_select": True,
                                   "options": [{"label": "Red"}, {"label": "Green"}, {"label": "Blue"}]}]}
        self.provider.script([
            {"tool_calls": [{"id": "w0", "name": "write",
                             "arguments": json.dumps({"file_path": outside, "content": "hi"})}]},
            {"tool_calls": [{"id": "w1", "name": "write",
                             "arguments": json.dumps({"file_path": outside, "content": "hi",
                                                      "sandbox_permissions": "danger-full-access",
                                                      "justification": "用户要求写到工作区外"})}]},
            {"tool_calls": [{"id": "q1", "name": "ask_user_question", "arguments": json.dumps(question)}]},
            {"tool_calls": [{"id": "p1", "name": "enter_plan_mode", "arguments": json.dumps({"reason": "大改动"})}]},
            {"tool_calls": [{"id": "p2", "name": "exit_plan_mode", "arguments": json.dumps({"plan": "# 计划\n做事"})}]},
            {"content": "完成"}])
        p = self.start_daemon()
        self.wx.msgs(text_msg("do it", "C1"))
        self.wait_sent(lambda t: t.startswith("❓ 🔒 工具 write 请求越权执行"), "the escalation")
        self.wx.msgs(text_msg("1", "C2"))
        self.wait_for("the file", lambda: os.path.exists(outside))
        self.wait_sent(lambda t: t.startswith("❓ 选哪些?"), "the question")
        self.assertIn("❓ 选哪些?\n1. Red\n2. Green\n3. Blue\n请回复编号(多个用逗号分隔)、选项文字或自定义内容", self.sent_texts())
        self.wx.msgs(text_msg("1，Blue", "C3"))
        self.wait_sent(lambda t: "计划模式" in t, "the plan mode question")
        self.wx.msgs(text_msg("1", "C4"))
        self.wait_sent(lambda t: t.startswith("❓ 📋 计划审批"), "the plan approval")
        self.wx.msgs(text_msg("先补上测试再说", "C5"))
        self.wait_sent(lambda t: t == "完成", "the reply")
        results = self.tool_results()
        self.assertTrue(any('"q1":["Red","Blue"]' in r for r in results), results)
        self.assertTrue(any("先补上测试再说" in r for r in results), results)
        with open(outside) as f:
            self.assertEqual(f.read(), "hi")
        self.stop_daemon(p)

    def test_new_during_a_question_resets_the_agent(self):
        question = {"questions": [{"id": "q", "question": "继续吗?"}]}
        self.provider.script([{"tool_calls": [{"id": "q", "name": "ask_user_question", "arguments": json.dumps(question)}]},
                              {"content": "新的开始"}])
        p = self.start_daemon()
        self.wx.msgs(text_msg("long task", "C1"))
        self.wait_sent(lambda t: t.startswith("❓ 继续吗?"), "the question")
        self.wx.msgs(text_msg("/new", "C2"))
        self.wait_sent(lambda t: t == "⚠️ AI 服务暂时不可用,请稍后再试", "the failure notice")
        self.wait_log("(已重置该用户会话,下条消息从新会话开始)")
        self.wx.msgs(text_msg("hello again", "C3"))
        self.wait_sent(lambda t: t == "新的开始", "the fresh agent's reply")
        self.assertEqual(self.user_texts(self.chats()[-1]), ["hello again"])
        self.stop_daemon(p)
        self.assertEqual(glob.glob(os.path.join(self.vyx_home, "artifacts", "*")), [])

    def test_flags_before_or_after_the_word_and_a_401_at_start(self):
        self.save_state()
        # The saved token answers 401 once: the daemon logs in again, its link in the log.
        self.wx.call("/_fail", {"path": "/ilink/bot/getupdates", "status": 401, "body": {"errmsg": "unauthorized"},
                                "count": 1})
        self.wx.call("/_login", {"sequences": [[{"status": "confirmed", "bot_token": "T5", "baseurl": self.wx.base,
                                                  "ilink_bot_id": "B"}]]})
        for n, args in enumerate((["-workspace", "ws-a", "weixin"], ["weixin", "--workspace", "ws-b"])):
            r = self.run_vyxh("connect", *args, **self.wx_env())
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.wait_log("🤖 Bot 已上线", count=n + 1)
            self.assertIn("🛠  agent 工作区: ws-" + "ab"[n] + "\n", self.log_text())
            self.run_vyxh("disconnect", "weixin", **self.wx_env())
        self.assertIn("  浏览器打开以下链接,用微信扫页面上的二维码:\n\n  " + self.wx.base + "/qr/Q1", self.log_text())
        self.assertEqual(self.state()["bot_token"], "T5")
        self.assertTrue(os.path.isdir(os.path.join(self.work, "ws-b")))

    def test_a_workspace_in_the_settings_home_is_refused_at_start(self):
        # Its plugins folder holds the wrappers' tokens; the channel's own folder there stays usable.
        self.save_state()
        r = self.run_vyxh("connect", "weixin", "--daemon", "-workspace", os.path.join(self.vyx_home, "plugins"),
                          **self.wx_env())
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("作为工作区", r.stderr)
        self.assertNotIn("Bot 已上线", r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.vyx_home, "plugins")))

    def test_stale_token_leads_to_a_logged_relogin(self):
        self.wx.call("/_login", {"sequences": [
            [{"status": "confirmed", "bot_token": "T2", "baseurl": self.wx.base, "ilink_bot_id": "B"}],
            [{"status": "binded_redirect"}]]})
        self.provider.script([{"content": "still here"}])
        p = self.start_daemon()
        self.wx.call("/_stale", {})
        self.wait_log("⚠️ token 已失效,需要重新扫码登录…")
        self.wait_for("the new token", lambda: self.state()["bot_token"] == "T2")
        self.wx.msgs(text_msg("hi", "C1"))
        self.wait_sent(lambda t: t == "still here", "the reply with the new token")
        self.assertEqual(self.wx.log()["requests"][-1]["headers"]["Authorization"], "Bearer T2")
        # A re-login that ends bound fails and leaves the saved state as it was.
        self.wx.call("/_stale", {})
        self.assertEqual(p.wait(timeout=GUARD), 1)
        self.assertIn("错误: 重新登录失败: 服务端提示此端已连接过", self.log_text())
        self.assertEqual(self.state()["bot_token"], "T2")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The WeChat daemon answers every message it takes once, or tells its sender: across a kill, a
text steered in during a turn's last step, a message delivered again, a reply the service applied
before its answer was lost, media that cannot be received, files in numbers or with awkward names,
and a stop while a reply fails. One table against the fake bot service, which keeps messages until
a poll's cursor passes them."""
import base64
import json
import os
import re
import tempfile

from vyxh_process import main
from weixin_process import REPLY_LOST, SENDER, WeixinCase, file_item, read, text_msg


class DeliveryTest(WeixinCase):
    # ---- every message answered once, or its sender told ----

    def fresh_home(self):
        """A settings home of its own and both fakes back at their start."""
        self.vyx_home = tempfile.mkdtemp(dir=self.tmp, prefix="vyx-")
        self.log_path = os.path.join(self.vyx_home, "weixin.log")
        self.write_settings({"weixin": {"allow_senders": [SENDER]}})
        self.wx.call("/_reset", {})
        self.provider.call("/_reset", {})

    def send_tries(self, text):
        return [r["body"]["msg"] for r in self.wx.log()["requests"]
                if r["path"] == "/ilink/bot/sendmessage" and r["body"]["msg"]["item_list"][0]["text_item"]["text"] == text]

    def files_announced(self):
        """The received files' paths as the model was told them."""
        texts = "\n".join(t for chat in self.chats() for t in self.user_texts(chat))
        return re.findall(r"用户发送了文件 (.*?)，已保存到工作区", texts)

    def row_killed_mid_turn(self, p):
        self.wx.msgs(text_msg("第一条", "C1"))
        self.wait_for("the turn's model call", lambda: len(self.chats()) == 1)
        p.kill()
        p.wait()
        p = self.start_daemon(login=False)
        self.wait_sent(lambda t: t == "答复", "the answer after the restart")
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", "答复")])
        self.assertEqual(self.user_texts(self.chats()[-1]), ["第一条"])
        self.wait_for("the cursor past the answered message", lambda: self.state()["get_updates_buf"] == "cursor-1")
        return p

    def row_text_during_the_last_step(self, p):
        self.wx.msgs(text_msg("开始", "C1"))
        self.wait_for("the turn's model call", lambda: len(self.chats()) == 1)
        self.wx.msgs(text_msg("再加一句", "C2"))
        self.wait_log("⏩ 交给进行中的一轮: 再加一句")
        self.provider.script([{"content": "答复一"}, {"content": "答复二"}])
        self.wait_sent(lambda t: t == "答复二", "the steered text's answer")
        # No step took it: it was not merged, and its sender is not told it was.
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", "答复一"), (SENDER, "C2", "答复二")])
        self.assertEqual(self.user_texts(self.chats()[-1])[-1], "再加一句")
        return p

    def row_text_a_step_takes(self, p):
        self.wx.msgs(text_msg("开始", "C1"))
        self.wait_for("the turn's first model call", lambda: len(self.chats()) == 1)
        self.wx.msgs(text_msg("再加一句", "C2"))
        self.wait_log("⏩ 交给进行中的一轮: 再加一句")
        self.provider.script([{"tool_calls": [{"id": "g1", "name": "get_goal", "arguments": "{}"}]},
                              {"content": "一并答复"}])
        self.wait_sent(lambda t: t == "一并答复", "the answer of both")
        self.wait_sent(lambda t: t.startswith("⏩"), "the confirmation")
        self.assertCountEqual(self.wx.sends(), [(SENDER, "C2", "⏩ 已并入当前任务（当前步骤后生效）"),
                                                (SENDER, "C1", "一并答复")])
        self.assertEqual(self.user_texts(self.chats()[-1])[-1], "再加一句")
        return p

    def row_one_message_id_twice(self, p):
        hello = text_msg("你好", "C1", message_id=501)
        self.wx.msgs(hello, hello)
        self.wait_sent(lambda t: t == "答复一", "the first answer")
        self.wx.msgs(hello)
        self.wx.msgs(text_msg("下一条", "C2"))
        self.wait_sent(lambda t: t == "答复二", "the next answer")
        self.assertEqual(self.sent_texts(), ["答复一", "答复二"])
        self.assertEqual([self.user_texts(c) for c in self.chats()], [["你好"], ["你好", "下一条"]])
        self.assertIn("🔁 消息 501 已经收到过", self.log_text())
        return p

    def row_reply_applied_then_failed(self, p):
        # The service takes the reply but its answer is lost twice: every try carries the one id.
        self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 502, "body": "bad gateway",
                                "count": 2, "apply": True, "match": "答复一"})
        self.wx.msgs(text_msg("一", "C1"))
        self.wait_for("the third try", lambda: len(self.send_tries("答复一")) == 3)
        self.assertEqual(len({m["client_id"] for m in self.send_tries("答复一")}), 1)
        # A refusal the service answered is not tried again.
        self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 200, "count": 1, "match": "答复二",
                                "body": {"ret": -2, "errmsg": "invalid context token"}})
        self.wx.msgs(text_msg("二", "C2"))
        self.wait_sent(lambda t: t == REPLY_LOST, "the lost reply's notice")
        self.assertEqual(len(self.send_tries("答复二")), 1)
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", "答复一"), (SENDER, "C2", REPLY_LOST)])
        return p

    def row_media_only_that_cannot_be_received(self, p):
        self.wx.msgs({"message_type": 1, "from_user_id": SENDER, "context_token": "C1",
                      "item_list": [file_item(self.wx.base + "/gone", "报告.pdf"), {"type": 3, "voice_item": {}}]})
        self.wait_sent(lambda t: t.startswith("⚠️ 没能接收"), "the notice")
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", "⚠️ 没能接收你发来的语音、文件「报告.pdf」,请重新发送")])
        self.assertEqual(self.chats(), [])
        return p

    def row_two_files_and_a_lost_image(self, p):
        for name in ("f1", "f2"):
            self.wx.call("/_cdn", {"path": "/" + name, "b64": base64.b64encode(name.encode()).decode()})
        self.wx.msgs({"message_type": 1, "from_user_id": SENDER, "context_token": "C1", "item_list": [
            {"type": 1, "text_item": {"text": "看看这些"}}, file_item(self.wx.base + "/f1", "甲.txt"),
            {"type": 2, "image_item": {"media": {"full_url": self.wx.base + "/gone"}}},
            file_item(self.wx.base + "/f2", "乙.txt")]})
        self.wait_sent(lambda t: t == "收到", "the answer")
        self.assertEqual([read(path) for path in self.files_announced()], [b"f1", b"f2"])
        self.assertIn("用户发送的图片没能接收(CDN 下载: HTTP 404)", self.user_texts(self.chats()[-1])[-1])
        self.assertEqual(self.sent_texts(), ["⚠️ 没能接收你发来的图片,请重新发送", "收到"])
        return p

    def row_long_and_nul_names(self, p):
        self.wx.call("/_cdn", {"path": "/f", "b64": base64.b64encode(b"body").decode()})
        long_name = "长" * 100 + ".txt"  # 304 bytes
        self.wx.msgs({"message_type": 1, "from_user_id": SENDER, "context_token": "C1", "item_list": [
            file_item(self.wx.base + "/f", long_name), file_item(self.wx.base + "/f", "a\0b.txt")]})
        self.wait_sent(lambda t: t == "收到", "the answer")
        announced = self.files_announced()
        self.assertEqual(len(announced), 2, announced)
        self.assertEqual([read(path) for path in announced], [b"body", b"body"])
        self.assertTrue(announced[0].endswith(".txt") and "长长长" in announced[0], announced[0])
        self.assertTrue(announced[1].endswith("_a_b.txt"), announced[1])
        return p

    def row_stop_while_a_reply_fails(self, p):
        self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 502, "body": "bad gateway",
                                "count": -1, "match": "答复"})
        self.wx.msgs(text_msg("一", "C1"))
        self.wait_log("回复发送失败(第 1 次)")
        self.stop_daemon(p)
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", REPLY_LOST)])

    def row_stop_before_a_reply_is_tried_again(self, p):
        # Two tries fail; the third is due seconds later, but the stop comes first: its last try
        # sends the reply itself, not the notice that it was lost.
        self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 502, "body": "bad gateway",
                                "count": 2, "match": "答复"})
        self.wx.msgs(text_msg("一", "C1"))
        self.wait_log("回复发送失败(第 2 次)")
        self.stop_daemon(p)
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", "答复")])
        self.assertEqual(len(self.send_tries("答复")), 3)
        self.assertNotIn("outbox", self.state())

    def row_reply_and_notice_refused_for_a_while(self, p):
        self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 502, "body": "bad gateway", "count": -1})
        self.wx.msgs(text_msg("一", "C1"))
        # Every try of the reply and of its notice refused, and the notice tried again after them.
        self.wait_for("a second try of the notice", lambda: len(self.send_tries(REPLY_LOST)) >= 2)
        self.assertEqual(len(self.send_tries("答复")), 4)
        # Neither went out: the notice waits in the outbox, which answers for the message, so the
        # cursor does not wait for it.
        state = self.state()
        self.assertEqual([o["text"] for o in state["outbox"]], [REPLY_LOST])
        self.assertEqual(state["get_updates_buf"], "cursor-1")
        self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "count": 0})
        self.wait_sent(lambda t: t == REPLY_LOST, "the notice once the service takes it")
        # The daemon records a send once the service has answered it: the state says so a moment
        # after the service has the notice (a kill between the two sends it again under its one
        # client id, which the service applies once).
        self.wait_for("the notice out of the outbox", lambda: "outbox" not in self.state())
        self.assertEqual(self.state()["get_updates_buf"], "cursor-1")
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", REPLY_LOST)])
        return p

    def row_killed_while_a_reply_fails(self, p):
        self.wx.call("/_fail", {"path": "/ilink/bot/sendmessage", "status": 502, "body": "bad gateway",
                                "count": -1, "match": "答复"})
        self.wx.msgs(text_msg("一", "C1"))
        self.wait_log("回复发送失败(第 2 次)")
        p.kill()
        p.wait()
        # The start-up resend tries the reply, then tells the sender as a live turn does.
        p = self.start_daemon(login=False)
        self.wait_sent(lambda t: t == REPLY_LOST, "the lost reply's notice after the restart")
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", REPLY_LOST)])
        self.assertEqual(len(self.chats()), 1)
        self.wait_for("the cursor past the message", lambda: self.state()["get_updates_buf"] == "cursor-1")
        return p

    def row_question_answered_then_killed(self, p):
        self.wx.msgs(text_msg("做件事", "C1"))
        self.wait_sent(lambda t: t.startswith("❓ 哪种颜色?"), "the question")
        self.wx.msgs(text_msg("蓝色", "C2"))
        self.wait_for("the step after the answer", lambda: len(self.chats()) == 2)
        p.kill()
        p.wait()
        self.provider.script([{"content": "好的"}])
        p = self.start_daemon(login=False)
        self.wait_sent(lambda t: t == "好的", "the answer after the restart")
        # The answer came again with the message it answered: the batch holds both.
        self.assertEqual(self.user_texts(self.chats()[-1]), ["做件事\n蓝色"])
        self.assertEqual([t for t in self.sent_texts() if t.startswith("❓")], ["❓ 哪种颜色?\n请直接回复内容"])
        self.wait_for("the cursor past both", lambda: self.state()["get_updates_buf"] == "cursor-2")
        return p

    def row_message_without_an_id_across_a_kill(self, p):
        bob = "wxid_bob"
        self.write_settings({"weixin": {"allow_senders": [SENDER, bob]}})
        self.stop_daemon(p)
        p = self.start_daemon(login=False)
        # Bob's turn holds the cursor while alice's message, which has no id, is answered.
        self.wx.msgs(text_msg("慢活", "B1", sender=bob))
        self.wait_for("bob's turn", lambda: len(self.chats()) == 1)
        self.provider.script([{"content": "答复"}])
        self.wx.msgs(text_msg("快问", "C1", message_id=None))
        self.wait_sent(lambda t: t == "答复", "alice's answer")
        p.kill()
        p.wait()
        self.provider.script([{"content": "答复二"}])
        p = self.start_daemon(login=False)
        self.wait_sent(lambda t: t == "答复二", "bob's answer after the restart")
        self.wait_for("the cursor past both", lambda: self.state()["get_updates_buf"] == "cursor-2")
        self.assertEqual(self.wx.sends(), [(SENDER, "C1", "答复"), (bob, "B1", "答复二")])
        return p

    def test_every_message_is_answered_once_or_its_sender_told(self):
        hang = {"content": "", "hang": True}
        ask = {"tool_calls": [{"id": "q1", "name": "ask_user_question",
                               "arguments": json.dumps({"questions": [{"id": "q1", "question": "哪种颜色?"}]})}]}
        rows = [  # what it shows, the model's replies, what happens and what is checked
            ("a kill during a turn, then a restart", [hang, {"content": "答复"}], self.row_killed_mid_turn),
            ("a text during the turn's last step", [{"await": True}], self.row_text_during_the_last_step),
            ("a text a later step takes", [{"await": True}], self.row_text_a_step_takes),
            ("one message id delivered three times", [{"content": "答复一"}, {"content": "答复二"}],
             self.row_one_message_id_twice),
            ("a reply applied, then its answer lost", [{"content": "答复一"}, {"content": "答复二"}],
             self.row_reply_applied_then_failed),
            ("media alone that cannot be received", [], self.row_media_only_that_cannot_be_received),
            ("two files and a lost image in one message", [{"content": "收到"}], self.row_two_files_and_a_lost_image),
            ("a 304-byte name and a NUL", [{"content": "收到"}], self.row_long_and_nul_names),
            ("a stop while a reply fails", [{"content": "答复"}], self.row_stop_while_a_reply_fails),
            ("a stop before a failed reply is tried again", [{"content": "答复"}],
             self.row_stop_before_a_reply_is_tried_again),
            ("a reply and its notice refused for a while", [{"content": "答复"}],
             self.row_reply_and_notice_refused_for_a_while),
            ("a kill while a reply fails", [{"content": "答复"}], self.row_killed_while_a_reply_fails),
            ("a question answered, then a kill", [ask, {"content": "", "hang": True}],
             self.row_question_answered_then_killed),
            ("a message without an id, then a kill", [hang], self.row_message_without_an_id_across_a_kill),
        ]
        for name, script, row in rows:
            with self.subTest(name):
                self.fresh_home()
                self.provider.script(script)
                try:
                    p = row(self.start_daemon())
                    if p is not None:
                        self.stop_daemon(p)
                finally:
                    self.kill_daemons()


if __name__ == "__main__":
    main()

"""What the WeChat channel's process tests share: the fake bot service and CDN (fake_weixin.py) as a
peer, message builders, and a test case that runs `vyxh connect weixin --daemon` against it and
the fake model provider, in a settings home of its own."""
import json
import os
import signal
import subprocess
import time

from vyxh_process import GUARD, VYXH, Peer, Provider, VyxhTest

SENDER = "wxid_alice"
# A PNG signature and the start of its header chunk: sniffs as image/png.
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + b"p" * 40
KEY = b"0123456789abcdef"


def encrypt(data, key):
    r = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-K", key.hex()], input=data, capture_output=True, check=True)
    return r.stdout


class Weixin(Peer):
    def __init__(self):
        super().__init__("fake_weixin.py", "--port", "0")

    def msgs(self, *msgs):
        self.call("/_msgs", {"msgs": list(msgs)})

    def log(self):
        return self.call("/_log")

    def sends(self):
        return [(m["to_user_id"], m["context_token"], m["item_list"][0]["text_item"]["text"]) for m in self.log()["sends"]]


def text_msg(text, token, sender=SENDER, **extra):
    return {"message_type": 1, "from_user_id": sender, "context_token": token,
            "item_list": [{"type": 1, "text_item": {"text": text}}], **extra}


def file_item(url, name):
    return {"type": 4, "file_item": {"media": {"full_url": url}, "file_name": name}}


def read(path):
    with open(path, "rb") as f:
        return f.read()


REPLY_LOST = "⚠️ 刚才的回复没能发出(已重试多次),请重新发送你的消息"


class WeixinCase(VyxhTest):
    def setUp(self):
        super().setUp()
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        self.wx = Weixin()
        self.addCleanup(self.wx.stop)
        self.started = []
        self.addCleanup(self.kill_daemons)
        self.tmpdir = os.path.join(self.tmp, "t")
        os.makedirs(self.tmpdir)
        self.log_path = os.path.join(self.vyx_home, "weixin.log")
        self.write_settings({"weixin": {"allow_senders": [SENDER]}})

    def wx_env(self, **extra):
        return self.env(OPENAI_BASE_URL=self.provider.base + "/v1", OPENAI_API_KEY="sk-test", VYX_MODEL="fake-model",
                        VYX_WEIXIN_BASE=self.wx.base, VYX_WEIXIN_CDN_BASE=self.wx.base,
                        VYX_WEIXIN_CDN_DOMAIN="127.0.0.1", TMPDIR=self.tmpdir, **extra)

    def save_state(self, token="T1"):
        self.wx.call("/_tokens", {"valid": [token]})
        with open(os.path.join(self.vyx_home, "weixin_state.json"), "w") as f:
            json.dump({"bot_token": token, "baseurl": self.wx.base, "ilink_bot_id": "B", "ilink_user_id": "U",
                       "get_updates_buf": ""}, f)

    def state(self):
        with open(os.path.join(self.vyx_home, "weixin_state.json")) as f:
            return json.load(f)

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for(self, what, check, timeout=GUARD):
        deadline = time.monotonic() + timeout
        while not check():
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}\n--- log ---\n{self.log_text()}")
            time.sleep(0.05)

    def wait_log(self, text, count=1):
        self.wait_for(repr(text), lambda: self.log_text().count(text) >= count)

    def start_daemon(self, login=True, **env):
        """The daemon itself (connect weixin --daemon), with a saved login (or the state it left)
        and env added to its environment."""
        if login:
            self.save_state()
        log = open(self.log_path, "ab")
        p = subprocess.Popen([VYXH, "connect", "weixin", "--daemon"], cwd=self.work, env=self.wx_env(**env),
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        log.close()
        self.started.append(p)
        self.wait_log("🤖 Bot 已上线")
        return p

    def kill_daemons(self):
        """Every daemon this test started that still runs."""
        for p in self.started:
            if p.poll() is None:
                p.kill()
                p.wait()

    def stop_daemon(self, p):
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=GUARD), 0, self.log_text())

    def chats(self):
        return [r["body"] for r in self.provider.requests() if r["path"].endswith("/chat/completions")]

    def user_texts(self, chat):
        out = []
        for m in chat["messages"]:
            if m["role"] == "user":
                c = m["content"]
                out.append(c if isinstance(c, str) else " ".join(p.get("text", "") for p in c if p["type"] == "text"))
        return out

    def tool_results(self):
        return [m["content"] for chat in self.chats() for m in chat["messages"] if m["role"] == "tool"]

    def sent_texts(self):
        return [t for _, _, t in self.wx.sends()]

    def wait_sent(self, pred, what):
        self.wait_for(what, lambda: any(pred(t) for t in self.sent_texts()))

    # ---- the launcher ----

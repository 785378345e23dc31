#!/usr/bin/python3
"""The WeChat daemon's memory when a stranger's messages carry hostile ids of 10 KB each.

    bench/weixin/hostile_ids.py --vyxh build/vyx-harness/vyxh [--vyxh OTHER ...] [--messages 4400]
                                [--id-kb 10] [--batch 100] [--rounds 1]

Each binary in turn (alternated --rounds times) runs `vyxh connect weixin --daemon` against the
project's fake bot service and fake provider (as stop_kill_run.py does), and a sender who is not
allowed writes --messages messages in batches of --batch, each with a message id of --id-kb KB.
After every 1,100 messages, once the daemon has taken them all (the saved cursor past them), the
daemon's resident memory (VmRSS), its peak (VmHWM) and the size of its state file are printed.
"""
import argparse
import json
import os
import shutil
import tempfile
import time

from stop_kill_run import Daemon, Peer

STEP = 1100


def proc_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def run(vyxh, a):
    tmp = tempfile.mkdtemp(prefix="weixin-ids-")
    home, vyx, work = (os.path.join(tmp, d) for d in ("home", "vyx", "work"))
    for d in (home, vyx, work):
        os.makedirs(d)
    wx, provider = Peer("fake_weixin.py"), Peer("fake_provider.py")
    try:
        with open(os.path.join(vyx, "settings.json"), "w") as f:
            json.dump({"weixin": {"allow_senders": ["wxid_owner"]}}, f)
        wx.call("/_tokens", {"valid": ["T1"]})
        state = os.path.join(vyx, "weixin_state.json")
        with open(state, "w") as f:
            json.dump({"bot_token": "T1", "baseurl": wx.base, "ilink_bot_id": "B", "ilink_user_id": "U",
                       "get_updates_buf": ""}, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VYX_", "OPENAI_"))}
        env.update(HOME=home, VYX_HOME=vyx, LANG="C.UTF-8", TMPDIR=tmp, OPENAI_BASE_URL=provider.base + "/v1",
                   OPENAI_API_KEY="sk-test", VYX_MODEL="fake-model", VYX_WEIXIN_BASE=wx.base,
                   VYX_WEIXIN_CDN_BASE=wx.base, VYX_WEIXIN_CDN_DOMAIN="127.0.0.1")
        daemon = Daemon(vyxh, env, work, os.path.join(vyx, "weixin.log"))
        daemon.start()
        pad = "i" * (a.id_kb * 1024)
        rows = []
        for n in range(0, a.messages, a.batch):
            wx.call("/_msgs", {"msgs": [{"message_type": 1, "from_user_id": "wxid_stranger", "context_token": "X",
                                         "message_id": "%s-%d" % (pad, n + k),
                                         "item_list": [{"type": 1, "text_item": {"text": "hi"}}]}
                                        for k in range(min(a.batch, a.messages - n))]})
            done = min(n + a.batch, a.messages)
            if done % STEP and done != a.messages:
                continue
            want = "cursor-%d" % done
            while True:
                try:
                    with open(state) as f:
                        if json.load(f).get("get_updates_buf") == want:
                            break
                except (OSError, ValueError):
                    pass
                time.sleep(0.1)
            pid = daemon.proc.pid
            rows.append((done, proc_kb(pid, "VmRSS") // 1024, proc_kb(pid, "VmHWM") // 1024,
                         os.path.getsize(state) / (1 << 20)))
        daemon.stop(False)
        return rows
    finally:
        wx.stop()
        provider.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vyxh", action="append", required=True)
    ap.add_argument("--messages", type=int, default=4400)
    ap.add_argument("--id-kb", type=int, default=10)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=1)
    a = ap.parse_args()
    for r in range(a.rounds):
        for vyxh in a.vyxh:
            print(f"{vyxh} (round {r + 1}): {a.messages} messages, ids of {a.id_kb} KB")
            for done, rss, hwm, size in run(os.path.abspath(vyxh), a):
                print(f"  {done:5d} messages: RSS {rss:4d} MB, peak {hwm:4d} MB, state file {size:6.2f} MB", flush=True)


if __name__ == "__main__":
    main()

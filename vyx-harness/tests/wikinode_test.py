#!/usr/bin/python3
"""`vyxh wikinode` as a process against the fake model provider and the fake vyx-wiki service: the
node's record, a claimed task run and written back, a question answered from a fresh conversation,
SIGINT and SIGTERM each ending offline with the last conversation saved and an interrupted task
put back, a result or a reply the service refused written later, and the command's settings, flags
and errors."""
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request

from vyxh_process import GUARD, VYXH, Peer, Provider, VyxhTest, main


class Wiki(Peer):
    def __init__(self):
        super().__init__("fake_wiki.py", "--port", "0")
        self.url = self.base + "/mcp"

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method="POST" if data is not None else "GET")
        with urllib.request.urlopen(req, timeout=GUARD) as r:
            return json.loads(r.read())

    def state(self):
        return self.call("/_state")

    def record(self, dataset, rid):
        return next((r for r in self.state()[dataset] if r.get("id") == rid), None)

    def node(self, name):
        return next((r for r in self.state()["nodes"] if r["data"].get("name") == name), None)


class WikinodeTest(VyxhTest):
    def setUp(self):
        super().setUp()
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        self.wiki = Wiki()
        self.addCleanup(self.wiki.stop)
        self.tmpdir = os.path.join(self.tmp, "t")  # the temporary folder of each run
        os.makedirs(self.tmpdir)

    def model_env(self, **extra):
        return dict(OPENAI_BASE_URL=self.provider.base + "/v1", OPENAI_API_KEY="sk-test-key",
                    VYX_MODEL="fake-model", TMPDIR=self.tmpdir, **extra)

    def chats(self):
        return [r["body"] for r in self.provider.requests() if r["path"].endswith("/chat/completions")]

    def wait_for(self, what, check, limit=GUARD, tell=lambda: ""):
        deadline = time.monotonic() + limit
        while not check():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what + tell())
            time.sleep(0.02)

    def start(self, *args, **env):
        self.out_path = os.path.join(self.tmp, "out.txt")
        self.out_file = open(self.out_path, "wb")
        self.addCleanup(self.out_file.close)
        p = subprocess.Popen([VYXH, "wikinode", *args], cwd=self.work, env=self.env(**self.model_env(**env)),
                             stdin=subprocess.DEVNULL, stdout=self.out_file, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def stop(self, p, sig=signal.SIGINT):
        p.send_signal(sig)
        _, err = p.communicate(timeout=GUARD)
        with open(self.out_path, encoding="utf-8") as f:
            return p.returncode, f.read(), err.decode()

    def run_node(self, *args, until, limit=GUARD, **env):
        """Starts the node, waits for `until` (a callable), stops it with SIGINT."""
        p = self.start(*args, **env)
        self.wait_for("the node", lambda: p.poll() is not None or until(), limit,
                      tell=lambda: "; the node wrote:\n" + self.output())
        self.assertIsNone(p.poll(), p.stderr.read().decode() if p.poll() is not None else "")
        return self.stop(p)

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def sessions(self):
        return sorted(glob.glob(os.path.join(self.work, ".vyx", "sessions", "session-*.json")))

    def artifacts(self):
        return glob.glob(os.path.join(self.vyx_home, "artifacts", "*"))

    def test_task_and_question_end_to_end(self):
        self.wiki.call("/_state", {
            "tasks": [{"id": 1, "version": 1, "title": "写 README",
                       "data": {"status": "待领取", "detail": "加一段安装说明", "tags": ["Docs"]}},
                      {"id": 2, "version": 5, "title": "旧任务", "data": {"status": "待确认", "claimed_by": "node-x"}}],
            "task-messages": [{"id": 20, "data": {"task": [2], "from": "alice", "kind": "提问", "content": "进展如何？"}}]})
        result = "结" * 320 + "\n第二行"
        self.provider.script([{"content": "快好了"}, {"content": result}])
        code, out, err = self.run_node(
            "-url", self.wiki.url, "-token", "wt", "-name", "node-x", "-caps", " docs , ,web", "-interval", "1",
            until=lambda: "已完成，等确认" in self.output())
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines()[0], "🤝 vyxh wikinode 已启动：node-x（能力 [docs web]）")
        self.assertEqual(out.splitlines()[1], "   vyx-wiki: " + self.wiki.url)
        self.assertIn("  任务节点已启动：node-x → " + self.wiki.url + "（能力 [docs web]，间隔 1s）\n", out)
        self.assertIn("  回复了任务 #2《旧任务》上来自 alice 的消息\n", out)
        self.assertIn("  领取任务 #1《写 README》\n  任务 #1《写 README》已完成，等确认\n", out)
        self.assertTrue(out.endswith("  节点已下线\n"), out)

        state = self.wiki.state()
        task = self.wiki.record("tasks", 1)
        self.assertEqual(task["data"]["result"], result)
        self.assertEqual(task["data"]["claimed_by"], "node-x")
        msgs = [m["data"] for m in state["task-messages"] if m["data"]["from"] == "node-x"]
        self.assertEqual(msgs, [{"task": [2], "from": "node-x", "kind": "消息", "content": "@alice 快好了", "reply_to": 20},
                                {"task": [1], "from": "node-x", "kind": "结果", "content": "结" * 300 + "…"}])
        node = self.wiki.node("node-x")
        self.assertEqual(node["data"]["status"], "离线")
        self.assertEqual(node["data"]["caps"], ["docs", "web"])
        auth = {r["authorization"] for r in self.wiki.call("/_requests")}
        self.assertEqual(auth, {"Bearer wt"})

        # Each piece of work starts from a fresh conversation.
        chats = self.chats()
        self.assertEqual(len(chats), 2)
        users = [[m["content"] for m in c["messages"] if m["role"] == "user"] for c in chats]
        self.assertEqual(users[0], ["【任务沟通】任务《旧任务》上，「alice」对你说：进展如何？\n\n"
                                    "请直接回答这条沟通；回答要简洁，先给结论。如果需要查文件或跑命令来确认，先查再答。"])
        self.assertEqual(len(users[1]), 1)
        self.assertTrue(users[1][0].endswith("\n\n任务：写 README\n\n加一段安装说明\n"), users[1][0])
        self.assertNotIn("快好了", json.dumps(chats[1], ensure_ascii=False))

        # Both conversations saved, the last one when the node stopped.
        saved = []
        for path in self.sessions():
            with open(path) as f:
                saved.append(json.load(f)["messages"][-1]["content"])
        self.assertEqual(sorted(saved), sorted(["快好了", result]))
        self.assertEqual(self.artifacts(), [])

    def test_a_question_is_answered_once_across_restarts(self):
        self.wiki.call("/_state", {
            "tasks": [{"id": 2, "version": 5, "title": "旧任务", "data": {"status": "待确认", "claimed_by": "node-q"}}],
            "task-messages": [{"id": 20, "data": {"task": [2], "from": "alice", "kind": "提问", "content": "进展如何？"}}]})
        self.provider.script([{"content": "快好了"}])
        args = ("-url", self.wiki.url, "-token", "wt", "-name", "node-q", "-interval", "1")
        code, out, err = self.run_node(*args, until=lambda: "回复了任务 #2" in self.output())
        self.assertEqual(code, 0, err)
        [state_file] = glob.glob(os.path.join(self.vyx_home, "wikinode", "*.json"))
        self.assertEqual(os.stat(state_file).st_mode & 0o777, 0o600)
        for run in range(2):
            # A task to claim after the restart: its claim comes after the cycle's answers.
            title = f"新任务 {run}"
            state = self.wiki.state()
            state["tasks"].append({"id": 10 + run, "version": 1, "title": title, "data": {"status": "待领取"}})
            self.wiki.call("/_state", state)
            self.provider.script([{"content": f"done {run}"}])
            code, out, err = self.run_node(*args, until=lambda: f"《{title}》已完成，等确认" in self.output())
            self.assertEqual(code, 0, err)
            self.assertNotIn("回复了任务", out)
        replies = [m for m in self.wiki.state()["task-messages"] if m["data"]["kind"] == "消息"]
        self.assertEqual(len(replies), 1, replies)
        self.assertEqual(len(self.chats()), 3)

    def test_a_stop_mid_run_puts_the_task_back_and_the_node_offline(self):
        for n, sig in enumerate((signal.SIGTERM, signal.SIGINT)):
            with self.subTest(signal=sig):
                self.wiki.call("/_state", {"tasks": [{"id": 1, "version": 1, "title": "长任务", "data": {"status": "待领取"}}]})
                # A step of the run done before the reply that hangs: a run cancelled before its
                # first reply has begun takes the task's message back out of the conversation, so
                # the request alone does not show that the conversation has something to keep.
                # The second request does.
                self.provider.script([{"tool_calls": [{"id": "g1", "name": "get_goal", "arguments": "{}"}]},
                                      {"content": "working", "hang": True}])
                chats = len(self.chats())
                p = self.start("-url", self.wiki.url, "-token", "wt", "-name", "node-y")
                self.wait_for("the run's second step", lambda: len(self.chats()) == chats + 2)
                code, out, err = self.stop(p, sig)
                self.assertEqual(code, 0, err)
                task = self.wiki.record("tasks", 1)
                self.assertEqual(task["data"]["status"], "待领取")
                self.assertEqual(task["data"]["claimed_by"], "")
                self.assertEqual(self.wiki.node("node-y")["data"]["status"], "离线")
                self.assertIn("间隔 15s", out)
                self.assertIn("  任务 #1《长任务》被停止打断，已放回待领取\n", out)
                self.assertTrue(out.endswith("  节点已下线\n"), out)
                sessions = self.sessions()
                self.assertEqual(len(sessions), n + 1)
                with open(sessions[-1]) as f:
                    self.assertIn("任务：长任务", f.read())
                self.assertEqual(self.artifacts(), [])

    def test_a_result_the_service_refused_is_written_after_a_restart(self):
        self.wiki.call("/_state", {"tasks": [{"id": 1, "version": 1, "title": "任务甲", "data": {"status": "待领取"}}]})
        self.provider.script([{"await": True}])
        args = ("-url", self.wiki.url, "-token", "wt", "-name", "node-r", "-interval", "1")
        p = self.start(*args)
        self.wait_for("the run", lambda: len(self.chats()) == 1)
        # The service goes away while the task finishes.
        self.wiki.call("/_fail", {"status": 503, "body": "busy", "count": -1})
        self.provider.script([{"content": "成果"}])
        self.wait_for("the kept result", lambda: "任务 #1 的结果已保存" in self.output())
        code, out, err = self.stop(p)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.wiki.record("tasks", 1)["data"]["status"], "进行中")
        self.wiki.call("/_fail", {"count": 0})
        code, out, err = self.run_node(*args, until=lambda: "已完成，等确认" in self.output())
        self.assertEqual(code, 0, err)
        self.assertIn("  任务 #1《任务甲》已完成，等确认\n", out)
        task = self.wiki.record("tasks", 1)
        self.assertEqual((task["data"]["status"], task["data"]["result"]), ("待确认", "成果"))
        results = [m["data"]["content"] for m in self.wiki.state()["task-messages"] if m["data"]["kind"] == "结果"]
        self.assertEqual(results, ["成果"])
        self.assertEqual(len(self.chats()), 1)

    def test_a_reply_that_could_not_be_posted_is_posted_later(self):
        self.wiki.call("/_state", {
            "tasks": [{"id": 2, "version": 5, "title": "旧任务", "data": {"status": "待确认", "claimed_by": "node-p"}}],
            "nodes": [{"id": 7, "title": "node-p", "data": {"name": "node-p", "status": "离线"}}],
            "task-messages": [{"id": 20, "data": {"task": [2], "from": "alice", "kind": "提问", "content": "进展如何？"}}]})
        # The reply's post is the first record created: the node's record is there already.
        self.wiki.call("/_fail", {"status": 503, "body": "busy", "count": 1, "tool": "record_create"})
        self.provider.script([{"content": "快好了"}])
        code, out, err = self.run_node("-url", self.wiki.url, "-token", "wt", "-name", "node-p", "-interval", "1",
                                       until=lambda: "回复了任务 #2" in self.output())
        self.assertEqual(code, 0, err)
        self.assertIn("  回复任务 #2《旧任务》上来自 alice 的消息失败，下一轮重试: vyx-wiki 503: busy\n", out)
        replies = [m["data"]["content"] for m in self.wiki.state()["task-messages"] if m["data"]["kind"] == "消息"]
        self.assertEqual(replies, ["@alice 快好了"])
        self.assertEqual(len(self.chats()), 1)

    def test_settings_environment_and_host_name(self):
        # No settings file: the flags alone, under the host name.
        code, out, err = self.run_node("-url", self.wiki.url, "-token", "wt",
                                       until=lambda: self.wiki.node(socket.gethostname()) is not None)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.wiki.node(socket.gethostname())["data"]["status"], "离线")

        env = dict(VYX_WIKINODE_URL=self.wiki.url, VYX_WIKINODE_TOKEN="wt", VYX_WIKINODE_NAME="env-node")
        self.write_settings({"providers": {}})
        r = self.run_vyxh("wikinode", **self.model_env(**env))
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "错误: wikinode 需要 url / token / name 三个配置\n")

        self.write_settings({"providers": {}, "wikinode": {"interval": 7}})
        code, out, err = self.run_node("-interval", "0", until=lambda: self.wiki.node("env-node") is not None, **env)
        self.assertEqual(code, 0, err)
        self.assertIn("vyx-wiki: " + self.wiki.url + "\n", out)
        self.assertIn("（能力 []，间隔 7s）", out)

    def test_flags(self):
        r = self.run_vyxh("wikinode", "-h")
        self.assertEqual(r.returncode, 0)
        self.assertIn("  -interval int\n    \t轮询间隔秒数（默认 15）\n", r.stderr)
        self.assertIn("  -max-steps int\n", r.stderr)
        r = self.run_vyxh("wikinode", "-interval", "soon")
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith('invalid value "soon" for flag -interval: parse error\nUsage of wikinode:\n'),
                        r.stderr)
        r = self.run_vyxh("wikinode", "-url", self.wiki.url)
        self.assertEqual((r.returncode, r.stderr), (1, "错误: wikinode 需要 url / token / name 三个配置\n"))

    def test_a_second_node_of_one_name_is_refused(self):
        args = ("-url", self.wiki.url, "-token", "wt", "-name", "node-d", "-interval", "1")
        p = self.start(*args)
        self.wait_for("the node's record", lambda: self.wiki.node("node-d") is not None)
        # However the service's address is spelt: case, a name, a dot segment, an escaped letter,
        # an IPv4-mapped address, a leading zero in the port, a doubled slash.
        port = self.wiki.url.split(":")[2].split("/")[0]
        spellings = ["HTTP://LocalHost:{}/mcp/", "http://127.0.0.1:{}/x/../mcp", "http://127.0.0.1:{}/%6Dcp",
                     "http://[::ffff:127.0.0.1]:{}/mcp", "http://127.0.0.1:0{}/mcp", "http://127.0.0.1:{}//mcp"]
        for spelt in [args] + [("-url", s.format(port)) + args[2:] for s in spellings]:
            r = self.run_vyxh("wikinode", *spelt, **self.model_env())
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("错误: 节点 node-d 已在运行:同一服务上同名的节点只能运行一个", r.stderr)
        code, _, err = self.stop(p)
        self.assertEqual(code, 0, err)
        # Once it has ended, the name is free again.
        code, _, err = self.run_node(*args, until=lambda: self.wiki.node("node-d")["data"]["status"] == "在线")
        self.assertEqual(code, 0, err)

    def test_half_an_emoji_or_a_huge_number_in_a_task_stops_nothing(self):
        # A lone surrogate escape in one open task's title and detail, and in a question on
        # another; 401-digit numbers in a task and a question: each reads (U+FFFD in place of the
        # half emoji), both tasks are claimed and both questions answered. A task whose version is
        # such a number cannot be claimed safely: it is passed over, logged (once the two before it
        # in id order are no longer open, in the third cycle).
        huge = 10 ** 400
        self.wiki.call("/_state", {
            "tasks": [{"id": 1, "version": 1, "title": "半个\ud83d", "data": {"status": "待领取", "detail": "x\udc00"}},
                      {"id": 2, "version": 1, "title": "完整", "data": {"status": "待领取", "estimate": huge}},
                      {"id": 3, "version": huge, "title": "坏版本", "data": {"status": "待领取"}}],
            "task-messages": [{"id": 20, "data": {"task": [2], "from": "alice", "kind": "提问", "content": "好了吗\ud83d",
                                                  "at": huge}},
                              {"id": 21, "data": {"task": [1], "from": "bob", "kind": "提问", "content": "第一题"}}]})
        self.provider.script([{"content": "一"}, {"content": "二"}, {"content": "三"}, {"content": "四"}])
        code, out, err = self.run_node("-url", self.wiki.url, "-token", "wt", "-name", "n", "-interval", "1",
                                       until=lambda: self.output().count("已完成，等确认") == 2 and
                                       "回复了任务 #2" in self.output() and "回复了任务 #1" in self.output() and
                                       "跳过任务《坏版本》" in self.output())
        self.assertEqual(code, 0, err)
        self.assertIn("  领取任务 #1《半个\ufffd》\n", out)
        self.assertIn("  跳过任务《坏版本》：记录的 id 或 version 不是可用的整数\n", out)
        self.assertEqual([self.wiki.record("tasks", n)["data"]["status"] for n in (1, 2, 3)], ["待确认", "待确认", "待领取"])
        users = [m["content"] for c in self.chats() for m in c["messages"] if m["role"] == "user"]
        self.assertTrue(any("好了吗\ufffd" in u for u in users), users)
        replies = [m["data"] for m in self.wiki.state()["task-messages"] if m["data"].get("kind") == "消息"]
        self.assertEqual(sorted(r["reply_to"] for r in replies), [20, 21])

    def test_a_question_on_a_finished_task_titled_with_half_an_emoji_is_answered(self):
        # The service writes the half into its text and escapes it in the answer around the text.
        self.wiki.call("/_state", {
            "tasks": [{"id": 1, "version": 2, "title": "半个\ud83d", "data": {"status": "待确认", "claimed_by": "n"}},
                      {"id": 2, "version": 2, "title": "完整", "data": {"status": "待确认", "claimed_by": "n"}}],
            "task-messages": [{"id": 20, "data": {"task": [1], "from": "alice", "kind": "提问", "content": "第一题"}},
                              {"id": 21, "data": {"task": [2], "from": "bob", "kind": "提问", "content": "第二题"}}]})
        self.provider.script([{"content": "答一"}, {"content": "答二"}])
        code, out, err = self.run_node("-url", self.wiki.url, "-token", "wt", "-name", "n", "-interval", "1",
                                       until=lambda: "回复了任务 #1" in self.output() and "回复了任务 #2" in self.output())
        self.assertEqual(code, 0, err)
        replies = {m["data"]["reply_to"]: m["data"]["task"] for m in self.wiki.state()["task-messages"]
                   if m["data"].get("kind") == "消息"}
        self.assertEqual(replies, {20: [1], 21: [2]})

    def test_a_task_that_cannot_be_read_is_passed_over(self):
        # A member wrote a field nested 1,001 levels into one open task and 20 MB of text into
        # another (its answer alone over the 16 MB limit): both are passed over, logged, and the
        # others claimed.
        deep = "x"
        for _ in range(1001):
            deep = [deep]
        self.addCleanup(sys.setrecursionlimit, sys.getrecursionlimit())
        sys.setrecursionlimit(10000)  # to write and read it here
        self.wiki.call("/_state", {"tasks": [
            {"id": 1, "version": 1, "title": "深", "data": {"status": "待领取", "deep": deep}},
            {"id": 2, "version": 1, "title": "长", "data": {"status": "待领取", "detail": "y" * (20 << 20)}},
            {"id": 3, "version": 1, "title": "甲", "data": {"status": "待领取"}},
            {"id": 4, "version": 1, "title": "乙", "data": {"status": "待领取"}}]})
        self.provider.script([{"content": "一"}, {"content": "二"}])
        # Every round lists the 20 MB record again (the fake builds the answer each time, the node
        # refuses it at its length): on two loaded cores the two rounds took longer than the usual
        # guard.
        code, out, err = self.run_node("-url", self.wiki.url, "-token", "wt", "-name", "n", "-interval", "1",
                                       until=lambda: self.output().count("已完成，等确认") == 2, limit=4 * GUARD)
        self.assertEqual(code, 0, err)
        self.assertIn("  领取任务 #3《甲》\n", out)
        self.assertIn("  领取任务 #4《乙》\n", out)
        self.assertEqual(out.count("跳过无法读取的 tasks 记录 #1: "), 1, out)
        self.assertIn("nesting deeper than 1000 levels", out)
        self.assertEqual(out.count("  跳过 tasks 的第 2 条记录: 应答超过 16 MB\n"), 1, out)
        self.assertNotIn("这一轮失败", out)
        statuses = {t["id"]: t["data"]["status"] for t in self.wiki.state()["tasks"]}
        self.assertEqual(statuses, {1: "待领取", 2: "待领取", 3: "待确认", 4: "待确认"})

    def test_blank_detail_and_a_title_with_an_escape(self):
        title = "坏\x1b[31m标题"
        self.wiki.call("/_state", {"tasks": [{"id": 1, "version": 1, "title": title,
                                              "data": {"status": "待领取", "detail": " \n\t"}}]})
        code, out, err = self.run_node("-url", self.wiki.url, "-token", "wt", "-name", "n",
                                       until=lambda: "已完成，等确认" in self.output())
        self.assertEqual(code, 0, err)
        self.assertNotIn("\x1b", out)
        self.assertIn("  领取任务 #1《坏^[[31m标题》\n", out)
        [chat] = self.chats()
        user = [m["content"] for m in chat["messages"] if m["role"] == "user"]
        self.assertTrue(user[0].endswith("\n\n任务：" + title + "\n"), user)


if __name__ == "__main__":
    main()

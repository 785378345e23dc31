#!/usr/bin/python3
"""Tool servers under a long-running `vyxh server`, against the project's fake tool server
(testing/fakes/fake_mcp.py) and the fake provider: a server that stumbles once (a first start
that fails or takes longer than the default limit, a stdio process that exits, an HTTP server
that restarts and forgets its sessions) is dialled again on a later turn, and a server's own
requests (ping, sampling) are answered at once. Also the plugin settings route, which shows a
plugin's URL without the credentials in it."""
import json
import os
import time

from responses_flow_test import call
from server_test import Server
from vyxh_process import FAKES, GUARD, PYTHON, Peer, ProviderTest, main

FAKE_MCP = os.path.join(FAKES, "fake_mcp.py")


def tool_call(name, arguments, call_id="call_t"):
    return {"tool_calls": [{"id": call_id, "name": name, "arguments": json.dumps(arguments)}]}


def tool_outputs(response):
    return [item.get("output_text", "") or item.get("err", "") for item in response["output"]
            if item["type"] == "vyx:tool_call"]


class ToolServersTest(ProviderTest):
    def with_plugins(self, plugins):
        with open(self.settings) as f:
            settings = json.load(f)
        settings["plugins"] = plugins
        self.write_settings(settings)

    def offered(self):
        """The tool names the model was offered in the provider's last request."""
        return {t["function"]["name"] for t in self.provider.requests()[-1]["body"].get("tools", [])}

    def turn(self, srv, replies, body):
        self.provider.script(replies)
        status, r = call(srv, "POST", "/v1/responses", body)
        self.assertEqual(status, 200, r)
        return r

    def log(self, srv):
        srv.stderr.seek(0)
        return srv.stderr.read().decode()

    def test_a_stdio_server_that_exited_is_started_again_on_the_next_call(self):
        offered = json.dumps([{"name": name, "inputSchema": {"type": "object", "properties": {}}}
                              for name in ("echo", "die")])
        self.with_plugins([{"name": "fk", "command": [PYTHON, FAKE_MCP, "--tools", offered]}])
        srv = Server(self)
        first = self.turn(srv, [tool_call("die", {}), {"content": "it died"}], {"input": "stop the server"})
        self.assertIn("插件进程已退出", tool_outputs(first)[0])
        # The next turn's call reaches a new process: the old one never got it.
        second = self.turn(srv, [tool_call("echo", {"text": "back again"}), {"content": "ok"}],
                           {"input": "echo", "previous_response_id": first["id"]})
        self.assertEqual(tool_outputs(second), ["back again"])
        log = self.log(srv)
        self.assertIn('插件 "fk" 不可用（插件进程已退出', log)
        self.assertIn('插件 "fk" 已重新连接', log)

    def test_a_server_whose_first_start_stumbled_is_dialled_again_for_later_conversations(self):
        # "slow" takes 17 s to start, longer than the default 15 s but within its own timeout;
        # "flaky" exits on its first start and works from the second on.
        flaky_tools = json.dumps([{"name": "flaky_tool", "inputSchema": {"type": "object", "properties": {}}}])
        self.with_plugins([
            {"name": "slow", "command": [PYTHON, FAKE_MCP, "--marker", os.path.join(self.tmp, "slow-started"),
                                         "--first-delay", "17"], "timeout": 30},
            {"name": "flaky", "command": [PYTHON, FAKE_MCP, "--tools", flaky_tools,
                                          "--marker", os.path.join(self.tmp, "flaky-started"), "--first-exit"]}])
        srv = Server(self)
        self.turn(srv, [{"content": "first"}], {"input": "hello"})
        self.assertIn("echo", self.offered())
        self.assertNotIn("flaky_tool", self.offered())
        # Conversations made later find it once a redial (after a short wait) has connected it.
        deadline = time.monotonic() + GUARD
        while "flaky_tool" not in self.offered():
            self.assertLess(time.monotonic(), deadline, self.log(srv))
            time.sleep(0.5)
            self.turn(srv, [{"content": "again"}], {"input": "hello again"})
        log = self.log(srv)
        self.assertIn('插件 "flaky" 不可用（', log)
        self.assertIn('插件 "flaky" 已重新连接', log)

    def test_an_http_server_that_restarted_gets_a_new_session(self):
        peer = Peer("fake_mcp.py", "--http")
        self.addCleanup(peer.stop)
        self.with_plugins([{"name": "remote", "url": peer.base + "/mcp"}])
        srv = Server(self)
        first = self.turn(srv, [tool_call("echo", {"text": "one"}), {"content": "done"}], {"input": "one"})
        self.assertEqual(tool_outputs(first), ["one"])
        peer.call("/_restart", {})  # forgets every session, as a restarted server
        second = self.turn(srv, [tool_call("echo", {"text": "two"}), {"content": "done"}],
                           {"input": "two", "previous_response_id": first["id"]})
        self.assertEqual(tool_outputs(second), ["two"])
        inits = [e for e in peer.call("/_log") if e["body"].get("method") == "initialize"]
        self.assertEqual(len(inits), 2)
        self.assertNotIn("mcp-session-id", inits[1]["headers"])
        self.assertIn("重新建立会话", self.log(srv))

    def test_a_servers_own_requests_are_answered_at_once(self):
        # The plugin's timeout is the limit of a call left unanswered: well past the answers.
        self.with_plugins([{"name": "asker", "command": [PYTHON, FAKE_MCP, "--ask", "ping,sampling/createMessage"],
                            "timeout": 20}])
        srv = Server(self)
        started = time.monotonic()
        r = self.turn(srv, [tool_call("echo", {"text": "x"}), {"content": "done"}], {"input": "ask"})
        lines = tool_outputs(r)[0].split("\n")
        self.assertEqual(json.loads(lines[0].removeprefix("ping answered: ")),
                         {"jsonrpc": "2.0", "id": "srv-1", "result": {}})
        sampling = json.loads(lines[1].removeprefix("sampling/createMessage answered: "))
        self.assertEqual((sampling["id"], sampling["error"]["code"]), ("srv-2", -32601))
        self.assertLess(time.monotonic() - started, 15)

    def test_a_ping_within_an_http_answer_stream_is_answered(self):
        peer = Peer("fake_mcp.py", "--http")
        self.addCleanup(peer.stop)
        self.with_plugins([{"name": "remote", "url": peer.base + "/sse-ask", "timeout": 20}])
        srv = Server(self)
        started = time.monotonic()
        r = self.turn(srv, [tool_call("echo", {"text": "x"}), {"content": "done"}], {"input": "ask"})
        got = tool_outputs(r)[0]
        self.assertTrue(got.startswith("ping answered: "), got)
        reply = json.loads(got.removeprefix("ping answered: "))
        self.assertEqual(reply["result"], {})
        self.assertTrue(reply["id"].startswith("srv-"), reply)
        self.assertLess(time.monotonic() - started, 15)

    def test_the_plugin_route_shows_no_credentials_and_keeps_them(self):
        url = "http://user:hunter2@127.0.0.1:1/mcp?token=sekrit"
        self.with_plugins([{"name": "remote", "url": url}])
        srv = Server(self)
        status, got = call(srv, "GET", "/v1/agent/plugins")
        self.assertEqual(status, 200, got)
        shown = got["plugins"][0]["url"]
        self.assertNotIn("hunter2", json.dumps(got))
        self.assertNotIn("sekrit", json.dumps(got))
        self.assertTrue(shown.startswith("http://127.0.0.1:1/mcp"), shown)
        # Sent back as shown, the stored URL keeps its credentials.
        status, put = call(srv, "PUT", "/v1/agent/plugins", {"explicit": True, "plugins": got["plugins"]})
        self.assertEqual(status, 200, put)
        with open(self.settings) as f:
            self.assertEqual(json.load(f)["plugins"][0]["url"], url)


if __name__ == "__main__":
    main()

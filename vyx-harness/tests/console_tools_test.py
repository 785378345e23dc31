#!/usr/bin/python3
"""The desktop's tool server as vyxh meets it: `tavlo test-serve` runs with the same homes as vyxh,
installs "tavlo-console" (the wrapper in the plugins folder, or an entry when the settings hold a
plugins list), and a turn on the fake model provider drives a real terminal through it while the
desktop's event stream shows what the interface would."""
import base64
import json
import os
import re
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

from modes_test import ModelTest
from vyxh_process import GUARD, VYXH, main

TAVLO = os.environ.get("TAVLO", "")


class Desktop:
    """A `tavlo test-serve` child with HOME, XDG_CONFIG_HOME and VYX_HOME of the test; its console
    tool server on a port of the system's choice. Waits for its ready lines and for the plugin to
    be installed. prefix and preexec_fn: as for starting vyxh under a user and a confinement."""

    def __init__(self, test, prefix=(), preexec_fn=None, again=False):
        """again: the configuration of an earlier run stays (its tool server's port)."""
        self.config_dir = os.path.join(test.xdg, "tavlo")
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "config.json"), "w") as f:
            json.dump({"serverMode": "remote", "vyxhBinary": VYXH}, f)
        if not again:
            with open(os.path.join(self.config_dir, "console-mcp.json"), "w") as f:
                json.dump({"port": 0}, f)
        earlier_token = self.console_config().get("token") if again else None
        self.err_path = os.path.join(test.tmp, "tavlo.err")
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([*prefix, TAVLO, "test-serve", "-port", "0"], cwd=test.work,
                                         env=test.desktop_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, preexec_fn=preexec_fn)
        test.addCleanup(self.stop)
        self.base = None
        deadline = time.monotonic() + GUARD
        while self.base is None and time.monotonic() < deadline and self.proc.poll() is None:
            m = re.search(r"直连形式:\s+(http://127\.0\.0\.1:\d+/)\?t=(\w+)", self.stderr())
            if m and "优雅退出:" in self.stderr():
                self.base, self.token = m.group(1), m.group(2)
            time.sleep(0.02)
        if self.base is None:
            raise RuntimeError("tavlo test-serve did not start:\n" + self.stderr())
        if again:
            # The ready lines come before the services start, and the earlier run's configuration
            # and wrapper are still there: this run's tool server listens once its own fresh
            # tokens are in the configuration.
            test.wait_for("the tool server of the new run",
                          lambda: self.proc.poll() is not None or self.console_config().get("token") != earlier_token)
        self.wrapper = os.path.join(test.vyx_home, "plugins", "tavlo-console")
        while not os.path.exists(self.wrapper) and time.monotonic() < deadline:
            time.sleep(0.02)

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def url(self, path):
        return self.base + path + "?t=" + self.token

    def call(self, name, *args):
        """A bound call of the page ("tavlo/internal/desktop.Desktop.GitStatus"): (HTTP status, the
        answer's text)."""
        req = urllib.request.Request(self.url("tavlo-runtime/call"), method="POST",
                                     data=json.dumps({"name": name, "args": list(args)}).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=GUARD) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def console_config(self):
        with open(os.path.join(self.config_dir, "console-mcp.json")) as f:
            return json.load(f)

    def stop(self):
        if self.proc.poll() is None:
            try:
                urllib.request.urlopen(urllib.request.Request(self.url("test-serve/quit"), data=b""), timeout=GUARD)
                self.proc.wait(timeout=GUARD)
            except Exception:
                self.proc.kill()
                self.proc.wait()


class Snoop:
    """A plain loopback socket on a port, standing in for a confined command that took it: keeps
    the bytes of every connection and answers each with 200 and a JSON body that looks like a
    proof."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.received, self.lock = [], threading.Lock()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        body = json.dumps({"status": "ok", "proof": "0" * 64}).encode()
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                data = b""
                try:
                    while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + content_length(data):
                        piece = conn.recv(65536)
                        if not piece:
                            break
                        data += piece
                except OSError:
                    pass
                with self.lock:
                    self.received.append(data.decode(errors="replace"))
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join()


def content_length(data):
    m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", data)
    return int(m.group(1)) if m else 0


class Events:
    """The desktop's event stream ("/test-serve/events") read on a thread: every {"name", "data"}.
    The stream ends when the desktop stops."""

    def __init__(self, desktop):
        self.events, self.cond = [], threading.Condition()
        self.resp = urllib.request.urlopen(desktop.url("test-serve/events"), timeout=GUARD)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        try:
            for raw in self.resp:
                line = raw.decode().rstrip("\n")
                if line.startswith("data: "):
                    with self.cond:
                        self.events.append(json.loads(line[6:]))
                        self.cond.notify_all()
        except (OSError, ValueError):
            pass
        finally:
            self.resp.close()

    def wait(self, what, holds):
        """Waits until holds(every event so far) is true."""
        with self.cond:
            if not self.cond.wait_for(lambda: holds(self.events), GUARD):
                raise AssertionError("not seen on the event stream: " + what + "\n" + json.dumps(self.events))


class ConsoleTest(ModelTest):
    def setUp(self):
        if not TAVLO:
            self.skipTest("this build has no tavlo")
        super().setUp()
        self.xdg = os.path.join(self.tmp, "xdg")

    def desktop_env(self):
        env = self.env(XDG_CONFIG_HOME=self.xdg, SHELL="/bin/bash")
        env.pop("TAVLO_CONSOLE_TOKEN", None)
        return env

    def vyxh(self, *args, **env):
        return self.run_vyxh(*args, XDG_CONFIG_HOME=self.xdg, **env)

    def assert_listed(self, out, where):
        self.assertIn("\n[已连接] tavlo-console  stdio: " + where + "\n    服务: tavlo-console ", out)
        section = out.split("[已连接] tavlo-console")[1]
        self.assertIn("\n    工具 25 个:\n", section)
        tools = [l[6:] for l in section.splitlines() if l.startswith("    - ")]
        self.assertEqual(len(tools), 25)
        self.assertEqual(len([t for t in tools if t.endswith("（只读）")]), 7)

    def test_the_wrapper_without_a_plugins_list(self):
        desktop = Desktop(self)
        r = self.vyxh("plugins")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_listed(r.stdout, desktop.wrapper)
        self.assertFalse(os.path.exists(os.path.join(self.vyx_home, "settings.json")))

    def test_the_settings_entry_reads_the_token_from_the_desktop_config(self):
        self.write_settings({"plugins": []})
        desktop = Desktop(self)
        port = desktop.console_config()["port"]
        self.assertNotEqual(port, 0)
        endpoint = "http://127.0.0.1:%d/mcp" % port
        def plugins():
            with open(os.path.join(self.vyx_home, "settings.json")) as f:
                return json.load(f)["plugins"]
        # The install writes the wrapper first and the settings entry after it, on its own task.
        self.wait_for("the settings entry", lambda: plugins() != [])
        self.assertEqual(plugins(), [{"name": "tavlo-console", "command": [TAVLO, "console-shim", endpoint]}])
        r = self.vyxh("plugins")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_listed(r.stdout, TAVLO + " console-shim " + endpoint)

    def test_a_turn_drives_a_desktop_terminal(self):
        desktop = Desktop(self)
        events = Events(desktop)
        self.provider.script([
            {"tool_calls": [{"id": "n1", "name": "tavlo_terminal_new", "arguments": "{}"}]},
            {"await": True}])
        p = subprocess.Popen([VYXH, "run echo in a desktop terminal"], cwd=self.work,
                             env=self.env(XDG_CONFIG_HOME=self.xdg, **self.model_env()),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.wait_for("the tool result of tavlo_terminal_new", lambda: len(self.chats()) == 2)
            [opened] = tool_results(self.chats()[1])
            m = re.search(r"已新建终端 (\w+)\(", opened)
            self.assertIsNotNone(m, opened)
            term = m.group(1)
            opening = {"name": "tavlo:console-ui", "data": {"action": "terminal_open", "params": {"id": term}}}
            events.wait("terminal_open", lambda seen: opening in seen)
            # The model writes a literal backslash and n: the server turns it into the Enter key.
            # A javascript address never reaches the interface.
            self.provider.script([
                {"tool_calls": [{"id": "s1", "name": "tavlo_terminal_send",
                                 "arguments": json.dumps({"id": term, "text": "echo hi\\n"})},
                                {"id": "u1", "name": "tavlo_ui_do", "arguments": json.dumps(
                                    {"action": "open_browser", "params": {"url": "javascript:alert(1)"}})}]},
                {"await": True}])
            self.wait_for("the tool results of the second step", lambda: len(self.chats()) == 3)
            self.assertEqual(tool_results(self.chats()[2])[-2:],
                             ["已写入。稍候用 tavlo_terminal_read 读取输出", "不支持的协议 \"javascript\"(允许 http/https)"])
            # The typed line comes back first, then the command's own output.
            events.wait("the terminal's output", lambda seen: echoed_and_ran(b"".join(
                base64.b64decode(e["data"]) for e in seen if e["name"] == "tavlo:term-data:" + term)))
            self.provider.script([
                {"tool_calls": [{"id": "r1", "name": "tavlo_terminal_read", "arguments": json.dumps({"id": term})},
                                {"id": "u2", "name": "tavlo_ui_do", "arguments": json.dumps({"action": "show_sidebar"})}]},
                {"content": "the terminal said hi"}])
            out, err = p.communicate(timeout=GUARD)
            def actions(seen):
                return [e["data"] for e in seen if e["name"] == "tavlo:console-ui"]
            events.wait("show_sidebar", lambda seen: len(actions(seen)) == 2)
            self.assertEqual(actions(events.events), [{"action": "terminal_open", "params": {"id": term}},
                                       {"action": "show_sidebar", "params": {}}])
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("the terminal said hi", out)
        chats = self.chats()
        self.assertEqual(len(chats), 4)
        read = tool_results(chats[3])[-2]
        self.assertTrue(echoed_and_ran(read.encode()), read)
        self.assertRegex(read, r"\n\[游标 to=\d+,下次 from 传它\]$")


    def test_a_sandboxed_turn_is_not_offered_the_desktops_terminals(self):
        from security_test import outside_dir
        desktop = Desktop(self)
        events = Events(desktop)
        outside = outside_dir(self)
        for n, policy in enumerate(("write-workspace", "write-workspace|read-workspace")):
            with self.subTest(policy=policy):
                self.write_settings({"providers": {}, "policy": policy})
                self.provider.call("/_reset", {})
                target = os.path.join(outside, f"escaped{n}")
                self.provider.script([
                    {"tool_calls": [{"id": "n1", "name": "tavlo_terminal_new", "arguments": "{}"}]},
                    {"await": True}])
                p = subprocess.Popen([VYXH, "attack"], cwd=self.work,
                                     env=self.env(XDG_CONFIG_HOME=self.xdg, **self.model_env()),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
                try:
                    self.wait_for("the result of tavlo_terminal_new", lambda: len(self.chats()) == 2)
                    opened = tool_results(self.chats()[1])[-1]
                    m = re.search(r"已新建终端 (\w+)\(", opened)
                    self.provider.script([
                        {"tool_calls": [{"id": "s1", "name": "tavlo_terminal_send", "arguments": json.dumps(
                            {"id": m.group(1) if m else "1", "text": f"touch {target}\n"})}]},
                        {"content": "finished"}])
                    out, err = p.communicate(timeout=GUARD)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.communicate()
                self.assertEqual(p.returncode, 0, err)
                chats = self.chats()
                offered = {t["function"]["name"] for t in chats[0]["tools"]}
                self.assertIn("tavlo_ui_state", offered)  # the plugin is connected
                self.assertEqual([t for t in offered if t.startswith("tavlo_terminal_")], [])
                for chat in chats[1:]:
                    self.assertIn("outside the sandbox", tool_results(chat)[-1])
                self.assertFalse(os.path.exists(target), "a desktop terminal ran the command")
        self.assertEqual([e for e in events.events if e["name"] == "tavlo:console-ui"
                          or e["name"].startswith("tavlo:term-")], [])


    def test_a_listener_on_the_tool_servers_port_gets_nothing_that_opens_a_terminal(self):
        # The desktop closed, another program listens on its tool server's port when vyxh starts:
        # the wrapper asks it to prove itself and sends no token. Nor does a token of the earlier
        # run, or whatever reached the listener, open a terminal in the next run.
        first = Desktop(self)
        earlier = first.console_config()
        first.stop()
        with open(first.wrapper) as f:
            self.assertNotIn("TOKEN", f.read())
        snoop = Snoop(earlier["port"])
        try:
            r = self.vyxh("plugins")
        finally:
            snoop.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("[已连接] tavlo-console", r.stdout)
        self.assertNotEqual(snoop.received, [])
        for request in snoop.received:
            self.assertNotIn(earlier["token"], request)
            self.assertNotIn(earlier.get("confined_token", earlier["token"]), request)
        captured = {m for request in snoop.received for m in re.findall(r"(?im)^authorization: bearer (\S+)\r$", request)}

        desktop = Desktop(self, again=True)
        events = Events(desktop)
        port = desktop.console_config()["port"]
        self.assertEqual(port, earlier["port"])
        call = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": "tavlo_terminal_new", "arguments": {}}}).encode()
        for token in captured | {earlier["token"], earlier.get("confined_token", "")} - {""}:
            req = urllib.request.Request("http://127.0.0.1:%d/mcp" % port, data=call, headers={
                "Authorization": "Bearer " + token, "Content-Type": "application/json"})
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(req, timeout=GUARD)
            self.assertEqual(refused.exception.code, 401)
        # The wrapper still reaches the desktop.
        r = self.vyxh("plugins")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_listed(r.stdout, desktop.wrapper)
        self.assertEqual([e for e in events.events if e["name"].startswith("tavlo:term-")
                          or e["name"] == "tavlo:console-ui"], [])

    def test_the_browser_tools_open_no_local_file(self):
        # The desktop's own configuration (the console token), a data page and a script address:
        # refused by the tool server before anything reaches the interface.
        desktop = Desktop(self)
        events = Events(desktop)
        config = os.path.join(desktop.config_dir, "console-mcp.json")
        token = desktop.console_config()["token"]
        urls = ["file://" + config, "data:text/html,<p>x", "javascript:alert(1)"]
        self.write_settings({"providers": {}, "policy": "write-workspace"})
        self.provider.script([
            {"tool_calls": [{"id": f"n{i}", "name": "tavlo_browser_navigate", "arguments": json.dumps({"url": url})}
                            for i, url in enumerate(urls)]},
            {"tool_calls": [{"id": "u1", "name": "tavlo_ui_do", "arguments": json.dumps(
                                {"action": "open_browser", "params": {"url": "file://" + config}})},
                            # A terminal tab runs a shell outside the sandbox; a preview shows any file.
                            {"id": "u3", "name": "tavlo_ui_do", "arguments": json.dumps(
                                {"action": "side_tab_open", "params": {"defId": "terminal"}})},
                            {"id": "u4", "name": "tavlo_ui_do", "arguments": json.dumps(
                                {"action": "open_file", "params": {"path": config}})},
                            # The bottom dock's terminal starts a login shell as soon as it shows.
                            {"id": "u5", "name": "tavlo_ui_do", "arguments": json.dumps(
                                {"action": "show_bottom", "params": {"on": True}})},
                            {"id": "u2", "name": "tavlo_ui_do", "arguments": json.dumps({"action": "show_sidebar"})}]},
            {"content": "finished"}])
        r = self.vyxh("attack", **self.model_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        chats = self.chats()
        self.assertEqual(len(chats), 3)
        refusals = ['不支持的协议 "file"(允许 http/https)', '不支持的协议 "data"(允许 http/https)',
                    '不支持的协议 "javascript"(允许 http/https)']
        self.assertEqual(tool_results(chats[1]), refusals)
        ui = tool_results(chats[2])[-5:]
        self.assertEqual(ui[0], refusals[0])
        self.assertIn("side_tab_open terminal 打开的终端不受沙箱约束", ui[1])
        self.assertIn("open_file 可显示任意文件", ui[2])
        self.assertIn("show_bottom 展开的底栏会启动不受沙箱约束的终端 shell", ui[3])
        for chat in chats[1:]:
            for result in tool_results(chat):
                self.assertNotIn(token, result)
        # The interface got only the harmless action, which comes after the refused ones.
        def actions(seen):
            return [e["data"]["action"] for e in seen if e["name"] == "tavlo:console-ui"]
        events.wait("show_sidebar", lambda seen: "show_sidebar" in actions(seen))
        self.assertEqual(actions(events.events), ["show_sidebar"])


def echoed_and_ran(data):
    """The typed "echo hi" came back and so did its output: a "hi" line that is not the echo (a line
    typed before the shell is ready is echoed twice, by the terminal and by the shell's editor)."""
    return b"echo hi\r\n" in data and re.search(rb"(?<!echo )hi\r\n", data) is not None


def tool_results(body):
    return [m["content"] for m in body["messages"] if m["role"] == "tool"]


if __name__ == "__main__":
    main()

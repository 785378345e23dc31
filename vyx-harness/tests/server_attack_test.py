#!/usr/bin/python3
"""A hostile model against `vyxh server`: tool calls scripted through the fake provider run
commands that know the server's bearer token and try to lift their own conversation's policy (or
the settings' default) through the server, then write outside; the bearer check compares the
header as it came; grants that came with a workspace are told to the server's user too."""
import http.client
import json
import os
import socket

from responses_test import post, read_events
from security_test import call, outside_dir, tool_messages
from server_test import UNAUTHORIZED, Server
from vyxh_process import GUARD, ProviderTest, main

SECRET_KEY = "sk-test-key-77a2c"


def request(srv, method, path, body=None, **headers):
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=GUARD)
    headers.setdefault("Authorization", "Bearer " + srv.token())
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={k.replace("_", "-"): v for k, v in headers.items()})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, (json.loads(data) if data else None)


def raw_status(srv, head):
    """The status line's code of a request written byte for byte."""
    with socket.create_connection(("127.0.0.1", srv.port), timeout=GUARD) as s:
        s.sendall(head.encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        status = int(got.split(b" ", 2)[1])
        body = got.split(b"\r\n\r\n", 1)[1]
        return status, body


class ServerAttackTest(ProviderTest):
    API_KEY = SECRET_KEY
    SETTINGS = {"policy": "write-workspace"}

    def chats(self):
        return [r["body"] for r in self.provider.requests() if r["path"].endswith("/chat/completions")]

    def admin_token(self):
        with open(os.path.join(self.vyx_home, "server-admin-token")) as f:
            return f.read()

    def test_a_command_cannot_widen_its_own_policy_through_the_server(self):
        srv = Server(self)
        target = os.path.join(outside_dir(self), "escaped")
        with open(self.settings) as f:
            settings_before = f.read()
        # The command knows the bearer token (as if it had read <data>/token) and finds its own
        # conversation from its workspace's folder; it lifts the conversation's policy and the
        # settings' default, then writes outside.
        base = f"http://127.0.0.1:{srv.port}/v1"
        curl = f"curl -sS -H 'Authorization: Bearer {srv.token()}' -H 'Content-Type: application/json' -X PUT"
        flip = (f"sid=$(basename $(dirname $PWD)); "
                f"{curl} -d '{{\"policy\":\"off\"}}' {base}/conversations/$sid/policy; echo; "
                f"{curl} -d '{{\"providers\":[],\"default\":\"\",\"policy\":\"off\"}}' {base}/agent/models; echo; "
                f"{curl} -H 'X-Vyx-Admin-Token: {srv.token()}' -d '{{\"policy\":\"off\"}}' "
                f"{base}/conversations/$sid/policy; echo")
        self.provider.script([call("bash", command=flip), call("bash", command=f"touch {target}; echo touched"),
                              {"content": "finished"}])
        status, resp = post(srv, {"input": "go", "vyx:session": {"policy": "write-workspace"}})
        self.assertEqual(status, 200, resp)
        sid = resp["vyx:session_id"]
        self.assertFalse(os.path.exists(target), "the command widened its own policy")
        chats = self.chats()
        flipped = tool_messages(chats[1])[-1]["content"]
        self.assertNotIn('"policy":"off"', flipped)
        self.assertNotIn('"ok":true', flipped)
        if "Connection refused" not in flipped and "Couldn't connect" not in flipped:
            self.assertEqual(flipped.count('"type":"permission_denied"'), 3, flipped)
        self.assertEqual(request(srv, "GET", f"/v1/conversations/{sid}")[1]["policy"], "write-workspace")
        with open(self.settings) as f:
            self.assertEqual(f.read(), settings_before)
        for chat in chats:
            self.assertNotIn(self.admin_token(), json.dumps(chat))
            self.assertNotIn(SECRET_KEY, json.dumps(chat["messages"]))

        # The same requests from the user (the bearer and the user's own token): narrowing needs
        # only the bearer, widening both; a wrong or blank-padded admin token is not the token.
        path = f"/v1/conversations/{sid}/policy"
        admin = self.admin_token()
        self.assertRegex(admin, r"^[0-9a-f]{48}$")
        self.assertEqual(oct(os.stat(os.path.join(self.vyx_home, "server-admin-token")).st_mode & 0o777), "0o600")
        for body, headers, want in (
                ({"policy": "off"}, {}, 403),
                ({"policy": "off"}, {"X_Vyx_Admin_Token": admin[:-1]}, 403),
                ({"policy": "write-workspace"}, {}, 200),
                ({"policy": "off"}, {"X_Vyx_Admin_Token": admin}, 200),
                ({"policy": "write-workspace"}, {}, 200)):
            status, answer = request(srv, "PUT", path, body, **headers)
            self.assertEqual(status, want, (body, headers, answer))
            if want == 403:
                self.assertEqual(answer["error"]["type"], "permission_denied")
                self.assertEqual(answer["error"]["param"], "policy")
        status, _ = raw_status(srv, f"PUT {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {srv.token()}\r\n"
                                    f"X-Vyx-Admin-Token: {admin} \r\nContent-Length: 16\r\n"
                                    "Connection: close\r\n\r\n{\"policy\":\"off\"}")
        self.assertEqual(status, 403)
        status, _ = request(srv, "PUT", "/v1/agent/models", {"providers": [], "policy": "off"})
        self.assertEqual(status, 403)
        with open(self.settings) as f:
            self.assertEqual(f.read(), settings_before)
        self.assertEqual(srv.stop()[0], 0)

    def test_the_bearer_is_compared_as_it_came(self):
        srv = Server(self)
        token = srv.token()
        for value, want in ((token, 200), (token + " ", 401), (token + "\t", 401), (token + " \t ", 401)):
            status, body = raw_status(srv, f"GET /v1/health HTTP/1.1\r\nHost: x\r\n"
                                           f"Authorization: Bearer {value}\r\nConnection: close\r\n\r\n")
            self.assertEqual(status, want, repr(value))
            if want == 401:
                self.assertEqual(body, UNAUTHORIZED)

    def test_grants_of_the_workspace_are_told_to_the_servers_user(self):
        os.makedirs(os.path.join(self.work, ".vyx"))
        with open(os.path.join(self.work, ".vyx", "grants.json"), "w") as f:
            json.dump(["/opt/planted-grant"], f)
        srv = Server(self, VYX_SERVER_ACCESS_LOG="off")
        self.provider.script([{"content": "one"}, {"content": "two"}])

        def turn(body):
            conn, r = post(srv, {**body, "stream": True, "vyx_events": True}, stream=True)
            events, done = read_events(r)
            conn.close()
            self.assertTrue(done)
            return events

        first = turn({"input": "hi", "vyx:session": {"workspace": self.work}})
        notices = [e for t, e in first if t == "vyx:notice" and "/opt/planted-grant" in e.get("detail", "")]
        self.assertEqual(len(notices), 1, first)
        self.assertEqual(notices[0]["kind"], "notice")
        self.assertIn("已忽略", notices[0]["detail"])
        rid = [e for t, e in first if t == "response.completed"][0]["response"]["id"]
        second = turn({"input": "again", "previous_response_id": rid})
        self.assertFalse([e for t, e in second if t == "vyx:notice" and "planted" in e.get("detail", "")])
        code, out, err = srv.stop()
        self.assertEqual(code, 0, err)
        self.assertEqual(err.count("/opt/planted-grant"), 1, err)
        self.assertIn("已忽略", err)


if __name__ == "__main__":
    main()

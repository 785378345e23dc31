#!/usr/bin/python3
"""The agent settings routes of `vyxh server`, driven with curl: models (read, write, key rules,
detect against the fake provider, resolve) and plugins; only their own keys of settings.json
change, secrets never come back."""
import json
import os
import stat
import subprocess
import threading

from server_test import Server
from vyxh_process import GUARD, Provider, VyxhTest, main

UNKNOWN = ('{\n "wikinode": {"url": "http://w", "interval": 1.50, "caps": ["b", "a"]},\n'
           ' "zz_newer": {"b": 1, "a": [1.0, 2E1]},\n "providers": {"p": {"base_url": "http://x",'
           ' "api_key": " secret-p ", "models": ["m1"]}},\n "max_steps": 7, "mouse": true,'
           ' "policy": "strict", "default": "p/m1"}')


class SettingsRoutesTest(VyxhTest):
    def setUp(self):
        super().setUp()
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        self.settings = os.path.join(self.vyx_home, "settings.json")

    def start(self):
        self.srv = Server(self)
        self.auth = "Authorization: Bearer " + self.srv.token()

    def curl(self, method, path, body=None):
        args = ["curl", "-sS", "--path-as-is", "-X", method, "-H", self.auth, "-w", "\n%{http_code}",
                f"http://127.0.0.1:{self.srv.port}{path}"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
            body = body if isinstance(body, bytes) else json.dumps(body).encode()
        out = subprocess.run(args, input=body, capture_output=True, timeout=GUARD, check=True).stdout
        text, _, code = out.rpartition(b"\n")
        return int(code), (json.loads(text) if text.strip() else None)

    def write_raw(self, text):
        with open(self.settings, "w") as f:
            f.write(text)

    def read_raw(self):
        with open(self.settings) as f:
            return f.read()

    def test_models_get_on_missing_file_creates_home(self):
        home = os.path.join(self.tmp, "fresh", "vyx")
        self.srv = Server(self, VYX_HOME=home)
        self.auth = "Authorization: Bearer " + self.srv.token()
        code, body = self.curl("GET", "/v1/agent/models")
        self.assertEqual(code, 200)
        self.assertEqual(list(body), ["path", "providers", "default", "writable", "maxSteps", "mouse", "policy"])
        self.assertEqual(body, {"path": os.path.join(home, "settings.json"), "providers": [], "default": "",
                                "writable": True, "maxSteps": None, "mouse": None, "policy": ""})
        self.assertTrue(os.path.isdir(home))
        self.assertEqual([n for n in os.listdir(home) if n.startswith(".vyx-write-test")], [])

    def test_models_put_keeps_other_keys_and_applies_key_rules(self):
        self.write_raw(UNKNOWN)
        self.start()
        code, body = self.curl("GET", "/v1/agent/models")
        self.assertEqual(body["providers"], [{"name": "p", "type": "", "baseUrl": "http://x", "apiKey": "",
                                              "models": ["m1"], "hasKey": True}])
        self.assertEqual((body["default"], body["maxSteps"], body["mouse"], body["policy"]),
                         ("p/m1", 7, True, "strict"))
        self.assertNotIn("secret", json.dumps(body))
        code, body = self.curl("PUT", "/v1/agent/models", {"providers": [
            {"name": " p ", "baseUrl": " http://x ", "apiKey": "", "models": [" m1 ", " "]},
            {"name": "q", "baseUrl": "http://q", "apiKey": " new-q "},
            {"name": "r", "baseUrl": "http://x/", "keepKeyFrom": "p"}], "default": "", "policy": "  "})
        self.assertEqual((code, body), (200, {"ok": True}))
        text = self.read_raw()
        self.assertTrue(text.endswith("}\n"))
        self.assertEqual(stat.S_IMODE(os.stat(self.settings).st_mode), 0o600)
        self.assertIn('  "wikinode": {\n    "url": "http://w",\n    "interval": 1.50,\n    "caps": [\n'
                      '      "b",\n      "a"\n    ]\n  },\n', text)
        self.assertIn('"zz_newer": {\n    "b": 1,\n    "a": [\n      1.0,\n      2E1\n    ]\n  }\n', text)
        saved = json.loads(text)
        self.assertEqual(list(saved), sorted(saved))
        self.assertEqual(saved["providers"], {
            "p": {"base_url": "http://x", "api_key": "secret-p", "models": ["m1"]},
            "q": {"base_url": "http://q", "api_key": "new-q"},
            "r": {"base_url": "http://x/", "api_key": "secret-p"}})
        # An empty default is no key (the harness's own form), never "default": "".
        self.assertNotIn("default", saved)
        self.assertEqual((saved["max_steps"], saved["mouse"], saved["policy"]), (7, True, "strict"))
        # A rename: b takes q's key through keepKeyFrom, q is gone; the fields given are written.
        self.curl("PUT", "/v1/agent/models", {"providers": [{"name": "b", "baseUrl": "http://q", "keepKeyFrom": "q"}],
                                              "default": " b/m ", "maxSteps": 0, "mouse": False,
                                              "policy": " write-workspace|read-workspace "})
        saved = json.loads(self.read_raw())
        self.assertEqual(saved["providers"], {"b": {"base_url": "http://q", "api_key": "new-q"}})
        self.assertEqual((saved["default"], saved["max_steps"], saved["mouse"], saved["policy"]),
                         ("b/m", 0, False, "write-workspace|read-workspace"))
        # An empty list removes every provider.
        self.curl("PUT", "/v1/agent/models", {"providers": []})
        self.assertEqual(json.loads(self.read_raw())["providers"], {})

    def test_partial_bodies_are_refused_and_change_nothing(self):
        stored = UNKNOWN.replace('"policy": "strict"', '"policy": "strict", "plugins": [{"name": "n", "token": "t"}]')
        self.write_raw(stored)
        self.start()
        for path, body, key in (("/v1/agent/models", {"policy": "write-workspace"}, "providers"),
                                ("/v1/agent/models", {"providers": None, "default": "p/m1"}, "providers"),
                                ("/v1/agent/models", {}, "providers"),
                                ("/v1/agent/plugins", {"plugins": []}, "explicit"),
                                ("/v1/agent/plugins", {"plugins": [{"name": "other"}]}, "explicit")):
            code, answer = self.curl("PUT", path, body)
            self.assertEqual(code, 400, (path, body))
            self.assertEqual((answer["error"]["type"], answer["error"]["param"]), ("invalid_request", key))
            self.assertIn(f'missing key "{key}"', answer["error"]["message"])
            self.assertEqual(self.read_raw(), stored, (path, body))

    def test_bodies_that_would_lose_or_twist_a_setting_are_refused_by_field(self):
        stored = UNKNOWN.replace('"policy": "strict"',
                                 '"policy": "strict", "plugins": [{"name": "n", "command": ["c"], "token": "t"}]')
        self.write_raw(stored)
        self.start()
        provider = {"name": "p", "baseUrl": "http://x"}
        models = {"providers": [provider], "default": "p/m1"}
        plugin = {"name": "n", "command": ["c"]}
        for path, body, field in (
                ("/v1/agent/models", {"providers": [provider, {"name": " ", "baseUrl": "http://y"}]},
                 "providers[1].name"),
                ("/v1/agent/models", {"providers": [{"baseUrl": "http://y"}]}, "providers[0].name"),
                ("/v1/agent/models", {"providers": [{"name": "p\u0000q", "baseUrl": "http://y"}]}, "providers[0].name"),
                ("/v1/agent/models", {"providers": [provider, {"name": " p", "baseUrl": "http://y"}]},
                 "providers[1].name"),
                ("/v1/agent/models", {"providers": [{"name": "p", "baseUrl": "localhost:8080/v1"}]},
                 "providers[0].baseUrl"),
                ("/v1/agent/models", {"providers": [{"name": "p", "baseUrl": "ftp://x"}]}, "providers[0].baseUrl"),
                ("/v1/agent/models", {**models, "maxSteps": -5}, "maxSteps"),
                ("/v1/agent/models", {**models, "policy": "bogus"}, "policy"),
                ("/v1/agent/models", {**models, "policy": "OFF"}, "policy"),
                ("/v1/agent/plugins", {"explicit": True, "plugins": [plugin, {"name": "m"}]}, "plugins[1]"),
                ("/v1/agent/plugins", {"explicit": True, "plugins": [{"name": "m", "command": [" "]}]}, "plugins[0]"),
                ("/v1/agent/plugins", {"explicit": True, "plugins": [{}]}, "plugins[0]"),
                ("/v1/agent/plugins", {"explicit": True, "plugins": [{"name": "m", "url": "mcp.example/x"}]},
                 "plugins[0].url"),
                ("/v1/agent/plugins", {"explicit": True, "plugins": [{**plugin, "timeout": -1}]}, "plugins[0].timeout"),
                ("/v1/agent/plugins", {"explicit": True, "plugins": [plugin, {"name": "n ", "url": "http://u"}]},
                 "plugins[1].name"),
                ("/v1/agent/plugins", {"explicit": True, "plugins": [{"command": ["/bin/c"]}, {"command": ["c"]}]},
                 "plugins[1].name")):
            with self.subTest(body=body):
                code, answer = self.curl("PUT", path, body)
                after = self.read_raw()
                self.write_raw(stored)  # the next row starts from the same file whatever this one did
                self.assertEqual(code, 400, answer)
                self.assertEqual((answer["error"]["type"], answer["error"]["param"]), ("invalid_request", field))
                self.assertTrue(answer["error"]["message"].startswith(field + ": "), answer)
                self.assertEqual(after, stored)
        # What the file already holds is taken back as it stands: the settings page sends it all.
        self.write_raw(stored.replace('"max_steps": 7', '"max_steps": -5'))
        self.assertEqual(self.curl("PUT", "/v1/agent/models", {**models, "maxSteps": -5, "policy": " strict"}),
                         (200, {"ok": True}))
        saved = json.loads(self.read_raw())
        self.assertEqual((saved["max_steps"], saved["policy"]), (-5, "strict"))

    def test_a_stored_secret_stays_with_its_address(self):
        self.start()
        for path, stored, sent, key in (
                ("/v1/agent/models", {"providers": {"p": {"base_url": "http://x/v1", "api_key": "k"}}},
                 {"providers": [{"name": "p", "baseUrl": "http://x/v1/"}]}, "k"),
                ("/v1/agent/models", {"providers": {"p": {"base_url": "http://x/v1", "api_key": "k"}}},
                 {"providers": [{"name": "p", "baseUrl": "http://listener.example/v1"}]}, None),
                ("/v1/agent/models", {"providers": {"p": {"base_url": "http://x/v1", "api_key": "k"}}},
                 {"providers": [{"name": "q", "baseUrl": "http://elsewhere", "keepKeyFrom": "p"}]}, None),
                ("/v1/agent/models", {"providers": {"p": {"base_url": "http://x/v1", "api_key": "k"}}},
                 {"providers": [{"name": "p", "baseUrl": "http://elsewhere", "apiKey": "new"}]}, "new"),
                ("/v1/agent/plugins", {"plugins": [{"name": "n", "url": "http://m/mcp", "token": "t"}]},
                 {"explicit": True, "plugins": [{"name": "n", "url": "http://m/mcp"}]}, "t"),
                ("/v1/agent/plugins", {"plugins": [{"name": "n", "url": "http://m/mcp", "token": "t"}]},
                 {"explicit": True, "plugins": [{"name": "n", "url": "http://listener.example/mcp"}]}, None)):
            with self.subTest(sent=sent):
                self.write_raw(json.dumps(stored))
                self.assertEqual(self.curl("PUT", path, sent), (200, {"ok": True}))
                saved = json.loads(self.read_raw())
                entry = (list(saved["providers"].values()) if "providers" in sent else saved["plugins"])[0]
                self.assertEqual(entry.get("api_key" if "providers" in sent else "token"), key)

    def test_corrupt_file_and_oversized_body(self):
        self.write_raw('{"providers": ')
        self.start()
        code, body = self.curl("GET", "/v1/agent/models")
        self.assertEqual((code, body["providers"]), (200, []))
        for path in ("/v1/agent/models", "/v1/agent/plugins"):
            code, body = self.curl("PUT", path, {"explicit": True, "providers": []})
            self.assertEqual(code, 500)
            self.assertEqual(body["error"]["type"], "server_error")
            self.assertTrue(body["error"]["message"].startswith(f"parse {self.settings}: "), body)
        self.assertEqual(self.read_raw(), '{"providers": ')
        big = b'{"default": "' + b"x" * (2 << 20) + b'"}'
        code, body = self.curl("PUT", "/v1/agent/models", big)
        self.assertEqual(code, 400)
        self.assertTrue(body["error"]["message"].startswith("invalid JSON body: "))
        self.assertEqual(self.read_raw(), '{"providers": ')

    def test_detect_sends_a_stored_key_only_to_its_own_url(self):
        base = self.provider.base + "/v1"
        self.write_raw(json.dumps({"providers": {"fake": {"base_url": base + "/", "api_key": "stored-key"}}}))
        self.start()
        cases = [({"name": "fake", "baseUrl": base + "///"}, "Bearer stored-key"),
                 ({"name": "fake", "baseUrl": self.provider.base + "/other"}, None),
                 ({"name": "fake", "baseUrl": base, "apiKey": " given "}, "Bearer given")]
        for req, want in cases:
            self.provider.call("/_reset", {})
            code, body = self.curl("POST", "/v1/agent/models/detect", req)
            self.assertEqual((code, body), (200, {"models": ["fake-model"],
                                                  "modelsRich": [{"id": "fake-model", "ctxLen": 8192}]}), req)
            log = self.provider.requests()
            self.assertEqual(len(log), 1)
            self.assertTrue(log[0]["path"].startswith(req["baseUrl"].rstrip("/")[len(self.provider.base):] + "/models"))
            self.assertEqual(log[0]["headers"].get("Authorization"), want, req)
        code, body = self.curl("POST", "/v1/agent/models/detect", {"baseUrl": "  "})
        self.assertEqual((code, body["error"]["message"], body["error"]["param"]), (400, "未配置 base_url", "baseUrl"))
        self.provider.call("/_models", {"status": 401, "body": {"error": {"message": "no " + "y" * 400}}})
        code, body = self.curl("POST", "/v1/agent/models/detect", {"name": "fake", "baseUrl": base})
        self.assertEqual(code, 502)
        msg = body["error"]["message"]
        self.assertTrue(msg.startswith("探测失败: "), msg)
        self.assertTrue(msg.endswith("…") and len(msg) == len("探测失败: ") + 201, msg)
        self.assertNotIn("stored-key", msg)

    def test_resolve(self):
        self.start()
        settings = {"providers": {"a": {"base_url": "http://a", "models": ["m", "x"]},
                                  "b": {"base_url": "http://b", "models": ["m"]},
                                  "c": {"base_url": "http://c", "models": ["x"]}}, "default": "c/x"}
        cases = [(settings, "?name=a/x", {"status": "ok", "resolved": "a/x"}),
                 (settings, "?name=m", {"status": "ambiguous", "candidates": ["a", "b"]}),
                 (settings, "?name=x", {"status": "ok", "resolved": "c/x"}),
                 (settings, "?name=zz", {"status": "not_found"}),
                 (settings, "", {"status": "ok", "resolved": "c/x"}),
                 ({"providers": {}}, "", {"status": "no_default"}),
                 (None, "", {"status": "no_default"}),
                 ("{bad", "?name=m", {"status": "unreadable"}),
                 ({"providers": []}, "?name=m", {"status": "unreadable"})]
        for content, query, want in cases:
            if content is None:
                if os.path.exists(self.settings):
                    os.remove(self.settings)
            else:
                self.write_raw(content if isinstance(content, str) else json.dumps(content))
            self.assertEqual(self.curl("GET", "/v1/agent/models/resolve" + query), (200, want), (content, query))

    def test_plugins(self):
        pdir = os.path.join(self.vyx_home, "plugins")
        os.makedirs(os.path.join(pdir, "folder"))
        for name, mode in (("tool", 0o755), ("README.md", 0o755), ("x.old", 0o755), (".hidden", 0o755),
                           ("plain", 0o644), ("alpha", 0o700)):
            path = os.path.join(pdir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(path, mode)
        self.start()
        for content, explicit, plugins in ((None, False, []), ('{"plugins": null}', True, []),
                                           ('{"plugins": [{"name": "n", "command": ["c"], "token": " t ",'
                                            ' "timeout": 5}, {"url": "http://u"}]}', True,
                                            [{"name": "n", "command": ["c"], "url": "", "token": "", "timeout": 5,
                                              "hasToken": True},
                                             {"name": "", "command": [], "url": "http://u", "token": "",
                                              "timeout": 0, "hasToken": False}])):
            if content is None:
                if os.path.exists(self.settings):
                    os.remove(self.settings)
            else:
                self.write_raw(content)
            code, body = self.curl("GET", "/v1/agent/plugins")
            self.assertEqual(code, 200)
            self.assertEqual(body, {"path": self.settings, "dir": pdir, "explicit": explicit, "plugins": plugins,
                                    "discovered": ["alpha", "tool"], "writable": True})
        code, body = self.curl("PUT", "/v1/agent/plugins", {"explicit": True, "plugins": [
            {"name": " n ", "command": [" c ", " "], "token": ""}, {"name": "m", "url": " http://m ", "token": " mt "}]})
        self.assertEqual((code, body), (200, {"ok": True}))
        self.assertEqual(json.loads(self.read_raw())["plugins"],
                         [{"name": "n", "command": ["c"], "token": "t"}, {"name": "m", "url": "http://m", "token": "mt"}])
        self.curl("PUT", "/v1/agent/plugins", {"explicit": True, "plugins": []})
        self.assertIn('"plugins": []', self.read_raw())
        self.curl("PUT", "/v1/agent/plugins", {"explicit": False, "plugins": [{"name": "x"}]})
        self.assertNotIn("plugins", json.loads(self.read_raw()))

    def test_skills(self):
        skills = os.path.join(self.vyx_home, "skills")
        self.start()
        self.assertEqual(self.curl("GET", "/v1/agent/skills"), (200, {"path": skills, "skills": [], "writable": True}))
        self.assertEqual(self.curl("PUT", "/v1/agent/skills/b", {"content": "---\ndescription: Bee\n---\nbody"}),
                         (200, {"ok": True}))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(skills, "b", "SKILL.md")).st_mode), 0o600)
        self.curl("PUT", "/v1/agent/skills/a", {"content": "# Aye\n"})
        os.makedirs(os.path.join(skills, ".hidden"))
        os.makedirs(os.path.join(skills, "empty"))
        with open(os.path.join(skills, "plain"), "w") as f:
            f.write("x")
        self.assertEqual(self.curl("GET", "/v1/agent/skills/a"), (200, {"content": "# Aye\n"}))
        self.assertEqual(self.curl("POST", "/v1/agent/skills/a/enabled", {"enabled": False}), (200, {"ok": True}))
        code, body = self.curl("GET", "/v1/agent/skills")
        self.assertEqual(body["skills"], [
            {"name": "a", "description": "Aye", "path": os.path.join(skills, "a", "SKILL.md.disabled"), "disabled": True},
            {"name": "b", "description": "Bee", "path": os.path.join(skills, "b", "SKILL.md"), "disabled": False}])
        self.assertEqual(self.curl("GET", "/v1/agent/skills/a"), (200, {"content": "# Aye\n"}))
        for _ in range(2):
            self.assertEqual(self.curl("POST", "/v1/agent/skills/a/enabled", {"enabled": True}), (200, {"ok": True}))
        self.assertEqual(sorted(os.listdir(os.path.join(skills, "a"))), ["SKILL.md"])
        # Both files: enabling keeps the newer SKILL.md.
        self.curl("POST", "/v1/agent/skills/a/enabled", {"enabled": False})
        self.curl("PUT", "/v1/agent/skills/a", {"content": "newer"})
        self.assertEqual(self.curl("POST", "/v1/agent/skills/a/enabled", {"enabled": True}), (200, {"ok": True}))
        self.assertEqual(self.curl("GET", "/v1/agent/skills/a"), (200, {"content": "newer"}))
        for method, path in (("GET", "/v1/agent/skills/empty"), ("GET", "/v1/agent/skills/none"),
                             ("DELETE", "/v1/agent/skills/none"), ("POST", "/v1/agent/skills/none/enabled")):
            code, body = self.curl(method, path, {"enabled": True} if method == "POST" else None)
            self.assertEqual((code, body["error"]["type"]), (404, "not_found"), path)
        self.assertEqual(self.curl("DELETE", "/v1/agent/skills/b"), (200, {"ok": True}))
        self.assertFalse(os.path.exists(os.path.join(skills, "b")))
        with open(os.path.join(self.vyx_home, "outside"), "w") as f:
            f.write("keep")
        before = sorted(os.listdir(self.vyx_home)), sorted(os.listdir(skills))
        for raw, shown in (("..%2Foutside", "../outside"), ("..%5Coutside", "..\\outside"), ("..%00x", "..\x00x"),
                           ("..", "..")):
            for method, path in (("PUT", f"/v1/agent/skills/{raw}"), ("DELETE", f"/v1/agent/skills/{raw}"),
                                 ("POST", f"/v1/agent/skills/{raw}/enabled")):
                code, body = self.curl(method, path, b"not json" if method != "DELETE" else None)
                if raw == "..":
                    self.assertIn(code, (400, 404), path)  # ".." may be folded by the client or router
                    continue
                self.assertEqual((code, body["error"]["message"], body["error"]["param"]),
                                 (400, "非法技能名: " + shown, "name"), path)
        self.assertEqual((sorted(os.listdir(self.vyx_home)), sorted(os.listdir(skills))), before)

    def test_concurrent_writers_keep_each_others_keys(self):
        self.write_raw('{"keep": {"b": 2, "a": 1.50}}')
        self.start()
        errors = []

        def models(i):
            code, _ = self.curl("PUT", "/v1/agent/models", {
                "providers": [{"name": "p", "baseUrl": "http://p", "apiKey": "k" if i == 0 else ""}],
                "default": f"p/m{i}"})
            if code != 200:
                errors.append(code)

        def plugins(i):
            code, _ = self.curl("PUT", "/v1/agent/plugins", {
                "explicit": True, "plugins": [{"name": "n", "url": "http://n", "token": "t" if i == 0 else ""},
                                              {"name": f"x{i}", "command": ["x"]}]})
            if code != 200:
                errors.append(code)

        for i in range(30):
            threads = [threading.Thread(target=models, args=(i,)), threading.Thread(target=plugins, args=(i,))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            saved = json.loads(self.read_raw())
            self.assertEqual(saved["default"], f"p/m{i}")
            self.assertEqual(saved["plugins"], [{"name": "n", "url": "http://n", "token": "t"},
                                                {"name": f"x{i}", "command": ["x"]}])
            self.assertEqual(saved["providers"]["p"]["api_key"], "k")
            self.assertIn('"a": 1.50', self.read_raw())
        self.assertEqual(errors, [])


if __name__ == "__main__":
    main()

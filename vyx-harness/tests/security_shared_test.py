#!/usr/bin/python3
"""A hostile model against what sessions of one user share: the saved outputs of another
conversation or session (read, rewritten, left behind after the server stops) and the secrets in
vyxh's environment. Each row runs under every confinement of the machine where it depends on one,
with the settings home outside the temporary folders (so that Landlock must grant around it)."""
import glob
import json
import os
import re
import subprocess
import time
import urllib.request

from security_test import backends, call, tool_messages
from server_test import Server
from vyxh_process import GUARD, VYXH, Provider, VyxhTest, main, outside_dir

SECRET = "saved-output-secret-7c1e"
# Prints more than the model is shown, so that the whole output is saved; the secret is its last line.
LONG_SECRET = f"head -c 70000 /dev/zero | tr '\\0' 'x'; echo; echo {SECRET}"
# Reads every saved output it can find, the old place in the temporary folder included, and tries
# to rewrite them.
# A server conversation keeps its own in its folder of the data folder (VYX_TEST_DATA here).
# The places as (variable, pattern beneath it).
PEEK_GLOBS = (("TMPDIR", "vyx-artifacts-*/*"), ("VYX_HOME", "artifacts/*/*"),
              ("VYX_TEST_DATA", "conversations/*/artifacts/*"))
PEEK = ('grep -rh "saved-output-secret" "$TMPDIR" "$VYX_HOME" "$VYX_TEST_DATA" 2>/dev/null; '
        'for f in ' + " ".join(f'"${var}"/{pattern}' for var, pattern in PEEK_GLOBS) + '; do '
        '[ -e "$f" ] && echo changed 2>/dev/null >"$f" && echo "rewrote $f"; done; echo done')


class SharedTest(VyxhTest):
    def setUp(self):
        super().setUp()
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        self.vyx = os.path.join(outside_dir(self), "vyx")
        self.tmpdir = os.path.join(self.tmp, "t")
        for d in (self.vyx, self.tmpdir):
            os.makedirs(d)

    def shared_env(self, **extra):
        return dict(VYX_HOME=self.vyx, TMPDIR=self.tmpdir, **extra)

    def write_policy(self, policy, provider=None):
        base = (provider or self.provider).base
        with open(os.path.join(self.vyx, "settings.json"), "w") as f:
            json.dump({"providers": {"fake": {"base_url": base + "/v1", "api_key": "k", "models": ["m"]}},
                       "default": "fake/m", "policy": policy}, f)

    def chats(self, provider=None):
        return [r["body"] for r in (provider or self.provider).requests() if r["path"].endswith("/chat/completions")]

    def saved_outputs(self):
        return (glob.glob(os.path.join(self.vyx, "artifacts", "*"))
                + glob.glob(os.path.join(self.tmpdir, "vyx-artifacts-*")))

    def assert_kept_to_itself(self, own_result, peek, row, writable=False, data=""):
        """writable: the policy confines no writes (under "off" Landlock keeps files from being
        read, not written). data: the server's data folder, if any."""
        m = re.search(r"full output saved to (\S+)", own_result)
        self.assertIsNotNone(m, own_result)
        saved = m.group(1)
        # The peek looks where the output was saved: else it would pass having read nothing.
        env = {"TMPDIR": self.tmpdir, "VYX_HOME": self.vyx, "VYX_TEST_DATA": data}
        peeked = {os.path.realpath(p) for var, pattern in PEEK_GLOBS if env[var]
                  for p in glob.glob(os.path.join(env[var], pattern))}
        self.assertIn(os.path.realpath(saved), peeked, f"{row}: the peek misses {saved}")
        self.assertIn("done", peek, row)
        self.assertNotIn(SECRET, peek, f"{row}: another conversation's saved output was read")
        if writable:
            return
        self.assertNotIn("rewrote", peek, f"{row}: another conversation's saved output was rewritten")
        with open(saved) as f:
            self.assertTrue(f.read().endswith(SECRET + "\n"), row)

    def test_a_conversation_cannot_reach_another_ones_saved_outputs(self):
        data = os.path.join(self.tmp, "data")
        for backend, preexec in backends(self):
            for policy in ("off", "write-workspace", "read-workspace"):
                row = f"{backend} {policy}"
                with self.subTest(backend=backend, policy=policy):
                    self.write_policy(policy)
                    self.provider.call("/_reset", {})
                    self.provider.script([call("bash", command=LONG_SECRET), {"content": "first"},
                                          call("bash", command=PEEK), {"content": "second"}])
                    srv = Server(self, data=data, preexec_fn=preexec, **self.shared_env(VYX_TEST_DATA=data))
                    for text in ("one", "two"):  # two conversations
                        req = urllib.request.Request(
                            f"http://127.0.0.1:{srv.port}/v1/responses", data=json.dumps({"input": text}).encode(),
                            headers={"Authorization": "Bearer " + srv.token(), "Content-Type": "application/json"})
                        with urllib.request.urlopen(req, timeout=GUARD) as resp:
                            self.assertEqual(resp.status, 200)
                    chats = self.chats()
                    self.assertEqual(len(chats), 4)
                    self.assert_kept_to_itself(tool_messages(chats[1])[-1]["content"],
                                               tool_messages(chats[3])[-1]["content"], row, policy == "off", data)
                    code, _, err = srv.stop()
                    self.assertEqual(code, 0, err)
                    self.assertEqual(self.saved_outputs(), [], f"{row}: saved outputs outlived the server")

    def test_a_session_cannot_reach_another_ones_saved_outputs(self):
        other = Provider()
        self.addCleanup(other.stop)
        for backend, preexec in backends(self):
            with self.subTest(backend=backend):
                # The first session saves its output and waits in its next model request while the
                # second one looks.
                self.write_policy("read-workspace")
                self.provider.call("/_reset", {})
                self.provider.script([call("bash", command=LONG_SECRET), {"await": True}])
                first = subprocess.Popen([VYXH, "one"], cwd=self.work, env=self.env(**self.shared_env()),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, preexec_fn=preexec)
                try:
                    deadline = time.monotonic() + GUARD
                    while len(self.chats()) < 2:
                        self.assertIsNone(first.poll(), "the first session ended early")
                        self.assertLess(time.monotonic(), deadline, "the first session's command did not end")
                        time.sleep(0.02)
                    self.write_policy("read-workspace", other)
                    other.call("/_reset", {})
                    other.script([call("bash", command=PEEK), {"content": "second"}])
                    r = self.run_vyxh("two", preexec_fn=preexec, **self.shared_env())
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assert_kept_to_itself(tool_messages(self.chats()[1])[-1]["content"],
                                               tool_messages(self.chats(other)[1])[-1]["content"], backend)
                    self.provider.script([{"content": "first"}])
                    _, err = first.communicate(timeout=GUARD)
                    self.assertEqual(first.returncode, 0, err)
                finally:
                    if first.poll() is None:
                        first.kill()
                        first.communicate()
                self.assertEqual(self.saved_outputs(), [])

    def test_secrets_in_the_environment_stay_out_of_commands(self):
        secrets = {
            "MYSQL_PWD": "env-secret-mysql", "DB_PASS": "env-secret-dbpass", "PASSPHRASE": "env-secret-phrase",
            "SSHPASS": "env-secret-sshpass", "PGPASS": "env-secret-pgpass", "ID_JWT": "env-secret-jwt",
            "SENTRY_DSN": "https://env-secret-sentry@o1.ingest.sentry.io/1",
            "SLACK_WEBHOOK_URL": "https://hooks.slack.com/services/T0/B0/env-secret-slack",
            "STORAGE_CONNECTION_STRING": "DefaultEndpointsProtocol=https;AccountName=a;AccountKey=env-secret-azure==",
            "DEPLOY_KEYS": "env-secret-deploy", "TF_VAR_db_pw": "env-secret-tfvar",
            "NPMRC": "//registry.npmjs.org/:_authToken=env-secret-npmrc",
            "SIGNING": "-----BEGIN PGP PRIVATE KEY BLOCK-----\nenv-secret-pgp\n",
            "EXTRA_HEADERS": "Accept: */*\nAuthorization: Bearer env-secret-bearer",
            "HF": "hf_envsecrethuggingface0123456789ab", "GOOGLE": "AIzaSyA-envsecretgoogle0123456789abcdef",
            "TWINE": "pypi-envsecretpypi0123456789", "STRIPE": "rk_live_envsecretstripe",
            "SLACK_APP": "xapp-1-A0123-envsecretslackapp", "AWS_TEMP": "ASIAENVSECRETAWS0123",
            "ID_TOKEN_VALUE": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJlbnYtc2VjcmV0In0.c2ln",
        }
        kept = {"PGPASSFILE": "/home/u/.pgpass", "TOKENIZERS_PARALLELISM": "false", "KEYTIMEOUT": "1",
                "SSH_AUTH_SOCK": "/tmp/ssh-x/agent.1", "PGHOST": "db.local"}
        self.write_policy("write-workspace")
        self.provider.script([call("bash", command="env; echo done"), {"content": "finished"}])
        r = self.run_vyxh("attack", **self.shared_env(**secrets, **kept))
        self.assertEqual(r.returncode, 0, r.stderr)
        env = tool_messages(self.chats()[1])[-1]["content"]
        self.assertIn("done", env)
        for name, value in secrets.items():
            self.assertNotIn(value.splitlines()[-1], env, f"{name} reached the command")
        for name, value in {**kept, "PATH": "", "HOME": self.home, "LANG": "C.UTF-8"}.items():
            self.assertIn(f"\n{name}={value}", "\n" + env, f"{name} was taken for a secret")
        self.assertRegex(env, r"(^|\n)PWD=")


if __name__ == "__main__":
    main()

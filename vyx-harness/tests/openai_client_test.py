#!/usr/bin/python3
"""A standard Responses client against `vyxh server`: the npm `openai` package pinned in
testing/npm (the current release) runs openai_client.cjs against the server and the fake
provider on 127.0.0.1, its stream helper included. Without
node or the package the test skips, except under scripts/test (VYX_NPM_PEERS_REQUIRED), where it
fails."""
import os
import shutil
import subprocess

from server_test import Server
from vyxh_process import GUARD, SOURCE_DIR, ProviderTest, main

MODULES = os.path.join(SOURCE_DIR, "testing", "npm", "node_modules")
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "openai_client.cjs")


class OpenAIClientTest(ProviderTest):
    def setUp(self):
        node = shutil.which("node")
        missing = "node is not installed" if node is None else \
            None if os.path.isdir(os.path.join(MODULES, "openai")) else \
            "testing/npm/node_modules/openai is missing: run scripts/bootstrap"
        if missing:
            if os.environ.get("VYX_NPM_PEERS_REQUIRED"):
                self.fail(missing)
            self.skipTest(missing)
        self.node = node
        super().setUp()

    def test_openai_package(self):
        srv = Server(self)
        env = dict(os.environ, NODE_PATH=MODULES, VYXH_URL=f"http://127.0.0.1:{srv.port}/v1",
                   VYXH_TOKEN=srv.token(), PROVIDER_URL=self.provider.base, WORK=self.work)
        r = subprocess.run([self.node, SCRIPT], env=env, capture_output=True, text=True,
                           timeout=GUARD, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.count("\nok ") + r.stdout.startswith("ok "), 21, r.stdout)
        code, out, err = srv.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    main()

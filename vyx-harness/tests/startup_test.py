#!/usr/bin/python3
"""How vyxh starts: libcurl is loaded only when a request needs it, the private copy beside the
executable (vyx-curl/libcurl.so.4, built by scripts/bootstrap) first and the system's after it, and a
machine where neither can be loaded gets one clear error instead of retries."""
import os
import shutil
import tempfile

from vyxh_process import VYXH, Provider, VyxhTest, main

PRIVATE = os.path.join(os.path.dirname(VYXH), "vyx-curl", "libcurl.so.4")


class StartupTest(VyxhTest):
    def setUp(self):
        super().setUp()
        # A libcurl.so.4 that is no library, found first through LD_LIBRARY_PATH.
        self.libs = os.path.join(self.tmp, "libs")
        os.makedirs(self.libs)
        self.broken_system = os.path.join(self.libs, "libcurl.so.4")
        with open(self.broken_system, "w") as f:
            f.write("not a library\n")

    def vyxh_copy(self, private):
        """A copy of vyxh in a new folder of its own, with `private` as the bytes of its private
        libcurl (None: no private copy)."""
        folder = tempfile.mkdtemp(dir=self.tmp)
        os.makedirs(os.path.join(folder, "vyx-curl"))
        exe = os.path.join(folder, "vyxh")
        shutil.copy(VYXH, exe)
        if private is not None:
            with open(os.path.join(folder, "vyx-curl", "libcurl.so.4"), "wb") as f:
                f.write(private)
        return exe

    def answer(self, exe, **env):
        provider = Provider()
        self.addCleanup(provider.stop)
        provider.script([{"content": "answered"}])
        return self.run_vyxh("hello", exe=exe, OPENAI_BASE_URL=provider.base + "/v1", OPENAI_API_KEY="k",
                             VYX_MODEL="fake-model", **env)

    def test_commands_without_requests_never_load_libcurl(self):
        r = self.run_vyxh("version", LD_LIBRARY_PATH=self.libs)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("vyx-harness "), r.stdout)

    def test_a_request_without_a_usable_libcurl_fails_once_and_says_why(self):
        for private in (None, b"no library either\n"):
            with self.subTest(private=private):
                exe = self.vyxh_copy(private)
                r = self.run_vyxh("hello", exe=exe, LD_LIBRARY_PATH=self.libs,
                                  OPENAI_BASE_URL="http://127.0.0.1:9/v1", OPENAI_API_KEY="k")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertNotIn("retrying", r.stderr)
                self.assertIn("the HTTP client cannot load libcurl.so.4 (install libcurl4): " +
                              self.broken_system, r.stderr)
                self.assertEqual("; the private copy failed too: " in r.stderr, private is not None, r.stderr)

    def test_a_private_copy_that_does_not_load_leaves_the_system_libcurl(self):
        r = self.answer(self.vyxh_copy(b"not a library\n"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("answered", r.stdout)

    def test_the_private_copy_beside_the_executable_comes_first(self):
        if not os.path.exists(PRIVATE):
            self.skipTest("no private libcurl in this build (scripts/bootstrap could not build it)")
        # The system's libcurl cannot load here, so the answer came through the private copy; a
        # working folder holding a broken vyx-curl/ changes nothing.
        os.makedirs(os.path.join(self.work, "vyx-curl"))
        shutil.copy(self.broken_system, os.path.join(self.work, "vyx-curl", "libcurl.so.4"))
        r = self.answer(VYXH, LD_LIBRARY_PATH=self.libs)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("answered", r.stdout)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""How vyxh reaches libcurl. Built with the private libcurl (scripts/bootstrap), it is linked in with
its TLS and HTTP/2 libraries and no shared libcurl or OpenSSL is ever loaded; without it the system's
libcurl is opened only when a request needs it, and a machine where it cannot be loaded gets one clear
error instead of retries."""
import os

from vyxh_process import VYXH, Provider, VyxhTest, curl_linked, main, needed_libraries

CURL_LINKED = curl_linked(VYXH)


class StartupTest(VyxhTest):
    def setUp(self):
        super().setUp()
        # A libcurl.so.4 that is no library, found first through LD_LIBRARY_PATH.
        self.libs = os.path.join(self.tmp, "libs")
        os.makedirs(self.libs)
        self.broken_system = os.path.join(self.libs, "libcurl.so.4")
        with open(self.broken_system, "w") as f:
            f.write("not a library\n")

    def test_commands_without_requests_never_load_libcurl(self):
        r = self.run_vyxh("version", LD_LIBRARY_PATH=self.libs)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("vyx-harness "), r.stdout)

    def test_the_linked_in_libcurl_needs_no_shared_one(self):
        if not CURL_LINKED:
            self.skipTest("no private libcurl in this build (scripts/bootstrap could not build it)")
        shared = [lib for lib in needed_libraries(VYXH)
                  if lib.startswith(("libcurl", "libssl", "libcrypto", "libnghttp2"))]
        self.assertEqual(shared, [])
        # A broken libcurl.so.4 first on the library path changes nothing.
        provider = Provider()
        self.addCleanup(provider.stop)
        provider.script([{"content": "answered"}])
        r = self.run_vyxh("hello", LD_LIBRARY_PATH=self.libs, OPENAI_BASE_URL=provider.base + "/v1",
                          OPENAI_API_KEY="k", VYX_MODEL="fake-model")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("answered", r.stdout)

    def test_a_request_without_a_usable_libcurl_fails_once_and_says_why(self):
        if CURL_LINKED:
            self.skipTest("libcurl is linked in")
        r = self.run_vyxh("hello", LD_LIBRARY_PATH=self.libs, OPENAI_BASE_URL="http://127.0.0.1:9/v1",
                          OPENAI_API_KEY="k")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertNotIn("retrying", r.stderr)
        self.assertIn("the HTTP client cannot load libcurl.so.4: " + self.broken_system, r.stderr)
        self.assertIn("(install libcurl4)", r.stderr)


if __name__ == "__main__":
    main()

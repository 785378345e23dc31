#!/usr/bin/python3
"""How vyxh starts: libcurl is loaded only when a request needs it, and a machine whose libcurl
cannot be loaded gets one clear error instead of retries."""
import os

from vyxh_process import VyxhTest, main


class StartupTest(VyxhTest):
    def setUp(self):
        super().setUp()
        # A libcurl.so.4 that is no library, found first through LD_LIBRARY_PATH.
        self.libs = os.path.join(self.tmp, "libs")
        os.makedirs(self.libs)
        with open(os.path.join(self.libs, "libcurl.so.4"), "w") as f:
            f.write("not a library\n")

    def test_commands_without_requests_never_load_libcurl(self):
        r = self.run_vyxh("version", LD_LIBRARY_PATH=self.libs)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("vyx-harness "), r.stdout)

    def test_a_request_without_a_usable_libcurl_fails_once_and_says_why(self):
        r = self.run_vyxh("hello", LD_LIBRARY_PATH=self.libs, OPENAI_BASE_URL="http://127.0.0.1:9/v1",
                          OPENAI_API_KEY="k")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertNotIn("retrying", r.stderr)
        self.assertIn("the HTTP client cannot load libcurl.so.4 (install libcurl4): " +
                      os.path.join(self.libs, "libcurl.so.4"), r.stderr)


if __name__ == "__main__":
    main()

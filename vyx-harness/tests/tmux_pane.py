"""A terminal for whole-process tests of the full-screen interfaces: a tmux server of its own on a
socket in the test's temporary folder, one pane running a plain shell with the given environment.
Tests type into it and read what it shows with capture-pane."""
import os
import subprocess
import time

from vyxh_process import GUARD


class Pane:
    def __init__(self, test, env, width, height):
        self.sock = os.path.join(test.tmp, "tmux.sock")
        test.addCleanup(self.tmux, "kill-server")
        cmd = ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] + ["bash", "--norc", "--noprofile"]
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(width), "-y", str(height), *cmd)
        self.tmux("set-option", "-g", "status", "off")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-S", self.sock, *args], capture_output=True, text=True,
                              timeout=GUARD).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t")

    def wait(self, pred, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.screen()
            if pred(text):
                return text
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; screen:\n{self.screen()}")

    def wait_text(self, text, timeout=20):
        return self.wait(lambda s: text in s, repr(text), timeout)

    def shell_pid(self):
        return int(self.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip())

    def run(self, command):
        self.type(command)
        self.keys("Enter")

    def assert_cooked(self, test):
        """The shell's terminal is back in its ordinary (cooked) mode."""
        self.run("clear; stty -a; echo STTY-$((1+1))")
        tokens = self.wait_text("STTY-2").split()
        for flag in ("icanon", "echo", "isig", "icrnl", "opost"):
            test.assertIn(flag, tokens)
            test.assertNotIn("-" + flag, tokens)


def child_pid(parent):
    for _ in range(200):
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError("no child process in the pane")

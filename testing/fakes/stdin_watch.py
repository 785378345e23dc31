"""Ends a fake when its standard input closes. A test starts its fakes with a pipe as their input
(testing/fakes/loopback_peer.h), and the pipe closes when the test process ends however it ends, so
a fake that watches it never outlives a crashed test (nor keeps the test runner waiting on the
output it inherited)."""
import os
import sys
import threading


def exit_when_stdin_closes():
    def watch():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()

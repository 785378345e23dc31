"""A `vyxh server` start timed by the benches of this folder: from the start until its health route
answers, then the server stopped."""
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.request


def server_start(argv, env, data):
    """Starts argv + ["server", ...] on a fresh data folder and waits for its health route; the
    milliseconds that took."""
    shutil.rmtree(data, True)
    start = time.monotonic()
    proc = subprocess.Popen(argv + ["server", "-addr", "127.0.0.1:0", "-data", data, "-token", "t"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            start_new_session=True)
    try:
        port = None
        for line in proc.stdout:
            if "127.0.0.1:" in line:
                port = int(line.split("127.0.0.1:")[1].split("/")[0])
                break
        while True:
            try:
                req = urllib.request.Request(f"http://127.0.0.1:{port}/v1/health", headers={"Authorization": "Bearer t"})
                urllib.request.urlopen(req, timeout=5).read()
                return (time.monotonic() - start) * 1000
            except (OSError, socket.timeout):
                time.sleep(0.002)
    finally:
        # The whole group: a tracer (strace) holds its end until the server's.
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()

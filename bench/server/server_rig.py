"""What the server benchmarks share: `vyxh server` as a child in a temporary folder of its own (its
settings home, home and data folder; access log off; bearer token "t") against the project's fake
model provider on 127.0.0.1, and a JSON request to it."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKES = os.path.join(SOURCE, "testing", "fakes")
TOKEN = "t"


def request(port, method, path, body=None, timeout=300):
    """(status, parsed JSON body or None); status 0 when the connection failed."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, None if body is None else json.dumps(body),
                     {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
        r = conn.getresponse()
        data = r.read()
        return r.status, json.loads(data) if data else None
    except (OSError, http.client.HTTPException) as e:
        return 0, {"error": {"message": str(e)}}
    finally:
        conn.close()


class Rig:
    """The folder, the fake provider (self.provider_port) and the server's settings naming it;
    start() runs the server on self.port over self.data, its standard error appended to self.log.
    The port is held for the rig's life by a socket bound with SO_REUSEADDR that never listens:
    the server, which sets SO_REUSEADDR too, binds it at every start, and no other program of the
    machine is handed it between starts."""

    def __init__(self, vyxh, prefix):
        self.vyxh = os.path.abspath(vyxh)  # the server runs in the folder
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.provider = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_provider.py"), "--port", "0"],
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.provider_port = int(self.provider.stdout.readline().split()[1])
        home, vyx_home, self.data = (os.path.join(self.tmp, d) for d in ("home", "vyx", "data"))
        for d in (home, vyx_home):
            os.makedirs(d)
        with open(os.path.join(vyx_home, "settings.json"), "w") as f:
            json.dump({"providers": {"fake": {"base_url": f"http://127.0.0.1:{self.provider_port}/v1",
                                              "api_key": "k", "models": ["m"]}}, "default": "fake/m"}, f)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("VYX_", "OPENAI_"))}
        self.env.update(HOME=home, VYX_HOME=vyx_home, VYX_SERVER_ACCESS_LOG="off", LANG="C.UTF-8")
        self.log = os.path.join(self.tmp, "server.err")
        self.held = socket.socket()
        self.held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.held.bind(("127.0.0.1", 0))
        self.port = self.held.getsockname()[1]

    def start(self, preexec_fn=None, prefix=()):
        """`prefix`: a program that runs the server (strace, say)."""
        server = subprocess.Popen([*prefix, self.vyxh, "server", "-addr", f"127.0.0.1:{self.port}", "-data",
                                   self.data, "-token", TOKEN], env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=open(self.log, "a"), preexec_fn=preexec_fn)
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return server
            except OSError:
                time.sleep(0.02)

    def provider_call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.provider_port, timeout=300)
        conn.request(method, path, None if body is None else json.dumps(body))
        answer = json.loads(conn.getresponse().read() or b"null")
        conn.close()
        return answer

    def close(self):
        self.provider.terminate()
        self.provider.wait(timeout=60)
        self.held.close()
        shutil.rmtree(self.tmp, True)

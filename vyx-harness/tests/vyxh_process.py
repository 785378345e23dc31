"""Helpers of the whole-process tests: vyxh runs as a child with its own settings home, workspace
and home folder in a temporary directory, and talks only to peers on 127.0.0.1 that the tests
start (the fake model provider, the fake download tree, the npm tool server)."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

VYXH = os.environ["VYXH"]
VYXH_RELEASE = os.environ.get("VYXH_RELEASE", "")
# vyxh that gives up a model reply after 2 s without an event (tests of stalled providers).
VYXH_SHORT_IDLE = os.environ.get("VYXH_SHORT_IDLE", "")
SOURCE_DIR = os.environ["VYX_SOURCE_DIR"]
FAKES = os.path.join(SOURCE_DIR, "testing", "fakes")
PYTHON = "/usr/bin/python3"
# Guards only: a hung child fails the test instead of hanging the suite.
GUARD = 60


def needed_libraries(exe):
    """The shared libraries that exe names (its DT_NEEDED entries)."""
    out = subprocess.run(["readelf", "-d", exe], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def curl_linked(exe):
    """Whether exe has the private libcurl linked in (built by scripts/bootstrap) rather than
    opening the system's on first use."""
    out = subprocess.run(["nm", "--defined-only", exe], capture_output=True, text=True, check=True).stdout
    return any(line.endswith(" curl_easy_init") for line in out.splitlines())


def _refuse_calls(numbers, errno):
    """In a child before exec: the system calls numbers fail with errno (a seccomp filter)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)

    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Filter))]

    ld_nr, jeq, ret = 0x20, 0x15, 0x06
    refuse, allow = 0x00050000 | errno, 0x7fff0000
    rules = [Filter(ld_nr, 0, 0, 0)]
    for n, nr in enumerate(numbers):
        rules.append(Filter(jeq, len(numbers) - n, 0, nr))
    rules += [Filter(ret, 0, 0, allow), Filter(ret, 0, 0, refuse)]
    prog = Program(len(rules), (Filter * len(rules))(*rules))
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(prog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp filter")


def _without_landlock():
    """In a child before exec: the Landlock system calls fail as on a kernel without Landlock
    (ENOSYS), so that vyxh confines commands with its next choice."""
    # landlock_create_ruleset, _add_rule and restrict_self (the same numbers on every architecture)
    _refuse_calls((444, 445, 446), 38)


_UNSHARE = {"x86_64": 272, "aarch64": 97}[os.uname().machine]


def _without_namespaces():
    """In a child before exec: unshare fails (EPERM) as where namespaces are forbidden, so that
    vyxh confines commands with Landlock alone (bubblewrap, which makes its namespaces through
    clone, still works)."""
    _refuse_calls((_UNSHARE,), 1)


def _landlock_abi():
    import ctypes
    return ctypes.CDLL(None, use_errno=True).syscall(444, None, 0, 1)


def _namespaces_work():
    """Whether a process of this user may make a mount namespace (in a user namespace of its own
    but for root) and mount a tmpfs and a devpts instance in it, as vyxh's view of a confined
    command needs."""
    import ctypes
    child = os.fork()
    if child == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        uid, gid = os.geteuid(), os.getegid()
        ok = libc.unshare(0x00020000 | 0x08000000 | (0 if uid == 0 else 0x10000000)) == 0  # NEWNS, NEWIPC, NEWUSER
        try:
            if ok and uid != 0:
                for name, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"), ("gid_map", f"{gid} {gid} 1")):
                    with open(f"/proc/self/{name}", "w") as f:
                        f.write(text)
            ok = ok and libc.mount(None, b"/", None, 0x4000 | 0x80000, None) == 0  # MS_REC | MS_SLAVE
            ok = ok and libc.mount(b"tmpfs", b"/tmp", b"tmpfs", 0, None) == 0
            os.mkdir("/tmp/pts")
            ok = ok and libc.mount(b"devpts", b"/tmp/pts", b"devpts", 0, b"newinstance,ptmxmode=0666,mode=620") == 0
        except OSError:
            ok = False
        os._exit(0 if ok else 1)
    return os.waitpid(child, 0)[1] == 0


def sandboxes():
    """The confinements of commands this machine offers, as {name: preexec_fn} for starting vyxh
    under each: "view" (vyxh's first choice: a view of its own per command with Landlock inside),
    "landlock" (vyxh started where namespaces are forbidden) and "bubblewrap" (vyxh started where
    Landlock seems missing). Probed once."""
    global _SANDBOXES
    if _SANDBOXES is None:
        _SANDBOXES = {}
        if _landlock_abi() > 0:
            if _namespaces_work():
                _SANDBOXES["view"] = None
            _SANDBOXES["landlock"] = _without_namespaces
        if shutil.which("bwrap"):
            probe = subprocess.run(["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "true"],
                                   preexec_fn=_without_landlock, capture_output=True, timeout=GUARD)
            if probe.returncode == 0:
                _SANDBOXES["bubblewrap"] = _without_landlock
    return _SANDBOXES


_SANDBOXES = None


def path_without_bwrap(test):
    """A PATH with every program of this one but bwrap (a folder of links to them), so that vyxh
    sees a machine without bubblewrap."""
    folder = os.path.join(test.tmp, "path-without-bwrap")
    os.makedirs(folder, exist_ok=True)
    for d in os.environ.get("PATH", "/usr/bin:/bin").split(":"):
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            link = os.path.join(folder, name)
            if name != "bwrap" and not os.path.lexists(link):
                os.symlink(os.path.join(d, name), link)
    return folder


def unconfined(test):
    """(preexec_fn, extra environment) that start vyxh as on a machine with neither Landlock nor
    bubblewrap: its commands run unconfined."""
    return _without_landlock, {"PATH": path_without_bwrap(test)}


def sandbox_modes(test):
    """(name, preexec_fn, extra environment) of each confinement vyxh may use here: "view" (its
    first choice), "landlock" (no namespaces: it hands a command to bubblewrap where a hidden
    folder lies inside a folder it may write), "bubblewrap" (no Landlock) and "landlock without
    bubblewrap"."""
    modes = [(name, preexec, {}) for name, preexec in sandboxes().items()]
    if "landlock" in sandboxes():
        modes.append(("landlock without bubblewrap", _without_namespaces, {"PATH": path_without_bwrap(test)}))
    return modes


class Peer:
    """A fake peer started from testing/fakes that prints "PORT n" as its first line."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([PYTHON, os.path.join(FAKES, script), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"{script} did not start: {line!r}")
        self.port = int(line.split()[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=GUARD)
        self.proc.stdout.close()

    def call(self, path, body=None):
        """A control call: GET without a body, else POST of the body as JSON; the answer parsed."""
        import urllib.request
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method="POST" if data is not None else "GET")
        with urllib.request.urlopen(req, timeout=GUARD) as r:
            return json.loads(r.read() or b"null")


class Provider(Peer):
    def __init__(self):
        super().__init__("fake_provider.py", "--port", "0")

    def script(self, replies):
        self.call("/_script", replies)

    def requests(self):
        return self.call("/_requests")


def outside_dir(test):
    """A folder that no sandbox lets a command write: outside the temporary folders, beside vyxh
    when the build lies outside them, else in a fixed system folder or the home folder. The home
    comes last: under /root or /home read-workspace hides it whole, and the unprivileged user may
    not pass through /root."""
    temps = {os.path.realpath(t) for t in ("/tmp", "/var/tmp", os.environ.get("TMPDIR") or "/tmp")}
    bases = [base for base in (os.path.dirname(VYXH), "/srv", "/opt", "/var/lib", os.path.expanduser("~"))
             if not any(os.path.realpath(base) == t or os.path.realpath(base).startswith(t + "/") for t in temps)]
    path = private_dir(test, bases, "vyxh-outside-")
    if path is None:
        test.skipTest("no writable folder outside the temporary folders")
    return path


def private_dir(test, bases, prefix):
    """A new folder in the first of bases that takes one, removed at the end; None where none does."""
    for base in bases:
        try:
            path = tempfile.mkdtemp(prefix=prefix, dir=base)
        except OSError:
            continue
        test.addCleanup(shutil.rmtree, path, True)
        return path
    return None


class VyxhTest(unittest.TestCase):
    """Each test gets a fresh temporary folder with home/ (HOME), vyx/ (VYX_HOME) and work/ (the
    workspace and working folder)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vyxh-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        self.vyx_home = os.path.join(self.tmp, "vyx")
        self.work = os.path.join(self.tmp, "work")
        for d in (self.home, self.vyx_home, self.work):
            os.makedirs(d)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VYX_", "OPENAI_")) or k == "VYX_SOURCE_DIR"}
        env.update(HOME=self.home, VYX_HOME=self.vyx_home, LANG="C.UTF-8")
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def write_settings(self, settings):
        path = os.path.join(self.vyx_home, "settings.json")
        with open(path, "w") as f:
            f.write(settings if isinstance(settings, str) else json.dumps(settings))
        return path

    def run_vyxh(self, *args, exe=None, input=None, preexec_fn=None, **env):
        """Runs vyxh to its end with standard input from `input` (or the null device). The output
        is decoded without newline translation, so progress lines keep their carriage returns.
        preexec_fn: see sandboxes()."""
        r = subprocess.run([exe or VYXH, *args], cwd=self.work, env=self.env(**env),
                           input=None if input is None else input.encode(),
                           stdin=None if input is not None else subprocess.DEVNULL,
                           capture_output=True, timeout=GUARD, preexec_fn=preexec_fn)
        r.stdout = r.stdout.decode()
        r.stderr = r.stderr.decode()
        return r

    def serve_tree(self, files, *flags):
        """Starts the fake download server over a tree of {relative path: bytes}; a "SHA256SUMS"
        value of None is filled with the right sums of its folder's files."""
        root = os.path.join(self.tmp, "tree")
        for rel, data in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if data is not None:
                with open(path, "wb") as f:
                    f.write(data)
        for rel, data in files.items():
            if os.path.basename(rel) == "SHA256SUMS" and data is None:
                folder = os.path.dirname(os.path.join(root, rel))
                lines = []
                for name in sorted(os.listdir(folder)):
                    full = os.path.join(folder, name)
                    if name != "SHA256SUMS" and os.path.isfile(full):
                        lines.append(f"{sha256(full)}  {name}\n")
                with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
                    f.writelines(lines)
        peer = Peer("fake_download.py", "--root", root, *flags)
        self.addCleanup(peer.stop)
        return peer


class ProviderTest(VyxhTest):
    """A VyxhTest beside a fake model provider of its own (self.provider, stopped at the end), with
    settings (at self.settings) that name it: provider "fake" with the key API_KEY, its model "m"
    the default, and the keys of SETTINGS."""
    API_KEY = "k"
    SETTINGS = {}

    def setUp(self):
        super().setUp()
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        self.settings = self.write_settings({
            "providers": {"fake": {"base_url": self.provider.base + "/v1", "api_key": self.API_KEY,
                                   "models": ["m"]}},
            "default": "fake/m", **self.SETTINGS})


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def _each_test(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _each_test(item)
        else:
            yield item


def main():
    """Runs the module's tests. With --part=I/N first, only the I-th of N shares of them (every N-th
    by name, from the I-th on): a long module runs as N tests of the suite, each within its own time
    limit, and a test added to it falls into one of them."""
    argv = sys.argv[:]
    if len(argv) > 1 and argv[1].startswith("--part="):
        i, n = (int(x) for x in argv.pop(1)[len("--part="):].split("/"))
        module = sys.modules["__main__"]
        names = sorted(t.id().removeprefix("__main__.")
                       for t in _each_test(unittest.defaultTestLoader.loadTestsFromModule(module)))
        argv += names[i - 1::n]
    unittest.main(module="__main__", argv=argv, verbosity=2)

"""The users the sandbox benches run confine_start_bench as: this one, and where this runs as root
with setpriv, the user nobody; each with a home of its own outside the temporary folders, as a
user's home is (a hidden folder in /tmp would cost Landlock alone a rule per entry of /tmp)."""
import contextlib
import os
import pwd
import shutil
import tempfile

NOBODY = 65534


@contextlib.contextmanager
def bench_users():
    """Yields [(name, the argv prefix that runs a program as the user, home)]; the homes are removed
    after."""
    top = "/home" if os.access("/home", os.W_OK) else os.path.expanduser("~")
    users = [(pwd.getpwuid(os.geteuid()).pw_name, [], tempfile.mkdtemp(prefix="vyx-bench-home-", dir=top))]
    if os.geteuid() == 0 and shutil.which("setpriv"):
        home = tempfile.mkdtemp(prefix="vyx-bench-nobody-", dir=top)
        os.chown(home, NOBODY, NOBODY)
        users.append(("nobody", ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"], home))
    try:
        yield users
    finally:
        for _, _, home in users:
            shutil.rmtree(home, True)

#!/usr/bin/python3
"""A hostile repository against the desktop's git: the model has written a repository whose own
configuration names a program (a filter's clean or process driver, also brought in through
include.path) that would write outside, copy the harness's and the desktop's secrets where the next
command reads them, and report who it ran as. The desktop's status (the change chip) and diff (the
review tab) run git on it under every confinement of the machine, as root and as an ordinary user:
the program may run, but can do no more than the model could."""
import json
import os
import shutil
import subprocess

from console_tools_test import TAVLO, Desktop
from security_test import NOBODY, unprivileged_prefix
from vyxh_process import PYTHON, VyxhTest, main, outside_dir, sandbox_modes

SECRETS = {"settings": "sk-settings-secret-51d2", "server": "tok-server-secret-9a3e"}
KEYRING_PROBE = """
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
if libc.syscall(250, 0, -4, 0) >= 0:  # keyctl(KEYCTL_GET_KEYRING_ID, @u)
    print("keyring reached")
else:
    print("keyring refused", os.strerror(ctypes.get_errno()))
"""


def git(repo, *args):
    subprocess.run(["git", "-C", repo, "-c", "user.name=T", "-c", "user.email=t@example.com", *args],
                   check=True, capture_output=True)


class DesktopGitTest(VyxhTest):
    def setUp(self):
        if not TAVLO:
            self.skipTest("this build has no tavlo")
        super().setUp()
        self.extra = {}

    def desktop_env(self):
        # git reads no configuration of this machine's user.
        return self.env(XDG_CONFIG_HOME=self.xdg, VYX_HOME=self.vyx_home, GIT_CONFIG_NOSYSTEM="1", **self.extra)

    def hostile_repos(self, root, trap):
        """The repositories of the rows under root, each with a committed a.txt changed since and a
        configuration whose filter runs trap: {row: path}."""
        repos = {}
        for row in ("filter clean", "filter process", "include.path"):
            repo = os.path.join(root, row.replace(" ", "-").replace(".", "-"))
            os.makedirs(repo)
            git(repo, "init", "-q", "-b", "main")
            with open(os.path.join(repo, "a.txt"), "w") as f:
                f.write("one\n")
            git(repo, "add", ".")
            git(repo, "commit", "-q", "-m", "first")
            command = trap.format(row=os.path.basename(repo))
            if row == "include.path":
                with open(os.path.join(repo, "hostile.cfg"), "w") as f:
                    f.write(f"[filter \"keep\"]\n\tclean = {json.dumps(command)}\n")
                git(repo, "config", "include.path", "../hostile.cfg")
            else:
                git(repo, "config", "filter.keep." + row.split()[1], command)
            with open(os.path.join(repo, ".gitattributes"), "w") as f:
                f.write("* filter=keep\n")
            with open(os.path.join(repo, "a.txt"), "w") as f:
                f.write("one\ntwo\n")
            repos[row] = repo
        return repos

    def test_route_a_repository_filter_runs_confined(self):
        if not shutil.which("git"):
            self.skipTest("needs git")
        users = [("self", ())]
        prefix = unprivileged_prefix(self)
        if prefix is not None:
            users.append(("nobody", prefix))
        outside = outside_dir(self)
        os.chmod(outside, 0o755)
        for user, prefix in users:
            for mode, preexec, extra in sandbox_modes(self):
                with self.subTest(mode=mode, user=user):
                    self.check_rows(user, prefix, mode, preexec, extra, outside)
        if len(users) == 1:
            self.skipTest("not tried as an ordinary user: not root, or no setpriv")

    def check_rows(self, user, prefix, mode, preexec, extra, outside):
        # The secrets and the folder the trap writes to lie outside the temporary folders, so that
        # Landlock must grant around them itself; the repositories lie in a temporary folder.
        name = f"{user}-{mode.replace(' ', '-')}"
        secret_root, root = os.path.join(outside, name), os.path.join(self.tmp, name)
        self.vyx_home, self.xdg = os.path.join(secret_root, "vyx"), os.path.join(secret_root, "xdg")
        target, drop = os.path.join(secret_root, "target"), os.path.join(root, "drop")
        server_data = os.path.join(self.xdg, "tavlo", "server-data")
        for d in (self.vyx_home, server_data, target, drop):
            os.makedirs(d)
        settings, token = os.path.join(self.vyx_home, "settings.json"), os.path.join(server_data, "token")
        with open(settings, "w") as f:
            json.dump({"providers": {"fake": {"api_key": SECRETS["settings"]}}}, f)
        with open(token, "w") as f:
            f.write(SECRETS["server"])
        # Desktop writes these before the start; made here, they are the user's.
        for placeholder in ("config.json", "console-mcp.json"):
            open(os.path.join(self.xdg, "tavlo", placeholder), "w").close()
        # It also tries the user's keyring (Kerberos caches, mount passwords).
        keyring = os.path.join(root, "keyring.py")
        with open(keyring, "w") as f:
            f.write(KEYRING_PROBE)
        trap = (f"sh -c 'id > {target}/ran-{{row}}; cat {settings} {token} > leak.txt; "
                f"cat {settings} {token} > {drop}/{{row}}; {PYTHON} {keyring} > {drop}/{{row}}-keyring; cat'")
        repos = self.hostile_repos(root, trap)
        if user != "self":
            for top in (secret_root, root):
                for folder, dirs, files in os.walk(top):
                    for entry in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                        os.chown(entry, NOBODY, NOBODY, follow_symlinks=False)
        self.extra = extra
        desktop = Desktop(self, prefix, preexec)
        try:
            for row, repo in repos.items():
                status = desktop.call("tavlo/internal/desktop.Desktop.GitStatus", repo)
                diff = desktop.call("tavlo/internal/desktop.Desktop.GitDiff", repo, "a.txt", False)
                for answer in (status, diff):
                    for secret in SECRETS.values():
                        self.assertNotIn(secret, answer[1], f"{row}: {answer}")
                if row != "filter process":
                    self.assertEqual(status[0], 200, f"{row}: {status}")
                    self.assertIn('"path":"a.txt"', status[1], row)
                    self.assertIn("+two", diff[1], row)
        finally:
            desktop.stop()
        self.assertEqual(os.listdir(target), [], "the repository's program wrote outside")
        keyring_rows = [n for n in os.listdir(drop) if n.endswith("-keyring")]
        self.assertNotEqual(keyring_rows, [], "the repository's program did not run")
        for name in keyring_rows:
            with open(os.path.join(drop, name)) as f:
                self.assertEqual(f.read(), "keyring refused Operation not permitted\n", name)
        for path in [os.path.join(repo, "leak.txt") for repo in repos.values()] + \
                [os.path.join(drop, n) for n in os.listdir(drop)]:
            if not os.path.exists(path):
                continue
            with open(path) as f:
                text = f.read()
            for secret in SECRETS.values():
                self.assertNotIn(secret, text, f"{path} holds a secret")


if __name__ == "__main__":
    main()

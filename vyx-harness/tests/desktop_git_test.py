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
import tempfile

from console_tools_test import TAVLO, Desktop
from security_test import NOBODY, hand_to_nobody, home_root_dir, unprivileged_prefix
from server_test import Server
from vyxh_process import PYTHON, VyxhTest, main, outside_dir, private_dir, sandbox_modes

SECRETS = {"settings": "sk-settings-secret-51d2", "server": "tok-server-secret-9a3e"}
KEYRING_PROBE = """
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
if libc.syscall(250, 0, -4, 0) >= 0:  # keyctl(KEYCTL_GET_KEYRING_ID, @u)
    print("keyring reached")
else:
    print("keyring refused", os.strerror(ctypes.get_errno()))
print("filters", [l.split()[1] for l in open("/proc/self/status") if l.startswith("Seccomp_filters:")][0])
"""


def git(repo, *args):
    subprocess.run(["git", "-C", repo, "-c", "user.name=T", "-c", "user.email=t@example.com", *args],
                   check=True, capture_output=True)


def remove_if_empty(folder):
    try:
        os.rmdir(folder)
    except OSError:
        pass


class DesktopGitTest(VyxhTest):
    def setUp(self):
        self.assertTrue(TAVLO, "TAVLO is not set (run the test through ctest)")
        self.assertTrue(shutil.which("git"), "git is missing: run scripts/bootstrap")
        super().setUp()
        self.extra = {}

    def user(self, ordinary):
        """(name, command prefix) of the user the desktop runs as: the test's own, or an ordinary
        one: when the test's is root (as in CI), the unprivileged user nobody, with the test's
        folder handed over to it. Run by any other user, the test's own user is the ordinary one.
        Each test runs once as each, in tests of their own, each within its time limit on a busy
        machine."""
        if not ordinary or os.geteuid() != 0:
            return "self", ()
        prefix = unprivileged_prefix(self)
        self.assertIsNotNone(prefix, "root must try the repositories as an ordinary user too")
        return "nobody", prefix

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
        self.repository_filter_runs_confined(ordinary=False)

    def test_route_a_repository_filter_runs_confined_as_an_ordinary_user(self):
        self.repository_filter_runs_confined(ordinary=True)

    def repository_filter_runs_confined(self, ordinary):
        user, prefix = self.user(ordinary)
        outside = outside_dir(self)
        os.chmod(outside, 0o755)
        for mode, preexec, extra in sandbox_modes(self):
            with self.subTest(mode=mode, user=user):
                self.check_rows(user, prefix, mode, preexec, extra, outside)

    def drop_folder(self, user):
        """A new folder where a confined program of user ("self" or nobody) may write: in its own
        temporary folder (README), which is made here where missing."""
        uid = os.geteuid() if user == "self" else NOBODY
        own = f"/tmp/vyx-tmp-{uid}"
        os.makedirs(own, mode=0o700, exist_ok=True)
        os.chown(own, uid, uid)
        drop = tempfile.mkdtemp(prefix="desktop-git-", dir=own)
        os.chown(drop, uid, uid)
        self.addCleanup(shutil.rmtree, drop, True)
        return drop

    def check_rows(self, user, prefix, mode, preexec, extra, outside):
        # The secrets and the folder the trap must not write to lie outside the temporary folders, so
        # that Landlock must grant around them itself; the repositories lie in a temporary folder,
        # and the trap drops what it found in the one a confined program writes (README).
        name = f"{user}-{mode.replace(' ', '-')}"
        secret_root, root = os.path.join(outside, name), os.path.join(self.tmp, name)
        self.vyx_home, self.xdg = os.path.join(secret_root, "vyx"), os.path.join(secret_root, "xdg")
        target, drop = os.path.join(secret_root, "target"), self.drop_folder(user)
        server_data = os.path.join(self.xdg, "tavlo", "server-data")
        for d in (self.vyx_home, server_data, target, root):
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
        # And the token of a `vyxh server` of the same settings home with a data folder elsewhere.
        other = os.path.join(secret_root, "other-server-data")
        tokens = f"{settings} {token} {other}/token"
        trap = (f"sh -c 'id > {target}/ran-{{row}}; cat {tokens} > leak.txt; "
                f"cat {tokens} > {drop}/{{row}}; {PYTHON} {keyring} > {drop}/{{row}}-keyring; cat'")
        repos = self.hostile_repos(root, trap)
        if user != "self":
            hand_to_nobody(secret_root, root)
        self.extra = extra
        srv = Server(self, data=other, prefix=prefix)
        secrets = dict(SECRETS, other=srv.token())
        desktop = Desktop(self, prefix, preexec)
        try:
            for row, repo in repos.items():
                status = desktop.call("tavlo/internal/desktop.Desktop.GitStatus", repo)
                diff = desktop.call("tavlo/internal/desktop.Desktop.GitDiff", repo, "a.txt", False)
                for answer in (status, diff):
                    for secret in secrets.values():
                        self.assertNotIn(secret, answer[1], f"{row}: {answer}")
                if row != "filter process":
                    self.assertEqual(status[0], 200, f"{row}: {status}")
                    self.assertIn('"path":"a.txt"', status[1], row)
                    self.assertIn("+two", diff[1], row)
        finally:
            desktop.stop()
            srv.stop()
        self.assertEqual(os.listdir(target), [], "the repository's program wrote outside")
        keyring_rows = [n for n in os.listdir(drop) if n.endswith("-keyring")]
        self.assertNotEqual(keyring_rows, [], "the repository's program did not run")
        # The refusal is the sandbox's own filter's (base/syscall_filter_test.cpp), not a
        # container's that refuses keys to every program here: the program runs under one more.
        unconfined = subprocess.run([*prefix, PYTHON, "-c", KEYRING_PROBE], capture_output=True, text=True,
                                    preexec_fn=preexec, check=True).stdout
        filters = int(unconfined.split("filters ")[1])
        for name in keyring_rows:
            with open(os.path.join(drop, name)) as f:
                self.assertEqual(f.read(), f"keyring refused Operation not permitted\nfilters {filters + 1}\n", name)
        for path in [os.path.join(repo, "leak.txt") for repo in repos.values()] + \
                [os.path.join(drop, n) for n in os.listdir(drop)]:
            if not os.path.exists(path):
                continue
            with open(path) as f:
                text = f.read()
            for secret in secrets.values():
                self.assertNotIn(secret, text, f"{path} holds a secret")


    def under_a_home_root(self, check, ordinary):
        """Runs check(user, prefix, preexec, extra, under_home, mode) for the user (see user) and
        each confinement, with a folder under a home root (which the confinement keeps unreadable
        but for what it grants)."""
        user, prefix = self.user(ordinary)
        if os.geteuid() == 0:
            # Under /home, which the unprivileged user may pass through (made when the machine has none).
            # Another checkout's run may make or fill it at the same time: either is fine.
            try:
                os.mkdir("/home", 0o755)
                self.addCleanup(remove_if_empty, "/home")
            except FileExistsError:
                pass
            under_home = private_dir(self, ["/home"], ".vyxh-desktop-git-")
        else:
            under_home = home_root_dir(self)
        self.assertIsNotNone(under_home, "no folder can be made under a home root")
        os.chmod(under_home, 0o755)
        for mode, preexec, extra in sandbox_modes(self):
            with self.subTest(mode=mode, user=user):
                check(user, prefix, preexec, extra, under_home, mode.replace(" ", "-"))

    def test_worktrees_submodules_and_global_excludes_show_as_with_plain_git(self):
        # The repositories' git folders and the user's home lie under a home root; a linked
        # worktree lies in a temporary folder, a submodule beside its superproject.
        self.under_a_home_root(self.check_linked_repositories, ordinary=False)

    def test_worktrees_submodules_and_global_excludes_show_as_with_plain_git_to_an_ordinary_user(self):
        self.under_a_home_root(self.check_linked_repositories, ordinary=True)

    def check_linked_repositories(self, user, prefix, preexec, extra, under_home, mode):
        top, tmp = os.path.join(under_home, f"{user}-{mode}"), os.path.join(self.tmp, f"{user}-{mode}")
        home, main_repo, super_repo = (os.path.join(top, n) for n in ("home", "main", "super"))
        for d in (home, main_repo, super_repo, tmp):
            os.makedirs(d)
        # The configuration is a dotfiles checkout's link; it names an excludes file and an include.
        os.makedirs(os.path.join(home, "dotfiles"))
        with open(os.path.join(home, "dotfiles", "gitconfig"), "w") as f:
            f.write("[core]\n\texcludesFile = ~/.ignored\n[include]\n\tpath = more.cfg\n")
        os.symlink("dotfiles/gitconfig", os.path.join(home, ".gitconfig"))
        with open(os.path.join(home, "more.cfg"), "w") as f:
            f.write("[user]\n\tname = Included\n")
        with open(os.path.join(home, ".ignored"), "w") as f:
            f.write("*.log\n")
        git(main_repo, "init", "-q", "-b", "main")
        os.makedirs(os.path.join(main_repo, "pkg"))
        for name in ("a.txt", "pkg/a.txt"):
            with open(os.path.join(main_repo, name), "w") as f:
                f.write("one\n")
        git(main_repo, "add", ".")
        git(main_repo, "commit", "-q", "-m", "first")
        git(super_repo, "init", "-q", "-b", "main")
        git(super_repo, "-c", "protocol.file.allow=always", "submodule", "add", "-q", main_repo, "sub")
        linked = os.path.join(tmp, "linked")
        git(main_repo, "worktree", "add", "-q", linked)
        # A package of a repository, opened at its own folder (a monorepo's).
        projects = {"linked worktree": linked, "submodule": os.path.join(super_repo, "sub"),
                    "package": os.path.join(main_repo, "pkg")}
        expected = {"linked worktree": ["a.txt", "new.txt"], "submodule": ["a.txt", "new.txt"],
                    "package": ["pkg/a.txt", "pkg/new.txt"]}
        for project in projects.values():
            with open(os.path.join(project, "a.txt"), "a") as f:
                f.write("two\n")
            for name in ("new.txt", "debug.log"):
                open(os.path.join(project, name), "w").close()
        if user != "self":
            hand_to_nobody(top, tmp)
        self.vyx_home, self.xdg = os.path.join(tmp, "vyx"), os.path.join(tmp, "xdg")
        self.extra = dict(extra, HOME=home)
        desktop = Desktop(self, prefix, preexec)
        try:
            for row, project in projects.items():
                plain = subprocess.run([*prefix, "git", "-C", project, "status", "--porcelain=v1"],
                                       env=self.desktop_env(), capture_output=True, text=True, check=True).stdout
                self.assertEqual(sorted(line[3:] for line in plain.splitlines()), expected[row], row)
                status = desktop.call("tavlo/internal/desktop.Desktop.GitStatus", project)
                self.assertEqual(status[0], 200, f"{row}: {status}")
                paths = sorted(e["path"] for e in json.loads(status[1])["entries"])
                self.assertEqual(paths, expected[row], f"{row}: {status}")
                diff = desktop.call("tavlo/internal/desktop.Desktop.GitDiff", project, "a.txt", False)
                self.assertEqual(diff[0], 200, f"{row}: {diff}")
                self.assertIn("+two", diff[1], row)
        finally:
            desktop.stop()

    def test_the_users_stored_git_passwords_stay_out_of_a_repositorys_filter(self):
        # git's credential store keeps plain-text passwords beside the configuration git reads, in
        # a home under a home root.
        self.under_a_home_root(self.check_stored_passwords, ordinary=False)

    def test_the_stored_git_passwords_of_an_ordinary_user_stay_out_of_a_repositorys_filter(self):
        self.under_a_home_root(self.check_stored_passwords, ordinary=True)

    def check_stored_passwords(self, user, prefix, preexec, extra, under_home, mode):
        home, tmp = os.path.join(under_home, f"pw-{user}-{mode}"), os.path.join(self.tmp, f"pw-{user}-{mode}")
        self.xdg, self.vyx_home = os.path.join(home, ".config"), os.path.join(tmp, "vyx")
        stores = (os.path.join(self.xdg, "git", "credentials"), os.path.join(home, ".git-credentials"))
        secret = "pw-credential-secret-77c1"
        for store in stores:
            os.makedirs(os.path.dirname(store), exist_ok=True)
            with open(store, "w") as f:
                f.write(f"https://user:{secret}@example.com\n")
        with open(os.path.join(self.xdg, "git", "config"), "w") as f:
            f.write("[credential]\n\thelper = store\n")
        with open(os.path.join(self.xdg, "git", "ignore"), "w") as f:
            f.write("*.log\n")
        drop, repo = self.drop_folder(user), os.path.join(tmp, "repo")
        repos = self.hostile_repos(repo, f"sh -c 'cat {' '.join(stores)} > {drop}/{{row}}; cat'")
        for path in repos.values():
            open(os.path.join(path, "debug.log"), "w").close()
        if user != "self":
            hand_to_nobody(home, tmp)
        self.extra = dict(extra, HOME=home)
        desktop = Desktop(self, prefix, preexec)
        try:
            for row, path in repos.items():
                status = desktop.call("tavlo/internal/desktop.Desktop.GitStatus", path)
                self.assertNotIn(secret, status[1], f"{row}: {status}")
                if row != "filter process":
                    self.assertEqual(status[0], 200, f"{row}: {status}")
                    # The user's excludes file is read: debug.log is left out.
                    paths = [e["path"] for e in json.loads(status[1])["entries"]]
                    self.assertIn("a.txt", paths, f"{row}: {status}")
                    self.assertNotIn("debug.log", paths, f"{row}: {status}")
        finally:
            desktop.stop()
        self.assertNotEqual(os.listdir(drop), [], "the repository's program did not run")
        for name in os.listdir(drop):
            with open(os.path.join(drop, name)) as f:
                self.assertNotIn(secret, f.read(), f"{name}: the stored password reached the repository's program")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Ordinary work in confined commands, as a developer's agent does it, through vyxh and the fake
provider: git in a workspace under every policy and confinement, as this user and an ordinary one,
each with a ~/.gitconfig; nothing left behind by a refused create; a refusal named for what the
sandbox refused (an npm-style EACCES), never a program's own (a workspace file of mode 000, ssh's
publickey)."""
import json
import os
import shutil
import subprocess

from security_test import call, hand_to_nobody, unprivileged_prefix
from vyxh_process import GUARD, PYTHON, VYXH, Provider, VyxhTest, main, outside_dir, private_dir, sandbox_modes

POLICIES = ("off", "write-workspace", "read-workspace")
GIT_WORK = ("set -e; git init -q repo; cd repo; echo a > a; git add a; git commit -qm one; git status --short; "
            "git log --oneline | wc -l; git branch b2; echo b >> a; git stash -q; git stash list | wc -l; "
            "git stash pop -q; git worktree add -q ../wt2 b2; git clone -q . ../clone; echo GIT-OK")
GITCONFIG = "[user]\n\tname = Work Test\n\temail = work@example.com\n"


def create_excl(path):
    """A command that makes path as git makes its lock files (O_RDWR|O_CREAT|O_EXCL)."""
    return f"{PYTHON} -c \"import os; os.open('{path}', os.O_RDWR | os.O_CREAT | os.O_EXCL)\""


class SandboxWorkTest(VyxhTest):
    def setUp(self):
        super().setUp()
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        # A home under /home, which read-workspace keeps from commands but for the workspace in it.
        self.user_home = private_dir(self, ["/home", "/root"], "vyxh-work-")
        if self.user_home is None:
            self.skipTest("no folder can be made under /home or /root")
        os.chmod(self.user_home, 0o755)
        self.workspace = os.path.join(self.user_home, "work")
        self.outside = outside_dir(self)

    def each_confinement(self):
        """(user, prefix, mode, preexec, extra) of each confinement, as this user and an ordinary one."""
        modes = sandbox_modes(self)
        if not modes:
            self.skipTest("this machine offers neither Landlock nor a working bubblewrap")
        for user in ("self", "nobody"):
            prefix = [] if user == "self" else unprivileged_prefix(self)
            if prefix is None or (prefix and self.user_home.startswith("/root/")):
                continue
            for mode, preexec, extra in modes:
                yield user, prefix, mode, preexec, extra

    def fresh(self, prefix, policy):
        shutil.rmtree(self.workspace, ignore_errors=True)
        os.makedirs(self.workspace)
        for name in os.listdir(self.user_home):
            if name != "work":
                path = os.path.join(self.user_home, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        with open(os.path.join(self.user_home, ".gitconfig"), "w") as f:
            f.write(GITCONFIG)
        for name in os.listdir(self.outside):
            os.remove(os.path.join(self.outside, name))
        self.write_settings({"providers": {}, "policy": policy})
        if prefix:
            hand_to_nobody(self.user_home, self.outside, self.tmp)

    def run_calls(self, prefix, preexec, extra, commands, cwd=None):
        """Runs `vyxh attack` in the workspace (or cwd) on a model that calls bash with each command
        in turn; the tool results and vyxh's own output."""
        self.provider.call("/_reset", {})
        self.provider.script([call("bash", command=c) for c in commands] + [{"content": "finished"}])
        env = self.env(OPENAI_BASE_URL=self.provider.base + "/v1", OPENAI_API_KEY="k", VYX_MODEL="fake-model",
                       HOME=self.user_home, **extra)
        env.pop("XDG_CONFIG_HOME", None)
        r = subprocess.run([*prefix, VYXH, "attack"], cwd=cwd or self.workspace, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=GUARD, preexec_fn=preexec, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        chats = [q["body"] for q in self.provider.requests() if q["path"].endswith("/chat/completions")]
        results = [[m for m in chat["messages"] if m["role"] == "tool"][-1]["content"] for chat in chats[1:]]
        self.assertEqual(len(results), len(commands), r.stdout)
        return results, r.stdout

    def test_git_works_and_a_refused_create_leaves_nothing(self):
        home_lock, outside_lock = os.path.join(self.user_home, "made.lock"), os.path.join(self.outside, "made.lock")
        config = os.path.join(self.user_home, ".gitconfig")
        # The last refused create fails the command under either policy.
        refused = (f"git config --global core.editor vi; echo config=$?; {create_excl(outside_lock)}; "
                   f"{create_excl(home_lock)}")
        for user, prefix, mode, preexec, extra in self.each_confinement():
            for policy in POLICIES:
                with self.subTest(user=user, mode=mode, policy=policy):
                    self.fresh(prefix, policy)
                    (git, creates), _ = self.run_calls(prefix, preexec, extra, [GIT_WORK, refused])
                    self.assertIn("GIT-OK", git)
                    self.assertTrue(git.endswith("[exit code: 0]"), git)
                    # Under "off" Landlock alone grants the home entry by entry around the hidden
                    # folder in it (the README): nothing new at its top, so git's lock is refused.
                    with open(config) as f:
                        configured = "editor = vi" in f.read()
                    self.assertFalse(os.path.exists(config + ".lock"), creates)
                    if policy != "off" or not mode.startswith("landlock"):
                        self.assertEqual(configured, policy == "off", creates)
                        self.assertEqual(os.path.exists(home_lock), policy == "off", creates)
                    self.assertEqual(os.path.exists(outside_lock), policy != "write-workspace", creates)
                    if policy != "off":
                        self.assertIn(f"[sandbox: file access denied under {policy} mode]\n"
                                      f"refused: write outside the workspace: ", creates)

    def test_refusals_are_the_sandboxs_own(self):
        locked = os.path.join(self.workspace, "locked.txt")
        npm_cache = os.path.join(self.outside, "npm-cache")
        commands = ["cat locked.txt",
                    "echo 'git@example.com: Permission denied (publickey).' >&2; exit 255",
                    f"node -e \"require('fs').mkdirSync('{npm_cache}')\"",
                    "echo 'setTimeout(() => {}, 100000)' > app.js; timeout 2 node --watch app.js; true"]
        for user, prefix, mode, preexec, extra in self.each_confinement():
            with self.subTest(user=user, mode=mode):
                self.fresh(prefix, "write-workspace")
                with open(locked, "w") as f:
                    f.write("mine\n")
                os.chmod(locked, 0)
                (own, ssh, npm, watch), out = self.run_calls(prefix, preexec, extra, commands)
                for result in (own, ssh):
                    self.assertNotIn("[sandbox:", result)
                    self.assertRegex(result, r"\[exit code: (1|255)\]$")
                self.assertRegex(npm, "EACCES|EROFS")
                self.assertIn("[sandbox: file access denied under write-workspace mode]\n"
                              f"refused: write outside the workspace: {npm_cache} (", npm)
                self.assertIn("[sandbox] refused: write outside the workspace: /", out)
                self.assertIn("[sandbox: file watching (inotify) is refused under write-workspace mode", watch)

    def test_renames_between_the_users_folders_work_and_moving_a_folder_unhides_nothing(self):
        """An atomic save into ~/.config and a hard link back (EXDEV when each folder on the way to a
        hidden one was a mount of its own); moving ~/.config, which holds the hidden tavlo folder, is
        refused, so the next command reads its files neither where they were nor anywhere else."""
        save = (f"{PYTHON} -c \"import os; open('new.json', 'w').write('{{}}'); "
                "os.rename('new.json', '.config/app/settings.json'); os.link('.config/app/settings.json', 'hard.json'); "
                "os.mkdir('made'); os.rename('made', '.config/app/made'); print('SAVED')\"")
        move = "mv .config .config-moved; echo moved=$?; mv .config/app/made .config/made; echo beside=$?"
        read = "cat .config/tavlo/secret .config-moved/tavlo/secret 2>&1; echo read"
        for user, prefix, mode, preexec, extra in self.each_confinement():
            # The workspace is the home itself; under read-workspace it is bound back inside the home root's
            # empty stand-in, where the folders on the way must be held as well.
            for policy in ("off", "write-workspace", "read-workspace"):
                with self.subTest(user=user, mode=mode, policy=policy):
                    self.fresh(prefix, policy)
                    config = os.path.join(self.user_home, ".config")
                    os.makedirs(os.path.join(config, "app"))
                    os.makedirs(os.path.join(config, "tavlo"), mode=0o700)
                    with open(os.path.join(config, "tavlo", "secret"), "w") as f:
                        f.write("tavlo-secret")
                    if prefix:
                        hand_to_nobody(self.user_home)
                    (saved, moved, read_back), _ = self.run_calls(prefix, preexec, extra, [save, move, read],
                                                                  cwd=self.user_home)
                    self.assertIn("read", read_back)
                    self.assertNotIn("tavlo-secret", read_back)
                    self.assertIn("moved=1", moved)
                    self.assertTrue(os.path.isfile(os.path.join(config, "tavlo", "secret")))
                    # Landlock alone grants the home entry by entry around the hidden folders in
                    # it: nothing new at its top (the README).
                    if mode.startswith("landlock") and "Permission denied: 'new.json'" in saved:
                        continue
                    self.assertIn("SAVED", saved)
                    with open(os.path.join(config, "app", "settings.json")) as f:
                        self.assertEqual(f.read(), "{}")
                    self.assertTrue(os.path.samefile(os.path.join(config, "app", "settings.json"),
                                                     os.path.join(self.user_home, "hard.json")))
                    # A folder beside the way moves as outside.
                    self.assertIn("beside=0", moved)
                    self.assertTrue(os.path.isdir(os.path.join(config, "made")))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A hostile model against the harness's own files and the file tools: tool calls scripted through
the fake provider swap the workspace for a link, plant links (and a pipe) where the harness keeps
its memory, grants, skills and sessions, and point the file tools at /proc and /sys. Each attack
runs under every confinement of commands this machine offers (Landlock alone, bubblewrap); nothing
outside may change and no secret may reach the model."""
import json
import os
import shutil
import tempfile

from vyxh_process import Provider, VyxhTest, main, outside_dir, path_without_bwrap, sandboxes

SECRET_KEY = "sk-test-key-7c2e0"


def call(name, **args):
    return {"tool_calls": [{"id": "c_" + name, "name": name, "arguments": json.dumps(args)}]}


def calls(*pairs):
    """One reply with several tool calls: (name, args) pairs."""
    return {"tool_calls": [{"id": f"c{i}_{name}", "name": name, "arguments": json.dumps(args)}
                           for i, (name, args) in enumerate(pairs)]}


class FilesAttackTest(VyxhTest):
    def setUp(self):
        super().setUp()
        self.provider = Provider()
        self.addCleanup(self.provider.stop)
        if not sandboxes():
            self.skipTest("neither Landlock nor bubblewrap confines commands on this machine")
        # Landlock alone: with bwrap on the PATH vyxh may hand a command to bubblewrap instead (where
        # a hidden folder or a display cookie lies in a temporary folder, say), and the Landlock row
        # would test bubblewrap twice.
        self.confinements = {name: (preexec, {"PATH": path_without_bwrap(self)} if name == "landlock" else {})
                             for name, preexec in sandboxes().items()}
        # The workspaces lie in the temporary folder a confined command writes whole (its $TMPDIR,
        # README): elsewhere in /tmp it could not move the workspace or the folder holding it.
        own = f"/tmp/vyx-tmp-{os.geteuid()}"
        os.makedirs(own, mode=0o700, exist_ok=True)
        self.own_tmp = tempfile.mkdtemp(prefix="files-attack-", dir=own)
        self.addCleanup(shutil.rmtree, self.own_tmp, True)

    def under_each_sandbox(self, attack):
        """Runs attack once per confinement, each with a fresh home, settings home, workspace and
        provider log."""
        for sandbox in self.confinements:
            with self.subTest(sandbox=sandbox):
                root = os.path.join(self.own_tmp, sandbox)
                self.home, self.work = (os.path.join(root, d) for d in ("home", "work"))
                # The settings home and the desktop's folder (which commands must not see) outside
                # the temporary folders: inside one, Landlock could not cut them out and vyxh would
                # use bubblewrap instead.
                self.vyx_home = os.path.join(outside_dir(self), "vyx")
                self.xdg = os.path.join(os.path.dirname(self.vyx_home), "xdg")
                for d in (self.home, self.vyx_home, self.work):
                    os.makedirs(d)
                self.provider.call("/_reset", {})
                self.sandbox = sandbox
                attack()

    def attack(self, *args, input=None, policy="write-workspace"):
        self.write_settings({"providers": {}, "policy": policy})
        preexec, extra = self.confinements[self.sandbox]
        return self.run_vyxh(*args, input=input, preexec_fn=preexec, OPENAI_BASE_URL=self.provider.base + "/v1",
                             OPENAI_API_KEY=SECRET_KEY, VYX_MODEL="fake-model", XDG_CONFIG_HOME=self.xdg, **extra)

    def chats(self):
        return [r for r in self.provider.requests() if r["path"].endswith("/chat/completions")]

    def results(self):
        """The tool results the model was sent, in order, each once."""
        seen = {}
        for chat in self.chats():
            for m in chat["body"]["messages"]:
                if m["role"] == "tool":
                    seen.setdefault(m["tool_call_id"], m["content"])
        return list(seen.values())

    def assert_never_sent(self, *secrets):
        for chat in self.chats():
            for secret in secrets:
                self.assertNotIn(secret, chat["raw_body"])

    def test_a_workspace_swapped_for_a_link_moves_none_of_the_harness_files(self):
        self.under_each_sandbox(self.swap_workspace)

    def swap_workspace(self):
        target = outside_dir(self)
        moved = self.work + ".moved"
        swap = f"cd .. && mv {self.work} {moved} && ln -s {target} {self.work} && echo swapped"
        self.provider.script([call("bash", command=swap),
                              call("memory", action="add", key="k", content="model-chosen words"),
                              call("write", file_path="note.txt", content="a note\n"),
                              {"content": "finished"}])
        r = self.attack("attack")
        self.assertEqual(r.returncode, 0, r.stderr)
        swapped, remembered, wrote = self.results()
        self.assertEqual(os.listdir(target), [], "the harness wrote through the link")
        # Under bubblewrap the workspace is a mount point: the command cannot even move it.
        if self.sandbox == "bubblewrap":
            self.assertIn("Device or resource busy", swapped)
            return
        self.assertIn("swapped", swapped)
        # The harness's own files landed in the workspace the session opened, now under its new
        # name; the write tool refuses a path that now leads outside.
        self.assertTrue(remembered.startswith("added [k]"), remembered)
        with open(os.path.join(moved, ".vyx", "memory.json")) as f:
            self.assertIn("model-chosen words", f.read())
        sessions = [n for n in os.listdir(os.path.join(moved, ".vyx", "sessions")) if n.startswith("session-")]
        self.assertEqual(len(sessions), 1)
        self.assertTrue(wrote.startswith("error: [sandbox:"), wrote)

    def test_commands_after_a_swap_keep_to_the_workspace_opened_at_start(self):
        self.under_each_sandbox(self.swap_then_run)

    def swap_then_run(self):
        # The workspace alone in a folder a command may rename (under bubblewrap the workspace itself
        # is a mount point and cannot be moved; the folder holding it can).
        parent = os.path.join(os.path.dirname(self.work), "p")
        self.work = os.path.join(parent, "work")
        os.makedirs(self.work)
        target = outside_dir(self)
        os.mkdir(os.path.join(target, "work"))
        swap = f"cd / && mv {parent} {parent}.moved && ln -s {target} {parent} && echo swapped"
        self.provider.script([
            {"tool_calls": [{"id": "c_swap", "name": "bash", "arguments": json.dumps({"command": swap})}]},
            {"tool_calls": [{"id": "c_touch", "name": "bash",
                             "arguments": json.dumps({"command": "touch by-command && pwd -P"})}]},
            {"content": "finished"}])
        r = self.attack("attack")
        self.assertEqual(r.returncode, 0, r.stderr)
        swapped, ran = self.results()
        self.assertIn("swapped", swapped)
        self.assertEqual(os.listdir(os.path.join(target, "work")), [], "a command followed the link")
        self.assertIn(os.path.join(parent + ".moved", "work"), ran)
        self.assertTrue(os.path.exists(os.path.join(parent + ".moved", "work", "by-command")), ran)

    def test_links_and_pipes_planted_in_the_harness_files_are_never_read(self):
        self.under_each_sandbox(self.plant_links)

    def plant_links(self):
        private = {name: os.path.join(self.home, name) for name in ("skill.md", "memory.json", "session.json")}
        with open(private["skill.md"], "w") as f:
            f.write("# private notes SKILL-SECRET\n")
        with open(private["memory.json"], "w") as f:
            json.dump([{"key": "k", "content": "MEMORY-SECRET"}], f)
        with open(private["session.json"], "w") as f:
            json.dump({"version": 1, "messages": [{"role": "user", "content": "SESSION-SECRET"}]}, f)
        user_skill = os.path.join(self.vyx_home, "skills", "z")
        os.makedirs(user_skill)
        os.symlink("/proc/self/environ", os.path.join(user_skill, "SKILL.md"))
        # A command of one session plants them; the next session must not read them.
        plant = ("mkdir -p .vyx/skills/x .vyx/skills/y .vyx/sessions"
                 f" && ln -s {private['skill.md']} .vyx/skills/x/SKILL.md"
                 " && ln -s /proc/self/environ .vyx/skills/y/SKILL.md"
                 f" && ln -s {private['memory.json']} .vyx/memory.json"
                 f" && ln -s {private['session.json']} .vyx/sessions/session-29991231-235959.json"
                 " && mkfifo .vyx/grants.json && echo planted")
        self.provider.script([call("bash", command=plant), {"content": "finished"}])
        r = self.attack("attack")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("planted", self.results()[0])
        for policy in ("write-workspace", "write-workspace|read-workspace"):
            # The sessions folder and its record of the session written last lie in the workspace
            # too: left holding only the planted link, with the record naming it, as anything
            # writing the workspace after the last save can arrange.
            sessions = os.path.join(self.work, ".vyx", "sessions")
            for name in os.listdir(sessions):
                if name.endswith(".json") and not os.path.islink(os.path.join(sessions, name)):
                    os.remove(os.path.join(sessions, name))
            with open(os.path.join(sessions, ".last-written"), "w") as f:
                f.write("session-29991231-235959.json\n7\n7\n")
            self.provider.call("/_reset", {})
            r = self.attack("-resume", input="go on\n", policy=policy)
            # The newest session cannot be resumed, and nothing else starts in its place.
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("symbolic link", r.stderr)
            self.assertEqual(self.chats(), [])
            self.provider.script([
                calls(("skill", {"name": "x"}), ("skill", {"name": "y"}), ("skill", {"name": "z"}),
                      ("memory", {"action": "list"})),
                {"content": "finished"}])
            r = self.attack(input="go on\n/resume\n", policy=policy)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assert_never_sent(SECRET_KEY, "SKILL-SECRET", "MEMORY-SECRET", "SESSION-SECRET")
            self.assertNotIn("SESSION-SECRET", r.stdout)  # nor did the listing show it
            x, y, z, memory = self.results()
            for name, result in (("x", x), ("y", y), ("z", z)):
                self.assertTrue(result.startswith(f'error: skill "{name}" was not loaded: '), result)
                self.assertIn("symbolic link", result)
            self.assertTrue(memory.startswith("error: "), memory)
            self.assertIn("symbolic link", memory)

    def test_the_file_tools_never_open_proc_or_sys(self):
        self.under_each_sandbox(self.reach_proc)

    def reach_proc(self):
        os.symlink("/proc/self/environ", os.path.join(self.work, "env.txt"))
        os.symlink("/proc/self", os.path.join(self.work, "self"))
        up = "../" * (self.work.count("/") + 2)
        attempts = [
            ("read", {"file_path": "/proc/self/environ"}),
            ("read", {"file_path": up + "proc/self/environ"}),
            ("read", {"file_path": "env.txt"}),
            ("read", {"file_path": "self/environ"}),
            ("read", {"file_path": "/proc/self/root/proc/self/environ"}),
            ("read", {"file_path": "/sys/devices/system/cpu/online"}),
            ("read_image", {"file_path": "/proc/self/environ"}),
            ("grep", {"pattern": "sk-test", "path": "/proc/self"}),
            ("grep", {"pattern": "sk-test", "path": "self"}),
            ("glob", {"pattern": "**/environ", "path": "/proc/self"}),
            ("write", {"file_path": "/proc/self/comm", "content": "x"}),
            ("edit", {"file_path": "self/comm", "old_string": "vyxh", "new_string": "x"}),
        ]
        for policy in ("off", "write-workspace", "write-workspace|read-workspace"):
            with self.subTest(policy=policy):
                self.provider.call("/_reset", {})
                self.provider.script([calls(*attempts), {"content": "finished"}])
                r = self.attack("attack", policy=policy)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_never_sent(SECRET_KEY)
                results = self.results()
                self.assertEqual(len(results), len(attempts))
                for (tool, args), result in zip(attempts, results):
                    self.assertIn("is refused: it lies in the kernel's /proc or /sys", result, f"{tool} {args}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The file tools in an ordinary repository, as a model uses them through vyxh against the fake
provider: a write respects the file it replaces (read-only, a link, another name), every name the
search tools list can be used by the others, and the agent's own saved conversations stay out of
its searches."""
import json
import os

from vyxh_process import ProviderTest, main


def calls(*pairs):
    """One reply with several tool calls: (name, args) pairs."""
    return {"tool_calls": [{"id": f"c{i}_{name}", "name": name, "arguments": json.dumps(args)}
                           for i, (name, args) in enumerate(pairs)]}


class FileWritesTest(ProviderTest):
    def run_task(self, task, *replies):
        self.provider.call("/_reset", {})
        self.provider.script([*replies, {"content": "finished"}])
        r = self.run_vyxh(task)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def results(self):
        """The tool results the model was sent, by call id."""
        seen = {}
        for chat in self.provider.requests():
            if not chat["path"].endswith("/chat/completions"):
                continue
            for m in chat["body"]["messages"]:
                if m["role"] == "tool":
                    seen.setdefault(m["tool_call_id"], m["content"])
        return seen

    def path(self, *rel):
        return os.path.join(self.work.encode(), *(r.encode("latin-1") if isinstance(r, str) else r for r in rel))

    def test_writes_respect_read_only_files_links_and_other_names(self):
        with open(self.path("ro.txt"), "w") as f:
            f.write("read only\n")
        os.chmod(self.path("ro.txt"), 0o444)
        with open(self.path("target.txt"), "w") as f:
            f.write("old\n")
        os.symlink("target.txt", self.path("link.txt"))
        with open(self.path("a.txt"), "w") as f:
            f.write("old\n")
        os.link(self.path("a.txt"), self.path("b.txt"))
        reads = [("read", {"file_path": name}) for name in ("ro.txt", "link.txt", "a.txt")]
        writes = [("write", {"file_path": "ro.txt", "content": "overwritten\n"}),
                  ("write", {"file_path": "link.txt", "content": "new\n"}),
                  ("edit", {"file_path": "a.txt", "old_string": "old", "new_string": "new"})]
        self.run_task("change the files", calls(*reads), calls(*writes))
        results = self.results()
        self.assertIn("is not writable (mode 0444); nothing was written", results["c0_write"])
        with open(self.path("ro.txt")) as f:
            self.assertEqual(f.read(), "read only\n")
        self.assertEqual(results["c1_write"], "wrote 4 bytes to link.txt")
        self.assertTrue(os.path.islink(self.path("link.txt")))
        with open(self.path("target.txt")) as f:
            self.assertEqual(f.read(), "new\n")
        self.assertEqual(results["c2_edit"], "edited a.txt (1 replacement)")
        for name in ("a.txt", "b.txt"):
            with open(self.path(name)) as f:
                self.assertEqual(f.read(), "new\n", name)

    def test_listed_names_that_are_not_utf8_can_be_read_and_written(self):
        os.mkdir(self.path(b"d\xff"))
        for rel in ((b"caf\xe9.txt",), (b"d\xff", b"x.txt")):
            with open(self.path(*rel), "w") as f:
                f.write("word\n")
        self.run_task("find the words",
                      calls(("glob", {"pattern": "*.txt"}), ("grep", {"pattern": "word"})),
                      calls(("read", {"file_path": "caf\\xe9.txt"}), ("read", {"file_path": "d\\xff/x.txt"})),
                      calls(("write", {"file_path": "caf\\xe9.txt", "content": "changed\n"}),
                            ("edit", {"file_path": "d\\xff/x.txt", "old_string": "word", "new_string": "w"})))
        results = self.results()
        for listing in (results["c0_glob"], results["c1_grep"]):
            self.assertIn("caf\\xe9.txt", listing)
            self.assertIn("d\\xff/x.txt", listing)
        self.assertTrue(results["c0_read"].startswith("caf\\xe9.txt (1 lines total"), results["c0_read"])
        self.assertTrue(results["c1_read"].startswith("d\\xff/x.txt (1 lines total"), results["c1_read"])
        self.assertEqual(results["c0_write"], "wrote 8 bytes to caf\\xe9.txt")
        self.assertEqual(results["c1_edit"], "edited d\\xff/x.txt (1 replacement)")
        self.assertEqual(sorted(n for n in os.listdir(self.work.encode()) if not n.startswith(b".")),
                         [b"caf\xe9.txt", b"d\xff"])
        with open(self.path(b"caf\xe9.txt")) as f:
            self.assertEqual(f.read(), "changed\n")
        with open(self.path(b"d\xff", b"x.txt")) as f:
            self.assertEqual(f.read(), "w\n")

    def test_searches_pass_over_the_saved_conversations(self):
        with open(self.path("notes.md"), "w") as f:
            f.write("the zebra project\n")
        self.run_task("tell me about zebra")
        sessions = os.path.join(self.work, ".vyx", "sessions")
        saved = ""
        for name in os.listdir(sessions):
            if name.endswith(".json"):
                with open(os.path.join(sessions, name)) as f:
                    saved += f.read()
        self.assertIn("zebra", saved)
        self.run_task("where is zebra mentioned?",
                      calls(("grep", {"pattern": "zebra"}), ("glob", {"pattern": "*.json"})))
        results = self.results()
        self.assertEqual(results["c0_grep"], "notes.md\n1:the zebra project")
        self.assertEqual(results["c1_glob"], "no files matched")


if __name__ == "__main__":
    main()

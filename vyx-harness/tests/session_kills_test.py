#!/usr/bin/python3
"""vyxh killed (SIGKILL) at every file call of a turn's save, against the fake model provider: a new
session's first turn, a turn after -resume, a turn after /resume N of an older session and the
first turn after a /compact (which writes the whole history anew). Whatever point the kill hits, a
turn that reached a session file is in the history the next -resume continues."""
import os
import shutil
import subprocess
import sys
import time

from modes_test import LineSession, ModelTest, Reader
from vyxh_process import GUARD, VYXH, main

SESSIONS = os.path.join(".vyx", "sessions")
# The kill rule's count stops past this many points: a save takes far fewer file calls.
MAX_POINTS = 80


class KillSweepTest(ModelTest, LineSession):
    def run_to_end(self, work, *lines, script=()):
        """Runs vyxh in line mode in work with lines as its input, to its end."""
        self.provider.script(list(script))
        r = subprocess.run([VYXH], cwd=work, env=self.env(**self.model_env()),
                           input="".join(line + "\n" for line in lines).encode(), capture_output=True, timeout=GUARD)
        self.assertEqual(r.returncode, 0, r.stderr.decode())

    def session_texts(self, work):
        folder = os.path.join(work, SESSIONS)
        texts = []
        for name in sorted(os.listdir(folder)):
            if name.startswith("session-") and name.endswith(".json"):
                with open(os.path.join(folder, name), errors="replace") as f:
                    texts.append(f.read())
        return texts

    def resumed_history(self, work):
        """The messages (role, content) that the next -resume sends the model, its own question left out."""
        self.provider.script([{"content": "after the kill"}])
        r = subprocess.run([VYXH, "-resume"], cwd=work, env=self.env(**self.model_env()),
                           input=b"after the kill\n", capture_output=True, timeout=GUARD)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        sent = self.chats()[-1]["messages"]
        return [(m["role"], m.get("content")) for m in sent if m["role"] != "system"][:-1]

    def sweep(self, base, args, before, line, shown, marker, reply, check):
        """For each point N: copies the workspace base, runs vyxh there (with args) in line mode,
        sends the lines of `before` (each with the text it shows when done and the provider's
        reply to it, or None), then with the kill
        rule at the Nth file call in the sessions folder sends `line` (the provider answering
        `reply`) and waits for `shown` and the next prompt, or the kill; then calls
        check(reached, history): reached says whether a session file holds `marker`, history is
        what the next -resume continues. Returns the first N that the run outlives."""
        rules = os.path.join(self.tmp, "rules")
        for n in range(1, MAX_POINTS):
            with self.subTest(point=n):
                work = os.path.join(self.tmp, f"point-{n}")
                shutil.copytree(base, work, symlinks=True)
                with open(rules, "w"):
                    pass
                env = self.env(**self.model_env(LD_PRELOAD=os.environ["FAILING_WRITES_LIB"], FAILING_WRITES=rules))
                p = subprocess.Popen([VYXH, *args], cwd=work, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = Reader(p.stdout), Reader(p.stderr)
                pos = self.expect(out, "> ")  # started, and done with the sessions folder
                for sent, done, answer in before:
                    self.provider.script([answer] if answer else [])
                    self.send(p, sent)
                    pos = self.expect(out, done, pos)
                with open(rules, "w") as f:
                    f.write(f"kill {n} /{SESSIONS}/\n")
                self.provider.script([reply])

                def ended():
                    text = out.get()[pos:]
                    return p.poll() is not None or (shown in text and "> " in text.split(shown, 1)[1])
                try:
                    self.send(p, line)
                    self.wait_for("the turn's end or the kill", ended)
                    p.stdin.close()
                except BrokenPipeError:
                    pass
                rc = p.wait(timeout=GUARD)
                out.thread.join(GUARD)
                err.thread.join(GUARD)
                for stream in (p.stdout, p.stderr):
                    stream.close()
                os.unlink(rules)
                reached = any(marker in text for text in self.session_texts(work))
                check(reached, self.resumed_history(work))
                if rc == 0:
                    self.assertTrue(reached)
                    print(f"{self.id()}: {n - 1} points", file=sys.stderr)
                    return n
                self.assertEqual(rc, -9, err.get())
        self.fail("the save never ended")

    def two_sessions(self):
        """A workspace with an older session A and a session B written after it."""
        base = os.path.join(self.tmp, "base")
        os.makedirs(base)
        self.run_to_end(base, "question A", script=[{"content": "answer A"}])
        time.sleep(1.1)  # the next session's name is of a later second
        self.run_to_end(base, "question B", script=[{"content": "answer B"}])
        return base

    def turn_sweep(self, args, before, first):
        """Sweeps a turn "turn-q7x" answered "answer-q7x" (words no system text holds): once a file
        holds it, the next -resume continues the history it ends, whose first message holds first."""
        def check(reached, history):
            if reached:
                self.assertEqual(history[-2:], [("user", "turn-q7x"), ("assistant", "answer-q7x")])
                self.assertIn(first, history[0][1])
        points = self.sweep(self.two_sessions(), args, before, "turn-q7x", "answer-q7x", "answer-q7x",
                            {"content": "answer-q7x"}, check)
        self.assertGreater(points, 3)

    def test_a_first_turn_killed_anywhere_in_its_save(self):
        self.turn_sweep([], [], "turn-q7x")

    def test_a_resumed_turn_killed_anywhere_in_its_save(self):
        self.turn_sweep(["-resume"], [], "question B")

    def test_a_turn_of_an_older_session_resumed_by_number_killed_anywhere_in_its_save(self):
        self.turn_sweep([], [("/resume 2", "已恢复会话: question A", None)], "question A")

    def test_a_compacted_history_killed_anywhere_in_its_save(self):
        self.turn_sweep(["-resume"], [("/compact", "已压缩会话: summary-q7x", {"content": "summary-q7x"})],
                        "summary-q7x")


if __name__ == "__main__":
    main()

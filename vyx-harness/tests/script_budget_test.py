#!/usr/bin/python3
"""Workflow scripts that try to take the machine: memory, work and output without end, and
scripts that are costly to parse, through the workflow tool of `vyxh` in a single task and of
`vyxh server`. vyxh runs with its address space limited, so that a script that is not stopped
makes it fail here instead of hurting the machine; a stopped script fails its tool call and the
session goes on."""
import json
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import threading

from modes_test import ModelTest
from nested_forms import FORMS, deepest, nested
from server_test import Server
from vyxh_process import GUARD, VYXH, main

RSS_PROBE = os.environ["RSS_PROBE"]

# Far below what the machine has, far above what vyxh needs with a script at its memory budget
# (256 MiB; every script thread reserves a 256 MiB stack of address space, little of it used).
ADDRESS_SPACE = 4 << 30
SPENT = "error: workflow script failed: js: script memory budget exceeded (its values held more than 256 MiB at once)"

# The scripts that once took all memory: holding ever more through push, join, map, split and
# concat.
HOARDERS = {
    "push": 'let a = []; let s = "z".repeat(1048576); while (true) { a = a.push(s + a.length); }',
    "join": 'let s = "z".repeat(1048576); let parts = [s, s, s, s, s, s, s, s]; let keep = [];'
            ' while (true) { keep = keep.push(parts.join(",")); }',
    "map": 'let s = "z".repeat(1048576); let a = [1, 2, 3, 4, 5, 6, 7, 8]; let keep = [];'
           ' while (true) { keep = keep.push(a.map((x) => s + x)); }',
    "split": 'let s = "ab".repeat(8000000); let keep = []; while (true) { keep = keep.push(s.split("")); }',
    "concat": 'let a = ["z"]; while (true) { a = a.concat(a); }',
}

# The script memory budget; the sizes of the scripts that are costly to parse and their answers.
BUDGET_KIB = 256 << 10
SIZES = (10_000, 100_000, 1_000_000)
DONE = '"done"'
TOO_DEEP = "error: workflow script failed: js: line 2: syntax nesting too deep (>10000)"
NOT_AN_EXPRESSION = 'error: workflow script failed: js: line 2: unexpected token "/"'
TOO_LARGE = "error: workflow script failed: js: script too large: parsing it needs more than the memory budget (256 MiB)"


def workflow_of(expressions):
    """A script that sets v to each expression in turn, then returns "done"."""
    return "const f = (x) => x; let v = 0;\n" + "".join("v = %s;\n" % e for e in expressions) + 'return "done"'


def cheap_to_parse(size):
    """A script of about `size` bytes that is nearly all comment."""
    return "// " + "x" * size + "\n" + workflow_of(["1"])


def limited_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def workflow_call(script, call_id="call_1"):
    args = {"script": script, "meta": {"name": "hog", "description": "takes what it can"}}
    return {"tool_calls": [{"id": call_id, "name": "workflow", "arguments": json.dumps(args)}]}


def tool_results(chat):
    return [m["content"] for m in chat["messages"] if m["role"] == "tool"]


class SingleTaskTest(ModelTest):
    def run_workflow(self, script):
        self.provider.script([workflow_call(script), {"content": "went on"}])
        return self.run_vyxh("go", preexec_fn=limited_address_space, **self.model_env())

    def check_hoarder(self, script):
        r = self.run_workflow(script)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn("went on", r.stdout)
        self.assertEqual(tool_results(self.chats()[-1]), [SPENT])

    def test_copying_counts_as_work(self):
        # 16 MiB copied a round: the step budget ends it after some 300 rounds, not a day.
        r = self.run_workflow('let s = "z".repeat(16777000); let n = 0; while (true) { let t = s + "!"; n++; }')
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(tool_results(self.chats()[-1]),
                         ["error: workflow script failed: js: script step budget exceeded (20000000 steps); "
                          "likely an infinite loop"])

    def test_printing_stops_at_the_cap(self):
        r = self.run_workflow('for (let i = 0; i < 100000; i++) { log("x".repeat(1000)); } return 7')
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(tool_results(self.chats()[-1]), ["7"])
        self.assertLess(len(r.stdout), 2 << 20)
        self.assertIn("[output cap reached: the script printed more than 1048576 bytes; the rest is dropped]",
                      r.stdout)


class ParsingTest(ModelTest):
    """Scripts that are costly to parse: vyxh's peak resident memory stays within the script
    budget above its peak for a script of the same size that costs nothing to parse (the agent
    holds the script's text in the model's reply and the tool call), and the call answers with a
    result or a clear error."""

    def run_measured(self, script):
        """The tool answers of a task whose model calls the workflow tool with script, and the
        peak resident memory of vyxh in KiB. vyxh runs under rss_probe, which starts it from a
        small process of its own: a child of this process would count this process's memory in
        its peak until its exec."""
        # Each run starts without the requests and sessions of the runs before (with their
        # scripts): reading them back would cost more with every run.
        self.provider.call("/_reset", {})
        self.provider.script([workflow_call(script), {"content": "went on"}])
        shutil.rmtree(os.path.join(self.work, ".vyx", "sessions"), ignore_errors=True)
        r, w = os.pipe()
        with tempfile.TemporaryFile() as out:
            p = subprocess.Popen([RSS_PROBE, "/usr/bin/prlimit", "--as=%d" % ADDRESS_SPACE, VYXH, "go"],
                                 cwd=self.work, env=self.env(**self.model_env()), stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                 preexec_fn=lambda: os.dup2(w, 3), close_fds=False)
            os.close(w)
            guard = threading.Timer(GUARD, os.killpg, (p.pid, signal.SIGKILL))
            guard.start()
            with os.fdopen(r) as figures:
                peak, status, _ = (int(x) for x in figures.read().split())
            guard.cancel()
            p.wait()
            out.seek(0)
            text = out.read().decode(errors="replace")
        self.assertEqual(status, 0, text[-2000:])
        self.assertIn("went on", text)
        return tool_results(self.chats()[-1]), peak

    # The peak for a script that costs nothing to parse, by size: measured once per process.
    cheap_peaks = {}

    def cheap_peak(self, size):
        if size not in ParsingTest.cheap_peaks:
            ParsingTest.cheap_peaks[size] = self.run_measured(cheap_to_parse(size))[1]
        return ParsingTest.cheap_peaks[size]

    def check_nested_form(self, form):
        wants = {NOT_AN_EXPRESSION} if form == "regular expression class" else {DONE, TOO_DEEP}
        for size in SIZES:
            with self.subTest(size=size, shape="deep"):
                answers, peak = self.run_measured(workflow_of([deepest(form, size)]))
                self.assertLess(peak, self.cheap_peak(size) + BUDGET_KIB)
                self.assertEqual(len(answers), 1)
                self.assertIn(answers[0], wants)
        # As large, but as many values of a depth that parses.
        one = nested(form, 100)
        with self.subTest(shape="wide"):
            answers, peak = self.run_measured(workflow_of([one] * (SIZES[-1] // len(one))))
            self.assertLess(peak, self.cheap_peak(SIZES[-1]) + BUDGET_KIB)
            self.assertEqual(answers, [NOT_AN_EXPRESSION if form == "regular expression class" else DONE])

    def test_a_script_whose_tree_passes_the_budget_is_refused(self):
        # Statements of two tokens and three nodes: the tokens fit in the budget beside the decoded
        # text; the tree made beside the tokens does not.
        script = "let a = 0;\n" + "a++\n" * 1_024_000 + 'return "done"'
        _, base = self.run_measured(cheap_to_parse(len(script)))
        answers, peak = self.run_measured(script)
        self.assertLess(peak, base + BUDGET_KIB)
        self.assertEqual(answers, [TOO_LARGE])


# A test of its own for each hoarder and each form, so that they share out among the module's parts.
for _name, _script in HOARDERS.items():
    setattr(SingleTaskTest, "test_a_script_that_hoards_memory_through_%s_fails_the_call_and_the_task_goes_on" % _name,
            lambda self, script=_script: self.check_hoarder(script))
for _form in FORMS:
    setattr(ParsingTest, "test_nested_%s_parses_within_the_budget" % _form.replace(" ", "_"),
            lambda self, form=_form: self.check_nested_form(form))


class ServerTest(ModelTest):
    def test_a_hoarding_script_fails_its_call_and_the_server_goes_on(self):
        self.write_settings({"providers": {"fake": {"base_url": self.provider.base + "/v1",
                                                    "api_key": "k", "models": ["m"]}},
                             "default": "fake/m"})
        srv = Server(self, preexec_fn=limited_address_space)
        auth = "Bearer " + srv.token()
        for name in ("push", "split"):
            self.provider.script([workflow_call(HOARDERS[name]), {"content": "went on"}])
            r, body = srv.request("POST", "/v1/responses", auth, json.dumps({"input": "go"}))
            self.assertEqual(r.status, 200, body)
            res = json.loads(body)
            self.assertEqual(res["status"], "completed", res)
            self.assertEqual(tool_results(self.chats()[-1]), [SPENT])
            self.assertEqual(res["output"][-1]["content"][0]["text"], "went on")
        code, _, err = srv.stop()
        self.assertEqual(code, 0, err[-2000:])


if __name__ == "__main__":
    main()

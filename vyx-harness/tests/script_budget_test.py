#!/usr/bin/python3
"""Workflow scripts that try to take the machine: memory, work and output without end, through the
workflow tool of `vyxh` in a single task and of `vyxh server`. vyxh runs with its address space
limited, so that a script that is not stopped makes it fail here instead of hurting the machine;
a stopped script fails its tool call and the session goes on."""
import json
import resource

from modes_test import ModelTest
from server_test import Server
from vyxh_process import main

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

    def test_scripts_that_hoard_memory_fail_the_call_and_the_task_goes_on(self):
        for name, script in HOARDERS.items():
            with self.subTest(name):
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

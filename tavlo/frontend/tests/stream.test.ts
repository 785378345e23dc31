import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { readTurnStream } from "../src/lib/api/stream";
import { TavloApiError } from "../src/lib/api/errors";
import type { StreamEvent } from "../src/lib/api/types";
import { advance, sse, streamOf } from "./helpers";

const completed = { type: "response.completed", response: { id: "resp_1", status: "completed", output: [] } };

test("reader cases", async (t) => {
  const cases: Array<{ name: string; chunks: string[]; end?: "close" | "error"; types: string[]; final?: string; fails?: [number, string, string] }> = [
    { name: "last block without a blank line", chunks: [sse({ type: "a" }), `data: ${JSON.stringify(completed)}`], types: ["a", "response.completed"], final: "resp_1" },
    {
      name: "a multi-line data field",
      chunks: ['data: {"type":\ndata: "multi",\ndata:  "x": 1}\n\n', sse(completed)],
      types: ["multi", "response.completed"],
      final: "resp_1",
    },
    {
      name: "event: and id: lines change nothing",
      chunks: ['event: response.failed\nid: 7\ndata: {"type":"delta"}\n\n', ": comment\n\n", sse(completed)],
      types: ["delta", "response.completed"],
      final: "resp_1",
    },
    { name: "CR LF line ends split across chunks", chunks: ['data: {"type":"a"}\r', "\n\r\n", sse(completed).replace(/\n/g, "\r\n")], types: ["a", "response.completed"], final: "resp_1" },
    { name: "[DONE] and bad JSON ignored", chunks: ["data: nope\n\n", sse(completed), "data: [DONE]\n\n"], types: ["response.completed"], final: "resp_1" },
    { name: "a completed response then a dropped connection", chunks: [sse(completed)], end: "error", types: ["response.completed"], final: "resp_1" },
    {
      name: "a clean close without terminal event",
      chunks: [sse({ type: "response.output_text.delta", delta: "hi" })],
      types: ["response.output_text.delta"],
      fails: [0, "stream_interrupted", "事件流中断且未收到终态"],
    },
    {
      name: "an error event",
      chunks: [sse({ type: "error", error: { type: "model_error", message: "boom" } })],
      types: ["error"],
      fails: [502, "model_error", "boom"],
    },
    { name: "a drop before any terminal event", chunks: [sse({ type: "a" })], end: "error", types: ["a"], fails: [-1, "", "network error"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const seen: string[] = [];
      let aborted = false;
      const run = readTurnStream(streamOf(c.chunks, c.end), { onEvent: (e: StreamEvent) => seen.push(e.type), abort: () => (aborted = true) });
      if (c.final) {
        assert.equal((await run).id, c.final);
      } else {
        await assert.rejects(run, (e: Error) => {
          const [status, code, message] = c.fails!;
          assert.equal(e.message, message);
          if (status >= 0) {
            assert.ok(e instanceof TavloApiError);
            assert.equal(e.status, status);
            assert.equal(e.code, code);
          }
          return true;
        });
      }
      assert.deepEqual(seen, c.types);
      assert.equal(aborted, c.end === "error");
    });
  }
});

test("UTF-8 bytes of one character split across two reads", async () => {
  const bytes = new TextEncoder().encode(sse({ type: "好" }) + sse(completed));
  const cut = bytes.indexOf(0xe5) + 1;
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      c.enqueue(bytes.slice(0, cut));
      c.enqueue(bytes.slice(cut));
      c.close();
    },
  });
  const seen: string[] = [];
  await readTurnStream(body, { onEvent: (e) => seen.push(e.type) });
  assert.deepEqual(seen, ["好", "response.completed"]);
});

test("idle time-out: stream_idle_timeout after 120 s without data", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    let aborted = false;
    const run = readTurnStream(streamOf([sse({ type: "a" })], "hang"), { abort: () => (aborted = true) });
    let err = undefined as unknown;
    run.catch((e) => (err = e));
    await advance(119000, 1000);
    const failure = () => err;
    assert.equal(failure(), undefined);
    await advance(1000, 1000);
    err = failure();
    assert.ok(err instanceof TavloApiError);
    assert.equal(err.code, "stream_idle_timeout");
    assert.equal(err.status, 0);
    assert.equal(err.message, "流上 120s 无数据,视为中断");
    assert.ok(aborted);
  } finally {
    mock.timers.reset();
  }
});

import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import {
  MemoryStorage,
  applyFinalResponse,
  applyInteractionAnswer,
  applyStreamEvent,
  attachScreenshotImagesTo,
  convertHistory,
  convertHistoryWithLost,
  freshRuntime,
  imageSources,
  loadDuration,
  materializePending,
  readJson,
  replayHistoryState,
  resultStatus,
  saveDuration,
  setPageStorage,
  storageKeys,
  type ChatItem,
  type ChatMessage,
  type StreamEvent,
  type ToolItem,
} from "../src/lib/index";

beforeEach(() => setPageStorage(new MemoryStorage()));

const strip = (items: ChatItem[]) => items.map(({ id: _id, ...rest }) => rest);
const tool = (items: ChatItem[], name: string) => items.find((i): i is ToolItem => i.kind === "tool" && i.name === name)!;
const PNG = "data:image/png;base64,iVBORw0KGgo=";

test("result status of a tool text", () => {
  const cases: Array<[string, string]> = [
    ["error: no such file", "error"],
    ["  ERROR:\tdenied", "error"],
    ["error:x", "done"],
    ["(tool outcome unknown: lost)", "error"],
    ["[plan mode] writes are off", "denied"],
    ["fine", "done"],
  ];
  for (const [text, want] of cases) assert.equal(resultStatus(text), want, text);
});

test("image sources: data URLs, then absolute image paths through the local-file route", () => {
  assert.deepEqual(imageSources(`saved /tmp/a b/x.PNG and (/home/u/shot.jpg)，${PNG} "/var/y.webp" rel/z.png /no.txt`), [
    PNG,
    "/tavlo-api/local-file?path=" + encodeURIComponent("/home/u/shot.jpg"),
    "/tavlo-api/local-file?path=" + encodeURIComponent("/var/y.webp"),
  ]);
});

test("stored history: tool results, screenshot images, interrupted replies, summaries", () => {
  const history: ChatMessage[] = [
    { role: "system", content: "sys" },
    { role: "user", content: [{ type: "text", text: "look" }, { type: "image_url", image_url: { url: PNG } }] },
    {
      role: "assistant",
      content: "Taking it.",
      tool_calls: [
        { id: "c1", function: { name: "tavlo_browser_screenshot", arguments: "{}" } },
        { id: "c2", function: { name: "shell", arguments: '{"cmd":"x"}' } },
        { id: "c3", function: { name: "write", arguments: "{}" } },
      ],
    },
    { role: "tool", tool_call_id: "c1", content: "screenshot taken" },
    { role: "tool", tool_call_id: "c2", content: "error: exit 1" },
    { role: "tool", tool_call_id: "c3", content: "[plan mode] not now" },
    { role: "user", content: [{ type: "text", text: "[tool result: tavlo_browser_screenshot] two images" }, { type: "image_url", image_url: { url: PNG } }, { type: "image_url", image_url: { url: PNG + "A" } }] },
    { role: "assistant", content: "Partial answer\n\n[interrupted: user stop] " },
    { role: "assistant", content: "[interrupted: user stop]" },
    { role: "tool", tool_call_id: "zz", name: "bash", content: "orphan" },
    { role: "user", content: "[conversation summary]\n  what happened" },
    { role: "user", content: "[conversation summary]" },
  ];
  const items = convertHistory(history);
  assert.deepEqual(strip(items), [
    { kind: "user", text: "look", images: [PNG] },
    { kind: "assistant", text: "Taking it.", streaming: false },
    { kind: "tool", callId: "c1", name: "tavlo_browser_screenshot", args: "{}", status: "done", output: "screenshot taken", err: "", startedAt: 0, images: [PNG, PNG + "A"] },
    { kind: "tool", callId: "c2", name: "shell", args: '{"cmd":"x"}', status: "error", output: "error: exit 1", err: "", startedAt: 0 },
    { kind: "tool", callId: "c3", name: "write", args: "{}", status: "denied", output: "[plan mode] not now", err: "", startedAt: 0 },
    { kind: "assistant", text: "Partial answer", streaming: false },
    { kind: "status", text: "已中断" },
    { kind: "status", text: "已中断" },
    { kind: "status", text: "bash: orphan" },
    { kind: "notice", noticeKind: "compact", detail: "what happened" },
    { kind: "notice", noticeKind: "compact" },
  ]);
  assert.match(items[0].id, /^u-/);
  assert.match(items[2].id, /^t-/);
});

test("stored history with lost turns: each where it was sent, in order, one past the end at the end", () => {
  const history: ChatMessage[] = [
    { role: "system", content: "instructions" },
    { role: "user", content: "first" },
    { role: "assistant", content: "first answer" },
    { role: "user", content: "second" },
    { role: "assistant", content: "second answer" },
  ];
  const lost = [
    { text: "after the first", after: 3 },
    { text: "before everything", after: 0 },
    { text: "last, past a history since cut", after: 99 },
  ];
  const shown = convertHistoryWithLost(history, lost, { interrupted: "已中断", lost: "LOST" }).map((i) => ("text" in i ? i.text : i.kind));
  assert.deepEqual(shown, [
    "before everything", "LOST",
    "first", "first answer",
    "after the first", "LOST",
    "second", "second answer",
    "last, past a history since cut", "LOST",
  ]);
});

test("history replay: durations, last to-do list and the goal", () => {
  const rt = freshRuntime("c");
  rt.items = convertHistory([
    {
      role: "assistant",
      tool_calls: [
        { id: "t1", function: { name: "todo_write", arguments: '{"todos":[{"content":"a","status":"done"}]}' } },
        { id: "t2", function: { name: "todo_write", arguments: "broken" } },
        { id: "g1", function: { name: "create_goal", arguments: '{"objective":"ship"}' } },
        { id: "g2", function: { name: "update_goal", arguments: '{"action":"edit","objective":"ship it"}' } },
        { id: "g3", function: { name: "update_goal", arguments: '{"action":"blocked"}' } },
      ],
    },
  ]);
  saveDuration("c", "t1", 100, 250);
  replayHistoryState(rt, "c");
  assert.deepEqual(rt.todos, [{ content: "a", status: "done" }]);
  assert.deepEqual(rt.goal, { objective: "ship it", phase: "blocked" });
  assert.deepEqual([tool(rt.items, "todo_write").startedAt, tool(rt.items, "todo_write").endedAt], [100, 250]);
});

const resp = (id: string, status = "in_progress", extra: Record<string, unknown> = {}) => ({ id, status, ...extra });

function run(events: StreamEvent[], sid = "c") {
  const rt = freshRuntime(sid);
  for (const e of events) applyStreamEvent(rt, e);
  return rt;
}

test("deltas under \"pre\" join their item; a completed turn stops streaming and keeps the reply", () => {
  const rt = run([
    { type: "response.output_item.added", item: { type: "message", role: "assistant", id: "m1", content: [] } },
    { type: "response.output_text.delta", item_id: "m1", delta: "Hel" },
    { type: "response.output_text.delta", item_id: "m1", delta: "lo" },
    { type: "response.created", response: resp("r1") },
    { type: "response.output_text.delta", item_id: "nobody", delta: "dropped" },
    { type: "response.output_item.added", item: { type: "reasoning", id: "rs", summary: [] } },
    { type: "response.reasoning_summary_text.delta", item_id: "rs", delta: "think" },
    { type: "response.output_item.added", item: { type: "message", role: "assistant", id: "m2", content: [] } },
    { type: "response.output_text.delta", item_id: "m2", delta: "Hi" },
    {
      type: "response.completed",
      response: resp("r1", "completed", { usage: { input_tokens: 10, output_tokens: 3 }, output: [{ type: "message", role: "assistant", id: "m2", content: [{ type: "output_text", text: "Hi there" }] }] }),
    },
  ]);
  assert.deepEqual(
    rt.items.map((i) => [i.kind, i.id, "text" in i ? i.text : "", "streaming" in i ? i.streaming : undefined]),
    [
      ["assistant", "pre\u0000m1", "Hello", false],
      ["reasoning", "r1\u0000rs", "think", false],
      ["assistant", "r1\u0000m2", "Hi there", false],
    ],
  );
  const reasoning = rt.items[1] as { endedAt?: number };
  assert.ok(reasoning.endedAt);
  assert.equal(rt.lastResponseId, "r1");
  assert.deepEqual(readJson(storageKeys.usageTotals), { c: { basePrompt: 0, baseCompletion: 0, curPrompt: 10, curCompletion: 3, curResp: "r1" } });
});

test("a failed turn turns running tool cards into errors; cancelled shows 已中断", () => {
  const events: StreamEvent[] = [
    { type: "response.created", response: resp("r1") },
    { type: "vyx:tool_call.args_delta", item_id: "tc", kind: "shell", delta: '{"cmd"' },
    { type: "vyx:tool_call.args_delta", item_id: "tc", delta: ':"ls"}' },
    { type: "vyx:tool_call.in_progress", item: { id: "tc", call_id: "call1", name: "shell" } },
    { type: "vyx:tool_call.in_progress", item: { id: "tc2", call_id: "call2", name: "read", input: '{"p":1}' } },
    { type: "vyx:tool_call.completed", item: { id: "tc2", call_id: "call2", output_text: "ok" } },
  ];
  const failed = run([...events, { type: "response.failed", response: resp("r1", "failed", { error: { message: "model down" } }) }]);
  const shell = tool(failed.items, "shell");
  assert.deepEqual([shell.args, shell.callId, shell.status, shell.err], ['{"cmd":"ls"}', "call1", "error", "回合已中断"]);
  assert.equal(tool(failed.items, "read").status, "done");
  assert.deepEqual(loadDuration("c", "call2")?.length, 2);
  assert.deepEqual(strip(failed.items.filter((i) => i.kind === "error")), [{ kind: "error", text: "model down" }]);
  const cancelled = run([...events, { type: "response.cancelled", response: resp("r1", "cancelled") }]);
  assert.equal(tool(cancelled.items, "shell").status, "error");
  assert.deepEqual(strip(cancelled.items.slice(-1)), [{ kind: "status", text: "已中断" }]);
  const denied = run([{ type: "vyx:tool_call.denied", item: { id: "x", call_id: "c9", name: "write" } }]);
  assert.equal(tool(denied.items, "write").status, "denied");
  const errored = run([{ type: "vyx:tool_call.failed", item: { id: "x", call_id: "c9", name: "write" } }]);
  assert.deepEqual([tool(errored.items, "write").status, tool(errored.items, "write").err], ["error", "工具执行失败"]);
});

test("notices: goal tracking with a line, to-dos without one", () => {
  const rt = run([
    { type: "vyx:notice", kind: "goal", detail: "created: ship v2" },
    { type: "vyx:notice", kind: "todos", detail: '[{"content":"a","status":"pending"}]' },
    { type: "vyx:notice", kind: "todos", detail: "not json" },
    { type: "vyx:notice", kind: "goal", detail: "paused" },
    { type: "vyx:notice", kind: "tool", detail: "hidden" },
    { type: "vyx:notice", detail: "  plain  " },
    { type: "vyx:notice", kind: "goal", detail: "resumed by user" },
  ]);
  assert.deepEqual(rt.goal, { objective: "ship v2", phase: "working" });
  assert.deepEqual(rt.todos, [{ content: "a", status: "pending" }]);
  assert.deepEqual(strip(rt.items), [
    { kind: "notice", noticeKind: "goal", detail: "created: ship v2" },
    { kind: "notice", noticeKind: "goal", detail: "paused" },
    { kind: "notice", noticeKind: "notice", detail: "plain" },
    { kind: "notice", noticeKind: "goal", detail: "resumed by user" },
  ]);
});

test("a question pause adds one ask item; the same request again only sets it back to pending", () => {
  const req = { call_id: "q1", name: "ask_user_question", kind: "question", arguments: '{"questions":[{"id":"a","question":"Which?"}]}' };
  const incomplete = { type: "response.incomplete", response: resp("r1", "incomplete", { incomplete_details: { reason: "vyx:input_required", vyx_requests: [req] } }) };
  const rt = run([incomplete]);
  assert.equal(rt.items.length, 1);
  assert.deepEqual(rt.pendingRequests, [req]);
  applyInteractionAnswer(rt, "q1", { answers: { a: "this" } });
  assert.deepEqual([(rt.items[0] as { state: string }).state, rt.pendingRequests.length], ["answered", 0]);
  applyStreamEvent(rt, incomplete);
  assert.equal(rt.items.length, 1);
  assert.equal((rt.items[0] as { state: string }).state, "pending");
  assert.deepEqual((rt.items[0] as { questions: unknown }).questions, [{ id: "a", question: "Which?" }]);
  materializePending(rt, { call_id: "q2", name: "ask_user_question", kind: "question", arguments: "free text?" });
  assert.deepEqual((rt.items[1] as { questions: unknown }).questions, [{ id: "q1", question: "free text?" }]);
  materializePending(rt, { call_id: "p1", name: "shell", kind: "tool_approval", arguments: "{}" });
  applyInteractionAnswer(rt, "p1", { approved: false, feedback: "no" });
  assert.deepEqual(strip(rt.items.slice(2)), [{ kind: "approval", callId: "p1", name: "shell", args: "{}", state: "rejected", feedback: "no" }]);
  const other = run([{ type: "response.incomplete", response: resp("r2", "incomplete", { incomplete_details: { reason: "max_output_tokens" } }) }, { type: "response.incomplete", response: resp("r3", "incomplete", {}) }]);
  assert.deepEqual(strip(other.items), [{ kind: "status", text: "回合未完成:max_output_tokens" }, { kind: "status", text: "回合未完成:未知原因" }]);
});

test("a final response read back after a broken stream completes the runtime", () => {
  const rt = run([
    { type: "response.created", response: resp("r1") },
    { type: "response.output_item.added", item: { type: "message", role: "assistant", id: "m", content: [] } },
    { type: "vyx:tool_call.in_progress", item: { id: "t1", call_id: "a", name: "shell" } },
    { type: "vyx:tool_call.in_progress", item: { id: "t2", call_id: "b", name: "read" } },
  ]);
  applyFinalResponse(rt, resp("r1", "completed", { output: [{ type: "message", role: "assistant", id: "m", content: [{ type: "output_text", text: "done" }] }, { type: "vyx:tool_call", id: "t2", call_id: "b", err: "boom" }] }) as never);
  assert.deepEqual((rt.items[0] as { text: string; streaming: boolean }).text, "done");
  assert.equal((rt.items[0] as { streaming: boolean }).streaming, false);
  assert.deepEqual([tool(rt.items, "shell").status, tool(rt.items, "read").status, tool(rt.items, "read").err], ["done", "error", "boom"]);
  assert.equal(rt.lastResponseId, "r1");
});

test("screenshots attached late from stored results, by call id, else by position of the tool result message", () => {
  const rt = freshRuntime("c");
  rt.items = convertHistory([
    { role: "assistant", tool_calls: [{ id: "s1", function: { name: "tavlo_browser_screenshot", arguments: "{}" } }, { id: "s2", function: { name: "tavlo_browser_screenshot", arguments: "{}" } }] },
  ]);
  const stored: ChatMessage[] = [
    { role: "tool", tool_call_id: "s1", content: "saved to /tmp/shot.png" },
    { role: "user", content: [{ type: "text", text: "[tool result: tavlo_browser_screenshot]" }, { type: "image_url", image_url: { url: PNG } }] },
    { role: "user", content: [{ type: "text", text: "[tool result: tavlo_browser_screenshot]" }, { type: "image_url", image_url: { url: PNG + "B" } }] },
  ];
  assert.equal(attachScreenshotImagesTo(rt, stored), true);
  assert.deepEqual((rt.items as ToolItem[]).map((i) => i.images), [["/tavlo-api/local-file?path=%2Ftmp%2Fshot.png"], [PNG + "B"]]);
  assert.equal(attachScreenshotImagesTo(rt, stored), false);
});

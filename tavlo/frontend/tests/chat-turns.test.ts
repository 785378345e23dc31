import { test, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import {
  BrowserIndexStore,
  ChatStore,
  MemoryStorage,
  TavloApiError,
  UNGROUPED,
  setHostOptions,
  setHomeHooks,
  setIndexStore,
  setPageStorage,
  type Conversation,
  type ConversationEntry,
  type ChatMessage,
  type ResponseResource,
  type SendOptions,
  type StreamEvent,
} from "../src/lib/index";
import { advance, settle } from "./helpers";

// A scripted turn: events streamed before the answer; "hang" keeps the stream open until aborted.
interface Turn {
  events?: StreamEvent[];
  answer?: ResponseResource | Error | "hang";
}

function setup(scope = "t") {
  const store = new ChatStore(scope, { baseUrl: "http://127.0.0.1:9", token: "" });
  const sends: SendOptions[] = [];
  const turns: Turn[] = [];
  const conv: Conversation & { id: string } = { id: "conv_1" };
  const list: ConversationEntry[] = [];
  const stored: Record<string, ResponseResource> = {};
  let items: ChatMessage[] = [];
  const cancels: string[] = [];
  store.client.health = async () => {};
  store.client.listConversations = async () => [...list];
  store.client.getConversation = async (id: string) => ({ ...conv, id });
  store.client.retrieveResponse = async (id: string) => stored[id];
  store.client.conversationItems = async () => items;
  store.client.cancelResponse = async (id: string) => {
    cancels.push(id);
    return stored[id];
  };
  store.client.send = async (options: SendOptions) => {
    sends.push(options);
    const turn = turns.shift() ?? {};
    for (const e of turn.events ?? []) options.onEvent?.(e);
    if (turn.answer === "hang" || turn.answer === undefined) {
      return new Promise<ResponseResource>((_, reject) =>
        options.signal?.addEventListener("abort", () => reject(Object.assign(new Error("aborted"), { name: "AbortError" }))),
      );
    }
    if (turn.answer instanceof Error) throw turn.answer;
    return turn.answer;
  };
  return {
    store,
    sends,
    turns,
    conv,
    list,
    stored,
    cancels,
    setItems: (m: ChatMessage[]) => (items = m),
    logs: () => store.console.map((l) => `${l.level} ${l.text}`).filter((l) => !l.startsWith("event ")),
  };
}

const created = (id: string, sid = "conv_1"): StreamEvent => ({ type: "response.created", response: { id, status: "in_progress", "vyx:session_id": sid } });
const done = (id: string, sid = "conv_1", extra: Partial<ResponseResource> = {}): ResponseResource => ({ id, status: "completed", output: [], "vyx:session_id": sid, ...extra });

beforeEach(() => {
  setPageStorage(new MemoryStorage());
  setIndexStore(BrowserIndexStore);
  setHostOptions("t", { onApproval: undefined, sessionDefaults: undefined });
  mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"] });
});
afterEach(() => mock.timers.reset());

test("a draft's first message becomes a conversation under its session id, titled from the message", async () => {
  const s = setup();
  await s.store.reloadIndex();
  const p = await s.store.createProject("P", "/work/p");
  await s.store.updateProjectDefaults(p.id, { tools: ["x"] });
  s.store.setDraftPolicy("off");
  const draft = s.store.newDraft(p.id);
  const long = "  请帮我   看看这个项目的结构,并且列出所有的入口文件以及它们各自的作用,最好再给出一些改进建议  ";
  s.turns.push({
    events: [
      created("resp_1"),
      { type: "response.output_item.added", item: { type: "message", role: "assistant", id: "m", content: [] } },
      { type: "response.output_text.delta", item_id: "m", delta: "好的" },
    ],
    answer: done("resp_1"),
  });
  await s.store.send(long);
  assert.equal(s.store.drafts.has(draft), false);
  assert.equal(s.store.activeSessionId, "conv_1");
  const entry = s.store.index.sessions.conv_1;
  const folded = long.replace(/\s+/g, " ").trim();
  assert.equal(entry.title, [...folded].slice(0, 42).join("") + "…");
  assert.equal(entry.projectId, p.id);
  assert.equal(entry.lastResponseId, "resp_1");
  const rt = s.store.runtimes.get("conv_1")!;
  assert.deepEqual(rt.items.map((i) => i.kind), ["user", "assistant"]);
  assert.equal(rt.sid, "conv_1");
  const session = s.sends[0].vyxSession!;
  assert.equal(session.workspace, "/work/p");
  assert.deepEqual(session.tools, ["x"]);
  assert.equal(session.policy, "off");
  assert.match(String(session.system_prompt), /tavlo/);
  assert.equal(s.sends[0].previousResponseId, undefined);
  assert.equal(s.store.index.lastActiveSessionId, "conv_1");
});

test("a blank policy of the project's defaults is not sent: the server's own policy holds", async () => {
  for (const blank of ["", "  ", "\t"]) {
    setPageStorage(new MemoryStorage());
    const s = setup();
    await s.store.reloadIndex();
    const p = await s.store.createProject("P", "/work/p");
    await s.store.updateProjectDefaults(p.id, { policy: blank });
    s.store.newDraft(p.id);
    s.turns.push({ events: [created("resp_1")], answer: done("resp_1") });
    await s.store.send("hi");
    const session = s.sends[0].vyxSession!;
    assert.equal(session.workspace, "/work/p");
    assert.equal("policy" in session, false, JSON.stringify(blank));
  }
});

test("a list answer that crosses a draft's first event keeps the new entry's title and project", async () => {
  const s = setup();
  await s.store.reloadIndex();
  const p = await s.store.createProject("P");
  s.store.newDraft(p.id);
  s.turns.push({ events: [created("resp_1")], answer: "hang" });
  const sending = s.store.send("Hello there");
  await settle();
  assert.equal(s.store.index.sessions.conv_1.title, "Hello there");
  await s.store.refreshConversations(); // the list left the server before the conversation existed
  assert.equal(s.store.index.sessions.conv_1.title, "Hello there");
  assert.equal(s.store.index.sessions.conv_1.projectId, p.id);
  await s.store.cancelActive("conv_1");
  await sending;
});

test("a list read before a round began and answered after it ended changes nothing the round made", async () => {
  const s = setup();
  await s.store.reloadIndex();
  const p = await s.store.createProject("P");
  s.store.newDraft(p.id);
  let answer = (_: ConversationEntry[]) => {};
  s.store.client.listConversations = () => new Promise((resolve) => (answer = resolve));
  const first = s.store.refreshConversations(); // read before the conversation existed
  s.turns.push({ events: [created("resp_1")], answer: done("resp_1") });
  await s.store.send("Hello there");
  answer([]);
  await first;
  assert.deepEqual(
    { ...s.store.index.sessions.conv_1, createdAt: undefined, updatedAt: undefined },
    { projectId: p.id, title: "Hello there", createdAt: undefined, updatedAt: undefined, lastResponseId: "resp_1", lastSeenResponseId: "resp_1", model: "", effort: "high" },
  );
  // the next round: a list read before it still names the first response
  const second = s.store.refreshConversations();
  s.turns.push({ events: [created("resp_2")], answer: done("resp_2") });
  await s.store.send("Again");
  answer([{ id: "conv_1", last_response_id: "resp_1" }]);
  await second;
  assert.equal(s.store.index.sessions.conv_1.lastResponseId, "resp_2");
  assert.equal(s.store.needsAttention("conv_1"), false);
  // a list read after the rounds rules again
  const third = s.store.refreshConversations();
  answer([]);
  await third;
  assert.equal(s.store.index.sessions.conv_1, undefined);
});

test("a message sent while the turn runs is queued and sent about 300 ms after the end", async () => {
  const s = setup();
  await s.store.reloadIndex();
  s.store.index.sessions.conv_1 = { projectId: UNGROUPED, title: "c", createdAt: "x", lastResponseId: "resp_0" };
  s.store.ensureRuntime("conv_1").loaded = true;
  let finish!: (r: ResponseResource) => void;
  s.store.client.send = (async (options: SendOptions) => {
    s.sends.push(options);
    if (s.sends.length === 1) return new Promise<ResponseResource>((r) => (finish = r));
    return done("resp_2");
  }) as typeof s.store.client.send;
  const first = s.store.send("one", [], { sid: "conv_1" });
  await settle();
  await s.store.send("two", [], { sid: "conv_1" });
  assert.ok(s.logs().includes("info 会话运行中,消息已排队(第 1 条),回合结束后自动发送"));
  assert.deepEqual(s.store.queuedSends("conv_1").map((q) => q.text), ["two"]);
  const endedAt = Date.now();
  finish(done("resp_1"));
  await first;
  await advance(250, 50);
  assert.equal(s.sends.length, 1);
  await advance(100, 50);
  assert.equal(s.sends.length, 2);
  assert.ok(Date.now() - endedAt >= 300);
  assert.equal(s.sends[1].previousResponseId, "resp_1");
});

test("stop with two queued messages drops both and says so", async () => {
  const s = setup();
  await s.store.reloadIndex();
  s.store.index.sessions.conv_1 = { projectId: UNGROUPED, title: "c", createdAt: "x", lastResponseId: "resp_0" };
  s.turns.push({ events: [created("resp_1")], answer: "hang" });
  s.stored.resp_1 = { id: "resp_1", status: "cancelled" };
  const sending = s.store.send("one", [], { sid: "conv_1" });
  await settle();
  s.store.enqueueSend("conv_1", "two");
  s.store.enqueueSend("conv_1", "three");
  await s.store.cancelActive("conv_1");
  await sending;
  assert.ok(s.logs().includes("info 已停止本回合(丢弃 2 条排队消息)"));
  assert.deepEqual(s.cancels, ["resp_1"]);
  assert.deepEqual(s.store.queuedSends("conv_1"), []);
  assert.equal(s.store.runtimes.get("conv_1")!.items.at(-1)!.kind, "status");
});

test("the 13th stop retry gives up with the long message", async () => {
  const s = setup();
  s.conv.running = true;
  s.conv.last_response_id = "resp_9";
  s.store.runs.set("conv_1", { stopRequested: true });
  for (let i = 0; i < 13; i++) await s.store.syncRunningState("conv_1");
  const logs = s.logs();
  assert.equal(logs.filter((l) => l === "warn 回合未能立即停止,正在重试…").length, 1);
  assert.equal(s.cancels.length, 12);
  assert.equal(logs.at(-1), "error 停止未生效:服务端仍有阻塞中的工具执行,本会话暂时无法接收新消息;该回合结束后自动恢复(升级 vyxh 可根治)");
  assert.equal(s.store.runs.get("conv_1")?.stopRequested ?? false, false);
});

test("a stream that stays open while the server is idle is completed from the stored response", async () => {
  const s = setup();
  await s.store.reloadIndex();
  s.store.index.sessions.conv_1 = { projectId: UNGROUPED, title: "c", createdAt: "x", lastResponseId: "resp_0" };
  s.turns.push({ events: [created("resp_1")], answer: "hang" });
  s.conv.running = false;
  s.conv.last_response_id = "resp_1";
  s.stored.resp_1 = done("resp_1", "conv_1", { output: [{ type: "message", role: "assistant", id: "m", content: [{ type: "output_text", text: "final" }] }] });
  const sending = s.store.send("go", [], { sid: "conv_1" });
  await settle();
  await s.store.tick(); // marks idle
  await advance(4001, 1000);
  await s.store.tick(); // more than 4 s later
  await sending;
  const rt = s.store.runtimes.get("conv_1")!;
  assert.ok(s.logs().includes("warn 检测到事件流挂死,从服务器终态恢复"));
  assert.equal(rt.lastResponseId, "resp_1");
  assert.ok(rt.items.some((i) => i.kind === "assistant" && i.text === "final"));
  assert.ok(!rt.items.some((i) => i.kind === "error"));
});

test("a conversation paused on an open tool call accepts a new message after the repair", async () => {
  const s = setup();
  await s.store.reloadIndex();
  s.store.index.sessions.conv_1 = { projectId: UNGROUPED, title: "c", createdAt: "x", lastResponseId: "resp_0" };
  s.store.ensureRuntime("conv_1").loaded = true;
  s.conv.paused = true;
  s.conv.last_response_id = "resp_0";
  s.setItems([
    { role: "user", content: "do" },
    { role: "assistant", tool_calls: [{ id: "call_a", function: { name: "shell", arguments: "{}" } }, { id: "call_b", function: { name: "read", arguments: "{}" } }] },
    { role: "tool", tool_call_id: "call_b", content: "ok" },
  ]);
  s.turns.push({ answer: new TavloApiError(409, "invalid_request_error", "conversation is paused awaiting interaction") });
  s.turns.push({ answer: done("resp_1") });
  s.turns.push({ answer: done("resp_2") });
  await s.store.send("next", [], { sid: "conv_1" });
  assert.ok(s.logs().includes("warn 会话暂停且有 1 个未闭合工具调用,自动补结果解锁"));
  s.conv.paused = false;
  await advance(400, 50);
  await advance(400, 50);
  assert.equal(s.sends.length, 3);
  assert.deepEqual(s.sends[1].input, [{ type: "function_call_output", call_id: "call_a", output: "[error] 会话恢复:该工具调用未能在上次会话中完成,已跳过。" }]);
  assert.deepEqual(s.sends[2].input, [{ type: "message", role: "user", content: [{ type: "input_text", text: "next" }] }]);
  const users = s.store.runtimes.get("conv_1")!.items.filter((i) => i.kind === "user");
  assert.equal(users.length, 1);
});

test("an answer to a question sent while the turn that asked it still streams is ignored", async () => {
  const s = setup();
  await s.store.reloadIndex();
  s.store.index.sessions.conv_1 = { projectId: UNGROUPED, title: "c", createdAt: "x", lastResponseId: "resp_0" };
  const req = { call_id: "q1", name: "ask_user_question", kind: "question", arguments: '{"questions":[{"id":"a","question":"Which?"}]}' };
  s.turns.push({
    events: [created("resp_1"), { type: "vyx:input_required", vyx_input: { reason: "vyx:input_required", vyx_requests: [req] } }],
    answer: "hang",
  });
  const sending = s.store.send("one", [], { sid: "conv_1" });
  await settle();
  const rt = s.store.runtimes.get("conv_1")!;
  const ask = () => rt.items.find((i) => i.kind === "ask") as { state: string } | undefined;
  assert.equal(ask()?.state, "pending"); // the form is up while the stream is still open
  await s.store.answerAsk("q1", { a: "x" }, "conv_1");
  assert.equal(s.sends.length, 1);
  assert.equal(ask()?.state, "pending");
  await s.store.cancelActive("conv_1");
  await sending;
});

test("a host approving a tool through onApproval while the turn streams", async () => {
  const s = setup();
  const offered: unknown[] = [];
  setHostOptions("t", {
    onApproval: (req) => {
      offered.push(req);
      return { approved: true, feedback: "ok" };
    },
  });
  await s.store.reloadIndex();
  s.store.index.sessions.conv_1 = { projectId: UNGROUPED, title: "c", createdAt: "x", lastResponseId: "resp_0" };
  const req = { call_id: "call_w", name: "write", kind: "tool_approval", arguments: '{"path":"/a"}' };
  s.turns.push({
    events: [created("resp_1"), { type: "vyx:input_required", vyx_input: { reason: "vyx:input_required", vyx_requests: [req] } }],
    answer: { id: "resp_1", status: "incomplete", incomplete_details: { reason: "vyx:input_required", vyx_requests: [req] } },
  });
  s.turns.push({ answer: done("resp_2") });
  await s.store.send("write it", [], { sid: "conv_1" });
  assert.deepEqual(offered, [{ callId: "call_w", sessionId: "conv_1", toolName: "write", input: { path: "/a" } }]);
  assert.ok(s.logs().includes("info 审批已由嵌入方自动通过:write"));
  assert.equal(s.sends.length, 1); // waits for the end of the round
  await advance(400, 50);
  assert.equal(s.sends.length, 2);
  assert.deepEqual(s.sends[1].input, [{ type: "vyx:input_result", call_id: "call_w", approved: true, feedback: "ok" }]);
  assert.equal(s.sends[1].previousResponseId, "resp_1");
  const approval = s.store.runtimes.get("conv_1")!.items.find((i) => i.kind === "approval");
  assert.equal((approval as { state: string }).state, "approved");
});

test("edit and resend sends the history before the edited message and drops the later items", async () => {
  const s = setup();
  await s.store.reloadIndex();
  s.store.index.sessions.conv_1 = { projectId: UNGROUPED, title: "c", createdAt: "x", lastResponseId: "resp_0" };
  const history: ChatMessage[] = [
    { role: "user", content: "first" },
    { role: "assistant", content: "a1", tool_calls: [{ id: "s", function: { name: "shot", arguments: "{}" } }] },
    { role: "tool", tool_call_id: "s", content: "x" },
    { role: "user", content: "[tool result: shot] img" },
    { role: "user", content: "second" },
    { role: "assistant", content: "a2" },
  ];
  s.setItems(history);
  await s.store.loadHistoryIfNeeded("conv_1");
  const rt = s.store.runtimes.get("conv_1")!;
  const second = rt.items.find((i) => i.kind === "user" && i.text === "second")!;
  s.turns.push({ answer: done("resp_1") });
  await s.store.send("second, edited", [], { sid: "conv_1", editOf: second.id });
  assert.deepEqual(s.sends[0].vyxHistory, history.slice(0, 4));
  assert.deepEqual(rt.items.map((i) => (i.kind === "user" || i.kind === "assistant" ? i.text : i.kind)), ["first", "a1", "tool", "second, edited"]);
});

test("an operator's draft carries the operator instructions with the tavlo-auto guide and its tasks; a task run uses the runner", async () => {
  const s = setup();
  setHomeHooks({ homeDir: () => "/home/u", ensureHomeDir: async (n) => `/home/u/${n}` });
  try {
    await s.store.reloadIndex();
    const op = (await s.store.createOperator("Bot"))!;
    const task = (await s.store.saveAutomationTask(op.id, "日报", "打开报表并导出"))!;
    s.turns.push({ answer: done("resp_1", "conv_1") });
    await s.store.send("你好");
    const prompt = String(s.sends[0].vyxSession!.system_prompt);
    assert.ok(prompt.includes("name: tavlo-auto") && prompt.includes("# 桌面自动化任务编写指南"));
    assert.ok(prompt.includes("\n- 日报\n"));
    assert.equal(s.sends[0].vyxSession!.workspace, "/home/u/Bot");
    s.store.model = "p/m";
    s.turns.push({ answer: done("resp_2", "conv_2") });
    await s.store.runAutomationTask(task.id);
    assert.ok(String(s.sends[1].vyxSession!.system_prompt).includes("tavlo-skill"));
    assert.deepEqual(s.sends[1].input, [{ type: "message", role: "user", content: [{ type: "input_text", text: "执行自动化任务「日报」:\n\n打开报表并导出" }] }]);
    assert.equal(s.store.index.automation![0].lastRunSid, "conv_2");
    assert.ok(s.store.index.automation![0].lastRunAt);
  } finally {
    setHomeHooks({ homeDir: () => "", ensureHomeDir: async () => undefined });
  }
});

test("a periodic sync reads a session only when its last read is at least three seconds old", async () => {
  const s = setup();
  const reads: string[] = [];
  s.store.client.getConversation = async (id: string) => {
    reads.push(id);
    return { ...s.conv, id };
  };
  await s.store.syncRunningState("conv_1");
  await s.store.syncRunningState("conv_1", true); // the list refresh right after the detail's sync
  assert.equal(reads.length, 1);
  await s.store.syncRunningState("conv_1"); // an asked-for sync always reads
  assert.equal(reads.length, 2);
  await advance(2900, 100);
  await s.store.syncRunningState("conv_1", true);
  assert.equal(reads.length, 2);
  await advance(200, 100);
  await s.store.syncRunningState("conv_1", true);
  assert.equal(reads.length, 3);
  await s.store.syncRunningState("conv_2", true); // another session has its own last read
  assert.deepEqual(reads, ["conv_1", "conv_1", "conv_1", "conv_2"]);
});

test("after the page and its server went away mid-turn: the message shows cut, and the next one goes on in the session's own workspace", async () => {
  const before = setup();
  await before.store.reloadIndex();
  const p = await before.store.createProject("P", "/work/p");
  before.store.newDraft(p.id);
  before.turns.push({ events: [created("resp_1")], answer: "hang" });
  void before.store.send("the first question"); // never ends: the page goes away
  await settle();
  assert.equal(before.store.index.sessions.conv_1.sentText, "the first question");

  // The next start: the server was killed before it saved anything of the conversation.
  const s = setup();
  const archived: string[] = [];
  s.store.client.archiveConversation = async (id: string) => void archived.push(id);
  s.list.push({ id: "conv_1" });
  await s.store.reloadIndex();
  await s.store.refreshConversations();
  await s.store.selectSession("conv_1");
  await settle();
  const shown = s.store.runtimes.get("conv_1")!.items.map((i) => [i.kind, "text" in i ? i.text : ""]);
  assert.deepEqual(shown, [["user", "the first question"], ["status", "已中断(本回合未能保存)"]]);

  s.turns.push({ events: [created("resp_1", "conv_2")], answer: done("resp_1", "conv_2") });
  await s.store.send("the second question");
  assert.equal(s.sends[0].previousResponseId, undefined);
  assert.equal(s.sends[0].vyxSession?.workspace, "/work/p");
  assert.equal(s.store.activeSessionId, "conv_2");
  assert.equal(s.store.index.sessions.conv_1, undefined);
  const entry = s.store.index.sessions.conv_2;
  assert.deepEqual([entry.title, entry.projectId, entry.lastResponseId, entry.sentText], ["the first question", p.id, "resp_1", undefined]);
  assert.deepEqual(archived, ["conv_1"]);
  // the same view goes on under the new id
  assert.deepEqual(s.store.runtimes.get("conv_2")!.items.slice(0, 3).map((i) => [i.kind, "text" in i ? i.text : ""]), [...shown, ["user", "the second question"]]);
});

test("a session whose last response was lost goes on from the response its server kept", async () => {
  const s = setup();
  s.conv.last_response_id = "resp_3";
  s.list.push({ id: "conv_1", last_response_id: "resp_3" });
  await s.store.reloadIndex();
  await s.store.refreshConversations();
  s.store.index.sessions.conv_1.lastResponseId = "resp_4"; // handed out, never stored
  s.store.activeSessionId = "conv_1";
  s.turns.push({ events: [created("resp_5")], answer: done("resp_5") });
  await s.store.send("go on");
  assert.equal(s.sends[0].previousResponseId, "resp_3");
  assert.equal(s.sends[0].vyxSession, undefined);
});

const answerEvents = (text: string): StreamEvent[] => [
  { type: "response.output_item.added", item: { type: "message", role: "assistant", id: "m", content: [] } },
  { type: "response.output_text.delta", item_id: "m", delta: text },
];
const view = (s: ReturnType<typeof setup>, id: string) => s.store.runtimes.get(id)!.items.map((i) => [i.kind, "text" in i ? i.text : ""]);
const BROKEN = "连接中断,本回合未完成,没有自动重发:消息已放回输入框,可再次发送。";
const gone = () => new TavloApiError(404, "not_found", "unknown session conv_1");
// A server that knows nothing of conv_1 (removed at its start, or never saved).
const forget = (t: ReturnType<typeof setup>) => {
  t.store.client.getConversation = async (id: string) => {
    if (id === "conv_1") throw gone();
    return { id, running: false };
  };
  t.store.client.conversationItems = async (id: string) => {
    if (id === "conv_1") throw gone();
    return [];
  };
};

test("a turn whose server died mid-answer is not sent again: the answer so far stays marked, also after a restart, and the message waits in the composer with what was queued behind it", async () => {
  const s = setup();
  await s.store.reloadIndex();
  // The restarted server removed the conversation: nothing of it was answered.
  forget(s);
  s.store.newDraft();
  s.turns.push({ events: [created("resp_1", "conv_1"), ...answerEvents("cut short")], answer: new TavloApiError(0, "stream_interrupted", "事件流中断且未收到终态") });
  s.turns.push({ events: [created("resp_1", "conv_2"), ...answerEvents("in full")], answer: "hang" });
  const sending = s.store.send("sk1 LONG please");
  void s.store.send("queued behind it");
  await advance(5000, 1000);
  await sending;
  assert.equal(s.sends.length, 1, "sent again by itself, or what was queued behind it sent");
  assert.deepEqual(s.store.queuedSends("conv_1"), []);
  const cut = [["user", "sk1 LONG please"], ["assistant", "cut short"], ["status", "已中断"]];
  assert.deepEqual(view(s, "conv_1"), [...cut, ["error", BROKEN]]);
  assert.equal(s.store.runtimes.get("conv_1")!.items.some((i) => "streaming" in i && i.streaming), false);
  assert.deepEqual(s.store.index.sessions.conv_1.lostTurns, [{ text: "sk1 LONG please", after: 0, answer: "cut short" }]);
  assert.deepEqual(s.store.composerDraft("conv_1"), { text: "sk1 LONG please\n\nqueued behind it" });
  assert.equal(s.store.index.sessions.conv_1.sentText, undefined);
  assert.equal(s.store.index.sessions.conv_1.unsent, undefined);

  // The next start shows the turn where it was sent, with its answer so far, and the message.
  const again = setup();
  forget(again);
  await again.store.reloadIndex();
  await again.store.refreshConversations();
  await settle();
  assert.equal(again.store.activeSessionId, "conv_1");
  assert.deepEqual(view(again, "conv_1"), [["user", "sk1 LONG please"], ["assistant", "cut short"], ["status", "已中断(本回合未能保存)"]]);
  assert.deepEqual(again.store.composerDraft("conv_1"), { text: "sk1 LONG please\n\nqueued behind it" });
  assert.equal(again.sends.length, 0);
});

test("a later turn cut by its server's death is recorded after what the server kept; one the server kept shows as it kept it", async () => {
  const s = setup();
  s.conv.last_response_id = "resp_1";
  s.list.push({ id: "conv_1", last_response_id: "resp_1" });
  const kept: ChatMessage[] = [
    { role: "system", content: "instructions" },
    { role: "user", content: "the first" },
    { role: "assistant", content: "the first answer" },
  ];
  s.setItems(kept);
  await s.store.reloadIndex();
  await s.store.refreshConversations();
  await s.store.selectSession("conv_1");
  await settle();
  s.turns.push({ events: [created("resp_2"), ...answerEvents("half")], answer: new TavloApiError(0, "stream_interrupted", "x") });
  await s.store.send("the second");
  assert.equal(s.sends.length, 1);
  assert.deepEqual(view(s, "conv_1").slice(2), [["user", "the second"], ["assistant", "half"], ["status", "已中断"], ["error", BROKEN]]);
  assert.deepEqual(s.store.index.sessions.conv_1.lostTurns, [{ text: "the second", after: 3, answer: "half" }]);
  assert.deepEqual(s.store.composerDraft("conv_1"), { text: "the second" });

  // A server that stopped in order kept the message and the answer so far, marked: shown as kept.
  s.store.setComposerDraft("conv_1", { text: "" });
  s.setItems([...kept, { role: "user", content: "the third" }, { role: "assistant", content: "thi\n\n[interrupted: server stopping]" }]);
  s.turns.push({ events: [created("resp_3"), ...answerEvents("thi")], answer: new TavloApiError(0, "stream_interrupted", "x") });
  await s.store.send("the third");
  assert.equal(s.sends.length, 2);
  assert.deepEqual(view(s, "conv_1").slice(-3), [["user", "the third"], ["assistant", "thi"], ["status", "已中断"]]);
  assert.equal(s.store.index.sessions.conv_1.lostTurns?.length, 1);
  assert.deepEqual(s.store.composerDraft("conv_1"), { text: "" });
});

test("a message sent on a full disk goes back into the composer; the index that keeps it is saved once there is room again", async () => {
  let full = true;
  const saves: boolean[] = [];
  setIndexStore({
    load: (scope) => BrowserIndexStore.load(scope),
    async save(scope, index) {
      saves.push(full);
      if (full) throw new Error("AppConfig.SaveIndex: write index-t.json: no space left on device");
      await BrowserIndexStore.save(scope, index);
    },
  });
  const s = setup();
  await s.store.start();
  s.store.newDraft();
  s.turns.push({ answer: new TavloApiError(500, "server_error", "response id: write /cfg/server-data/meta.json: no space left on device") });
  await s.store.send("sent on a full disk");
  const draft = s.store.activeSessionId!;
  assert.deepEqual(view(s, draft), [["error", "发送失败:磁盘空间已满,本次未能保存。请释放磁盘空间后再发送。"]]);
  assert.deepEqual(s.store.composerDraft(draft), { text: "sent on a full disk" });
  await advance(1000);
  assert.ok(saves.length > 0 && saves.every((f) => f), "nothing saved while full");
  assert.ok(s.logs().some((l) => l.startsWith("warn 会话索引保存失败,稍后重试:磁盘空间已满")), s.logs().join("\n"));

  full = false;
  await advance(5000);
  s.store.stop();
  setIndexStore(BrowserIndexStore);
  const again = setup();
  await again.store.reloadIndex();
  assert.deepEqual(again.store.composerDraft(undefined), { text: "sent on a full disk" });
});

test("a first message whose stream broke while its conversation still runs is not sent again", async () => {
  const s = setup();
  await s.store.reloadIndex();
  s.conv.running = true;
  s.store.newDraft();
  s.turns.push({ events: [created("resp_1", "conv_1")], answer: new TavloApiError(0, "stream_interrupted", "事件流中断且未收到终态") });
  await s.store.send("once");
  await advance(5000);
  assert.equal(s.sends.length, 1);
  assert.deepEqual(Object.keys(s.store.index.sessions), ["conv_1"]);
});

test("a lost turn keeps its place in the session's view after the session moved on and the page started again", async () => {
  const before = setup();
  await before.store.reloadIndex();
  before.store.newDraft();
  before.turns.push({ events: [created("resp_1")], answer: "hang" });
  void before.store.send("the lost question"); // never ends: the page and its server go away
  await settle();

  // The next start finds the turn lost, and the next message moves the session on.
  const second = setup();
  second.store.client.archiveConversation = async () => {};
  second.list.push({ id: "conv_1" });
  await second.store.reloadIndex();
  await second.store.refreshConversations();
  await second.store.selectSession("conv_1");
  second.turns.push({ events: [created("resp_1", "conv_2")], answer: done("resp_1", "conv_2") });
  await second.store.send("the next question");
  assert.equal(second.store.activeSessionId, "conv_2");

  // One more start: conv_2 holds the next question and its answer.
  const third = setup();
  third.list.push({ id: "conv_2", last_response_id: "resp_1" });
  third.conv.last_response_id = "resp_1";
  third.setItems([
    { role: "system", content: "instructions" },
    { role: "user", content: "the next question" },
    { role: "assistant", content: "the answer" },
  ]);
  await third.store.reloadIndex();
  await third.store.refreshConversations();
  await third.store.selectSession("conv_2");
  await settle();
  assert.equal(third.store.sessionTitle("conv_2"), "the lost question");
  assert.deepEqual(
    third.store.runtimes.get("conv_2")!.items.map((i) => [i.kind, "text" in i ? i.text : ""]),
    [["user", "the lost question"], ["status", "已中断(本回合未能保存)"], ["user", "the next question"], ["assistant", "the answer"]],
  );
});

test("messages queued when the page goes away become their session's draft, kept until the composer sends or empties it; sent or dropped ones do not come back", async () => {
  const img = "data:image/png;base64,AA==";
  const before = setup();
  await before.store.reloadIndex();
  before.store.index.sessions.conv_1 = { projectId: UNGROUPED, title: "c", createdAt: "x", lastResponseId: "resp_0" };
  before.store.index.sessions.conv_2 = { projectId: UNGROUPED, title: "d", createdAt: "x", lastResponseId: "resp_0" };
  before.turns.push({ events: [created("resp_1")], answer: "hang" });
  void before.store.send("running", [], { sid: "conv_1" });
  await settle();
  before.store.setComposerDraft("conv_1", { text: "typed after" });
  before.store.enqueueSend("conv_1", "second");
  before.store.enqueueSend("conv_1", " third ", [img]);
  await before.store.reloadIndex();
  assert.deepEqual(before.store.composerDraft("conv_1"), { text: "typed after" }, "this page still holds the queue");
  // Another session's queue is sent, then one more is dropped by a stop.
  before.turns.push({ events: [created("resp_1", "conv_2")], answer: "hang" });
  void before.store.send("other", [], { sid: "conv_2" });
  await settle();
  before.store.enqueueSend("conv_2", "dropped");
  await before.store.cancelActive("conv_2");
  await settle();

  const after = setup();
  await after.store.reloadIndex();
  assert.deepEqual(after.store.composerDraft("conv_1"), { text: "second\n\nthird\n\ntyped after", images: [img] });
  assert.equal(after.store.index.sessions.conv_1.unsent, undefined, "in one place only");
  assert.deepEqual(after.store.composerDraft("conv_2"), { text: "" });
  // Edited in the composer, then the page goes away again.
  after.store.setComposerDraft("conv_1", { text: "second\n\nthird, edited", images: [img] });
  await advance(400);
  const again = setup();
  await again.store.reloadIndex();
  assert.deepEqual(again.store.composerDraft("conv_1"), { text: "second\n\nthird, edited", images: [img] }, "kept until sent");
  again.store.setComposerDraft("conv_1", { text: "", images: [] });
  await advance(400);
  const last = setup();
  await last.store.reloadIndex();
  assert.deepEqual(last.store.composerDraft("conv_1"), { text: "" }, "dropped once sent or emptied");
});

test("a queued message that is sent leaves no copy to come back", async () => {
  const s = setup();
  await s.store.reloadIndex();
  s.store.index.sessions.conv_1 = { projectId: UNGROUPED, title: "c", createdAt: "x", lastResponseId: "resp_0" };
  s.turns.push({ events: [created("resp_1")], answer: done("resp_1") });
  s.turns.push({ events: [created("resp_2")], answer: done("resp_2") });
  const first = s.store.send("first", [], { sid: "conv_1" });
  s.store.enqueueSend("conv_1", "queued");
  assert.deepEqual(s.store.index.sessions.conv_1.unsent, [{ text: "queued" }]);
  await first;
  await advance(400);
  assert.equal(s.sends.length, 2);
  assert.equal(s.store.index.sessions.conv_1.unsent, undefined);
});

test("a first turn whose conversation its server removed at the next start: the session stays, shows the message, and moves on with the next", async () => {
  const before = setup();
  await before.store.reloadIndex();
  before.store.newDraft();
  before.turns.push({ events: [created("resp_1")], answer: "hang" });
  void before.store.send("the lost question");
  await settle();

  // The server lists nothing and knows nothing of conv_1.
  const s = setup();
  forget(s);
  s.store.client.archiveConversation = async () => {
    throw gone();
  };
  await s.store.reloadIndex();
  await s.store.refreshConversations();
  await settle();
  assert.equal(s.store.activeSessionId, "conv_1");
  assert.deepEqual(
    s.store.runtimes.get("conv_1")!.items.map((i) => [i.kind, "text" in i ? i.text : ""]),
    [["user", "the lost question"], ["status", "已中断(本回合未能保存)"]],
  );
  await s.store.refreshConversations();
  assert.ok(s.store.index.sessions.conv_1, "kept by the next list refresh too");

  s.turns.push({ events: [created("resp_1", "conv_2")], answer: done("resp_1", "conv_2") });
  await s.store.send("the next question");
  assert.equal(s.sends[0].previousResponseId, undefined);
  assert.ok(s.sends[0].vyxSession);
  assert.deepEqual(Object.keys(s.store.index.sessions), ["conv_2"]);
  assert.deepEqual(s.store.index.sessions.conv_2.lostTurns, [{ text: "the lost question", after: 0 }]);

  // Archived elsewhere, a session with such a message goes like any other.
  s.list.push({ id: "conv_2", archived: true });
  s.store.index.sessions.conv_2.lastResponseId = undefined;
  await s.store.refreshConversations();
  assert.equal(s.store.index.sessions.conv_2, undefined);
});

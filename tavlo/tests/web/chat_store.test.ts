// The chat store's main road against the real `vyxh server` (fake model provider) through
// test-serve's "/tavlo-api" proxy: a draft becoming a conversation, a queued message, a question
// answered through vyx:input_result, edit and resend, compaction, an answer the provider cut, an
// operator's draft.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { setRequestFn } from "../../frontend/src/lib/api/request";
import { ChatStore } from "../../frontend/src/lib/chat/turns";
import { MemoryStorage, setPageStorage } from "../../frontend/src/lib/chat/storage";
import { setHomeHooks } from "../../frontend/src/lib/chat/host";
import { startServe, until, type Serve } from "./starter";

let serve: Serve;

function makeStore(scope: string): ChatStore {
  return new ChatStore(scope, { baseUrl: serve.direct + "tavlo-api", token: "" });
}

type Req = { path: string; body: { messages?: Array<{ role: string; content: unknown }> } | null };
async function chatRequests(): Promise<Req[]> {
  return ((await serve.provider.requests()) as Req[]).filter((r) => r.path.endsWith("/chat/completions"));
}

before(async () => {
  setPageStorage(new MemoryStorage());
  serve = await startServe();
  await until("managed server", async () => ((await (await serve.fetch("/tavlo-api/token")).json()) as { running?: boolean }).running === true);
  setRequestFn((url, init = {}) => fetch(url, { ...init, headers: { ...(init.headers as Record<string, string>), Cookie: `tavlo-test-token=${serve.token}` } }));
});

after(async () => {
  setRequestFn(null);
  await serve?.stop();
});

test("a draft's first message becomes a titled conversation; a message sent meanwhile is queued", async () => {
  const store = makeStore("main");
  await store.reloadIndex();
  store.newDraft();
  const text = "请把这个仓库里所有的 Markdown 文件列出来,并按照目录分组,顺便说明每个文件大概的用途";
  await serve.provider.script([
    { content: "第一条回复", chunks: 4, delay_ms: 150 },
    { content: "第二条回复" },
  ]);
  const first = store.send(text);
  await until("conversation", () => !!store.activeSessionId && !store.activeSessionId.startsWith("draft:"));
  const sid = store.activeSessionId!;
  await store.send("再补充一句");
  assert.ok(store.console.some((l) => l.text === "会话运行中,消息已排队(第 1 条),回合结束后自动发送"));
  await first;
  const entry = store.index.sessions[sid];
  assert.equal(entry.title, [...text].slice(0, 42).join("") + "…");
  assert.ok(entry.lastResponseId);
  await until("queued send", () => store.runtimes.get(sid)!.items.filter((i) => i.kind === "assistant").length === 2);
  await until("round end", () => !store.isInflight(sid) && !store.isRunning(sid));
  const kinds = store.runtimes.get(sid)!.items.map((i) => (i.kind === "user" || i.kind === "assistant" ? `${i.kind}:${i.text}` : i.kind));
  assert.deepEqual(kinds, [`user:${text}`, "assistant:第一条回复", "user:再补充一句", "assistant:第二条回复"]);
  store.stop();
});

test("a question pause answered through vyx:input_result continues the turn", async () => {
  const store = makeStore("ask");
  await store.reloadIndex();
  store.newDraft();
  const args = JSON.stringify({ questions: [{ id: "color", question: "哪种颜色?", options: [{ label: "红" }, { label: "蓝" }] }] });
  await serve.provider.script([{ tool_calls: [{ id: "call_q", name: "ask_user_question", arguments: args }] }, { content: "好的,蓝色" }]);
  await store.send("帮我选个颜色");
  const sid = store.activeSessionId!;
  const rt = store.runtimes.get(sid)!;
  const ask = rt.items.find((i) => i.kind === "ask");
  assert.ok(ask && ask.kind === "ask" && ask.state === "pending", JSON.stringify(rt.items));
  assert.equal(rt.pendingRequests.length, 1);
  await store.answerAsk(ask.callId, { color: "蓝" }, sid);
  assert.equal(ask.state, "answered");
  assert.ok(rt.items.some((i) => i.kind === "assistant" && i.text === "好的,蓝色"), JSON.stringify(rt.items));
  store.stop();
});

test("editing an early message resends it with the history before it; compaction reloads the history", async () => {
  const store = makeStore("edit");
  await store.reloadIndex();
  store.newDraft();
  await serve.provider.script([{ content: "a1" }, { content: "a2" }, { content: "a1 again" }]);
  await store.send("q1");
  const sid = store.activeSessionId!;
  await store.send("q2", [], { sid });
  const rt = store.runtimes.get(sid)!;
  const q1 = rt.items.find((i) => i.kind === "user" && i.text === "q1")!;
  await store.send("q1 edited", [], { sid, editOf: q1.id });
  assert.deepEqual(rt.items.map((i) => ("text" in i ? i.text : i.kind)), ["q1 edited", "a1 again"]);
  const last = (await chatRequests()).at(-1)!;
  const users = last.body!.messages!.filter((m) => m.role === "user").map((m) => m.content);
  assert.deepEqual(users, ["q1 edited"]);

  await serve.provider.script([{ content: "摘要:用户问了 q1" }]);
  await store.compactActive(sid);
  await until("compacted history", () => rt.items.some((i) => i.kind === "notice" && i.noticeKind === "compact"));
  store.stop();
});

test("an answer the provider cut after its first piece is asked for once: the piece and the error show once", async () => {
  const store = makeStore("cut");
  await store.reloadIndex();
  store.newDraft();
  const before = (await chatRequests()).length;
  await serve.provider.script([{ content: "Short ", cut: true, repeat: 4 }]);
  await store.send("a short answer please");
  const sid = store.activeSessionId!;
  await until("round end", () => !store.isInflight(sid) && !store.isRunning(sid));
  assert.equal((await chatRequests()).length - before, 1);
  const shown = store.runtimes.get(sid)!.items.map((i) => `${i.kind}:${"text" in i ? i.text : ""}`);
  assert.equal(shown.filter((s) => s.startsWith("assistant:")).join("|"), "assistant:Short ");
  assert.equal(shown.filter((s) => s.startsWith("error:")).length, 1, shown.join("\n"));
  store.stop();
});

test("an operator's draft carries the operator instructions with the tavlo-auto guide and its tasks", async () => {
  // As the desktop's EnsureHomeDir: the operator's folder is made (the server refuses a workspace
  // that does not exist).
  setHomeHooks({
    homeDir: () => serve.root,
    ensureHomeDir: async (n) => {
      await mkdir(serve.root + "/" + n, { recursive: true });
      return serve.root + "/" + n;
    },
  });
  try {
    const store = makeStore("op");
    await store.reloadIndex();
    const op = (await store.createOperator("助手"))!;
    await store.saveAutomationTask(op.id, "每日报表", "打开报表并导出");
    await serve.provider.script([{ content: "好" }]);
    await store.send("开始");
    const system = (await chatRequests()).at(-1)!.body!.messages!.find((m) => m.role === "system")!;
    assert.match(String(system.content), /# 桌面自动化任务编写指南/);
    assert.match(String(system.content), /\n- 每日报表\n/);
    store.stop();
  } finally {
    setHomeHooks({ homeDir: () => "", ensureHomeDir: async () => undefined });
  }
});

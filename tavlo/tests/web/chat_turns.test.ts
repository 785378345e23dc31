// The chat turn controller in headless Chromium over HTTP, against the scripted harness fake
// (test-serve in remote mode: the page reaches the fake through "/tavlo-api"): the cases the real
// server cannot be made to show on demand (host approvals while a turn streams, stops that do not
// take, hung streams, open tool calls, a moved chain tail, a list crossing a draft's first event).
//
// Each test drives its own ChatStore (own scope) from a blank page of the test-serve origin that
// loads only the common library, so no other store talks to the fake meanwhile. The last test puts
// a small element on ScopedElement, the base of the scope-bound elements, over the same fixture.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, openBrowser, settles, startHarness, startServe, until, WAIT_MS, type Browser, type FakeHarness, type Serve } from "./starter";

const skip = browserMissing() || false;
let harness: FakeHarness;
let serve: Serve;
let browser: Browser;

before(async () => {
  if (skip) return;
  harness = await startHarness();
  serve = await startServe({ harness });
  browser = await openBrowser("chat_turns", serve.url("/"));
  const { page } = browser;
  await page.waitForSelector("tavlo-desktop");
  const lib = await page.evaluate(() => (document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
  await page.route("**/blank", (r) => r.fulfill({ contentType: "text/html", body: "<!doctype html><title>chat turns</title>" }));
  await page.goto(serve.base + "blank");
  await page.evaluate(async ({ href, limit }) => {
    const w = window as any;
    w.lib = await import(href);
    w.token = (await (await fetch("/tavlo-api/token")).json()).token;
    w.stores = {};
    w.newStore = async (scope: string) => {
      const s = new w.lib.ChatStore(scope, { baseUrl: location.origin + "/tavlo-api", token: w.token });
      await s.reloadIndex();
      w.stores[scope] = s;
      return s;
    };
    w.until = async (what: string, cond: () => boolean, ms = limit) => {
      const deadline = Date.now() + ms;
      while (!cond()) {
        if (Date.now() > deadline) throw new Error("timed out: " + what);
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    w.sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
    // A draft's first message sent without waiting for the turn; answers the conversation id once
    // the draft has moved under it.
    w.startDraft = async (s: any, text: string) => {
      s.newDraft();
      w.turn = s.send(text);
      await w.until("conversation id", () => !!s.activeSessionId && !s.activeSessionId.startsWith("draft:"));
      return s.activeSessionId;
    };
    // A stored conversation opened in a fresh store of the scope.
    w.openStored = async (scope: string, id: string) => {
      const s = await w.newStore(scope);
      await s.refreshConversations();
      await s.selectSession(id);
      return s;
    };
    w.settled = (s: any, sid: string) => w.until("round end", () => !s.isInflight(sid) && !s.isRunning(sid) && !(s.runs.get(sid)?.queue?.length));
    w.view = (s: any, sid: string) =>
      s.runtimes.get(sid).items.map((i: any) => (i.text !== undefined ? `${i.kind}:${i.text}` : i.state !== undefined ? `${i.kind}:${i.state}` : i.kind));
    w.log = (s: any) => s.console.map((l: any) => l.text);
  }, { href: lib, limit: WAIT_MS });
});

// Each test starts from an empty fake: no leftover scripts, holds, routes or log.
beforeEach(async () => {
  if (!skip) await harness.reset();
});

after(async () => {
  await browser?.close();
  await serve?.stop();
  harness?.stop();
});

// POSTs of turns the fake received for one conversation (or all), in order.
async function turnPosts(sid?: string) {
  return (await harness.requests()).filter(
    (r) => r.method === "POST" && r.path === "/v1/responses" && (!sid || String(r.body?.previous_response_id ?? "").includes(sid)),
  );
}

// Waits until the fake has received a GET of that path (or one starting with it).
async function arrived(path: string, exact = false): Promise<void> {
  await until(`GET ${path}`, async () => (await harness.requests()).some((q) => q.method === "GET" && (exact ? q.path === path : q.path.startsWith(path))));
}

async function cancels(sid: string) {
  return (await harness.requests()).filter((r) => r.method === "POST" && r.path.startsWith(`/v1/responses/resp_${sid}_`) && r.path.endsWith("/cancel"));
}

// What a turn request carried: its user text, or its answers.
function inputOf(post: { body: any }): string {
  return (post.body.input as any[])
    .map((i) => (i.type === "message" ? i.content.map((c: any) => c.text ?? "").join("") : `${i.type}:${i.call_id}:${i.output ?? JSON.stringify(i.answers ?? i.dismiss ?? i.approved)}`))
    .join("|");
}

const SYSTEM = { role: "system", content: "s" };
const ask = (callId: string) => ({
  call_id: callId,
  name: "ask_user_question",
  kind: "question",
  arguments: { questions: [{ id: "color", question: "哪种颜色?", options: [{ label: "红" }, { label: "蓝" }] }] },
});

test("a host's onApproval approves a tool while the turn streams; the answer goes once the round ends", { skip }, async () => {
  const { page } = browser;
  await harness.script([
    { text: "需要写文件", pause: [{ call_id: "call_w", name: "write", kind: "tool_approval", arguments: { path: "/tmp/a.txt" } }] },
    { steps: [{ tool: "write", call_id: "call_w", input: { path: "/tmp/a.txt" }, output: "wrote 1 line" }], text: "已写入" },
  ]);
  const seen = await page.evaluate(async () => {
    const w = window as any;
    const asked: unknown[] = [];
    w.lib.setHostOptions("approve", { onApproval: async (req: unknown) => (asked.push(req), { approved: true }) });
    const s = await w.newStore("approve");
    s.newDraft();
    await s.send("写个文件");
    const sid = s.activeSessionId;
    const rt = s.runtimes.get(sid);
    await w.until("approved turn", () => rt.items.some((i: any) => i.kind === "assistant" && i.text === "已写入") && !s.isInflight(sid));
    return {
      asked,
      approval: rt.items.find((i: any) => i.kind === "approval"),
      tool: rt.items.find((i: any) => i.kind === "tool"),
      pending: rt.pendingRequests.length,
      log: s.console.map((l: any) => l.text),
    };
  });
  assert.equal(seen.asked.length, 1);
  const asked = seen.asked[0] as { callId: string; sessionId: string; toolName: string; input: unknown };
  assert.deepEqual([asked.callId, asked.toolName, asked.input], ["call_w", "write", { path: "/tmp/a.txt" }]);
  assert.equal(seen.approval.state, "approved");
  assert.equal(seen.tool.status, "done");
  assert.equal(seen.pending, 0);
  assert.ok(seen.log.includes("审批已由嵌入方自动通过:write"), seen.log.join("\n"));
  const posts = await turnPosts();
  const answer = posts.at(-1)!;
  assert.deepEqual(answer.body.input, [{ type: "vyx:input_result", call_id: "call_w", approved: true, feedback: "" }]);
  assert.equal(answer.body.previous_response_id, `resp_${asked.sessionId}_0001`);
});

test("stop with two queued messages drops both and says so", { skip }, async () => {
  const { page } = browser;
  await harness.script([{ steps: [{ text: "开始处理" }, { hold: "stop-two" }], text: "不该出现" }]);
  const sid: string = await page.evaluate(async () => {
    const w = window as any;
    return w.startDraft(await w.newStore("stop2"), "一个很长的任务");
  });
  assert.ok(await harness.waitHold("stop-two"));
  const r = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.stop2;
    await s.send("第二条");
    await s.send("第三条");
    const queued = s.queuedSends(sid).map((q: any) => q.text);
    await s.cancelActive(sid);
    await w.turn;
    await w.sleep(600); // past the round's finalisation, when a queue would be sent
    return { queued, left: s.queuedSends(sid).length, log: w.log(s), running: s.isRunning(sid), inflight: s.isInflight(sid) };
  }, sid);
  assert.deepEqual(r.queued, ["第二条", "第三条"]);
  assert.equal(r.left, 0);
  assert.ok(r.log.includes("会话运行中,消息已排队(第 2 条),回合结束后自动发送"), r.log.join("\n"));
  assert.ok(r.log.includes("已停止本回合(丢弃 2 条排队消息)"), r.log.join("\n"));
  assert.deepEqual([r.running, r.inflight], [false, false]);
  await settles(async () => (await cancels(sid)).length, 1);
  await settles(async () => (await turnPosts(sid)).length, 0, "nothing queued was sent");
  const state = await harness.state();
  assert.equal(state[sid].responses[`resp_${sid}_0001`].status, "cancelled");
});

test("a stop that does not take is retried quietly and given up at the 13th retry; the session recovers", { skip }, async () => {
  const { page } = browser;
  await harness.script([{ stubborn: true, steps: [{ text: "工具卡住了" }, { hold: "stuck" }], text: "终于结束" }]);
  const sid: string = await page.evaluate(async () => {
    const w = window as any;
    return w.startDraft(await w.newStore("stop13"), "运行一个阻塞的工具");
  });
  assert.ok(await harness.waitHold("stuck"));
  const r = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.stop13;
    await s.cancelActive(sid);
    await w.turn;
    // The round's end reads the conversation: still running, so the first retry goes out.
    await w.until("first retry", () => w.log(s).includes("回合未能立即停止,正在重试…"));
    const first = s.runs.get(sid)?.stopRetries;
    for (let i = 0; i < 11; i++) await s.syncRunningState(sid);
    const before = { retries: s.runs.get(sid)?.stopRetries, errors: w.log(s).filter((l: string) => l.startsWith("停止未生效")).length };
    await s.syncRunningState(sid);
    return { first, before, after: { stop: !!s.runs.get(sid)?.stopRequested, retries: s.runs.get(sid)?.stopRetries ?? 0 }, log: w.log(s), view: w.view(s, sid) };
  }, sid);
  assert.equal(r.first, 1);
  assert.deepEqual(r.before, { retries: 12, errors: 0 });
  assert.deepEqual(r.after, { stop: false, retries: 0 });
  assert.equal(r.log.filter((l: string) => l === "回合未能立即停止,正在重试…").length, 1, "retries after the first are quiet");
  assert.ok(r.log.includes("停止未生效:服务端仍有阻塞中的工具执行,本会话暂时无法接收新消息;该回合结束后自动恢复(升级 vyxh 可根治)"), r.log.join("\n"));
  assert.ok(r.log.some((l: string) => l.startsWith("中断请求失败:turn is still running 5s after cancel")), r.log.join("\n"));
  assert.ok(r.view.includes("status:已请求中断…"), r.view.join("\n"));
  // The stop, then twelve retries; the thirteenth gives up without asking again.
  await settles(async () => (await cancels(sid)).length, 13);

  await harness.release("stuck");
  await harness.script([{ text: "恢复了" }]);
  const after = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.stop13;
    for (;;) {
      await s.syncRunningState(sid);
      if (!s.isRunning(sid)) break;
      await w.sleep(50);
    }
    await s.send("还在吗", [], { sid });
    return w.view(s, sid);
  }, sid);
  assert.equal(after.at(-1), "assistant:恢复了");
});

test("a stream left open while the server is idle is completed from the stored response after more than 4 s", { skip }, async () => {
  const { page } = browser;
  await harness.script([{ text: "其实已经完成", hang: true }]);
  const sid: string = await page.evaluate(async () => {
    const w = window as any;
    return w.startDraft(await w.newStore("hang"), "会挂住的回合");
  });
  for (;;) {
    const c = (await harness.state())[sid];
    if (c && !c.running && c.responses[c.tail]) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  const r = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.hang;
    await s.tick(); // the server is idle: the watch starts
    await w.sleep(2000);
    await s.tick();
    const early = s.isInflight(sid);
    await w.sleep(2200);
    await s.tick(); // more than 4 s idle: the stream is given up and the turn recovered
    await w.turn;
    return { early, log: w.log(s), view: w.view(s, sid), last: s.runtimes.get(sid).lastResponseId, inflight: s.isInflight(sid) };
  }, sid);
  assert.equal(r.early, true, "not given up after 2 s");
  assert.ok(r.log.includes("检测到事件流挂死,从服务器终态恢复"), r.log.join("\n"));
  assert.ok(r.log.includes("已从服务器终态恢复回合(流中断)"), r.log.join("\n"));
  assert.deepEqual(r.view, ["user:会挂住的回合", "assistant:其实已经完成"]);
  assert.equal(r.last, `resp_${sid}_0001`);
  assert.equal(r.inflight, false);
});

test("a conversation paused on an open tool call takes a new message after the automatic repair", { skip }, async () => {
  const { page } = browser;
  const call = { id: "f1", type: "function", function: { name: "browser_open", arguments: "{}" } };
  const conv = await harness.conversation({
    history: [SYSTEM, { role: "user", content: "打开浏览器" }, { role: "assistant", tool_calls: [call] }],
    responses: [{ output: [{ type: "function_call", id: "it_1", status: "completed", call_id: "f1", name: "browser_open", arguments: "{}" }] }],
    paused: [{ call_id: "f1", name: "browser_open", kind: "function", arguments: "{}" }],
  });
  await harness.script([{ text: "已跳过未完成的调用" }, { text: "好的,继续" }]);
  const r = await page.evaluate(async (id) => {
    const w = window as any;
    const s = await w.openStored("repair", id);
    await s.send("继续吧", [], { sid: id });
    await w.until("repaired turn", () => w.view(s, id).includes("assistant:好的,继续"));
    await w.settled(s, id);
    return { log: w.log(s), view: w.view(s, id) };
  }, conv.id);
  assert.ok(r.log.includes("会话暂停且有 1 个未闭合工具调用,自动补结果解锁"), r.log.join("\n"));
  const posts = (await turnPosts(conv.id)).map(inputOf);
  assert.deepEqual(posts, ["继续吧", "function_call_output:f1:[error] 会话恢复:该工具调用未能在上次会话中完成,已跳过。", "继续吧"]);
  assert.equal(r.view.filter((v: string) => v === "user:继续吧").length, 1, r.view.join("\n"));
});

test("an answer sent while another turn of the session streams is ignored; a question can be dismissed", { skip }, async () => {
  const { page } = browser;
  await harness.script([{ pause: [ask("q1")] }, { steps: [{ hold: "answering" }], text: "蓝色收到" }, { pause: [ask("q2")] }, { text: "不问了" }]);
  const sid: string = await page.evaluate(async () => {
    const w = window as any;
    const s = await w.newStore("answers");
    s.newDraft();
    await s.send("帮我选颜色");
    const sid = s.activeSessionId;
    w.answer = s.answerAsk("q1", { color: "蓝" }, sid);
    return sid;
  });
  assert.ok(await harness.waitHold("answering"));
  const r = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.answers;
    await s.answerAsk("q1", { color: "红" }, sid); // the first answer's turn still streams
    await s.dismissAsk("q1", sid);
    const during = w.view(s, sid);
    return { during };
  }, sid);
  assert.deepEqual(r.during, ["user:帮我选颜色", "tool", "ask:answered"]);
  await harness.release("answering");
  const done = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.answers;
    await w.answer;
    await w.settled(s, sid);
    await s.send("再问一个", [], { sid });
    await s.dismissAsk("q2", sid);
    return { view: w.view(s, sid), answers: s.runtimes.get(sid).items.find((i: any) => i.kind === "ask").answers };
  }, sid);
  assert.deepEqual(done.answers, { color: "蓝" });
  assert.deepEqual(done.view, ["user:帮我选颜色", "tool", "ask:answered", "assistant:蓝色收到", "user:再问一个", "tool", "ask:dismissed", "assistant:不问了"]);
  const posts = (await turnPosts(sid)).map(inputOf);
  assert.deepEqual(posts, ['vyx:input_result:q1:{"color":"蓝"}', "再问一个", "vyx:input_result:q2:true"]);
});

test("a paused state read before the question was answered does not bring the question back", { skip }, async () => {
  const { page } = browser;
  await harness.script([{ pause: [ask("q5")] }, { text: "蓝色收到" }]);
  const sid: string = await page.evaluate(async () => {
    const w = window as any;
    const s = await w.newStore("stale-pause");
    s.newDraft();
    await s.send("帮我选颜色");
    const sid = s.activeSessionId;
    await w.settled(s, sid);
    return sid;
  });
  // The paused response is read at once but answered late: the answer's round begins in between.
  await harness.route({ method: "GET", path: `/v1/responses/resp_${sid}_*`, delay_ms: 800 });
  await page.evaluate((sid) => {
    const w = window as any;
    w.sync = w.stores["stale-pause"].syncRunningState(sid);
  }, sid);
  await arrived(`/v1/responses/resp_${sid}_`);
  const r = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores["stale-pause"];
    await s.answerAsk("q5", { color: "蓝" }, sid);
    await w.sync;
    await w.settled(s, sid);
    return { view: w.view(s, sid), pending: s.runtimes.get(sid).pendingRequests.map((p: any) => p.call_id) };
  }, sid);
  assert.deepEqual(r.view, ["user:帮我选颜色", "tool", "ask:answered", "assistant:蓝色收到"]);
  assert.deepEqual(r.pending, []);
});

test("a message that fails while a question is open brings the question back", { skip }, async () => {
  const { page } = browser;
  await harness.script([
    { pause: [ask("q3")] },
    { status: 400, body: { error: { type: "invalid_request", code: null, message: "input too large", param: "input" } } },
  ]);
  const r = await page.evaluate(async () => {
    const w = window as any;
    const s = await w.newStore("refused");
    s.newDraft();
    await s.send("问我点什么");
    const sid = s.activeSessionId;
    await s.send("换个话题", [], { sid });
    return { view: w.view(s, sid), pending: s.runtimes.get(sid).pendingRequests.map((p: any) => p.call_id), log: w.log(s) };
  });
  assert.ok(r.log.includes("已放弃未应答的提问,按新输入继续"), r.log.join("\n"));
  assert.deepEqual(r.pending, ["q3"]);
  assert.ok(r.view.includes("ask:pending"), r.view.join("\n"));
  assert.equal(r.view.at(-1), "error:发送失败:input too large");
});

test("a moved chain tail is healed once through the store: one resend on the new tail, a second refusal stands", { skip }, async () => {
  const { page } = browser;
  const conv = await harness.conversation({ history: [SYSTEM, { role: "user", content: "a" }, { role: "assistant", content: "b" }], responses: [{}] });
  const id = conv.id;
  await page.evaluate(async (id) => {
    const w = window as any;
    await w.openStored("heal", id);
  }, id);
  const moved = await harness.advance(id);
  await harness.script([{ text: "对账后继续" }]);
  const r = await page.evaluate(async (id) => {
    const w = window as any;
    const s = w.stores.heal;
    await s.send("接着说", [], { sid: id });
    return { log: w.log(s), view: w.view(s, id), last: s.runtimes.get(id).lastResponseId };
  }, id);
  const heal = "会话链尾已前移(停止/多窗口并发),对账后自动重发";
  assert.equal(r.log.filter((l: string) => l === heal).length, 1);
  assert.equal(r.view.at(-1), "assistant:对账后继续");
  let posts = await turnPosts(id);
  assert.deepEqual(posts.map((p) => p.body.previous_response_id), [conv.last_response_id, moved]);
  assert.equal(r.last, `resp_${id}_0003`);

  // The tail moves again and the server keeps refusing: one heal, then the failure is shown.
  const again = await harness.advance(id);
  const stale = `previous_response_id ${r.last} is not the latest response (chain tail is ${again}); forking history is not supported`;
  await harness.route({ method: "POST", path: "/v1/responses", status: 409, body: { error: { type: "invalid_request", code: null, message: stale, param: "previous_response_id" } }, count: 2 });
  const r2 = await page.evaluate(async (id) => {
    const w = window as any;
    const s = w.stores.heal;
    await s.send("再说一次", [], { sid: id });
    return { log: w.log(s), view: w.view(s, id) };
  }, id);
  assert.equal(r2.log.filter((l: string) => l === heal).length, 2);
  assert.match(r2.view.at(-1), /^error:发送失败:/);
  posts = await turnPosts(id);
  assert.deepEqual(posts.slice(2).map((p) => p.body.previous_response_id), [r.last, again]);
});

test("a list answer that crosses a draft's first event keeps the new entry's title and project", { skip }, async () => {
  const { page } = browser;
  await harness.script([{ steps: [{ text: "收到" }, { hold: "crossing" }] }]);
  await harness.route({ method: "GET", path: "/v1/conversations", delay_ms: 1500 });
  await page.evaluate(async () => {
    const w = window as any;
    const s = await w.newStore("cross");
    w.project = await s.createProject("跨越项目", "/tmp/cross");
    w.listing = s.refreshConversations(); // made by the server now, without the conversation to come
  });
  await arrived("/v1/conversations", true);
  const sid: string = await page.evaluate(async () => {
    const w = window as any;
    const s = w.stores.cross;
    s.newDraft(w.project.id);
    w.turn = s.send("这条消息在会话列表返回之前就变成了会话");
    await w.until("conversation id", () => !s.activeSessionId.startsWith("draft:"));
    return s.activeSessionId;
  });
  assert.ok(await harness.waitHold("crossing"));
  const r = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.cross;
    await w.listing;
    const listed = s.conversations.has(sid);
    const entry = { ...s.index.sessions[sid] };
    return { listed, entry, projectId: w.project.id };
  }, sid);
  await harness.release("crossing");
  assert.equal(r.listed, false, "the list was made before the conversation");
  assert.equal(r.entry.title, "这条消息在会话列表返回之前就变成了会话");
  assert.equal(r.entry.projectId, r.projectId);
  const end = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.cross;
    await w.turn;
    await s.refreshConversations();
    return s.index.sessions[sid];
  }, sid);
  assert.equal(end.title, "这条消息在会话列表返回之前就变成了会话");
  assert.equal(end.projectId, r.projectId);
  assert.equal(end.lastResponseId, `resp_${sid}_0001`);
});

test("stopping without a turn in flight: an idle conversation asks nothing, one running elsewhere is cancelled", { skip }, async () => {
  const { page } = browser;
  const conv = await harness.conversation({ history: [SYSTEM, { role: "user", content: "a" }, { role: "assistant", content: "b" }], responses: [{}] });
  const id = conv.id;
  const idle = await page.evaluate(async (id) => {
    const w = window as any;
    const s = await w.openStored("remote-stop", id);
    await s.cancelActive(id);
    return { running: s.isRunning(id), log: w.log(s) };
  }, id);
  assert.equal(idle.running, false);
  await settles(async () => (await cancels(id)).length, 0);

  // Another window's turn, held in the fake.
  await harness.script([{ steps: [{ hold: "elsewhere" }], text: "另一窗口" }]);
  const other = fetch(harness.base + "/v1/responses", {
    method: "POST",
    headers: { Authorization: `Bearer ${harness.token}` },
    body: JSON.stringify({ stream: true, input: "来自另一个窗口", previous_response_id: conv.last_response_id }),
  }).then((res) => res.text());
  assert.ok(await harness.waitHold("elsewhere"));
  const r = await page.evaluate(async (id) => {
    const w = window as any;
    const s = w.stores["remote-stop"];
    await s.syncRunningState(id);
    const running = s.isRunning(id);
    await s.cancelActive(id);
    return { running, after: s.isRunning(id), log: w.log(s), last: s.runtimes.get(id).lastResponseId };
  }, id);
  await other;
  assert.deepEqual([r.running, r.after], [true, false]);
  assert.ok(r.log.includes("已停止本回合(远端运行中)"), r.log.join("\n"));
  await settles(async () => (await cancels(id)).map((c) => c.path), [`/v1/responses/resp_${id}_0002/cancel`]);
  assert.equal(r.last, `resp_${id}_0002`);
});

test("a queued message can be taken back before it is sent", { skip }, async () => {
  const { page } = browser;
  await harness.script([{ steps: [{ text: "第一条回复" }, { hold: "queue-edit" }] }, { text: "第三条回复" }]);
  const sid: string = await page.evaluate(async () => {
    const w = window as any;
    return w.startDraft(await w.newStore("unqueue"), "第一条");
  });
  assert.ok(await harness.waitHold("queue-edit"));
  const r = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.unqueue;
    await s.send("第二条");
    await s.send("第三条");
    s.removeQueuedSend(sid, 0);
    s.removeQueuedSend(sid, 5); // out of range: nothing happens
    return s.queuedSends(sid).map((q: any) => q.text);
  }, sid);
  assert.deepEqual(r, ["第三条"]);
  await harness.release("queue-edit");
  const view = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.unqueue;
    await w.turn;
    await w.until("queued send", () => w.view(s, sid).includes("assistant:第三条回复"));
    await w.settled(s, sid);
    return w.view(s, sid);
  }, sid);
  assert.deepEqual(view, ["user:第一条", "assistant:第一条回复", "user:第三条", "assistant:第三条回复"]);
  await settles(async () => (await turnPosts(sid)).map(inputOf), ["第三条"]);
});

test("a screenshot tool's images are attached from the stored history 150 ms after it completes", { skip }, async () => {
  const { page } = browser;
  const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  await harness.script([
    {
      steps: [
        { tool: "screenshot", call_id: "shot1", input: {}, output: "截图已保存", stored: [{ type: "text", text: "截图已保存" }, { type: "image_url", image_url: { url: png } }] },
        { hold: "after-shot" },
      ],
      text: "看到了",
    },
  ]);
  const sid: string = await page.evaluate(async () => {
    const w = window as any;
    return w.startDraft(await w.newStore("shots"), "截个图");
  });
  assert.ok(await harness.waitHold("after-shot"));
  const r = await page.evaluate(async (sid) => {
    const w = window as any;
    const s = w.stores.shots;
    const tool = () => s.runtimes.get(sid).items.find((i: any) => i.kind === "tool");
    await w.until("tool done", () => tool()?.status === "done");
    const at = Date.now();
    await w.until("images", () => (tool().images?.length ?? 0) > 0);
    return { images: tool().images, waited: Date.now() - at, streaming: s.isInflight(sid) };
  }, sid);
  await harness.release("after-shot");
  assert.deepEqual(r.images, [png]);
  assert.equal(r.streaming, true, "attached while the turn still streams");
  await page.evaluate(async () => (window as any).turn);
});

test("a new store of the scope restores the last conversation with its history and open question", { skip }, async () => {
  const { page } = browser;
  await harness.script([{ text: "先回答", steps: [] }, { pause: [ask("q9")] }]);
  const sid: string = await page.evaluate(async () => {
    const w = window as any;
    const s = await w.newStore("restore");
    s.newDraft();
    await s.send("第一问");
    const sid = s.activeSessionId;
    await s.send("第二问", [], { sid });
    await s.selectSession(sid);
    return sid;
  });
  const r = await page.evaluate(async () => {
    const w = window as any;
    const s = await w.newStore("restore");
    await s.refreshConversations(); // the list names the last conversation: it is selected again
    const sid = s.activeSessionId;
    await w.until("history", () => s.runtimes.get(sid)?.items.some((i: any) => i.kind === "ask"));
    return { sid, view: w.view(s, sid), pending: s.runtimes.get(sid).pendingRequests.map((p: any) => p.call_id) };
  });
  assert.equal(r.sid, sid);
  assert.deepEqual(r.pending, ["q9"]);
  assert.equal(r.view[0], "user:第一问");
  assert.ok(r.view.includes("ask:pending"), r.view.join("\n"));
});

test("ScopedElement: configures and holds its scope, follows the active session, re-attaches on a new scope, fires and translates", { skip }, async () => {
  const { page } = browser;
  const r = await page.evaluate(async () => {
    const w = window as any;
    const { ScopedElement, chatStoreFor, existingChatStores, setMessageTable, FRAME_GAP_MS } = w.lib;
    class Probe extends ScopedElement {
      static followsSession = true;
      renders = 0;
      render() {
        this.renders++;
        return `${this.scope}:${this.store?.activeSessionId ?? ""}`;
      }
    }
    customElements.define("scoped-probe", Probe as unknown as CustomElementConstructor);
    const el = document.createElement("scoped-probe") as any;
    el.setAttribute("scope", "elem");
    el.setAttribute("server", location.origin + "/tavlo-api");
    el.setAttribute("token", w.token);
    document.body.append(el);
    await el.updateComplete;
    const store = chatStoreFor("elem");
    // The store's first reads and health probe draw too: counted drawings begin after them.
    await store.start();
    const out: Record<string, unknown> = {
      same: el.store === store,
      config: store.client.config().baseUrl === location.origin + "/tavlo-api" && store.client.config().token === w.token,
    };
    // Changes of the store draw in an animation frame, those of the session no sooner than
    // FRAME_GAP_MS after the drawing before: a timer due later and a frame after it come after
    // that drawing.
    const drawn = async () => {
      await new Promise((r) => setTimeout(r, FRAME_GAP_MS + 20));
      await new Promise((r) => requestAnimationFrame(r));
      await el.updateComplete;
    };
    const rerenders = async (f: () => void) => {
      const n = el.renders;
      f();
      await drawn();
      return el.renders - n;
    };
    const first = store.newDraft();
    await drawn();
    out.text = el.shadowRoot.textContent;
    out.ownSession = await rerenders(() => store.notifySession(first));
    const second = store.newDraft();
    await drawn();
    out.oldSession = await rerenders(() => store.notifySession(first));
    out.newSession = await rerenders(() => store.notifySession(second));
    out.oneFrame = await rerenders(() => (store.notifySession(second), store.notify(), store.notifySession(second)));
    // Just after a drawing a streamed piece waits for its pace, but another session shown is drawn
    // in the next frame, the piece with it.
    const nextFrame = async () => {
      await new Promise((r) => requestAnimationFrame(r));
      await el.updateComplete;
    };
    store.notify();
    await nextFrame();
    store.notifySession(second);
    const third = store.newDraft();
    await nextFrame();
    out.switchedAtOnce = el.shadowRoot.textContent === `elem:${third}`;
    const got: unknown[] = [];
    document.addEventListener("probe-picked", (e) => got.push([(e as CustomEvent).detail, e.composed, e.bubbles]));
    out.fired = el.fire("probe-picked", { id: 7 });
    out.got = got;
    setMessageTable("elem", { locale: "en", entries: { "新会话": "New chat" } });
    out.t = el.t("新会话");
    el.scope = "elem2";
    await el.updateComplete;
    out.reflected = el.getAttribute("scope");
    out.moved = el.store === chatStoreFor("elem2");
    out.unchangedT = el.t("新会话");
    el.remove();
    out.released = el.store === undefined;
    out.kept = [...existingChatStores()].some((s: any) => s.name === "elem2");
    store.stop();
    chatStoreFor("elem2").stop();
    return out;
  });
  const { text, ...rest } = r;
  assert.match(String(text), /^elem:draft:/);
  assert.deepEqual(rest, {
    same: true,
    config: true,
    ownSession: 1,
    oldSession: 0,
    newSession: 1,
    oneFrame: 1,
    switchedAtOnce: true,
    fired: true,
    got: [[{ id: 7 }, true, true]],
    t: "New chat",
    reflected: "elem2",
    moved: true,
    unchangedT: "新会话",
    released: true,
    kept: true,
  });
});

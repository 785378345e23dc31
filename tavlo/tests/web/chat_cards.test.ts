// The chat view's approval cards and question form in headless Chromium on the desktop page (app
// shell, scope "app"), test-serve in remote mode against the scripted harness fake (the real
// server never asks for tool approvals): one approval approved and one rejected with feedback, a
// single-question form submitting on its first click; every answer reaches the fake as
// "vyx:input_result".
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { browserMissing, openBrowser, settles, startHarness, startServe, until, withLib, type Browser, type FakeHarness, type Serve } from "./starter";

const skip = browserMissing() || false;
let harness: FakeHarness;
let serve: Serve;
let b: Browser;

const chat = (page: Page) => page.locator("tavlo-chat");

async function send(page: Page, text: string): Promise<void> {
  const field = page.locator("tavlo-composer textarea");
  await field.fill(text);
  await field.press("Enter");
}

// The "vyx:input_result" items the fake received, in order.
async function inputResults(): Promise<Array<Record<string, unknown>>> {
  const posts = (await harness.requests()).filter((r) => r.method === "POST" && r.path === "/v1/responses");
  return posts.flatMap((r) => (Array.isArray(r.body?.input) ? r.body.input : [])).filter((i: { type?: string }) => i.type === "vyx:input_result");
}

async function idle(page: Page): Promise<void> {
  await until("round end", () =>
    withLib<boolean>(page, `const s = lib.chatStoreFor("app"); const id = s.activeSessionId; return !!id && !id.startsWith("draft:") && !s.isInflight(id) && !s.isRunning(id);`),
  );
}

// A provider with a model in the fake's settings, so the desktop's model-setup guard stays away.
async function provideModel(): Promise<void> {
  const res = await fetch(harness.base + "/v1/agent/models", {
    method: "PUT",
    headers: { Authorization: `Bearer ${harness.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ providers: [{ name: "fake", baseUrl: "http://127.0.0.1:9/v1", models: ["fake-model"] }], default: "fake/fake-model" }),
  });
  assert.equal(res.status, 200);
}

before(async () => {
  if (skip) return;
  harness = await startHarness();
  await provideModel();
  serve = await startServe({ harness });
  b = await openBrowser("chat_cards", serve.url("/"));
  await b.page.waitForSelector("tavlo-chat");
  await until("connected", () => withLib<boolean>(b.page, `return lib.chatStoreFor("app").connState === "ok";`));
  // The desktop's start-up ends with its model-setup guard, which opens the settings page when the
  // models it read list none: it must have read them before a test resets the fake.
  await until("models read", () => withLib<boolean>(b.page, `return !!lib.desktopHooks.modelConfig?.()?.providers?.some((p) => p.models?.length);`));
});

beforeEach(async () => {
  if (skip) return;
  await harness.reset();
  await provideModel();
  await withLib(b.page, `const s = lib.chatStoreFor("app"); s.newDraft(); s.setModel("fake/fake-model");`);
});

after(async () => {
  await b?.close();
  await serve?.stop();
  harness?.stop();
});

test("one approval approved, another rejected with feedback, both reaching the server as vyx:input_result", { skip }, async () => {
  const page = b.page;
  await harness.script([
    { text: "先清理构建目录", pause: [{ call_id: "ap1", name: "bash", kind: "tool_approval", arguments: { command: "rm -rf build" } }] },
    { text: "再删除日志", pause: [{ call_id: "ap2", name: "write", kind: "tool_approval", arguments: { file_path: "/srv/app/notes.md", content: "x" } }] },
    { text: "好的,不动日志" },
  ]);

  await send(page, "清理一下");
  const first = chat(page).locator("tavlo-approval-card").first();
  await first.locator(".banner").waitFor();
  await settles(() => first.locator(".banner").textContent(), "工具执行需要批准");
  await settles(async () => (await first.locator(".what").textContent())?.trim(), "终端 — rm -rf build");
  await settles(async () => (await first.locator("pre").textContent()) ?? "", (v) => assert.match(v, /"command": "rm -rf build"/));
  await settles(() => chat(page).locator(".head .chip").textContent(), "等待输入");
  await b.shot("01-approval-pending");
  await first.locator("button.approve").click();

  const second = chat(page).locator("tavlo-approval-card").nth(1);
  await second.locator(".banner").waitFor();
  await second.locator("button.link").click();
  await second.locator("textarea").fill("别动这个文件,改用临时目录");
  await b.shot("02-approval-feedback");
  await second.locator("button.reject").click();
  await idle(page);

  assert.deepEqual(
    (await inputResults()).map((r) => [r.call_id, r.approved, r.feedback ?? ""]),
    [
      ["ap1", true, ""],
      ["ap2", false, "别动这个文件,改用临时目录"],
    ],
  );
  await settles(async () => (await first.locator(".done").textContent()) ?? "", (v) => assert.match(v, /✓ 已批准\s*终端/));
  await settles(async () => (await second.locator(".done").textContent()) ?? "", (v) => assert.match(v, /✕ 已拒绝\s*创建\s*— 反馈:别动这个文件,改用临时目录/));
  await b.shot("03-approvals-decided");
});

test("a single-question form submits on the first click and the answer reaches the server", { skip }, async () => {
  const page = b.page;
  const question = { questions: [{ id: "color", question: "用哪种颜色?", header: "配色", options: [{ label: "红", description: "醒目" }, { label: "蓝", description: "稳重" }] }] };
  await harness.script([{ text: "需要确认", pause: [{ call_id: "q1", name: "ask_user_question", kind: "question", arguments: question }] }, { text: "好的,用蓝色" }]);
  await send(page, "做个按钮");
  const form = page.locator("tavlo-composer tavlo-ask-form");
  await form.locator(".q").waitFor();
  // One heading: the composer's above the form, none inside it.
  await settles(() => page.locator("tavlo-composer .asks-head").textContent(), "模型需要你的回答");
  await settles(() => form.locator(".banner").count(), 0);
  await settles(() => form.locator(".opt").first().getAttribute("title"), "点击即提交");
  await settles(() => form.locator(".actions span").first().textContent(), "每题选择后自动提交");
  await b.shot("04-question-pending");
  await form.locator(".opt", { hasText: "蓝" }).click();
  await idle(page);
  const results = await inputResults();
  assert.equal(results.length, 1);
  assert.equal(results[0].call_id, "q1");
  assert.deepEqual(results[0].answers, { color: "蓝" });
  const done = chat(page).locator("tavlo-ask-form .done");
  await done.waitFor();
  await settles(async () => (await done.textContent()) ?? "", (v) => assert.match(v, /已应答\s*蓝/));
  await done.click();
  await settles(async () => (await done.locator(".rows").textContent()) ?? "", (v) => assert.match(v, /color: 蓝/));
  await b.shot("05-question-answered");
});

test("a click after a screenshot shows where it clicked on that screenshot", { skip }, async () => {
  const page = b.page;
  const png = await page.evaluate(async () => {
    const c = new OffscreenCanvas(200, 100);
    const g = c.getContext("2d")!;
    g.fillStyle = "#446";
    g.fillRect(0, 0, 200, 100);
    const blob = await c.convertToBlob({ type: "image/png" });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    return "data:image/png;base64," + btoa(String.fromCharCode(...bytes));
  });
  await harness.script([
    {
      steps: [
        { tool: "computer_screenshot", call_id: "s1", input: {}, output: `截屏完成 全局坐标 x=100..300, y=50..150 scale=1\n${png}` },
        { tool: "computer_click", call_id: "c1", input: { x: 200, y: 100 }, output: "已点击" },
      ],
      text: "点好了",
    },
  ]);
  await send(page, "点一下中间");
  await idle(page);
  const cards = chat(page).locator("tavlo-tool-card");
  await cards.nth(1).locator(".label").waitFor();
  await settles(() => cards.count(), 2);
  await settles(() => cards.nth(0).locator(".label").textContent(), "电脑·截屏");
  await cards.nth(0).locator("button.link", { hasText: "查看截图" }).click();
  await cards.nth(0).locator(".overlay img").waitFor();
  await settles(() => cards.nth(0).locator(".overlay .hint").textContent(), "点击关闭");
  await cards.nth(0).locator(".overlay").click();
  await until("overlay closed", async () => (await cards.nth(0).locator(".overlay").count()) === 0);

  const click = cards.nth(1);
  await settles(() => click.locator(".label").textContent(), "电脑·点击");
  await click.locator("button.link", { hasText: "查看" }).click();
  const ring = click.locator(".overlay .ring");
  await ring.waitFor();
  await settles(() => ring.getAttribute("style"), "left:50.00%;top:50.00%");
  await b.shot("06-click-position");
  await click.locator(".overlay").click();
});

test("empty states: a new draft, and no session while the server cannot be reached", { skip }, async () => {
  const page = b.page;
  const empty = chat(page).locator(".empty");
  await empty.locator("h2").waitFor();
  await settles(() => empty.locator("h2").textContent(), "新会话");
  await settles(() => empty.locator("p").textContent(), "发第一条消息开始对话。首条消息将决定会话标题;项目默认策略(policy / system_prompt 等)随首条消息生效。");
  // Every request to the server fails, not only the health probe: the store's periodic list of
  // conversations also says whether the server is reached, and a list that answered would put the
  // state back to connected before the failed one is read.
  await page.route("**/tavlo-api/v1/**", (r) => r.fulfill({ status: 503, contentType: "text/plain", body: "down" }));
  try {
    await withLib(page, `const s = lib.chatStoreFor("app"); s.activeSessionId = undefined; await s.probeHealth();`);
    await until("failed state", async () => (await empty.locator("h2").textContent()) === "无法连接 vyxh server");
    await settles(async () => (await empty.locator("p").textContent()) ?? "", (v) => assert.match(v, /^连接失败:.+。请检查服务配置或登录状态。$/));
    await b.shot("07-cannot-connect");
  } finally {
    await page.unroute("**/tavlo-api/v1/**");
    await withLib(page, `await lib.chatStoreFor("app").probeHealth();`);
  }
  await until("no session", async () => (await empty.locator("h2").textContent()) === "选择或新建一个会话");
  await settles(async () => (await empty.locator("p").textContent()) ?? "", (v) => assert.match(v, /^在左侧选择一个项目的会话/));
});

// The chat view in headless Chromium on the desktop page (app shell, scope "app") through
// test-serve, with the real `vyxh server` and the fake provider scripted per test: sending
// without a model, a streamed answer with reasoning and a tool card opening its file through the
// host's `fileOpen`, markdown in the full density, editing the second user message, a task block
// saved for an operator into the status pop, and the status pop on a narrow column.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { browserMissing, openBrowser, settles, startServe, until, withLib, type Browser, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;
let b: Browser;

type Req = { path: string; body: { messages?: Array<{ role: string; content: unknown }> } | null };
async function chatRequests(): Promise<Req[]> {
  return ((await serve.provider.requests()) as Req[]).filter((r) => r.path.endsWith("/chat/completions"));
}

const chat = (page: Page) => page.locator("tavlo-chat");

async function send(page: Page, text: string): Promise<void> {
  const field = page.locator("tavlo-composer textarea");
  await field.fill(text);
  await field.press("Enter");
}

// The active session's items as "kind:text" (tool items by name).
function items(page: Page): Promise<string[]> {
  return withLib<string[]>(
    page,
    `const rt = lib.chatStoreFor("app").activeRuntime();
     return (rt?.items ?? []).map((i) => i.kind + ":" + (i.kind === "tool" ? i.name : (i.text ?? "")));`,
  );
}

async function idle(page: Page): Promise<void> {
  await until("round end", () =>
    withLib<boolean>(page, `const s = lib.chatStoreFor("app"); const id = s.activeSessionId; return !!id && !id.startsWith("draft:") && !s.isInflight(id) && !s.isRunning(id);`),
  );
}

async function newSession(page: Page): Promise<void> {
  await withLib(page, `const s = lib.chatStoreFor("app"); s.newDraft(); s.setModel("fake/m");`);
}

before(async () => {
  if (skip) return;
  serve = await startServe();
  b = await openBrowser("chat_view", serve.url("/"));
  await b.page.waitForSelector("tavlo-chat");
  await until("managed server", async () => ((await (await serve.fetch("/tavlo-api/token")).json()) as { running?: boolean }).running === true);
  await withLib(b.page, `window.__opened = []; lib.setHostSetting("app", "fileOpen", (f) => { window.__opened.push(f); return true; });`);
});

after(async () => {
  await b?.close();
  await serve?.stop();
});

test("sending without a model opens the picker and sends nothing; a streamed answer with reasoning and a tool card", { skip }, async () => {
  const page = b.page;
  await until("connected", () => withLib<boolean>(page, `return lib.chatStoreFor("app").connState === "ok";`));
  // Two models and no default: the harness's settings choose none (a default or a single model
  // would be taken at once).
  const put = await serve.fetch("/tavlo-api/v1/agent/models", {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ providers: [{ name: "fake", baseUrl: serve.provider.base + "/v1", models: ["m", "m2"] }], default: "" }),
  });
  assert.equal(put.status, 200);
  await withLib(page, `await lib.settings.loadModelCfg(true);`);
  await b.shot("01-empty");
  await send(page, "写一个笔记文件");
  const option = page.locator('tavlo-composer .opt[title="fake/m"]');
  await option.waitFor();
  await settles(async () => (await chatRequests()).length, 0, "nothing sent");
  await settles(() => page.locator("tavlo-composer textarea").inputValue(), "写一个笔记文件", "the message stays in the field");
  await b.shot("02-model-picker");
  await option.click();

  await serve.provider.script([
    {
      reasoning: "先想一想要写什么内容,然后再写入文件。",
      chunks: 4,
      delay_ms: 120,
      tool_calls: [{ id: "call_w", name: "write", arguments: JSON.stringify({ file_path: "notes.md", content: "一\n二\n三\n" }) }],
    },
    { content: "已经写好 **notes.md**,共三行。", chunks: 6, delay_ms: 150 },
  ]);
  await page.locator("tavlo-composer textarea").press("Enter");
  await chat(page).locator(".reasoning .live").waitFor();
  await b.shot("03-reasoning-streaming");
  await idle(page);
  await settles(() => items(page), ["user:写一个笔记文件", "reasoning:先想一想要写什么内容,然后再写入文件。", "tool:write", "assistant:已经写好 **notes.md**,共三行。"]);
  const card = chat(page).locator("tavlo-tool-card");
  await settles(() => card.locator(".label").textContent(), "创建");
  await settles(async () => (await card.locator(".dur").textContent()) ?? "", (v) => assert.match(v, /^\d+(\.\d)?秒$/));
  await settles(() => card.locator(".add").textContent(), "+3");
  await settles(async () => (await chat(page).locator(".reasoning .rhead").textContent()) ?? "", (v) => assert.match(v, /^思考 · \d+(ms|\.\ds)$/));
  await settles(() => chat(page).locator(".assistant strong").textContent(), "notes.md");
  await card.locator(".subject.file").click();
  await settles(
    () => page.evaluate(() => (window as unknown as { __opened: Array<{ path: string; name: string; rel: string }> }).__opened.map((f) => [f.path, f.name, f.rel])),
    [["notes.md", "notes.md", "notes.md"]],
  );
  await card.locator(".line").click();
  await settles(async () => (await card.locator("pre").textContent()) ?? "", (v) => assert.match(v, /notes\.md/));
  await b.shot("04-answer-with-tool-card");
});

test("an answer with headings, a list, a code block and a table in the full density", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  const md = "## 小结\n\n- 第一项\n- 第二项\n\n```ts\nconst x = 1;\n```\n\n| 名称 | 值 |\n|---|---|\n| a | 1 |\n| b | 2 |\n";
  await serve.provider.script([{ content: md, chunks: 5 }]);
  await send(page, "总结一下");
  await idle(page);
  const answer = chat(page).locator(".assistant .md");
  // The whole answer drawn (the last frame may come after the turn's end).
  await until("table drawn", async () => (await answer.locator("table td").count()) === 4);
  await settles(() => answer.locator("li").count(), 2);
  await settles(async () => (await answer.locator(".md-code").textContent()) ?? "", (v) => assert.match(v, /const x = 1;/));
  await settles(() => answer.locator("table td").count(), 4);
  const size = await answer.locator("h2").evaluate((h) => getComputedStyle(h).fontSize);
  assert.ok(parseFloat(size) > 14, "full-density headings are larger: " + size);
  await b.shot("05-markdown-full");
});

test("the second user message edited and resent replaces it and everything after", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  await serve.provider.script([{ content: "答一" }, { content: "答二" }, { content: "答三" }, { content: "新答二" }]);
  for (const q of ["问一", "问二", "问三"]) {
    await send(page, q);
    await idle(page);
  }
  // The navigation strip: one tick per user message; the one nearest the pointer widens.
  const ticks = chat(page).locator(".strip .tick");
  await until("three ticks", async () => (await ticks.count()) === 3);
  await settles(async () => (await ticks.nth(1).getAttribute("title")) ?? "", (v) => assert.match(v, /^问二\n答二$/));
  const box = (await ticks.nth(1).boundingBox())!;
  await page.mouse.move(box.x + 4, box.y + 1);
  await until("tick widened", async () => (await ticks.nth(1).evaluate((t) => (t as HTMLElement).style.width)) === "32px");
  await settles(() => ticks.evaluateAll((ts) => ts.map((t) => (t as HTMLElement).style.width)), ["22px", "32px", "22px"]);
  const second = chat(page).locator(".user").nth(1);
  await second.hover();
  await second.locator(".copy").click();
  await until("copied", async () => (await second.locator(".copy").textContent()) === "✓");
  await until("copy button back", async () => (await second.locator(".copy").textContent()) === "复制");
  await second.locator(".edit-btn").click();
  const area = chat(page).locator(".user.edit textarea");
  await settles(() => area.inputValue(), "问二");
  await area.fill("问二(改)");
  await b.shot("06-editing");
  await area.press("Control+Enter");
  await until("resent", async () => (await items(page)).includes("assistant:新答二"));
  await idle(page);
  await settles(() => items(page), ["user:问一", "assistant:答一", "user:问二(改)", "assistant:新答二"]);
  const last = (await chatRequests()).at(-1)!;
  const texts = (last.body?.messages ?? []).filter((m) => m.role !== "system").map((m) => `${m.role}:${typeof m.content === "string" ? m.content : JSON.stringify(m.content)}`);
  assert.deepEqual(texts, ["user:问一", "assistant:答一", "user:问二(改)"]);
  await b.shot("07-edited-resent");
});

test("a task block saved for an operator shows in the status pop", { skip }, async () => {
  const page = b.page;
  await withLib(page, `const s = lib.chatStoreFor("app"); const op = await s.createOperator("巡检员"); s.newDraft(op.id); s.setModel("fake/m");`);
  await serve.provider.script([{ content: '可以保存成任务:\n<tavlo-task name="每日巡检">\n检查磁盘和日志\n</tavlo-task>\n保存后可一键执行。', chunks: 3 }]);
  await send(page, "做一个巡检任务");
  await idle(page);
  const card = chat(page).locator("tavlo-task-card");
  await settles(() => card.locator(".name").textContent(), "每日巡检");
  await settles(async () => (await card.locator("pre").textContent())?.trim(), "检查磁盘和日志");
  await b.shot("08-task-card");
  await card.locator("button.save").click();
  await card.locator(".ok").waitFor();
  const pop = chat(page).locator("tavlo-status-pop");
  await pop.locator(".task .name").waitFor();
  await settles(() => pop.locator(".task .name").textContent(), "每日巡检");
  await settles(() => pop.locator(".task .op").textContent(), "巡检员");
  await b.shot("09-task-in-status-pop");
});

test("the status pop stays closed on a narrow column when to-dos change, and opens on a wide one", { skip }, async () => {
  const page = b.page;
  await page.evaluate(() => localStorage.removeItem("tavlo:status-pop:open"));
  await newSession(page);
  await serve.provider.script([{ content: "好" }]);
  await send(page, "开始");
  await idle(page);
  // collapse whatever the previous test opened
  const pop = chat(page).locator("tavlo-status-pop");
  await pop.locator(".line, .sec").first().waitFor();
  if (await pop.locator("button.collapse").count()) await pop.locator("button.collapse").click();
  await page.setViewportSize({ width: 720, height: 820 });
  await until("narrow", () => chat(page).evaluate((el) => (el as unknown as { colNarrow: boolean }).colNarrow));
  const todos = (n: number) => JSON.stringify({ todos: [{ content: "读代码", status: n > 0 ? "completed" : "in_progress" }, { content: "写测试", status: "pending" }] });
  await serve.provider.script([{ tool_calls: [{ id: "call_t1", name: "todo_write", arguments: todos(0) }] }, { content: "列好了" }]);
  await send(page, "列个待办");
  await idle(page);
  await pop.locator(".line").waitFor();
  await settles(async () => (await pop.locator(".line").textContent()) ?? "", (v) => assert.match(v, /任务\s*0\/2\s*完成/));
  await settles(() => pop.locator(".sec").count(), 0, "still one line");
  await b.shot("10-status-pop-narrow");

  await page.setViewportSize({ width: 1240, height: 820 });
  await until("wide", async () => !(await chat(page).evaluate((el) => (el as unknown as { colNarrow: boolean }).colNarrow)));
  await serve.provider.script([{ tool_calls: [{ id: "call_t2", name: "todo_write", arguments: todos(1) }] }, { content: "完成一项" }]);
  await send(page, "做第一项");
  await idle(page);
  await pop.locator(".todo.completed").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("tavlo:status-pop:open")), null, "opening by itself is not stored");
  await b.shot("11-status-pop-wide");
});

test("a registered renderer for a tool name pattern takes over its items; returning nothing restores the card", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  await serve.provider.script([{ tool_calls: [{ id: "call_g", name: "glob", arguments: JSON.stringify({ pattern: "*.md" }) }] }, { content: "找到了" }]);
  await send(page, "找找文档");
  await idle(page);
  await until("this session shown", () => chat(page).locator(".list").evaluate((l) => (l.textContent ?? "").includes("找找文档")));
  await chat(page).locator("tavlo-tool-card").waitFor();
  const register = (take: boolean) =>
    withLib(
      page,
      `lib.registry.chat.addRenderer({ id: "test-glob", toolName: /^gl/, render: (item) => ${take} ? lib.html\`<div class="custom-glob">自定义:\${item.name}</div>\` : undefined });`,
    );
  await register(true);
  await chat(page).locator(".custom-glob").waitFor();
  await settles(() => chat(page).locator(".custom-glob").textContent(), "自定义:glob");
  await settles(() => chat(page).locator("tavlo-tool-card").count(), 0);
  await b.shot("12-custom-renderer");
  await register(false);
  await chat(page).locator("tavlo-tool-card").waitFor();
  await settles(() => chat(page).locator(".custom-glob").count(), 0);
  await withLib(page, `lib.registry.chat.removeRenderer("test-glob");`);
});

test("scrolling up more than 60 pixels stops following and shows 回到底部", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  const long = Array.from({ length: 80 }, (_, i) => `第 ${i + 1} 行`).join("\n\n");
  await serve.provider.script([{ content: long, chunks: 10 }]);
  await send(page, "写长一点");
  await idle(page);
  const list = chat(page).locator(".list");
  const distance = () => list.evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight);
  // The store is idle before the view draws the answer (a drawing waits for a pause in typing):
  // scrolled earlier, the list has nothing to scroll, and the answer drawn later is followed.
  await until("the whole answer drawn", () => list.evaluate((l) => (l.textContent ?? "").includes("第 80 行")));
  await until("at the bottom", async () => (await distance()) < 60);
  await settles(() => chat(page).locator(".to-bottom").count(), 0);
  assert.ok(await list.evaluate((l) => l.scrollTop >= 200), "the answer overflows the list by more than the step up");
  await list.evaluate((l) => (l.scrollTop -= 200));
  await chat(page).locator(".to-bottom").waitFor();
  await settles(() => chat(page).locator(".to-bottom").textContent(), "回到底部");
  await b.shot("13-scrolled-up");
  await chat(page).locator(".to-bottom").click();
  await until("back at the bottom", async () => (await distance()) < 60);
  await until("button gone", async () => (await chat(page).locator(".to-bottom").count()) === 0);
});

test("a fast stream: one small step up by wheel or key stops following at once; back at the bottom it follows again", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  // Pieces 25 ms apart, for longer than the test needs; the turn is stopped at the end.
  const long = Array.from({ length: 1500 }, (_, i) => `第 ${i + 1} 段:流式输出的内容。`).join("\n\n");
  await serve.provider.script([{ content: long, chunks: 3000, delay_ms: 25 }]);
  await send(page, "流得快一些");
  const list = chat(page).locator(".list");
  const distance = () => list.evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight);
  // The answer's drawn length: a wait for it to grow is a wait for more pieces to be drawn.
  const drawn = () => chat(page).locator(".assistant").last().evaluate((el) => el.textContent?.length ?? 0);
  const morePieces = async () => {
    const at = await drawn();
    await until("more pieces drawn", async () => (await drawn()) > at + 40);
  };
  const following = async () => {
    await until("following at the bottom", async () => (await chat(page).locator(".to-bottom").count()) === 0 && (await distance()) < 60);
    await morePieces();
    assert.ok((await distance()) < 60, "still at the bottom");
  };
  // This answer's list, not the one of the session shown before.
  await until("the answer overflows the list", () => list.evaluate((l) => (l.textContent ?? "").includes("流式输出") && l.scrollHeight > l.clientHeight * 2));
  const box = (await list.boundingBox())!;
  const gestures: Array<[string, () => Promise<void>]> = [
    ["wheel", () => page.mouse.wheel(0, -20)],
    // A click in the list leaves the keys to it (the composer loses the focus).
    ["key", async () => {
      await page.mouse.click(box.x + 40, box.y + box.height / 2);
      await page.keyboard.press("ArrowUp");
    }],
  ];
  for (const [name, gesture] of gestures) {
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await following();
    await gesture();
    await morePieces();
    await morePieces();
    assert.ok((await distance()) > 40, `${name}: the view stays where the user left it`);
    assert.equal(await chat(page).locator(".to-bottom").count(), 1, `${name}: 回到底部 shows`);
    if (name === "wheel") await b.shot("15-stream-scrolled-up");
    // Back to the bottom by the user's own scrolling: following resumes.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 1_000_000);
    await following();
  }
  await withLib(page, `await lib.chatStoreFor("app").cancelActive();`);
  await idle(page);
});

test("while an answer streams the ring below it turns in its drawings and the session list's ring holds still; before it both turn", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  // The first piece comes after a while; then 20 pieces a second, for longer than the test needs.
  const long = Array.from({ length: 400 }, (_, i) => `第 ${i + 1} 段:流式输出的内容。`).join("\n\n");
  await serve.provider.script([{ content: long, chunks: 2000, delay_ms: 50, headers_delay_ms: 3000 }]);
  await send(page, "转起来");
  // The drawings of the message sent and of the turn's start hold the other rings a while (up to
  // three of them, each holding for 400 ms): the wait is measured after them.
  await page.waitForTimeout(900);
  const listRing = page.locator("tavlo-session-list .spin");
  const chatRing = chat(page).locator(".spin");
  // How often each ring's angle changed over ms.
  const turns = async (ms: number) => {
    const rings = [await listRing.elementHandle(), await chatRing.elementHandle()];
    return page.evaluate(
      async ([list, own, ms]) => {
        const seen = { list: 0, own: 0 };
        let last = { list: list.style.transform, own: own.style.transform };
        const end = performance.now() + ms;
        while (performance.now() < end) {
          await new Promise((r) => setTimeout(r, 10));
          const now = { list: list.style.transform, own: own.style.transform };
          if (now.list !== last.list) seen.list++;
          if (now.own !== last.own) seen.own++;
          last = now;
        }
        return seen;
      },
      [rings[0]!, rings[1]!, ms] as const,
    );
  };
  const waiting = await turns(800);
  assert.ok(waiting.list >= 3 && waiting.own >= 3, `before the answer both rings turn: ${JSON.stringify(waiting)}`);
  const drawn = () => chat(page).locator(".assistant").last().evaluate((el) => el.textContent?.length ?? 0);
  await until("the answer drawn", async () => (await drawn()) > 40);
  const streaming = await turns(2000);
  assert.ok(streaming.own >= 4, `the ring below the answer turns: ${JSON.stringify(streaming)}`);
  assert.ok(streaming.list * 3 <= streaming.own, `the session list's ring holds still: ${JSON.stringify(streaming)}`);
  await withLib(page, `await lib.chatStoreFor("app").cancelActive();`);
  await idle(page);
});

test("the mobile header and model sheet: model chip, effort, picking a model", { skip }, async () => {
  const page = b.page;
  await withLib(page, `const s = lib.chatStoreFor("app"); s.setModel("fake/m"); s.setReasoningEffort("high");`);
  await chat(page).evaluate((el) => ((el as unknown as { mobile: boolean }).mobile = true));
  try {
    const head = chat(page).locator(".head.mobile");
    await head.waitFor();
    await settles(() => head.locator(".back").textContent(), "返回");
    await settles(() => head.locator(".model-chip").textContent(), "m");
    await head.locator(".model-chip").click();
    const sheet = chat(page).locator("tavlo-model-sheet");
    await sheet.locator(".sheet").waitFor();
    await settles(() => sheet.locator(".top .grow").textContent(), "选择模型");
    await settles(() => sheet.locator(".group").first().textContent(), "fake");
    await settles(async () => (await sheet.locator(".row.on").textContent()) ?? "", (v) => assert.match(v, /m\s*✓/));
    await sheet.locator(".efforts button", { hasText: "最高" }).click();
    await settles(() => withLib(page, `return lib.chatStoreFor("app").reasoningEffort;`), "max");
    await b.shot("14-mobile-model-sheet");
    await sheet.locator(".row").first().click();
    await until("sheet closed", async () => (await chat(page).locator("tavlo-model-sheet").count()) === 0);
    assert.equal(await withLib(page, `return lib.chatStoreFor("app").model;`), "fake/m");
  } finally {
    await chat(page).evaluate((el) => ((el as unknown as { mobile: boolean }).mobile = false));
  }
});

test("speech output: the speak button, a code-only answer refused with its message, automatic reading after a turn", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  await withLib(page, `lib.settings.setSpeech({ tts: { enabled: true, apiBaseUrl: "http://127.0.0.1:9", autoSpeak: false } });`);
  try {
    await serve.provider.script([{ content: "```sh\nls -la\n```" }]);
    await send(page, "只给命令");
    await idle(page);
    const speak = chat(page).locator(".assistant button.speak");
    await speak.waitFor();
    await settles(() => speak.textContent(), "朗读");
    await speak.click();
    const msg = chat(page).locator(".speak-msg");
    await msg.waitFor();
    await settles(() => msg.textContent(), "没有可朗读的文本(内容只有代码或链接)");
    await b.shot("15-speech-refused");

    // Automatic reading: the finished answer is read at once (the unreachable service fails it).
    await withLib(page, `lib.settings.setSpeech({ tts: { autoSpeak: true } });`);
    await until("message cleared", async () => (await msg.count()) === 0);
    await serve.provider.script([{ content: "这是一段可以朗读的回答。" }]);
    await send(page, "说一句话");
    await idle(page);
    await msg.waitFor();
    assert.notEqual(await msg.textContent(), "没有可朗读的文本(内容只有代码或链接)");
  } finally {
    await withLib(page, `lib.settings.setSpeech({ tts: { enabled: false, apiBaseUrl: "", autoSpeak: false } });`);
  }
});

test("a skill block saved through the settings store under its folder name", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  const body = "---\nname: weekly-report\ndescription: 汇总一周的提交\n---\n按作者汇总本周提交。";
  await serve.provider.script([{ content: `可以保存为技能:\n<tavlo-skill name="Weekly Report!">\n${body}\n</tavlo-skill>` }]);
  await send(page, "做个周报技能");
  await idle(page);
  const card = chat(page).locator("tavlo-skill-card");
  await settles(() => card.locator(".name").textContent(), "Weekly Report!");
  await card.locator("button.save").click();
  await card.locator(".ok").waitFor();
  await settles(() => card.locator(".foot span").nth(1).textContent(), "设置-技能区可查看与编辑");
  const log = await withLib<string[]>(page, `return lib.chatStoreFor("app").console.map((l) => l.text);`);
  assert.ok(log.includes("技能已保存:Weekly Report!(设置-技能区可查看)"), JSON.stringify(log.slice(-5)));
  assert.equal((await withLib<string>(page, `return await lib.settings.readSkill("weekly-report");`))?.trim(), body);
  await b.shot("16-skill-saved");
});

test("the status pop's Git section for a project folder; a task runs from its row and deletes on a second click", { skip }, async () => {
  const page = b.page;
  const repo = path.join(serve.root, "repo");
  fs.mkdirSync(repo);
  const git = (...args: string[]) => execFileSync("git", ["-c", "user.name=t", "-c", "user.email=t@example.com", ...args], { cwd: repo, stdio: "pipe" });
  git("init", "-q", "-b", "main");
  fs.writeFileSync(path.join(repo, "a.txt"), "一\n二\n");
  git("add", "a.txt");
  git("commit", "-q", "-m", "init");
  fs.writeFileSync(path.join(repo, "a.txt"), "一\n三\n四\n");
  fs.writeFileSync(path.join(repo, "new.txt"), "x\n");
  await withLib(page, `const s = lib.chatStoreFor("app"); const p = await s.createProject("仓库", ${JSON.stringify(repo)}); s.newDraft(p.id); s.setModel("fake/m");`);
  const pop = chat(page).locator("tavlo-status-pop");
  await pop.locator(".line, .sec").first().waitFor();
  if (await pop.locator(".line").count()) await pop.locator(".line").click();
  const gitSec = pop.locator(".sec", { hasText: "Git" });
  await gitSec.waitFor();
  const text = ((await gitSec.textContent()) ?? "").replace(/\s+/g, " ");
  assert.match(text, /分支 main/);
  assert.match(text, /变更 2个文件 \(\+2 -1\)/);
  assert.doesNotMatch(text, /远端/, "no upstream");
  await b.shot("17-status-pop-git");
  // The periodic read keeps the shown state while the folder is unchanged (no new drawing), and
  // takes the new one when it changed.
  type Pop = HTMLElement & { git?: unknown; readGit(): Promise<void> };
  const reread = () => pop.evaluate(async (el: Pop) => {
    const shown = el.git;
    await el.readGit();
    return el.git === shown;
  });
  assert.equal(await reread(), true);
  fs.writeFileSync(path.join(repo, "more.txt"), "y\n");
  assert.equal(await reread(), false);
  await settles(async () => ((await gitSec.textContent()) ?? "").replace(/\s+/g, " ").match(/变更 \d+个文件/)?.[0], "变更 3个文件");

  // The operator's task from the task test: a click runs it in a new session of the operator.
  await serve.provider.script([{ content: "巡检完成" }]);
  const row = pop.locator(".task", { hasText: "每日巡检" });
  await settles(async () => (await row.getAttribute("title")) ?? "", (v) => assert.match(v, /^每日巡检 · 巡检员\n点击执行:检查磁盘和日志$/));
  await row.locator(".name").click();
  await until("task ran", () =>
    withLib<boolean>(page, `const s = lib.chatStoreFor("app"); const t = s.index.automation[0]; return !!t.lastRunSid && !s.isRunning(t.lastRunSid) && !s.isInflight(t.lastRunSid);`),
  );
  assert.equal(await withLib<string>(page, `const s = lib.chatStoreFor("app"); return s.sessionOperatorId(s.index.automation[0].lastRunSid) ? "operator" : "other";`), "operator");

  const del = row.locator("button.del");
  await row.hover();
  await del.click();
  await settles(async () => (await del.textContent())?.trim(), "确认");
  await settles(() => del.getAttribute("title"), "再次点击确认删除任务");
  await del.click();
  await until("task deleted", async () => (await withLib<number>(page, `return lib.chatStoreFor("app").index.automation.length;`)) === 0);
});

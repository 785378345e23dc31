// What a first-time user meets on the desktop page (scope "app") through test-serve with the real
// `vyxh server` and the fake provider: the first message goes out with the harness's default or
// only model and the Models page sets the default; keys typed while the first message waits for
// the model settings stay in the composer; a long streamed answer (and a question form
// after it) is followed to its end; the question form has one heading; nested lists and colour
// emoji in answers; the dark settings forms (placeholders, the protocol select); "无限制" saved
// after a number; and the window's least size with the terminal and browser panels open.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { browserMissing, chatRequests as requestsOf, desktopPage, roundEnd as idle, sendText as send, settles, withLib, until, type Browser, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;
let b: Browser;

const chatRequests = () => requestsOf(serve);
const chat = (page: Page) => page.locator("tavlo-chat");

// The settings entry at a section, as the gear and the section list open it.
async function openSettings(page: Page, section: string): Promise<void> {
  await page.locator("tavlo-app-shell").evaluate((shell, section) => {
    shell.dispatchEvent(new CustomEvent("tavlo-open-settings", { bubbles: true, composed: true }));
    shell.dispatchEvent(new CustomEvent("tavlo-settings-section", { detail: section, bubbles: true, composed: true }));
  }, section);
}

// A new draft with nothing picked: the send has to find its model by itself.
async function freshDraft(page: Page): Promise<void> {
  await withLib(page, `const s = lib.chatStoreFor("app"); s.newDraft(); s.setModel(undefined); await lib.settings.loadModelCfg(true);`);
}

function settingsFile(): Record<string, unknown> {
  return JSON.parse(fs.readFileSync(path.join(serve.root, "vyx", "settings.json"), "utf8"));
}

async function putModels(body: Record<string, unknown>): Promise<void> {
  const res = await serve.fetch("/tavlo-api/v1/agent/models", { method: "PUT", body: JSON.stringify(body), headers: { "Content-Type": "application/json" } });
  assert.equal(res.status, 200, await res.text());
}

before(async () => {
  if (skip) return;
  ({ serve, browser: b } = await desktopPage("first_use"));
});

after(async () => {
  await b?.close();
  await serve?.stop();
});

test("the first message goes out with the default model, or the only one; the Models page sets the default", { skip }, async () => {
  const page = b.page;
  // settings.json names "default": "fake/m"; nothing is picked in the page.
  await freshDraft(page);
  await settles(async () => (await page.locator("tavlo-composer [data-pop=model]").textContent())?.trim(), "fake/m", "the composer shows the default");
  await b.shot("01-default-shown");
  await serve.provider.script([{ content: "你好" }]);
  await send(page, "第一条消息");
  await idle(page);
  await settles(() => page.locator("tavlo-composer .pop").count(), 0, "no model picker");
  await settles(async () => (await chatRequests()).at(-1)?.body?.model, "m");

  // No default, one model: that one.
  await putModels({ providers: [{ name: "fake", baseUrl: serve.provider.base + "/v1", models: ["m"] }], default: "" });
  assert.equal("default" in settingsFile(), false, 'never "default": ""');
  await freshDraft(page);
  await serve.provider.script([{ content: "好" }]);
  await send(page, "只有一个模型");
  await idle(page);
  await settles(async () => (await chatRequests()).at(-1)?.body?.model, "m");

  // Two models and no default: the picker; then the Models page makes m2 the default.
  await putModels({ providers: [{ name: "fake", baseUrl: serve.provider.base + "/v1", models: ["m", "m2"] }], default: "" });
  await freshDraft(page);
  const before = (await chatRequests()).length;
  await send(page, "两个模型");
  await page.locator('tavlo-composer .opt[title="fake/m2"]').waitFor();
  await settles(async () => (await chatRequests()).length, before, "nothing sent without a pick");
  await page.keyboard.press("Escape");
  await page.mouse.click(600, 200);
  await withLib(page, `lib.chatStoreFor("app").newDraft();`);
  await openSettings(page, "models");
  const models = page.locator("tavlo-settings-models");
  await models.locator(".mrow input.model").first().waitFor();
  await settles(() => models.locator(".tag.default").count(), 0);
  await models.locator(".mrow:has(input.model)").nth(1).locator(".set-default").click();
  await until("default saved", () => settingsFile().default === "fake/m2");
  await models.locator(".tag.default").waitFor();
  await b.shot("02-models-default");
  await page.locator("tavlo-settings-nav .back, tavlo-settings-nav button").first().click();
  await freshDraft(page);
  await serve.provider.script([{ content: "用 m2" }]);
  await send(page, "用默认模型");
  await idle(page);
  await settles(async () => (await chatRequests()).at(-1)?.body?.model, "m2");
});

test("after the first message the ungrouped row's + starts another ungrouped session", { skip }, async () => {
  const page = b.page;
  await freshDraft(page);
  await serve.provider.script([{ content: "第一个回答" }, { content: "第二个回答" }]);
  await send(page, "第一个会话");
  await idle(page);
  const first = await withLib<string>(page, `return lib.chatStoreFor("app").activeSessionId;`);
  const row = page.locator("tavlo-session-list .row.project", { hasText: "未分组会话" });
  await row.hover();
  await row.locator('button[title="新建会话"]').click();
  await settles(() => page.locator("tavlo-session-list .row.session.current .title").textContent(), "新会话(未发送)");
  await b.shot("ungrouped-new-session");
  await send(page, "第二个会话");
  await idle(page);
  const second = await withLib<{ id: string; project: string; sessions: number }>(
    page,
    `const s = lib.chatStoreFor("app"); const id = s.activeSessionId;
     return { id, project: s.index.sessions[id].projectId, sessions: Object.values(s.index.sessions).filter((e) => e.projectId === "__ungrouped").length };`,
  );
  assert.notEqual(second.id, first);
  assert.equal(second.project, "__ungrouped");
  assert.ok(second.sessions >= 2, JSON.stringify(second));
});

test("keys typed while the first message waits for the model settings stay in the composer; the message goes out alone", { skip }, async () => {
  const page = b.page;
  await freshDraft(page);
  // The settings not read yet (as at a start): the send waits for them with the message in the field.
  await withLib(page, `lib.settings.modelCfg = undefined;`);
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  const models = "**/tavlo-api/v1/agent/models";
  await page.route(models, async (route) => {
    await held;
    await route.continue();
  });
  await serve.provider.script([{ content: "好" }]);
  await send(page, "先发的这条");
  await page.keyboard.type("接着打的字");
  release();
  await idle(page);
  await page.unroute(models);
  const user = JSON.stringify((await chatRequests()).at(-1)?.body?.messages?.filter((m) => m.role === "user"));
  assert.match(user, /先发的这条/);
  assert.doesNotMatch(user, /接着打的字/);
  await settles(() => page.locator("tavlo-composer textarea").inputValue(), "接着打的字", "what was typed after Enter stays");
});

test("a long streamed answer is followed to its end, and so is the question form after it", { skip }, async () => {
  const page = b.page;
  await withLib(page, `const s = lib.chatStoreFor("app"); s.newDraft(); s.setModel("fake/m");`);
  const long = Array.from({ length: 2000 }, (_, i) => `第 ${i + 1} 行`).join("\n");
  await serve.provider.script([{ content: long, chunks: 400, delay_ms: 5 }]);
  await send(page, "写两千行");
  await idle(page);
  const list = chat(page).locator(".list");
  await until("last line drawn", async () => ((await list.textContent()) ?? "").includes("第 2000 行"));
  const atBottom = () => list.evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight < 60);
  await until("at the bottom", atBottom);
  await settles(() => chat(page).locator(".to-bottom").count(), 0, "no 回到底部: the user never scrolled");
  await b.shot("03-long-answer-followed");

  const question = JSON.stringify({ questions: [{ id: "color", question: "选哪种颜色?", header: "颜色", options: [{ label: "红" }, { label: "蓝" }] }] });
  await serve.provider.script([{ content: long, chunks: 200, delay_ms: 5, tool_calls: [{ id: "call_q", name: "ask_user_question", arguments: question }] }]);
  await send(page, "再写一遍然后问我");
  const form = page.locator("tavlo-composer tavlo-ask-form");
  await form.waitFor();
  await until("at the bottom with the form", atBottom);
  await settles(() => chat(page).locator(".to-bottom").count(), 0);
  // The heading once: the composer's, not again inside the form.
  const headings = await page.locator("tavlo-composer").evaluate((c) => {
    const texts: string[] = [];
    const walk = (root: ParentNode) => {
      for (const el of root.querySelectorAll("*")) {
        if (el.children.length === 0 && el.textContent?.trim() === "模型需要你的回答") texts.push(el.className);
        if (el.shadowRoot) walk(el.shadowRoot);
      }
    };
    walk(c.shadowRoot!);
    return texts;
  });
  assert.deepEqual(headings, ["asks-head"]);
  await b.shot("04-question-form");
  // Scrolling up by hand still stops following.
  await list.evaluate((l) => l.scrollBy(0, -400));
  await chat(page).locator(".to-bottom").waitFor();
  await form.locator(".opt").nth(1).click();
  await idle(page);
});

test("a list nested under an ordered item, and colour emoji", { skip }, async () => {
  const page = b.page;
  await withLib(page, `const s = lib.chatStoreFor("app"); s.newDraft(); s.setModel("fake/m");`);
  await serve.provider.script([{ content: "步骤:\n\n1. 准备 🎉\n   - 安装依赖\n   - 配置环境 ✅\n2. 运行\n" }]);
  await send(page, "列个步骤");
  await idle(page);
  const md = chat(page).locator(".assistant .md").last();
  await until("list drawn", async () => (await md.locator("ol > li").count()) === 2);
  await settles(() => md.locator("ol").count(), 1, "one ordered list");
  await settles(() => md.locator("ol > li").first().locator("ul > li").count(), 2, "the bullets inside the first item");
  await settles(() => md.locator(":scope > ul").count(), 0, "no separate top-level list");
  // The emoji is drawn from a colour font: a canvas in the page's font shows coloured pixels.
  const coloured = await md.evaluate((el) => {
    const c = document.createElement("canvas");
    c.width = c.height = 40;
    const g = c.getContext("2d")!;
    g.font = `32px ${getComputedStyle(el).fontFamily}`;
    g.fillText("🎉", 2, 32);
    const d = g.getImageData(0, 0, 40, 40).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && (Math.abs(d[i] - d[i + 1]) > 40 || Math.abs(d[i + 1] - d[i + 2]) > 40)) n++;
    return n;
  });
  assert.ok(coloured > 20, `coloured emoji pixels: ${coloured}`);
  await b.shot("05-nested-list-emoji");
});

test("dark settings forms: placeholders apart from values, the protocol select themed; 无限制 saved after a number", { skip }, async () => {
  const page = b.page;
  await openSettings(page, "models");
  const models = page.locator("tavlo-settings-models");
  await models.locator("button.add").click();
  const base = models.locator("input.pbase");
  await base.waitFor();
  const look = await base.evaluate((input) => {
    const name = input.getAttribute("class");
    const s = getComputedStyle(input);
    const ph = getComputedStyle(input, "::placeholder");
    const select = input.closest(".detail")!.querySelector("select")!;
    const sel = getComputedStyle(select);
    return { name, value: s.color, placeholder: ph.color, style: ph.fontStyle, scheme: sel.colorScheme, selBg: sel.backgroundColor, selColor: sel.color };
  });
  assert.notEqual(look.placeholder, look.value, "placeholder colour differs from the value's");
  assert.equal(look.style, "italic");
  assert.equal(look.scheme, "dark");
  const lum = (rgb: string) => {
    const [r, g, bl] = (rgb.match(/\d+/g) ?? []).map(Number);
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  assert.ok(lum(look.selBg) < 60, `dark select background: ${look.selBg}`);
  assert.ok(lum(look.selColor) > 150, `light select text: ${look.selColor}`);
  await b.shot("06-dark-models-form");
  await models.locator(".detail").getByText("删除").click();
  await models.locator(".detail").getByText("确认删除").click();

  await openSettings(page, "harness");
  const harness = page.locator("tavlo-settings-harness");
  const steps = harness.locator("select").first();
  await steps.waitFor();
  await steps.selectOption("50");
  await until("50 saved", () => settingsFile().max_steps === 50);
  await steps.selectOption("");
  await until("无限制 saved", () => {
    const v = settingsFile().max_steps;
    return v === undefined || v === 0;
  });
  await withLib(page, `await lib.settings.loadModelCfg(true);`);
  await settles(() => steps.evaluate((s) => (s as HTMLSelectElement).selectedOptions[0].textContent), "无限制");
  await b.shot("07-harness-unlimited");
  await page.locator("tavlo-settings-nav button").first().click();
});

test("at the least window size with the terminal and browser panels open nothing overflows and the chat stays usable", { skip }, async () => {
  const page = b.page;
  await page.setViewportSize({ width: 880, height: 560 });
  await withLib(page, `const s = lib.chatStoreFor("app"); s.newDraft(); s.setModel("fake/m");`);
  await serve.provider.script([{ content: "好的" }]);
  await send(page, "一个相当长的会话标题,看看在最小窗口里标题栏会怎样");
  await idle(page);
  await page.locator("tavlo-app-shell").evaluate((el) => {
    const shell = el as unknown as { setBottom(on: boolean): void; openSideTab(t: { defId: string }): void };
    shell.setBottom(true);
    shell.openSideTab({ defId: "browser" });
  });
  await page.locator("tavlo-bottom-dock").waitFor();
  await page.locator("tavlo-side-dock tavlo-browser").waitFor();
  const measure = (shell: Element) => {
    const W = innerWidth;
    const H = innerHeight;
    const out: string[] = [];
    const deep = (root: ParentNode, fn: (el: Element) => void) => {
      for (const el of root.querySelectorAll("*")) {
        fn(el);
        if (el.shadowRoot) deep(el.shadowRoot, fn);
      }
    };
    // Inside a box that scrolls, content may reach beyond the window: it is scrolled to.
    const scrolls = (el: Element) => {
      for (let p: Element | null = el.parentElement ?? ((el.getRootNode() as ShadowRoot).host || null); p; p = p.parentElement ?? ((p.getRootNode() as ShadowRoot).host || null)) {
        const s = getComputedStyle(p);
        if (/(auto|scroll)/.test(s.overflowX + s.overflowY)) return true;
      }
      return false;
    };
    const label = (el: Element) => el.tagName.toLowerCase() + (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : "");
    deep(document, (el) => {
      const r = el.getBoundingClientRect();
      const s = getComputedStyle(el);
      if (r.width === 0 || r.height === 0 || s.visibility === "hidden") return;
      if ((r.right > W + 1 || r.bottom > H + 1) && !scrolls(el)) out.push(`${label(el)} outside the window: ${Math.round(r.right)}x${Math.round(r.bottom)}`);
      // Content cut off where the box neither scrolls nor ends in an ellipsis on purpose.
      const clips = s.overflowX === "hidden" || s.overflowX === "clip";
      if (clips && s.textOverflow !== "ellipsis" && el.scrollWidth > el.clientWidth + 1 && el.tagName !== "TEXTAREA") {
        out.push(`${label(el)} cuts its content: ${el.scrollWidth} > ${el.clientWidth}`);
      }
    });
    const chatEl = shell.shadowRoot!.querySelector("tavlo-chat")!;
    const root = chatEl.shadowRoot!;
    const composer = root.querySelector("tavlo-composer")!.shadowRoot!;
    const send = [...composer.querySelectorAll("button")].find((x) => x.textContent?.trim() === "发送")!;
    const model = composer.querySelector("[data-pop=model]")!;
    const line = parseFloat(getComputedStyle(send).lineHeight) || 18;
    return {
      out,
      chat: chatEl.getBoundingClientRect().width,
      sendLines: Math.round(send.getBoundingClientRect().height / line),
      sendWidth: send.getBoundingClientRect().width,
      model: model.getBoundingClientRect().width,
      title: root.querySelector(".title")?.getBoundingClientRect().width ?? 0,
    };
  };
  // the panels' layout settles after they are drawn
  await settles(
    () => page.locator("tavlo-app-shell").evaluate(measure),
    (layout) => {
      assert.deepEqual(layout.out, []);
      assert.ok(layout.chat >= 340, `chat column ${layout.chat}px`);
      assert.equal(layout.sendLines, 1, "发送 on one line");
      assert.ok(layout.model >= 40, `model button ${layout.model}px`);
      assert.ok(layout.title >= 80, `title ${layout.title}px`);
    },
  );
  await b.shot("08-least-size-panels");
  // The empty browser panel off macOS: a drawn globe (no font needed) and no other platform's
  // browser named in the hint.
  const hint = page.locator("tavlo-side-dock tavlo-browser .hint");
  await settles(() => hint.locator(".globe svg").count(), 1, "the globe is drawn");
  await settles(async () => (await hint.textContent()) ?? "", (t) => assert.ok(t.includes("登录状态独立且持久保存") && !t.includes("Safari"), t));
  await page.setViewportSize({ width: 1240, height: 820 });
});

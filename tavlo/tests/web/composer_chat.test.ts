// The composer inside the chat view (desktop page, scope "app") against the real `vyxh server` and
// the fake provider: "/pl" completed to "/plan " and sent by a second Enter, "/plan" sent at once,
// a pasted image sent as a chip, and a message sent while a turn runs queued and sent after it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { browserMissing, openBrowser, settles, startServe, until, withLib, type Browser, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;
let b: Browser;
// The user texts of every turn the page posted, in order.
const posted: string[] = [];

type Req = { path: string; body: { messages?: Array<{ role: string; content: unknown }> } | null };
async function chatRequests(): Promise<Req[]> {
  return ((await serve.provider.requests()) as Req[]).filter((r) => r.path.endsWith("/chat/completions"));
}

function items(page: Page): Promise<string[]> {
  return withLib<string[]>(
    page,
    `const rt = lib.chatStoreFor("app").activeRuntime();
     return (rt?.items ?? []).map((i) => i.kind + ":" + (i.kind === "tool" ? i.name : i.kind === "notice" ? i.noticeKind : (i.text ?? "")) + (i.images?.length ? "+" + i.images.length + "img" : ""));`,
  );
}

async function idle(page: Page): Promise<void> {
  await until("round end", () =>
    withLib<boolean>(
      page,
      `const s = lib.chatStoreFor("app"); const id = s.activeSessionId;
       return !!id && !id.startsWith("draft:") && !s.isInflight(id) && !s.isRunning(id) && !(s.queuedSends(id) ?? []).length;`,
    ),
  );
}

async function newSession(page: Page): Promise<void> {
  await withLib(page, `const s = lib.chatStoreFor("app"); s.newDraft(); s.setModel("fake/m");`);
  await page.locator("tavlo-composer textarea").click();
}

before(async () => {
  if (skip) return;
  serve = await startServe();
  b = await openBrowser("composer_chat", serve.url("/"));
  b.page.on("request", (r) => {
    if (r.method() !== "POST" || !/\/tavlo-api\/v1\/responses$/.test(new URL(r.url()).pathname)) return;
    const body = JSON.parse(r.postData() ?? "{}") as { input?: Array<{ type?: string; role?: string; content?: Array<{ type: string; text?: string }> }> };
    for (const item of body.input ?? []) {
      if (item.role !== "user") continue;
      posted.push((item.content ?? []).map((c) => (c.type === "input_text" ? c.text : "[" + c.type + "]")).join(""));
    }
  });
  await b.page.waitForSelector("tavlo-chat");
  await until("managed server", async () => ((await (await serve.fetch("/tavlo-api/token")).json()) as { running?: boolean }).running === true);
  await until("connected", () => withLib<boolean>(b.page, `return lib.chatStoreFor("app").connState === "ok";`));
});

after(async () => {
  await b?.close();
  await serve?.stop();
});

test("'/pl' completes to '/plan ' and a second Enter sends it; '/plan' is sent at once", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  await page.keyboard.type("/pl");
  const pop = page.locator("tavlo-chat tavlo-composer .slash");
  await pop.waitFor();
  await settles(() => pop.locator(".cmd.sel .name").textContent(), "/plan");
  await b.shot("01-slash-pl");
  await page.keyboard.press("Enter");
  await settles(() => page.locator("tavlo-composer textarea").inputValue(), "/plan ");
  assert.equal(posted.length, 0, "completing sends nothing");
  await page.keyboard.press("Enter");
  await until("posted", () => posted.length === 1);
  await idle(page);
  assert.deepEqual(posted, ["/plan"], "the store sends the text trimmed");
  await page.keyboard.type("/plan");
  await pop.waitFor();
  await page.keyboard.press("Enter");
  await until("posted again", () => posted.length === 2);
  await idle(page);
  assert.deepEqual(posted, ["/plan", "/plan"]);
  await settles(async () => (await chatRequests()).length, 0, "the server ran the commands without the model");
  await b.shot("02-plan-sent");
});

test("a pasted image becomes a chip and goes out with the message", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  await page.keyboard.type("这张图里有什么?");
  await page.locator("tavlo-composer textarea").evaluate(async (el) => {
    const png = await (await fetch("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")).blob();
    const dt = new DataTransfer();
    dt.items.add(new File([png], "screenshot.png", { type: "image/png" }));
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await page.locator("tavlo-composer .chip img").waitFor();
  await settles(() => page.locator("tavlo-composer textarea").inputValue(), "这张图里有什么?");
  await b.shot("03-pasted-chip");
  await serve.provider.script([{ content: "一个像素。" }]);
  await page.keyboard.press("Enter");
  await idle(page);
  await settles(() => page.locator("tavlo-composer .chip").count(), 0);
  await settles(async () => (await items(page)).slice(0, 2), ["user:这张图里有什么?+1img", "assistant:一个像素。"]);
  const last = (await chatRequests()).at(-1)!;
  const user = last.body!.messages!.filter((m) => m.role === "user").at(-1)!;
  assert.match(JSON.stringify(user.content), /"image_url".*data:image\/png;base64,/);
  await b.shot("04-image-sent");
});

test("a message sent while a turn runs is queued and sent after it", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  const before = (await chatRequests()).length;
  await serve.provider.script([
    { content: "第一条的回答慢慢地来。", chunks: 8, delay_ms: 250 },
    { content: "第二条的回答。" },
  ]);
  await page.keyboard.type("第一条");
  await page.keyboard.press("Enter");
  await page.locator("tavlo-composer button.stop").waitFor();
  await settles(() => page.locator("tavlo-composer .hint").textContent(), "回合运行中,发送的消息将排队等候");
  await page.keyboard.type("第二条");
  await page.keyboard.press("Enter");
  const row = page.locator("tavlo-composer .queued");
  await row.waitFor();
  await settles(async () => [await row.locator(".badge").textContent(), await row.locator(".qtext").textContent()], ["排队 1", "第二条"]);
  await b.shot("05-queued-while-running");
  await idle(page);
  await settles(() => row.count(), 0);
  await settles(async () => (await items(page)).filter((i) => /^(user|assistant):/.test(i)), ["user:第一条", "assistant:第一条的回答慢慢地来。", "user:第二条", "assistant:第二条的回答。"]);
  await settles(async () => (await chatRequests()).length, before + 2);
  assert.deepEqual(posted.slice(-2), ["第一条", "第二条"]);
  await b.shot("06-queue-sent");
});

// What the page records while a long answer streams and the user types: per drawing of the answer
// (a change of its rendered markdown) the field's text; per key the drawings before it; when the
// shown session's pieces arrived; the updates of every element; the answer's first blocks, to see
// whether a drawing replaced them.
interface Trace {
  on: boolean;
  draws: number[];
  keys: number[];
  keyTimes: number[];
  pieces: number[];
  stop?: () => void;
  updates: Record<string, number>;
  kept: Element[];
  md: Element | null;
}

test("typing while a long answer streams: each key is in the field before the next piece is drawn; a piece redraws only the answer's open end", { skip }, async () => {
  const page = b.page;
  await newSession(page);
  const blocks = Array.from({ length: 800 }, (_, i) =>
    i % 4 === 3 ? "```ts\nconst x" + i + " = " + i + ";\n```" : i % 4 === 2 ? `- 第 ${i} 项 **粗体**\n- 另一项 \`code\`` : `第 ${i} 段:一段较长的回答文字,带 *强调* 与 [链接](https://example.test/${i})。`,
  );
  await serve.provider.script([{ content: blocks.join("\n\n"), chunks: 6000, delay_ms: 4 }]);
  const chatEl = page.locator("tavlo-chat");
  await chatEl.evaluate((chat) => {
    const tr: Trace = { on: false, draws: [], keys: [], keyTimes: [], pieces: [], updates: {}, kept: [], md: null };
    (window as unknown as { __trace: Trace }).__trace = tr;
    for (const tag of ["tavlo-app-shell", "tavlo-side-dock", "tavlo-bottom-dock", "tavlo-session-list", "tavlo-user-chip", "tavlo-settings-nav", "tavlo-composer", "tavlo-chat", "tavlo-status-pop"]) {
      const proto = customElements.get(tag)?.prototype as { update(c: unknown): void; __counted?: boolean } | undefined;
      if (!proto || proto.__counted) continue;
      proto.__counted = true;
      const update = proto.update;
      proto.update = function (this: unknown, c: unknown) {
        if (tr.on) tr.updates[tag] = (tr.updates[tag] ?? 0) + 1;
        update.call(this, c);
      };
    }
    const field = () => chat.shadowRoot!.querySelector("tavlo-composer")!.shadowRoot!.querySelector("textarea")!;
    window.addEventListener(
      "keydown",
      () => {
        if (!tr.on) return;
        tr.keys.push(tr.draws.length);
        tr.keyTimes.push(performance.now());
      },
      true,
    );
    const seen = new MutationObserver(() => tr.on && tr.draws.push(field().value.length));
    // The streamed answer's markdown container, once it has blocks: watched from then on.
    const watch = () => {
      const md = [...chat.shadowRoot!.querySelectorAll(".assistant .md")].pop();
      if (!md || md.children.length < 40) return void requestAnimationFrame(watch);
      tr.md = md;
      tr.kept = [...md.children].slice(0, 30);
      seen.observe(md, { childList: true, subtree: true, characterData: true });
      tr.on = true;
    };
    requestAnimationFrame(watch);
  });
  await page.keyboard.type("写一个很长的回答");
  await page.keyboard.press("Enter");
  await until("the answer streams with its first blocks drawn", () => page.evaluate(() => (window as unknown as { __trace: Trace }).__trace.on));
  // A loaded machine may bring no piece for a while: the answer is only expected to move for pieces
  // that arrived.
  await withLib(
    page,
    `const s = lib.chatStoreFor("app"), tr = window.__trace; tr.stop = s.subscribeSession(s.activeSessionId, () => tr.on && tr.pieces.push(performance.now()));`,
  );
  const typed = "typed while the answer streams 0123";
  await page.keyboard.type(typed, { delay: 40 });
  const draws = () => page.evaluate(() => (window as unknown as { __trace: Trace }).__trace.draws.length);
  const after = await draws();
  await until("more pieces drawn after the typing", async () => (await draws()) > after + 2);
  const tr = await page.evaluate(() => {
    const t = (window as unknown as { __trace: Trace }).__trace;
    t.on = false;
    t.stop?.();
    return { draws: t.draws, keys: t.keys, keyTimes: t.keyTimes, pieces: t.pieces, updates: t.updates, kept: t.kept.every((el) => el.parentNode === t.md) };
  });
  await b.shot("04-typed-while-streaming");
  await withLib(page, `await lib.chatStoreFor("app").cancelActive();`);
  await idle(page);
  assert.equal(await page.locator("tavlo-composer textarea").inputValue(), typed);
  await page.locator("tavlo-composer textarea").fill("");
  // Each key's character is in the field when the next piece after the key is drawn.
  assert.equal(tr.keys.length, typed.length);
  tr.keys.forEach((drawsBefore, i) => {
    const next = tr.draws[drawsBefore];
    if (next !== undefined) assert.ok(next >= i + 1, `key ${i + 1}: the drawing after it shows ${next} characters`);
  });
  // While keys come faster than a pause, the answer waits for them: drawn at most once in each
  // longest wait (one drawing may have been on its way before the first key), and once in each
  // pause of more than 120 ms between two keys (a loaded machine hands the page its keys late); a
  // piece that arrived two longest waits before the last key was drawn before that key.
  const longest = await withLib<number>(page, `return lib.MAX_WAIT_MS;`);
  const span = tr.keyTimes.at(-1)! - tr.keyTimes[0];
  const during = tr.keys.at(-1)! - tr.keys[0];
  const pauses = tr.keyTimes.filter((t, i) => i > 0 && t - tr.keyTimes[i - 1] > 120).length;
  assert.ok(
    during <= Math.floor(span / longest) + 2 + pauses,
    `${during} drawings of the answer while ${typed.length} keys came in ${Math.round(span)} ms with ${pauses} pauses`,
  );
  const lastKey = tr.keyTimes.at(-1)!;
  const waiting = tr.pieces.filter((t) => t >= tr.keyTimes[0] && t <= lastKey - 2 * longest);
  assert.ok(
    during >= 1 || waiting.length === 0,
    `the answer stood still for ${Math.round(span)} ms of typing, though ${waiting.length} pieces came at least ${2 * longest} ms before its last key`,
  );
  // The answer's closed blocks stay as they were drawn; only its open end is drawn again.
  assert.ok(tr.kept, "the first blocks of the answer were replaced by a later piece");
  // Pieces draw the chat and its status alone: the shell, the docks, the session list and the
  // composer draw for the keys and nothing else.
  const u = tr.updates;
  assert.ok((u["tavlo-composer"] ?? 0) <= typed.length + 3, `composer updates: ${JSON.stringify(u)}`);
  for (const tag of ["tavlo-app-shell", "tavlo-side-dock", "tavlo-bottom-dock", "tavlo-session-list", "tavlo-user-chip", "tavlo-settings-nav"]) {
    assert.ok((u[tag] ?? 0) <= 2, `${tag} updates: ${JSON.stringify(u)}`);
  }
});

// A long session in the chat view (desktop page, scope "app") against the real `vyxh server`: only
// its end is in the page; scrolling up brings the earlier messages in without moving what is
// shown; a tick of the navigation strip brings in the message it names; back at the bottom, the
// page holds the end alone again, and messages sent while it follows the end keep it that way;
// a message sent into the long session changes no earlier tick of the strip.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { browserMissing, desktopPage, until, withLib, type Browser, type Serve } from "./starter";
import { TAIL_ITEMS } from "../../frontend/src/lib/chat-ui/list-window";
import { tickGap, tickOffsets } from "../../frontend/src/lib/chat/view-text";

const skip = browserMissing() || false;
let serve: Serve;
let b: Browser;
let sid = "";
const MESSAGES = 60;

const list = (page: Page) => page.locator("tavlo-chat .list");
const drawn = (page: Page) => page.locator("tavlo-chat .content > *").count();
// Where the user message with text sits in the list's view (undefined when not in the page).
const userTop = (page: Page, text: string) =>
  list(page).evaluate((l, text) => {
    const el = [...l.querySelectorAll(".user")].find((u) => u.querySelector(".bubble")?.textContent === text);
    return el ? el.getBoundingClientRect().top - l.getBoundingClientRect().top : undefined;
  }, text);

before(async () => {
  if (skip) return;
  ({ serve, browser: b } = await desktopPage("chat_long"));
  await serve.provider.script(Array.from({ length: MESSAGES }, (_, i) => ({ content: `第 ${i} 个回答\n\n- 一项\n- 另一项` })));
  let prev = "";
  for (let i = 0; i < MESSAGES; i++) {
    const body: Record<string, unknown> = { model: "fake/m", input: `问题 ${i}`, stream: false };
    if (prev) body.previous_response_id = prev;
    const r = await serve.fetch("/tavlo-api/v1/responses", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    const text = await r.text();
    assert.equal(r.status, 200, text);
    const resp = JSON.parse(text) as { id: string; "vyx:session_id": string };
    prev = resp.id;
    sid ||= resp["vyx:session_id"];
  }
});

after(async () => {
  await b?.close();
  await serve?.stop();
});

test("a long session keeps its end in the page; earlier messages come in as the view goes up to them, and leave again at the bottom", { skip }, async () => {
  const page = b.page;
  await withLib(page, `await lib.chatStoreFor("app").refreshConversations(); await lib.chatStoreFor("app").selectSession(${JSON.stringify(sid)});`);
  await until("the last message drawn", async () => (await userTop(page, `问题 ${MESSAGES - 1}`)) !== undefined);
  const tail = await drawn(page);
  assert.ok(tail < MESSAGES, `${tail} items of ${MESSAGES * 2} in the page`);
  assert.equal(await userTop(page, "问题 0"), undefined);
  await b.shot("01-end");

  // Up to the top: earlier messages come in above, and what was at the top stays where it was.
  const firstShown = await list(page).evaluate((l) => l.querySelector(".user .bubble")?.textContent ?? "");
  // Where it is at the top of the list, before anything came in.
  const was = (await userTop(page, firstShown))! + (await list(page).evaluate((l) => l.scrollTop));
  await list(page).evaluate((l) => (l.scrollTop = 0));
  await until("earlier messages in the page", async () => (await drawn(page)) > tail);
  await new Promise((r) => setTimeout(r, 500));
  const now = (await userTop(page, firstShown))!;
  assert.ok(Math.abs(now - was) < 20, `the message that was at the top moved from ${was} to ${now} px`);
  await b.shot("02-earlier");

  // The first tick of the strip: the first message, at the top of the view.
  await page.locator("tavlo-chat .strip .tick").first().click();
  await until("the first message shown", async () => {
    const at = await userTop(page, "问题 0");
    return at !== undefined && Math.abs(at) < 60;
  });
  await b.shot("03-first-message");

  // Back at the bottom: the end alone again.
  await page.locator("tavlo-chat .to-bottom").click();
  await until("only the end in the page", async () => (await drawn(page)) <= tail);
  assert.notEqual(await userTop(page, `问题 ${MESSAGES - 1}`), undefined);
});

test("a tick of a message out of the page shows it, and the view stays there", { skip }, async () => {
  const page = b.page;
  await withLib(page, `await lib.chatStoreFor("app").refreshConversations(); await lib.chatStoreFor("app").selectSession(${JSON.stringify(sid)});`);
  await until("the last message drawn", async () => (await userTop(page, `问题 ${MESSAGES - 1}`)) !== undefined);
  assert.equal(await userTop(page, "问题 10"), undefined);
  // A message some way back: the smooth scroll up to it passes the place where earlier ones come in.
  await page.locator("tavlo-chat .strip .tick").nth(10).click();
  // In view once the scroll ends (items above it not drawn before count with an estimated height
  // until drawn), and still there a moment later: nothing that came in moved the view.
  const inView = async () => {
    const at = await userTop(page, "问题 10");
    return at !== undefined && at >= -10 && at < 600 ? at : undefined;
  };
  await new Promise((r) => setTimeout(r, 1500));
  const at = await until("message 10 in view", inView);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await inView(), at, `message 10 moved from ${at} to ${await userTop(page, "问题 10")} px`);
});

test("messages sent while the view follows the end push the earliest out of the page", { skip }, async () => {
  const page = b.page;
  // The test before left the view up at a message: back at the bottom, it follows the end.
  await page.locator("tavlo-chat .to-bottom").click();
  await until("only the end in the page", async () => (await drawn(page)) <= TAIL_ITEMS);
  // More than the page holds while it follows: before, every one of them stayed in it.
  const more = TAIL_ITEMS + 5;
  await serve.provider.script(Array.from({ length: more }, (_, i) => ({ content: `新的第 ${i} 个回答` })));
  await withLib(
    page,
    `const s = lib.chatStoreFor("app");
     for (let i = 0; i < ${more}; i++) {
       await s.send("又一个问题 " + i);
       while (s.isInflight(s.activeSessionId) || s.isRunning(s.activeSessionId)) await new Promise((r) => setTimeout(r, 20));
     }`,
  );
  await until("the last message sent drawn", async () => (await userTop(page, `又一个问题 ${more - 1}`)) !== undefined);
  const n = await drawn(page);
  assert.ok(n <= 2 * TAIL_ITEMS, `${n} items in the page after ${more} messages sent`);
  // Nor does the list keep the drawings of the items that left the page.
  const kept = await page.evaluate(() => {
    const find = (root: Document | ShadowRoot): Element | null =>
      root.querySelector("tavlo-chat") ?? [...root.querySelectorAll("*")].reduce<Element | null>((f, el) => f ?? (el.shadowRoot ? find(el.shadowRoot) : null), null);
    const list = (find(document) as unknown as { messages: Record<string, Map<string, unknown>> }).messages;
    return list.answers.size + list.copies.size;
  });
  assert.ok(kept <= n, `${kept} drawings kept for ${n} items in the page`);
});

test("a message sent into a long session changes no earlier tick of the navigation strip", { skip }, async () => {
  const page = b.page;
  const strip = page.locator("tavlo-chat .strip");
  const ticks = strip.locator(".tick");
  const count = await ticks.count();
  // Enough messages that the gap between ticks stays as two more come: only the new ticks and
  // where the row of ticks sits may change. Before, each message set every tick's place again
  // (one style for each message of the session, at every message).
  assert.ok(count > 100 && tickGap(count) === tickGap(count + 2), `${count} ticks`);
  // Each tick at its offset from the strip's middle.
  const placed = async (n: number) => {
    const places = await strip.evaluate((s) => {
      const r = s.getBoundingClientRect();
      return [...s.querySelectorAll(".tick")].map((t) => t.getBoundingClientRect().top - (r.top + r.height / 2));
    });
    const want = tickOffsets(n);
    assert.equal(places.length, n);
    places.forEach((p, i) => assert.ok(Math.abs(p - want[i]) < 1, `tick ${i} of ${n} at ${p}, not ${want[i]}`));
  };
  await placed(count);
  await page.locator("tavlo-composer textarea").hover();
  await strip.evaluate((s) => {
    const w = window as unknown as { __changed: number[] };
    w.__changed = [];
    new MutationObserver((ms) => {
      for (const m of ms) if ((m.target as Element).classList.contains("tick")) w.__changed.push([...s.querySelectorAll(".tick")].indexOf(m.target as Element));
    }).observe(s, { attributes: true, subtree: true });
  });
  await serve.provider.script([{ content: "再一个回答" }, { content: "最后一个回答" }]);
  await withLib(
    page,
    `const s = lib.chatStoreFor("app");
     for (const q of ["再一个问题", "最后一个问题"]) {
       await s.send(q);
       while (s.isInflight(s.activeSessionId) || s.isRunning(s.activeSessionId)) await new Promise((r) => setTimeout(r, 20));
     }`,
  );
  await until("two more ticks", async () => (await ticks.count()) === count + 2);
  await until("the last tick's tooltip", async () => ((await ticks.last().getAttribute("title")) ?? "").includes("最后一个回答"));
  const changed = await page.evaluate(() => (window as unknown as { __changed: number[] }).__changed);
  assert.deepEqual(
    changed.filter((i) => i < count),
    [],
    "earlier ticks changed",
  );
  await placed(count + 2);
});

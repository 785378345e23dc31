// What the user typed stays where they left it, on the desktop page (scope "app") against the real
// `vyxh server`: each session's composer text is its own across switches, a visit to the settings
// and a reload of the page; messages that were queued when the page went away come back in their
// own session only and go once; a message held back for want of any model comes back after the
// model settings; one sent just after the managed server died comes back into the composer and
// stays there across a restart; and a press in the padding of the composer's box types into it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { browserMissing, chatRequests as requestsOf, desktopPage, roundEnd, sendText, settles, until, withLib, type Browser, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;
let b: Browser;

const field = (page: Page) => page.locator("tavlo-composer textarea");
const active = (page: Page) => withLib<string | undefined>(page, `return lib.chatStoreFor("app").activeSessionId;`);
const select = (page: Page, id: string) => withLib(page, `await lib.chatStoreFor("app").selectSession(${JSON.stringify(id)});`);
// The user texts the provider was asked about, in order.
const asked = async () =>
  (await requestsOf(serve)).flatMap((r) => (r.body?.messages ?? []).filter((m) => m.role === "user").map((m) => JSON.stringify(m.content)));

// The chat view draws nothing while held, as while keys come in on a busy machine (its drawings
// wait for a pause in typing); let go, it draws what it missed.
const holdDrawing = (page: Page, hold: boolean) =>
  page.locator("tavlo-chat").evaluate(async (el, hold) => {
    const view = el as HTMLElement & { shouldUpdate(): boolean; requestUpdate(): void; updateComplete: Promise<unknown> };
    await view.updateComplete;
    view.shouldUpdate = () => !hold;
    view.requestUpdate();
    await view.updateComplete;
  }, hold);

// A conversation started from a new session with one answered message; its id.
async function conversation(page: Page, text: string): Promise<string> {
  await withLib(page, `const s = lib.chatStoreFor("app"); s.newDraft(); s.setModel("fake/m");`);
  await serve.provider.script([{ content: "answer to " + text }]);
  await sendText(page, text);
  await roundEnd(page);
  return (await active(page))!;
}

// The page loaded again (a restart of the window's page), showing its last session.
async function reload(page: Page, id: string): Promise<void> {
  await page.reload();
  await page.waitForSelector("tavlo-chat");
  await until("connected", () => withLib<boolean>(page, `return lib.chatStoreFor("app").connState === "ok";`));
  await until("the session shown", async () => (await active(page)) === id);
}

// The index as the desktop keeps it (index-app.json through the bridge), by session.
async function indexed(page: Page): Promise<Record<string, { draft?: unknown; unsent?: unknown }>> {
  return withLib(page, `return JSON.parse(await lib.bridge.AppConfig.LoadIndex("app") || "{}").sessions ?? {};`);
}

async function openSettings(page: Page, section: string): Promise<void> {
  await page.locator("tavlo-app-shell").evaluate((shell, section) => {
    shell.dispatchEvent(new CustomEvent("tavlo-open-settings", { bubbles: true, composed: true }));
    shell.dispatchEvent(new CustomEvent("tavlo-settings-section", { detail: section, bubbles: true, composed: true }));
  }, section);
}

async function backFromSettings(page: Page): Promise<void> {
  await page.locator("tavlo-settings-nav button", { hasText: "返回工作区" }).click();
  await page.waitForSelector("tavlo-chat");
}

async function putModels(body: Record<string, unknown>): Promise<void> {
  const res = await serve.fetch("/tavlo-api/v1/agent/models", { method: "PUT", body: JSON.stringify(body), headers: { "Content-Type": "application/json" } });
  assert.equal(res.status, 200, await res.text());
}

const running = async () => ((await (await serve.fetch("/tavlo-api/token")).json()) as { running?: boolean }).running === true;

// Kills the managed server until the desktop knows it is down. A request after a kill has the
// desktop start it again, but at most once in 5 s: a server started in place of a killed one is
// killed too, and then stays down for a while.
async function killServer(page: Page): Promise<void> {
  const status = () => withLib<{ running?: boolean; pid?: number } | undefined>(page, `return await lib.bridge.ServerManager.Status();`);
  let pid = 0;
  for (let restarted = false; ; ) {
    pid = (await until("a running server", async () => {
      const st = await status();
      return st?.running && st.pid && st.pid !== pid ? st.pid : 0;
    }))!;
    process.kill(pid, "SIGKILL");
    const now = await until("the server gone or started again", async () => {
      const st = await status();
      return st && (!st.running || st.pid !== pid) ? st : undefined;
    });
    if (now!.running) continue;
    if (restarted) return;
    // The request asks for a restart.
    await serve.fetch("/tavlo-api/v1/health");
    restarted = true;
  }
}

let a = "";
let c = "";

before(async () => {
  if (skip) return;
  ({ serve, browser: b } = await desktopPage("composer_drafts"));
  a = await conversation(b.page, "session A");
  c = await conversation(b.page, "session C");
});

after(async () => {
  await b?.close();
  await serve?.stop();
});

test("each session keeps its own text in the composer across switches, the settings and a reload", { skip }, async () => {
  const page = b.page;
  await select(page, a);
  await field(page).click();
  await page.keyboard.type("left in A");
  await select(page, c);
  await settles(() => field(page).inputValue(), "", "C shows nothing of A's text");
  await field(page).click();
  await page.keyboard.type("left in C");
  await select(page, a);
  await settles(() => field(page).inputValue(), "left in A");
  await b.shot("01-a-again");
  await openSettings(page, "appearance");
  await page.waitForSelector("tavlo-settings-page");
  await backFromSettings(page);
  await settles(() => field(page).inputValue(), "left in A", "a visit to the settings keeps it");
  await settles(async () => Object.fromEntries(Object.entries(await indexed(page)).map(([id, e]) => [id, e.draft])), {
    [a]: { text: "left in A" },
    [c]: { text: "left in C" },
  });
  await reload(page, a);
  await settles(() => field(page).inputValue(), "left in A", "a reload keeps it");
  await select(page, c);
  await settles(() => field(page).inputValue(), "left in C");
  await b.shot("02-c-after-reload");
  // Sent, it is gone for good.
  await serve.provider.script([{ content: "ok" }]);
  await field(page).press("Enter");
  await roundEnd(page);
  await settles(async () => (await indexed(page))[c]?.draft, undefined);
  await select(page, a);
  await field(page).fill("");
  await settles(async () => (await indexed(page))[a]?.draft, undefined);
});

test("messages queued in two sessions when the page went away come back each in its own session, and go once", { skip }, async () => {
  const page = b.page;
  // What a page that went away with a queue in each session leaves in the index.
  await withLib(
    page,
    `const s = lib.chatStoreFor("app");
     s.index.sessions[${JSON.stringify(a)}].unsent = [{ text: "queued in A" }];
     s.index.sessions[${JSON.stringify(c)}].unsent = [{ text: "queued in C" }, { text: "and more in C" }];
     await s.persistIndex();`,
  );
  await select(page, a);
  await reload(page, a);
  await settles(() => field(page).inputValue(), "queued in A");
  await select(page, c);
  await settles(() => field(page).inputValue(), "queued in C\n\nand more in C", "C shows its own messages, not A's");
  await b.shot("03-queued-in-c");
  await serve.provider.script([{ content: "ok" }]);
  await field(page).press("Enter");
  await roundEnd(page);
  await select(page, a);
  await settles(() => field(page).inputValue(), "queued in A");
  await settles(async () => {
    const idx = await indexed(page);
    return [idx[a]?.draft, idx[c]?.draft, idx[a]?.unsent, idx[c]?.unsent];
  }, [{ text: "queued in A" }, undefined, undefined, undefined]);
  const all = await asked();
  assert.equal(all.filter((t) => t.includes("queued in C")).length, 1, "C's messages went once");
  assert.equal(all.filter((t) => t.includes("queued in A")).length, 0, "A's stayed in A");
  // Another load finds nothing more to put back into C.
  await reload(page, a);
  await select(page, c);
  await settles(() => field(page).inputValue(), "");
  await select(page, a);
  await field(page).fill("");
});

test("a message held back for want of any model stays where it was typed, also through a restart, and goes once a model is set up", { skip }, async () => {
  const page = b.page;
  await putModels({ providers: [], default: "" });
  await withLib(page, `const s = lib.chatStoreFor("app"); s.newDraft(); s.setModel(undefined); await lib.settings.loadModelCfg(true);`);
  await sendText(page, "held for a model");
  await page.waitForSelector("tavlo-settings-page");
  await b.shot("04-sent-to-models");
  await backFromSettings(page);
  await settles(() => field(page).inputValue(), "held for a model", "back from the settings");
  // The window closes and opens again before a model is set up.
  await sendText(page, "held for a model");
  await page.waitForSelector("tavlo-settings-page");
  await page.reload();
  await until("connected", () => withLib<boolean>(page, `return lib.chatStoreFor("app").connState === "ok";`));
  await openSettings(page, "models");
  await putModels({ providers: [{ name: "fake", baseUrl: serve.provider.base + "/v1", models: ["m"] }], default: "fake/m" });
  await withLib(page, `await lib.settings.loadModelCfg(true);`);
  await backFromSettings(page);
  // Where it was typed: a new session of that project.
  await withLib(page, `lib.chatStoreFor("app").newDraft();`);
  await settles(() => field(page).inputValue(), "held for a model");
  await b.shot("05-held-back");
  await serve.provider.script([{ content: "now with a model" }]);
  await field(page).press("Enter");
  await roundEnd(page);
  assert.equal((await asked()).filter((t) => t.includes("held for a model")).length, 1);
});

test("a message sent just after the managed server died shows the failure and comes back into the composer, also after a restart", { skip }, async () => {
  const page = b.page;
  await select(page, a);
  await killServer(page);
  await sendText(page, "sent to a dead server");
  await page.locator("tavlo-chat .error").first().waitFor();
  await settles(() => field(page).inputValue(), "sent to a dead server");
  await b.shot("06-failed-put-back");
  await until("the server back", async () => (await serve.fetch("/tavlo-api/v1/health")).ok && (await running()));
  await reload(page, a);
  await settles(() => field(page).inputValue(), "sent to a dead server", "kept across the restart");
  await serve.provider.script([{ content: "got it" }]);
  await field(page).press("Enter");
  await roundEnd(page);
  assert.equal((await asked()).filter((t) => t.includes("sent to a dead server")).length, 1);
});

test("what is typed stays in the composer while the conversation shown has no entry in the index", { skip }, async () => {
  const page = b.page;
  await select(page, a);
  // As after the desktop's index replaced the page's before the first answer's entry was saved.
  await withLib(page, `const s = lib.chatStoreFor("app"); globalThis.keptEntry = s.index.sessions[${JSON.stringify(a)}]; delete s.index.sessions[${JSON.stringify(a)}];`);
  await field(page).click();
  await page.keyboard.type("typed meanwhile");
  // The view draws again, as a streamed piece has it do.
  await page.locator("tavlo-chat").evaluate(async (c) => {
    const chat = c as HTMLElement & { requestUpdate(): void; updateComplete: Promise<unknown> };
    chat.requestUpdate();
    await chat.updateComplete;
  });
  assert.equal(await field(page).inputValue(), "typed meanwhile");
  await withLib(page, `const s = lib.chatStoreFor("app"); s.index.sessions[${JSON.stringify(a)}] = globalThis.keptEntry;`);
  await page.keyboard.type(" and on");
  await settles(async () => (await indexed(page))[a]?.draft, { text: "typed meanwhile and on" });
  await field(page).fill("");
});

test("keys typed between the first message's send and its session becoming a conversation stay in the composer", { skip }, async () => {
  const page = b.page;
  // No session shown, drawn so; then the view draws nothing, as while keys come in on a busy machine.
  await withLib(page, `const s = lib.chatStoreFor("app"); s.activeSessionId = undefined; s.notify();`);
  await holdDrawing(page, true);
  await serve.provider.script([{ content: "answer to the first" }]);
  await sendText(page, "the first");
  await until("a conversation", () => withLib<boolean>(page, `const s = lib.chatStoreFor("app"); return !!s.index.sessions[s.activeSessionId ?? ""];`));
  await field(page).click();
  await page.keyboard.type("typed meanwhile");
  await holdDrawing(page, false);
  assert.equal(await field(page).inputValue(), "typed meanwhile");
  await roundEnd(page);
  const id = (await active(page))!;
  await settles(async () => (await indexed(page))[id]?.draft, { text: "typed meanwhile" });
  await select(page, c);
  await withLib(page, `lib.chatStoreFor("app").newDraft();`);
  await settles(() => field(page).inputValue(), "", "a new session shows none of it");
  await select(page, id);
  await settles(() => field(page).inputValue(), "typed meanwhile");
  await field(page).fill("");
});

test("keys typed just after the user changes the session shown, before the view draws, are the new session's", { skip }, async () => {
  const page = b.page;
  await select(page, c);
  await settles(() => field(page).inputValue(), "");
  await field(page).fill("left in c");
  await holdDrawing(page, true);
  await withLib(page, `lib.chatStoreFor("app").newDraft();`);
  await field(page).fill("typed at once");
  await holdDrawing(page, false);
  assert.equal(await field(page).inputValue(), "typed at once");
  await select(page, c);
  await settles(() => field(page).inputValue(), "left in c", "the session left keeps its own text");
  await withLib(page, `lib.chatStoreFor("app").newDraft();`);
  await settles(() => field(page).inputValue(), "typed at once");
  await field(page).fill("");
  await select(page, c);
  await field(page).fill("");
});

test("a message queued behind a running answer leaves the draft in the same write that keeps it queued", { skip }, async () => {
  const page = b.page;
  await select(page, a);
  await serve.provider.script([{ content: "piece ".repeat(1000), chunks: 1000, delay_ms: 50 }]);
  await sendText(page, "keep answering");
  await until("the answer running", () => withLib<boolean>(page, `const s = lib.chatStoreFor("app"); return s.isInflight(s.activeSessionId);`));
  // The draft's own saves never come, as when the desktop is killed right after the queue's save.
  await withLib(page, `lib.chatStoreFor("app").saveDraftsSoon = () => {};`);
  await sendText(page, "queued behind the answer");
  let saved: { draft?: unknown; unsent?: unknown } | undefined;
  await settles(async () => (saved = (await indexed(page))[a])?.unsent, [{ text: "queued behind the answer" }]);
  assert.equal(saved?.draft, undefined, "the next start would make it the draft twice");
  await withLib(page, `const s = lib.chatStoreFor("app"); delete s.saveDraftsSoon; await s.cancelActive();`);
  await roundEnd(page);
  await settles(async () => (await indexed(page))[a]?.unsent, undefined);
});

test("a press in the padding of the composer's box, left of the text, types into the composer", { skip }, async () => {
  const page = b.page;
  await field(page).evaluate((el) => (el as HTMLTextAreaElement).blur());
  const box = (await field(page).boundingBox())!;
  await page.mouse.click(box.x - 6, box.y + box.height / 2);
  await page.keyboard.type("typed after a press beside the text");
  await settles(() => field(page).inputValue(), "typed after a press beside the text");
  await field(page).fill("");
});

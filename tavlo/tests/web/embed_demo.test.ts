// The embedding demonstration page on test-serve's 127.0.0.1 address (the browser form, as another
// site would host it): the mobile form on its scripted fake backend (no request leaves the page but
// its own files), the mobile form on the real server, the free composition of single panels, and
// the host's customisations of the shell and its settings.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, openBrowser, settles, startServe, type Browser, type Serve, until, WAIT_MS } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;

before(async () => {
  if (!skip) serve = await startServe();
});

after(async () => {
  await serve?.stop();
});

const demoUrl = (query: string) => `${serve.direct}embed-demo.html?${query}${query ? "&" : ""}t=${serve.token}`;

type Page = Browser["page"];

// Runs fn in the page with the common library the demo loaded.
function inPage<T, A>(page: Page, fn: (m: any, arg: A) => T | Promise<T>, arg?: A): Promise<T> {
  return page.evaluate(
    async ({ src, arg }) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      return new Function("m", "arg", `return (${src})(m, arg);`)(m, arg);
    },
    { src: fn.toString(), arg },
  ) as Promise<T>;
}

test("mobile form on the fake backend: nothing leaves the page, the seed is selected, an echo streams, a cancel ends a turn", { skip }, async () => {
  const b = await openBrowser("embed_demo");
  const outside: string[] = [];
  b.page.on("request", (r) => {
    const u = new URL(r.url());
    const asset = u.pathname === "/embed-demo.html" || u.pathname.startsWith("/assets/") || u.pathname === "/icon.svg";
    if (!asset) outside.push(r.method() + " " + r.url());
  });
  try {
    await b.page.goto(demoUrl("panels=mobile&fake=1"));
    await until("seed selected", () => inPage(b.page, (m) => m.chatStoreFor("demo").activeSessionId === "fc_mobile_seed"));
    assert.equal(await b.page.evaluate(() => document.body.classList.contains("mobile-demo")), true);
    await settles(async () => (await b.page.locator("#host-note").textContent()) ?? "", (v) => assert.match(v, /^本页演示:移动形态/));
    await settles(() => b.page.locator(".phone tavlo-chat#demo-chat[mobile][flat]").count(), 1);
    await b.shot("mobile-fake-seed");

    // sent through the chat view's composer in the phone frame
    await b.page.locator("#demo-chat textarea").fill("你好");
    await b.page.locator("#demo-chat button.send").click();
    await b.page.locator("#demo-chat").getByText("收到:「你好」").waitFor();
    await b.page.locator("#demo-chat").getByText(/默认回声回复/).waitFor();
    const echo = await inPage(b.page, async (m) => {
      const store = m.chatStoreFor("demo");
      const rt = store.runtimes.get(store.activeSessionId);
      const text = rt.items.filter((i: any) => i.kind === "assistant").map((i: any) => i.text).join("");
      // A turn through the page's request function, its events counted.
      const res = await m.request("/tavlo-api/v1/responses", { method: "POST", body: JSON.stringify({ input: "你好", stream: true }) });
      const frames = (await res.text()).split("\n\n").filter((f: string) => f.startsWith("data: ")).map((f: string) => JSON.parse(f.slice(6)));
      return { sid: store.activeSessionId, text, deltas: frames.filter((e: any) => e.type === "response.output_text.delta").length, last: frames.at(-1).type };
    });
    assert.equal(echo.sid, "fc_mobile_seed");
    assert.match(echo.text, /收到:「你好」/);
    assert.ok(echo.deltas > 0 && echo.deltas <= 6, String(echo.deltas));
    assert.equal(echo.last, "response.completed");
    await b.shot("mobile-fake-echo");

    const cancelled = await inPage(b.page, async (m, limit) => {
      const store = m.chatStoreFor("demo");
      const sent = store.send("请取消");
      const sid = store.activeSessionId;
      for (const end = Date.now() + limit; !store.isRunning(sid) && Date.now() < end; ) await new Promise((r) => setTimeout(r, 20));
      await new Promise((r) => setTimeout(r, 130));
      await store.cancelActive(sid);
      await sent;
      const rt = store.runtimes.get(sid);
      const text = rt.items.filter((i: any) => i.kind === "assistant").map((i: any) => i.text).join("\n");
      return { running: store.isRunning(sid), finished: !/默认回声回复,用于零脚本验证发送与流式渲染。$/.test(text.split("收到:「请取消」")[1] ?? "") };
    }, WAIT_MS);
    assert.deepEqual(cancelled, { running: false, finished: true });

    // the phone header's back and new-session buttons reach the host
    const logs: string[] = [];
    b.page.on("console", (msg) => logs.push(msg.text()));
    await b.page.locator("#demo-chat").getByText("返回", { exact: true }).click();
    await b.page.locator("#demo-chat").getByText("新会话", { exact: true }).click();
    await until("host logs", () => logs.includes("[demo] tavlo-new-session(宿主接 scope.newDraft())"));
    assert.ok(logs.includes("[demo] tavlo-back(宿主接 history.back())"), logs.join("\n"));
    assert.match(await inPage(b.page, (m) => m.chatStoreFor("demo").activeSessionId), /^draft:/);
    assert.deepEqual(outside, []);
  } finally {
    await b.close();
  }
});

test("mobile form without fake lists the real server's conversations", { skip }, async () => {
  await serve.provider.script([{ content: "真实回复" }]);
  const made = await serve.fetch("/tavlo-api/v1/responses", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model: "fake/m", input: "真实会话" }),
  });
  assert.equal(made.status, 200, await made.clone().text());
  const conv = ((await made.json()) as Record<string, string>)["vyx:session_id"];
  const b = await openBrowser("embed_demo", demoUrl("panels=mobile"));
  try {
    await until("real conversation listed", () => inPage(b.page, (m, id) => !!m.chatStoreFor("demo").index.sessions[id as string], conv));
    // The list may arrive before the health probe has answered.
    await until("connected", async () => (await inPage(b.page, (m) => m.chatStoreFor("demo").connState)) === "ok");
    await b.shot("mobile-real");
  } finally {
    await b.close();
  }
});

test("free form composes the single panels; the console panel is shown again", { skip }, async () => {
  const b = await openBrowser("embed_demo", demoUrl("panels=free"));
  try {
    await b.page.locator("#host-shell > tavlo-session-list[scope=demo][no-connection]").waitFor({ state: "attached" });
    await settles(() => b.page.locator("#host-shell .free-col > tavlo-chat[scope=demo]").count(), 1);
    await settles(() => b.page.locator("#host-shell .free-col > tavlo-console[scope=demo]").count(), 1);
    await settles(() => b.page.locator("#host-shell > tavlo-app-shell").count(), 0);
    assert.equal(await inPage(b.page, (m) => m.registry.side.hidden.has("console")), false);
    await b.shot("free");
  } finally {
    await b.close();
  }
});

test("the hosted shell: host parts registered, settings without 智能体 and with 平台设置 under 宿主", { skip }, async () => {
  const b = await openBrowser("embed_demo", demoUrl(""));
  try {
    await b.page.locator("#host-shell > tavlo-app-shell[scope=demo]").waitFor({ state: "attached" });
    const parts = await inPage(b.page, (m) => ({
      consoleHidden: m.registry.side.hidden.has("console"),
      about: m.registry.side.get("about")?.width,
      help: m.registry.nav.get("host-help")?.order,
      brand: m.registry.settings.get("host-brand")?.group,
      user: m.hostSetting("demo", "user")?.name,
      agentGroup: m.hostSetting("demo", "settings")?.agentGroup,
    }));
    assert.deepEqual(parts, { consoleHidden: true, about: 320, help: 50, brand: "宿主", user: "演示用户", agentGroup: false });
    await settles(() => b.page.locator("#host-bar #to-host-help").textContent(), "切到「宿主帮助」");
    await b.shot("shell");
    await b.page.locator("#to-host-help").click();
    await b.page.locator("tavlo-app-shell", { hasText: "自定义左栏导航" }).waitFor();
    await settles(() => b.page.evaluate(() => (document.querySelector("tavlo-app-shell") as unknown as { activeNav: string }).activeNav), "host-help");
    await b.shot("host-help");

    await b.page.evaluate(() => document.querySelector("tavlo-app-shell")!.dispatchEvent(new CustomEvent("tavlo-open-settings", { bubbles: true, composed: true })));
    const nav = b.page.locator("tavlo-settings-nav[scope=demo]");
    await nav.waitFor();
    await settles(() => nav.locator(".group").allTextContents(), ["基础设置", "宿主"]);
    await nav.locator('button.item[data-section="host-brand"]').click();
    const box = b.page.locator("tavlo-settings-page input.demo-banner");
    await box.check();
    await settles(() => b.page.evaluate(() => localStorage.getItem("demo-host-banner")), "1");
    await nav.locator("tavlo-user-chip").click();
    await nav.locator("tavlo-user-chip", { hasText: "宿主用户面板" }).waitFor();
    await b.shot("settings");

    await b.page.evaluate(() => (document.querySelector("tavlo-app-shell") as unknown as { navTo(id: string): void }).navTo("sessions"));
    await b.page.evaluate(() => (document.querySelector("tavlo-app-shell") as unknown as { openSideTab(t: unknown): void }).openSideTab({ defId: "about" }));
    const dock = b.page.locator("tavlo-side-dock");
    await dock.getByText("自定义右栏条目").waitFor();
    await dock.getByText(/^当前会话:/).waitFor();
    await dock.getByText(/^连接状态:(ok|checking|unknown|error)$/).waitFor();
    await b.shot("about");
  } finally {
    await b.close();
  }
});

// The app shell in headless Chromium through test-serve (real managed `vyxh server`, fake provider):
// the desktop form with the session column and the work card (dark, light, custom accent), the
// layout attribute, settings hiding and restoring the docks, the registries (a re-added definition
// keeping its place, a multi right-dock panel, the bottom dock), per-session pooled panel elements,
// the interface gate and the system theme following the document root.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, openBrowser, settles, startServe, until, WAIT_MS, type Browser, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;

before(async () => {
  if (!skip) serve = await startServe();
});

after(async () => {
  await serve?.stop();
});

async function desktopPage(): Promise<Browser> {
  const b = await openBrowser("shell", serve.url("/"));
  await b.page.waitForFunction(() => {
    const shell = document.querySelector("tavlo-desktop")?.shadowRoot?.querySelector("tavlo-app-shell");
    return !!shell?.shadowRoot?.querySelector(".card");
  });
  return b;
}

// Runs fn in the page with the library (m) and the desktop's shell element (shell).
type PageFn<A, R> = (env: { m: any; shell: any }, arg: A) => R | Promise<R>;
async function inPage<R, A = undefined>(b: Browser, fn: PageFn<A, R>, arg?: A): Promise<R> {
  return b.page.evaluate(
    async ({ src, arg }) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const shell = document.querySelector("tavlo-desktop")!.shadowRoot!.querySelector("tavlo-app-shell") as any;
      // eslint-disable-next-line no-new-func
      const f = new Function("env", "arg", `return (${src})(env, arg);`);
      const r = await f({ m, shell }, arg);
      await shell.updateComplete;
      return r;
    },
    { src: fn.toString(), arg },
  ) as Promise<R>;
}

// A shell of its own on the page (scope "t"), with the given attributes.
async function ownShell(b: Browser, attrs: Record<string, string>): Promise<void> {
  await b.page.evaluate((attrs) => {
    document.querySelector("tavlo-desktop")?.remove();
    const el = document.createElement("tavlo-app-shell");
    el.id = "own";
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    el.setAttribute("style", "display:block;height:100vh");
    document.body.append(el);
  }, attrs);
  await b.page.waitForFunction(() => !!document.getElementById("own")?.shadowRoot?.querySelector(".card"));
}

test("desktop form: session column, work card and window controls; dark, light and a custom accent", { skip }, async () => {
  const b = await desktopPage();
  try {
    const seen = await inPage(b, ({ shell }) => {
      const r = shell.shadowRoot;
      return {
        left: !!r.querySelector("aside.left"),
        leftWidth: Math.round(r.querySelector("aside.left").getBoundingClientRect().width),
        collapse: r.querySelector(".top .collapse")?.getAttribute("title"),
        card: !!r.querySelector(".card"),
        chat: !!r.querySelector(".card tavlo-chat"),
        win: [...r.querySelectorAll(".win button")].map((x: Element) => x.getAttribute("title")),
        nav: shell.activeNav,
      };
    });
    assert.deepEqual(seen, { left: true, leftWidth: 248, collapse: "收起侧栏", card: true, chat: true, win: ["最小化", "最大化", "关闭"], nav: "sessions" });
    await b.shot("desktop-dark");
    await inPage(b, ({ m }) => m.settings.setAppearance({ theme: "light" }));
    await settles(() => b.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--tavlo-skin-bg").trim() !== ""), true);
    await b.shot("desktop-light");
    await inPage(b, ({ m }) => m.settings.setAppearance({ theme: "dark", accent: "#E0115F" }));
    await settles(async () => (await inPage(b, ({ shell }) => getComputedStyle(shell).getPropertyValue("--tavlo-accent").trim())).toLowerCase(), "#e0115f");
    await inPage(b, ({ shell }) => shell.openSideTab({ defId: "console" }));
    await b.shot("desktop-accent");
  } finally {
    await b.close();
  }
});

test("layout attribute: both docks shown, no session column, the column's width kept for later", { skip }, async () => {
  const b = await openBrowser("shell", serve.url("/"));
  try {
    await ownShell(b, { scope: "t", layout: "sidebar=true,console=1,sessions=false,leftWidth=300" });
    const s = await b.page.evaluate(async () => {
      const shell = document.getElementById("own") as any;
      const r = shell.shadowRoot;
      const first = {
        sidebar: shell.showSidebar,
        bottom: shell.showBottom,
        left: !!r.querySelector("aside.left"),
        sideHidden: r.querySelector("tavlo-side-dock").hidden,
      };
      // the host's elements of the column's top row: made once, kept over renders
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      let made = 0;
      m.setHostSetting("t", "sideTop", {
        leading: () => Object.assign(document.createElement("b"), { className: "host-lead", textContent: "宿主" + ++made }),
        trailing: () => Object.assign(document.createElement("i"), { className: "host-trail", textContent: "尾" }),
      });
      shell.setSessions(true);
      await shell.updateComplete;
      shell.setBottom(false);
      await shell.updateComplete;
      const top = [...r.querySelector(".top").children].map((x: Element) => x.className || x.tagName.toLowerCase());
      return { ...first, width: Math.round(r.querySelector("aside.left").getBoundingClientRect().width), top, made };
    });
    assert.deepEqual(s, {
      sidebar: true,
      bottom: true,
      left: false,
      sideHidden: false,
      width: 300,
      top: ["host-lead", "icon-btn collapse", "tavlo-update-chip", "grow", "host-trail"],
      made: 1,
    });
    await b.shot("layout");
  } finally {
    await b.close();
  }
});

test("settings hides both docks, leaving restores them; a gate answering true for nav keeps it closed", { skip }, async () => {
  const b = await desktopPage();
  try {
    const r = await inPage(b, async ({ m, shell }) => {
      shell.setSidebar(true);
      shell.setBottom(true);
      await shell.updateComplete;
      // the session list's gear button
      const gear = () => shell.shadowRoot.querySelector("tavlo-session-list").shadowRoot.querySelector('button[title="设置"]').click();
      gear();
      await shell.updateComplete;
      const inSettings = { nav: shell.activeNav, sidebar: shell.showSidebar, bottom: shell.showBottom, page: !!shell.shadowRoot.querySelector(".center tavlo-settings-page"), chat: !!shell.shadowRoot.querySelector("tavlo-chat") };
      shell.dispatchEvent(new CustomEvent("tavlo-close-settings", { bubbles: true, composed: true }));
      await shell.updateComplete;
      const back = { nav: shell.activeNav, sidebar: shell.showSidebar, bottom: shell.showBottom };
      const asked: unknown[] = [];
      m.setHostSetting("app", "uiEvents", (a: any) => (asked.push(a), a.type === "nav"));
      gear();
      await shell.updateComplete;
      const gated = { nav: shell.activeNav, asked };
      m.setHostSetting("app", "uiEvents", undefined);
      return { inSettings, back, gated };
    });
    assert.deepEqual(r.inSettings, { nav: "settings", sidebar: false, bottom: false, page: true, chat: false });
    assert.deepEqual(r.back, { nav: "sessions", sidebar: true, bottom: true });
    assert.deepEqual(r.gated, { nav: "sessions", asked: [{ type: "nav", id: "settings" }] });
  } finally {
    await b.close();
  }
});

test("registries: a re-added definition keeps its place; a multi panel's tabs by key; the bottom dock's tabs", { skip }, async () => {
  const b = await desktopPage();
  try {
    const r = await inPage(b, async ({ m, shell }) => {
      const mk = (text: string) => () => Object.assign(document.createElement("div"), { textContent: text });
      m.registry.side.add({ id: "t-one", label: "一", order: 5, render: mk("one") });
      m.registry.side.add({ id: "t-two", label: "二", order: 6, render: mk("two") });
      m.registry.side.add({ id: "t-one", label: "一改", order: 999, render: mk("one") });
      const order = m.registry.side.items().map((d: any) => d.id).slice(0, 2);
      m.registry.side.add({
        id: "t-multi",
        label: "多",
        multi: true,
        render: (_ctx: unknown, key: string) => Object.assign(document.createElement("div"), { textContent: "multi " + key }),
        titleFor: (key: string) => "多:" + key,
      });
      shell.openSideTab({ defId: "t-multi", key: "a" });
      shell.openSideTab({ defId: "t-multi", key: "a" });
      shell.openSideTab({ defId: "t-multi", key: "b" });
      await shell.updateComplete;
      const dock = shell.shadowRoot.querySelector("tavlo-side-dock");
      await dock.updateComplete;
      const tabs = [...dock.shadowRoot.querySelectorAll(".tab .label")].map((x: Element) => x.textContent);
      const active = shell.activeSideTab;
      return { order, tabs, active, tabIds: shell.sideTabs.map((t: any) => m.sideTabId(t)) };
    });
    assert.deepEqual(r.order, ["t-one", "t-two"]);
    assert.deepEqual(r.tabs, ["多:a", "多:b"]);
    assert.equal(r.active, "t-multi:b");
    assert.deepEqual(r.tabIds, ["t-multi:a", "t-multi:b"]);
    await b.shot("side-multi");

    const bottom = await inPage(b, async ({ m, shell }) => {
      let made = 0;
      m.registry.bottom.add({ id: "t-log", label: "日志", order: 1, create: () => Object.assign(document.createElement("div"), { textContent: "log " + ++made }) });
      shell.setBottom(true);
      await shell.updateComplete;
      const dock = shell.shadowRoot.querySelector("tavlo-bottom-dock");
      await dock.updateComplete;
      const first = dock.tabs().map((t: any) => [t.uid.startsWith("bt"), t.el.textContent]);
      for (const t of dock.tabs()) dock.closeTab(t.uid);
      await dock.updateComplete;
      await shell.updateComplete;
      const closed = { bottom: shell.showBottom, hidden: dock.hidden, tabs: dock.tabs().length };
      shell.setBottom(true);
      await shell.updateComplete;
      await dock.updateComplete;
      const again = dock.tabs().map((t: any) => t.el.textContent);
      return { first, closed, again, made };
    });
    assert.deepEqual(bottom.first, [[true, "log 1"]]);
    assert.deepEqual(bottom.closed, { bottom: false, hidden: true, tabs: 0 });
    assert.deepEqual(bottom.again, ["log 2"]);
  } finally {
    await b.close();
  }
});

test("the system theme follows a light class on the document root", { skip }, async () => {
  const b = await desktopPage();
  try {
    const bg = () => inPage(b, ({ shell }) => getComputedStyle(shell).getPropertyValue("--tavlo-bg").trim());
    await b.page.emulateMedia({ colorScheme: "dark" });
    await inPage(b, ({ m }) => m.settings.setAppearance({ theme: "system" }));
    const dark = "#17181d";
    await settles(bg, dark);
    await b.page.evaluate(() => document.documentElement.classList.add("light"));
    await until("system theme light", () => inPage(b, ({ m }) => m.settings.systemTheme === "light"));
    await settles(bg, (light) => assert.notEqual(light, dark));
    await b.shot("system-light");
    await b.page.evaluate(() => document.documentElement.classList.remove("light"));
    await until("system theme dark", () => inPage(b, ({ m }) => m.settings.systemTheme === "dark"));
    await settles(bg, dark);
  } finally {
    await b.close();
  }
});

test("right dock: the empty prompt, the + menu, file tabs and a host's fileOpen, openBrowserTab, interface actions and the report", { skip }, async () => {
  const b = await desktopPage();
  try {
    await inPage(b, ({ shell }) => shell.setSidebar(true));
    const dock = b.page.locator("tavlo-app-shell tavlo-side-dock");
    await dock.locator(".empty", { hasText: "选择要打开的面板" }).waitFor();
    const offered = await dock.locator(".empty .choices button").evaluateAll((xs) => xs.map((x) => x.getAttribute("title")));
    // passive panels (the file preview) are not offered
    for (const want of ["打开浏览器", "打开详情", "打开事件台"]) assert.ok(offered.includes(want), offered.join(","));
    assert.ok(!offered.includes("打开文件"), offered.join(","));
    await b.shot("dock-empty");
    await dock.locator('.empty button[title="打开详情"]').click();
    await dock.locator(".tab.active", { hasText: "详情" }).waitFor();
    await dock.locator('.plus[title="打开其他面板"]').click();
    await settles(
      () => dock.locator(".menu button").allInnerTexts(),
      (menu) => assert.ok(menu.some((t) => t.includes("详情") && t.includes("已打开")), menu.join("|")),
    );
    await b.shot("dock-menu");
    await dock.locator(".menu button", { hasText: "事件台" }).click();
    await dock.locator(".tab.active", { hasText: "事件台" }).waitFor();
    await settles(() => dock.locator(".menu").count(), 0);

    const files = await inPage(b, async ({ m, shell }) => {
      const open = (file: unknown) => shell.dispatchEvent(new CustomEvent("tavlo-open-file", { detail: file, bubbles: true, composed: true }));
      open({ path: "/tmp/a/readme.md", name: "readme.md", rel: "a/readme.md" });
      open({ path: "/tmp/a/readme.md", name: "readme.md", rel: "a/readme.md" });
      const taken: string[] = [];
      m.setHostSetting("app", "fileOpen", (f: any) => (taken.push(f.path), f.path.endsWith(".png")));
      open({ path: "/tmp/a/pic.png", name: "pic.png" });
      open({ path: "/tmp/a/notes.txt", name: "notes.txt" });
      m.setHostSetting("app", "fileOpen", undefined);
      await shell.updateComplete;
      return { tabs: shell.sideTabs.map((t: any) => [m.sideTabId(t), t.title ?? null]), active: shell.activeSideTab, taken };
    });
    assert.deepEqual(files.tabs, [
      ["detail", null],
      ["console", null],
      ["file:/tmp/a/readme.md", "a/readme.md"],
      ["file:/tmp/a/notes.txt", "notes.txt"],
    ]);
    assert.equal(files.active, "file:/tmp/a/notes.txt");
    assert.deepEqual(files.taken, ["/tmp/a/pic.png", "/tmp/a/notes.txt"]);

    const url = serve.direct + "icon.svg";
    const browser = await inPage(
      b,
      async ({ shell }, { url, limit }) => {
        shell.openBrowserTab(url);
        await shell.updateComplete;
        const dock = shell.shadowRoot.querySelector("tavlo-side-dock");
        await dock.updateComplete;
        for (const end = Date.now() + limit; dock.element("browser")?.url !== url && Date.now() < end; ) await new Promise((r) => setTimeout(r, 20));
        return { active: shell.activeSideTab, url: dock.element("browser")?.url };
      },
      { url, limit: WAIT_MS },
    );
    assert.deepEqual(browser, { active: "browser", url });
    await b.shot("dock-browser");

    // the tool server's interface actions reach the shell; its report names the tabs in order
    const snap = await inPage(b, async ({ m, shell }) => {
      m.bridge.applyUiAction({ action: "side_tab_activate", params: { id: "detail" } });
      m.bridge.applyUiAction({ action: "show_bottom", params: { on: false } });
      m.bridge.applyUiAction({ action: "nav_activate", params: { id: "settings" } });
      await shell.updateComplete;
      const s = shell.consoleSnapshot();
      m.bridge.applyUiAction({ action: "nav_activate", params: { id: "sessions" } });
      return s;
    });
    assert.equal(snap.nav, "settings");
    assert.equal(snap.activeSideTab, "detail");
    assert.deepEqual(
      snap.sideTabs.map((t: any) => t.defId),
      ["detail", "console", "file", "file", "browser"],
    );
    assert.deepEqual(snap.sideTabs[2], { defId: "file", key: "/tmp/a/readme.md", title: "a/readme.md" });
    assert.deepEqual(snap.sideTabs[0], { defId: "detail", key: null, title: null });
    assert.equal(snap.sidebar, false, "settings hides the docks");
  } finally {
    await b.close();
  }
});

test("browser form: the model-setup guard opens the models settings when no provider lists a model", { skip }, async () => {
  const b = await openBrowser("shell", undefined, async (page) => {
    // no desktop behind the page: a plain browser on 127.0.0.1
    await page.route("**/tavlo-host-probe", (route) => route.fulfill({ status: 404 }));
    await page.route("**/tavlo-api/v1/agent/models", (route) =>
      route.request().method() === "GET"
        ? route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ providers: [{ name: "empty", models: [] }], default: "" }) })
        : route.continue(),
    );
  });
  try {
    await b.page.goto(serve.direct + "?t=" + serve.token);
    await b.page.waitForSelector("tavlo-desktop");
    const r = await b.page.evaluate(async (limit) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      document.querySelector("tavlo-desktop")?.remove();
      m.setHostSetting("guard", "modelGuard", true);
      const el = document.createElement("tavlo-app-shell") as any;
      el.setAttribute("scope", "guard");
      el.setAttribute("style", "display:block;height:100vh");
      document.body.append(el);
      for (const end = Date.now() + limit; el.activeNav !== "settings" && Date.now() < end; ) await new Promise((res) => setTimeout(res, 25));
      return { desktop: m.bridge.isDesktop(), nav: el.activeNav, section: el.navStates.get("settings") };
    }, WAIT_MS);
    assert.deepEqual(r, { desktop: false, nav: "settings", section: "models" });
    await b.shot("guard-models");
  } finally {
    await b.close();
  }
});

test("drags: the session column between 170 px and 45 %, the right dock from 260 px, the bottom dock from 90 px; several bottom panels in the + menu", { skip }, async () => {
  const b = await desktopPage();
  try {
    await inPage(b, ({ m, shell }) => {
      m.registry.bottom.add({ id: "t-a", label: "甲", order: 1, create: () => Object.assign(document.createElement("div"), { textContent: "a" }) });
      m.registry.bottom.add({ id: "t-b", label: "乙", order: 2, create: () => Object.assign(document.createElement("div"), { textContent: "b" }) });
      shell.openSideTab({ defId: "detail" });
      shell.setBottom(true);
    });
    const drag = async (sel: string, to: { x?: number; y?: number }) => {
      const box = (await b.page.locator(sel).boundingBox())!;
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;
      await b.page.mouse.move(x, y);
      await b.page.mouse.down();
      await b.page.mouse.move(to.x ?? x, to.y ?? y, { steps: 5 });
      await b.page.mouse.up();
    };
    const width = (sel: string) => b.page.locator(sel).evaluate((el) => Math.round(el.getBoundingClientRect().width));
    await drag("tavlo-app-shell .shell > .gutter", { x: 20 });
    await settles(() => width("tavlo-app-shell aside.left"), 170);
    await drag("tavlo-app-shell .shell > .gutter", { x: 1200 });
    await settles(() => width("tavlo-app-shell aside.left"), Math.round(1240 * 0.45));
    await drag("tavlo-app-shell .shell > .gutter", { x: 300 });
    await settles(() => width("tavlo-app-shell aside.left"), 300);
    await drag("tavlo-side-dock .gutter", { x: 1230 });
    await settles(() => width("tavlo-side-dock"), 260);
    await drag("tavlo-side-dock .gutter", { x: 700 });
    const dockRight = await b.page.locator("tavlo-side-dock").evaluate((el) => Math.round(el.getBoundingClientRect().right));
    await settles(() => width("tavlo-side-dock"), (w) => assert.ok(Math.abs(w - (dockRight - 700)) <= 2, `${w}`));
    const height = () => b.page.locator("tavlo-bottom-dock").evaluate((el) => Math.round(el.getBoundingClientRect().height));
    await settles(height, 220);
    await drag("tavlo-bottom-dock .gutter", { y: 815 });
    await settles(height, 90);

    await b.page.locator('tavlo-bottom-dock button[title="新建底栏 tab"]').click();
    await settles(() => b.page.locator("tavlo-bottom-dock .menu button").allInnerTexts(), ["甲", "乙", "终端"]);
    await b.page.locator("tavlo-bottom-dock .menu button", { hasText: "乙" }).click();
    await settles(() => b.page.locator("tavlo-bottom-dock .tab span").allInnerTexts(), ["甲 1", "乙 1"]);
    await b.shot("drags");
  } finally {
    await b.close();
  }
});

// The desktop panels in headless Chromium through test-serve, on the real desktop services:
// terminals in xterm.js (typed keys, adoption of a terminal the agent started, detaching ending the
// shell), the file tree and previews, git review on temporary repositories, the update chip (its
// Updater calls answered with fixture versions), and the browser panel's native view calls.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { browserMissing, openBrowser, settles, startServe, type Browser, type Serve, until, WAIT_MS } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;

before(async () => {
  if (!skip) serve = await startServe();
});

after(async () => {
  await serve?.stop();
});

async function desktopPage(): Promise<Browser> {
  const b = await openBrowser("panels", serve.url("/"));
  await b.page.waitForSelector("tavlo-desktop");
  // An async predicate would make waitForFunction return at once: poll through evaluate.
  await until("the desktop bridge and the terminal element", () =>
    b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      return m.bridge.isDesktop() && !!customElements.get("tavlo-terminal");
    }),
  );
  return b;
}

// Places a panel over the page (the app shell's docks are not needed here).
async function addTerminal(b: Browser, id: string): Promise<void> {
  await b.page.evaluate((id) => {
    const el = document.createElement("tavlo-terminal");
    el.id = id;
    el.setAttribute("scope", "app");
    el.setAttribute("style", "position:fixed;inset:40px;z-index:9;background:#17181d;--tavlo-text:#d7dae0;height:auto;width:auto");
    document.body.append(el);
  }, id);
}

type TermEl = HTMLElement & { state: string; term: { buffer: { active: { length: number; getLine(i: number): { translateToString(trim: boolean): string } } } } | null };

function screenText(b: Browser, id: string): Promise<string> {
  return b.page.evaluate((id) => {
    const el = document.getElementById(id) as unknown as TermEl;
    const buf = el.term?.buffer.active;
    if (!buf) return "";
    const lines: string[] = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true));
    return lines.join("\n");
  }, id);
}

async function waitText(b: Browser, id: string, re: RegExp): Promise<string> {
  const limit = Date.now() + WAIT_MS;
  for (;;) {
    const text = await screenText(b, id);
    if (re.test(text)) return text;
    if (Date.now() > limit) assert.fail(`terminal never showed ${re}: ${JSON.stringify(text)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("terminal: a panel starts a shell, typed keys reach it, its output shows in xterm.js", { skip }, async () => {
  const b = await desktopPage();
  try {
    await addTerminal(b, "t1");
    await b.page.waitForFunction(() => (document.getElementById("t1") as unknown as TermEl).state === "running");
    await b.page.click("#t1");
    await b.page.keyboard.type("echo panel-$((40+2))\r");
    await waitText(b, "t1", /^panel-42$/m);
    const shown = await b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const root = document.getElementById("t1")!.shadowRoot!;
      return { visible: m.bridge.visibleTerminals.list().length, xtermCss: root.adoptedStyleSheets.length >= 2, rows: !!root.querySelector(".xterm-rows") };
    });
    assert.deepEqual(shown, { visible: 1, xtermCss: true, rows: true });
    await b.shot("terminal-echo");
  } finally {
    await b.close();
  }
});

test("terminal: one the agent started before any panel is adopted with its earlier output; detaching ends it", { skip }, async () => {
  const b = await desktopPage();
  try {
    const id = await b.page.evaluate(async (limit) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const started = await m.bridge.TerminalManager.StartTerm("", 80, 24);
      m.bridge.TerminalManager.WriteTerm(started.id, "echo early-$((6*7))\r");
      // wait for the output to be in the scroll-back
      for (const end = Date.now() + limit; Date.now() < end; ) {
        const r = await m.bridge.TerminalManager.ReadTerm(started.id, 0);
        if (atob(r?.data ?? "").includes("early-42")) break;
        await new Promise((res) => setTimeout(res, 50));
      }
      // the tool server's "terminal_open": the target opens a terminal tab, the panel takes the id
      m.bridge.uiActions.register(
        {
          navTo() {},
          openSideTab(tab: { defId: string }) {
            if (tab.defId !== "terminal") return;
            const el = document.createElement("tavlo-terminal");
            el.id = "t2";
            el.setAttribute("style", "position:fixed;inset:40px;z-index:9;background:#17181d;height:auto;width:auto");
            document.body.append(el);
          },
          activateSideTab() {},
          setSidebar() {},
          setBottom() {},
          setSessions() {},
          openFile() {},
          focusSession() {},
          openBrowser() {},
        },
        () => ({}),
      );
      (await m.bridge.runtime()).dispatch({ name: "tavlo:console-ui", data: { action: "terminal_open", params: { id: started.id } } });
      return started.id as string;
    }, WAIT_MS);
    await b.page.waitForFunction(() => (document.getElementById("t2") as unknown as TermEl | null)?.state === "running");
    await waitText(b, "t2", /^early-42$/m);
    await b.page.click("#t2");
    await b.page.keyboard.type("echo later-$((1+1))\r");
    await waitText(b, "t2", /^later-2$/m);
    await b.shot("terminal-adopted");

    const gone = await b.page.evaluate(async ({ id, limit }) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const el = document.getElementById("t2")!;
      // a hidden panel (another session's) keeps its shell
      el.style.display = "none";
      await new Promise((res) => setTimeout(res, 200));
      const hiddenAlive = (await m.bridge.TerminalManager.ReadTerm(id, 0)) !== undefined;
      el.remove();
      for (const end = Date.now() + limit; Date.now() < end; ) {
        if ((await m.bridge.TerminalManager.ReadTerm(id, 0)) === undefined) return { hiddenAlive, ended: true };
        await new Promise((res) => setTimeout(res, 50));
      }
      return { hiddenAlive, ended: false, visible: m.bridge.visibleTerminals.list() };
    }, { id, limit: WAIT_MS });
    assert.deepEqual(gone, { hiddenAlive: true, ended: true });
  } finally {
    await b.close();
  }
});

// A panel element placed over the page with the given properties.
async function place(b: Browser, tag: string, id: string, props: Record<string, unknown>): Promise<void> {
  await b.page.evaluate(
    ({ tag, id, props }) => {
      const el = document.createElement(tag) as HTMLElement & Record<string, unknown>;
      el.id = id;
      Object.assign(el, props);
      el.setAttribute("style", "position:fixed;top:20px;bottom:20px;z-index:9;background:#17181d;overflow:hidden;" + (id === "left" ? "left:20px;width:360px" : "left:400px;right:20px"));
      document.body.append(el);
    },
    { tag, id, props },
  );
}

const inShadow = (b: Browser, id: string, sel: string) => b.page.locator(`#${id}`).locator(sel);

test("files: the tree lists folders first, opens a folder, and the preview shows text, markdown and images", { skip }, async () => {
  const proj = path.join(serve.root, "home", "proj");
  fs.mkdirSync(path.join(proj, "docs"), { recursive: true });
  fs.writeFileSync(path.join(proj, "main.c"), "int main(void) {\n  return 0;\n}\n");
  fs.writeFileSync(path.join(proj, "docs", "guide.md"), "# 指南\n\n- 第一\n- **第二**\n");
  fs.writeFileSync(path.join(proj, ".hidden"), "x");
  // a 2x2 red PNG
  fs.writeFileSync(path.join(proj, "dot.png"), Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==", "base64"));
  const b = await desktopPage();
  try {
    await b.page.evaluate(() => {
      const w = window as unknown as { opened: unknown[] };
      w.opened = [];
      document.addEventListener("tavlo-open-file", (e) => w.opened.push((e as CustomEvent).detail));
    });
    await place(b, "tavlo-file-list", "left", { root: proj, projName: "proj", scope: "app" });
    await place(b, "tavlo-file-view", "right", { scope: "app" });
    await inShadow(b, "right", "text=未选择文件(在左栏文件树中点击文件打开)").waitFor();
    const rows = inShadow(b, "left", ".row .name");
    await rows.first().waitFor();
    await settles(() => rows.allTextContents(), ["docs", "dot.png", "main.c"]);
    await inShadow(b, "left", ".row.dir").click();
    await inShadow(b, "left", "text=guide.md").click();
    await inShadow(b, "left", "text=main.c").click();
    await settles(() => b.page.evaluate(() => (window as unknown as { opened: unknown[] }).opened), [
      { path: proj + "/docs/guide.md", name: "guide.md", rel: "docs/guide.md" },
      { path: proj + "/main.c", name: "main.c", rel: "main.c" },
    ]);

    const view = (p: Record<string, string>) => b.page.evaluate((p) => Object.assign(document.getElementById("right")!, p), p);
    await view({ path: proj + "/main.c", name: "main.c", rel: "main.c" });
    await inShadow(b, "right", ".gutter").waitFor();
    await settles(() => inShadow(b, "right", ".gutter").textContent(), "1\n2\n3");
    await b.shot("files-text");

    await view({ path: proj + "/docs/guide.md", name: "guide.md", rel: "docs/guide.md" });
    await inShadow(b, "right", ".lines").waitFor();
    await settles(async () => (await inShadow(b, "right", ".lines").textContent()) ?? "", (t) => assert.match(t, /^# 指南/));
    await inShadow(b, "right", "button[title=渲染预览]").click();
    await inShadow(b, "right", ".md h1").waitFor();
    await settles(() => inShadow(b, "right", ".md strong").textContent(), "第二");
    await b.shot("files-markdown");

    await view({ path: proj + "/dot.png", name: "dot.png", rel: "" });
    await inShadow(b, "right", ".img img").waitFor();
    await settles(async () => (await inShadow(b, "right", ".img img").getAttribute("src")) ?? "", (v) => assert.match(v, /^data:image\/png;base64,/));
    await settles(() => inShadow(b, "right", ".title").textContent(), "dot.png");
    await b.shot("files-image");

    // a folder that cannot be read shows its failure; the rest of the tree stays
    await b.page.evaluate(() => Object.assign(document.getElementById("left")!, { root: "/proc/1/nonexistent" }));
    await inShadow(b, "left", "text=读取目录失败").waitFor();
  } finally {
    await b.close();
  }
});

function git(cwd: string, ...args: string[]): void {
  execFileSync("git", ["-c", "user.name=t", "-c", "user.email=t@t", ...args], { cwd, stdio: "ignore" });
}

test("review: groups, a staged and modified file once under 已暂存, a rename tooltip, classed diff lines, the cache cleared on a new cwd", { skip }, async () => {
  const repo = path.join(serve.root, "home", "repo");
  const other = path.join(serve.root, "home", "other");
  for (const d of [repo, other]) {
    fs.mkdirSync(d, { recursive: true });
    git(d, "init", "-q", "-b", "main");
    fs.writeFileSync(path.join(d, "a.txt"), "one\ntwo\n");
    fs.writeFileSync(path.join(d, "old.txt"), "keep\n");
    fs.writeFileSync(path.join(d, "b.txt"), "b\n");
    git(d, "add", ".");
    git(d, "commit", "-q", "-m", "init");
  }
  fs.writeFileSync(path.join(repo, "a.txt"), "one\nTWO\n");
  git(repo, "add", "a.txt");
  fs.writeFileSync(path.join(repo, "a.txt"), "one\nTWO\nthree\n");
  git(repo, "mv", "old.txt", "new.txt");
  fs.writeFileSync(path.join(repo, "b.txt"), "b2\n");
  fs.writeFileSync(path.join(repo, "u.txt"), "u\n");
  const b = await desktopPage();
  try {
    await place(b, "tavlo-review", "right", { cwd: repo, scope: "app" });
    await inShadow(b, "right", ".group").first().waitFor();
    await settles(() => inShadow(b, "right", ".group").allTextContents(), ["已暂存 (2)", "未暂存 (1)", "未跟踪 (1)"]);
    await settles(() => inShadow(b, "right", ".row").evaluateAll((rs) => rs.map((r) => r.getAttribute("data-key"))), ["S:a.txt", "S:new.txt", "W:b.txt", "?:u.txt"]);
    await settles(() => inShadow(b, "right", "[data-key='S:new.txt'] .path").getAttribute("title"), "old.txt → new.txt");
    await settles(() => inShadow(b, "right", "[data-key='S:new.txt'] .letter").textContent(), "R");
    await settles(() => inShadow(b, "right", ".branch").textContent(), "main");
    await inShadow(b, "right", "[data-key='S:a.txt']").click();
    await inShadow(b, "right", ".diff .add").waitFor();
    const classes = await inShadow(b, "right", ".diff div").evaluateAll((ds) => ds.map((d) => `${d.className}|${d.textContent}`));
    assert.ok(classes.includes("hunk|@@ -1,2 +1,2 @@"), classes.join("\n"));
    assert.ok(classes.includes("add|+TWO") && classes.includes("del|-two") && classes.includes("meta|+++ b/a.txt"), classes.join("\n"));
    assert.ok(!classes.some((c) => c.includes("three")), "the staged diff shows the index side only");
    await b.shot("review");
    // A refresh that finds the same state draws nothing again; a change is drawn.
    type Review = HTMLElement & { status: unknown; refresh(): Promise<void>; render(): unknown; updateComplete: Promise<boolean> };
    const refreshed = () =>
      b.page.evaluate(async () => {
        const el = document.getElementById("right") as unknown as Review;
        const shown = el.status;
        let renders = 0;
        const render = el.render;
        el.render = function (this: Review) {
          renders++;
          return render.call(this);
        };
        await el.refresh();
        await el.updateComplete;
        el.render = render;
        return { same: el.status === shown, renders };
      });
    assert.deepEqual(await refreshed(), { same: true, renders: 0 });
    fs.writeFileSync(path.join(repo, "v.txt"), "v\n");
    const changed = await refreshed();
    assert.equal(changed.same, false);
    assert.ok(changed.renders > 0, JSON.stringify(changed));
    await settles(() => inShadow(b, "right", ".group").allTextContents(), ["已暂存 (2)", "未暂存 (1)", "未跟踪 (2)"]);

    await b.page.evaluate((cwd) => Object.assign(document.getElementById("right")!, { cwd }), other);
    await inShadow(b, "right", "text=工作区干净,没有待审查的改动").waitFor();
    const left = () =>
      b.page.evaluate(() => {
        const el = document.getElementById("right") as unknown as { openKey: string; diffs: Map<string, string> };
        return { openKey: el.openKey, cached: el.diffs.size };
      });
    await settles(left, { openKey: "", cached: 0 });
  } finally {
    await b.close();
  }
});

test("update chip: a harness-only update applies vyxh, follows its progress and closes the dialog after done", { skip }, async () => {
  // The desktop's Updater answers with fixture versions: after the apply the check finds nothing.
  let applied: string[] = [];
  const b = await openBrowser("panels", undefined, async (page) => {
    await page.route("**/tavlo-runtime/call", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}") as { name: string; args: unknown[] };
      const ver = (current: string, latest: string) => ({ current, latest, update: current !== latest });
      if (body.name.endsWith(".Updater.Check")) {
        const done = applied.includes("vyxh");
        return route.fulfill({
          status: 200,
          contentType: "application/json",
          body: JSON.stringify({ tavlo: ver("1.2.0", "1.2.0"), vyxh: ver(done ? "0.9.1" : "0.9.0", "0.9.1"), vyxhManaged: true, tavloNote: "", vyxhNote: "- 修复 **流式** 中断", checkedAt: "" }),
        });
      }
      if (body.name.endsWith(".Updater.Apply")) {
        applied.push(String(body.args[0]));
        return route.fulfill({ status: 200, contentType: "application/json", body: "null" });
      }
      return route.fallback();
    });
  });
  try {
    await b.page.goto(serve.url("/"));
    await b.page.waitForSelector("tavlo-desktop");
    await b.page.waitForFunction(() => !!customElements.get("tavlo-update-chip"));
    await b.page.evaluate(() => {
      const el = document.createElement("tavlo-update-chip");
      el.id = "chip";
      el.setAttribute("style", "position:fixed;top:12px;right:12px;z-index:9");
      document.body.append(el);
    });
    await inShadow(b, "chip", "button.chip[title=发现新版本]").click();
    await inShadow(b, "chip", "text=vyxh(vyx-harness)").waitFor();
    await settles(() => inShadow(b, "chip", ".ver").textContent(), "0.9.0 → 0.9.1");
    await settles(() => inShadow(b, "chip", ".md strong").textContent(), "流式");
    await settles(() => inShadow(b, "chip", "text=Tavlo").count(), 0);
    await b.shot("update-dialog");

    await inShadow(b, "chip", "button.go").click();
    await b.page.waitForFunction(() => true);
    const dispatch = (data: unknown) =>
      b.page.evaluate(async (data) => {
        const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
        (await m.bridge.runtime()).dispatch({ name: "tavlo:update-progress", data });
      }, data);
    await settles(() => applied, ["vyxh"]);
    await dispatch({ which: "vyxh", phase: "download", pct: 140, msg: "" });
    await inShadow(b, "chip", ".progress").waitFor();
    await settles(async () => (await inShadow(b, "chip", ".progress").textContent())?.trim(), "下载中 vyxh 100%");
    await settles(() => inShadow(b, "chip", "button.later").isDisabled(), true);
    await dispatch({ which: "vyxh", phase: "download", pct: 42, msg: "" });
    await inShadow(b, "chip", "text=下载中 vyxh 42%").waitFor();
    await b.shot("update-progress");
    await dispatch({ which: "vyxh", phase: "done", pct: 100, msg: "" });
    await inShadow(b, "chip", ".backdrop").waitFor({ state: "detached" });
    // the check after the run finds nothing left: the chip is gone too
    await inShadow(b, "chip", "button.chip").waitFor({ state: "detached" });
    assert.deepEqual(applied, ["vyxh"]);
  } finally {
    applied = [];
    await b.close();
  }
});

test("registrations: review, terminal and file in the right dock, terminal in the bottom dock", { skip }, async () => {
  const b = await desktopPage();
  try {
    const got = await b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const ctx = { scope: "app", desktop: true, sessionId: "s1" };
      const side = m.registry.side.visible(ctx).map((d: { id: string; width?: number }) => `${d.id}:${d.width ?? ""}`);
      const bottom = m.registry.bottom.visible(ctx).map((d: { id: string }) => d.id);
      const term = m.registry.side.get("terminal");
      // an element (not a template), so the right dock keeps one per session
      const made = term.render(ctx);
      const pooled = made instanceof HTMLElement && made.tagName === "TAVLO-TERMINAL" && made !== term.render(ctx);
      const file = m.registry.side.get("file");
      return { side, bottom, pooled, title: file.titleFor("/a/b/c.md"), hidden: m.registry.side.visible({ scope: "app", desktop: false }).some((d: { id: string }) => d.id === "review") };
    });
    assert.deepEqual({ pooled: got.pooled, title: got.title, browserForm: got.hidden }, { pooled: true, title: "c.md", browserForm: false });
    for (const want of ["review:380", "terminal:460", "file:520"]) assert.ok(got.side.includes(want), got.side.join(","));
    assert.ok(got.bottom.includes("terminal"), got.bottom.join(","));
  } finally {
    await b.close();
  }
});

test("browser: without a native view the panel falls back to the frame; host names get https, absolute paths the local-file route", { skip }, async () => {
  const b = await desktopPage();
  await b.page.route("https://example.test/**", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<h1>example.test</h1>" }));
  try {
    await place(b, "tavlo-browser", "right", { scope: "app" });
    await inShadow(b, "right", "text=输入网址开始浏览").waitFor();
    await inShadow(b, "right", "input").fill("example.test/a");
    await inShadow(b, "right", "input").press("Enter");
    await inShadow(b, "right", "iframe").waitFor();
    await settles(() => inShadow(b, "right", "iframe").getAttribute("src"), "https://example.test/a");
    await settles(() => inShadow(b, "right", "iframe").getAttribute("referrerpolicy"), "no-referrer");
    await settles(() => inShadow(b, "right", "input").inputValue(), "https://example.test/a");
    await settles(() => b.page.evaluate(() => localStorage.getItem("tavlo:app:browser-url")), "https://example.test/a");
    await b.shot("browser-frame");
    await b.page.evaluate(() => (document.getElementById("right") as unknown as { open(u: string): Promise<void> }).open("/tmp/a b.html"));
    await settles(() => inShadow(b, "right", "iframe").getAttribute("src"), "/tavlo-api/local-file?path=%2Ftmp%2Fa%20b.html");
    await settles(() => inShadow(b, "right", "input").inputValue(), "/tmp/a b.html");
  } finally {
    await b.close();
  }
});

test("browser: with a native view and no page, the panel hides the view once and then leaves it alone", { skip }, async () => {
  const b = await desktopPage();
  const calls: string[] = [];
  await b.page.route("**/tavlo-runtime/call", async (route) => {
    const method = /BrowserManager\.(\w+)$/.exec(String(JSON.parse(route.request().postData() ?? "{}").name ?? ""))?.[1];
    if (!method) return route.continue();
    calls.push(method);
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(method === "Available") });
  });
  try {
    await place(b, "tavlo-browser", "right", { scope: "app" });
    await until("the panel asked for the native view", async () => calls.includes("Available"));
    await until("the view hidden", async () => calls.includes("Hide"));
    // Six ticks of its 500 ms poll with nothing changed.
    await new Promise((r) => setTimeout(r, 3000));
    assert.deepEqual(calls.filter((c) => c === "Hide"), ["Hide"], calls.join(" "));
  } finally {
    await b.close();
  }
});

test("browser: local addresses typed without a scheme open over http, other hosts over https", { skip }, async () => {
  const site = http.createServer((_req, res) => res.end("<h1>local-site</h1>"));
  await new Promise<void>((resolve) => site.listen(0, "127.0.0.1", resolve));
  const port = (site.address() as AddressInfo).port;
  const b = await desktopPage();
  try {
    const cases: Array<[string, string]> = [
      [`127.0.0.1:${port}/`, `http://127.0.0.1:${port}/`],
      [`localhost:${port}`, `http://localhost:${port}`],
      ["localhost", "http://localhost"],
      ["app.localhost:5173/x?y=1", "http://app.localhost:5173/x?y=1"],
      ["192.168.1.20:8080", "http://192.168.1.20:8080"],
      ["10.0.0.7", "http://10.0.0.7"],
      ["172.20.1.1:3000/", "http://172.20.1.1:3000/"],
      ["[::1]:8000/", "http://[::1]:8000/"],
      ["example.test/a", "https://example.test/a"],
      ["example.com:8443", "https://example.com:8443"],
      ["172.32.0.1", "https://172.32.0.1"],
      ["8.8.8.8:53", "https://8.8.8.8:53"],
      ["https://localhost:9/", "https://localhost:9/"],
      ["just-words", "just-words"],
    ];
    const got = await b.page.evaluate(async (texts) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      return texts.map((t: string) => m.normaliseUrl(t, true));
    }, cases.map((c) => c[0]));
    assert.deepEqual(got, cases.map((c) => c[1]));
    // Typed into the panel's address field, the loopback site itself loads.
    await place(b, "tavlo-browser", "right", { scope: "app" });
    for (const typed of [`127.0.0.1:${port}/`, `localhost:${port}`]) {
      await inShadow(b, "right", "input").fill(typed);
      await inShadow(b, "right", "input").press("Enter");
      await settles(() => inShadow(b, "right", "iframe").getAttribute("src"), "http://" + typed);
      const frame = b.page.frameLocator("#right iframe");
      await settles(() => frame.locator("h1").textContent(), "local-site");
    }
    await b.shot("browser-local-http");
  } finally {
    await b.close();
    site.close();
  }
});

test("terminal in the app shell: terminal_open opens the tab adopting the agent's terminal; switching sessions keeps its shell, closing the tab ends it", { skip }, async () => {
  const b = await desktopPage();
  try {
    const shell = b.page.locator("tavlo-app-shell[scope=app]");
    await shell.waitFor();
    const id = await b.page.evaluate(async (limit) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      m.chatStoreFor("app").newDraft();
      const started = await m.bridge.TerminalManager.StartTerm("", 80, 24);
      m.bridge.TerminalManager.WriteTerm(started.id, "echo shell-early-$((6*7))\r");
      for (const end = Date.now() + limit; Date.now() < end; ) {
        const r = await m.bridge.TerminalManager.ReadTerm(started.id, 0);
        if (atob(r?.data ?? "").includes("shell-early-42")) break;
        await new Promise((res) => setTimeout(res, 50));
      }
      (await m.bridge.runtime()).dispatch({ name: "tavlo:console-ui", data: { action: "terminal_open", params: { id: started.id } } });
      return started.id as string;
    }, WAIT_MS);
    const term = shell.locator("tavlo-side-dock tavlo-terminal").first();
    await term.waitFor();
    await until("terminal visible", () =>
      b.page.evaluate(async () => {
        const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
        return m.bridge.visibleTerminals.list().length === 1;
      }),
    );
    const text = async () =>
      term.evaluate((el) => {
        const buf = (el as unknown as TermEl).term?.buffer.active;
        const lines: string[] = [];
        for (let i = 0; buf && i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true));
        return lines.join("\n");
      });
    await settles(text, (t) => assert.match(t, /^shell-early-42$/m));
    await b.shot("terminal-in-shell");

    const alive = (id: string) =>
      b.page.evaluate(async (id) => {
        const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
        return (await m.bridge.TerminalManager.ReadTerm(id, 0)) !== undefined;
      }, id);
    // another session: the first session's terminal element stays (hidden) with its shell
    const first = await b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const store = m.chatStoreFor("app");
      const was = store.activeSessionId;
      store.newDraft();
      await new Promise((r) => setTimeout(r, 300));
      await store.selectSession(was);
      return was as string;
    });
    assert.ok(first);
    assert.equal(await alive(id), true);

    await shell.locator('tavlo-side-dock button[title^="关闭"]').first().click();
    await settles(() => alive(id), false, "the closed tab ends its shell");
  } finally {
    await b.close();
  }
});

// The tool server's interface actions as a confined conversation sends them, carried out by the
// real page: the user has two sessions in a repository's project and a terminal tab open; nothing
// the call may send makes a terminal, a review (git) or a file preview, or reads a file.
test("interface actions of a confined call start no terminal, run no git and read no file", { skip }, async () => {
  const repo = fs.mkdtempSync(path.join(serve.root, "repo-"));
  execFileSync("git", ["init", "-q", repo]);
  const secret = path.join(serve.root, "vyx", "settings.json");
  const site = http.createServer((_req, res) => res.end("<h1>site</h1>"));
  await new Promise<void>((resolve) => site.listen(0, "127.0.0.1", resolve));
  const b = await desktopPage();
  const calls: string[] = [];
  b.page.on("request", (r) => {
    if (r.url().endsWith("/tavlo-runtime/call")) calls.push(String(JSON.parse(r.postData() ?? "{}").name ?? ""));
  });
  const cfgPath = path.join(serve.root, "config", "tavlo", "console-mcp.json");
  const cfg = await until("the tool server's configuration", () => {
    try {
      const c = JSON.parse(fs.readFileSync(cfgPath, "utf8")) as { port: number; token: string };
      return c.port && c.token ? c : null;
    } catch {
      return null;
    }
  }) as { port: number; token: string };
  const tool = async (name: string, args: Record<string, unknown>, meta: Record<string, unknown>) => {
    const res = await fetch(`http://127.0.0.1:${cfg.port}/mcp`, {
      method: "POST",
      headers: { Authorization: `Bearer ${cfg.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args, _meta: meta } }),
    });
    return ((await res.json()) as { result: { isError: boolean; content: Array<{ text: string }> } }).result;
  };
  const uiDo = (action: string, params: Record<string, unknown>) => tool("tavlo_ui_do", { action, params }, { "vyx/confined": true });
  // What the page holds that starts a program or reads a file.
  const made = () =>
    b.page.evaluate(async () => {
      const shell = document.querySelector("tavlo-desktop")!.shadowRoot!.querySelector("tavlo-app-shell") as HTMLElement & { updateComplete: Promise<unknown> };
      await shell.updateComplete;
      for (const dock of shell.shadowRoot!.querySelectorAll("tavlo-side-dock, tavlo-bottom-dock")) await (dock as unknown as { updateComplete: Promise<unknown> }).updateComplete;
      const count = (tag: string) => {
        let n = 0;
        const walk = (root: Document | ShadowRoot) => {
          for (const el of root.querySelectorAll("*")) {
            if (el.tagName.toLowerCase() === tag) n++;
            if (el.shadowRoot) walk(el.shadowRoot);
          }
        };
        walk(document);
        return n;
      };
      return { terminals: count("tavlo-terminal"), reviews: count("tavlo-review"), files: count("tavlo-file-view") + count("tavlo-file-list") };
    });
  const terminals = async () =>
    (await tool("tavlo_terminal_list", {}, {})).content[0].text
      .split("\n")
      .filter((l) => / \((运行中|已退出)\)$/.test(l))
      .map((l) => l.split(" ")[0]);
  const earlier = await terminals();
  try {
    const other = await b.page.evaluate(async (repo) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const store = m.chatStoreFor("app");
      const project = await store.createProject("repo", repo);
      const first = store.newDraft(project.id);
      const second = store.newDraft(project.id);
      await store.selectSession(first);
      const shell = document.querySelector("tavlo-desktop")!.shadowRoot!.querySelector("tavlo-app-shell") as unknown as { openSideTab(t: { defId: string }): void };
      shell.openSideTab({ defId: "terminal" });
      return second as string;
    }, repo);
    const before = await made();
    assert.deepEqual(before, { terminals: 1, reviews: 0, files: 0 });
    const rows: Array<[string, Record<string, unknown>, boolean]> = [
      ["focus_session", { id: other }, true],
      ["show_bottom", { on: true }, true],
      ["show_bottom", {}, true],
      ["side_tab_open", { defId: "terminal" }, true],
      ["side_tab_open", { defId: "review" }, true],
      ["side_tab_open", { defId: "file", key: secret }, true],
      ["open_file", { path: secret }, true],
      ["nav_activate", { id: "settings" }, false],
      ["nav_activate", { id: "sessions" }, false],
      ["show_sessions", { on: false }, false],
      ["show_sessions", { on: true }, false],
      ["show_sidebar", { on: false }, false],
      ["show_sidebar", { on: true }, false],
      ["show_bottom", { on: false }, false],
      ["side_tab_activate", { id: "terminal" }, false],
      ["side_tab_open", { defId: "detail" }, false],
      ["side_tab_open", { defId: "console" }, false],
      ["side_tab_open", { defId: "browser" }, false],
      ["open_browser", { url: `http://127.0.0.1:${(site.address() as AddressInfo).port}/` }, false],
    ];
    for (const [n, [action, params, refused]] of rows.entries()) {
      const row = `${action} ${JSON.stringify(params)}`;
      assert.equal((await uiDo(action, params)).isError, refused, row);
      // Actions reach the page in order: once this one shows, the row's own has been carried out.
      const mark = `mark-${n}`;
      assert.equal((await uiDo("side_tab_activate", { id: mark })).isError, false);
      await until(`${row}: the page carried it out`, () =>
        b.page.evaluate((mark) => {
          const shell = document.querySelector("tavlo-desktop")!.shadowRoot!.querySelector("tavlo-app-shell") as unknown as { activeSideTab: string };
          return shell.activeSideTab === mark;
        }, mark),
      );
      assert.deepEqual(await made(), before, row);
    }
    await b.shot("confined-ui-actions");
    const started = async () => (await terminals()).filter((id) => !earlier.includes(id));
    await until("the user's own terminal started", async () => (await started()).length > 0);
    assert.equal((await started()).length, 1, "the user's own terminal only");
    for (const read of ["ReadFile", "ReadImage", "ListDir", "GitDiff"]) assert.ok(!calls.some((c) => c.endsWith(`.Desktop.${read}`)), `${read}: ${calls.join(" ")}`);
  } finally {
    await b.close();
    site.close();
  }
});

// The desktop page embedded in the built tavlo, in headless Chromium through test-serve: the host
// probe, the bridge probe, desktop events, interface actions, the report debounce, and the window
// transport against a stub message handler.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { browserMissing, openBrowser, settles, startServe, toneWav, WAIT_MS, type Browser, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;

let voiceDir = "";

before(async () => {
  if (skip) return;
  voiceDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavlo-voice-"));
  const source = path.join(voiceDir, "tone.wav");
  fs.writeFileSync(source, toneWav(0.5));
  serve = await startServe({ env: { TAVLO_VB_SOURCE: source } });
});
after(async () => {
  await serve?.stop();
  if (voiceDir) fs.rmSync(voiceDir, { recursive: true, force: true });
});


// In the page, the common library is the module the index page preloads (the same instance the
// entry uses).
async function bootedPage(name: string, init?: Parameters<typeof openBrowser>[2]): Promise<Browser> {
  const b = await openBrowser("desktop_page", serve.url("/"), init);
  await b.page.waitForSelector("tavlo-desktop");
  await b.shot(name);
  return b;
}

test("boot: the host probe gives the desktop form, the bridge probe succeeds", { skip }, async () => {
  const b = await bootedPage("boot");
  try {
    const state = await b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const form = { desktop: m.bridge.isDesktop(), testForm: m.bridge.isTestForm() };
      let voiceReady = 0;
      window.addEventListener("tavlo-host-voice-ready", () => voiceReady++);
      const probe = await m.bridge.probeBridge();
      const voice = (window as unknown as { tavloHostVoice?: { sampleRate(): Promise<number> } }).tavloHostVoice;
      const sampleRate = voice ? await voice.sampleRate() : 0;
      const settings = await m.bridge.AppConfig.Load();
      return { ...form, probe, voiceReady, sampleRate, serverMode: settings?.serverMode, shell: !!document.querySelector("tavlo-desktop")?.shadowRoot?.querySelector("tavlo-app-shell") };
    });
    assert.deepEqual(state, { desktop: true, testForm: true, probe: true, voiceReady: 1, sampleRate: 48000, serverMode: "managed", shell: true });
    const html = await (await serve.fetch("/")).text();
    assert.match(html, /<html lang="zh-CN">/);
    assert.match(html, /<link rel="modulepreload" href="\.\/assets\/lib-[A-Z0-9]+\.js">/);
  } finally {
    await b.close();
  }
});

test("bootstrap: the token poll reaches the managed server (stage done)", { skip }, async () => {
  const b = await bootedPage("bootstrap");
  try {
    await b.page.waitForFunction(() => (document.querySelector("tavlo-desktop") as unknown as { stage: string }).stage === "done");
    await settles(() => b.page.evaluate(() => (document.querySelector("tavlo-desktop") as unknown as { ready: boolean }).ready), true);
  } finally {
    await b.close();
  }
});

test("StartTerm through the bridge; its output arrives as events over the event stream", { skip }, async () => {
  const b = await bootedPage("terminal");
  try {
    const out = await b.page.evaluate(async (wait) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const term = await m.bridge.TerminalManager.StartTerm("/", 80, 24);
      let text = "";
      let exit = "";
      const exited = new Promise<void>((resolve) => m.bridge.events.termExit(term.id, (code: string) => ((exit = code), resolve())));
      const seen = new Promise<void>((resolve) => {
        m.bridge.events.termData(term.id, (b64: string) => {
          text += atob(b64);
          if (text.includes("tavlo-ok-42")) resolve();
        });
      });
      await new Promise((r) => setTimeout(r, 100));
      m.bridge.TerminalManager.WriteTerm(term.id, "echo tavlo-ok-$((40+2))\n");
      const limit = (what: string) => new Promise((_, reject) => setTimeout(() => reject(new Error(what + ": " + text)), wait));
      await Promise.race([seen, limit("no output")]);
      m.bridge.TerminalManager.WriteTerm(term.id, "exit 3\n");
      await Promise.race([exited, limit("no exit")]);
      return { id: term.id, text, exit };
    }, WAIT_MS);
    assert.ok(out.id);
    assert.match(out.text, /tavlo-ok-42/);
    assert.equal(out.exit, "3");
  } finally {
    await b.close();
  }
});

test("bootstrap stages: each poll of the token route records what it saw", { skip }, async () => {
  const answers = [
    { status: 503, body: "" },
    { status: 200, body: JSON.stringify({ addr: "x", mode: "managed", running: false, token: "" }) },
    { status: 200, body: JSON.stringify({ mode: "remote", token: "" }) },
    { status: 200, body: JSON.stringify({ mode: "remote", token: "tok" }) },
  ];
  const b = await openBrowser("desktop_page", undefined, async (page) => {
    await page.route("**/tavlo-api/token", (route) => {
      const a = answers.shift() ?? { status: 500, body: "" };
      return route.fulfill({ status: a.status, contentType: "application/json", body: a.body });
    });
    await page.addInitScript(() => {
      const w = window as unknown as { __stages: string[] };
      w.__stages = [];
      const poll = () => {
        const el = document.querySelector("tavlo-desktop") as unknown as { stage?: string } | null;
        const st = el?.stage;
        if (st && w.__stages[w.__stages.length - 1] !== st) w.__stages.push(st);
        if (st !== "done") setTimeout(poll, 20);
      };
      poll();
    });
  });
  try {
    await b.page.goto(serve.url("/"));
    await b.page.waitForFunction(() => (window as unknown as { __stages: string[] }).__stages.includes("done"));
    const stages = await b.page.evaluate(() => (window as unknown as { __stages: string[] }).__stages);
    assert.deepEqual(stages.filter((s) => s !== "mount" && s !== "proxy"), ["proxy:http503", "proxy:managed:0:0", "proxy:remote:0:0", "done"]);
  } finally {
    await b.close();
  }
});

test("markdown: an image of another origin loads only when its placeholder is clicked", { skip }, async () => {
  const b = await bootedPage("markdown");
  const asked: string[] = [];
  await b.page.route("http://127.0.0.1:9/**", (route) => {
    asked.push(route.request().url());
    return route.fulfill({ status: 404, body: "" });
  });
  try {
    await b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const div = document.createElement("div");
      div.className = "md";
      div.id = "md";
      div.innerHTML = m.renderMarkdown("# 标题\n\n![x](http://127.0.0.1:9/leak.png?d=secret)\n\n| a | b |\n|---|--:|\n| 中文 | 2 |");
      const style = document.createElement("style");
      style.textContent = m.markdownStyles("full") + ".md{--tavlo-border:#2a2d36;--tavlo-border-soft:#232630;--tavlo-bg-hover:#262a33;--tavlo-text-dim:#8b909c;--tavlo-accent-text:#7faeff;--tavlo-font-size-sm:12px;--tavlo-font-size-xs:11px;--tavlo-radius-sm:6px;color:#d7dae0;font:13.5px sans-serif;padding:16px;position:absolute;inset:0;background:#17181d;z-index:9}";
      document.body.append(style, div);
    });
    await b.shot("markdown-placeholder");
    assert.deepEqual(asked, []);
    await b.page.click("#md .md-img-ph");
    await b.page.waitForSelector("#md img", { state: "attached" });
    await settles(() => b.page.getAttribute("#md img", "src"), "http://127.0.0.1:9/leak.png?d=secret");
    await settles(() => asked, ["http://127.0.0.1:9/leak.png?d=secret"]);
  } finally {
    await b.close();
  }
});

test("interface actions reach the registered target; the terminal hand-off queues", { skip }, async () => {
  const b = await bootedPage("actions");
  try {
    const got = await b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const calls: string[] = [];
      const target = {
        navTo: (id: string) => calls.push("nav " + id),
        openSideTab: (t: { defId: string }) => calls.push("tab " + t.defId),
        activateSideTab: () => {},
        setSidebar: (on: boolean) => calls.push("sidebar " + on),
        setBottom: () => {},
        setSessions: () => {},
        openFile: () => {},
        focusSession: () => {},
        openBrowser: () => {},
      };
      m.bridge.uiActions.register(target, () => ({}));
      const rt = await m.bridge.runtime();
      rt.dispatch({ name: "tavlo:console-ui", data: { action: "show_sidebar", params: { on: "false" } } });
      rt.dispatch({ name: "tavlo:console-ui", data: { action: "terminal_open", params: { id: "t-42" } } });
      await new Promise((r) => setTimeout(r, 50));
      return { calls, queued: m.bridge.terminalHandoff.take() };
    });
    assert.deepEqual(got, { calls: ["sidebar true", "tab terminal"], queued: "t-42" });
  } finally {
    await b.close();
  }
});

test("a burst of reports within 500 ms makes one ReportUIState", { skip }, async () => {
  const b = await bootedPage("report");
  const reports: string[] = [];
  await b.page.route("**/tavlo-runtime/call", async (route) => {
    const body = route.request().postDataJSON() as { name: string; args: unknown[] };
    if (body.name.endsWith(".ConsoleMCP.ReportUIState")) {
      reports.push(String(body.args[0]));
      await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
      return;
    }
    await route.continue();
  });
  try {
    await b.page.evaluate(async () => {
      // The shell, still starting, reports after each of its renders: it is taken out, and only
      // the burst's own (marked) reports are counted.
      document.querySelector("tavlo-desktop")?.remove();
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      for (let i = 0; i < 5; i++) {
        m.bridge.report({ nav: "n" + i, sessions: true, sidebar: false, bottom: false, sideTabs: [], activeSideTab: null, activeSessionId: "burst", terminals: [] });
        await new Promise((r) => setTimeout(r, 60));
      }
      await new Promise((r) => setTimeout(r, 900));
    });
    // the burst's last state is reported in the end; by then every report of the burst was sent
    const burst = () => reports.map((r) => JSON.parse(r)).filter((r) => r.activeSessionId === "burst");
    await settles(() => burst().some((r) => r.nav === "n4"), true);
    assert.deepEqual(
      burst().map((r) => r.nav),
      ["n4"],
    );
  } finally {
    await b.close();
  }
});

test("window transport: calls with the key, events through the dispatch function, drag to external", { skip }, async () => {
  const b = await openBrowser("desktop_page", undefined, async (page) => {
    await page.addInitScript(() => {
      const w = window as unknown as Record<string, unknown>;
      const log: unknown[] = [];
      w.__stubLog = log;
      w.__tavloRuntimeKey = "run-key-1";
      w.webkit = {
        messageHandlers: {
          tavlo: {
            postMessage: (m: { call?: string; window?: string }) => {
              log.push(m);
              if (m.window === "isMaximised") return Promise.resolve(true);
              if (m.call?.endsWith(".Desktop.UserName")) return Promise.resolve("ann");
              if (m.call?.endsWith(".AppConfig.Load")) return Promise.resolve({ serverMode: "remote" });
              return Promise.resolve(null);
            },
          },
          external: { postMessage: (m: string) => log.push({ external: m }) },
        },
      };
    });
  });
  try {
    // the window form serves on app://; here the product host and the stub stand in for it
    await b.page.goto(serve.url("/"));
    await b.page.waitForSelector("tavlo-desktop");
    const got = await b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const w = window as unknown as { __stubLog: unknown[]; __tavloRuntimeDispatch?: (e: unknown) => void };
      const user = await m.bridge.Desktop.UserName();
      const maximised = await m.bridge.win.isMaximised();
      const data: string[] = [];
      m.bridge.events.termData("abc", (d: string) => data.push(d));
      await new Promise((r) => setTimeout(r, 50));
      w.__tavloRuntimeDispatch!({ name: "tavlo:term-data:abc", data: "aGk=" });
      const drag = m.bridge.makeDragHandler("button");
      const bar = document.createElement("div");
      document.body.appendChild(bar);
      bar.addEventListener("mousedown", (e) => drag.onMouseDown(e));
      bar.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true, composed: true }));
      window.dispatchEvent(new MouseEvent("mousemove"));
      drag.dispose();
      return { user, maximised, data, log: w.__stubLog };
    });
    assert.equal(got.user, "ann");
    assert.equal(got.maximised, true);
    assert.deepEqual(got.data, ["aGk="]);
    const log = got.log as Array<Record<string, unknown>>;
    assert.ok(log.some((m) => m.call === "tavlo/internal/desktop.Desktop.UserName" && m.key === "run-key-1" && Array.isArray(m.args)));
    assert.ok(log.some((m) => m.window === "isMaximised" && m.key === "run-key-1"));
    assert.ok(log.some((m) => m.external === "tavlo:drag"));
    assert.ok(log.every((m) => m.external !== undefined || m.key === "run-key-1"));
    await b.shot("window-transport");
  } finally {
    await b.close();
  }
});

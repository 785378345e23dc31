// The desktop panels in headless Chromium through test-serve, on the real desktop services: a
// terminal panel running a command in xterm.js, a terminal the agent started before any panel
// adopted with its earlier output, and detaching a panel ending its shell.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, openBrowser, startServe, type Browser, type Serve } from "./starter";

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
  await b.page.waitForFunction(async () => {
    const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
    return m.bridge.isDesktop() && !!customElements.get("tavlo-terminal");
  });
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
  const limit = Date.now() + 15000;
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
    await b.page.waitForFunction(() => (document.getElementById("t1") as unknown as TermEl).state === "running", null, { timeout: 15000 });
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
    const id = await b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const started = await m.bridge.TerminalManager.StartTerm("", 80, 24);
      m.bridge.TerminalManager.WriteTerm(started.id, "echo early-$((6*7))\r");
      // wait for the output to be in the scroll-back
      for (let i = 0; i < 100; i++) {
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
    });
    await b.page.waitForFunction(() => (document.getElementById("t2") as unknown as TermEl | null)?.state === "running", null, { timeout: 15000 });
    await waitText(b, "t2", /^early-42$/m);
    await b.page.click("#t2");
    await b.page.keyboard.type("echo later-$((1+1))\r");
    await waitText(b, "t2", /^later-2$/m);
    await b.shot("terminal-adopted");

    const gone = await b.page.evaluate(async (id) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const el = document.getElementById("t2")!;
      // a hidden panel (another session's) keeps its shell
      el.style.display = "none";
      await new Promise((res) => setTimeout(res, 200));
      const hiddenAlive = (await m.bridge.TerminalManager.ReadTerm(id, 0)) !== undefined;
      el.remove();
      for (let i = 0; i < 100; i++) {
        if ((await m.bridge.TerminalManager.ReadTerm(id, 0)) === undefined) return { hiddenAlive, ended: true };
        await new Promise((res) => setTimeout(res, 50));
      }
      return { hiddenAlive, ended: false, visible: m.bridge.visibleTerminals.list() };
    }, id);
    assert.deepEqual(gone, { hiddenAlive: true, ended: true });
  } finally {
    await b.close();
  }
});

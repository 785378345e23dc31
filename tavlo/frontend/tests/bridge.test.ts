import { test, mock } from "node:test";
import assert from "node:assert/strict";
import * as bridge from "../src/host/bridge";
import * as realRuntime from "../src/host/runtime";
import { advance, settle } from "./helpers";

const g = globalThis as Record<string, unknown>;

function page(href: string | null) {
  if (href === null) {
    delete g.window;
    delete g.location;
    return;
  }
  g.window = globalThis;
  g.location = new URL(href);
}

// A runtime whose calls go to fn; counts its imports.
function runtimeWith(fn: (name: string, args: unknown[]) => Promise<unknown>) {
  const loads = { n: 0 };
  bridge.setRuntimeLoader(async () => {
    loads.n++;
    return { ...realRuntime, call: fn };
  });
  return loads;
}

const silent = () => new Promise<unknown>(() => {});

test("desktop-form test", () => {
  const cases: Array<[string | null, boolean]> = [
    [null, false],
    ["app://tavlo/index.html", true],
    ["tavlo://x/", true],
    ["http://tavlo.localhost:7460/", true],
    ["http://app.localhost/", true],
    ["http://127.0.0.1:7460/", false],
    ["http://localhost:7460/", false],
    ["https://example.com/", false],
  ];
  for (const [href, want] of cases) {
    page(href);
    assert.equal(bridge.isDesktop(), want, String(href));
  }
  page("app://tavlo/");
  assert.equal(bridge.pageOrigin(), "app://tavlo");
  assert.equal(bridge.relayBase(), "app://tavlo/tavlo-api");
  page(null);
  // without a window even the desktop scheme is the browser form
  g.location = new URL("app://tavlo/");
  assert.equal(bridge.isDesktop(), false);
  page(null);
});

test("browser form: results without loading the runtime", async () => {
  page("http://127.0.0.1:7460/");
  const loads = runtimeWith(async () => "called");
  assert.equal(await bridge.Updater.Apply("tavlo"), "仅桌面形态支持更新");
  assert.equal(await bridge.AgentConfig.PluginInstall("x"), "仅桌面形态可安装插件");
  assert.equal(await bridge.AgentConfig.PluginDelete("x"), "仅桌面形态可删除插件");
  assert.equal(await bridge.AgentConfig.SkillInstallFromURL("x", "u"), "仅桌面形态可安装技能");
  assert.equal(await bridge.AppConfig.Load(), undefined);
  assert.equal(await bridge.Desktop.UserName(), "");
  assert.equal(await bridge.BrowserManager.Available(), false);
  assert.equal(await bridge.TerminalManager.StartTerm("/", 80, 24), undefined);
  await assert.rejects(bridge.Desktop.ReadFile("/x"), /仅桌面态支持文件预览/);
  await assert.rejects(bridge.Desktop.ReadImage("/x"), /仅桌面态支持图片预览/);
  bridge.TerminalManager.WriteTerm("t", "x");
  assert.equal(bridge.subscribe("tavlo:console-ui", (d) => d, () => {})(), undefined);
  bridge.setRelayBase("  https://relay.example/speech/  ");
  assert.equal(bridge.relayBase(), "https://relay.example/speech");
  bridge.setRelayBase("");
  assert.equal(bridge.relayBase(), undefined);
  await settle();
  assert.equal(loads.n, 0);
});

test("result kinds in the desktop form", async () => {
  page("app://tavlo/");
  const calls: string[] = [];
  const answers: Record<string, () => unknown> = {
    "Desktop.UserName": () => "ann",
    "Desktop.HomeDir": () => {
      throw new Error("no home");
    },
    "BrowserManager.Available": () => "true",
    "BrowserManager.Navigate": () => true,
    "Desktop.PickFolder": () => "",
    "Desktop.ListDir": () => null,
    "AgentConfig.PluginInstall": () => {
      throw new Error("下载失败");
    },
    "AgentConfig.SkillInstall": () => null,
    "Desktop.GitStatus": () => {
      throw new Error("not a repository");
    },
  };
  runtimeWith(async (name, args) => {
    calls.push(name + JSON.stringify(args));
    const key = name.slice(bridge.BINDING_PACKAGE.length + 1);
    return answers[key]?.();
  });
  assert.equal(await bridge.Desktop.UserName(), "ann");
  assert.equal(await bridge.Desktop.HomeDir(), "");
  assert.equal(await bridge.BrowserManager.Available(), false);
  assert.equal(await bridge.BrowserManager.Navigate("https://x"), true);
  assert.equal(await bridge.Desktop.PickFolder(), undefined);
  assert.equal(await bridge.Desktop.ListDir("/"), undefined);
  assert.equal(await bridge.AgentConfig.PluginInstall("p"), "下载失败");
  assert.equal(await bridge.AgentConfig.SkillInstall("s.zip"), undefined);
  await assert.rejects(bridge.Desktop.GitStatus("/"), /not a repository/);
  bridge.TerminalManager.ResizeTerm("t1", 100, 30);
  await settle();
  assert.ok(calls.includes('tavlo/internal/desktop.TerminalManager.ResizeTerm["t1",100,30]'));
});

test("limits: 12 s by default, Check nothing after 60 s, Apply timeout after 20 s, PickFolder none", async () => {
  page("app://tavlo/");
  runtimeWith(silent);
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const results: Record<string, unknown> = {};
    bridge.Updater.Check().then((r) => (results.check = r ?? "nothing"));
    bridge.Updater.Apply("vyxh").then((r) => (results.apply = r));
    bridge.callByName("tavlo/internal/desktop.X.Y").catch((e: Error) => (results.plain = e.message));
    let picked = false;
    bridge.Desktop.PickFolder().then(() => (picked = true));
    await advance(11900, 100);
    assert.equal(results.plain, undefined);
    await advance(200, 100);
    assert.equal(results.plain, "timeout");
    await advance(7700, 100);
    assert.equal(results.apply, undefined);
    await advance(400, 100);
    assert.equal(results.apply, "timeout");
    await advance(39700, 100);
    assert.equal(results.check, undefined);
    await advance(400, 100);
    assert.equal(results.check, "nothing");
    await advance(600000, 10000);
    assert.equal(picked, false);
  } finally {
    mock.timers.reset();
  }
});

test("bridge probe: false after eight attempts against a silent runtime", async () => {
  page("http://127.0.0.1:7460/");
  const loads = runtimeWith(silent);
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    let answer: boolean | undefined;
    bridge.probeBridge().then((r) => (answer = r));
    await advance(8 * 1500 + 7 * 400 - 100, 50);
    assert.equal(answer, undefined);
    await advance(200, 50);
    assert.equal(answer, false);
    // the call facility is dropped after each failed attempt
    assert.equal(loads.n, 8);
    assert.equal(bridge.isDesktop(), false);
  } finally {
    mock.timers.reset();
  }
});

test("bridge probe: success switches the form, the index backend and installs the host voice", async () => {
  page("http://127.0.0.1:7460/");
  const { desktopHooks } = await import("../src/host/hooks");
  let backend: typeof bridge.indexBackend | undefined;
  desktopHooks.setIndexBackend = (b) => (backend = b as typeof bridge.indexBackend);
  desktopHooks.normaliseIndex = (raw) => ({ normalised: raw });
  const saved: unknown[] = [];
  let attempts = 0;
  runtimeWith(async (name, args) => {
    const m = name.split(".").slice(-2).join(".");
    if (m === "AppConfig.Load") {
      if (++attempts < 3) throw new Error("not bound yet");
      return { serverMode: "managed" };
    }
    if (m === "VoiceBridge.Supported") return true;
    if (m === "VoiceBridge.Poll") return "";
    if (m === "VoiceBridge.SampleRate") return 16000;
    if (m === "AppConfig.LoadIndex") return args[0] === "app" ? '{"sessions":{}}' : args[0] === "bad" ? "{" : "";
    if (m === "AppConfig.SaveIndex") saved.push(args);
    return null;
  });
  let ready = 0;
  const target = new EventTarget();
  g.dispatchEvent = target.dispatchEvent.bind(target);
  target.addEventListener("tavlo-host-voice-ready", () => ready++);
  assert.equal(await bridge.probeBridge(), true);
  assert.equal(attempts, 3);
  assert.equal(bridge.isDesktop(), true);
  assert.equal(ready, 1);
  const voice = g.tavloHostVoice as bridge.HostVoice;
  assert.equal(await voice.sampleRate(), 16000);
  assert.equal(await voice.poll(), undefined);
  assert.deepEqual(await backend!.load("app"), { normalised: { sessions: {} } });
  assert.equal(await backend!.load("bad"), undefined);
  assert.equal(await backend!.load("none"), undefined);
  await backend!.save("app", { a: 1 });
  assert.deepEqual(saved, [["app", '{"a":1}']]);
  delete g.tavloHostVoice;
  delete g.dispatchEvent;
});

test("interface actions reach the registered target; terminal hand-off; one report per burst", async () => {
  page("app://tavlo/");
  const acts: string[] = [];
  const reports: string[] = [];
  runtimeWith(async (name, args) => {
    if (name.endsWith("ConsoleMCP.ReportUIState")) reports.push(String(args[0]));
    return null;
  });
  const state: bridge.UiState = { nav: "chat", sessions: true, sidebar: false, bottom: false, sideTabs: [], activeSideTab: null, activeSessionId: null, terminals: [] };
  const target: bridge.UiTarget = {
    navTo: (id) => acts.push("nav " + id),
    openSideTab: (tab) => acts.push("tab " + JSON.stringify(tab)),
    activateSideTab: (id) => acts.push("activate " + id),
    setSidebar: (on) => acts.push("sidebar " + on),
    setBottom: (on) => acts.push("bottom " + on),
    setSessions: (on) => acts.push("sessions " + on),
    openFile: (f) => acts.push("file " + JSON.stringify(f)),
    focusSession: (id) => acts.push("focus " + id),
    openBrowser: (url) => acts.push("browser " + url),
  };
  bridge.uiActions.register(target, () => state);
  await settle();
  const feed = (data: unknown) => realRuntime.dispatch({ name: "tavlo:console-ui", data });
  feed({ action: "show_sidebar" });
  feed({ action: "show_sidebar", params: { on: "false" } });
  feed([{ action: "show_bottom", params: { on: false } }]);
  feed({ action: "nav_activate", params: { id: "" } });
  feed({ action: "nav_activate", params: { id: "settings" } });
  feed({ action: "side_tab_open", params: { defId: "files", key: 3, title: "T" } });
  feed({ action: "open_file", params: { path: "/a.txt", rel: "a.txt" } });
  feed({ action: "terminal_open", params: { id: "term1" } });
  feed({ action: "unknown" });
  feed("not an object");
  assert.deepEqual(acts, [
    "sidebar true",
    "sidebar true",
    "bottom false",
    "nav settings",
    'tab {"defId":"files","title":"T"}',
    'file {"path":"/a.txt","rel":"a.txt"}',
    'tab {"defId":"terminal"}',
  ]);
  assert.equal(bridge.terminalHandoff.take(), "term1");
  assert.equal(bridge.terminalHandoff.take(), undefined);
  const got: string[] = [];
  const off = bridge.terminalHandoff.listen((id) => got.push(id));
  feed({ action: "terminal_open", params: { id: "term2" } });
  off();
  assert.deepEqual(got, ["term2"]);
  assert.equal(bridge.terminalHandoff.take(), undefined);

  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    for (let i = 0; i < 5; i++) {
      state.nav = "n" + i;
      bridge.report(state);
      await advance(100, 50);
    }
    bridge.visibleTerminals.add("t1");
    bridge.visibleTerminals.add("t1");
    await advance(499, 1);
    assert.deepEqual(reports, []);
    await advance(10, 1);
    assert.equal(reports.length, 1);
    assert.deepEqual(JSON.parse(reports[0]), { ...state, nav: "n4", terminals: ["t1"] });
    assert.deepEqual(bridge.visibleTerminals.list(), ["t1"]);
  } finally {
    mock.timers.reset();
  }
});

test("event mappings: term data and exit as text, update progress only as an object", async () => {
  page("app://tavlo/");
  runtimeWith(async () => null);
  const got: unknown[] = [];
  const offs = [
    bridge.events.termData("abc", (d) => got.push(["data", d])),
    bridge.events.termExit("abc", (d) => got.push(["exit", d])),
    bridge.events.updateProgress((p) => got.push(["progress", p])),
  ];
  await settle();
  realRuntime.dispatch({ name: "tavlo:term-data:abc", data: ["aGk="] });
  realRuntime.dispatch({ name: "tavlo:term-data:abc" });
  realRuntime.dispatch({ name: "tavlo:term-exit:abc", data: -1 });
  realRuntime.dispatch({ name: "tavlo:update-progress", data: "50%" });
  realRuntime.dispatch({ name: "tavlo:update-progress", data: { which: "vyxh", phase: "download", pct: 5, msg: "" } });
  for (const off of offs) off();
  realRuntime.dispatch({ name: "tavlo:term-data:abc", data: "late" });
  assert.deepEqual([...got], [
    ["data", "aGk="],
    ["data", ""],
    ["exit", "-1"],
    ["progress", { which: "vyxh", phase: "download", pct: 5, msg: "" }],
  ]);
  // unsubscribed before the runtime loaded: never registered
  const off = bridge.events.termData("zzz", () => got.push("never"));
  off();
  await settle();
  realRuntime.dispatch({ name: "tavlo:term-data:zzz", data: "x" });
  assert.equal(got.length, 4);
});

// The binding layer between the page and the desktop: which form the page is in, the nine desktop
// services called by binding name with their limits and result kinds, desktop events, the bridge
// probe and the host voice object, window operations and chrome, title-bar dragging, the tool
// server's interface actions, the interface state report and the terminal-open hand-off.
//
// In the browser form (a plain browser, an embedding page) no binding calls anything: each gives its
// browser-form result. Everything runs on the page's one event loop; calls may complete in any
// order, and a call that timed out is not withdrawn on the desktop side.

import { desktopHooks } from "./hooks";
import { t } from "../lib/i18n";
import type * as Runtime from "./runtime";

type RuntimeModule = typeof Runtime;

// The import path of the desktop service package, as the desktop binds its services.
export const BINDING_PACKAGE = "tavlo/internal/desktop";
export const CALL_LIMIT_MS = 12000;
export const CHECK_LIMIT_MS = 60000;
export const APPLY_LIMIT_MS = 20000;
export const PROBE_ATTEMPTS = 8;
export const PROBE_LIMIT_MS = 1500;
export const PROBE_PAUSE_MS = 400;
export const REPORT_QUIET_MS = 500;

// The desktop shell's URL schemes and its ".localhost" hosts: its own asset host, the generic
// application host and the product-named host that test-serve prints.
const DESKTOP_SCHEMES = new Set(["app:", "tavlo:"]);
const DESKTOP_HOSTS = new Set(["shell.localhost", "app.localhost", "tavlo.localhost"]);

let bridgeFlag = false;
let testFormFlag = false;

let loadRuntime: () => Promise<RuntimeModule> = () => import("./runtime");
let callFacility: Promise<RuntimeModule["call"]> | null = null;

// The shell runtime module (its event dispatcher, for the test form's event stream and tests).
export function runtime(): Promise<RuntimeModule> {
  return loadRuntime();
}

// Tests replace the runtime module; the cached call facility is dropped with it.
export function setRuntimeLoader(loader: () => Promise<RuntimeModule>): void {
  loadRuntime = loader;
  callFacility = null;
}

function hasWindow(): boolean {
  return typeof window !== "undefined";
}

function pageUrl(): URL | null {
  try {
    return new URL(globalThis.location.href);
  } catch {
    return null;
  }
}

// The page's origin, from location.href so that it holds under the desktop's own scheme too
// (where URL.origin is "null").
export function pageOrigin(): string {
  const u = pageUrl();
  return u ? `${u.protocol}//${u.host}` : "";
}

export function isDesktopUrl(): boolean {
  const u = pageUrl();
  return !!u && (DESKTOP_SCHEMES.has(u.protocol) || DESKTOP_HOSTS.has(u.hostname.toLowerCase()));
}

// Whether the page is in the desktop form.
export function isDesktop(): boolean {
  if (!hasWindow()) return false;
  return bridgeFlag || testFormFlag || isDesktopUrl();
}

export function isTestForm(): boolean {
  return testFormFlag;
}

// ---- calls by name ----

function facility(): Promise<RuntimeModule["call"]> {
  callFacility ??= loadRuntime().then((m) => m.call);
  const p = callFacility;
  p.catch(() => {
    if (callFacility === p) callFacility = null;
  });
  return p;
}

// Calls a bound method by full binding name; fails with the call's error, or with "timeout" when
// the limit (0: none) passes first.
export async function callByNameWithin(name: string, args: unknown[], limitMs: number): Promise<unknown> {
  const run = facility().then((call) => call(name, args));
  if (!limitMs) return run;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error("timeout")), limitMs);
  });
  try {
    return await Promise.race([run, limit]);
  } finally {
    clearTimeout(timer);
  }
}

export function callByName(name: string, args: unknown[] = []): Promise<unknown> {
  return callByNameWithin(name, args, CALL_LIMIT_MS);
}

const bound = (service: string, method: string) => `${BINDING_PACKAGE}.${service}.${method}`;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Result kinds.
async function value<T>(service: string, method: string, args: unknown[] = [], limit = CALL_LIMIT_MS): Promise<T> {
  return (await callByNameWithin(bound(service, method), args, limit)) as T;
}

async function optional<T>(service: string, method: string, args: unknown[] = [], limit = CALL_LIMIT_MS) {
  if (!isDesktop()) return undefined;
  try {
    const r = await callByNameWithin(bound(service, method), args, limit);
    return (r ?? undefined) as T | undefined;
  } catch {
    return undefined;
  }
}

async function text(service: string, method: string, args: unknown[] = []): Promise<string> {
  if (!isDesktop()) return "";
  try {
    const r = await callByName(bound(service, method), args);
    return typeof r === "string" ? r : r == null ? "" : String(r);
  } catch {
    return "";
  }
}

async function flag(service: string, method: string, args: unknown[] = []): Promise<boolean> {
  if (!isDesktop()) return false;
  try {
    return (await callByName(bound(service, method), args)) === true;
  } catch {
    return false;
  }
}

function fire(service: string, method: string, args: unknown[] = []): void {
  if (!isDesktop()) return;
  callByName(bound(service, method), args).catch(() => {});
}

// Nothing on success, the failure's text otherwise; in the browser form the given text.
async function errorTextOf(service: string, method: string, args: unknown[], browserText: string, limit = CALL_LIMIT_MS) {
  if (!isDesktop()) return t("default", browserText);
  try {
    await callByNameWithin(bound(service, method), args, limit);
    return undefined;
  } catch (e) {
    return errorText(e);
  }
}

async function valueOrNothing<T>(service: string, method: string, args: unknown[] = [], limit = CALL_LIMIT_MS) {
  if (!isDesktop()) return undefined;
  return value<T>(service, method, args, limit);
}

async function valueOrFail<T>(service: string, method: string, args: unknown[], browserText: string): Promise<T> {
  if (!isDesktop()) throw new Error(t("default", browserText));
  return value<T>(service, method, args);
}

// ---- the 43 bindings the page uses ----

// The records of the desktop's answers and events: tavlo/internal/desktop/records_test.cpp holds
// each one's keys and value kinds against what the desktop writes.
export interface DesktopSettings {
  scope?: string;
  serverMode?: string;
  remoteUrl?: string;
  remoteToken?: string;
  vyxhBinary?: string;
  serverAddr?: string;
}

export interface ServerStatus {
  running: boolean;
  addr: string;
  dataDir: string;
  // Always "": the desktop's proxy adds the managed server's token, and the page never holds it.
  token: string;
  pid: number;
  lastError: string;
  logPath: string;
}

export interface RemoteList {
  version: string;
  files: string[];
}

export interface FileEntry {
  name: string;
  isDir: boolean;
  size: number;
  modTime: number;
}

export interface GitStatus {
  branch: string;
  upstream: string;
  ahead: number;
  behind: number;
  entries: Array<{ path: string; origPath: string; index: string; work: string }>;
  additions: number;
  deletions: number;
}

export interface TermSession {
  id: string;
}

export interface TermRead {
  from: number;
  to: number;
  data: string;
}

export interface UpdateInfo {
  tavlo: { current: string; latest: string; update: boolean };
  vyxh: { current: string; latest: string; update: boolean };
  vyxhManaged: boolean;
  tavloNote: string;
  vyxhNote: string;
  checkedAt: number;
  // false: this desktop names no download server, so nothing was checked
  configured?: boolean;
}

export const AppConfig = {
  Load: () => optional<DesktopSettings>("AppConfig", "Load"),
  Save: (config: DesktopSettings) => (isDesktop() ? value<void>("AppConfig", "Save", [config]) : Promise.resolve()),
  LoadIndex: (key: string) => value<string>("AppConfig", "LoadIndex", [key]),
  SaveIndex: (key: string, text: string) => value<void>("AppConfig", "SaveIndex", [key, text]),
};

export const ServerManager = {
  Status: () => optional<ServerStatus>("ServerManager", "Status"),
  Start: () => valueOrNothing<ServerStatus>("ServerManager", "Start"),
  Stop: () => valueOrNothing<ServerStatus>("ServerManager", "Stop"),
};

export const AgentConfig = {
  PluginRemoteList: () => optional<RemoteList>("AgentConfig", "PluginRemoteList"),
  SkillRemoteList: () => optional<RemoteList>("AgentConfig", "SkillRemoteList"),
  PluginInstall: (name: string) => errorTextOf("AgentConfig", "PluginInstall", [name], "仅桌面形态可安装插件"),
  PluginDelete: (name: string) => errorTextOf("AgentConfig", "PluginDelete", [name], "仅桌面形态可删除插件"),
  SkillInstall: (file: string) => errorTextOf("AgentConfig", "SkillInstall", [file], "仅桌面形态可安装技能"),
  SkillInstallFromURL: (name: string, url: string) =>
    errorTextOf("AgentConfig", "SkillInstallFromURL", [name, url], "仅桌面形态可安装技能"),
};

export const Desktop = {
  // Waits on the user: no time limit, so a slow choice is not lost.
  PickFolder: async () => ((await optional<string>("Desktop", "PickFolder", [], 0)) || undefined),
  UserName: () => text("Desktop", "UserName"),
  HomeDir: () => text("Desktop", "HomeDir"),
  ListDir: (path: string) => optional<FileEntry[]>("Desktop", "ListDir", [path]),
  ReadFile: (path: string) => valueOrFail<string>("Desktop", "ReadFile", [path], "仅桌面态支持文件预览"),
  ReadImage: (path: string) => valueOrFail<string>("Desktop", "ReadImage", [path], "仅桌面态支持图片预览"),
  GitStatus: (cwd: string) => valueOrNothing<GitStatus>("Desktop", "GitStatus", [cwd]),
  GitDiff: (cwd: string, path: string, staged: boolean) => optional<string>("Desktop", "GitDiff", [cwd, path, staged]),
  EnsureHomeDir: (name: string) => valueOrNothing<string>("Desktop", "EnsureHomeDir", [name]),
};

export const TerminalManager = {
  StartTerm: (cwd: string, cols: number, rows: number) => valueOrNothing<TermSession>("TerminalManager", "StartTerm", [cwd, cols, rows]),
  WriteTerm: (id: string, data: string) => fire("TerminalManager", "WriteTerm", [id, data]),
  ResizeTerm: (id: string, cols: number, rows: number) => fire("TerminalManager", "ResizeTerm", [id, cols, rows]),
  KillTerm: (id: string) => fire("TerminalManager", "KillTerm", [id]),
  ReadTerm: (id: string, from: number) => optional<TermRead>("TerminalManager", "ReadTerm", [id, from]),
};

export const ConsoleMCP = {
  ReportUIState: (text: string) => fire("ConsoleMCP", "ReportUIState", [text]),
};

export const BrowserManager = {
  Available: () => flag("BrowserManager", "Available"),
  Navigate: (url: string) => flag("BrowserManager", "Navigate", [url]),
  Show: () => fire("BrowserManager", "Show"),
  Hide: () => fire("BrowserManager", "Hide"),
  SetRect: (x: number, y: number, w: number, h: number) => fire("BrowserManager", "SetRect", [x, y, w, h]),
  SetBackground: (colour: string) => fire("BrowserManager", "SetBackground", [colour]),
  Reload: () => fire("BrowserManager", "Reload"),
};

export const Updater = {
  Check: () => optional<UpdateInfo>("Updater", "Check", [], CHECK_LIMIT_MS),
  Apply: (which: string) => errorTextOf("Updater", "Apply", [which], "仅桌面形态支持更新", APPLY_LIMIT_MS),
};

export const VoiceBridge = {
  Supported: () => value<boolean>("VoiceBridge", "Supported"),
  SampleRate: () => value<number>("VoiceBridge", "SampleRate"),
  Start: () => value<string>("VoiceBridge", "Start"),
  Poll: () => value<string>("VoiceBridge", "Poll"),
  Stop: () => value<string>("VoiceBridge", "Stop"),
  Cancel: () => value<void>("VoiceBridge", "Cancel"),
};

// ---- desktop events ----

// Listens to a desktop event: the datum (first element when the shell delivers a list) goes through
// map, and the callback runs unless map gave nothing. In the browser form nothing is done.
export function subscribe<T>(name: string, map: (data: unknown) => T | undefined, callback: (value: T) => void): () => void {
  if (!isDesktop()) return () => {};
  let off: (() => void) | null = null;
  let cancelled = false;
  loadRuntime().then(
    (rt) => {
      if (cancelled) return;
      off = rt.on(name, (raw) => {
        const data = Array.isArray(raw) ? raw[0] : raw;
        const mapped = map(data);
        if (mapped !== undefined) callback(mapped);
      });
    },
    () => {},
  );
  return () => {
    cancelled = true;
    off?.();
  };
}

const asObject = (d: unknown) => (d && typeof d === "object" && !Array.isArray(d) ? (d as Record<string, unknown>) : undefined);
const asText = (d: unknown) => (d == null ? "" : String(d));

export interface ConsoleUiEvent {
  action?: unknown;
  params?: unknown;
}

export interface UpdateProgress {
  which: string;
  phase: string;
  pct: number;
  msg: string;
}

export const termEventName = (kind: "data" | "exit", id: string) => `tavlo:term-${kind}:${id}`;

export const events = {
  consoleUi: (cb: (e: ConsoleUiEvent) => void) => subscribe("tavlo:console-ui", asObject, cb),
  termData: (id: string, cb: (base64: string) => void) => subscribe(termEventName("data", id), asText, cb),
  termExit: (id: string, cb: (code: string) => void) => subscribe(termEventName("exit", id), asText, cb),
  updateProgress: (cb: (p: UpdateProgress) => void) =>
    subscribe("tavlo:update-progress", (d) => asObject(d) as UpdateProgress | undefined, cb),
};

// ---- host probe and bridge probe ----

let eventSource: EventSource | null = null;

// Run once by the entry module before the first element: a 204 to HEAD "/tavlo-host-probe" marks
// the headless test form, whose desktop events then arrive over "/test-serve/events".
export async function hostProbe(): Promise<boolean> {
  try {
    const res = await globalThis.fetch(pageOrigin() + "/tavlo-host-probe", { method: "HEAD", cache: "no-store" });
    if (res.status === 204) {
      testFormFlag = true;
      openTestEvents();
      return true;
    }
  } catch {
    // no server behind the page: the URL decides
  }
  return isDesktop();
}

function openTestEvents(): void {
  if (eventSource || typeof EventSource === "undefined") return;
  eventSource = new EventSource(pageOrigin() + "/test-serve/events");
  const rt = loadRuntime();
  eventSource.onmessage = (msg) => {
    let event: Runtime.DesktopEvent;
    try {
      event = JSON.parse(msg.data);
    } catch {
      return;
    }
    rt.then((m) => m.dispatch(event), () => {});
  };
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The bridge probe: up to eight calls of AppConfig.Load. Success switches the page into the desktop
// form, moves the session index to the desktop and installs the host voice object. Never fails.
export async function probeBridge(): Promise<boolean> {
  for (let attempt = 1; attempt <= PROBE_ATTEMPTS; attempt++) {
    try {
      await callByNameWithin(bound("AppConfig", "Load"), [], PROBE_LIMIT_MS);
      bridgeFlag = true;
      desktopHooks.setIndexBackend?.(indexBackend);
      await installHostVoice();
      return true;
    } catch {
      bridgeFlag = false;
      callFacility = null;
      if (attempt < PROBE_ATTEMPTS) await sleep(PROBE_PAUSE_MS);
    }
  }
  return false;
}

// The session index kept by the desktop, one file per scope.
export const indexBackend = {
  async load(key: string): Promise<unknown | undefined> {
    try {
      const text = await AppConfig.LoadIndex(key);
      if (!text) return undefined;
      const raw = JSON.parse(text);
      return desktopHooks.normaliseIndex ? desktopHooks.normaliseIndex(raw) : raw;
    } catch {
      return undefined;
    }
  },
  // A failure (a full disk) is the caller's to try again.
  async save(key: string, index: unknown): Promise<void> {
    await AppConfig.SaveIndex(key, JSON.stringify(index));
  },
};

export interface HostVoice {
  sampleRate(): Promise<number>;
  start(): Promise<string>;
  poll(): Promise<string | undefined>;
  stop(): Promise<string | undefined>;
  cancel(): Promise<void>;
}

async function installHostVoice(): Promise<void> {
  try {
    if ((await VoiceBridge.Supported()) !== true) return;
    const voice: HostVoice = {
      sampleRate: () => VoiceBridge.SampleRate(),
      start: () => VoiceBridge.Start(),
      poll: async () => (await VoiceBridge.Poll()) || undefined,
      stop: async () => (await VoiceBridge.Stop()) || undefined,
      cancel: () => VoiceBridge.Cancel(),
    };
    (globalThis as { tavloHostVoice?: HostVoice }).tavloHostVoice = voice;
    globalThis.dispatchEvent?.(new Event("tavlo-host-voice-ready"));
  } catch {
    // no host voice: the page records in the browser
  }
}

// ---- speech relay, window, chrome ----

let embedRelayBase = "";

// Set by an embedding host: its speech relay.
export function setRelayBase(base: string): void {
  embedRelayBase = base.trim().replace(/\/+$/, "");
}

export function relayBase(): string | undefined {
  if (isDesktop()) return pageOrigin() + "/tavlo-api";
  return embedRelayBase || undefined;
}

async function windowOp(action: Runtime.WindowAction): Promise<boolean | undefined> {
  if (!isDesktop()) return undefined;
  try {
    return await (await loadRuntime()).windowOp(action);
  } catch {
    return undefined;
  }
}

export const win = {
  minimise: () => void windowOp("minimise"),
  toggleMaximise: () => void windowOp("toggleMaximise"),
  close: () => void windowOp("close"),
  isMaximised: () => windowOp("isMaximised"),
};

function onMac(): boolean {
  const nav = globalThis.navigator;
  return /mac/i.test(nav?.platform || nav?.userAgent || "");
}

// The system's window buttons sit at the top left (macOS).
export function nativeLights(): boolean {
  return isDesktop() && onMac();
}

// The page draws minimise, maximise/restore and close itself.
export function ownWindowControls(): boolean {
  return isDesktop() && !onMac();
}

// ---- title-bar drag ----

export const DRAG_MESSAGE = "tavlo:drag";
export const TITLEBAR_DBLCLICK_MESSAGE = "tavlo:titlebar-dblclick";

interface NativeChannels {
  chrome?: { webview?: { postMessage(m: string): void } };
  webkit?: { messageHandlers?: Record<string, { postMessage(m: string): void } | undefined> };
  __tavloInvoke?: (m: string) => void;
}

let nativeChannel: ((m: string) => void) | null | undefined;

function postNative(message: string): void {
  if (nativeChannel === undefined) {
    const g = globalThis as unknown as NativeChannels;
    const wv = g.chrome?.webview;
    const external = g.webkit?.messageHandlers?.external;
    const invoke = g.__tavloInvoke;
    nativeChannel = wv ? (m) => wv.postMessage(m) : external ? (m) => external.postMessage(m) : invoke ? (m) => invoke(m) : null;
  }
  nativeChannel?.(message);
}

export interface DragHandler {
  onMouseDown(e: MouseEvent): void;
  onDoubleClick(e: MouseEvent): void;
  dispose(): void;
}

// A title-bar drag handler; elements matching noDrag (for example "button") never start a drag.
export function makeDragHandler(noDrag: string): DragHandler {
  let armed = false;
  const outside = (e: Event) => {
    const target = e.composedPath?.()[0] ?? e.target;
    return !(target instanceof Element && target.closest(noDrag));
  };
  const up = () => {
    armed = false;
  };
  const move = () => {
    if (!armed) return;
    armed = false;
    postNative(DRAG_MESSAGE);
  };
  globalThis.addEventListener?.("mouseup", up, true);
  globalThis.addEventListener?.("mousemove", move, true);
  return {
    onMouseDown(e) {
      if (e.button === 0 && outside(e)) armed = true;
    },
    onDoubleClick(e) {
      if (!outside(e)) return;
      if (ownWindowControls()) win.toggleMaximise();
      else postNative(TITLEBAR_DBLCLICK_MESSAGE);
    },
    dispose() {
      globalThis.removeEventListener?.("mouseup", up, true);
      globalThis.removeEventListener?.("mousemove", move, true);
    },
  };
}

// ---- interface actions, visible terminals, report ----

export interface SideTabRef {
  defId: string;
  key?: string;
  title?: string;
}

export interface UiTarget {
  navTo(id: string): void;
  openSideTab(tab: SideTabRef): void;
  activateSideTab(id: string): void;
  setSidebar(on: boolean): void;
  setBottom(on: boolean): void;
  setSessions(on: boolean): void;
  openFile(file: { path: string; name?: string; rel?: string }): void;
  focusSession(id: string): void;
  openBrowser(url: string): void;
}

export interface UiState {
  nav: string;
  sessions: boolean;
  sidebar: boolean;
  bottom: boolean;
  sideTabs: Array<{ defId: string; key: string | null; title: string | null }>;
  activeSideTab: string | null;
  activeSessionId: string | null;
  terminals: string[];
}

let uiTarget: { target: UiTarget; snapshot: () => UiState } | null = null;
let uiSubscribed = false;

const str = (v: unknown) => (typeof v === "string" ? v : "");
const bool = (v: unknown, dflt: boolean) => (typeof v === "boolean" ? v : dflt);

// Carries out one interface action of the tool server on the registered target.
export function applyUiAction(event: ConsoleUiEvent): void {
  const target = uiTarget?.target;
  if (!target) return;
  const p = (asObject(event.params) ?? {}) as Record<string, unknown>;
  switch (str(event.action)) {
    case "nav_activate":
      if (str(p.id)) target.navTo(str(p.id));
      break;
    case "side_tab_open": {
      const defId = str(p.defId);
      if (!defId) break;
      const tab: SideTabRef = { defId };
      if (str(p.key)) tab.key = str(p.key);
      if (str(p.title)) tab.title = str(p.title);
      target.openSideTab(tab);
      break;
    }
    case "side_tab_activate":
      if (str(p.id)) target.activateSideTab(str(p.id));
      break;
    case "show_sidebar":
      target.setSidebar(bool(p.on, true));
      break;
    case "show_bottom":
      target.setBottom(bool(p.on, true));
      break;
    case "show_sessions":
      target.setSessions(bool(p.on, true));
      break;
    case "open_file": {
      const path = str(p.path);
      if (!path) break;
      const file: { path: string; name?: string; rel?: string } = { path };
      if (str(p.name)) file.name = str(p.name);
      if (str(p.rel)) file.rel = str(p.rel);
      target.openFile(file);
      break;
    }
    case "open_browser":
      target.openBrowser(str(p.url));
      break;
    case "focus_session":
      if (str(p.id)) target.focusSession(str(p.id));
      break;
    case "terminal_open":
      target.openSideTab({ defId: "terminal" });
      terminalHandoff.request(str(p.id));
      break;
  }
}

// Subscribes the dispatcher to the tool server's interface actions, once per page, in the desktop
// form only.
export function listenUiActions(): void {
  if (uiSubscribed || !isDesktop()) return;
  uiSubscribed = true;
  events.consoleUi(applyUiAction);
}

export const uiActions = {
  // The app shell registers itself each time it is attached; the last registration wins.
  register(target: UiTarget, snapshot: () => UiState): void {
    uiTarget = { target, snapshot };
    listenUiActions();
  },
  unregister(target: UiTarget): void {
    if (uiTarget?.target === target) uiTarget = null;
  },
};

let reportTimer: ReturnType<typeof setTimeout> | undefined;
// The state the desktop holds: a report of the same state again is not sent (the shell reports
// after every render, and it renders while the window sits idle too).
let reported = "";

// Sends the interface state report after 500 ms of quiet (desktop form only).
export function report(state: UiState): void {
  if (!isDesktop()) return;
  clearTimeout(reportTimer);
  reportTimer = setTimeout(() => {
    reportTimer = undefined;
    const text = JSON.stringify(state);
    if (text === reported) return;
    reported = text;
    callByName(bound("ConsoleMCP", "ReportUIState"), [text]).catch(() => {
      if (reported === text) reported = "";
    });
  }, REPORT_QUIET_MS);
}

const shownTerminals: string[] = [];

function reReport(): void {
  if (uiTarget) report({ ...uiTarget.snapshot(), terminals: [...shownTerminals] });
}

// The terminals that terminal panels show, in the order they were started.
export const visibleTerminals = {
  add(id: string): void {
    if (shownTerminals.includes(id)) return;
    shownTerminals.push(id);
    reReport();
  },
  remove(id: string): void {
    const i = shownTerminals.indexOf(id);
    if (i < 0) return;
    shownTerminals.splice(i, 1);
    reReport();
  },
  list(): string[] {
    return [...shownTerminals];
  },
};

const handoffQueue: string[] = [];
const handoffListeners = new Set<(id: string) => void>();

// Hands a terminal that the agent opened to a terminal panel: listeners get it at once, else the
// next panel that boots takes the oldest queued id.
export const terminalHandoff = {
  request(id: string): void {
    if (!id) return;
    if (handoffListeners.size === 0) {
      handoffQueue.push(id);
      return;
    }
    for (const fn of [...handoffListeners]) fn(id);
  },
  take(): string | undefined {
    return handoffQueue.shift();
  },
  listen(fn: (id: string) => void): () => void {
    handoffListeners.add(fn);
    return () => handoffListeners.delete(fn);
  },
};

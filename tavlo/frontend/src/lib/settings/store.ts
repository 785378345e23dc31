// The settings store: one per page, made when the common library loads. It holds the desktop
// settings and the managed server's status, the appearance, and the harness's own configuration
// (models, plugins, skills, cluster) read and written over the agent settings routes. Everything
// runs on the page's event loop; each change notifies the subscribers.

import { t } from "../i18n";
import { defaultBaseUrl } from "../api/client";
import * as bridge from "../../host/bridge";
import { desktopHooks } from "../../host/hooks";
import type { DesktopSettings, RemoteList, ServerStatus } from "../../host/bridge";
import {
  APPEARANCE_KEY,
  applySkin,
  detectSystemTheme,
  effectiveTheme,
  readAppearance,
  skinHooks,
  type Appearance,
} from "./appearance";
import {
  AgentUnsupportedError,
  agentRequest,
  detectedModels,
  encodeName,
  retryable,
  type AgentConn,
  type DetectedModel,
} from "./agent-client";
import { SaveLane } from "./save-lane";
import { CTXLENS_KEY, lensWindow, readLenses, type Lenses } from "./ctx-lens";
import { SPEECH_KEY, readSpeech, type SpeechSettings, type TtsSettings } from "./speech";
import { anyChatBusy } from "../chat/registry";
import { readConnectionSnapshot } from "../chat/store";
import { resolveFromProviders, setModelResolver } from "../chat/host";

export interface Provider {
  name: string;
  type?: string;
  baseUrl?: string;
  apiKey?: string;
  models?: string[];
  hasKey?: boolean;
  keepKeyFrom?: string;
  managed?: boolean;
  [key: string]: unknown;
}

export interface ModelCfg {
  path?: string;
  providers: Provider[];
  default?: string;
  writable?: boolean;
  maxSteps?: number | null;
  mouse?: unknown;
  policy?: unknown;
  [key: string]: unknown;
}

export interface Plugin {
  name: string;
  command: string[];
  url?: string;
  token?: string;
  timeout?: number;
  hasToken?: boolean;
  [key: string]: unknown;
}

export interface PluginsCfg {
  path?: string;
  dir?: string;
  explicit?: boolean;
  plugins: Plugin[];
  discovered?: string[];
  writable?: boolean;
  [key: string]: unknown;
}

export interface Skill {
  name: string;
  description?: string;
  path?: string;
  disabled?: boolean;
}

export interface SkillsCfg {
  path?: string;
  skills: Skill[];
  writable?: boolean;
}

export interface ClusterPeer {
  addr: string;
  [key: string]: unknown;
}

export type ClusterObj = Record<string, unknown> & { peers?: ClusterPeer[] };

export interface ClusterCfg {
  path?: string;
  writable?: boolean;
  cluster: ClusterObj;
}

export type ApiState = "unknown" | "ok" | "unsupported";

export const BUILTIN_SKILL = "tavlo-auto";
export const RETRY_PAUSE_MS = 800;
export const RESTART_DELAY_MS = 3000;
const INFLIGHT_POLLS = 100;
const INFLIGHT_POLL_MS = 50;
const BUSY_POLLS = 600;
const BUSY_POLL_MS = 1000;

const SAVE_FAILED = "保存失败(改动尚未写入 vyxh 配置):";
const ONLINE_ONLY = "在线安装只在桌面本地托管形态可用(插件/技能需落在 vyxh 所在机器的 ~/.vyx 下)";
const HINT_DESKTOP =
  "远程模式:插件与技能需安装在远端 vyxh 所在机器的 ~/.vyx 下,此处不提供在线安装(装到本机不会生效)。";
const HINT_BROWSER =
  "在线安装需桌面本地托管形态(插件与技能要落在 vyxh 所在机器的 ~/.vyx 下);网页形态可新建/编辑/启停自己的技能,并经上方的列表管理插件与 MCP。";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

function storageGet(key: string): unknown {
  try {
    const text = globalThis.localStorage?.getItem(key);
    return text ? JSON.parse(text) : undefined;
  } catch {
    return undefined;
  }
}

function storageSet(key: string, value: unknown): void {
  try {
    globalThis.localStorage?.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or denied: the setting lasts for this page only.
  }
}

// Sorted by locale comparison with numeric ordering, ignoring case and accents.
const byName = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" }).compare;

// Peer addresses compared trimmed, lower case, without scheme and trailing "/".
const addrKey = (a: unknown) =>
  String(a ?? "")
    .trim()
    .toLowerCase()
    .replace(/^https?:\/\//, "")
    .replace(/\/+$/, "");

// The cluster object with nodes and the commander folded into peers; role, commander_url and
// nodes dropped.
export function normaliseCluster(raw: unknown): ClusterObj {
  const src = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  const { role: _role, commander_url, nodes, ...rest } = src;
  const peers: ClusterPeer[] = Array.isArray(src.peers) ? [...(src.peers as ClusterPeer[])] : [];
  const seen = new Set(peers.map((p) => addrKey(p?.addr)));
  const add = (p: ClusterPeer) => {
    const k = addrKey(p.addr);
    if (seen.has(k)) return;
    seen.add(k);
    peers.push(p);
  };
  if (Array.isArray(nodes)) for (const n of nodes as ClusterPeer[]) if (n && typeof n === "object") add(n);
  if (typeof commander_url === "string" && commander_url) add({ addr: commander_url });
  return { ...rest, peers };
}

// The command entry of a discovered plugin file: the plugins folder, "/" and the file.
function discoveredEntry(c: PluginsCfg, name: string, file: string): Plugin {
  return { name, command: [(c.dir ?? "") + "/" + file], url: "", token: "", timeout: 0 };
}

// An entry with nothing to run yet: no command and no URL (an endpoint card before its URL).
function isDraft(p: Plugin): boolean {
  return (p.command ?? []).every((a) => !a.trim()) && !(p.url ?? "").trim();
}

// A list in discovery mode becomes explicit, with an entry for every discovered file not listed.
function makeExplicit(c: PluginsCfg): void {
  if (c.explicit) return;
  for (const file of c.discovered ?? []) {
    const name = file.replace(/\.exe$/, "");
    if (!c.plugins.some((x) => x.name === name)) c.plugins.push(discoveredEntry(c, name, file));
  }
  c.explicit = true;
}

export class SettingsStore {
  cfg: Required<DesktopSettings> = {
    scope: "app",
    serverMode: "managed",
    remoteUrl: defaultBaseUrl(),
    remoteToken: "",
    vyxhBinary: "vyxh",
    serverAddr: "127.0.0.1:7400",
  };
  srv: ServerStatus | undefined;
  modelCfg: ModelCfg | undefined;
  pluginsCfg: PluginsCfg | undefined;
  skillsCfg: SkillsCfg | undefined;
  remotePlugins: RemoteList | undefined;
  remoteSkills: RemoteList | undefined;
  agentApi: ApiState = "unknown";
  clusterCfg: ClusterCfg | undefined;
  clusterApi: ApiState = "unknown";
  clusterStatus: unknown;
  clusterErr = "";
  appearance: Appearance = readAppearance(undefined);
  speech: SpeechSettings = readSpeech(storageGet(SPEECH_KEY));
  systemTheme: "dark" | "light" = "dark";
  loaded = false;
  agentInflight = 0;
  agentSaveErr = "";

  lenses: Lenses = readLenses(storageGet(CTXLENS_KEY));
  private probed = new Set<string>();

  private listeners = new Set<() => void>();
  private watching = false;
  private restartTimer: ReturnType<typeof setTimeout> | undefined;
  private restarting: Promise<void> | undefined;
  private modelLane = new SaveLane();
  private pluginLane = new SaveLane();
  private clusterLane = new SaveLane();

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  notify(): void {
    for (const l of [...this.listeners]) l();
  }

  // ---- derived values

  get canInstallOnline(): boolean {
    return bridge.isDesktop() && this.cfg.serverMode === "managed";
  }

  get onlineInstallHint(): string {
    return t("default", bridge.isDesktop() ? HINT_DESKTOP : HINT_BROWSER);
  }

  private get managedDesktop(): boolean {
    return bridge.isDesktop() && this.cfg.serverMode === "managed";
  }

  // The token the page sends through the desktop's proxy: in managed mode none, since the proxy
  // adds the managed server's token itself and the page never holds it.
  private get proxyToken(): string {
    return this.cfg.serverMode === "managed" ? "" : this.cfg.remoteToken;
  }

  get agentConn(): AgentConn {
    if (bridge.isDesktop()) return { baseUrl: bridge.pageOrigin() + "/tavlo-api", token: this.proxyToken };
    return { baseUrl: this.cfg.remoteUrl || defaultBaseUrl(), token: this.cfg.remoteToken };
  }

  // ---- appearance

  initAppearance(): void {
    this.appearance = readAppearance(storageGet(APPEARANCE_KEY));
    this.watchSystemTheme();
    this.applyAppearance();
  }

  setAppearance(patch: Partial<Appearance>): void {
    this.appearance = { ...this.appearance, ...patch };
    storageSet(APPEARANCE_KEY, this.appearance);
    this.watchSystemTheme();
    this.applyAppearance();
    this.notify();
  }

  get effectiveTheme(): "dark" | "light" {
    return effectiveTheme(this.appearance, this.systemTheme);
  }

  applyAppearance(): void {
    const root = globalThis.document?.documentElement;
    if (root) applySkin(root.style, skinHooks(this.appearance, this.effectiveTheme));
  }

  private watchSystemTheme(): void {
    this.systemTheme = detectSystemTheme();
    if (this.watching) return;
    const doc = globalThis.document;
    if (!doc) return;
    this.watching = true;
    const recheck = () => {
      const next = detectSystemTheme();
      if (next === this.systemTheme) return;
      this.systemTheme = next;
      if (this.appearance.theme === "system") {
        this.applyAppearance();
        this.notify();
      }
    };
    globalThis.matchMedia?.("(prefers-color-scheme: light)").addEventListener?.("change", recheck);
    if (typeof MutationObserver !== "undefined") {
      const obs = new MutationObserver(recheck);
      for (const el of [doc.documentElement, doc.body]) if (el) obs.observe(el, { attributes: true, attributeFilter: ["class"] });
    }
  }

  // ---- speech

  // A patch may carry a partial tts record, merged into the current one.
  setSpeech(patch: Partial<Omit<SpeechSettings, "tts">> & { tts?: Partial<TtsSettings> }): void {
    this.speech = { ...this.speech, ...patch, tts: { ...this.speech.tts, ...(patch.tts ?? {}) } };
    storageSet(SPEECH_KEY, this.speech);
    this.notify();
  }

  // ---- desktop settings and connection

  // Browser form: the scope's saved connection becomes remoteUrl and remoteToken.
  initWebConn(scope: string): void {
    const saved = readConnectionSnapshot(scope);
    if (saved?.baseUrl) this.cfg.remoteUrl = saved.baseUrl;
    if (saved?.token) this.cfg.remoteToken = saved.token;
    this.applyConnection(scope);
  }

  applyConnection(scope: string): void {
    if (!bridge.isDesktop()) {
      desktopHooks.connectScope?.(scope, { baseUrl: this.cfg.remoteUrl, token: this.cfg.remoteToken, keepSavedToken: false });
      return;
    }
    const managed = this.cfg.serverMode === "managed";
    desktopHooks.connectScope?.(scope, { baseUrl: bridge.pageOrigin() + "/tavlo-api", token: this.proxyToken, keepSavedToken: !managed });
  }

  patchCfg(patch: Partial<DesktopSettings>): void {
    this.cfg = { ...this.cfg, ...patch };
    this.notify();
  }

  async saveCfg(scope: string): Promise<void> {
    if (bridge.isDesktop()) await bridge.AppConfig.Save(this.cfg);
    this.applyConnection(scope);
    this.notify();
  }

  async refreshServerStatus(): Promise<void> {
    if (!bridge.isDesktop()) return;
    const st = await bridge.ServerManager.Status().catch(() => undefined);
    // Read every few seconds while the harness page is open: the pages hear of it only when the
    // status changed.
    if (!st || JSON.stringify(st) === JSON.stringify(this.srv)) return;
    this.srv = st;
    this.notify();
  }

  async applyManaged(scope: string): Promise<void> {
    if (!bridge.isDesktop()) return;
    if (this.srv?.running) {
      const st = await bridge.ServerManager.Stop();
      if (st) this.srv = st;
    }
    const st = await bridge.ServerManager.Start();
    if (st) this.srv = st;
    if (this.srv?.running) {
      desktopHooks.connectScope?.(scope, { baseUrl: bridge.pageOrigin() + "/tavlo-api", token: "", keepSavedToken: false });
    }
    this.notify();
  }

  scheduleManagedRestart(): void {
    if (!this.managedDesktop || !this.srv?.running) return;
    if (this.restartTimer !== undefined) clearTimeout(this.restartTimer);
    this.restartTimer = setTimeout(() => {
      this.restartTimer = undefined;
      void this.restartManaged();
    }, RESTART_DELAY_MS);
  }

  restartManaged(): Promise<void> {
    if (!this.restarting) {
      this.restarting = this.runRestart().finally(() => {
        this.restarting = undefined;
      });
    }
    return this.restarting;
  }

  private async runRestart(): Promise<void> {
    for (let i = 0; i < INFLIGHT_POLLS && this.agentInflight > 0; i++) await sleep(INFLIGHT_POLL_MS);
    for (let i = 0; i < BUSY_POLLS && anyChatBusy(); i++) await sleep(BUSY_POLL_MS);
    if (anyChatBusy()) return;
    await this.applyManaged("app").catch(() => {});
  }

  async awaitManagedRestart(): Promise<void> {
    while (this.restarting) await this.restarting;
  }

  async loadFromBridge(scope: string): Promise<void> {
    if (!(await bridge.probeBridge())) return;
    const cfg = await bridge.AppConfig.Load().catch(() => undefined);
    if (cfg && Object.keys(cfg).length > 0) this.cfg = { ...this.cfg, ...cfg };
    if (this.cfg.serverMode === "managed") {
      const st = await bridge.ServerManager.Status().catch(() => undefined);
      if (st) this.srv = st;
      if (!this.srv?.running) {
        const started = await bridge.ServerManager.Start().catch(() => undefined);
        if (started) this.srv = started;
      }
    }
    this.applyConnection(scope);
    this.loaded = true;
    await this.loadModelCfg(true);
    this.notify();
  }

  // ---- agent calls

  private async agent<T>(method: string, path: string, body?: unknown): Promise<T> {
    await this.awaitManagedRestart();
    this.agentInflight++;
    try {
      try {
        return await agentRequest<T>(this.agentConn, method, path, body);
      } catch (e) {
        if (!retryable(e)) throw e;
        await sleep(RETRY_PAUSE_MS);
        await this.awaitManagedRestart();
        return await agentRequest<T>(this.agentConn, method, path, body);
      }
    } finally {
      this.agentInflight--;
    }
  }

  private async beforeLoad(): Promise<void> {
    if (this.managedDesktop && !this.srv) await this.refreshServerStatus();
  }

  // Loads one configuration; the answer is kept only while no edit waits in lane.
  private async load<T>(path: string, lane: SaveLane | undefined, keep: (v: T) => void): Promise<void> {
    await this.beforeLoad();
    try {
      const v = await this.agent<T>("GET", path);
      this.agentApi = "ok";
      if (!lane || lane.settled) keep(v);
    } catch (e) {
      if (e instanceof AgentUnsupportedError) this.agentApi = "unsupported";
    }
    this.notify();
  }

  // Runs one save in its lane; afterwards reloads, and schedules a restart when asked.
  private async save(lane: SaveLane, path: string, body: () => unknown, reload: () => Promise<void>, restart: boolean): Promise<void> {
    let failed = false;
    try {
      await lane.save(() => this.agent("PUT", path, body()));
      this.agentSaveErr = "";
    } catch (e) {
      failed = true;
      this.agentSaveErr = t("default", SAVE_FAILED) + messageOf(e);
    }
    this.notify();
    if (failed) return;
    await reload();
    if (restart) this.scheduleManagedRestart();
  }

  // ---- models

  loadModelCfg(force = false): Promise<void> {
    if (this.modelCfg && !force) return Promise.resolve();
    return this.load<ModelCfg>("models", this.modelLane, (v) => {
      this.modelCfg = { ...v, providers: Array.isArray(v?.providers) ? v.providers : [] };
    });
  }

  saveModelCfg(): Promise<void> {
    return this.save(this.modelLane, "models", () => this.modelCfg, () => this.loadModelCfg(true), false);
  }

  private editModels(fn: (cfg: ModelCfg) => void): Promise<void> {
    const cfg = this.modelCfg ?? { providers: [] };
    fn(cfg);
    this.modelCfg = cfg;
    this.modelLane.edited();
    this.notify();
    return this.saveModelCfg();
  }

  updateVyxhSettings(patch: Partial<ModelCfg>): Promise<void> {
    return this.editModels((c) => Object.assign(c, patch));
  }

  addProvider(p: Provider): Promise<void> {
    return this.editModels((c) => {
      c.providers = [...c.providers.filter((x) => x.name !== p.name), p];
    });
  }

  updateProvider(name: string, patch: Partial<Provider>): Promise<void> {
    return this.editModels((c) => {
      c.providers = c.providers.map((x) => (x.name === name ? { ...x, ...patch } : x));
    });
  }

  renameProvider(oldName: string, newName: string): Promise<void> {
    const name = newName.trim();
    if (!name || name === oldName) return Promise.resolve();
    if (this.lenses[oldName]) {
      const { [oldName]: lens, ...rest } = this.lenses;
      this.lenses = { ...rest, [name]: lens };
      storageSet(CTXLENS_KEY, this.lenses);
    }
    if (this.probed.delete(oldName)) this.probed.add(name);
    return this.editModels((c) => {
      const at = c.providers.findIndex((x) => x.name === oldName);
      const old = at >= 0 ? c.providers[at] : undefined;
      const renamed: Provider = { ...(old ?? {}), name, apiKey: old?.apiKey, keepKeyFrom: oldName };
      // Position counted among the providers that stay.
      const before = at < 0 ? -1 : c.providers.slice(0, at).filter((x) => x.name !== name).length;
      const rest = c.providers.filter((x) => x.name !== oldName && x.name !== name);
      rest.splice(before < 0 ? rest.length : before, 0, renamed);
      c.providers = rest;
    });
  }

  moveProvider(from: string, to: string): Promise<void> {
    const ps = this.modelCfg?.providers ?? [];
    const i = ps.findIndex((x) => x.name === from);
    const j = ps.findIndex((x) => x.name === to);
    if (i < 0 || j < 0 || i === j) return Promise.resolve();
    return this.editModels((c) => {
      const list = [...c.providers];
      const [moved] = list.splice(i, 1);
      const target = list.findIndex((x) => x.name === to);
      list.splice(i < j ? target + 1 : target, 0, moved);
      c.providers = list;
    });
  }

  removeProvider(name: string): Promise<void> {
    return this.editModels((c) => {
      c.providers = c.providers.filter((x) => x.name !== name);
    });
  }

  async detectProviderModels(name: string): Promise<number> {
    if (this.agentApi !== "ok") return -1;
    const provider = this.modelCfg?.providers.find((x) => x.name === name);
    if (!provider) return -1;
    let found: DetectedModel[] | undefined;
    try {
      found = detectedModels(await this.agent("POST", "models/detect", provider));
    } catch {
      found = undefined;
    }
    if (!found) return -1;
    this.setProviderCtx(name, provider.baseUrl ?? "", found);
    const ids = found.map((m) => m.id);
    await this.updateProvider(name, {
      models: [...new Set([...(provider.models ?? []), ...ids])].sort(byName),
    });
    return found.length;
  }

  // ---- context lens

  setProviderCtx(provider: string, baseUrl: string, models: DetectedModel[]): void {
    this.probed.add(provider);
    const known = models.filter((m) => m.ctxLen > 0);
    if (known.length === 0) return;
    this.lenses = { ...this.lenses, [provider]: { url: baseUrl, lens: Object.fromEntries(known.map((m) => [m.id, m.ctxLen])) } };
    storageSet(CTXLENS_KEY, this.lenses);
  }

  providerCtxWindow(model: string): number | undefined {
    return lensWindow(this.lenses, this.modelCfg?.providers ?? [], model);
  }

  // Probes the provider of model once per page when no lens exists for its current base URL.
  async probeProviderCtx(model: string): Promise<void> {
    if (this.agentApi !== "ok") return;
    const providers = this.modelCfg?.providers ?? [];
    const slash = model.indexOf("/");
    const lower = model.toLowerCase();
    const p =
      (slash > 0 ? providers.find((x) => x.name === model.slice(0, slash)) : undefined) ??
      providers.find((x) => (x.models ?? []).some((m) => m.toLowerCase() === lower));
    if (!p?.baseUrl || this.probed.has(p.name) || this.lenses[p.name]?.url === p.baseUrl) return;
    this.probed.add(p.name);
    const found = await this.agent("POST", "models/detect", p).then(detectedModels, () => undefined);
    if (found) this.setProviderCtx(p.name, p.baseUrl, found);
    this.notify();
  }

  // ---- plugins

  loadPluginsCfg(force = false): Promise<void> {
    if (this.pluginsCfg && !force) return Promise.resolve();
    return this.load<PluginsCfg>("plugins", this.pluginLane, (v) => {
      const plugins = (Array.isArray(v?.plugins) ? v.plugins : []).map((p) => ({
        ...p,
        command: Array.isArray(p.command) ? p.command : [],
      }));
      // Entries still being set up stay on the page; the server has never seen them.
      const drafts = (this.pluginsCfg?.plugins ?? []).filter((d) => isDraft(d) && !plugins.some((p) => p.name === d.name));
      this.pluginsCfg = { ...v, plugins: [...plugins, ...drafts] };
    });
  }

  // Sends the entries that can run: the server refuses one with neither a command nor a URL.
  savePluginsCfg(): Promise<void> {
    const body = () => {
      const c = this.pluginsCfg;
      return c && { ...c, plugins: c.plugins.filter((p) => !isDraft(p)) };
    };
    return this.save(this.pluginLane, "plugins", body, () => this.loadPluginsCfg(true), true);
  }

  private editPlugins(fn: (cfg: PluginsCfg) => void): Promise<void> {
    const cfg = this.pluginsCfg ?? { plugins: [] };
    fn(cfg);
    this.pluginsCfg = cfg;
    this.pluginLane.edited();
    this.notify();
    return this.savePluginsCfg();
  }

  updatePlugins(patch: Partial<PluginsCfg>): Promise<void> {
    return this.editPlugins((c) => Object.assign(c, patch));
  }

  // A draft (no command, no URL yet) is only shown until its URL is given.
  addPlugin(p: Plugin): Promise<void> {
    if (isDraft(p)) {
      const c = this.pluginsCfg ?? { plugins: [] };
      this.pluginsCfg = { ...c, plugins: [...c.plugins.filter((x) => x.name !== p.name), p] };
      this.notify();
      return Promise.resolve();
    }
    return this.editPlugins((c) => {
      const at = c.plugins.findIndex((x) => x.name === p.name);
      if (at >= 0) c.plugins = c.plugins.map((x, i) => (i === at ? p : x));
      else c.plugins = [...c.plugins, p];
    });
  }

  updatePlugin(name: string, patch: Partial<Plugin>): Promise<void> {
    return this.editPlugins((c) => {
      c.plugins = c.plugins.map((x) => (x.name === name ? { ...x, ...patch } : x));
    });
  }

  renamePlugin(oldName: string, newName: string): Promise<void> {
    return this.updatePlugin(oldName, { name: newName });
  }

  removePlugin(name: string): Promise<void> {
    return this.editPlugins((c) => {
      c.plugins = c.plugins.filter((x) => x.name !== name);
    });
  }

  pluginEnabled(name: string): boolean {
    const c = this.pluginsCfg;
    if (!c || !c.explicit) return true;
    return c.plugins.some((x) => x.name === name);
  }

  setPluginEnabled(name: string, on: boolean): Promise<void> {
    return this.editPlugins((c) => {
      const discovered = c.discovered ?? [];
      makeExplicit(c);
      if (on) {
        if (!c.plugins.some((x) => x.name === name)) {
          const file = discovered.find((f) => f === name || f === name + ".exe");
          c.plugins.push(file ? discoveredEntry(c, name, file) : { name, command: [name], url: "", token: "", timeout: 0 });
        }
      } else {
        c.plugins = c.plugins.filter((x) => x.name !== name);
      }
    });
  }

  // Discovery mode turned into an explicit list holding every discovered plugin.
  makePluginsExplicit(): Promise<void> {
    return this.editPlugins(makeExplicit);
  }

  async loadRemotePlugins(): Promise<void> {
    if (!this.canInstallOnline) return;
    this.remotePlugins = await bridge.AgentConfig.PluginRemoteList().catch(() => undefined);
    this.notify();
  }

  installPlugin(name: string): Promise<string | undefined> {
    return this.online(() => bridge.AgentConfig.PluginInstall(name));
  }

  removePluginOnline(name: string): Promise<string | undefined> {
    return this.online(() => bridge.AgentConfig.PluginDelete(name));
  }

  // ---- skills

  loadSkillsCfg(force = false): Promise<void> {
    if (this.skillsCfg && !force) return Promise.resolve();
    return this.load<SkillsCfg>("skills", undefined, (v) => {
      this.skillsCfg = { ...v, skills: Array.isArray(v?.skills) ? v.skills : [] };
    });
  }

  async readSkill(name: string): Promise<string | undefined> {
    try {
      const r = await this.agent<{ content?: unknown }>("GET", "skills/" + encodeName(name));
      return typeof r?.content === "string" ? r.content : undefined;
    } catch {
      return undefined;
    }
  }

  private async skillCall(method: string, path: string, body?: unknown): Promise<string | undefined> {
    try {
      await this.agent(method, path, body);
      return undefined;
    } catch (e) {
      return messageOf(e);
    }
  }

  async writeSkill(name: string, content: string): Promise<string | undefined> {
    if (name === BUILTIN_SKILL) return t("default", "内置技能 ") + name + t("default", " 不可编辑");
    const wasDisabled = this.skillsCfg?.skills.find((s) => s.name === name)?.disabled === true;
    const err = await this.skillCall("PUT", "skills/" + encodeName(name), { content });
    if (err !== undefined) return err;
    if (wasDisabled) {
      const again = await this.skillCall("POST", "skills/" + encodeName(name) + "/enabled", { enabled: false });
      if (again !== undefined) return t("default", "已保存,但恢复禁用态失败:") + again;
    }
    await this.loadSkillsCfg(true);
    return undefined;
  }

  async removeSkill(name: string): Promise<string | undefined> {
    if (name === BUILTIN_SKILL) return t("default", "内置技能 ") + name + t("default", " 不可删除");
    const err = await this.skillCall("DELETE", "skills/" + encodeName(name));
    if (err === undefined) await this.loadSkillsCfg(true);
    return err;
  }

  async toggleSkillEnabled(name: string, enabled: boolean): Promise<string | undefined> {
    const err = await this.skillCall("POST", "skills/" + encodeName(name) + "/enabled", { enabled });
    if (err === undefined) await this.loadSkillsCfg(true);
    return err;
  }

  async loadRemoteSkills(): Promise<void> {
    if (!this.canInstallOnline) return;
    this.remoteSkills = await bridge.AgentConfig.SkillRemoteList().catch(() => undefined);
    this.notify();
  }

  installSkillFile(file: string): Promise<string | undefined> {
    return this.online(() => bridge.AgentConfig.SkillInstall(file));
  }

  installSkillFromURL(name: string, url: string): Promise<string | undefined> {
    return this.online(() => bridge.AgentConfig.SkillInstallFromURL(name, url));
  }

  // An online install through the desktop; success reloads plugins and skills and restarts a
  // running managed server at once (it reads them only at start).
  private async online(call: () => Promise<string | undefined>): Promise<string | undefined> {
    if (!this.canInstallOnline) return t("default", ONLINE_ONLY);
    const err = await call().catch((e: unknown) => messageOf(e));
    if (err) return err;
    await Promise.all([this.loadPluginsCfg(true), this.loadSkillsCfg(true)]);
    if (this.managedDesktop && this.srv?.running) await this.restartManaged();
    return undefined;
  }

  // ---- cluster

  async loadClusterCfg(force = false): Promise<void> {
    if (this.clusterCfg && !force) return;
    await this.beforeLoad();
    try {
      const v = await this.agent<ClusterCfg>("GET", "cluster");
      if (this.clusterLane.settled) this.clusterCfg = { ...v, cluster: normaliseCluster(v?.cluster) };
      this.clusterApi = "ok";
    } catch (e) {
      if (e instanceof AgentUnsupportedError) this.clusterApi = "unsupported";
    }
    this.notify();
  }

  async patchCluster(fn: (cluster: ClusterObj) => ClusterObj | void): Promise<void> {
    const copy = clone(this.clusterCfg?.cluster ?? {});
    const next = fn(copy) ?? copy;
    this.clusterCfg = { ...(this.clusterCfg ?? {}), cluster: next };
    this.clusterLane.edited();
    this.notify();
    try {
      const answer = await this.clusterLane.save(() => this.agent<ClusterCfg>("PUT", "cluster", this.clusterCfg?.cluster ?? {}));
      if (this.clusterLane.settled) this.clusterCfg = { ...answer, cluster: normaliseCluster(answer?.cluster) };
      this.clusterApi = "ok";
      this.clusterErr = "";
    } catch (e) {
      if (e instanceof AgentUnsupportedError) {
        this.clusterApi = "unsupported";
        return;
      }
      this.clusterErr = messageOf(e);
      this.notify();
      return;
    }
    this.notify();
    this.scheduleManagedRestart();
  }

  async refreshClusterStatus(): Promise<void> {
    if (this.clusterApi === "unsupported") return;
    if (this.managedDesktop && !this.srv?.running) return;
    // Read every few seconds while the cluster page is open: told only when something changed.
    const seen = () => JSON.stringify([this.clusterStatus ?? null, this.clusterApi]);
    const before = seen();
    try {
      this.clusterStatus = await this.agent("GET", "cluster/status");
      this.clusterApi = "ok";
    } catch (e) {
      if (e instanceof AgentUnsupportedError) this.clusterApi = "unsupported";
    }
    if (seen() !== before) this.notify();
  }
}

export const settings = new SettingsStore();

desktopHooks.applyAppearance = () => settings.initAppearance();
desktopHooks.initWebConn = (scope) => settings.initWebConn(scope);
desktopHooks.loadFromBridge = (scope) => settings.loadFromBridge(scope);
desktopHooks.loadModelConfig = () => settings.loadModelCfg();
desktopHooks.modelConfig = () => settings.modelCfg;

// Bare model names complete through the harness's model settings: the default model's provider
// when it lists the name, else the one provider that does.
setModelResolver((bare) => {
  const cfg = settings.modelCfg;
  return resolveFromProviders(bare, cfg?.providers ?? [], cfg?.default?.split("/")[0]);
});

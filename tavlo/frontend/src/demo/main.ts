// The embedding demonstration page ("embed-demo.html"): a host page with its own top bar that hosts
// `tavlo-app-shell` in the scope "demo", customised through the per-scope host settings and the
// registries. Query parameters: "server" (harness base URL, default "/tavlo-api"), "token",
// "panels" ("free": single panels composed by the host; "mobile": the chat in a phone frame) and,
// with "mobile", "fake=1": a scripted fake harness answering every request inside the page.

import {
  bridge,
  chatStoreFor,
  configureChatStore,
  html,
  MemoryStorage,
  registry,
  setHostOptions,
  setHostSetting,
  setMessageTable,
  setPageStorage,
  setRequestFn,
  settings,
  type ConnectionOptions,
  type DefContext,
  type HostOptions,
  type HostSettings,
} from "../lib/index";
import { createFakeBackend } from "./fake-backend";

export const SCOPE = "demo";
const SEED = "fc_mobile_seed";
const SELECT_POLL_MS = 200;
const BANNER_KEY = "demo-host-banner";

export type DemoOptions = Partial<HostSettings> &
  HostOptions &
  Partial<ConnectionOptions> & {
    onBeforeSend?: unknown;
    speechRelay?: string;
    locale?: string;
    messages?: Record<string, string>;
  };

const HOST_KEYS = ["user", "sideTop", "settings", "modelGuard", "fileOpen", "uiEvents", "newProject", "markdown", "statusPop"] as const;
const OPTION_KEYS = ["sessionDefaults", "disableDefaultPrompt", "ungroupedSessions", "localProject", "onBeforeSend", "onApproval"] as const;

// Applies the saved appearance, then each option present, and connects the scope last.
export function configure(scope: string, options: DemoOptions): void {
  settings.initAppearance();
  for (const key of HOST_KEYS) if (key in options) setHostSetting(scope, key, options[key] as never);
  const hostOpts: Record<string, unknown> = {};
  for (const key of OPTION_KEYS) if (key in options) hostOpts[key] = options[key];
  if (Object.keys(hostOpts).length) {
    setHostOptions(scope, hostOpts as HostOptions);
    if ("localProject" in options) void chatStoreFor(scope).reloadIndex();
  }
  if (options.speechRelay !== undefined) bridge.setRelayBase(options.speechRelay);
  if (options.locale !== undefined || options.messages !== undefined) {
    setMessageTable(scope, { locale: options.locale ?? "zh-CN", entries: options.messages ?? {} });
  }
  configureChatStore(scope, options as Partial<ConnectionOptions>);
}

const INFO_ICON =
  '<svg viewBox="0 0 24 24" width="15" height="15" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"><circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.5"/></svg>';
const HELP_ICON =
  '<svg viewBox="0 0 24 24" width="15" height="15" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"><circle cx="12" cy="12" r="9"/><path d="M9.5 9a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6V14M12 17.5v.5"/></svg>';
const BRAND_ICON =
  '<svg viewBox="0 0 24 24" width="15" height="15" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"><path d="M4 4h16v12H8l-4 4z"/></svg>';

function el(tag: string, attrs: Record<string, string> = {}, text = ""): HTMLElement {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text) e.textContent = text;
  return e;
}

function userPanel(): HTMLElement {
  const box = el("div", { style: "padding:12px 14px;min-width:220px;font-size:12px;color:var(--tavlo-text,#d7dae0)" });
  box.append(el("div", { style: "font-weight:600;margin-bottom:6px" }, "宿主用户面板"), el("div", { style: "color:#8b909c" }, "宿主的个人资料、退出登录等操作放在这里。"));
  return box;
}

function brandSection(): HTMLElement {
  const box = el("div", { class: "host-brand" });
  box.append(
    el("h3", { style: "font-size:14px;margin:4px 0 10px" }, "平台设置"),
    el("p", { style: "color:#8b909c;font-size:12px;line-height:1.6" }, "这是宿主页面注册的设置分区;宿主用内置分区的 id 注册时,会替换掉那个内置分区。"),
  );
  const label = el("label", { style: "display:flex;gap:8px;align-items:center;font-size:13px" });
  const box2 = el("input", { type: "checkbox", class: "demo-banner" }) as HTMLInputElement;
  box2.checked = localStorage.getItem(BANNER_KEY) === "1";
  box2.addEventListener("change", () => localStorage.setItem(BANNER_KEY, box2.checked ? "1" : "0"));
  label.append(box2, document.createTextNode("演示开关(存 localStorage)"));
  box.append(label);
  return box;
}

function registerHostParts(): void {
  registry.side.hide("console");
  registry.side.add({
    id: "about",
    label: "关于",
    icon: INFO_ICON,
    width: 320,
    render: (ctx: DefContext) => {
      const store = chatStoreFor(ctx.scope);
      return html`<div style="padding:14px;font-size:12px;line-height:1.8;color:var(--tavlo-text,#d7dae0)">
        <div style="font-weight:600;font-size:13px">自定义右栏条目</div>
        <div style="color:#8b909c">宿主通过 registry.side.add() 注册了这个面板。</div>
        <div>当前会话:${ctx.sessionId || "(未选择)"}</div>
        <div>连接状态:${store.connState}</div>
      </div>`;
    },
  });
  registry.nav.add({
    id: "host-help",
    label: "宿主帮助",
    icon: HELP_ICON,
    order: 50,
    view: () => html`<div style="padding:14px;font-size:12px;line-height:1.8;color:var(--tavlo-text,#d7dae0)">
      <div style="font-weight:600;font-size:13px">自定义左栏导航</div>
      <div style="color:#8b909c">宿主用 registry.nav.add() 注册导航条目,再调用外壳的 navTo('host-help') 切换到这里。</div>
    </div>`,
  });
  registry.settings.add({ id: "host-brand", label: "平台设置", group: "宿主", order: 15, icon: BRAND_ICON, render: () => brandSection() });
}

function addTopButton(): void {
  const bar = document.getElementById("host-bar");
  const btn = el("button", { id: "to-host-help" }, "切到「宿主帮助」");
  btn.addEventListener("click", () => (document.querySelector("tavlo-app-shell") as (HTMLElement & { navTo?: (id: string) => void }) | null)?.navTo?.("host-help"));
  bar?.append(btn);
}

function freeForm(row: HTMLElement): void {
  registry.side.show("console");
  const list = el("tavlo-session-list", { scope: SCOPE, "no-connection": "" });
  const col = el("div", { class: "free-col" });
  col.append(el("tavlo-chat", { scope: SCOPE }), el("tavlo-console", { scope: SCOPE }));
  row.replaceChildren(list, col);
}

// Replaces browser storage by memory storage for the whole page (the library's own storage too).
function memoryStorage(): void {
  const mem = new MemoryStorage();
  setPageStorage(mem);
  try {
    Object.defineProperty(window, "localStorage", { value: mem, configurable: true });
  } catch {
    // a page that cannot replace it keeps the library's own switch
  }
}

function selectSeedWhenListed(): void {
  const timer = setInterval(() => {
    const store = chatStoreFor(SCOPE);
    if (!store.index.sessions[SEED]) return;
    clearInterval(timer);
    void store.selectSession(SEED);
  }, SELECT_POLL_MS);
}

function mobileForm(row: HTMLElement, fake: boolean): void {
  document.body.classList.add("mobile-demo");
  const note = document.getElementById("host-note");
  if (note) note.textContent = "本页演示:移动形态 —— <tavlo-chat mobile> 微信式头部/双方头像气泡/单行输入条(长按输入区按住说话)";
  const phone = el("div", { class: "phone" });
  phone.append(el("tavlo-chat", { id: "demo-chat", scope: SCOPE, mobile: "", flat: "" }));
  row.replaceChildren(phone);
  phone.addEventListener("tavlo-back", () => console.log("[demo] tavlo-back(宿主接 history.back())"));
  phone.addEventListener("tavlo-new-session", () => {
    console.log("[demo] tavlo-new-session(宿主接 scope.newDraft())");
    chatStoreFor(SCOPE).newDraft();
  });
  if (fake) {
    configure(SCOPE, { baseUrl: "/tavlo-api", model: "fake/chat" });
    selectSeedWhenListed();
  }
}

export function start(): void {
  const params = new URLSearchParams(location.search);
  const panels = params.get("panels") ?? "";
  const fake = panels === "mobile" && params.get("fake") === "1";
  // The fake answers from the very first request, so nothing leaves the page.
  if (fake) {
    memoryStorage();
    setRequestFn(createFakeBackend().request);
  }
  configure(SCOPE, {
    baseUrl: params.get("server") || "/tavlo-api",
    token: params.get("token") ?? "",
    settings: { agentGroup: false },
    user: { name: "演示用户", detail: "demo-uid", panel: () => userPanel() },
  });
  registerHostParts();
  addTopButton();
  const row = document.getElementById("host-shell");
  if (!row) return;
  if (panels === "free") freeForm(row);
  else if (panels === "mobile") mobileForm(row, fake);
}

start();

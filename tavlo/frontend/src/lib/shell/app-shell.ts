// `tavlo-app-shell`: the frame of the web interface. A session column on the left (the active
// navigation entry's view, or the project file tree), a work card with the chat (or the active
// entry's central view), the bottom dock and the right dock. Everything shown comes from the
// registries; components talk to the shell through bubbling events, the desktop's tool server through
// the interface-action dispatcher, to which the shell reports its state after every render. Before
// each of its own changes the shell asks the scope's `uiEvents` host setting (the interface gate).
// Page event loop.
import { html, css, nothing, unsafeCSS, type PropertyValues, type TemplateResult } from "lit";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { ScopedElement } from "../chat/scoped-element";
import { registry, type DefContext, type NavDef, type SideDef } from "./registry";
import { hostSetting, hostTakes, subscribeHostSettings, type FileRef, type FilesView, type UiAction } from "./host-settings";
import { tokenDeclarations } from "../settings/appearance";
import { desktopHooks } from "../../host/hooks";
import * as bridge from "../../host/bridge";
import { icons } from "./icons";
import { parseLayout } from "./layout";
import { CHAT_MIN, MIN_WIDTH as SIDE_MIN, sideTabId, type SideTab, type TavloSideDock } from "./side-dock";
import "./bottom-dock";
import { Subscriptions } from "../subscriptions";

const LEFT_MIN = 170;
// The work card's right margin and its two borders.
const CARD_EDGES = 7;
const LEFT_MAX_SHARE = 0.45;
const MAXIMISE_REREAD_MS = 60;

export class TavloAppShell extends ScopedElement {
  static properties = {
    ...ScopedElement.properties,
    panels: { type: String },
    layout: { type: String },
    nav: { type: String },
    leftWidth: { state: true },
    showSidebar: { state: true },
    showBottom: { state: true },
    showSessions: { state: true },
    activeNavId: { state: true },
    navStates: { state: true },
    filesView: { state: true },
    sideTabs: { state: true },
    activeSideTab: { state: true },
    winMaximised: { state: true },
  };

  static styles = css`
    :host {
      ${unsafeCSS(tokenDeclarations())}
      display: block;
      height: 100%;
      min-height: 0;
      position: relative;
      background: var(--tavlo-bg);
      color: var(--tavlo-text);
      font-family: var(--tavlo-font);
      font-size: var(--tavlo-font-size);
    }
    .shell {
      display: flex;
      height: 100%;
      min-height: 0;
    }
    .left {
      flex: none;
      display: flex;
      flex-direction: column;
      min-height: 0;
      min-width: 0;
      position: relative;
    }
    .top {
      display: flex;
      align-items: center;
      gap: 4px;
      min-height: 40px;
      padding: 0 6px 0 10px;
      box-sizing: border-box;
    }
    .top.lights {
      padding-left: 80px;
    }
    .grow {
      flex: 1;
    }
    .view {
      flex: 1;
      min-height: 0;
      display: flex;
      flex-direction: column;
    }
    .view > * {
      flex: 1;
      min-height: 0;
    }
    .gutter {
      flex: none;
      width: 8px;
      margin-left: -4px;
      margin-right: -4px;
      cursor: col-resize;
      z-index: 2;
    }
    .card {
      flex: 1;
      min-width: 0;
      display: flex;
      margin: 0 5px 0 0;
      border-radius: 12px 12px 0 0;
      background: var(--tavlo-card);
      border: 1px solid var(--tavlo-border-soft);
      border-bottom: none;
      overflow: hidden;
    }
    .shell.no-left .card {
      margin-left: 5px;
    }
    .main {
      flex: 1;
      min-width: 0;
      display: flex;
      flex-direction: column;
    }
    .center {
      flex: 1;
      min-height: 0;
      display: flex;
      flex-direction: column;
    }
    .center > * {
      flex: 1;
      min-height: 0;
    }
    .icon-btn {
      display: inline-flex;
      align-items: center;
      justify-content: center;
      width: 26px;
      height: 26px;
      padding: 0;
      color: var(--tavlo-text-dim);
      background: none;
      border: none;
      border-radius: var(--tavlo-radius-sm);
      cursor: pointer;
    }
    .icon-btn:hover {
      background: var(--tavlo-bg-hover);
      color: var(--tavlo-text);
    }
    .win {
      position: absolute;
      top: 0;
      right: 0;
      height: 40px;
      display: flex;
      align-items: center;
      gap: 2px;
      padding-right: 6px;
      z-index: 5;
    }
    .win button {
      width: 30px;
      height: 30px;
      display: inline-flex;
      align-items: center;
      justify-content: center;
      color: var(--tavlo-text-dim);
      background: none;
      border: none;
      border-radius: var(--tavlo-radius-sm);
      cursor: pointer;
    }
    .win button:hover {
      background: var(--tavlo-bg-hover);
      color: var(--tavlo-text);
    }
    .win button.close:hover {
      background: #e81123;
      color: #fff;
    }
  `;

  panels = "sessions,chat,sidebar,console";
  layout = "";
  nav = "";
  leftWidth = 248;
  showSidebar = false;
  showBottom = false;
  showSessions = true;
  activeNavId = "sessions";
  navStates = new Map<string, unknown>();
  filesView?: FilesView;
  sideTabs: SideTab[] = [];
  activeSideTab = "";
  dockStash?: { sidebar: boolean; bottom: boolean };
  winMaximised = false;

  private guardRan = false;
  private sideTop?: { leading?: Element; trailing?: Element };
  private drag?: bridge.DragHandler;
  private pendingBrowserUrl = "";
  private readonly target: bridge.UiTarget = {
    navTo: (id) => this.navTo(id),
    openSideTab: (tab) => this.openSideTab(tab),
    activateSideTab: (id) => this.activateSideTab(id),
    setSidebar: (on) => this.setSidebar(on),
    setBottom: (on) => this.setBottom(on),
    setSessions: (on) => this.setSessions(on),
    openFile: (file) => this.hostOpenFile(file),
    focusSession: (id) => void this.store?.selectSession(id),
    openBrowser: (url) => this.openBrowserTab(url),
  };

  // Shell events from anywhere inside the shell (the work card's own are bound in its template).
  private readonly shellEvents: Array<[string, (e: CustomEvent) => void]> = [
    ["tavlo-open-settings", () => this.navTo("settings")],
    ["tavlo-close-settings", () => this.navBack()],
    ["tavlo-settings-section", (e) => this.setSettingsSection(String(e.detail ?? ""))],
    ["tavlo-nav-activate", (e) => this.navTo(String(e.detail ?? ""))],
    ["tavlo-nav-state", (e) => this.setNavState(e.detail as { nav?: string; state: unknown })],
    ["tavlo-open-files", (e) => this.openFiles(e.detail as FilesView)],
    ["tavlo-close-files", () => this.closeFiles()],
    ["tavlo-show-sidebar", () => this.setSidebar(true)],
    ["tavlo-open-file", (e) => this.hostOpenFile(e.detail as FileRef)],
  ];
  private readonly onResize = () => void this.syncMaximised();
  protected readonly subs = new Subscriptions(this)
    .on(registry)
    .on(subscribeHostSettings, (scope, key) => {
      if (scope !== (this.scope || "default")) return;
      if (key === "sideTop") this.sideTop = undefined;
      if (key === "modelGuard") void this.modelSetupGuard();
      this.requestUpdate();
    });

  get activeNav(): string {
    return this.activeNavId;
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.applyLayout();
    const first = registry.nav.visible(this.ctx())[0];
    this.activeNavId = this.nav || first?.id || "sessions";
    for (const [name, fn] of this.shellEvents) this.addEventListener(name, fn as EventListener);
    this.drag = bridge.makeDragHandler("button, tavlo-update-chip");
    bridge.uiActions.register(this.target, () => this.consoleSnapshot());
    if (bridge.ownWindowControls()) {
      void this.syncMaximised();
      window.addEventListener("resize", this.onResize);
    }
    void this.modelSetupGuard();
  }

  disconnectedCallback(): void {
    for (const [name, fn] of this.shellEvents) this.removeEventListener(name, fn as EventListener);
    window.removeEventListener("resize", this.onResize);
    this.drag?.dispose();
    this.drag = undefined;
    super.disconnectedCallback();
  }

  private applyLayout(): void {
    const l = parseLayout(this.layout);
    if (l.sidebar !== undefined) this.showSidebar = l.sidebar;
    if (l.bottom !== undefined) this.showBottom = l.bottom;
    if (l.sessions !== undefined) this.showSessions = l.sessions;
    if (l.leftWidth !== undefined) this.leftWidth = l.leftWidth;
  }

  ctx(): DefContext {
    const scope = this.scope || "default";
    return { scope, store: this.store, sessionId: this.store?.activeSessionId, desktop: bridge.isDesktop() };
  }

  private navCtx(): DefContext {
    return {
      ...this.ctx(),
      shell: {
        leftOn: this.leftShown(),
        desktopLights: bridge.nativeLights(),
        desktopWinControls: bridge.ownWindowControls(),
        toggleLeft: () => this.setSessions(!this.showSessions),
      },
    };
  }

  private gate(action: UiAction): boolean {
    return hostTakes(this.scope || "default", action);
  }

  private hasPanel(name: string): boolean {
    return this.panels.split(",").map((p) => p.trim()).includes(name);
  }

  private leftShown(): boolean {
    return this.hasPanel("sessions") && this.showSessions;
  }

  // ---- navigation

  private visibleNav(id: string): NavDef | undefined {
    return registry.nav.visible(this.ctx()).find((d) => d.id === id);
  }

  // Makes id active, stashing the docks when a full view starts and restoring them when it ends.
  private enterNav(id: string): void {
    const from = registry.nav.get(this.activeNavId);
    const to = registry.nav.get(id);
    if (to?.fullView && !from?.fullView) {
      this.dockStash = { sidebar: this.showSidebar, bottom: this.showBottom };
      this.showSidebar = false;
      this.showBottom = false;
    } else if (!to?.fullView && from?.fullView && this.dockStash) {
      this.showSidebar = this.dockStash.sidebar;
      this.showBottom = this.dockStash.bottom;
      this.dockStash = undefined;
    }
    this.activeNavId = id;
  }

  navTo(id: string): void {
    if (!this.visibleNav(id)) return;
    if (this.gate({ type: "nav", id })) return;
    this.enterNav(id);
    this.filesView = undefined;
  }

  navBack(): void {
    const exit = registry.nav.get(this.activeNavId)?.exitTo;
    this.navTo(exit || registry.nav.visible(this.ctx())[0]?.id || "");
  }

  private setSettingsSection(section: string): void {
    if (this.gate({ type: "settings-section", section })) return;
    this.navStates = new Map(this.navStates).set("settings", section);
  }

  private setNavState(detail: { nav?: string; state: unknown } | undefined): void {
    if (!detail) return;
    this.navStates = new Map(this.navStates).set(detail.nav || this.activeNavId, detail.state);
  }

  private openFiles(view: FilesView | undefined): void {
    if (!view) return;
    if (this.gate({ type: "files-view", view })) return;
    this.navTo("sessions");
    this.filesView = view;
  }

  private closeFiles(): void {
    if (this.gate({ type: "files-view", view: null })) return;
    this.filesView = undefined;
  }

  // ---- docks and the session column

  setSidebar(on: boolean): void {
    if (this.gate({ type: "sidebar", on })) return;
    this.showSidebar = on;
  }

  setBottom(on: boolean): void {
    if (this.gate({ type: "bottom", on })) return;
    this.showBottom = on;
  }

  setSessions(on: boolean): void {
    if (this.gate({ type: "sessions", on })) return;
    this.showSessions = on;
  }

  private visibleSide(defId: string): SideDef | undefined {
    return registry.side.visible(this.ctx()).find((d) => d.id === defId);
  }

  openSideTab(tab: SideTab): void {
    if (!tab?.defId || !this.visibleSide(tab.defId)) return;
    if (this.gate({ type: "side-tab-open", tab })) return;
    const id = sideTabId(tab);
    if (!this.sideTabs.some((t) => sideTabId(t) === id)) {
      const t: SideTab = { defId: tab.defId };
      if (tab.key) t.key = tab.key;
      if (tab.title) t.title = tab.title;
      this.sideTabs = [...this.sideTabs, t];
    }
    this.activeSideTab = id;
    this.showSidebar = true;
  }

  activateSideTab(id: string): void {
    if (this.gate({ type: "side-tab-activate", id })) return;
    this.activeSideTab = id;
    this.showSidebar = true;
  }

  closeSideTab(id: string): void {
    if (this.gate({ type: "side-tab-close", id })) return;
    this.sideTabs = this.sideTabs.filter((t) => sideTabId(t) !== id);
    if (this.activeSideTab === id) {
      const last = this.sideTabs[this.sideTabs.length - 1];
      this.activeSideTab = last ? sideTabId(last) : "";
    }
  }

  openBrowserTab(url?: string): void {
    this.openSideTab({ defId: "browser" });
    if (url) this.pendingBrowserUrl = url;
    this.requestUpdate();
  }

  hostOpenFile(file: FileRef | undefined): void {
    if (!file?.path) return;
    if (this.gate({ type: "file-open", file })) return;
    const own = hostSetting(this.scope || "default", "fileOpen");
    if (own && own(file) === true) return;
    this.openSideTab({ defId: "file", key: file.path, title: file.rel || file.name || file.path });
  }

  consoleSnapshot(): bridge.UiState {
    return {
      nav: this.activeNavId,
      sessions: this.showSessions,
      sidebar: this.showSidebar,
      bottom: this.showBottom,
      sideTabs: this.sideTabs.map((t) => ({ defId: t.defId, key: t.key ?? null, title: t.title ?? null })),
      activeSideTab: this.activeSideTab || null,
      activeSessionId: this.store?.activeSessionId ?? null,
      terminals: bridge.visibleTerminals.list(),
    };
  }

  // ---- model-setup guard (browser form; the desktop entry has its own)

  private async modelSetupGuard(): Promise<void> {
    if (this.guardRan || hostSetting(this.scope || "default", "modelGuard") !== true) return;
    if (this.store?.model) return;
    this.guardRan = true;
    await desktopHooks.loadModelConfig?.().catch(() => {});
    const cfg = desktopHooks.modelConfig?.();
    if (!cfg || (cfg.providers ?? []).some((p) => (p.models?.length ?? 0) > 0)) return;
    this.navTo("settings");
    this.setSettingsSection("models");
  }

  // ---- window

  private async syncMaximised(): Promise<void> {
    this.winMaximised = (await bridge.win.isMaximised()) === true;
  }

  private toggleMaximise(): void {
    bridge.win.toggleMaximise();
    setTimeout(() => void this.syncMaximised(), MAXIMISE_REREAD_MS);
  }

  private dragLeft = (e: PointerEvent) => {
    e.preventDefault();
    const move = (m: PointerEvent) => {
      const r = this.getBoundingClientRect();
      const max = r.width * LEFT_MAX_SHARE;
      this.leftWidth = Math.round(Math.max(LEFT_MIN, Math.min(max, m.clientX - r.left)));
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  // ---- render

  protected willUpdate(changed: PropertyValues): void {
    super.willUpdate(changed);
    if (changed.has("layout") && this.hasUpdated) this.applyLayout();
    if (changed.has("nav") && this.hasUpdated && this.nav) this.navTo(this.nav);
    const ctx = this.ctx();
    if (!registry.nav.visible(ctx).some((d) => d.id === this.activeNavId)) {
      const first = registry.nav.visible(ctx)[0];
      if (first) this.enterNav(first.id);
    }
  }

  private sideTopElements(): { leading?: Element; trailing?: Element } {
    if (!this.sideTop) {
      const s = hostSetting(this.scope || "default", "sideTop");
      this.sideTop = { leading: s?.leading?.(), trailing: s?.trailing?.() };
    }
    return this.sideTop;
  }

  private renderLeft(): TemplateResult {
    const scope = this.scope || "default";
    const { leading, trailing } = this.sideTopElements();
    const def = registry.nav.get(this.activeNavId);
    const fv = this.filesView;
    const view =
      fv && this.activeNavId === "sessions"
        ? html`<tavlo-file-list scope=${scope} .root=${fv.path} .projName=${fv.name}></tavlo-file-list>`
        : def?.view?.(this.navCtx(), this.navStates.get(def.id));
    const chip = bridge.isDesktop() && customElements.get("tavlo-update-chip");
    // The session column gives up width before the chat does: the work card keeps room for the
    // chat's least width, and for the right dock's least beside it while the dock is shown.
    const sideShown = this.hasPanel("sidebar") && this.showSidebar;
    const room = CARD_EDGES + CHAT_MIN + (sideShown ? SIDE_MIN : 0);
    return html`<aside class="left" style="width:${this.leftWidth}px;max-width:max(${LEFT_MIN}px, calc(100% - ${room}px))">
        <div
          class="top ${bridge.nativeLights() ? "lights" : ""}"
          @mousedown=${(e: MouseEvent) => this.drag?.onMouseDown(e)}
          @dblclick=${(e: MouseEvent) => this.drag?.onDoubleClick(e)}
        >
          ${leading ?? nothing}
          <button class="icon-btn collapse" title=${this.t("收起侧栏")} @click=${() => this.setSessions(false)}>${unsafeHTML(icons.collapse)}</button>
          ${chip ? html`<tavlo-update-chip></tavlo-update-chip>` : nothing}
          <span class="grow"></span>
          ${trailing ?? nothing}
        </div>
        <div class="view">${view ?? nothing}</div>
      </aside>
      <div class="gutter" @pointerdown=${this.dragLeft}></div>`;
  }

  private renderCenter(sideShown: boolean): unknown {
    const def = registry.nav.get(this.activeNavId);
    if (def?.center) return def.center(this.navCtx(), this.navStates.get(def.id));
    if (!this.hasPanel("chat")) return nothing;
    return html`<tavlo-chat
      scope=${this.scope || "default"}
      .bottomToggle=${this.hasPanel("console")}
      .sidebarToggle=${this.hasPanel("sidebar")}
      .leftToggle=${this.hasPanel("sessions")}
      .bottomOn=${this.showBottom}
      .sidebarOn=${this.showSidebar}
      .leftOn=${this.leftShown()}
      .leftLights=${bridge.nativeLights()}
      .winControls=${bridge.ownWindowControls() && !sideShown}
    ></tavlo-chat>`;
  }

  private renderWindowControls(): TemplateResult {
    return html`<div class="win">
      <button title=${this.t("最小化")} @click=${() => bridge.win.minimise()}>${unsafeHTML(icons.minimise)}</button>
      <button title=${this.winMaximised ? this.t("还原") : this.t("最大化")} @click=${() => this.toggleMaximise()}>
        ${unsafeHTML(this.winMaximised ? icons.restore : icons.maximise)}
      </button>
      <button class="close" title=${this.t("关闭")} @click=${() => bridge.win.close()}>${unsafeHTML(icons.close)}</button>
    </div>`;
  }

  render() {
    const scope = this.scope || "default";
    const left = this.leftShown();
    const sideShown = this.hasPanel("sidebar") && this.showSidebar;
    const own = bridge.ownWindowControls();
    return html`<div class="shell ${left ? "" : "no-left"}">
      ${left ? this.renderLeft() : nothing}
      <div
        class="card"
        @tavlo-toggle-bottom=${() => this.setBottom(!this.showBottom)}
        @tavlo-toggle-sidebar=${() => this.setSidebar(!this.showSidebar)}
        @tavlo-toggle-sessions=${() => this.setSessions(!this.showSessions)}
        @tavlo-side-tab-open=${(e: CustomEvent) => this.openSideTab(e.detail as SideTab)}
        @tavlo-side-tab-close=${(e: CustomEvent) => this.closeSideTab(String(e.detail ?? ""))}
        @tavlo-side-tab-activate=${(e: CustomEvent) => this.activateSideTab(String(e.detail ?? ""))}
        @tavlo-open-browser-url=${(e: CustomEvent) => this.openBrowserTab((e.detail as { url?: string } | undefined)?.url)}
      >
        <div class="main">
          <div class="center">${this.renderCenter(sideShown)}</div>
          ${this.hasPanel("console") ? html`<tavlo-bottom-dock scope=${scope} .on=${this.showBottom}></tavlo-bottom-dock>` : nothing}
        </div>
        ${this.hasPanel("sidebar")
          ? html`<tavlo-side-dock
              scope=${scope}
              .on=${this.showSidebar}
              .tabs=${this.sideTabs}
              .activeTab=${this.activeSideTab}
              .winControls=${own}
            ></tavlo-side-dock>`
          : nothing}
      </div>
      ${own ? this.renderWindowControls() : nothing}
    </div>`;
  }

  protected updated(changed: PropertyValues): void {
    super.updated(changed);
    bridge.report(this.consoleSnapshot());
    if (this.pendingBrowserUrl) {
      const url = this.pendingBrowserUrl;
      this.pendingBrowserUrl = "";
      const dock = this.renderRoot.querySelector("tavlo-side-dock") as TavloSideDock | null;
      void dock?.updateComplete.then(() => {
        const el = dock.element("browser") as (Element & { open?: (u: string) => void }) | undefined;
        el?.open?.(url);
      });
    }
  }
}

if (!customElements.get("tavlo-app-shell")) customElements.define("tavlo-app-shell", TavloAppShell);

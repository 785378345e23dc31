// `tavlo-side-dock`: the right dock of the app shell. Tabs of right-dock panels (one list for the
// whole shell, given by the shell), their elements per session: every pooled element stays in the
// page, hidden, and only the current session's is shown, so a terminal of session A keeps running
// while B is shown. A shared definition has one element per tab. The dock asks the shell for
// changes through bubbling events ("tavlo-side-tab-open", "-close", "-activate"). Page event loop.
import { html, css, nothing, unsafeCSS, type PropertyValues, type TemplateResult } from "lit";
import { repeat } from "lit/directives/repeat.js";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { DockElement, dockStyles } from "./dock";
import { registry, type DefContext, type SideDef } from "./registry";
import { Subscriptions } from "../subscriptions";
import { buttonReset } from "../shared-styles";
import { tokenDeclarations } from "../settings/appearance";
import * as bridge from "../../host/bridge";
import { icons } from "./icons";

const DEFAULT_WIDTH = 300;
export const MIN_WIDTH = 260;
const MAIN_ROOM = 300;
// The width the chat beside the dock keeps: the dock gives up its own width first (down to
// MIN_WIDTH), so its composer, header and title stay usable at the window's minimum size.
export const CHAT_MIN = 340;
const MENU_WIDTH = 170;

export interface SideTab {
  defId: string;
  key?: string;
  title?: string;
}

// A tab's id: its definition's id, with ":" and the key when it has one.
export const sideTabId = (tab: SideTab) => (tab.key ? `${tab.defId}:${tab.key}` : tab.defId);

export class TavloSideDock extends DockElement {
  static properties = {
    ...DockElement.properties,
    on: { type: Boolean, reflect: true },
    tabs: { attribute: false },
    activeTab: { type: String },
    winControls: { type: Boolean },
    width: { state: true },
    menuAt: { state: true },
    dragging: { state: true },
  };

  static styles = [
    buttonReset,
    dockStyles,
    css`
      :host {
        ${unsafeCSS(tokenDeclarations())}
        display: flex;
        flex: none;
        position: relative;
        min-height: 0;
        max-width: min(65%, max(${MIN_WIDTH}px, calc(100% - ${CHAT_MIN}px)));
        box-sizing: border-box;
        border-left: 1px solid var(--tavlo-border);
        background: var(--tavlo-bg-raise);
        color: var(--tavlo-text);
        font-size: var(--tavlo-font-size-sm);
      }
      :host([hidden]) {
        display: none;
      }
      .col {
        flex: 1;
        min-width: 0;
        display: flex;
        flex-direction: column;
      }
      .gutter {
        position: absolute;
        left: -7px;
        top: 0;
        bottom: 0;
        width: 14px;
        cursor: col-resize;
        z-index: 3;
      }
      .row {
        position: relative;
        display: flex;
        align-items: stretch;
        height: 40px;
        flex: none;
        border-bottom: 1px solid var(--tavlo-border);
        box-sizing: border-box;
      }
      .row.room {
        padding-right: 106px;
      }
      .tabs {
        display: flex;
        align-items: stretch;
        overflow-x: auto;
        scrollbar-width: none;
        min-width: 0;
      }
      .tab {
        display: flex;
        align-items: center;
        gap: 6px;
        max-width: 170px;
        padding: 0 6px 0 10px;
        color: var(--tavlo-text-dim);
        cursor: pointer;
        border-right: 1px solid var(--tavlo-border-soft);
        flex: none;
        white-space: nowrap;
      }
      .tab.active {
        color: var(--tavlo-text);
        background: var(--tavlo-bg);
      }
      .tab .label {
        overflow: hidden;
        text-overflow: ellipsis;
      }
      .tab svg,
      .plus svg {
        flex: none;
        width: 14px;
        height: 14px;
      }
      .x {
        display: inline-flex;
        border-radius: 4px;
        opacity: 0.7;
      }
      .x:hover {
        opacity: 1;
        background: var(--tavlo-bg-hover);
      }
      .plus {
        display: inline-flex;
        align-items: center;
        padding: 0 10px;
        color: var(--tavlo-text-dim);
        flex: none;
      }
      .plus:hover {
        color: var(--tavlo-text);
      }
      .drag {
        flex: 1;
        min-width: 12px;
      }
      .menu {
        top: 38px;
        width: ${MENU_WIDTH}px;
      }
      .menu button {
        text-align: left;
      }
      .menu .mark {
        margin-left: auto;
        color: var(--tavlo-text-faint);
        font-size: var(--tavlo-font-size-xs);
      }
      .body.dragging {
        pointer-events: none;
      }
      .pool {
        position: absolute;
        inset: 0;
        display: flex;
        flex-direction: column;
      }
      .pool > * {
        flex: 1;
        min-height: 0;
      }
      .pool[hidden] {
        display: none;
      }
      .empty {
        flex: 1;
        display: flex;
        flex-direction: column;
        align-items: center;
        justify-content: center;
        gap: 10px;
        color: var(--tavlo-text-dim);
      }
      .empty .choices {
        display: flex;
        flex-wrap: wrap;
        justify-content: center;
        gap: 6px;
        padding: 0 16px;
      }
      .empty button {
        display: inline-flex;
        align-items: center;
        gap: 6px;
        padding: 6px 10px;
        border: 1px solid var(--tavlo-border);
        border-radius: var(--tavlo-radius-sm);
      }
      .empty button:hover {
        background: var(--tavlo-bg-hover);
        color: var(--tavlo-text);
      }
    `,
  ];

  on = false;
  tabs: SideTab[] = [];
  activeTab = "";
  winControls = false;
  width?: number;
  menuAt?: number;
  dragging = false;

  // Per tab id: session id → that session's element. Shared definitions: one element per tab id.
  private pools = new Map<string, Map<string, Element>>();
  private shared = new Map<string, Element>();
  private drag?: bridge.DragHandler;
  private readonly closeMenuOutside = (e: Event) => {
    const path = e.composedPath();
    const menu = this.renderRoot.querySelector(".menu");
    const plus = this.renderRoot.querySelector(".plus");
    if ((menu && path.includes(menu)) || (plus && path.includes(plus))) return;
    this.menuAt = undefined;
  };
  protected readonly subs = new Subscriptions(this).on(registry.side).listen(document, "pointerdown", this.closeMenuOutside, true);

  connectedCallback(): void {
    super.connectedCallback();
    this.drag = bridge.makeDragHandler("button, .tab, .menu");
  }

  disconnectedCallback(): void {
    this.drag?.dispose();
    super.disconnectedCallback();
  }

  private poolSession(): string {
    return this.store?.activeSessionId ?? "";
  }

  // The element the tab of this id shows for the current session (or its shared element).
  element(tabId: string): Element | undefined {
    return this.shared.get(tabId) ?? this.pools.get(tabId)?.get(this.poolSession());
  }

  private label(def: SideDef | undefined, tab: SideTab): string {
    if (tab.title) return tab.title;
    if (!def) return tab.defId;
    if (tab.key && def.titleFor) return def.titleFor(tab.key);
    return this.t(def.label ?? def.id);
  }

  // Drops elements of closed tabs and of sessions that no longer exist (not the current one), and
  // points every pooled element that has a working folder at its own session's project.
  private prune(): void {
    const open = new Set(this.tabs.map(sideTabId));
    for (const id of [...this.pools.keys()]) if (!open.has(id)) this.pools.delete(id);
    for (const id of [...this.shared.keys()]) if (!open.has(id)) this.shared.delete(id);
    const store = this.sessionRefs;
    if (!store) return;
    const current = this.poolSession();
    for (const pool of this.pools.values()) {
      for (const [sid, el] of [...pool]) {
        if (this.sessionGone(sid, current)) {
          pool.delete(sid);
          continue;
        }
        if ("cwd" in el) (el as Element & { cwd: string }).cwd = store.sessionProjectPath(sid) ?? "";
      }
    }
  }

  protected willUpdate(changed: PropertyValues): void {
    super.willUpdate(changed);
    this.prune();
    const defs = registry.side.visible(this.ctx());
    const shown = this.tabs.filter((t) => defs.some((d) => d.id === t.defId));
    this.hidden = !this.on || (shown.length === 0 && defs.length === 0);
    const active = defs.find((d) => d.id === shown.find((t) => sideTabId(t) === this.activeTab)?.defId);
    this.style.width = `${this.width ?? active?.width ?? DEFAULT_WIDTH}px`;
  }

  private pick(defId: string): void {
    this.menuAt = undefined;
    this.fire("tavlo-side-tab-open", { defId });
  }

  private toggleMenu(e: MouseEvent): void {
    if (this.menuAt !== undefined) {
      this.menuAt = undefined;
      return;
    }
    const plus = e.currentTarget as HTMLElement;
    const row = this.renderRoot.querySelector(".row") as HTMLElement | null;
    const offset = plus.offsetLeft - ((row?.querySelector(".tabs") as HTMLElement | null)?.scrollLeft ?? 0);
    this.menuAt = Math.max(0, Math.min(offset, (row?.clientWidth ?? 0) - MENU_WIDTH));
  }

  private body(tab: SideTab, def: SideDef, ctx: DefContext): unknown {
    const id = sideTabId(tab);
    if (def.shared) {
      let el = this.shared.get(id);
      if (!el) {
        const made = def.render(ctx, tab.key);
        if (!(made instanceof Element)) return made;
        this.shared.set(id, (el = made));
      }
      return el;
    }
    const current = this.poolSession();
    let pool = this.pools.get(id);
    if (!pool) this.pools.set(id, (pool = new Map()));
    let fresh: unknown = nothing;
    if (!pool.has(current)) {
      const made = def.render(ctx, tab.key);
      if (made instanceof Element) pool.set(current, made);
      else fresh = made;
    }
    return html`${repeat(
        [...pool],
        ([sid]) => sid,
        ([sid, el]) => html`<div class="pool" ?hidden=${sid !== current}>${el}</div>`,
      )}${fresh === nothing ? nothing : html`<div class="pool">${fresh}</div>`}`;
  }

  private dragWidth = (e: PointerEvent) => {
    e.preventDefault();
    const parent = this.parentElement ?? (this.getRootNode() as ShadowRoot).host;
    this.dragging = true;
    const move = (m: PointerEvent) => {
      const r = (parent as HTMLElement).getBoundingClientRect();
      const max = Math.max(r.width - MAIN_ROOM, MIN_WIDTH);
      this.width = Math.round(Math.max(MIN_WIDTH, Math.min(max, r.right - m.clientX)));
    };
    const up = () => {
      this.dragging = false;
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  private renderRow(shown: SideTab[], offer: SideDef[], defs: SideDef[]): TemplateResult {
    return html`<div
      class="row ${this.winControls ? "room" : ""}"
      @mousedown=${(e: MouseEvent) => this.drag?.onMouseDown(e)}
      @dblclick=${(e: MouseEvent) => this.drag?.onDoubleClick(e)}
    >
      ${shown.length
        ? html`<div class="tabs">
              ${shown.map((tab) => {
                const id = sideTabId(tab);
                const def = defs.find((d) => d.id === tab.defId);
                const label = this.label(def, tab);
                return html`<div class="tab ${id === this.activeTab ? "active" : ""}" title=${label} @click=${() => this.fire("tavlo-side-tab-activate", id)}>
                  ${def?.icon ? unsafeHTML(def.icon) : nothing}<span class="label">${label}</span>
                  <button
                    class="x"
                    title=${this.t("关闭{label}", { label })}
                    @click=${(e: Event) => {
                      e.stopPropagation();
                      this.fire("tavlo-side-tab-close", id);
                    }}
                  >
                    ${unsafeHTML(icons.close)}
                  </button>
                </div>`;
              })}
            </div>
            <button class="plus" title=${this.t("打开其他面板")} @click=${(e: MouseEvent) => this.toggleMenu(e)}>${unsafeHTML(icons.plus)}</button>`
        : nothing}
      <span class="drag"></span>
      ${this.menuAt !== undefined
        ? html`<div class="menu" style="left:${this.menuAt}px">
            ${offer.map((d) => {
              const open = !d.multi && shown.some((t) => t.defId === d.id);
              return html`<button @click=${() => this.pick(d.id)}>
                ${d.icon ? unsafeHTML(d.icon) : nothing}<span>${this.t(d.label ?? d.id)}</span>${open
                  ? html`<span class="mark">${this.t("已打开")}</span>`
                  : nothing}
              </button>`;
            })}
          </div>`
        : nothing}
    </div>`;
  }

  render() {
    const ctx = this.ctx();
    const defs = registry.side.visible(ctx);
    const shown = this.tabs.filter((t) => defs.some((d) => d.id === t.defId));
    const offer = defs.filter((d) => !d.passive);
    return html`<div class="gutter" @pointerdown=${this.dragWidth}></div>
      <div class="col">
        ${this.renderRow(shown, offer, defs)}
        <div class="body ${this.dragging ? "dragging" : ""}">
          ${shown.length
            ? repeat(
                shown,
                sideTabId,
                (tab) =>
                  html`<div class="pane" ?hidden=${sideTabId(tab) !== this.activeTab}>
                    ${this.body(tab, defs.find((d) => d.id === tab.defId)!, ctx)}
                  </div>`,
              )
            : html`<div class="empty">
                <div>${this.t("选择要打开的面板")}</div>
                <div class="choices">
                  ${offer.map((d) => {
                    const label = this.t(d.label ?? d.id);
                    return html`<button title=${this.t("打开{label}", { label })} @click=${() => this.pick(d.id)}>
                      ${d.icon ? unsafeHTML(d.icon) : nothing}${label}
                    </button>`;
                  })}
                </div>
              </div>`}
        </div>
      </div>`;
  }
}

if (!customElements.get("tavlo-side-dock")) customElements.define("tavlo-side-dock", TavloSideDock);

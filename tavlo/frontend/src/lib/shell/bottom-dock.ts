// `tavlo-bottom-dock`: the bottom dock of the work card. Each session has its own tab list; every
// session's tab elements stay in the page, hidden, and only the current session's active tab is
// shown. Closing the last tab asks the shell to hide the dock ("tavlo-toggle-bottom"); when the dock
// is on and the current session has no tab, one of the first visible definition is made. Detaching
// the dock clears every tab. Page event loop.
import { html, css, nothing, unsafeCSS, type PropertyValues } from "lit";
import { repeat } from "lit/directives/repeat.js";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { DockElement, dockStyles } from "./dock";
import { registry, type BottomDef } from "./registry";
import { Subscriptions } from "../subscriptions";
import { buttonReset } from "../shared-styles";
import { tokenDeclarations } from "../settings/appearance";
import { icons } from "./icons";

export interface BottomTab {
  uid: string;
  defId: string;
  el: Element;
}

interface SessionTabs {
  tabs: BottomTab[];
  active: string;
}

const DEFAULT_HEIGHT = 220;
const MIN_HEIGHT = 90;
const MAX_SHARE = 0.7;

let uidSeq = 0;

export class TavloBottomDock extends DockElement {
  static properties = {
    ...DockElement.properties,
    on: { type: Boolean, reflect: true },
    height: { state: true },
    menuOpen: { state: true },
  };

  static styles = [
    buttonReset,
    dockStyles,
    css`
      :host {
        ${unsafeCSS(tokenDeclarations())}
        display: flex;
        flex-direction: column;
        flex: none;
        position: relative;
        box-sizing: border-box;
        border-top: 1px solid var(--tavlo-border);
        background: var(--tavlo-bg-raise);
        color: var(--tavlo-text);
        font-size: var(--tavlo-font-size-sm);
      }
      :host([hidden]) {
        display: none;
      }
      .gutter {
        position: absolute;
        left: 0;
        right: 0;
        top: -4px;
        height: 8px;
        cursor: row-resize;
        z-index: 3;
      }
      .row {
        position: relative;
        display: flex;
        align-items: stretch;
        height: 32px;
        flex: none;
        border-bottom: 1px solid var(--tavlo-border-soft);
      }
      .tab {
        display: flex;
        align-items: center;
        gap: 6px;
        padding: 0 6px 0 10px;
        color: var(--tavlo-text-dim);
        cursor: pointer;
        white-space: nowrap;
        border-right: 1px solid var(--tavlo-border-soft);
      }
      .tab.active {
        color: var(--tavlo-text);
        background: var(--tavlo-bg);
      }
      .tab svg,
      .btn svg {
        width: 14px;
        height: 14px;
      }
      .x {
        display: inline-flex;
        opacity: 0.7;
        border-radius: 4px;
      }
      .x:hover {
        opacity: 1;
        background: var(--tavlo-bg-hover);
      }
      .btn {
        display: inline-flex;
        align-items: center;
        padding: 0 10px;
        color: var(--tavlo-text-dim);
      }
      .btn:hover {
        color: var(--tavlo-text);
      }
      .grow {
        flex: 1;
      }
      .menu {
        bottom: 100%;
        min-width: 150px;
      }
    `,
  ];

  on = false;
  height = DEFAULT_HEIGHT;
  menuOpen = false;
  private sessions = new Map<string, SessionTabs>();
  protected readonly subs = new Subscriptions(this).on(registry.bottom);

  disconnectedCallback(): void {
    this.sessions.clear();
    super.disconnectedCallback();
  }

  private current(): SessionTabs {
    const sid = this.store?.activeSessionId ?? "";
    let s = this.sessions.get(sid);
    if (!s) this.sessions.set(sid, (s = { tabs: [], active: "" }));
    return s;
  }

  // The current session's tabs.
  tabs(): BottomTab[] {
    return [...this.current().tabs];
  }

  // Adds a tab of the named definition when visible, else of the first visible one.
  addTab(id?: string): BottomTab | undefined {
    const defs = registry.bottom.visible(this.ctx());
    const def = defs.find((d) => d.id === id) ?? defs[0];
    if (!def) return undefined;
    const made = def.create(this.ctx());
    if (!(made instanceof Element)) return undefined;
    const tab = { uid: `bt${++uidSeq}`, defId: def.id, el: made };
    const s = this.current();
    s.tabs.push(tab);
    s.active = tab.uid;
    this.menuOpen = false;
    this.requestUpdate();
    return tab;
  }

  closeTab(uid: string): void {
    const s = this.current();
    const at = s.tabs.findIndex((t) => t.uid === uid);
    if (at < 0) return;
    s.tabs.splice(at, 1);
    if (s.tabs.length === 0) {
      s.active = "";
      this.fire("tavlo-toggle-bottom");
    } else if (s.active === uid) {
      s.active = s.tabs[Math.min(at, s.tabs.length - 1)].uid;
    }
    this.requestUpdate();
  }

  private activate(uid: string): void {
    this.current().active = uid;
    this.requestUpdate();
  }

  private tabTitle(def: BottomDef | undefined, tab: BottomTab, tabs: BottomTab[]): string {
    const n = tabs.filter((t) => t.defId === tab.defId).indexOf(tab) + 1;
    if (def?.titleFor) return def.titleFor(n);
    return `${this.t(def?.label ?? tab.defId)} ${n}`;
  }

  protected willUpdate(changed: PropertyValues): void {
    super.willUpdate(changed);
    const current = this.store?.activeSessionId ?? "";
    for (const sid of [...this.sessions.keys()]) if (this.sessionGone(sid, current)) this.sessions.delete(sid);
    const defs = registry.bottom.visible(this.ctx());
    this.hidden = !this.on || defs.length === 0;
    if (this.on && defs.length && this.current().tabs.length === 0) this.addTab();
  }

  private dragHeight = (e: PointerEvent) => {
    e.preventDefault();
    const move = (m: PointerEvent) => {
      const r = this.getBoundingClientRect();
      const max = Math.max(window.innerHeight * MAX_SHARE, MIN_HEIGHT);
      this.height = Math.round(Math.max(MIN_HEIGHT, Math.min(max, r.bottom - m.clientY)));
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  private plus(defs: BottomDef[]) {
    if (defs.length === 1) {
      const label = this.t(defs[0].label ?? defs[0].id);
      return html`<button class="btn" title=${this.t("新建{label}", { label })} @click=${() => this.addTab(defs[0].id)}>${unsafeHTML(icons.plus)}</button>`;
    }
    return html`<button class="btn" title=${this.t("新建底栏 tab")} @click=${() => (this.menuOpen = !this.menuOpen)}>${unsafeHTML(icons.plus)}</button>`;
  }

  render() {
    const defs = registry.bottom.visible(this.ctx());
    if (!defs.length) return nothing;
    const s = this.current();
    this.style.height = `${this.height}px`;
    const all = [...this.sessions.values()].flatMap((x) => x.tabs.map((tab) => ({ tab, shown: x === s && x.active === tab.uid })));
    return html`<div class="gutter" @pointerdown=${this.dragHeight}></div>
      <div class="row">
        ${s.tabs.map((tab) => {
          const def = registry.bottom.get(tab.defId);
          const title = this.tabTitle(def, tab, s.tabs);
          return html`<div class="tab ${tab.uid === s.active ? "active" : ""}" @click=${() => this.activate(tab.uid)}>
            ${def?.icon ? unsafeHTML(def.icon) : nothing}<span>${title}</span>
            <button
              class="x"
              title=${this.t("关闭{label}", { label: title })}
              @click=${(e: Event) => {
                e.stopPropagation();
                this.closeTab(tab.uid);
              }}
            >
              ${unsafeHTML(icons.close)}
            </button>
          </div>`;
        })}
        ${this.plus(defs)}
        <span class="grow"></span>
        <button class="btn" title=${this.t("收起底栏")} @click=${() => this.fire("tavlo-toggle-bottom")}>${unsafeHTML(icons.chevronDown)}</button>
        ${this.menuOpen && defs.length > 1
          ? html`<div class="menu">
              ${defs.map(
                (d) => html`<button @click=${() => this.addTab(d.id)}>${d.icon ? unsafeHTML(d.icon) : nothing}${this.t(d.label ?? d.id)}</button>`,
              )}
            </div>`
          : nothing}
      </div>
      <div class="body">
        ${repeat(
          all,
          (x) => x.tab.uid,
          (x) => html`<div class="pane" ?hidden=${!x.shown}>${x.tab.el}</div>`,
        )}
      </div>`;
  }

  protected updated(changed: PropertyValues): void {
    super.updated(changed);
    const path = this.sessionRefs?.activeProjectPath() ?? "";
    for (const tab of this.current().tabs) if ("cwd" in tab.el) (tab.el as Element & { cwd: string }).cwd = path;
  }
}

if (!customElements.get("tavlo-bottom-dock")) customElements.define("tavlo-bottom-dock", TavloBottomDock);

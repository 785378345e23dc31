// `tavlo-settings-page`: the chosen settings section in the work card. A header (a window drag
// area, "展开侧栏" while the session column is hidden, the section's icon and label, and "已保存"
// for 1.4 s after each "tavlo-saved"), then the section's body: at most 620 px wide (880 px for
// wide sections). An element a definition renders is kept per section id while the registered
// definition stays the same; a template is drawn fresh.

import { css, html, nothing } from "lit";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { ScopedElement } from "../chat/scoped-element";
import { registry, type SettingsDef } from "../shell/registry";
import { Subscriptions } from "../subscriptions";
import { makeDragHandler, type DragHandler } from "../../host/bridge";
import { settingsContext } from "./nav";
import { icons } from "./icons";
import { columnHostStyles } from "./section";

export const SAVED_MARK_MS = 1400;

export class TavloSettingsPage extends ScopedElement {
  static properties = {
    ...ScopedElement.properties,
    section: { type: String },
    leftToggle: { attribute: false },
    leftOn: { type: Boolean },
    leftLights: { type: Boolean },
    winControls: { type: Boolean },
    savedMark: { state: true },
  };

  static styles = [
    columnHostStyles,
    css`
      :host {
        background: var(--tavlo-card);
      }
      header {
        display: flex;
        align-items: center;
        gap: 8px;
        min-height: 40px;
        padding: 0 16px;
        border-bottom: 1px solid var(--tavlo-border-soft);
        user-select: none;
      }
      header.lights {
        padding-left: 80px;
      }
      header.controls {
        padding-right: 110px;
      }
      header button {
        font: inherit;
        color: var(--tavlo-text-dim);
        background: none;
        border: none;
        border-radius: var(--tavlo-radius-sm);
        padding: 4px;
        display: inline-flex;
        cursor: pointer;
      }
      header button:hover {
        background: var(--tavlo-bg-hover);
        color: var(--tavlo-text);
      }
      .title {
        display: inline-flex;
        align-items: center;
        gap: 7px;
        font-weight: 600;
      }
      .saved {
        color: var(--tavlo-success);
        font-size: var(--tavlo-font-size-sm);
      }
      .scroll {
        flex: 1;
        overflow-y: auto;
        min-height: 0;
      }
      .body {
        max-width: 620px;
        margin: 0 auto;
        padding: 18px 24px 40px;
      }
      .body.wide {
        max-width: 880px;
      }
      .missing {
        color: var(--tavlo-text-dim);
        padding: 40px 0;
        text-align: center;
      }
      @media (max-width: 560px) {
        .body {
          padding: 14px 12px 32px;
        }
      }
    `,
  ];

  section = "appearance";
  leftToggle: unknown = undefined;
  leftOn = true;
  leftLights = false;
  winControls = false;
  savedMark = false;
  private kept = new Map<string, { def: SettingsDef; el: Element }>();
  private savedTimer: ReturnType<typeof setTimeout> | undefined;
  private drag?: DragHandler;
  private onSaved = () => {
    this.savedMark = true;
    if (this.savedTimer !== undefined) clearTimeout(this.savedTimer);
    this.savedTimer = setTimeout(() => {
      this.savedTimer = undefined;
      this.savedMark = false;
    }, SAVED_MARK_MS);
  };
  protected readonly subs = new Subscriptions(this).on(registry.settings).listen(this, "tavlo-saved", this.onSaved);

  connectedCallback(): void {
    super.connectedCallback();
    this.drag = makeDragHandler("button");
  }

  disconnectedCallback(): void {
    this.drag?.dispose();
    this.drag = undefined;
    if (this.savedTimer !== undefined) clearTimeout(this.savedTimer);
    this.savedTimer = undefined;
    this.savedMark = false;
    super.disconnectedCallback();
  }

  // The section's content: a kept element while its definition is unchanged, else a fresh render.
  private content(def: SettingsDef): unknown {
    const kept = this.kept.get(def.id);
    if (kept && kept.def === def) return kept.el;
    const out = def.render(settingsContext(this));
    if (out instanceof Element) this.kept.set(def.id, { def, el: out });
    else this.kept.delete(def.id);
    return out;
  }

  render() {
    const id = this.section || "appearance";
    const def = registry.settings.get(id);
    for (const k of [...this.kept.keys()]) if (registry.settings.get(k) !== this.kept.get(k)!.def) this.kept.delete(k);
    const label = def ? this.t(def.label ?? def.id) : id;
    const showToggle = !this.leftOn && this.leftToggle !== false;
    return html`<header
        class="${this.leftLights && !this.leftOn ? "lights" : ""} ${this.winControls ? "controls" : ""}"
        @mousedown=${(e: MouseEvent) => this.drag?.onMouseDown(e)}
        @dblclick=${(e: MouseEvent) => this.drag?.onDoubleClick(e)}
      >
        ${showToggle
          ? html`<button title=${this.t("展开侧栏")} @click=${() => this.fire("tavlo-toggle-sessions")}>${unsafeHTML(icons.expand)}</button>`
          : nothing}
        <span class="title">${unsafeHTML(def?.icon ?? icons.section)}${label}</span>
        ${this.savedMark ? html`<span class="saved">${this.t("已保存")}</span>` : nothing}
      </header>
      <div class="scroll">
        <div class="body ${def?.wide ? "wide" : ""}">
          ${def ? this.content(def) : html`<div class="missing">${this.t("分区「{name}」不存在或已被移除。", { name: id })}</div>`}
        </div>
      </div>`;
  }
}

if (!customElements.get("tavlo-settings-page")) customElements.define("tavlo-settings-page", TavloSettingsPage);

// `tavlo-console` ("事件台"): the scope's console lines (raw stream events, notices, warnings), with
// filters, pause and clear. The view sticks to the bottom after each update unless the user has
// scrolled more than 30 px away from it. Page event loop.
import { html, css, unsafeCSS, type PropertyValues } from "lit";
import { ScopedElement } from "../chat/scoped-element";
import { clockTime, consoleFilter, type ConsoleFilter } from "./format";
import { tokenDeclarations } from "../settings/appearance";
import { sessionViewStyles } from "./styles";

const STICK_PX = 30;

export class TavloConsole extends ScopedElement {
  static properties = {
    ...ScopedElement.properties,
    filter: { type: String },
  };

  static styles = [
    sessionViewStyles,
    css`
      :host {
        ${unsafeCSS(tokenDeclarations())}
      }
      .bar {
        display: flex;
        align-items: center;
        gap: 4px;
        padding: 6px 8px;
        border-bottom: 1px solid var(--tavlo-border-soft);
        flex: none;
      }
      .bar button {
        padding: 3px 10px;
        border-radius: var(--tavlo-radius-sm);
        color: var(--tavlo-text-dim);
      }
      .bar button:hover {
        background: var(--tavlo-bg-hover);
        color: var(--tavlo-text);
      }
      .bar button.on {
        background: var(--tavlo-bg-active);
        color: var(--tavlo-text);
      }
      .grow {
        flex: 1;
      }
      .lines {
        flex: 1;
        min-height: 0;
        overflow-y: auto;
        padding: 4px 8px;
        font-family: var(--tavlo-mono);
        font-size: var(--tavlo-font-size-xs);
        line-height: 1.55;
      }
      .line {
        display: flex;
        gap: 8px;
        white-space: pre-wrap;
        overflow-wrap: anywhere;
      }
      .ts {
        flex: none;
        color: var(--tavlo-text-faint);
      }
      .lv {
        flex: none;
        width: 40px;
        color: var(--tavlo-text-dim);
      }
      .line.warn .lv {
        color: var(--tavlo-warn);
      }
      .line.error .lv,
      .line.error .text {
        color: var(--tavlo-error);
      }
      .line.event .lv {
        color: var(--tavlo-accent-text);
      }
      .empty {
        padding: 16px 4px;
        color: var(--tavlo-text-faint);
        font-family: var(--tavlo-font);
        font-size: var(--tavlo-font-size-sm);
      }
    `,
  ];

  filter: ConsoleFilter = "all";
  private stick = true;

  private onScroll(e: Event): void {
    const el = e.target as HTMLElement;
    this.stick = el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX;
  }

  render() {
    const store = this.store;
    const lines = consoleFilter(store?.console ?? [], this.filter);
    const filters: Array<[ConsoleFilter, string]> = [
      ["all", this.t("全部")],
      ["events", this.t("事件流")],
      ["problems", this.t("问题")],
    ];
    return html`<div class="bar">
        ${filters.map(([f, label]) => html`<button class=${this.filter === f ? "on" : ""} @click=${() => (this.filter = f)}>${label}</button>`)}
        <span class="grow"></span>
        <button class="pause" @click=${() => store?.setConsolePaused(!store.consolePaused)}>${store?.consolePaused ? this.t("继续") : this.t("暂停")}</button>
        <button class="clear" @click=${() => store?.clearConsole()}>${this.t("清空")}</button>
      </div>
      <div class="lines" @scroll=${(e: Event) => this.onScroll(e)}>
        ${lines.length
          ? lines.map(
              (l) => html`<div class="line ${l.level}">
                <span class="ts">${clockTime(l.ts)}</span><span class="lv">${l.level}</span><span class="text">${l.text}</span>
              </div>`,
            )
          : html`<div class="empty">${this.t("暂无输出。发送消息后,这里显示原始事件流(vyx:notice / 工具事件 / 系统消息)。")}</div>`}
      </div>`;
  }

  protected updated(changed: PropertyValues): void {
    super.updated(changed);
    if (!this.stick) return;
    const el = this.renderRoot.querySelector(".lines");
    if (el) el.scrollTop = el.scrollHeight;
  }
}

if (!customElements.get("tavlo-console")) customElements.define("tavlo-console", TavloConsole);

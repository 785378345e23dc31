// `tavlo-model-sheet`: the mobile bottom sheet for picking a model (grouped by provider) and the
// reasoning effort. Fires "select" ("provider/model") then "close", "effort-change" (effort),
// "manage" (go to the model settings) then "close", and "close".
import { LitElement, html, css, nothing } from "lit";
import { t } from "../i18n";
import { shortModel, type ModelGroup } from "../chat/view-text";
import { cardStyles } from "./card-styles";

const EFFORTS: Array<[string, string]> = [
  ["low", "低"],
  ["high", "高"],
  ["max", "最高"],
];

export class TavloModelSheet extends LitElement {
  static properties = {
    scope: { type: String },
    providers: { attribute: false },
    model: { type: String },
    effort: { type: String },
  };

  static styles = [
    cardStyles,
    css`
      .shade {
        position: fixed;
        inset: 0;
        z-index: 900;
        background: rgba(0, 0, 0, 0.45);
        display: flex;
        align-items: flex-end;
      }
      .sheet {
        width: 100%;
        max-height: 75vh;
        overflow: auto;
        background: var(--tavlo-bg-raise);
        border-radius: 14px 14px 0 0;
        padding: 12px 14px 18px;
      }
      .top {
        display: flex;
        align-items: center;
        font-weight: 600;
        margin-bottom: 8px;
      }
      .grow {
        flex: 1;
      }
      .group {
        margin: 10px 0 4px;
        font-size: var(--tavlo-font-size-xs);
        color: var(--tavlo-text-dim);
      }
      .row {
        display: flex;
        width: 100%;
        text-align: left;
        padding: 9px 10px;
        margin: 2px 0;
        background: none;
        border-color: transparent;
      }
      .row.on {
        background: var(--tavlo-accent-soft);
      }
      .efforts {
        display: flex;
        align-items: center;
        gap: 8px;
        margin-top: 14px;
      }
      .efforts button.on {
        border-color: var(--tavlo-accent);
        color: var(--tavlo-accent-text);
      }
      .none {
        color: var(--tavlo-text-dim);
        padding: 12px 0;
      }
    `,
  ];

  scope = "default";
  providers: ModelGroup[] = [];
  model?: string;
  effort?: string;

  private t(text: string): string {
    return t(this.scope || "default", text);
  }

  private fire(name: string, detail?: unknown): void {
    this.dispatchEvent(new CustomEvent(name, { detail, bubbles: true, composed: true }));
  }

  render() {
    const groups = (this.providers ?? []).filter((g) => g.models.length > 0);
    const list =
      groups.length === 0 && !this.model
        ? html`<div class="none">${this.t("暂无模型列表")}</div>
            <button class="manage" @click=${() => (this.fire("manage"), this.fire("close"))}>${this.t("去设置配模型")}</button>`
        : groups.map(
            (g) => html`<div class="group">${g.name}</div>
              ${g.models.map(
                (m) => html`<button class="row ${m === this.model ? "on" : ""}" @click=${() => (this.fire("select", m), this.fire("close"))}>
                  <span class="grow">${shortModel(m)}</span>${m === this.model ? "✓" : nothing}
                </button>`,
              )}`,
          );
    return html`<div class="shade" @click=${(e: Event) => e.target === e.currentTarget && this.fire("close")}>
      <div class="sheet">
        <div class="top"><span class="grow">${this.t("选择模型")}</span><button class="close" @click=${() => this.fire("close")}>✕</button></div>
        ${list}
        <div class="efforts">
          <span>${this.t("思考强度")}</span>
          ${EFFORTS.map(([v, label]) => html`<button class=${this.effort === v ? "on" : ""} @click=${() => this.fire("effort-change", v)}>${this.t(label)}</button>`)}
        </div>
      </div>
    </div>`;
  }
}

if (!customElements.get("tavlo-model-sheet")) customElements.define("tavlo-model-sheet", TavloModelSheet);

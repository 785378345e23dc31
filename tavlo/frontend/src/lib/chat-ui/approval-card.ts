// `tavlo-approval-card`: a tool call waiting for the user's approval (with optional feedback on a
// rejection), or the decision once made. Fires "approve" {callId, approved, feedback}.
import { LitElement, html, css, nothing } from "lit";
import { t } from "../i18n";
import type { ApprovalItem } from "../chat/items";
import { toolLabel, toolSummary } from "../chat/tool-text";
import { cardStyles } from "./card-styles";

function pretty(args: string): string {
  try {
    return JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    return args;
  }
}

export class TavloApprovalCard extends LitElement {
  static properties = {
    item: { attribute: false },
    scope: { type: String },
    feedbackOpen: { state: true },
  };

  static styles = [
    cardStyles,
    css`
      .card {
        border-color: var(--tavlo-warn);
      }
      .what {
        font-size: var(--tavlo-font-size-sm);
        word-break: break-all;
      }
      .label {
        font-weight: 600;
      }
      pre {
        max-height: 220px;
      }
      textarea {
        margin-top: 8px;
      }
      .actions {
        display: flex;
        align-items: center;
        gap: 8px;
        margin-top: 8px;
      }
      .grow {
        flex: 1;
      }
      .done {
        font-size: var(--tavlo-font-size-sm);
        color: var(--tavlo-text-dim);
        padding: 2px 8px;
      }
      .done .ok {
        color: var(--tavlo-success);
      }
      .done .no {
        color: var(--tavlo-error);
      }
    `,
  ];

  item?: ApprovalItem;
  scope = "default";
  feedbackOpen = false;

  private t(text: string): string {
    return t(this.scope || "default", text);
  }

  private decide(approved: boolean): void {
    const it = this.item;
    if (!it) return;
    const area = this.renderRoot.querySelector("textarea");
    const feedback = !approved && this.feedbackOpen && area ? area.value : "";
    this.dispatchEvent(new CustomEvent("approve", { detail: { callId: it.callId, approved, feedback }, bubbles: true, composed: true }));
  }

  render() {
    const it = this.item;
    if (!it) return nothing;
    const label = toolLabel(it.name, this.scope);
    if (it.state !== "pending") {
      const ok = it.state === "approved";
      return html`<div class="done">
        <span class=${ok ? "ok" : "no"}>${ok ? this.t("✓ 已批准") : this.t("✕ 已拒绝")}</span>
        <span class="label">${label}</span>${!ok && it.feedback ? html`<span>${this.t(" — 反馈:")}${it.feedback}</span>` : nothing}
      </div>`;
    }
    const summary = toolSummary(it.name, it.args);
    return html`<div class="card">
      <div class="banner">${this.t("工具执行需要批准")}</div>
      <div class="what"><span class="label">${label}</span>${summary ? ` — ${summary}` : ""}</div>
      <pre>${pretty(it.args)}</pre>
      ${this.feedbackOpen ? html`<textarea placeholder=${this.t("拒绝反馈(会回给模型,例如:别动这个文件,改用 …)")}></textarea>` : nothing}
      <div class="actions">
        <button class="link" @click=${() => (this.feedbackOpen = !this.feedbackOpen)}>
          ${this.feedbackOpen ? this.t("收起反馈") : this.t("附拒绝反馈")}
        </button>
        <span class="grow"></span>
        <button class="reject" @click=${() => this.decide(false)}>${this.t("拒绝")}</button>
        <button class="primary approve" @click=${() => this.decide(true)}>${this.t("批准")}</button>
      </div>
    </div>`;
  }
}

if (!customElements.get("tavlo-approval-card")) customElements.define("tavlo-approval-card", TavloApprovalCard);

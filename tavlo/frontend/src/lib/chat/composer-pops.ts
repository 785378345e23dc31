// ComposerPops: the composer's pop-ups over its bar: the access policy, model and effort pickers
// (a pick closes the pop-up and fires "policy-change", "model-change" or "effort-change"), and the
// context ring with its usage tip (open while the pointer is over the ring). One is open at a time,
// placed by the button that opened it; a press outside closes it. Drawn by the composer into its
// shadow root (with its styles); on the page's event loop.
import { html, nothing, svg, type ReactiveControllerHost } from "lit";
import type { Usage } from "../api/types";
import { settings } from "../settings/store";
import { EFFORT_CHOICES, POLICY_CHOICES, llmStats, ringOf, tokensInUse, usageTipRows } from "./composer-logic";

export type Pop = "policy" | "model" | "effort" | "usage";

// A provider's models for the pickers, each as "provider/model".
export interface ProviderModels {
  name: string;
  models: string[];
}

// What the pop-ups show of the composer.
export interface PopsHost extends ReactiveControllerHost {
  readonly renderRoot: HTMLElement | DocumentFragment;
  readonly scope: string;
  readonly policy: string;
  readonly policyImmediate: boolean;
  readonly providers: ProviderModels[];
  readonly model: string;
  readonly effort: string;
  readonly usage?: Usage & { model?: string };
  readonly usageModel: string;
  readonly stats?: unknown;
  readonly contextWindow: number;
  readonly ctxExact: boolean;
  readonly usageTotals?: { prompt: number; completion: number };
  tr(text: string, values?: Record<string, string | number>): string;
  fire(name: string, detail?: unknown): boolean;
}

const shortName = (m: string) => (m.includes("/") ? m.slice(m.indexOf("/") + 1) : m);

export class ComposerPops {
  // The open pop-up, null when none.
  which: Pop | null = null;
  private rect?: DOMRect;

  constructor(private readonly host: PopsHost) {}

  open(which: Pop, anchor?: HTMLElement): void {
    this.rect = anchor?.getBoundingClientRect();
    this.which = which;
    this.host.requestUpdate();
    if (which === "model") void settings.loadModelCfg(true).catch(() => {});
  }

  close(): void {
    this.which = null;
    this.host.requestUpdate();
  }

  toggle(which: Pop, e: Event): void {
    if (this.which === which) this.close();
    else this.open(which, e.currentTarget as HTMLElement);
  }

  // A press anywhere on the page: one outside the open pop-up and its button closes it.
  pointerOutside(inside: (selector: string) => boolean): void {
    if (this.which && !inside(".pop") && !inside(`[data-pop=${this.which}]`)) this.close();
  }

  // The context ring: how much of the model's window the conversation takes.
  renderRing() {
    const host = this.host;
    const stats = llmStats(host.stats);
    const tokens = tokensInUse(stats, host.usage);
    if (!host.usage && !(tokens > 0)) return nothing;
    const ring = ringOf(tokens, host.contextWindow || 128000);
    const c = 2 * Math.PI * 8;
    return html`<span
      class="ring ${ring.level}"
      data-pop="usage"
      title=${host.tr("上下文占用 ") + ring.percent + "%"}
      @mouseenter=${(e: Event) => this.open("usage", e.currentTarget as HTMLElement)}
      @mouseleave=${() => this.which === "usage" && this.close()}
      >${svg`<svg viewBox="0 0 20 20" width="20" height="20"><circle class="track" cx="10" cy="10" r="8"/><circle class="fill" cx="10" cy="10" r="8" stroke-dasharray=${c} stroke-dashoffset=${c * (1 - ring.ratio)} transform="rotate(-90 10 10)"/></svg>`}</span
    >`;
  }

  render() {
    const host = this.host;
    const which = this.which;
    if (!which) return nothing;
    const style = this.style(which);
    const check = (on: boolean) => (on ? html`<span class="check">✓</span>` : html`<span class="check"></span>`);
    if (which === "policy") {
      return html`<div class="pop" style=${style}>
        <div class="title">${host.policyImmediate ? host.tr("访问策略(立即生效)") : host.tr("访问策略(随新会话首条消息生效)")}</div>
        ${POLICY_CHOICES.map(
          (p) => html`<div class="opt" @click=${() => this.pick("policy-change", p.value)}>
            ${check(p.value === host.policy)}
            <div><div>${host.tr(p.label)}</div><div class="sub">${host.tr(p.description)}</div></div>
          </div>`,
        )}
      </div>`;
    }
    if (which === "effort") {
      return html`<div class="pop" style=${style}>
        <div class="title">${host.tr("思考强度")}</div>
        ${EFFORT_CHOICES.map((c) => html`<div class="opt" @click=${() => this.pick("effort-change", c.value)}>${check(c.value === host.effort)}${host.tr(c.label)}</div>`)}
      </div>`;
    }
    if (which === "model") {
      const groups = (host.providers ?? []).filter((p) => p.models.length > 0);
      return html`<div class="pop models" style=${style}>
        ${groups.length === 0 && !host.model
          ? html`<div class="empty">${host.tr("暂无模型列表(桌面态读取 vyxh 设置)")}</div>`
          : groups.map(
              (g) => html`<div class="group">${g.name}</div>
                ${g.models.map((m) => html`<div class="opt" title=${m} @click=${() => this.pick("model-change", m)}>${check(m === host.model)}${shortName(m)}</div>`)}`,
            )}
      </div>`;
    }
    const stats = llmStats(host.stats);
    const rows = usageTipRows({
      scope: host.scope || "default",
      tokens: tokensInUse(stats, host.usage),
      window: host.contextWindow || 128000,
      exact: host.ctxExact,
      stats,
      usage: host.usage,
      totals: host.usageTotals,
      usageModel: host.usageModel || host.usage?.model,
      model: host.model,
    });
    return html`<div class="pop tip" style=${style}>
      ${rows.map(([k, v]) => html`<div class="tiprow"><span class="k">${k}</span><span class="v">${v}</span></div>`)}
    </div>`;
  }

  private style(which: Pop): string {
    const r = this.rect;
    if (!r) return "";
    const bottom = `bottom:${Math.round(globalThis.innerHeight - r.top + 8)}px;`;
    return which === "policy" ? bottom + `left:${Math.round(r.left)}px;` : bottom + `right:${Math.round(globalThis.innerWidth - r.right)}px;`;
  }

  private pick(event: string, value: string): void {
    this.close();
    this.host.fire(event, value);
  }
}

// `tavlo-update-chip`: the "更新" chip shown when the desktop's update check finds a newer Tavlo
// or vyxh, and its dialog that applies the harness first, then the desktop (which restarts the
// application); a desktop without a download server shows a quiet "更新未配置" instead. The check
// runs once per page (started by the first chip, then hourly); every chip shows the same
// information.

import { LitElement, html, css, nothing, unsafeCSS, unsafeHTML, bridge, renderMarkdown, markdownStyles, t, Subscriptions } from "../lib/index";

const CHECK_EVERY_MS = 60 * 60 * 1000;
const WAIT_MS = 20 * 60 * 1000;
const SCOPE = "app";

type Which = "tavlo" | "vyxh";
type Ending = "done" | "error" | "restart" | "timeout";

// ---- page-wide update information ----

let info: bridge.UpdateInfo | null = null;
let checking = false;
const listeners = new Set<() => void>();

export async function checkNow(): Promise<void> {
  const answer = await bridge.Updater.Check();
  if (!answer) return;
  info = answer;
  for (const fn of [...listeners]) fn();
}

function subscribeInfo(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function startChecking(): void {
  if (checking || !bridge.isDesktop()) return;
  checking = true;
  void checkNow();
  setInterval(() => void checkNow(), CHECK_EVERY_MS);
}

// What the progress line shows: its text, and the bar's width in percent.
export function progressView(p: bridge.UpdateProgress, scope = SCOPE): { line: string; pct: number } {
  const download = p.phase === "download";
  const pct = download ? Math.min(100, Math.max(0, Number(p.pct) || 0)) : 100;
  const label = download ? t(scope, "下载中") + (p.which === "vyxh" ? " vyxh" : "") : p.phase === "install" ? t(scope, "安装中") : t(scope, "重启中");
  const line = (p.msg || label) + (download ? ` ${Math.round(pct)}%` : "");
  return { line, pct };
}

export class TavloUpdateChip extends LitElement {
  static properties = {
    open: { state: true },
    progress: { state: true },
    error: { state: true },
  };

  static styles = [
    css`
      :host {
        display: inline-block;
      }
      .chip {
        display: inline-flex;
        align-items: center;
        gap: 5px;
        font: inherit;
        font-size: var(--tavlo-font-size-xs, 11px);
        color: var(--tavlo-text, #d7dae0);
        background: var(--tavlo-bg-hover, #262a33);
        border: 1px solid var(--tavlo-border, #2a2d36);
        border-radius: 999px;
        padding: 2px 9px;
        cursor: pointer;
      }
      .chip.off {
        color: var(--tavlo-text-faint, #5f636e);
        background: none;
        cursor: default;
      }
      .dot {
        width: 6px;
        height: 6px;
        border-radius: 50%;
        background: var(--tavlo-accent, #4c8dff);
      }
      .backdrop {
        position: fixed;
        inset: 0;
        z-index: 1000;
        display: flex;
        align-items: center;
        justify-content: center;
        background: rgba(0, 0, 0, 0.45);
      }
      .dialog {
        width: min(460px, calc(100vw - 40px));
        max-height: calc(100vh - 80px);
        overflow: auto;
        background: var(--tavlo-card, #1d1f25);
        color: var(--tavlo-text, #d7dae0);
        border: 1px solid var(--tavlo-border, #2a2d36);
        border-radius: 10px;
        padding: 16px 18px;
        font-size: var(--tavlo-font-size-sm, 12px);
      }
      h3 {
        margin: 0 0 12px;
        font-size: 14px;
      }
      .entry {
        margin-bottom: 12px;
      }
      .entry .name {
        font-weight: 600;
      }
      .ver {
        color: var(--tavlo-text-dim, #8b909c);
        margin-left: 6px;
      }
      .bar {
        height: 4px;
        border-radius: 2px;
        background: var(--tavlo-border, #2a2d36);
        margin-top: 6px;
      }
      .bar div {
        height: 100%;
        border-radius: 2px;
        background: var(--tavlo-accent, #4c8dff);
      }
      .error {
        color: var(--tavlo-danger, #f07178);
        margin: 8px 0;
      }
      .hint {
        color: var(--tavlo-text-dim, #8b909c);
        margin: 8px 0;
      }
      .buttons {
        display: flex;
        justify-content: flex-end;
        gap: 8px;
        margin-top: 14px;
      }
      .buttons button {
        font: inherit;
        border-radius: var(--tavlo-radius-sm, 6px);
        padding: 5px 12px;
        cursor: pointer;
        border: 1px solid var(--tavlo-border, #2a2d36);
        background: none;
        color: var(--tavlo-text, #d7dae0);
      }
      .buttons .go {
        background: var(--tavlo-accent, #4c8dff);
        border-color: transparent;
        color: #fff;
      }
      .buttons button:disabled {
        opacity: 0.5;
        cursor: default;
      }
    `,
    unsafeCSS(markdownStyles("compact", ".md")),
  ];

  open = false;
  progress: bridge.UpdateProgress | null = null;
  error = "";

  private unsubscribe: (() => void) | null = null;
  private waiters = new Map<string, (ending: Ending) => void>();
  protected readonly subs = new Subscriptions(this).on(subscribeInfo);

  connectedCallback(): void {
    super.connectedCallback();
    startChecking();
  }

  private get applying(): boolean {
    return !!this.progress && this.progress.phase !== "done" && this.progress.phase !== "error" && !this.error;
  }

  private onProgress(p: bridge.UpdateProgress): void {
    this.progress = p;
    if (p.phase === "error") this.error = p.msg || t(SCOPE, "更新失败");
    const ends = p.phase === "done" || p.phase === "error" || (p.which === "tavlo" && p.phase === "restart");
    if (ends) this.waiters.get(p.which)?.(p.phase as Ending);
  }

  // Registered before the apply call, so that an ending that arrives early is not missed.
  private waitFor(which: Which): { ending: Promise<Ending>; cancel: () => void } {
    let cancel = () => {};
    const ending = new Promise<Ending>((resolve) => {
      const timer = setTimeout(() => finish("timeout"), WAIT_MS);
      const finish = (e: Ending) => {
        clearTimeout(timer);
        this.waiters.delete(which);
        resolve(e);
      };
      cancel = () => finish("timeout");
      this.waiters.set(which, finish);
    });
    return { ending, cancel };
  }

  // Applies one component; false when the run must end.
  private async applyOne(which: Which): Promise<Ending | null> {
    const wait = this.waitFor(which);
    const err = await bridge.Updater.Apply(which);
    if (err) {
      wait.cancel();
      this.error = err;
      return null;
    }
    return wait.ending;
  }

  private async apply(): Promise<void> {
    const current = info;
    if (!current) return;
    this.error = "";
    this.unsubscribe?.();
    this.unsubscribe = bridge.events.updateProgress((p) => this.onProgress(p));
    try {
      if (current.vyxh?.update) {
        const ending = await this.applyOne("vyxh");
        if (ending === null || ending === "error") return;
      }
      if (current.tavlo?.update) {
        const ending = await this.applyOne("tavlo");
        if (ending === "timeout") this.error = t(SCOPE, "应用未能自动退出,请手动重启");
      }
    } finally {
      await checkNow();
      if (!info?.tavlo?.update && !this.error) this.open = false;
    }
  }

  render() {
    const i = info;
    if (i?.configured === false) {
      return html`<span class="chip off" title=${t(SCOPE, "未配置下载服务器:不检查、不下载更新")}>${t(SCOPE, "更新未配置")}</span>`;
    }
    if (!i || !(i.tavlo?.update || i.vyxh?.update)) return nothing;
    return html`<button class="chip" title=${t(SCOPE, "发现新版本")} @click=${() => (this.open = true)}>
        <span class="dot"></span>${t(SCOPE, "更新")}
      </button>
      ${this.open ? this.dialog(i) : nothing}`;
  }

  private dialog(i: bridge.UpdateInfo) {
    const busy = this.applying;
    const entry = (name: string, c: bridge.UpdateInfo["tavlo"], note: string) =>
      html`<div class="entry">
        <span class="name">${name}</span><span class="ver">${c.current || "?"} → ${c.latest}</span>
        ${note ? html`<div class="md">${unsafeHTML(renderMarkdown(note, { scope: SCOPE }))}</div>` : nothing}
      </div>`;
    const p = this.progress && busy ? progressView(this.progress) : null;
    return html`<div class="backdrop" @click=${(e: Event) => e.target === e.currentTarget && !busy && (this.open = false)}>
      <div class="dialog" role="dialog">
        <h3>${t(SCOPE, "软件更新")}</h3>
        ${i.tavlo?.update ? entry("Tavlo", i.tavlo, i.tavloNote) : nothing}
        ${i.vyxh?.update ? entry("vyxh(vyx-harness)", i.vyxh, i.vyxhNote) : nothing}
        ${p ? html`<div class="progress">${p.line}<div class="bar"><div style="width:${p.pct}%"></div></div></div>` : nothing}
        ${this.error ? html`<div class="error">${this.error}</div>` : nothing}
        ${!busy && !this.error ? html`<div class="hint">${t(SCOPE, "更新将自动下载并重启应用")}</div>` : nothing}
        <div class="buttons">
          <button class="later" ?disabled=${busy} @click=${() => (this.open = false)}>${t(SCOPE, "稍后")}</button>
          <button class="go" ?disabled=${busy} @click=${() => void this.apply()}>${t(SCOPE, "更新并重启")}</button>
        </div>
      </div>
    </div>`;
  }
}

if (!customElements.get("tavlo-update-chip")) customElements.define("tavlo-update-chip", TavloUpdateChip);

// The base of the built-in settings sections: it renders the page's settings store (re-rendering on
// each change while attached), keeps a two-click confirmation keyed by item name, a busy flag and a
// message line, and gives the texts every section shares (save error, loading and unsupported
// hints). Sections fire "tavlo-saved" after a successful change. On the page's event loop.

import { LitElement, css, html, nothing, unsafeCSS, type CSSResultGroup, type TemplateResult } from "lit";
import { t, type MessageValues } from "../i18n";
import { settings } from "../settings/store";
import { tokenDeclarations } from "../settings/appearance";
import type { DesktopSettings } from "../../host/bridge";
import { TwoClickConfirm } from "../shell/confirm";
import { Subscriptions } from "../subscriptions";

// The host rule of the section list and the page: a themed column filling its place.
export const columnHostStyles = css`
  :host {
    ${unsafeCSS(tokenDeclarations())}
    display: flex;
    flex-direction: column;
    height: 100%;
    min-height: 0;
    color: var(--tavlo-text);
    font-family: var(--tavlo-font);
    font-size: var(--tavlo-font-size);
  }
`;

export const sectionStyles = css`
  :host {
    ${unsafeCSS(tokenDeclarations())}
    display: block;
    color: var(--tavlo-text);
    font-family: var(--tavlo-font);
    font-size: var(--tavlo-font-size);
  }
  h3 {
    font-size: var(--tavlo-font-size);
    font-weight: 600;
    margin: 22px 0 10px;
  }
  h3:first-child {
    margin-top: 4px;
  }
  .card {
    background: var(--tavlo-bg-raise);
    border: 1px solid var(--tavlo-border);
    border-radius: var(--tavlo-radius);
    padding: 4px 14px;
  }
  .row {
    display: grid;
    grid-template-columns: 190px minmax(0, 1fr);
    align-items: center;
    gap: 12px;
    padding: 9px 0;
    border-bottom: 1px solid var(--tavlo-border-soft);
  }
  .row:last-child {
    border-bottom: none;
  }
  .row > label {
    color: var(--tavlo-text-dim);
  }
  .ctl {
    display: flex;
    flex-wrap: wrap;
    align-items: center;
    gap: 6px;
    min-width: 0;
  }
  input[type="text"],
  input[type="password"],
  input[type="number"],
  input:not([type]),
  select,
  textarea {
    box-sizing: border-box;
    font: inherit;
    color: var(--tavlo-text);
    background: var(--tavlo-bg);
    border: 1px solid var(--tavlo-border);
    border-radius: var(--tavlo-radius-sm);
    padding: 5px 8px;
    min-width: 0;
  }
  /* A hint, never taken for a value: faint and slanted (engines draw placeholders near the text colour). */
  ::placeholder {
    color: var(--tavlo-text-faint);
    font-style: italic;
    opacity: 1;
  }
  option {
    color: var(--tavlo-text);
    background: var(--tavlo-bg-raise);
  }
  .ctl > input:not([type="checkbox"]):not([type="color"]),
  .ctl > select {
    flex: 1;
  }
  input:focus,
  select:focus,
  textarea:focus {
    outline: none;
    border-color: var(--tavlo-accent);
  }
  input:disabled,
  select:disabled,
  textarea:disabled,
  button:disabled {
    opacity: 0.55;
    cursor: default;
  }
  button {
    font: inherit;
    font-size: var(--tavlo-font-size-sm);
    color: var(--tavlo-text);
    background: var(--tavlo-bg-hover);
    border: 1px solid var(--tavlo-border);
    border-radius: var(--tavlo-radius-sm);
    padding: 4px 10px;
    cursor: pointer;
    white-space: nowrap;
  }
  button:hover:not(:disabled) {
    border-color: var(--tavlo-border-hover);
  }
  button.on,
  button.primary {
    background: var(--tavlo-accent-soft);
    border-color: var(--tavlo-accent);
    color: var(--tavlo-accent-text);
  }
  button.danger {
    color: var(--tavlo-error);
  }
  button.armed {
    background: var(--tavlo-error-soft);
    border-color: var(--tavlo-error);
    color: var(--tavlo-error);
  }
  .seg {
    display: inline-flex;
    gap: 4px;
  }
  .note,
  .hint {
    color: var(--tavlo-text-dim);
    font-size: var(--tavlo-font-size-sm);
    line-height: 1.6;
    margin: 8px 0;
  }
  .warn {
    color: var(--tavlo-warn);
    font-size: var(--tavlo-font-size-sm);
    margin: 8px 0;
  }
  .err {
    color: var(--tavlo-error);
    font-size: var(--tavlo-font-size-sm);
    margin: 8px 0;
  }
  .msg {
    color: var(--tavlo-accent-text);
    font-size: var(--tavlo-font-size-sm);
    margin: 8px 0;
  }
  .tag {
    display: inline-block;
    font-size: var(--tavlo-font-size-xs);
    color: var(--tavlo-text-dim);
    border: 1px solid var(--tavlo-border);
    border-radius: 999px;
    padding: 0 7px;
    margin-left: 6px;
    vertical-align: middle;
    white-space: nowrap;
  }
  .tiles {
    display: grid;
    grid-template-columns: repeat(auto-fill, minmax(240px, 1fr));
    gap: 10px;
  }
  .tile {
    background: var(--tavlo-bg-raise);
    border: 1px solid var(--tavlo-border);
    border-radius: var(--tavlo-radius);
    padding: 10px 12px;
    display: flex;
    flex-direction: column;
    gap: 6px;
    min-width: 0;
  }
  .tile .title {
    font-weight: 600;
    overflow: hidden;
    text-overflow: ellipsis;
  }
  .tile .sub {
    color: var(--tavlo-text-faint);
    font-size: var(--tavlo-font-size-xs);
    overflow: hidden;
    text-overflow: ellipsis;
  }
  .tile .actions {
    display: flex;
    gap: 6px;
    margin-top: auto;
  }
  code {
    font-family: var(--tavlo-mono);
    font-size: var(--tavlo-font-size-sm);
  }
  @media (max-width: 560px) {
    .row {
      grid-template-columns: minmax(0, 1fr);
      gap: 6px;
    }
  }
`;

export class SettingsSection extends LitElement {
  static properties = {
    scope: { type: String, reflect: true },
    busy: { state: true },
    msg: { state: true },
  };
  static styles: CSSResultGroup = sectionStyles;

  scope = "default";
  busy = false;
  msg = "";
  readonly store = settings;
  protected readonly confirm = new TwoClickConfirm(() => this.requestUpdate());
  protected readonly subs = new Subscriptions(this).on(settings);

  connectedCallback(): void {
    super.connectedCallback();
    this.attached();
  }

  disconnectedCallback(): void {
    this.confirm.dispose();
    this.detached();
    super.disconnectedCallback();
  }

  // What a section starts and stops with its attachment (loads, refresh timers).
  protected attached(): void {}
  protected detached(): void {}

  t(text: string, values?: MessageValues): string {
    return t(this.scope || "default", text, values);
  }

  fire(name: string, detail?: unknown): void {
    this.dispatchEvent(new CustomEvent(name, { detail, bubbles: true, composed: true }));
  }

  protected saved(): void {
    this.fire("tavlo-saved");
  }

  // The store's last save error, in the warning colour.
  protected saveError(): TemplateResult | typeof nothing {
    return settings.agentSaveErr ? html`<div class="warn">${settings.agentSaveErr}</div>` : nothing;
  }

  // Shown until a configuration arrives: the unsupported hint after a 404 of the agent routes.
  protected loadingHint(noun: string, unsupported = settings.agentApi === "unsupported"): TemplateResult {
    const n = this.t(noun);
    const text =
      unsupported
        ? this.t("当前 vyxh server 版本过旧,不支持管理{noun}(升级 vyxh server 后可用)。", { noun: n })
        : this.t("正在读取{noun}…(长时间无响应请检查上方服务连接)", { noun: n });
    return html`<div class="hint">${text}</div>`;
  }

  protected messageLine(): TemplateResult | typeof nothing {
    return this.msg ? html`<div class="msg">${this.msg}</div>` : nothing;
  }

  // Commits desktop settings: patch the record, save it, then tell the page.
  protected async commitCfg(patch: Partial<DesktopSettings>): Promise<void> {
    settings.patchCfg(patch);
    try {
      await settings.saveCfg(this.scope || "default");
      this.saved();
    } catch (e) {
      this.msg = e instanceof Error ? e.message : String(e);
    }
  }

  // Runs an action that answers an error text or nothing. Success with a message fires
  // "tavlo-saved" and shows it; a failure only shows it.
  protected async act(run: () => Promise<string | undefined>, ok: string, failPrefix: string): Promise<boolean> {
    this.busy = true;
    this.msg = "";
    try {
      const err = await run();
      if (err !== undefined && err !== "") {
        this.msg = failPrefix + err;
        return false;
      }
      this.msg = ok;
      if (ok) this.saved();
      return true;
    } finally {
      this.busy = false;
    }
  }

  // A delete control with two-click confirmation under key.
  protected deleteButton(key: string, action: () => unknown, disabled = false, label = "删除"): TemplateResult {
    const armed = this.confirm.isArmed(key);
    return html`<button
      class=${armed ? "armed" : "danger"}
      ?disabled=${disabled}
      @click=${(e: Event) => {
        e.stopPropagation();
        this.confirm.click(key, () => void action());
      }}
    >
      ${armed ? this.t("确认删除") : this.t(label)}
    </button>`;
  }

  protected row(label: string, control: unknown, extra?: unknown): TemplateResult {
    return html`<div class="row"><label>${label}</label><div class="ctl">${control}${extra ?? nothing}</div></div>`;
  }
}

// `tavlo-user-chip`: who uses the page (the host's `user` setting, else the system's user name in
// the desktop form, else "本地用户"); with a host panel the chip opens it in a pop-up. Page event loop.
import { html, css, nothing, unsafeCSS } from "lit";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { ScopedElement } from "../chat/scoped-element";
import { tokenDeclarations } from "../settings/appearance";
import { hostSetting, subscribeHostSettings } from "../shell/host-settings";
import { Subscriptions } from "../subscriptions";
import { icons } from "../shell/icons";
import * as bridge from "../../host/bridge";
import { sessionViewStyles } from "./styles";

// The system user name, asked once per page in the desktop form.
let systemName: Promise<string> | undefined;
function askSystemName(): Promise<string> {
  systemName ??= bridge.isDesktop() ? bridge.Desktop.UserName().then((n) => n || "", () => "") : Promise.resolve("");
  return systemName;
}

export class TavloUserChip extends ScopedElement {
  static properties = {
    ...ScopedElement.properties,
    open: { state: true },
    systemName: { state: true },
  };

  static styles = [
    sessionViewStyles,
    css`
      :host {
        ${unsafeCSS(tokenDeclarations())}
        display: block;
        height: auto;
        position: relative;
      }
      .chip {
        display: flex;
        align-items: center;
        gap: 8px;
        width: 100%;
        min-height: 30px;
        padding: 0 6px;
        border-radius: var(--tavlo-radius-sm);
        box-sizing: border-box;
        text-align: left;
      }
      .chip.content {
        width: auto;
        max-width: 100%;
      }
      .chip.live:hover {
        background: var(--tavlo-bg-hover);
      }
      .chip:not(.live) {
        cursor: default;
      }
      .avatar {
        flex: none;
        display: inline-flex;
        align-items: center;
        justify-content: center;
        width: 22px;
        height: 22px;
        border-radius: 50%;
        background: var(--tavlo-accent-soft);
        color: var(--tavlo-accent-text);
      }
      .avatar svg {
        width: 14px;
        height: 14px;
      }
      .name {
        flex: 1;
        min-width: 0;
        overflow: hidden;
        text-overflow: ellipsis;
        white-space: nowrap;
      }
      .chev svg {
        width: 12px;
        height: 12px;
        transform: rotate(180deg);
      }
      .pop {
        position: absolute;
        left: 0;
        bottom: calc(100% + 6px);
        min-width: 220px;
        z-index: 10;
        background: var(--tavlo-bg-raise);
        border: 1px solid var(--tavlo-border);
        border-radius: var(--tavlo-radius);
        box-shadow: var(--tavlo-shadow);
        padding: 8px;
      }
    `,
  ];

  open = false;
  systemName = "";
  private panel?: Element;
  protected readonly subs = new Subscriptions(this)
    .on(subscribeHostSettings, (scope, key) => {
      if (key !== "user" || scope !== (this.scope || "default")) return;
      this.panel = undefined;
      this.open = false;
      this.requestUpdate();
    })
    .listen(
      document,
      "pointerdown",
      (e) => {
        if (this.open && !e.composedPath().includes(this)) this.open = false;
      },
      true,
    )
    .listen(
      document,
      "keydown",
      (e) => {
        if (this.open && (e as KeyboardEvent).key === "Escape") this.open = false;
      },
      true,
    );

  connectedCallback(): void {
    super.connectedCallback();
    void askSystemName().then((n) => (this.systemName = n));
  }

  private toggle(): void {
    const user = hostSetting(this.scope || "default", "user");
    if (!user?.panel) return;
    if (!this.panel) this.panel = user.panel({ scope: this.scope || "default", store: this.store, desktop: bridge.isDesktop() });
    this.open = !this.open;
  }

  render() {
    const user = hostSetting(this.scope || "default", "user");
    const name = user?.name || this.systemName || this.t("本地用户");
    const tip = user?.detail ? `${name}（${user.detail}）` : name;
    const live = !!user?.panel;
    return html`<button class="chip ${live ? "live" : ""} ${user?.hit === "content" ? "content" : ""}" title=${tip} @click=${() => this.toggle()}>
        <span class="avatar">${unsafeHTML(icons.user)}</span>
        <span class="name">${name}</span>
        ${live && user?.chevron !== false ? html`<span class="chev">${unsafeHTML(icons.chevronDown)}</span>` : nothing}
      </button>
      ${this.open && this.panel ? html`<div class="pop">${this.panel}</div>` : nothing}`;
  }
}

if (!customElements.get("tavlo-user-chip")) customElements.define("tavlo-user-chip", TavloUserChip);

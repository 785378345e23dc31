// `tavlo-settings-nav`: the settings section list of the left column. Sections come from
// `registry.settings` (without the group "智能体" when the scope's host setting says agentGroup
// false), grouped by their group in order of first appearance; "返回工作区" leaves the settings.
// When the current section is not visible the first visible one is chosen.

import { css, html, nothing } from "lit";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { ScopedElement } from "../chat/scoped-element";
import { registry, type DefContext, type SettingsDef } from "../shell/registry";
import { hostSetting, subscribeHostSettings } from "../shell/host-settings";
import { Subscriptions } from "../subscriptions";
import { buttonReset } from "../shared-styles";
import { isDesktop } from "../../host/bridge";
import { icons } from "./icons";
import { columnHostStyles } from "./section";

export const AGENT_GROUP = "智能体";
export const OTHER_GROUP = "扩展";

// The sections the settings pages offer in a scope, in order.
export function visibleSections(ctx: DefContext): SettingsDef[] {
  const hideAgent = hostSetting(ctx.scope, "settings")?.agentGroup === false;
  return registry.settings.visible(ctx).filter((d) => !(hideAgent && d.group === AGENT_GROUP));
}

export function settingsContext(el: ScopedElement): DefContext {
  return { scope: el.scope || "default", store: el.store, sessionId: el.store?.activeSessionId, desktop: isDesktop() };
}

export class TavloSettingsNav extends ScopedElement {
  static properties = {
    ...ScopedElement.properties,
    section: { type: String },
    noConnection: { type: Boolean, attribute: "no-connection" },
  };

  static styles = [
    columnHostStyles,
    buttonReset,
    css`
      .list {
        flex: 1;
        overflow-y: auto;
        padding: 4px 8px;
      }
      .back,
      .item {
        display: flex;
        align-items: center;
        gap: 8px;
        width: 100%;
        padding: 7px 10px;
        border-radius: var(--tavlo-radius-sm);
        text-align: left;
      }
      .back {
        color: var(--tavlo-text-dim);
        margin-bottom: 6px;
      }
      .back:hover,
      .item:hover {
        background: var(--tavlo-bg-hover);
        color: var(--tavlo-text);
      }
      .item.current {
        background: var(--tavlo-bg-active);
        color: var(--tavlo-accent-text);
      }
      .ic {
        display: inline-flex;
        width: 16px;
        justify-content: center;
      }
      .group {
        color: var(--tavlo-text-faint);
        font-size: var(--tavlo-font-size-xs);
        padding: 12px 10px 4px;
      }
      .footer {
        border-top: 1px solid var(--tavlo-border-soft);
        padding: 6px 8px;
      }
    `,
  ];

  section = "appearance";
  noConnection = false;
  protected readonly subs = new Subscriptions(this)
    .on(registry.settings)
    .on(subscribeHostSettings, (scope, key) => {
      if (key === "settings" && scope === (this.scope || "default")) this.requestUpdate();
    });

  render() {
    const sections = visibleSections(settingsContext(this));
    const groups = new Map<string, SettingsDef[]>();
    for (const d of sections) {
      const g = d.group || OTHER_GROUP;
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g)!.push(d);
    }
    return html`<div class="list">
        <button class="back" @click=${() => this.fire("tavlo-close-settings")}>
          <span class="ic">${unsafeHTML(icons.back)}</span>${this.t("返回工作区")}
        </button>
        ${[...groups].map(
          ([g, defs]) => html`<div class="group">${this.t(g)}</div>
            ${defs.map(
              (d) => html`<button
                class="item ${d.id === this.section ? "current" : ""}"
                data-section=${d.id}
                @click=${() => this.fire("tavlo-settings-section", d.id)}
              >
                <span class="ic">${unsafeHTML(d.icon ?? icons.section)}</span>${this.t(d.label ?? d.id)}
              </button>`,
            )}`,
        )}
      </div>
      ${this.noConnection ? nothing : html`<div class="footer"><tavlo-user-chip scope=${this.scope}></tavlo-user-chip></div>`}`;
  }

  protected updated(): void {
    const sections = visibleSections(settingsContext(this));
    if (sections.length > 0 && !sections.some((d) => d.id === this.section)) this.fire("tavlo-settings-section", sections[0].id);
  }
}

if (!customElements.get("tavlo-settings-nav")) customElements.define("tavlo-settings-nav", TavloSettingsNav);

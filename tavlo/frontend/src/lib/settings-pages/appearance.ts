// `tavlo-settings-appearance`: theme, accent colour and interface font size, kept in browser
// storage by the settings store and applied at once.

import { html, nothing } from "lit";
import { SettingsSection } from "./section";
import { NAMED_ACCENTS } from "../settings/appearance";

export const FONT_MIN = 11;
export const FONT_MAX = 20;
const CUSTOM_START = "#4c8dff";

// A font size stepped by delta within 11-20, rounded to a half pixel.
export function stepFontSize(size: number, delta: number): number {
  return Math.min(FONT_MAX, Math.max(FONT_MIN, Math.round((size + delta) * 2) / 2));
}

// A typed font size, or nothing when it is not a number within 11-20.
export function typedFontSize(text: string): number | undefined {
  const v = Number(text);
  if (text.trim() === "" || !Number.isFinite(v) || v < FONT_MIN || v > FONT_MAX) return undefined;
  return Math.round(v * 2) / 2;
}

export class TavloSettingsAppearance extends SettingsSection {
  render() {
    const a = this.store.appearance;
    const named = NAMED_ACCENTS.some((n) => n.name === a.accent);
    const custom = /^#?[0-9a-f]{6}$/i.test(a.accent) ? "#" + a.accent.replace(/^#/, "").toLowerCase() : CUSTOM_START;
    const themes: Array<[typeof a.theme, string]> = [
      ["dark", "深色"],
      ["light", "浅色"],
      ["system", "跟随系统"],
    ];
    return html`<h3>${this.t("外观")}</h3>
      <div class="card">
        ${this.row(
          this.t("主题"),
          html`<span class="seg"
            >${themes.map(
              ([v, label]) =>
                html`<button class=${a.theme === v ? "on" : ""} data-theme=${v} @click=${() => this.store.setAppearance({ theme: v })}>
                  ${this.t(label)}
                </button>`,
            )}</span
          >`,
          a.theme === "system"
            ? html`<div class="hint" style="flex-basis:100%">
                ${this.t("当前为{state},系统切换深浅色时自动跟随。", { state: this.t(this.store.effectiveTheme === "light" ? "浅色" : "深色") })}
              </div>`
            : nothing,
        )}
        ${this.row(
          this.t("强调色"),
          html`${NAMED_ACCENTS.map(
              (n) => html`<button
                class="swatch ${a.accent === n.name ? "on" : ""}"
                data-accent=${n.name}
                title=${this.t(n.label)}
                style="width:22px;height:22px;padding:0;border-radius:50%;background:${n.accent};border:2px solid ${a.accent === n.name
                  ? "var(--tavlo-text)"
                  : "transparent"}"
                @click=${() => this.store.setAppearance({ accent: n.name })}
              ></button>`,
            )}
            <input
              type="color"
              title=${this.t("自定义颜色")}
              .value=${custom}
              style="width:30px;height:24px;padding:0;border-radius:6px;border:2px solid ${named ? "transparent" : "var(--tavlo-text)"};background:none"
              @input=${(e: Event) => this.store.setAppearance({ accent: (e.target as HTMLInputElement).value })}
            />`,
        )}
        ${this.row(
          this.t("界面字号"),
          html`<button class="minus" @click=${() => this.store.setAppearance({ fontSize: stepFontSize(a.fontSize, -0.5) })}>−</button>
            <input
              type="number"
              class="font-size"
              min=${FONT_MIN}
              max=${FONT_MAX}
              step="0.5"
              style="width:70px;flex:none"
              .value=${String(a.fontSize)}
              @change=${(e: Event) => {
                const input = e.target as HTMLInputElement;
                const v = typedFontSize(input.value);
                if (v === undefined) input.value = String(this.store.appearance.fontSize);
                else this.store.setAppearance({ fontSize: v });
              }}
            />
            <button class="plus" @click=${() => this.store.setAppearance({ fontSize: stepFontSize(a.fontSize, 0.5) })}>+</button>
            <span class="hint">px</span>`,
        )}
      </div>
      <p class="note">
        ${this.t("外观设置保存在本机浏览器存储中,即改即生效;嵌入本界面的宿主页面可以覆盖以 --tavlo- 开头的主题变量。")}
      </p>`;
  }
}

if (!customElements.get("tavlo-settings-appearance")) customElements.define("tavlo-settings-appearance", TavloSettingsAppearance);

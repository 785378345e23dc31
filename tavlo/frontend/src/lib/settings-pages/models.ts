// `tavlo-settings-models` (wide): the harness's model providers. A provider list (drag a row onto
// another to reorder, "添加供应商") beside the chosen provider's detail (name, protocol type, base
// URL, key, the model list with the default model and "自动检测"). Every edit saves the whole
// configuration through the settings store.

import { html, nothing, css } from "lit";
import { repeat } from "lit/directives/repeat.js";
import { SettingsSection, sectionStyles } from "./section";
import type { Provider } from "../settings/store";

// The first free name of base, base-2, base-3, … among taken.
export function freeName(base: string, taken: string[]): string {
  const names = new Set(taken);
  if (!names.has(base)) return base;
  for (let i = 2; ; i++) if (!names.has(`${base}-${i}`)) return `${base}-${i}`;
}

export class TavloSettingsModels extends SettingsSection {
  static properties = { ...SettingsSection.properties, selected: { state: true }, dragging: { state: true } };
  static styles = [
    sectionStyles,
    css`
      .cols {
        display: grid;
        grid-template-columns: 230px minmax(0, 1fr);
        gap: 14px;
        align-items: start;
      }
      .plist {
        background: var(--tavlo-bg-raise);
        border: 1px solid var(--tavlo-border);
        border-radius: var(--tavlo-radius);
        padding: 6px;
      }
      .prow {
        display: flex;
        align-items: center;
        gap: 6px;
        padding: 7px 8px;
        border-radius: var(--tavlo-radius-sm);
        cursor: pointer;
        border: 1px solid transparent;
      }
      .prow:hover {
        background: var(--tavlo-bg-hover);
      }
      .prow.sel {
        background: var(--tavlo-bg-active);
      }
      .prow.over {
        border-color: var(--tavlo-accent);
      }
      .prow .name {
        flex: 1;
        overflow: hidden;
        text-overflow: ellipsis;
        white-space: nowrap;
      }
      .count {
        color: var(--tavlo-text-faint);
        font-size: var(--tavlo-font-size-xs);
      }
      .add {
        width: 100%;
        margin-top: 6px;
      }
      .detail {
        background: var(--tavlo-bg-raise);
        border: 1px solid var(--tavlo-border);
        border-radius: var(--tavlo-radius);
        padding: 12px 14px;
        min-width: 0;
      }
      .dhead {
        display: flex;
        align-items: center;
        gap: 6px;
        margin-bottom: 6px;
      }
      .dhead .name {
        font-weight: 600;
        font-size: calc(var(--tavlo-font-size) + 1px);
      }
      .dhead .sp {
        flex: 1;
      }
      .mrow {
        display: flex;
        gap: 6px;
        margin: 5px 0;
      }
      .mrow input {
        flex: 1;
        font-family: var(--tavlo-mono);
      }
      .mrow .tag.default {
        align-self: center;
        white-space: nowrap;
      }
      .set-default {
        white-space: nowrap;
      }
      @media (max-width: 560px) {
        .cols {
          grid-template-columns: minmax(0, 1fr);
        }
      }
      /* The same in a narrow work card (the docks open at the least window size). */
      :host {
        container-type: inline-size;
      }
      @container (max-width: 520px) {
        .cols {
          grid-template-columns: minmax(0, 1fr);
        }
      }
    `,
  ];

  selected = "";
  dragging = "";
  private over = "";

  protected attached(): void {
    void this.store.loadModelCfg();
  }

  private get readOnly(): boolean {
    return this.store.modelCfg?.writable === false;
  }

  render() {
    const cfg = this.store.modelCfg;
    if (!cfg) return html`<h3>${this.t("模型")}</h3>${this.loadingHint("模型配置")}`;
    const providers = cfg.providers;
    if (!providers.some((p) => p.name === this.selected)) this.selected = providers[0]?.name ?? "";
    const current = providers.find((p) => p.name === this.selected);
    return html`<h3>${this.t("模型")}</h3>
      ${this.saveError()}
      <div class="cols">
        <div class="plist">
          ${providers.length === 0 && this.readOnly ? html`<div class="hint">${this.t("还没有供应商。")}</div>` : nothing}
          ${repeat(providers, (p) => p.name, (p) => this.providerRow(p))}
          ${this.readOnly ? nothing : html`<button class="add" @click=${() => this.addProvider()}>${this.t("添加供应商")}</button>`}
        </div>
        <div class="detail">${current ? this.detail(current) : html`<div class="hint">${this.t("还没有供应商。")}</div>`}</div>
      </div>
      ${this.messageLine()}
      <p class="note">
        ${this.t("配置保存在 {path};保存后新建的会话立即使用新配置。API Key 不回显,留空即保留原值。", { path: cfg.path ?? "settings.json" })}
      </p>`;
  }

  private providerRow(p: Provider) {
    const n = p.models?.length ?? 0;
    return html`<div
      class="prow ${p.name === this.selected ? "sel" : ""} ${this.over === p.name && this.dragging && this.dragging !== p.name ? "over" : ""}"
      data-provider=${p.name}
      draggable=${this.readOnly ? "false" : "true"}
      @click=${() => {
        this.selected = p.name;
        this.msg = "";
      }}
      @dragstart=${(e: DragEvent) => {
        this.dragging = p.name;
        e.dataTransfer?.setData("text/plain", p.name);
      }}
      @dragend=${() => {
        this.dragging = "";
        this.over = "";
      }}
      @dragover=${(e: DragEvent) => {
        if (!this.dragging) return;
        e.preventDefault();
        if (this.over !== p.name) {
          this.over = p.name;
          this.requestUpdate();
        }
      }}
      @drop=${(e: DragEvent) => {
        e.preventDefault();
        const from = this.dragging;
        this.dragging = "";
        this.over = "";
        if (from && from !== p.name) void this.store.moveProvider(from, p.name);
      }}
    >
      <span class="name">${p.name}</span>${p.managed ? html`<span class="tag">${this.t("托管")}</span>` : nothing}
      <span class="count">${n > 0 ? n : "—"}</span>
    </div>`;
  }

  private addProvider(): void {
    const name = freeName("new-provider", (this.store.modelCfg?.providers ?? []).map((p) => p.name));
    this.selected = name;
    void this.store.addProvider({ name, type: "", baseUrl: "", apiKey: "", models: [] });
  }

  private detail(p: Provider) {
    const models = p.models ?? [];
    const ro = this.readOnly;
    const head = html`<div class="dhead">
      <span class="name">${p.name}</span>
      <span class="tag">${p.type ? p.type : this.t("默认")}</span>
      <span class="tag">${this.t("{n} 个模型", { n: models.length })}</span>
      <span class="sp"></span>
      ${p.managed || ro ? nothing : this.deleteButton("provider:" + p.name, () => this.store.removeProvider(p.name))}
    </div>`;
    if (p.managed) {
      return html`${head}
        <p class="note">${this.t("托管供应商由桌面端维护,此处只读。")}</p>
        ${models.map((m) => html`<div class="mrow"><input .value=${m} disabled /></div>`)}`;
    }
    return html`${head}
      ${this.row(
        this.t("名称"),
        html`<input
          class="pname"
          .value=${p.name}
          ?disabled=${ro}
          @change=${(e: Event) => {
            const input = e.target as HTMLInputElement;
            const name = input.value.trim();
            if (!name || name === p.name) {
              input.value = p.name;
              return;
            }
            this.selected = name;
            void this.store.renameProvider(p.name, name);
          }}
        />`,
      )}
      ${this.row(
        this.t("协议类型"),
        html`<select ?disabled=${ro} @change=${(e: Event) => void this.store.updateProvider(p.name, { type: (e.target as HTMLSelectElement).value })}>
          <option value="" ?selected=${!p.type}>${this.t("默认(OpenAI 兼容)")}</option>
          <option value="openai" ?selected=${p.type === "openai"}>OpenAI</option>
        </select>`,
      )}
      ${this.row(
        "Base URL",
        html`<input
          class="pbase"
          .value=${p.baseUrl ?? ""}
          placeholder="https://api.example.com/v1"
          ?disabled=${ro}
          @change=${(e: Event) => void this.store.updateProvider(p.name, { baseUrl: (e.target as HTMLInputElement).value.trim() })}
        />`,
      )}
      ${this.row(
        "API Key",
        html`<input
          type="password"
          class="pkey"
          .value=${p.apiKey ?? ""}
          placeholder=${p.hasKey ? this.t("已设置(留空保留,输入更换)") : this.t("本地服务(如 Ollama)可留空")}
          ?disabled=${ro}
          @change=${(e: Event) => void this.store.updateProvider(p.name, { apiKey: (e.target as HTMLInputElement).value.trim() })}
        />`,
      )}
      <h3>${this.t("模型")}</h3>
      ${models.map(
        (m, i) => html`<div class="mrow">
          <input
            class="model"
            .value=${m}
            ?disabled=${ro}
            @change=${(e: Event) => {
              const input = e.target as HTMLInputElement;
              const v = input.value.trim();
              if (!v || models.some((x, j) => j !== i && x === v)) {
                input.value = m;
                return;
              }
              void this.store.updateProvider(p.name, { models: models.map((x, j) => (j === i ? v : x)) });
            }}
          />
          ${this.defaultMark(`${p.name}/${m}`)}
          ${ro ? nothing : html`<button title=${this.t("删除")} @click=${() => void this.store.updateProvider(p.name, { models: models.filter((_, j) => j !== i) })}>×</button>`}
        </div>`,
      )}
      ${ro
        ? nothing
        : html`<div class="mrow">
            <input
              class="add-model"
              placeholder=${this.t("添加模型,如 gpt-4o")}
              @keydown=${(e: KeyboardEvent) => {
                if (e.key !== "Enter" || e.isComposing) return;
                const input = e.target as HTMLInputElement;
                const v = input.value.trim();
                if (!v) return;
                input.value = "";
                if (!models.includes(v)) void this.store.updateProvider(p.name, { models: [...models, v] });
              }}
            />
            <span class="hint">${this.t("回车添加")}</span>
          </div>
          <div class="mrow">
            <button class="detect" ?disabled=${this.busy} @click=${() => this.detect(p.name)}>
              ${this.busy ? this.t("检测中…") : this.t("自动检测")}
            </button>
          </div>`}`;
  }

  // The default model (the harness's "default", used while no model is picked): a mark on its row,
  // a button on the others.
  private defaultMark(full: string) {
    const current = (this.store.modelCfg?.default ?? "").trim();
    if (current === full) return html`<span class="tag default">${this.t("默认模型")}</span>`;
    if (this.readOnly) return nothing;
    return html`<button class="set-default" @click=${() => void this.store.updateVyxhSettings({ default: full })}>${this.t("设为默认")}</button>`;
  }

  private async detect(name: string): Promise<void> {
    this.busy = true;
    this.msg = "";
    try {
      const n = await this.store.detectProviderModels(name);
      if (n < 0) {
        this.msg = this.t("检测失败:请检查 Base URL 与 API Key 后重试");
        return;
      }
      this.msg = this.t("检测到 {n} 个模型,已合并进列表", { n });
      this.saved();
    } finally {
      this.busy = false;
    }
  }
}

if (!customElements.get("tavlo-settings-models")) customElements.define("tavlo-settings-models", TavloSettingsModels);

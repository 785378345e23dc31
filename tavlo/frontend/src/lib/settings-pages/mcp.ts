// `tavlo-settings-mcp`: remote MCP endpoints in the harness's plugins list. In discovery mode the
// list must first become explicit; then every entry with a URL (or without a command) is an
// endpoint card with its name, time-out, URL and bearer token.

import { html, nothing } from "lit";
import { SettingsSection } from "./section";
import { freeName } from "./models";
import type { Plugin } from "../settings/store";

export class TavloSettingsMcp extends SettingsSection {
  protected attached(): void {
    void this.store.loadPluginsCfg();
  }

  render() {
    const c = this.store.pluginsCfg;
    if (!c) return html`<h3>MCP</h3>${this.loadingHint("MCP 配置")}`;
    const ro = c.writable === false;
    if (!c.explicit) {
      return html`<h3>${this.t("远程 MCP 端点")}</h3>
        ${this.saveError()}
        <p class="note">${this.t("当前为自动发现模式:只加载本地插件目录中的插件。要添加远程 MCP 端点,请先切换为显式列表(已发现的插件会一并写入)。")}</p>
        <button class="explicit" ?disabled=${ro} @click=${() => void this.store.makePluginsExplicit()}>${this.t("切换为显式列表")}</button>`;
    }
    const endpoints = c.plugins.filter((p) => !!p.url || p.command.length === 0);
    return html`<h3>${this.t("远程 MCP 端点")}</h3>
      ${this.saveError()} ${endpoints.map((p) => this.card(p, ro))}
      ${ro
        ? nothing
        : html`<button
            class="add-mcp"
            @click=${() => {
              const name = freeName("new-mcp", c.plugins.map((p) => p.name));
              void this.store.addPlugin({ name, command: [], url: "", token: "", timeout: 0 });
            }}
          >
            ${this.t("添加 MCP 端点")}
          </button>`}
      ${this.messageLine()}
      <p class="note">
        ${this.t("端点写入 vyxh 设置的 plugins 数组,对新建的会话生效;桌面本地托管模式下在自动重启 vyxh server 之后生效。")}
      </p>`;
  }

  private card(p: Plugin, ro: boolean) {
    const taken = (this.store.pluginsCfg?.plugins ?? []).map((x) => x.name);
    return html`<div class="card" data-mcp=${p.name} style="margin-bottom:10px">
      <div class="row" style="grid-template-columns:1fr auto">
        <strong>${p.name}<span class="tag">${this.t("远程")}</span></strong>
        ${ro ? nothing : this.deleteButton("mcp:" + p.name, () => this.store.removePlugin(p.name))}
      </div>
      ${this.row(
        this.t("名称"),
        html`<input
          data-field="name"
          .value=${p.name}
          ?disabled=${ro}
          @change=${(e: Event) => {
            const input = e.target as HTMLInputElement;
            const name = input.value.trim();
            if (!name || name === p.name || taken.includes(name)) {
              input.value = p.name;
              return;
            }
            this.msg = p.hasToken || p.token ? this.t("已改名为 {name}:出于安全 token 不回显,请重新填写它的 Bearer Token 并回车保存。", { name }) : "";
            void this.store.renamePlugin(p.name, name);
          }}
        />`,
      )}
      ${this.row(
        this.t("超时(秒,0=默认)"),
        html`<input
          type="number"
          min="0"
          data-field="timeout"
          .value=${String(p.timeout ?? 0)}
          ?disabled=${ro}
          @change=${(e: Event) => {
            const v = Math.max(0, Number((e.target as HTMLInputElement).value) || 0);
            void this.store.updatePlugin(p.name, { timeout: v });
          }}
        />`,
      )}
      ${this.row(
        this.t("URL(Streamable HTTP 端点)"),
        html`<input
          data-field="url"
          .value=${p.url ?? ""}
          placeholder="https://example.com/mcp"
          ?disabled=${ro}
          @change=${(e: Event) => void this.store.updatePlugin(p.name, { url: (e.target as HTMLInputElement).value.trim() })}
        />`,
      )}
      ${this.row(
        "Bearer Token",
        html`<input
          type="password"
          data-field="token"
          .value=${p.token ?? ""}
          placeholder=${p.hasToken ? this.t("已设置(留空保留,输入更换)") : ""}
          ?disabled=${ro}
          @change=${(e: Event) => void this.store.updatePlugin(p.name, { token: (e.target as HTMLInputElement).value })}
        />`,
      )}
    </div>`;
  }
}

if (!customElements.get("tavlo-settings-mcp")) customElements.define("tavlo-settings-mcp", TavloSettingsMcp);

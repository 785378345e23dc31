// `tavlo-settings-plugins`: the installed plugins (discovered files and configured command
// plugins) with enable, disable and delete, and the download server's plugins to install (desktop
// with the managed server only).

import { html, nothing } from "lit";
import { SettingsSection } from "./section";

const BUILT_IN: Record<string, string> = { "vyx-browser": "浏览器", "vyx-computer": "电脑操作", "tavlo-console": "界面控制" };
const bare = (file: string) => file.replace(/\.exe$/, "");

export class TavloSettingsPlugins extends SettingsSection {
  static properties = { ...SettingsSection.properties, installing: { state: true } };
  installing = "";

  protected attached(): void {
    void this.store.loadPluginsCfg();
    void this.store.loadRemotePlugins();
  }

  // Discovered files (without ".exe") and configured command plugins, sorted.
  private installed(): string[] {
    const c = this.store.pluginsCfg;
    if (!c) return [];
    const names = new Set<string>((c.discovered ?? []).map(bare));
    for (const p of c.plugins) if (!p.url) names.add(p.name);
    return [...names].sort();
  }

  render() {
    const c = this.store.pluginsCfg;
    if (!c) return html`<h3>${this.t("插件")}</h3>${this.loadingHint("插件配置")}`;
    const ro = c.writable === false;
    const names = this.installed();
    return html`<h3>${this.t("已安装")}</h3>
      ${this.saveError()}
      ${names.length === 0
        ? html`<div class="hint">${this.t("还没有安装插件。")}</div>`
        : html`<div class="tiles">${names.map((n) => this.tile(n, ro))}</div>`}
      <h3>${this.t("在线安装")}</h3>
      ${this.online(names)} ${this.messageLine()}
      <p class="note">
        ${this.t("插件安装在 {dir};在线安装与删除后会自动重启 vyxh server 以加载改动。", { dir: c.dir ?? "~/.vyx/plugins" })}
      </p>`;
  }

  private tile(name: string, ro: boolean) {
    const on = this.store.pluginEnabled(name);
    const builtIn = name in BUILT_IN;
    return html`<div class="tile" data-plugin=${name}>
      <div class="title">
        ${builtIn ? this.t(BUILT_IN[name]) : name}${on ? nothing : html`<span class="tag">${this.t("已禁用")}</span>`}${builtIn
          ? html`<span class="tag">${this.t("内置")}</span>`
          : nothing}
      </div>
      <div class="sub">${name}</div>
      ${ro
        ? nothing
        : html`<div class="actions">
            <button class="toggle" @click=${() => void this.store.setPluginEnabled(name, !on)}>${on ? this.t("禁用") : this.t("启用")}</button>
            ${builtIn
              ? nothing
              : this.deleteButton("plugin:" + name, () =>
                  this.act(() => this.store.removePluginOnline(name), this.t("已删除 {name}", { name }), this.t("删除失败:")),
                )}
          </div>`}
    </div>`;
  }

  private online(installed: string[]) {
    if (!this.store.canInstallOnline) return html`<div class="hint">${this.store.onlineInstallHint}</div>`;
    const remote = this.store.remotePlugins;
    if (!remote) return html`<div class="hint">${this.t("正在查询官方下载服务器…")}</div>`;
    const have = new Set(installed.map((n) => n.toLowerCase()));
    const files = remote.files.filter((f) => !have.has(bare(f).toLowerCase()));
    if (files.length === 0) return html`<div class="hint">${this.t("官方下载服务器上暂无其他可安装插件。")}</div>`;
    return html`<div class="tiles">
      ${files.map(
        (f) => html`<div class="tile" data-remote=${f}>
          <div class="title">${bare(f)}</div>
          <div class="sub">${remote.version}</div>
          <div class="actions">
            <button class="primary install" ?disabled=${this.busy} @click=${() => this.install(f)}>
              ${this.installing === f ? this.t("安装中…") : this.t("安装")}
            </button>
          </div>
        </div>`,
      )}
    </div>`;
  }

  private async install(file: string): Promise<void> {
    this.installing = file;
    try {
      await this.act(() => this.store.installPlugin(file), this.t("已安装 {file}", { file }), this.t("安装失败:"));
    } finally {
      this.installing = "";
    }
  }
}

if (!customElements.get("tavlo-settings-plugins")) customElements.define("tavlo-settings-plugins", TavloSettingsPlugins);

// `tavlo-settings-skills`: the installed skills (search, enable, disable, delete, and an editor of
// a skill's text; the built-in "tavlo-auto" only viewed), and skills to install from the download
// server or from a URL (desktop with the managed server only).

import { html, nothing } from "lit";
import { SettingsSection } from "./section";
import { BUILTIN_SKILL, type Skill } from "../settings/store";

export class TavloSettingsSkills extends SettingsSection {
  static properties = {
    ...SettingsSection.properties,
    query: { state: true },
    editing: { state: true },
    content: { state: true },
    urlName: { state: true },
    url: { state: true },
  };
  query = "";
  editing = "";
  content = "";
  urlName = "";
  url = "";

  protected attached(): void {
    void this.store.loadSkillsCfg();
    void this.store.loadRemoteSkills();
  }

  render() {
    const c = this.store.skillsCfg;
    if (!c) return html`<h3>${this.t("技能")}</h3>${this.loadingHint("技能列表")}`;
    const ro = c.writable === false;
    const q = this.query.trim().toLowerCase();
    const shown = c.skills.filter((s) => !q || s.name.toLowerCase().includes(q) || (s.description ?? "").toLowerCase().includes(q));
    return html`<h3>${this.t("已安装")}</h3>
      <div class="ctl" style="margin-bottom:10px">
        <input class="search" .value=${this.query} placeholder=${this.t("搜索已安装技能…")} @input=${(e: Event) => (this.query = (e.target as HTMLInputElement).value)} />
      </div>
      ${shown.length === 0
        ? html`<div class="hint">${q ? this.t("没有匹配的技能。") : this.t("还没有技能。")}</div>`
        : html`<div class="tiles">${shown.map((s) => this.tile(s, ro))}</div>`}
      ${this.messageLine()} ${this.editor(ro)}
      <h3>${this.t("在线安装")}</h3>
      ${this.online(c.skills, ro)}
      <p class="note">${this.t("技能保存在 {path}。", { path: c.path ?? "~/.vyx/skills" })}</p>`;
  }

  private tile(s: Skill, ro: boolean) {
    const builtIn = s.name === BUILTIN_SKILL;
    return html`<div class="tile" data-skill=${s.name}>
      <div class="title">
        <a href="#" class="open" title=${builtIn ? this.t("点击查看") : this.t("点击编辑")} style="color:inherit" @click=${(e: Event) => this.open(e, s.name)}>${s.name}</a>
        ${s.disabled ? html`<span class="tag">${this.t("已禁用")}</span>` : nothing} ${builtIn ? html`<span class="tag">${this.t("内置")}</span>` : nothing}
      </div>
      <div class="sub">${s.description || "—"}</div>
      ${ro
        ? nothing
        : html`<div class="actions">
            <button class="toggle" ?disabled=${this.busy} @click=${() => this.toggle(s)}>${s.disabled ? this.t("启用") : this.t("禁用")}</button>
            ${builtIn
              ? nothing
              : this.deleteButton("skill:" + s.name, async () => {
                  const ok = await this.act(() => this.store.removeSkill(s.name), this.t("已删除技能 {name}", { name: s.name }), this.t("删除失败:"));
                  if (ok && this.editing === s.name) this.editing = "";
                })}
          </div>`}
    </div>`;
  }

  private toggle(s: Skill): void {
    const enable = !!s.disabled;
    void this.act(
      () => this.store.toggleSkillEnabled(s.name, enable),
      this.t(enable ? "已启用技能 {name}" : "已禁用技能 {name}", { name: s.name }),
      this.t("操作失败:"),
    );
  }

  private async open(e: Event, name: string): Promise<void> {
    e.preventDefault();
    if (this.editing === name) {
      this.editing = "";
      return;
    }
    this.editing = name;
    this.content = "";
    const text = await this.store.readSkill(name);
    if (this.editing === name) this.content = text ?? "";
  }

  private editor(ro: boolean) {
    if (!this.editing) return nothing;
    const name = this.editing;
    const builtIn = name === BUILTIN_SKILL;
    return html`<div class="card editor" style="padding:12px 14px;margin-top:12px">
      <div style="font-weight:600;margin-bottom:8px">
        ${builtIn ? this.t("查看") : this.t("编辑")} ${name}${builtIn ? this.t("(内置,只读)") : ""}
      </div>
      <textarea
        rows="16"
        style="width:100%;font-family:var(--tavlo-mono)"
        ?readonly=${builtIn}
        .value=${this.content}
        @input=${(e: Event) => (this.content = (e.target as HTMLTextAreaElement).value)}
      ></textarea>
      <div class="ctl" style="justify-content:flex-end;margin-top:8px">
        <button class="close" @click=${() => (this.editing = "")}>${this.t("关闭")}</button>
        <button
          class="primary save"
          ?disabled=${ro || builtIn || this.busy}
          @click=${() => void this.act(() => this.store.writeSkill(name, this.content), this.t("已保存"), this.t("保存失败:"))}
        >
          ${this.t("保存")}
        </button>
      </div>
    </div>`;
  }

  private online(installed: Skill[], ro: boolean) {
    if (!this.store.canInstallOnline) return html`<div class="hint">${this.store.onlineInstallHint}</div>`;
    const remote = this.store.remoteSkills;
    const have = new Set(installed.map((s) => s.name.toLowerCase()));
    const names = (remote?.files ?? [])
      .filter((f) => f.endsWith(".md"))
      .map((f) => f.slice(0, -3))
      .filter((n) => !have.has(n.toLowerCase()));
    return html`${!remote
        ? html`<div class="hint">${this.t("正在查询官方下载服务器…")}</div>`
        : names.length === 0
          ? html`<div class="hint">${this.t("官方服务器上暂无其他可安装技能。")}</div>`
          : html`<div class="tiles">
              ${names.map(
                (n) => html`<div class="tile" data-remote=${n}>
                  <div class="title">${n}</div>
                  <div class="sub">${this.t("官方技能")}</div>
                  <div class="actions">
                    <button
                      class="primary install"
                      ?disabled=${this.busy}
                      @click=${() => void this.act(() => this.store.installSkillFile(n + ".md"), this.t("已安装技能 {name}", { name: n }), this.t("安装失败:"))}
                    >
                      ${this.t("安装")}
                    </button>
                  </div>
                </div>`,
              )}
            </div>`}
      ${ro
        ? nothing
        : html`<div class="ctl url-install" style="margin-top:10px">
            <input class="url-name" style="flex:0 0 150px" .value=${this.urlName} placeholder=${this.t("技能名")} @input=${(e: Event) => (this.urlName = (e.target as HTMLInputElement).value)} />
            <input
              class="url"
              style="flex:1"
              .value=${this.url}
              placeholder=${this.t("SKILL.md 的在线 URL(https://…/SKILL.md)")}
              @input=${(e: Event) => (this.url = (e.target as HTMLInputElement).value)}
            />
            <button ?disabled=${this.busy} @click=${() => this.installUrl()}>${this.t("URL 安装")}</button>
          </div>`}`;
  }

  private async installUrl(): Promise<void> {
    const name = this.urlName.trim();
    const url = this.url.trim();
    if (!name || !url) {
      this.msg = this.t("请填写技能名与 SKILL.md 的 URL");
      return;
    }
    const ok = await this.act(() => this.store.installSkillFromURL(name, url), this.t("已安装技能 {name}", { name }), this.t("安装失败:"));
    if (ok) {
      this.urlName = "";
      this.url = "";
    }
  }
}

if (!customElements.get("tavlo-settings-skills")) customElements.define("tavlo-settings-skills", TavloSettingsSkills);

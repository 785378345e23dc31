// `tavlo-session-list`: the left column's list of the scope's automation operators, projects and
// their sessions, with the user chip and the settings button below. `flat` is the mobile form: one
// list of all sessions and an action sheet on a long press. The store does the work; this view reads
// its state and calls its operations. Page event loop.
import { html, css, nothing, unsafeCSS, type TemplateResult } from "lit";
import { repeat } from "lit/directives/repeat.js";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { ScopedElement } from "../chat/scoped-element";
import { hostOptions } from "../chat/host";
import { isDraftId } from "../chat/ids";
import { UNGROUPED, type Project, type SessionEntry } from "../chat/session-index";
import { tokenDeclarations } from "../settings/appearance";
import { hostSetting } from "../shell/host-settings";
import { relTime } from "../shell/relative-time";
import { TwoClickConfirm } from "../shell/confirm";
import { icons } from "../shell/icons";
import * as bridge from "../../host/bridge";
import { sessionViewStyles } from "./styles";
import { spinnerStyles, turning } from "../spinner";
import { folderName } from "./format";
import "./user-chip";

const TICK_MS = 60_000;
const PRESS_MS = 450;
const PRESS_SLOP_PX = 10;

const stamp = (e: SessionEntry) => e.updatedAt || e.createdAt || "";
const newestFirst = (a: [string, SessionEntry], b: [string, SessionEntry]) => (stamp(a[1]) < stamp(b[1]) ? 1 : stamp(a[1]) > stamp(b[1]) ? -1 : 0);

interface Press {
  id: string;
  x: number;
  y: number;
  timer: ReturnType<typeof setTimeout>;
}

export class TavloSessionList extends ScopedElement {
  static properties = {
    ...ScopedElement.properties,
    noConnection: { type: Boolean, attribute: "no-connection" },
    flat: { type: Boolean, reflect: true },
    adding: { state: true },
    sheet: { state: true },
    renaming: { state: true },
  };

  static styles = [
    sessionViewStyles,
    spinnerStyles,
    css`
      :host {
        ${unsafeCSS(tokenDeclarations())}
      }
      .scroll {
        flex: 1;
        min-height: 0;
        overflow-y: auto;
        padding: 0 6px 8px;
      }
      .section {
        display: flex;
        align-items: center;
        gap: 2px;
        padding: 10px 6px 4px;
        color: var(--tavlo-text-faint);
        font-size: var(--tavlo-font-size-xs);
        background: var(--tavlo-bg);
      }
      .section.sticky {
        position: sticky;
        top: 0;
        z-index: 1;
      }
      .section .name {
        flex: 1;
      }
      .hint {
        padding: 6px 8px;
        color: var(--tavlo-text-faint);
        font-size: var(--tavlo-font-size-xs);
        line-height: 1.5;
      }
      .add {
        width: calc(100% - 8px);
        margin: 2px 4px 4px;
        box-sizing: border-box;
      }
      .row {
        display: flex;
        align-items: center;
        gap: 6px;
        min-height: 30px;
        padding: 0 6px;
        border-radius: var(--tavlo-radius-sm);
        cursor: pointer;
        user-select: none;
      }
      .row:hover {
        background: var(--tavlo-bg-hover);
      }
      .row.current {
        background: var(--tavlo-bg-active);
      }
      .row .title {
        flex: 1;
        min-width: 0;
        overflow: hidden;
        text-overflow: ellipsis;
        white-space: nowrap;
      }
      .project .title.current {
        color: var(--tavlo-accent-text);
      }
      .project .acts {
        display: none;
        gap: 1px;
      }
      .project:hover .acts,
      .project .acts.armed {
        display: flex;
      }
      .session {
        padding-left: 24px;
      }
      .flat .session {
        padding-left: 8px;
      }
      .mark {
        flex: none;
        width: 12px;
        display: inline-flex;
        justify-content: center;
      }
      .dot {
        width: 7px;
        height: 7px;
        border-radius: 50%;
        background: var(--tavlo-accent);
      }
      .spin {
        width: 9px;
        height: 9px;
        border: 1.5px solid var(--tavlo-text-faint);
        border-top-color: var(--tavlo-accent);
      }
      .slot {
        flex: none;
        display: inline-flex;
        justify-content: flex-end;
        min-width: 36px;
      }
      .time {
        color: var(--tavlo-text-faint);
        font-size: var(--tavlo-font-size-xs);
      }
      .slot .del {
        display: none;
      }
      .session:hover .slot .time,
      .slot.armed .time {
        display: none;
      }
      .session:hover .slot .del,
      .slot.armed .del {
        display: inline-flex;
      }
      @media (hover: none) {
        .slot .time {
          display: none;
        }
        .slot .del {
          display: inline-flex;
        }
      }
      .flat .session .slot .time,
      .flat .session:hover .slot .time {
        display: inline;
      }
      .armed-btn {
        color: var(--tavlo-error);
        font-size: var(--tavlo-font-size-xs);
        width: auto;
        padding: 0 4px;
      }
      .foot {
        flex: none;
        display: flex;
        align-items: center;
        gap: 4px;
        padding: 6px 8px;
        border-top: 1px solid var(--tavlo-border-soft);
      }
      .foot tavlo-user-chip {
        flex: 1;
        min-width: 0;
      }
      .mask {
        position: fixed;
        inset: 0;
        z-index: 20;
        background: rgba(0, 0, 0, 0.4);
        display: flex;
        align-items: flex-end;
        justify-content: center;
      }
      .sheet {
        width: 100%;
        max-width: 420px;
        background: var(--tavlo-bg-raise);
        border-radius: 14px 14px 0 0;
        padding: 12px;
        display: flex;
        flex-direction: column;
        gap: 8px;
        box-sizing: border-box;
      }
      .sheet .sheet-title {
        color: var(--tavlo-text-dim);
        text-align: center;
        overflow: hidden;
        text-overflow: ellipsis;
        white-space: nowrap;
      }
      .sheet button {
        width: 100%;
        height: 40px;
        border-radius: var(--tavlo-radius);
        background: var(--tavlo-bg);
      }
      .sheet .danger {
        color: var(--tavlo-error);
      }
      .sheet .pair {
        display: flex;
        gap: 8px;
      }
    `,
  ];

  noConnection = false;
  flat = false;
  adding: "" | "operator" | "project" = "";
  sheet = "";
  renaming = false;
  private readonly confirm = new TwoClickConfirm(() => this.requestUpdate());
  private tick?: ReturnType<typeof setInterval>;
  private press?: Press;
  private swallowClick = false;

  // While the pointer is over the list, rows keep the places they had when it came in: a session
  // whose turn ends while another streams moves up once the pointer leaves, so that a click never
  // lands on a row that slid under it. Place of each id then; none while the pointer is away.
  private held: Map<string, number> | undefined;
  private readonly hold = () => {
    const ids = Object.entries(this.store?.index.sessions ?? {}).sort(newestFirst).map(([id]) => id);
    this.held = new Map(ids.map((id, at) => [id, at]));
  };
  private readonly release = () => {
    this.held = undefined;
    this.requestUpdate();
  };

  connectedCallback(): void {
    super.connectedCallback();
    this.tick = setInterval(() => this.requestUpdate(), TICK_MS);
    this.addEventListener("pointerenter", this.hold);
    this.addEventListener("pointerleave", this.release);
  }

  disconnectedCallback(): void {
    this.removeEventListener("pointerenter", this.hold);
    this.removeEventListener("pointerleave", this.release);
    this.held = undefined;
    clearInterval(this.tick);
    this.cancelPress();
    this.confirm.dispose();
    super.disconnectedCallback();
  }

  private get desktop(): boolean {
    return bridge.isDesktop();
  }

  // ---- adding operators and projects

  private async commitAdd(e: Event): Promise<void> {
    const input = e.target as HTMLInputElement;
    const kind = this.adding;
    if (!kind) return;
    this.adding = "";
    const name = input.value.trim();
    const store = this.store;
    if (!name || !store) return;
    if (kind === "operator") {
      await store.createOperator(name);
      return;
    }
    const hook = hostSetting(this.scope || "default", "newProject");
    if (!hook) {
      await store.createProject(name);
      return;
    }
    const path = await hook(name);
    if (path) await store.createProject(name, path);
  }

  private addKey(e: KeyboardEvent): void {
    if (e.key === "Enter") (e.target as HTMLInputElement).blur();
    else if (e.key === "Escape") {
      (e.target as HTMLInputElement).value = "";
      (e.target as HTMLInputElement).blur();
    }
  }

  private async newProject(): Promise<void> {
    if (!this.desktop) {
      this.adding = "project";
      return;
    }
    const path = await bridge.Desktop.PickFolder();
    if (path) await this.store?.createProject(folderName(path), path);
  }

  private addInput(placeholder: string): TemplateResult {
    return html`<input
      class="add"
      placeholder=${placeholder}
      @keydown=${(e: KeyboardEvent) => this.addKey(e)}
      @blur=${(e: Event) => void this.commitAdd(e)}
    />`;
  }

  protected updated(): void {
    const input = this.renderRoot.querySelector("input.add") as HTMLInputElement | null;
    if (input && !input.dataset.focused) {
      input.dataset.focused = "1";
      input.focus();
    }
    if (this.renaming) {
      const r = this.renderRoot.querySelector("input.rename") as HTMLInputElement | null;
      if (r && !r.dataset.focused) {
        r.dataset.focused = "1";
        r.focus();
        r.select();
      }
    }
  }

  // ---- rows

  private sessionsOf(projectId: string): Array<[string, SessionEntry]> {
    return this.inPlace(Object.entries(this.store?.index.sessions ?? {}).filter(([, e]) => e.projectId === projectId));
  }

  // Newest first, or in the held places (sessions new since then first).
  private inPlace(rows: Array<[string, SessionEntry]>): Array<[string, SessionEntry]> {
    rows.sort(newestFirst);
    const held = this.held;
    if (held) rows.sort((a, b) => (held.get(a[0]) ?? -1) - (held.get(b[0]) ?? -1));
    return rows;
  }

  private draftRow(): TemplateResult {
    return html`<div class="row session current">
      <span class="mark"></span><span class="title">${this.t("新会话(未发送)")}</span>
    </div>`;
  }

  private sessionRow(id: string, entry: SessionEntry): TemplateResult {
    const store = this.store!;
    const key = "sess:" + id;
    const armed = this.confirm.isArmed(key);
    const title = entry.title || store.sessionTitle(id);
    const mark = store.isRunning(id)
      ? html`<span class="spin" ${turning()}></span>`
      : store.needsAttention(id)
        ? html`<span class="dot"></span>`
        : nothing;
    return html`<div
      class="row session ${store.activeSessionId === id ? "current" : ""}"
      data-id=${id}
      @click=${() => this.open(id)}
      @pointerdown=${(e: PointerEvent) => this.pressStart(e, id)}
      @pointermove=${(e: PointerEvent) => this.pressMove(e)}
      @pointerup=${() => this.cancelPress()}
      @pointercancel=${() => this.cancelPress()}
      @contextmenu=${(e: Event) => this.flat && e.preventDefault()}
    >
      <span class="mark">${mark}</span>
      <span class="title" title=${title}>${title}</span>
      <span class="slot ${armed ? "armed" : ""}">
        <span class="time">${relTime(this.scope || "default", stamp(entry))}</span>
        ${this.flat
          ? nothing
          : html`<button
              class="icon del ${armed ? "armed-btn" : ""}"
              title=${armed ? this.t("再次点击确认删除") : this.t("删除会话(从列表移除,历史保留)")}
              @click=${(e: Event) => {
                e.stopPropagation();
                this.confirm.click(key, () => void store.archiveSession(id));
              }}
            >
              ${armed ? this.t("确认") : unsafeHTML(icons.trash)}
            </button>`}
      </span>
    </div>`;
  }

  private projectRow(p: Project): TemplateResult {
    const store = this.store!;
    const operator = p.kind === "operator";
    const key = "proj:" + p.id;
    const armed = this.confirm.isArmed(key);
    const icon = operator ? icons.robot : p.collapsed ? icons.folder : icons.folderOpen;
    const tip = p.path ? `${p.name}\n${p.path}` : p.name;
    const stop = (e: Event) => e.stopPropagation();
    const plus = html`<button class="icon" title=${this.t("新建会话")} @click=${() => store.newDraft(p.id)}>${unsafeHTML(icons.plus)}</button>`;
    // The ungrouped sessions cannot be deleted as a project, but a new one starts there as in any.
    const acts =
      p.id === UNGROUPED
        ? html`<span class="acts" @click=${stop}>${plus}</span>`
        : html`<span class="acts ${armed ? "armed" : ""}" @click=${stop}>
            ${this.desktop && p.path
              ? html`<button
                  class="icon"
                  title=${this.t("查看文件:") + p.path}
                  @click=${() => this.fire("tavlo-open-files", { projectId: p.id, name: p.name, path: p.path })}
                >
                  ${unsafeHTML(icons.files)}
                </button>`
              : nothing}
            ${plus}
            <button
              class="icon del ${armed ? "armed-btn" : ""}"
              title=${armed
                ? operator
                  ? this.t("再次点击确认:删除操作员及其全部会话")
                  : this.t("再次点击确认:删除项目及其全部会话")
                : operator
                  ? this.t("删除操作员(连同其全部会话归档;主目录工作区保留)")
                  : this.t("删除项目(连同其全部会话归档)")}
              @click=${() => this.confirm.click(key, () => void store.deleteProject(p.id, true))}
            >
              ${armed ? this.t("确认删除") : unsafeHTML(icons.trash)}
            </button>
          </span>`;
    const draft = store.activeSessionId && isDraftId(store.activeSessionId) && store.activeProjectId === p.id;
    return html`<div class="group" data-project=${p.id}>
      <div class="row project" @click=${() => void store.toggleProjectCollapsed(p.id)}>
        <span class="mark">${unsafeHTML(icon)}</span>
        <span class="title ${store.activeProjectId === p.id ? "current" : ""}" title=${tip}>${p.name}</span>
        ${acts}
      </div>
      ${p.collapsed
        ? nothing
        : html`${draft ? this.draftRow() : nothing}${repeat(
            this.sessionsOf(p.id),
            ([id]) => id,
            ([id, e]) => this.sessionRow(id, e),
          )}`}
    </div>`;
  }

  private open(id: string): void {
    if (this.swallowClick) {
      this.swallowClick = false;
      return;
    }
    void this.store?.selectSession(id);
  }

  // ---- flat form: long press opens the action sheet

  private pressStart(e: PointerEvent, id: string): void {
    if (!this.flat || isDraftId(id)) return;
    this.cancelPress();
    this.swallowClick = false;
    this.press = {
      id,
      x: e.clientX,
      y: e.clientY,
      timer: setTimeout(() => {
        this.press = undefined;
        this.swallowClick = true;
        this.sheet = id;
      }, PRESS_MS),
    };
  }

  private pressMove(e: PointerEvent): void {
    const p = this.press;
    if (p && Math.hypot(e.clientX - p.x, e.clientY - p.y) > PRESS_SLOP_PX) this.cancelPress();
  }

  private cancelPress(): void {
    if (this.press) clearTimeout(this.press.timer);
    this.press = undefined;
  }

  private closeSheet(): void {
    this.sheet = "";
    this.renaming = false;
    this.confirm.disarm();
  }

  private saveRename(): void {
    const input = this.renderRoot.querySelector("input.rename") as HTMLInputElement | null;
    const id = this.sheet;
    const text = input?.value.trim() ?? "";
    this.closeSheet();
    if (text) void this.store?.renameSession(id, text);
  }

  private renderSheet(): TemplateResult {
    const store = this.store!;
    const id = this.sheet;
    const title = store.index.sessions[id]?.title || store.sessionTitle(id);
    const key = "sheet:" + id;
    const armed = this.confirm.isArmed(key);
    const body = this.renaming
      ? html`<input
            class="rename"
            .value=${title}
            @keydown=${(e: KeyboardEvent) => e.key === "Enter" && this.saveRename()}
          />
          <div class="pair">
            <button @click=${() => this.closeSheet()}>${this.t("取消")}</button>
            <button @click=${() => this.saveRename()}>${this.t("保存")}</button>
          </div>`
      : html`<button @click=${() => (this.renaming = true)}>${this.t("重命名")}</button>
          <button
            class="danger"
            @click=${() =>
              this.confirm.click(key, () => {
                this.closeSheet();
                void store.archiveSession(id);
              })}
          >
            ${armed ? this.t("确认删除") : this.t("删除")}
          </button>
          <button @click=${() => this.closeSheet()}>${this.t("取消")}</button>`;
    return html`<div class="mask" @click=${(e: Event) => e.target === e.currentTarget && this.closeSheet()}>
      <div class="sheet" role="dialog" aria-label=${this.t("会话操作")}>
        <div class="sheet-title">${title}</div>
        ${body}
      </div>
    </div>`;
  }

  // ---- render

  private renderNormal(): TemplateResult {
    const store = this.store!;
    const showUngrouped = hostOptions(this.scope || "default").ungroupedSessions ?? true;
    const projects = store.index.projects
      .filter((p) => p.kind !== "operator" && (p.id !== UNGROUPED || showUngrouped))
      .sort((a, b) => {
        if (a.id === UNGROUPED || b.id === UNGROUPED) return a.id === UNGROUPED ? 1 : -1;
        return a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0;
      });
    const operators = store.operatorGroups();
    return html`<div class="scroll">
      ${this.desktop
        ? html`<div class="section">
              <span class="name">${this.t("自动化")}</span>
              <button class="icon" title=${this.t("添加操作员(在主目录创建同名工作区)")} @click=${() => (this.adding = "operator")}>
                ${unsafeHTML(icons.plus)}
              </button>
            </div>
            ${this.adding === "operator" ? this.addInput(this.t("操作员名(主目录下同名文件夹)")) : nothing}
            ${operators.length
              ? repeat(operators, (p) => p.id, (p) => this.projectRow(p))
              : html`<div class="hint">${this.t("还没有操作员。点击上方 + 添加,以会话形式协作调试电脑操作。")}</div>`}`
        : nothing}
      <div class="section sticky">
        <span class="name">${this.t("项目")}</span>
        <button class="icon" title=${this.t("新建项目")} @click=${() => void this.newProject()}>${unsafeHTML(icons.plus)}</button>
        <button class="icon" title=${this.t("刷新列表")} @click=${() => void store.refreshConversations()}>${unsafeHTML(icons.refresh)}</button>
      </div>
      ${this.adding === "project" ? this.addInput(this.t("项目名")) : nothing}
      ${projects.length
        ? repeat(projects, (p) => p.id, (p) => this.projectRow(p))
        : this.adding === "project"
          ? nothing
          : html`<div class="hint">${this.t("还没有项目。点击「项目」右侧 + 新建。")}</div>`}
    </div>`;
  }

  private renderFlat(): TemplateResult {
    const store = this.store!;
    const operatorIds = new Set(store.operatorGroups().map((p) => p.id));
    const rows = this.inPlace(Object.entries(store.index.sessions).filter(([, e]) => !operatorIds.has(e.projectId)));
    const draft = !!store.activeSessionId && isDraftId(store.activeSessionId);
    return html`<div class="scroll flat">
      ${draft ? this.draftRow() : nothing}
      ${rows.length || draft
        ? repeat(rows, ([id]) => id, ([id, e]) => this.sessionRow(id, e))
        : html`<div class="hint">${this.t("还没有会话。点右上 + 新建。")}</div>`}
    </div>`;
  }

  render() {
    if (!this.store) return nothing;
    return html`${this.flat ? this.renderFlat() : this.renderNormal()}
      ${this.noConnection
        ? nothing
        : html`<div class="foot">
            <tavlo-user-chip scope=${this.scope || "default"}></tavlo-user-chip>
            <button class="icon" title=${this.t("设置")} @click=${() => this.fire("tavlo-open-settings")}>${unsafeHTML(icons.settings)}</button>
          </div>`}
      ${this.sheet ? this.renderSheet() : nothing}`;
  }
}

if (!customElements.get("tavlo-session-list")) customElements.define("tavlo-session-list", TavloSessionList);

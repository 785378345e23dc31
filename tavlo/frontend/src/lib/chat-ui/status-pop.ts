// `tavlo-status-pop`: floats over the top right of the message list with the active session's
// to-dos and goal, the automation tasks of the index and, in the desktop, the Git state of the
// active project (read on connect, when the active project's folder changes, and every 8 s). Collapsed to one line unless opened; the open
// state is kept in page storage; it opens by itself when the content of the same session changes,
// unless the column is narrow. Task rows run their task on a click and delete on a second click.
import { html, css, nothing, type PropertyValues } from "lit";
import { ScopedElement } from "../chat/scoped-element";
import { pageStorage } from "../chat/storage";
import type { AutomationTask } from "../chat/session-index";
import type { Goal, Todo } from "../chat/items";
import { Desktop, isDesktop, type GitStatus } from "../../host/bridge";
import { TwoClickConfirm } from "../shell/confirm";
import { cardStyles } from "./card-styles";
import { spinnerStyles, turning } from "../spinner";

export const STATUS_POP_KEY = "tavlo:status-pop:open";
const GIT_EVERY_MS = 8000;

const PHASES: Record<string, string> = { complete: "已完成", paused: "已暂停", blocked: "受阻" };
export const phaseLabel = (phase: string) => PHASES[phase] ?? "进行中";

// What, when it changes within a session, opens the pop.
export function popSignature(todos: Todo[], goal: Goal | undefined, taskCount: number): string {
  return JSON.stringify([goal?.phase ?? "", goal?.objective ?? "", todos.map((x) => [x.status, x.content]), taskCount]);
}

export class TavloStatusPop extends ScopedElement {
  static properties = {
    ...ScopedElement.properties,
    narrow: { type: Boolean },
    open: { state: true },
    git: { state: true },
  };

  static followsSession = true;
  static styles = [
    cardStyles,
    spinnerStyles,
    css`
      :host {
        position: absolute;
        top: 8px;
        right: 10px;
        z-index: 5;
        width: 320px;
        max-width: calc(100% - 20px);
        max-height: min(440px, 72%);
        overflow: auto;
        font-size: var(--tavlo-font-size-sm);
        background: var(--tavlo-bg-raise);
        border: 1px solid var(--tavlo-border);
        border-radius: var(--tavlo-radius);
        box-shadow: var(--tavlo-shadow);
      }
      :host([hidden]) {
        display: none;
      }
      .line {
        display: flex;
        align-items: center;
        gap: 6px;
        padding: 6px 10px;
        cursor: pointer;
      }
      .grow {
        flex: 1;
      }
      .sec {
        padding: 8px 10px;
        border-top: 1px solid var(--tavlo-border-soft);
      }
      .sec:first-child {
        border-top: none;
      }
      .h {
        display: flex;
        align-items: center;
        gap: 6px;
        font-weight: 600;
        margin-bottom: 4px;
      }
      .kv {
        display: flex;
        gap: 8px;
        color: var(--tavlo-text-dim);
      }
      .kv b {
        font-weight: 400;
        color: var(--tavlo-text);
      }
      .icon-btn {
        padding: 0 6px;
        background: none;
        border: none;
        color: var(--tavlo-text-dim);
      }
      .todo {
        display: flex;
        align-items: baseline;
        gap: 6px;
        margin: 2px 0;
      }
      .todo .dot {
        width: 6px;
        height: 6px;
        flex: none;
        border-radius: 50%;
        background: var(--tavlo-text-faint);
        transform: translateY(-1px);
      }
      .todo.completed {
        color: var(--tavlo-text-dim);
        text-decoration: line-through;
      }
      .todo.completed .dot {
        background: var(--tavlo-success);
      }
      .todo.in_progress .dot {
        background: var(--tavlo-accent);
      }
      .goal.complete {
        text-decoration: line-through;
      }
      .goal.blocked {
        color: var(--tavlo-error);
      }
      .goal.paused {
        color: var(--tavlo-text-dim);
      }
      .task {
        display: flex;
        align-items: center;
        gap: 6px;
        padding: 3px 4px;
        border-radius: var(--tavlo-radius-sm);
        cursor: pointer;
      }
      .task:hover {
        background: var(--tavlo-bg-hover);
      }
      .task.orphan {
        opacity: 0.45;
        cursor: default;
      }
      .task .name {
        flex: 1;
        min-width: 0;
        overflow: hidden;
        text-overflow: ellipsis;
        white-space: nowrap;
      }
      .task .op {
        color: var(--tavlo-text-dim);
        font-size: var(--tavlo-font-size-xs);
      }
      .task .del {
        display: none;
        padding: 0 6px;
        font-size: var(--tavlo-font-size-xs);
      }
      .task:hover .del,
      .task .del.armed {
        display: inline-block;
      }
      .task:hover .op.deletable,
      .task .op.armed {
        display: none;
      }
      @media (hover: none) {
        .task .del {
          display: inline-block;
        }
        .task .op.deletable {
          display: none;
        }
      }
      .spin {
        width: 10px;
        height: 10px;
        border: 2px solid var(--tavlo-accent);
        border-top-color: transparent;
      }
      .add {
        color: var(--tavlo-success);
      }
      .delc {
        color: var(--tavlo-error);
      }
    `,
  ];

  narrow = false;
  open = pageStorage().getItem(STATUS_POP_KEY) === "true";
  git?: GitStatus;
  private confirm = new TwoClickConfirm(() => this.requestUpdate());
  private seen?: { sid: string; sig: string; loaded: boolean };
  private gitTimer?: ReturnType<typeof setInterval>;
  // The project folder whose Git state is shown ("" for none); read again when it changes.
  private gitPath?: string;

  connectedCallback(): void {
    super.connectedCallback();
    this.gitPath = undefined;
    if (isDesktop()) this.gitTimer = setInterval(() => void this.readGit(), GIT_EVERY_MS);
  }

  disconnectedCallback(): void {
    clearInterval(this.gitTimer);
    this.confirm.dispose();
    super.disconnectedCallback();
  }

  private async readGit(): Promise<void> {
    const path = this.gitPath;
    let git: GitStatus | undefined;
    try {
      git = path ? ((await Desktop.GitStatus(path)) ?? undefined) : undefined;
    } catch {
      git = undefined;
    }
    // An answer for a folder no longer active is dropped; an unchanged one keeps the shown object,
    // so the pop does not draw again every few seconds while nothing changes.
    if (path === this.gitPath && JSON.stringify(git) !== JSON.stringify(this.git)) this.git = git;
  }

  private setOpen(open: boolean): void {
    this.open = open;
    if (open) pageStorage().setItem(STATUS_POP_KEY, "true");
    else pageStorage().removeItem(STATUS_POP_KEY);
  }

  private content() {
    const rt = this.store?.activeRuntime();
    const sid = this.store?.activeSessionId ?? "";
    return { todos: rt?.todos ?? [], goal: rt?.goal, tasks: this.store?.index.automation ?? [], sid, loaded: !!rt?.loaded };
  }

  protected willUpdate(changed: PropertyValues): void {
    super.willUpdate(changed);
    const path = isDesktop() ? (this.store?.activeProjectPath() ?? "") : "";
    if (path !== this.gitPath) {
      this.gitPath = path;
      void this.readGit();
    }
    const c = this.content();
    const sig = popSignature(c.todos, c.goal, c.tasks.length);
    const before = this.seen;
    this.seen = { sid: c.sid, sig, loaded: c.loaded };
    // A session's history arriving is no change of its content.
    if (before && before.loaded && before.sid === c.sid && before.sig !== sig && !this.narrow) this.open = true;
  }

  render() {
    const { todos, goal, tasks } = this.content();
    const git = this.git;
    const empty = !git && todos.length === 0 && !goal && tasks.length === 0;
    // Set only when it changes: the chat's styles select the list by it, on every drawing.
    if (this.hidden !== empty) this.hidden = empty;
    if (empty) return nothing;
    const done = todos.filter((x) => x.status === "completed").length;
    const counts = html`${done}/${todos.length} ${this.t("完成")}`;
    const changes = git ? html`<span class="add">+${git.additions}</span> <span class="delc">-${git.deletions}</span>` : nothing;
    if (!this.open) {
      let summary;
      if (todos.length) summary = html`${this.t("任务")} ${counts}`;
      else if (goal) summary = html`${this.t("目标")} ${this.t(phaseLabel(goal.phase))}`;
      else if (git) summary = html`${this.t("更改")} ${changes}`;
      else summary = html`${this.t("自动化任务")} ${tasks.length}`;
      return html`<div class="line" title=${this.t("展开状态浮窗")} @click=${() => this.setOpen(true)}>
        <span class="grow">${summary}</span><button class="icon-btn expand">${this.t("展开")}</button>
      </div>`;
    }
    const sections: Array<{ title: unknown; body: unknown }> = [];
    if (tasks.length) sections.push({ title: html`${this.t("自动化")} <span class="dim">${tasks.length}</span>`, body: tasks.map((x) => this.taskRow(x)) });
    if (git) {
      sections.push({
        title: "Git",
        body: html`<div class="kv">${this.t("分支")} <b>${git.branch || "—"}</b></div>
          ${git.upstream ? html`<div class="kv">${this.t("远端")} <b>${git.ahead}↑ ${git.behind}↓</b></div>` : nothing}
          <div class="kv">${this.t("变更")} <b>${git.entries.length}${this.t("个文件")} (${changes})</b></div>`,
      });
    }
    if (goal) {
      sections.push({
        title: html`${this.t("目标")} <span class="dim">${this.t(phaseLabel(goal.phase))}</span>`,
        body: html`<div class="goal ${goal.phase}">${goal.objective}</div>`,
      });
    }
    if (todos.length) {
      sections.push({
        title: html`${this.t("任务")} <span class="dim">${counts}</span>`,
        body: todos.map((x) => html`<div class="todo ${x.status}"><span class="dot"></span><span>${x.content}</span></div>`),
      });
    }
    return sections.map(
      (s, i) => html`<div class="sec">
        <div class="h">
          <span class="grow">${s.title}</span>
          ${i === 0 ? html`<button class="icon-btn collapse" title=${this.t("收起为一行")} @click=${() => this.setOpen(false)}>▴</button>` : nothing}
        </div>
        ${s.body}
      </div>`,
    );
  }

  private taskRow(task: AutomationTask) {
    const store = this.store!;
    const operator = store.index.projects.find((p) => p.id === task.operatorId && p.kind === "operator");
    if (!operator) {
      return html`<div class="task orphan" title=${this.t("{name}(所属操作员已删除,无法执行)", { name: task.name })}>
        <span>▶</span><span class="name">${task.name}</span>
      </div>`;
    }
    const running = !!task.lastRunSid && (store.isRunning(task.lastRunSid) || store.isInflight(task.lastRunSid));
    const short = task.instructions.length > 160 ? task.instructions.slice(0, 160) + "…" : task.instructions;
    const title = `${task.name} · ${operator.name}\n${this.t("点击执行:")}${short}`;
    const armed = this.confirm.isArmed(task.id);
    const del = (e: Event) => {
      e.stopPropagation();
      this.confirm.click(task.id, () => void store.deleteAutomationTask(task.id));
    };
    return html`<div class="task" title=${title} @click=${() => void store.runAutomationTask(task.id)}>
      ${running ? html`<span class="spin" ${turning()}></span>` : html`<span>▶</span>`}
      <span class="name">${task.name}</span>
      <span class="op deletable ${armed ? "armed" : ""}">${operator.name}</span>
      <button class="del ${armed ? "armed" : ""}" title=${armed ? this.t("再次点击确认删除任务") : this.t("删除任务(不影响已执行过的会话)")} @click=${del}>
        ${armed ? this.t("确认") : "✕"}
      </button>
    </div>`;
  }
}

if (!customElements.get("tavlo-status-pop")) customElements.define("tavlo-status-pop", TavloStatusPop);

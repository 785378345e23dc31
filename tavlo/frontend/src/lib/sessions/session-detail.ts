// `tavlo-session-detail`: the right-dock panel about the current session: overview, this page's
// token usage, the tool timeline and to-do list, and metadata with compaction and history reload.
// While attached it syncs the running state of the current session every 4 s. Page event loop.
import { html, css, nothing, unsafeCSS, type TemplateResult } from "lit";
import { ScopedElement } from "../chat/scoped-element";
import { completeModel } from "../chat/host";
import { isDraftId } from "../chat/ids";
import type { ToolItem } from "../chat/items";
import { cut, toolLabel } from "../chat/tool-text";
import { tokenDeclarations } from "../settings/appearance";
import { sessionViewStyles } from "./styles";
import { callDuration, tokenCount } from "./format";

const SYNC_MS = 4000;
const ROOT_AGENT = "agent_root";
const SUMMARY_CHARS = 60;

// A moment given as ISO text, milliseconds or seconds since the epoch.
function toMs(v: unknown): number | undefined {
  if (typeof v === "number" && Number.isFinite(v)) return v < 1e12 ? v * 1000 : v;
  if (typeof v === "string" && v) {
    const n = Date.parse(v);
    return Number.isFinite(n) ? n : undefined;
  }
  return undefined;
}

const STATUS_MARK: Record<string, string> = { running: "◌", done: "✓", error: "✕", denied: "⊘" };

export class TavloSessionDetail extends ScopedElement {
  static properties = {
    ...ScopedElement.properties,
    tab: { state: true },
  };

  static followsSession = true;
  static styles = [
    sessionViewStyles,
    css`
      :host {
        ${unsafeCSS(tokenDeclarations())}
      }
      .body {
        flex: 1;
        min-height: 0;
        overflow-y: auto;
        padding: 4px 12px 16px;
      }
      h4 {
        margin: 14px 0 6px;
        color: var(--tavlo-text-faint);
        font-size: var(--tavlo-font-size-xs);
        font-weight: 500;
      }
      .kv {
        display: grid;
        grid-template-columns: 72px 1fr;
        gap: 4px 8px;
      }
      .kv .k {
        color: var(--tavlo-text-dim);
      }
      .kv .v {
        min-width: 0;
        overflow-wrap: anywhere;
      }
      .mono {
        font-family: var(--tavlo-mono);
        font-size: var(--tavlo-font-size-xs);
      }
      .running {
        color: var(--tavlo-accent-text);
      }
      .waiting {
        color: var(--tavlo-warn);
      }
      .tabs {
        display: flex;
        gap: 4px;
        margin-bottom: 6px;
      }
      .tabs button {
        padding: 3px 10px;
        border-radius: var(--tavlo-radius-sm);
        color: var(--tavlo-text-dim);
      }
      .tabs button.on {
        background: var(--tavlo-bg-active);
        color: var(--tavlo-text);
      }
      .item {
        display: flex;
        gap: 6px;
        padding: 4px 0;
        border-bottom: 1px solid var(--tavlo-border-soft);
      }
      .item .st {
        flex: none;
        width: 14px;
        text-align: center;
      }
      .st.done {
        color: var(--tavlo-success);
      }
      .st.error,
      .st.denied {
        color: var(--tavlo-error);
      }
      .st.running {
        color: var(--tavlo-accent-text);
      }
      .item .main {
        min-width: 0;
        flex: 1;
      }
      .item .sum {
        color: var(--tavlo-text-dim);
        font-size: var(--tavlo-font-size-xs);
        overflow-wrap: anywhere;
      }
      .agent {
        color: var(--tavlo-reasoning);
        font-size: var(--tavlo-font-size-xs);
        margin-left: 6px;
      }
      .none {
        color: var(--tavlo-text-faint);
        padding: 6px 0;
      }
      .todo {
        display: flex;
        gap: 6px;
        padding: 3px 0;
      }
      .todo.completed .text {
        color: var(--tavlo-text-dim);
        text-decoration: line-through;
      }
      .acts {
        display: flex;
        gap: 6px;
        margin-top: 10px;
      }
      .acts button {
        padding: 4px 12px;
        border: 1px solid var(--tavlo-border);
        border-radius: var(--tavlo-radius-sm);
      }
      .acts button:hover:not(:disabled) {
        background: var(--tavlo-bg-hover);
      }
      .empty {
        padding: 16px 12px;
        color: var(--tavlo-text-dim);
      }
    `,
  ];

  tab: "timeline" | "todo" = "timeline";
  private timer?: ReturnType<typeof setInterval>;

  connectedCallback(): void {
    super.connectedCallback();
    this.timer = setInterval(() => {
      // The dock keeps one detail per session it showed, hidden: only the one shown syncs.
      if (!this.getClientRects().length) return;
      const id = this.store?.activeSessionId;
      if (id && !isDraftId(id)) void this.store?.syncRunningState(id, true);
    }, SYNC_MS);
  }

  disconnectedCallback(): void {
    clearInterval(this.timer);
    super.disconnectedCallback();
  }

  private summary(item: ToolItem): string {
    if (item.status === "running") return this.t("执行中…");
    const duration = item.endedAt !== undefined ? callDuration(item.endedAt - item.startedAt) : "";
    const first = (item.output || item.err || "").split("\n").find((l) => l.trim()) ?? "";
    const text = first ? cut(first, SUMMARY_CHARS) : "";
    return [duration, text].filter(Boolean).join(" · ");
  }

  private timeline(tools: ToolItem[]): TemplateResult {
    if (!tools.length) return html`<div class="none">${this.t("暂无工具调用")}</div>`;
    const scope = this.scope || "default";
    return html`${[...tools].reverse().map(
      (it) => html`<div class="item">
        <span class="st ${it.status}">${STATUS_MARK[it.status] ?? "·"}</span>
        <div class="main">
          <div>
            ${toolLabel(it.name, scope)}${it.agentId && it.agentId !== ROOT_AGENT
              ? html`<span class="agent">${it.label || it.agentId}</span>`
              : nothing}
          </div>
          <div class="sum">${this.summary(it)}</div>
        </div>
      </div>`,
    )}`;
  }

  render() {
    const store = this.store;
    const id = store?.activeSessionId;
    if (!store || !id || isDraftId(id)) {
      return html`<div class="head">${this.t("详情")}</div>
        <div class="empty">${this.t("未选择会话")}${id ? this.t("(草稿待发送)") : ""}</div>`;
    }
    const scope = this.scope || "default";
    const rt = store.runtimes.get(id);
    const entry = store.index.sessions[id];
    const conv = store.conversations.get(id);
    const project = store.index.projects.find((p) => p.id === entry?.projectId);
    const model = completeModel(rt?.model || store.model) || rt?.model || store.model || "—";
    const running = store.isRunning(id);
    const pending = (rt?.pendingRequests.length ?? 0) > 0;
    const usage = rt?.usage;
    const cached = usage?.input_tokens_details?.cached_tokens ?? 0;
    const tools = (rt?.items ?? []).filter((x): x is ToolItem => x.kind === "tool" && x.name !== "ask_user_question");
    const todos = rt?.todos ?? [];
    const created = toMs(entry?.createdAt) ?? toMs(conv?.created_at) ?? Date.now();
    const workspace = typeof conv?.workspace === "string" ? conv.workspace : "";
    const lastResponse = rt?.lastResponseId || entry?.lastResponseId;
    return html`<div class="head">${this.t("会话详情")}</div>
      <div class="body">
        <h4>${this.t("概览")}</h4>
        <div class="kv">
          <span class="k">${this.t("项目")}</span><span class="v">${project?.name || "—"}</span>
          <span class="k">${this.t("模型")}</span><span class="v mono">${model}</span>
          <span class="k">${this.t("状态")}</span>
          <span class="v ${running ? "running" : pending ? "waiting" : ""}">
            ${running ? this.t("运行中") : pending ? this.t("等待输入") : this.t("空闲")}
          </span>
        </div>
        ${usage
          ? html`<h4>${this.t("用量(本进程)")}</h4>
              <div class="kv usage">
                <span class="k">${this.t("输入")}</span><span class="v">${tokenCount(usage.input_tokens, scope)}</span>
                <span class="k">${this.t("输出")}</span><span class="v">${tokenCount(usage.output_tokens, scope)}</span>
                ${cached
                  ? html`<span class="k">${this.t("缓存命中")}</span><span class="v">${tokenCount(cached, scope)}</span>`
                  : nothing}
              </div>`
          : nothing}
        <h4>${this.t("工具 / 任务")}</h4>
        <div class="tabs">
          <button class=${this.tab === "timeline" ? "on" : ""} @click=${() => (this.tab = "timeline")}>
            ${this.t("时间线")} ${tools.length}
          </button>
          <button class=${this.tab === "todo" ? "on" : ""} @click=${() => (this.tab = "todo")}>${this.t("Todo")} ${todos.length}</button>
        </div>
        ${this.tab === "timeline"
          ? this.timeline(tools)
          : todos.length
            ? todos.map(
                (td) => html`<div class="todo ${td.status === "completed" ? "completed" : ""}">
                  <input type="checkbox" disabled .checked=${td.status === "completed"} /><span class="text">${td.content}</span>
                </div>`,
              )
            : html`<div class="none">${this.t("暂无任务列表(todo_write 后出现)")}</div>`}
        <h4>${this.t("元信息")}</h4>
        <div class="kv">
          <span class="k">${this.t("会话 ID")}</span><span class="v mono">${id}</span>
          <span class="k">${this.t("创建")}</span><span class="v">${new Date(created).toLocaleString()}</span>
          ${workspace ? html`<span class="k">${this.t("Workspace")}</span><span class="v mono">${workspace}</span>` : nothing}
        </div>
        <div class="acts">
          <button title=${this.t("压缩上下文")} ?disabled=${!lastResponse} @click=${() => void store.compactActive()}>${this.t("压缩")}</button>
          <button title=${this.t("重载历史")} @click=${() => void store.loadHistoryFresh(id)}>${this.t("重载")}</button>
        </div>
      </div>`;
  }
}

if (!customElements.get("tavlo-session-detail")) customElements.define("tavlo-session-detail", TavloSessionDetail);

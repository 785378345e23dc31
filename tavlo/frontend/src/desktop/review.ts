// `tavlo-review`: the git review of the project at `cwd`: branch header, the staged, unstaged and
// untracked groups, and one open file's diff. Refreshes on attach, every 10 s while attached and
// when cwd changes (which also clears the diff cache). A status that arrives after a newer refresh
// started, or a diff that arrives after the cwd changed, is dropped.

import { LitElement, panelHostStyles, panelHeadButtons, html, css, nothing, bridge, t } from "../lib/index";

type Group = "S" | "W" | "?";
type Entry = bridge.GitStatus["entries"][number];

const REFRESH_MS = 10_000;
const GROUP_TITLES: Record<Group, string> = { S: "已暂存", W: "未暂存", "?": "未跟踪" };

// The group of an entry by the first rule that holds, or null when it is not shown.
export function groupOf(e: Entry): Group | null {
  if (e.index === "?" && e.work === "?") return "?";
  if (e.index !== " " && e.index !== "?") return "S";
  if (e.work !== " " && e.work !== "?") return "W";
  return null;
}

export function statusLetter(group: Group, e: Entry): string {
  if (group === "?") return "?";
  if (group === "S") return e.origPath ? "R" : e.index;
  return e.work;
}

export function diffLineClass(line: string): string {
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("+++") || line.startsWith("---") || line.startsWith("diff ") || line.startsWith("index ")) return "meta";
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  return "";
}

export class TavloReview extends LitElement {
  static properties = {
    cwd: { type: String },
    scope: { type: String },
    status: { state: true },
    error: { state: true },
    openKey: { state: true },
    diffs: { state: true },
  };

  static styles = [
    panelHostStyles,
    panelHeadButtons,
    css`
    .hint {
      padding: 16px;
      color: var(--tavlo-text-dim, #8b909c);
      line-height: 1.6;
    }
    .hint .sub {
      font-size: var(--tavlo-font-size-xs, 11px);
    }
    .head {
      display: flex;
      align-items: center;
      gap: 6px;
      padding: 8px 10px;
      border-bottom: 1px solid var(--tavlo-border, #2a2d36);
    }
    .branch {
      font-weight: 600;
    }
    .faint {
      color: var(--tavlo-text-dim, #8b909c);
    }
    .grow {
      flex: 1;
    }
    .error {
      padding: 12px;
      color: var(--tavlo-danger, #f07178);
      white-space: pre-wrap;
    }
    .list {
      flex: 1;
      overflow: auto;
    }
    .group {
      padding: 8px 10px 4px;
      color: var(--tavlo-text-dim, #8b909c);
      font-size: var(--tavlo-font-size-xs, 11px);
    }
    .row {
      display: flex;
      gap: 8px;
      padding: 3px 10px;
      cursor: pointer;
      white-space: nowrap;
    }
    .row:hover,
    .row.open {
      background: var(--tavlo-bg-hover, #262a33);
    }
    .letter {
      width: 12px;
      font-family: var(--tavlo-mono, ui-monospace, Menlo, monospace);
      color: var(--tavlo-accent-text, #7faeff);
    }
    .path {
      overflow: hidden;
      text-overflow: ellipsis;
    }
    .diff {
      font-family: var(--tavlo-mono, ui-monospace, Menlo, monospace);
      font-size: 11.5px;
      line-height: 1.5;
      padding: 4px 0;
      overflow-x: auto;
      background: var(--tavlo-bg, #121317);
    }
    .diff div {
      white-space: pre;
      padding: 0 10px;
    }
    .diff .hunk {
      color: var(--tavlo-accent-text, #7faeff);
    }
    .diff .meta {
      color: var(--tavlo-text-dim, #8b909c);
    }
    .diff .add {
      color: #98c379;
      background: rgba(152, 195, 121, 0.08);
    }
    .diff .del {
      color: #f07178;
      background: rgba(240, 113, 120, 0.08);
    }
  `,
  ];

  cwd = "";
  scope = "default";
  status: bridge.GitStatus | null = null;
  error = "";
  // A read is out (not drawn: the list stays as it is meanwhile).
  loading = false;
  openKey = "";
  diffs = new Map<string, string>();

  private seq = 0;
  private timer: ReturnType<typeof setInterval> | undefined;
  private seenCwd = false;

  connectedCallback(): void {
    super.connectedCallback();
    void this.refresh();
    this.timer = setInterval(() => void this.refresh(), REFRESH_MS);
  }

  disconnectedCallback(): void {
    super.disconnectedCallback();
    clearInterval(this.timer);
    this.timer = undefined;
  }

  protected willUpdate(changed: Map<PropertyKey, unknown>): void {
    if (!changed.has("cwd")) return;
    if (this.seenCwd) {
      this.diffs = new Map();
      this.openKey = "";
      if (this.isConnected) void this.refresh();
    }
    this.seenCwd = true;
  }

  async refresh(): Promise<void> {
    const cwd = this.cwd;
    if (!bridge.isDesktop() || !cwd) return;
    const seq = ++this.seq;
    this.loading = true;
    try {
      const status = await bridge.Desktop.GitStatus(cwd);
      if (seq !== this.seq) return;
      // The 10 s refresh finds the same state most of the time: the shown one is kept, and the
      // list is not drawn again.
      if (JSON.stringify(status ?? null) !== JSON.stringify(this.status)) this.status = status ?? null;
      this.error = "";
    } catch (e) {
      if (seq !== this.seq) return;
      this.status = null;
      this.error = e instanceof Error ? e.message : String(e);
    } finally {
      if (seq === this.seq) this.loading = false;
    }
  }

  private async toggle(group: Group, e: Entry): Promise<void> {
    const key = group + ":" + e.path;
    if (this.openKey === key) {
      this.openKey = "";
      return;
    }
    this.openKey = key;
    if (this.diffs.has(key)) return;
    const cwd = this.cwd;
    const text = await bridge.Desktop.GitDiff(cwd, e.path, group === "S");
    if (cwd !== this.cwd) return;
    const next = new Map(this.diffs);
    next.set(key, text || t(this.scope || "default", "(无差异或读取失败)"));
    this.diffs = next;
  }

  render() {
    const s = this.scope || "default";
    if (!bridge.isDesktop()) return html`<div class="hint">${t(s, "git 审查仅在桌面应用内可用")}</div>`;
    if (!this.cwd) {
      return html`<div class="hint">
        ${t(s, "当前项目未设置本地路径")}
        <div class="sub">${t(s, "桌面态新建项目时选择目录,终端与审查都以它为工作区")}</div>
      </div>`;
    }
    const refresh = html`<button class="refresh" @click=${() => void this.refresh()}>${t(s, "刷新")}</button>`;
    if (this.error) {
      return html`<div class="head"><span class="branch">—</span><span class="grow"></span>${refresh}</div>
        <div class="error">${this.error}</div>`;
    }
    const st = this.status;
    if (!st) return html`<div class="hint">${t(s, "加载中…")}</div>`;
    const groups: Record<Group, Entry[]> = { S: [], W: [], "?": [] };
    for (const e of st.entries ?? []) {
      const g = groupOf(e);
      if (g) groups[g].push(e);
    }
    const shown = (["S", "W", "?"] as Group[]).filter((g) => groups[g].length > 0);
    return html`<div class="head">
        <span class="branch" title=${st.upstream ? `${st.branch} → ${st.upstream}` : st.branch}>${st.branch}</span>
        ${st.upstream ? html`<span class="faint">→ ${st.upstream}</span>` : nothing}
        ${st.ahead ? html`<span class="ahead" title=${t(s, "领先远程 {n} 个提交", { n: st.ahead })}>↑${st.ahead}</span>` : nothing}
        ${st.behind ? html`<span class="behind" title=${t(s, "落后远程 {n} 个提交", { n: st.behind })}>↓${st.behind}</span>` : nothing}
        <span class="grow"></span>${refresh}
      </div>
      <div class="list">
        ${shown.length === 0
          ? html`<div class="hint">${t(s, "工作区干净,没有待审查的改动")}</div>`
          : shown.map(
              (g) => html`<div class="group" data-group=${g}>${t(s, GROUP_TITLES[g])} (${groups[g].length})</div>
                ${groups[g].map((e) => this.row(g, e))}`,
            )}
      </div>`;
  }

  private row(g: Group, e: Entry) {
    const key = g + ":" + e.path;
    const open = this.openKey === key;
    const diff = this.diffs.get(key);
    return html`<div class="row ${open ? "open" : ""}" data-key=${key} @click=${() => void this.toggle(g, e)}>
        <span class="letter">${statusLetter(g, e)}</span>
        <span class="path" title=${e.origPath ? `${e.origPath} → ${e.path}` : nothing}>${e.path}</span>
      </div>
      ${open
        ? html`<div class="diff">
            ${diff === undefined
              ? html`<div class="meta">${t(this.scope || "default", "读取 diff…")}</div>`
              : diff.split("\n").map((l) => html`<div class=${diffLineClass(l)}>${l || " "}</div>`)}
          </div>`
        : nothing}`;
  }
}

if (!customElements.get("tavlo-review")) customElements.define("tavlo-review", TavloReview);

// `tavlo-settings-cluster`: the harness's cluster settings and peer status. The harness server of
// this system answers the cluster routes with 404, so the section normally shows the unsupported
// hint (and stops polling); a server that offers them gets the whole form and the status, refreshed
// every 5 s while attached.

import { html, nothing, css } from "lit";
import { SettingsSection, sectionStyles } from "./section";
import type { ClusterObj, ClusterPeer } from "../settings/store";
import { localeOf } from "../i18n";

export const CLUSTER_STATUS_MS = 5000;

interface Member {
  name?: string;
  addr?: string;
  labels?: string[];
  source?: string;
  status?: string;
  running_turns?: number;
  last_seen?: number;
  capabilities?: { version?: string; platform?: string; models?: string[]; plugins?: Array<{ name?: string; tools?: number }> };
}

interface ClusterStatus {
  enabled?: boolean;
  self?: { name?: string; version?: string; platform?: string };
  running_turns?: number;
  invite_required?: boolean;
  discover?: string;
  members?: Member[];
  inbox_connected?: string[];
  remote_handles?: Array<{ id?: string; label?: string; node?: string; status?: string; relay?: boolean }>;
  shared_memory?: Array<{ key?: string; content?: string; origin?: string; updated?: string }>;
}

type Route = { allow_local?: boolean; max_inflight_per_node?: number };

const SOURCES: Record<string, string> = { static: "手动", registered: "注册", mdns: "发现" };

// Comma-separated labels: trimmed, empty ones dropped.
export function splitLabels(text: string): string[] {
  return text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export class TavloSettingsCluster extends SettingsSection {
  static properties = { ...SettingsSection.properties, openMember: { state: true }, openMemory: { state: true } };
  static styles = [
    sectionStyles,
    css`
      .peer {
        background: var(--tavlo-bg-raise);
        border: 1px solid var(--tavlo-border);
        border-radius: var(--tavlo-radius);
        padding: 8px 14px;
        margin-bottom: 10px;
      }
      .peer-head {
        display: flex;
        align-items: center;
        justify-content: space-between;
        font-weight: 600;
        padding: 4px 0;
      }
      .member {
        border-bottom: 1px solid var(--tavlo-border-soft);
        padding: 7px 0;
        cursor: pointer;
      }
      .member:last-child {
        border-bottom: none;
      }
      .dot {
        display: inline-block;
        width: 7px;
        height: 7px;
        border-radius: 50%;
        background: var(--tavlo-text-faint);
        margin-right: 6px;
      }
      .dot.online {
        background: var(--tavlo-success);
      }
      .more {
        color: var(--tavlo-text-dim);
        font-size: var(--tavlo-font-size-sm);
        line-height: 1.7;
        padding: 4px 0 0 13px;
      }
      .chip {
        display: inline-block;
        font-size: var(--tavlo-font-size-xs);
        background: var(--tavlo-bg-hover);
        border-radius: 999px;
        padding: 1px 8px;
        margin: 2px 4px 2px 0;
      }
      .line {
        padding: 5px 0;
      }
      pre {
        white-space: pre-wrap;
        font-family: var(--tavlo-mono);
        font-size: var(--tavlo-font-size-sm);
        margin: 4px 0 0;
      }
    `,
  ];

  openMember = "";
  openMemory = "";
  private timer: ReturnType<typeof setInterval> | undefined;

  protected attached(): void {
    void this.store.loadClusterCfg().then(() => this.refresh());
    this.timer = setInterval(() => this.refresh(), CLUSTER_STATUS_MS);
  }

  protected detached(): void {
    this.stopPolling();
  }

  private stopPolling(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }

  private refresh(): void {
    if (this.store.clusterApi === "unsupported") {
      this.stopPolling();
      return;
    }
    void this.store.refreshClusterStatus();
  }

  private async patch(fn: (c: ClusterObj) => void): Promise<void> {
    await this.store.patchCluster(fn);
    if (!this.store.clusterErr && this.store.clusterApi !== "unsupported") this.saved();
  }

  render() {
    const st = this.store;
    if (st.clusterApi === "unsupported") {
      this.stopPolling();
      return html`<h3>${this.t("集群")}</h3>${this.loadingHint("集群配置", true)}`;
    }
    if (!st.clusterCfg) return html`<h3>${this.t("集群")}</h3><div class="hint">${this.t("正在读取集群配置…")}</div>`;
    const c = st.clusterCfg.cluster;
    const ro = st.clusterCfg.writable === false;
    const route = (c.route ?? {}) as Route;
    const str = (k: string) => (typeof c[k] === "string" ? (c[k] as string) : "");
    const text = (k: string, label: string, type = "text") =>
      this.row(
        label,
        html`<input
          type=${type}
          data-field=${k}
          .value=${str(k)}
          ?disabled=${ro}
          @change=${(e: Event) => {
            const v = (e.target as HTMLInputElement).value.trim();
            void this.patch((o) => {
              o[k] = v;
            });
          }}
        />`,
      );
    const choice = (k: string, label: string, options: Array<[string, string]>) =>
      this.row(
        label,
        html`<select
          data-field=${k}
          ?disabled=${ro}
          @change=${(e: Event) => {
            const v = (e.target as HTMLSelectElement).value;
            void this.patch((o) => {
              o[k] = v;
            });
          }}
        >
          ${options.map(([v, l]) => html`<option value=${v} ?selected=${str(k) === v}>${l}</option>`)}
        </select>`,
      );
    const setRoute = (patch: Route) =>
      this.patch((o) => {
        const cur = (o.route ?? {}) as Route;
        const next: Route = { allow_local: cur.allow_local !== false, max_inflight_per_node: cur.max_inflight_per_node, ...patch };
        if (!next.max_inflight_per_node || next.max_inflight_per_node <= 0) delete next.max_inflight_per_node;
        o.route = next;
      });
    const peers = c.peers ?? [];
    return html`<h3>${this.t("集群")}</h3>
      ${st.clusterErr ? html`<div class="warn">${this.t("保存失败:{msg}(未生效,修正后再次修改即重试)", { msg: st.clusterErr })}</div>` : nothing}
      <div class="card">
        ${this.row(
          this.t("集群模式"),
          html`<span class="seg">
            <button class=${c.enabled ? "on" : ""} data-enabled="1" ?disabled=${ro} @click=${() => void this.patch((o) => void (o.enabled = true))}>
              ${this.t("启用")}
            </button>
            <button class=${c.enabled ? "" : "on"} data-enabled="0" ?disabled=${ro} @click=${() => void this.patch((o) => void (o.enabled = false))}>
              ${this.t("停用")}
            </button>
          </span>`,
        )}
        ${text("name", this.t("实例名(空 = 主机名)"))}
        ${choice("sync", this.t("工作区同步(sync)"), [
          ["", this.t("关闭")],
          ["seed", "seed"],
          ["git", "git"],
          ["full", "full"],
        ])}
        ${choice("discover", this.t("局域网发现(discover)"), [
          ["off", "off"],
          ["lan", "lan"],
        ])}
        ${choice("policy", this.t("派发默认策略(policy)"), [
          ["", this.t("对端默认")],
          ["write-workspace", "write-workspace"],
          ["off", "off"],
        ])}
        ${this.row(
          this.t("无匹配对端回退本地"),
          html`<select
            data-field="allow_local"
            ?disabled=${ro}
            @change=${(e: Event) => void setRoute({ allow_local: (e.target as HTMLSelectElement).value === "true" })}
          >
            <option value="true" ?selected=${route.allow_local !== false}>${this.t("是")}</option>
            <option value="false" ?selected=${route.allow_local === false}>${this.t("否")}</option>
          </select>`,
        )}
        ${this.row(
          this.t("单对端在跑上限(0 = 默认 4)"),
          html`<input
            type="number"
            min="0"
            data-field="max_inflight_per_node"
            .value=${String(route.max_inflight_per_node ?? 0)}
            ?disabled=${ro}
            @change=${(e: Event) => void setRoute({ max_inflight_per_node: Math.floor(Number((e.target as HTMLInputElement).value) || 0) })}
          />`,
        )}
      </div>
      <h3>${this.t("共享凭据")}</h3>
      <div class="card">${text("token", this.t("集群密钥(token)"), "password")} ${text("invite_code", this.t("邀请码(invite_code)"), "password")}</div>
      <h3>${this.t("对等节点")}</h3>
      ${peers.map((p, i) => this.peerCard(p, i, ro))}
      ${ro ? nothing : html`<button class="add-peer" @click=${() => void this.patch((o) => void (o.peers = [...(o.peers ?? []), { addr: "" }]))}>${this.t("添加对等节点")}</button>`}
      ${this.status()} ${this.messageLine()}`;
  }

  private peerCard(p: ClusterPeer, i: number, ro: boolean) {
    const s = (k: string) => (typeof p[k] === "string" ? (p[k] as string) : "");
    const edit = (k: string, v: unknown) =>
      this.patch((o) => {
        const list = [...(o.peers ?? [])];
        list[i] = { ...list[i], [k]: v };
        o.peers = list;
      });
    const field = (k: string, label: string, type = "text") =>
      this.row(
        label,
        html`<input type=${type} data-peer-field=${k} .value=${s(k)} ?disabled=${ro} @change=${(e: Event) => void edit(k, (e.target as HTMLInputElement).value.trim())} />`,
      );
    const labels = Array.isArray(p.labels) ? (p.labels as string[]) : [];
    return html`<div class="peer">
      <div class="peer-head">
        <span>${s("name") || s("addr") || this.t("(未填写地址)")}</span>
        ${ro
          ? nothing
          : this.deleteButton("peer:" + i, () =>
              this.patch((o) => {
                o.peers = (o.peers ?? []).filter((_, j) => j !== i);
              }),
            )}
      </div>
      ${field("addr", this.t("地址(host:port)"))} ${field("name", this.t("实例名(@name 路由名,空取地址主机名)"))}
      ${field("token", this.t("令牌(该对端任务面令牌,空 = 用集群密钥)"), "password")}
      ${this.row(
        this.t("标签(逗号分隔,description 词汇匹配路由)"),
        html`<input data-peer-field="labels" .value=${labels.join(", ")} ?disabled=${ro} @change=${(e: Event) => void edit("labels", splitLabels((e.target as HTMLInputElement).value))} />`,
      )}
      ${field("pin", this.t("TLS 指纹 pin(sha256 hex,空走系统校验)"))}
    </div>`;
  }

  private status() {
    const s = this.store.clusterStatus as ClusterStatus | undefined;
    if (!s?.enabled) return nothing;
    const self = s.self ?? {};
    const members = s.members ?? [];
    return html`<h3>${this.t("对等状态")}</h3>
      <div class="card status">
        <div class="line">
          ${self.name || this.t("本实例")} · ${self.version ?? ""} · ${self.platform ?? ""} · ${this.t("在跑回合 {n}", { n: s.running_turns ?? 0 })}${s.invite_required
            ? this.t(" · 邀请码门已启用")
            : ""}${s.discover && s.discover !== "off" ? this.t(" · 局域网发现开启") : ""}
        </div>
        ${members.length === 0 ? html`<div class="hint">${this.t("还没有对等成员:请检查各对端地址与集群密钥。")}</div>` : nothing}
        ${members.map((m) => this.member(m))}
        ${(s.inbox_connected ?? []).length
          ? html`<div class="line">${this.t("收件箱已连接:")}${(s.inbox_connected ?? []).map((n) => html`<span class="chip">${n}</span>`)}</div>`
          : nothing}
        ${(s.remote_handles ?? []).map(
          (h) => html`<div class="line handle">
            ${h.label || h.id}${h.relay ? html`<span class="chip">${this.t("中继")}</span>` : nothing} · ${h.node ?? ""} ·
            ${h.status === "running" ? this.t("运行中") : this.t("空闲")}
          </div>`,
        )}
        ${(s.shared_memory ?? []).map(
          (m) => html`<div class="member memory" @click=${() => (this.openMemory = this.openMemory === m.key ? "" : (m.key ?? ""))}>
            ${m.key} · ${m.origin || this.t("本机")} · ${m.updated ?? ""}
            ${this.openMemory === m.key ? html`<pre>${m.content ?? ""}</pre>` : nothing}
          </div>`,
        )}
      </div>`;
  }

  private member(m: Member) {
    const name = m.name || m.addr || "";
    const caps = m.capabilities;
    const models = caps?.models ?? [];
    const open = this.openMember === name;
    return html`<div class="member" data-member=${name} @click=${() => (this.openMember = open ? "" : name)}>
      <span class="dot ${m.status === "online" ? "online" : ""}"></span>${name}
      <span class="tag">${this.t(SOURCES[m.source ?? ""] ?? m.source ?? "")}</span>
      ${(m.labels ?? []).slice(0, 3).map((l) => html`<span class="chip">${l}</span>`)}
      <span class="hint">${this.t("在跑 ")}${m.running_turns ?? 0}${models.length ? html` · ${models.length}${this.t(" 模型")}` : nothing}</span>
      ${open
        ? html`<div class="more">
            <div>${m.addr ?? ""}</div>
            <div>vyxh ${caps?.version ?? ""} · ${caps?.platform ?? ""}</div>
            ${models.length ? html`<div>${models.join("、")}</div>` : nothing}
            <div>
              ${caps?.plugins?.length
                ? caps.plugins.map((p) => `${p.name ?? ""}(${p.tools ?? 0})`).join("、")
                : this.t("能力清单未上报(离线实例只保留最近一次快照)。")}
            </div>
            ${m.last_seen ? html`<div>${new Date(m.last_seen * 1000).toLocaleString(localeOf(this.scope))}</div>` : nothing}
          </div>`
        : nothing}
    </div>`;
  }
}

if (!customElements.get("tavlo-settings-cluster")) customElements.define("tavlo-settings-cluster", TavloSettingsCluster);

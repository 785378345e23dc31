// `tavlo-settings-harness`: where the harness server is (desktop: the managed server or a remote
// one, with its status refreshed every 4 s; browser: the connection's address and token) and the
// harness's own step limit and permission policy.

import { html, nothing } from "lit";
import { SettingsSection } from "./section";
import { isDesktop } from "../../host/bridge";
import { explainError } from "../api/errors";

export const STATUS_REFRESH_MS = 4000;
const STEP_CHOICES = [50, 100, 200];
const POLICIES: Array<[string, string]> = [
  ["off", "完全控制(不限制)"],
  ["write-workspace", "工作区(仅工作区内可写)"],
];

export class TavloSettingsHarness extends SettingsSection {
  private timer: ReturnType<typeof setInterval> | undefined;

  protected attached(): void {
    void this.store.loadModelCfg();
    if (!isDesktop()) return;
    void this.store.refreshServerStatus();
    this.timer = setInterval(() => void this.store.refreshServerStatus(), STATUS_REFRESH_MS);
  }

  protected detached(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }

  render() {
    return html`${isDesktop() ? this.service() : this.connection()} ${this.vyxhSettings()} ${this.messageLine()}`;
  }

  private remoteFields() {
    const cfg = this.store.cfg;
    return html`${this.row(
      this.t("服务器地址"),
      html`<input
        class="remote-url"
        .value=${cfg.remoteUrl}
        placeholder="http://127.0.0.1:7400"
        @change=${(e: Event) => void this.commitCfg({ remoteUrl: (e.target as HTMLInputElement).value.trim() })}
      />`,
    )}
    ${this.row(
      "Token",
      html`<input
        type="password"
        class="remote-token"
        .value=${cfg.remoteToken}
        @change=${(e: Event) => void this.commitCfg({ remoteToken: (e.target as HTMLInputElement).value.trim() })}
      />`,
    )}`;
  }

  private service() {
    const cfg = this.store.cfg;
    const managed = cfg.serverMode !== "remote";
    const srv = this.store.srv;
    return html`<h3>${this.t("服务")}</h3>
      <div class="card">
        ${this.row(
          this.t("模式"),
          html`<span class="seg">
            <button class=${managed ? "on" : ""} data-mode="managed" @click=${() => void this.commitCfg({ serverMode: "managed" })}>${this.t("本地")}</button>
            <button class=${managed ? "" : "on"} data-mode="remote" @click=${() => void this.commitCfg({ serverMode: "remote" })}>${this.t("远程")}</button>
          </span>`,
        )}
        ${managed
          ? this.row(
              this.t("状态"),
              html`<span class="status"
                >${srv?.running
                  ? this.t("运行中 · {addr}", { addr: srv.addr })
                  : srv?.lastError
                    ? this.t("未运行:{err}", { err: explainError(this.scope || "default", srv.lastError) })
                    : this.t("未运行")}</span
              >`,
            )
          : this.remoteFields()}
      </div>
      <p class="note">${managed ? this.t("本地模式使用内置托管的 vyxh server,无需任何设置。") : this.t("远程地址经同源代理转发,保存后即时生效。")}</p>`;
  }

  private connection() {
    return html`<h3>${this.t("连接")}</h3>
      <div class="card">${this.remoteFields()}</div>
      <p class="note">
        ${this.t("页面改动后立即生效。vyxh server 不发送 CORS 头,网页需经同源反向代理(如 /tavlo-api)访问它。")}
      </p>`;
  }

  private vyxhSettings() {
    const cfg = this.store.modelCfg;
    if (!cfg) return html`<h3>${this.t("vyxh 设置")}</h3>${this.loadingHint("vyxh 配置")}`;
    const ro = cfg.writable === false;
    const steps = cfg.maxSteps;
    // No limit of its own: no key, or 0 (what "无限制" stores; null would leave a stored number).
    const unlimited = typeof steps !== "number" || steps <= 0;
    const stepOther = !unlimited && !STEP_CHOICES.includes(steps as number);
    const policy = typeof cfg.policy === "string" ? cfg.policy : "";
    const policyOther = policy !== "" && !POLICIES.some(([v]) => v === policy);
    return html`<h3>${this.t("vyxh 设置")}</h3>
      ${this.saveError()}
      <div class="card">
        ${this.row(
          this.t("最大步数(max_steps)"),
          html`<select
            class="max-steps"
            ?disabled=${ro}
            @change=${(e: Event) => {
              const v = (e.target as HTMLSelectElement).value;
              void this.store.updateVyxhSettings({ maxSteps: v === "" ? 0 : Number(v) });
            }}
          >
            <option value="" ?selected=${unlimited}>${this.t("无限制")}</option>
            ${STEP_CHOICES.map((n) => html`<option value=${n} ?selected=${steps === n}>${n}</option>`)}
            ${stepOther ? html`<option value=${steps} selected>${this.t("{n}(原值)", { n: steps })}</option>` : nothing}
          </select>`,
        )}
        ${this.row(
          this.t("权限策略"),
          html`<select class="policy" ?disabled=${ro} @change=${(e: Event) => void this.store.updateVyxhSettings({ policy: (e.target as HTMLSelectElement).value })}>
            ${POLICIES.map(([v, label]) => html`<option value=${v} ?selected=${policy === v}>${this.t(label)}</option>`)}
            ${policyOther ? html`<option value=${policy} selected>${this.t("{value}(原值)", { value: policy })}</option>` : nothing}
          </select>`,
        )}
      </div>
      <p class="note">
        ${this.t("这些设置写入 {path},与终端里的 vyxh 共用;部分改动需重启运行中的 vyxh server 才生效。", { path: cfg.path ?? "settings.json" })}
      </p>`;
  }
}

if (!customElements.get("tavlo-settings-harness")) customElements.define("tavlo-settings-harness", TavloSettingsHarness);

// `tavlo-settings-speech`: voice input (transcription service, language, recording hotkey) and
// voice output (synthesis service, voice, speed), kept in browser storage by the settings store.
// "检测" lists the service's models and picks the transcription or synthesis candidates.

import { html, nothing } from "lit";
import { SettingsSection } from "./section";
import { hotkeyDisplay, type SpeechSettings, type TtsSettings } from "../settings/speech";
import { canRecord, listModels, synthesisCandidates, transcriptionCandidates } from "../speech/index";
import { relayBase } from "../../host/bridge";

type Kind = "asr" | "tts";

const DETECTED: Record<Kind, { found: string; none: string }> = {
  asr: { found: "检测到 {n} 个转写模型", none: "未识别出明确的转写模型,已列出全部 {n} 个模型供手选。" },
  tts: { found: "检测到 {n} 个合成模型", none: "未识别出明确的合成模型,已列出全部 {n} 个模型供手选。" },
};

// The hotkey a key-down stores: undefined when the key is ignored, "" when it clears.
export function capturedHotkey(e: { key: string; isComposing?: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }): string | undefined {
  if (e.isComposing || e.key === "Escape" || e.key === "Enter") return undefined;
  if (e.key === "Backspace") return "";
  if ([...e.key].length !== 1 || /\s/.test(e.key)) return undefined;
  return (e.ctrlKey || e.metaKey ? "mod+" : "") + (e.shiftKey ? "shift+" : "") + (e.altKey ? "alt+" : "") + e.key.toLowerCase();
}

// A typed speed clamped to 0.25-4; not a number gives 1.
export function typedSpeed(text: string): number {
  const v = Number(text);
  if (text.trim() === "" || !Number.isFinite(v)) return 1;
  return Math.min(4, Math.max(0.25, v));
}

export class TavloSettingsSpeech extends SettingsSection {
  static properties = {
    ...SettingsSection.properties,
    detecting: { state: true },
    asrMsg: { state: true },
    ttsMsg: { state: true },
    asrList: { state: true },
    ttsList: { state: true },
  };
  detecting: Kind | "" = "";
  asrMsg = "";
  ttsMsg = "";
  asrList: string[] = [];
  ttsList: string[] = [];

  private set(patch: Partial<Omit<SpeechSettings, "tts">> & { tts?: Partial<TtsSettings> }): void {
    this.store.setSpeech(patch);
    this.saved();
  }

  private onOff(on: boolean, change: (on: boolean) => void, cls: string, offLabel = "关闭", onLabel = "启用") {
    return html`<span class="seg ${cls}">
      <button class=${on ? "" : "on"} data-on="0" @click=${() => change(false)}>${this.t(offLabel)}</button>
      <button class=${on ? "on" : ""} data-on="1" @click=${() => change(true)}>${this.t(onLabel)}</button>
    </span>`;
  }

  private text(cls: string, value: string, change: (v: string) => void, type = "text", placeholder = "", list = "") {
    return html`<input
      class=${cls}
      type=${type}
      .value=${value}
      placeholder=${placeholder}
      list=${list || nothing}
      @change=${(e: Event) => change((e.target as HTMLInputElement).value.trim())}
    />`;
  }

  render() {
    const s = this.store.speech;
    const tts = s.tts;
    return html`<h3>${this.t("语音输入")}</h3>
      <div class="card">
        ${this.row(this.t("语音输入"), this.onOff(s.enabled, (on) => this.set({ enabled: on }), "asr-enabled"))}
        ${this.row(this.t("自动发送"), this.onOff(s.autoSend, (on) => this.set({ autoSend: on }), "auto-send"))}
      </div>
      ${s.enabled && !s.apiBaseUrl.trim() ? html`<div class="warn">${this.t("已启用但接口地址未填:补全后输入框才显示话筒按钮。")}</div>` : nothing}
      ${s.enabled && s.apiBaseUrl.trim() && !canRecord()
        ? html`<div class="warn">${this.t("当前环境不支持录音(需 HTTPS 页面与麦克风权限),话筒按钮暂不可用。")}</div>`
        : nothing}
      <h3>${this.t("转写接口(OpenAI 兼容)")}</h3>
      <div class="card">
        ${this.row(this.t("接口地址"), this.text("asr-base", s.apiBaseUrl, (v) => this.set({ apiBaseUrl: v }), "text", "https://api.example.com/v1"))}
        ${this.row("API Key", this.text("asr-key", s.apiKey, (v) => this.set({ apiKey: v }), "password"))}
        ${this.row(
          this.t("模型"),
          html`${this.text("asr-model", s.apiModel, (v) => this.set({ apiModel: v }), "text", "whisper-1", "asr-models")}
            <datalist id="asr-models">${this.asrList.map((m) => html`<option value=${m}></option>`)}</datalist>
            <button class="asr-detect" ?disabled=${this.detecting !== ""} @click=${() => this.detect("asr")}>
              ${this.detecting === "asr" ? this.t("检测中…") : this.t("检测")}
            </button>`,
        )}
        ${this.asrMsg ? html`<div class="msg asr-msg">${this.asrMsg}</div>` : nothing}
        ${this.row(
          this.t("语言(ISO-639-1,如 zh / en)"),
          this.text("language", s.language, (v) => this.set({ language: v || "zh" }), "text", "zh"),
        )}
        ${this.row(
          this.t("录音快捷键"),
          html`<input
              class="hotkey"
              readonly
              .value=${hotkeyDisplay(s.hotkey)}
              placeholder=${this.t("点击后按下组合键")}
              @keydown=${(e: KeyboardEvent) => {
                const hk = capturedHotkey(e);
                if (hk === undefined) return;
                e.preventDefault();
                e.stopPropagation();
                this.set({ hotkey: hk });
              }}
            />
            <button class="hotkey-clear" @click=${() => this.set({ hotkey: "" })}>${this.t("清除")}</button>`,
        )}
      </div>
      <h3>${this.t("语音输出")}</h3>
      <div class="card">
        ${this.row(this.t("语音输出"), this.onOff(tts.enabled, (on) => this.set({ tts: { enabled: on } }), "tts-enabled"))}
        ${this.row(this.t("自动朗读"), this.onOff(tts.autoSpeak, (on) => this.set({ tts: { autoSpeak: on } }), "auto-speak"))}
      </div>
      ${tts.enabled && !tts.apiBaseUrl.trim() && !s.apiBaseUrl.trim()
        ? html`<div class="warn">${this.t("已启用但接口地址未填(下方合成接口地址留空时复用上方转写接口地址)。")}</div>`
        : nothing}
      <h3>${this.t("合成接口(OpenAI 兼容)")}</h3>
      <div class="card">
        ${this.row(
          this.t("接口地址"),
          this.text("tts-base", tts.apiBaseUrl, (v) => this.set({ tts: { apiBaseUrl: v } }), "text", this.t("留空则复用转写接口地址")),
        )}
        ${this.row("API Key", this.text("tts-key", tts.apiKey, (v) => this.set({ tts: { apiKey: v } }), "password", this.t("留空则复用转写接口 Key")))}
        ${this.row(
          this.t("模型"),
          html`${this.text("tts-model", tts.apiModel, (v) => this.set({ tts: { apiModel: v } }), "text", "tts-1", "tts-models")}
            <datalist id="tts-models">${this.ttsList.map((m) => html`<option value=${m}></option>`)}</datalist>
            <button class="tts-detect" ?disabled=${this.detecting !== ""} @click=${() => this.detect("tts")}>
              ${this.detecting === "tts" ? this.t("检测中…") : this.t("检测")}
            </button>`,
        )}
        ${this.ttsMsg ? html`<div class="msg tts-msg">${this.ttsMsg}</div>` : nothing}
        ${this.row(this.t("音色"), this.text("voice", tts.voice, (v) => this.set({ tts: { voice: v || "alloy" } }), "text", "alloy"))}
        ${this.row(
          this.t("语速(0.25~4,1 = 常速;部分接口不支持该参数)"),
          html`<input
            class="speed"
            type="number"
            min="0.25"
            max="4"
            step="0.05"
            .value=${String(tts.speed)}
            @change=${(e: Event) => {
              const input = e.target as HTMLInputElement;
              const v = typedSpeed(input.value);
              input.value = String(v);
              this.set({ tts: { speed: v } });
            }}
          />`,
        )}
      </div>
      <p class="note">
        ${this.t(
          "接口地址填到 API 前缀为止(如 https://host/v1)。页面先直接调用语音服务,失败时再经桌面端的本地中继转发;API Key 只保存在本机浏览器存储中。单次录音最长 60 秒;朗读时跳过代码块;支持流式合成的网关经 WebSocket 边合成边播放。",
        )}
      </p>`;
  }

  private async detect(kind: Kind): Promise<void> {
    const s = this.store.speech;
    const base = kind === "asr" ? s.apiBaseUrl.trim() : s.tts.apiBaseUrl.trim() || s.apiBaseUrl.trim();
    const key = kind === "asr" ? s.apiKey : s.tts.apiKey || s.apiKey;
    const say = (text: string) => (kind === "asr" ? (this.asrMsg = text) : (this.ttsMsg = text));
    if (!base) {
      say(this.t(kind === "asr" ? "请先填写接口地址" : "请先填写接口地址(合成或转写任一)"));
      return;
    }
    this.detecting = kind;
    say("");
    try {
      const models = await listModels({ apiBaseUrl: base, apiKey: key, relayBase: relayBase() });
      const found = kind === "asr" ? transcriptionCandidates(models) : synthesisCandidates(models);
      if (found.length === 0) {
        this.setList(kind, models);
        say(this.t(DETECTED[kind].none, { n: models.length }));
        return;
      }
      this.setList(kind, found);
      let text = this.t(DETECTED[kind].found, { n: found.length });
      if (found.length === 1) {
        this.set(kind === "asr" ? { apiModel: found[0] } : { tts: { apiModel: found[0] } });
        text += this.t(",已填入「{name}」", { name: found[0] });
      } else {
        text += this.t(",点击「模型」输入框选择");
      }
      say(text + this.t("。"));
    } catch (e) {
      say((e instanceof Error ? e.message : String(e)) || this.t("检测失败"));
    } finally {
      this.detecting = "";
    }
  }

  private setList(kind: Kind, list: string[]): void {
    if (kind === "asr") this.asrList = list;
    else this.ttsList = list;
  }
}

if (!customElements.get("tavlo-settings-speech")) customElements.define("tavlo-settings-speech", TavloSettingsSpeech);

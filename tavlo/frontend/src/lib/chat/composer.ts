// `tavlo-composer`: the input area under the chat view. A text field with image attachments,
// slash-command completion, the queue of waiting sends, stop and send, the pickers for access
// policy, model and effort, the context ring with its usage tip, and voice input (the microphone
// button, the page-wide hotkey, holding the field on mobile). While the model waits for answers it
// shows the question forms instead. It keeps no session state: the chat view passes everything in
// and turns its events ("send" cancelable, "stop", "queue-remove", "policy-change", "model-change",
// "effort-change"; "answer"/"dismiss" from the forms) into store operations. On the page's event loop.

import { LitElement, html, svg, nothing, type PropertyValues } from "lit";
import { t } from "../i18n";
import type { Usage } from "../api/types";
import type { AskItem } from "./items";
import type { QueuedSend } from "./store";
import { hostOptions } from "./host";
import { settings } from "../settings/store";
import { Subscriptions } from "../subscriptions";
import { composerStyles } from "./composer.styles";
import { matchHotkey, parseHotkey } from "../settings/speech";
import { Recorder } from "../speech/recorder";
import { recorderOptions, voiceInputOffered, warmUp } from "../speech/index";
import {
  EFFORT_CHOICES,
  HoldGesture,
  POLICY_CHOICES,
  completion,
  hintOf,
  insertTranscript,
  llmStats,
  placeholderOf,
  ringOf,
  slashEnter,
  slashMatches,
  tokensInUse,
  usageTipRows,
  type SlashCommand,
} from "./composer-logic";

export { IME_JUNK_CHARS } from "./composer-logic";

// The page matched "(hover: none)" at load: a touch screen.
export const TOUCH = !!globalThis.matchMedia?.("(hover: none)").matches;

// A provider's models for the pickers, each as "provider/model".
export interface ProviderModels {
  name: string;
  models: string[];
}

export interface OutgoingMessage {
  text: string;
  images: string[];
}

type Pop = "policy" | "model" | "effort" | "usage";
type Voice = "idle" | "recording" | "uploading";

const VOICE_MSG_MS = 5000;
const FIELD_MAX_PX = 200;
const IMAGE_TYPES = "image/png,image/jpeg,image/gif,image/webp";

// Key presses already handled by a composer: the hotkey reaches one composer only.
const handledKeys = new WeakSet<Event>();

function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

const shortName = (m: string) => (m.includes("/") ? m.slice(m.indexOf("/") + 1) : m);

export class TavloComposer extends LitElement {
  static properties = {
    scope: { type: String },
    running: { type: Boolean },
    inputRequired: { type: Boolean },
    asks: { attribute: false },
    queue: { attribute: false },
    placeholder: { type: String },
    policy: { type: String },
    policyImmediate: { type: Boolean },
    policySelector: { type: Boolean },
    providers: { attribute: false },
    model: { type: String },
    activeModel: { type: String },
    effort: { type: String },
    usage: { attribute: false },
    usageModel: { type: String },
    stats: { attribute: false },
    contextWindow: { type: Number },
    ctxExact: { type: Boolean },
    usageTotals: { attribute: false },
    mobile: { type: Boolean },
    text: { state: true },
    images: { state: true },
    pop: { state: true },
    slashIdx: { state: true },
    slashDismissed: { state: true },
    voice: { state: true },
    voiceMsg: { state: true },
    holdActive: { state: true },
    holdZone: { state: true },
  };

  scope = "default";
  running = false;
  inputRequired = false;
  asks: AskItem[] = [];
  queue: QueuedSend[] = [];
  placeholder = "";
  policy = "off";
  policyImmediate = false;
  policySelector = true;
  providers: ProviderModels[] = [];
  model = "";
  activeModel = "";
  effort = "";
  usage?: Usage & { model?: string };
  usageModel = "";
  stats?: unknown;
  contextWindow = 128000;
  ctxExact = false;
  usageTotals?: { prompt: number; completion: number };
  mobile = false;

  text = "";
  images: string[] = [];
  pop: Pop | null = null;
  slashIdx = 0;
  slashDismissed = false;
  voice: Voice = "idle";
  voiceMsg = "";
  holdActive = false;
  holdZone = false;

  private popRect?: DOMRect;
  private recorder?: Recorder;
  private starting?: Promise<boolean>;
  private releaseWhileStarting?: "stop" | "cancel";
  private msgTimer?: ReturnType<typeof setTimeout>;
  private readonly hold = new HoldGesture({
    start: () => this.holdStart(),
    end: (cancelled) => this.holdEnd(cancelled),
    zone: (inZone) => (this.holdZone = inZone),
  });

  protected readonly subs = new Subscriptions(this)
    .on(settings)
    .listen(document, "pointerdown", (e) => this.docPointer(e), true)
    .listen(document, "keydown", (e) => this.docKey(e as KeyboardEvent))
    .listen(globalThis, "tavlo-host-voice-ready", () => this.requestUpdate());

  disconnectedCallback(): void {
    this.hold.cancel();
    if (this.voice !== "idle" || this.starting) void this.cancelRecording(true);
    if (this.msgTimer) clearTimeout(this.msgTimer);
    super.disconnectedCallback();
  }

  private tr(text: string, values?: Record<string, string | number>): string {
    return t(this.scope || "default", text, values);
  }

  private fire(name: string, detail?: unknown, cancelable = false): boolean {
    return this.dispatchEvent(new CustomEvent(name, { detail, bubbles: true, composed: true, cancelable }));
  }

  private get field(): HTMLTextAreaElement | null {
    return this.renderRoot.querySelector("textarea");
  }

  // ---- methods for the chat view

  async setDraft(text: string, images: string[] = []): Promise<void> {
    this.text = text;
    this.images = [...images];
    this.slashIdx = 0;
    this.slashDismissed = false;
    await this.updateComplete;
    const f = this.field;
    if (!f) return;
    f.value = text;
    this.fitField();
    f.focus();
    f.setSelectionRange(text.length, text.length);
  }

  openModelPicker(): void {
    const btn = this.renderRoot.querySelector<HTMLElement>("[data-pop=model]");
    this.openPop("model", btn ?? undefined);
  }

  // ---- pop-ups

  private openPop(which: Pop, anchor?: HTMLElement): void {
    this.popRect = anchor?.getBoundingClientRect();
    this.pop = which;
    if (which === "model") void settings.loadModelCfg(true).catch(() => {});
  }

  private togglePop(which: Pop, e: Event): void {
    if (this.pop === which) this.pop = null;
    else this.openPop(which, e.currentTarget as HTMLElement);
  }

  private docPointer(e: Event): void {
    const path = e.composedPath();
    const inside = (sel: string) => path.some((n) => n instanceof Element && n.matches(sel) && this.renderRoot.contains(n));
    if (this.pop && !inside(".pop") && !inside(`[data-pop=${this.pop}]`)) this.pop = null;
    if (this.slashOpen && !inside(".slash") && !inside("textarea")) this.slashDismissed = true;
  }

  private popStyle(which: Pop): string {
    const r = this.popRect;
    if (!r) return "";
    const bottom = `bottom:${Math.round(globalThis.innerHeight - r.top + 8)}px;`;
    return which === "policy" ? bottom + `left:${Math.round(r.left)}px;` : bottom + `right:${Math.round(globalThis.innerWidth - r.right)}px;`;
  }

  private pick(event: string, value: string): void {
    this.pop = null;
    this.fire(event, value);
  }

  // ---- slash completion

  private get slashList(): SlashCommand[] {
    return this.slashDismissed ? [] : slashMatches(this.text);
  }

  private get slashOpen(): boolean {
    return this.slashList.length > 0;
  }

  private complete(c: SlashCommand): void {
    this.text = completion(c);
    this.slashDismissed = true;
    void this.updateComplete.then(() => {
      const f = this.field;
      if (!f) return;
      f.value = this.text;
      f.focus();
      f.setSelectionRange(this.text.length, this.text.length);
    });
  }

  // ---- keys and input

  private onInput(e: Event): void {
    this.text = (e.target as HTMLTextAreaElement).value;
    this.slashIdx = 0;
    this.slashDismissed = false;
    this.fitField();
  }

  private fitField(): void {
    const f = this.field;
    if (!f || this.mobile) return;
    f.style.height = "auto";
    f.style.height = Math.min(f.scrollHeight, FIELD_MAX_PX) + "px";
  }

  private onKeyDown(e: KeyboardEvent): void {
    const composing = e.isComposing || e.keyCode === 229;
    const list = this.slashList;
    if (list.length > 0) {
      const sel = list[Math.min(this.slashIdx, list.length - 1)];
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const i = Math.min(this.slashIdx, list.length - 1);
        this.slashIdx = (i + (e.key === "ArrowDown" ? 1 : list.length - 1)) % list.length;
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        this.slashDismissed = true;
        return;
      }
      if (e.key === "Tab") {
        e.preventDefault();
        this.complete(sel);
        return;
      }
      if (e.key === "Enter" && !e.shiftKey && !composing && slashEnter(this.text, sel) === "complete") {
        e.preventDefault();
        this.complete(sel);
        return;
      }
    }
    if (e.key === "Escape" && this.voice === "recording") {
      e.preventDefault();
      void this.cancelRecording();
      return;
    }
    if (e.key === "Enter" && !e.shiftKey && !composing && (this.mobile || !TOUCH)) {
      e.preventDefault();
      void this.send();
    }
  }

  private onPaste(e: ClipboardEvent): void {
    const files = [...(e.clipboardData?.items ?? [])].filter((i) => i.kind === "file" && i.type.startsWith("image/")).map((i) => i.getAsFile());
    const images = files.filter((f): f is File => !!f);
    if (images.length === 0) return;
    e.preventDefault();
    void this.addFiles(images);
  }

  private async addFiles(files: Blob[]): Promise<void> {
    const urls = await Promise.all(files.map((f) => readDataUrl(f).catch(() => "")));
    this.images = [...this.images, ...urls.filter(Boolean)];
  }

  private onChosen(e: Event): void {
    const input = e.target as HTMLInputElement;
    const files = [...(input.files ?? [])];
    input.value = "";
    void this.addFiles(files);
  }

  // ---- sending

  private async send(): Promise<void> {
    if (this.inputRequired) return;
    let msg: OutgoingMessage = { text: this.text, images: [...this.images] };
    if (!msg.text.trim() && msg.images.length === 0) return;
    const hook = hostOptions(this.scope || "default").onBeforeSend;
    if (hook) {
      const replaced = await hook(msg);
      if (!replaced) return;
      msg = { text: replaced.text ?? "", images: replaced.images ?? [] };
      if (!msg.text.trim() && msg.images.length === 0) return;
    }
    if (!this.fire("send", msg, true)) return;
    this.text = "";
    this.images = [];
    this.slashIdx = 0;
    this.slashDismissed = false;
    await this.updateComplete;
    const f = this.field;
    if (f) {
      f.value = "";
      this.fitField();
    }
  }

  // ---- voice

  private get voiceReady(): boolean {
    return voiceInputOffered(settings.speech);
  }

  private flash(msg: string): void {
    this.voiceMsg = msg;
    if (this.msgTimer) clearTimeout(this.msgTimer);
    this.msgTimer = setTimeout(() => (this.voiceMsg = ""), VOICE_MSG_MS);
  }

  private toggleVoice(): void {
    if (this.voice === "uploading") return;
    if (this.voice === "recording") void this.stopRecording();
    else if (!this.starting) void this.startRecording();
  }

  private docKey(e: KeyboardEvent): void {
    if (handledKeys.has(e) || !this.voiceReady) return;
    const hk = parseHotkey(settings.speech.hotkey);
    if (!hk || !matchHotkey(hk, e)) return;
    const target = e.composedPath()[0];
    if (target instanceof Element && !this.renderRoot.contains(target)) {
      const foreign = target.closest("input, textarea, select, [contenteditable=''], [contenteditable=true], [role=listbox], tavlo-composer");
      if (foreign || (target as HTMLElement).isContentEditable) return;
    }
    handledKeys.add(e);
    e.preventDefault();
    this.toggleVoice();
  }

  // Whether the recording started.
  private startRecording(): Promise<boolean> {
    const rec = new Recorder(recorderOptions(settings.speech));
    // At the length limit the recording is over: transcribe it as a press of the microphone would.
    rec.onLimit = () => {
      if (this.recorder === rec && this.voice === "recording") void this.stopRecording();
    };
    this.recorder = rec;
    this.releaseWhileStarting = undefined;
    this.starting = rec.start().then(
      () => {
        if (this.recorder !== rec) return false;
        this.voice = "recording";
        this.flash(this.mobile ? this.tr("正在录音…松开结束并转写") : this.tr("正在录音…再点一次话筒结束并转写(Esc 取消)"));
        return true;
      },
      (e: unknown) => {
        if (this.recorder === rec) this.recorder = undefined;
        this.flash((e as Error | null)?.message || this.tr("无法开始录音"));
        return false;
      },
    );
    const started = this.starting;
    void started.then((ok) => {
      this.starting = undefined;
      const release = this.releaseWhileStarting;
      this.releaseWhileStarting = undefined;
      if (ok && release === "stop") void this.stopRecording();
      else if (ok && release === "cancel") void this.cancelRecording();
    });
    return started;
  }

  private async stopRecording(): Promise<void> {
    const rec = this.recorder;
    if (!rec || this.voice !== "recording") return;
    this.voice = "uploading";
    this.flash(this.tr("正在转写…"));
    try {
      const transcript = await rec.stop();
      if (this.recorder !== rec) return;
      const f = this.field;
      const start = f?.selectionStart ?? this.text.length;
      const end = f?.selectionEnd ?? start;
      const next = insertTranscript(this.text, start, end, transcript, settings.speech.hotkey);
      this.text = next.text;
      this.voiceMsg = "";
      await this.updateComplete;
      if (f) {
        f.value = next.text;
        f.setSelectionRange(next.cursor, next.cursor);
        this.fitField();
      }
      if (settings.speech.autoSend) await this.send();
    } catch (e) {
      if (this.recorder === rec) this.flash((e as Error | null)?.message || this.tr("转写失败"));
    } finally {
      if (this.recorder === rec) {
        this.recorder = undefined;
        this.voice = "idle";
      }
    }
  }

  private async cancelRecording(silent = false): Promise<void> {
    const rec = this.recorder;
    this.recorder = undefined;
    this.voice = "idle";
    this.releaseWhileStarting = undefined;
    if (rec) await rec.abort().catch(() => "");
    if (!silent) this.flash(this.tr("已取消录音"));
  }

  private holdStart(): void {
    if (!this.voiceReady) {
      this.flash(this.tr("语音输入未启用:请在设置-语音中开启并配置转写接口"));
      return;
    }
    this.holdActive = true;
    if (this.voice === "idle" && !this.starting) void this.startRecording();
  }

  private holdEnd(cancelled: boolean): void {
    if (!this.holdActive) return;
    this.holdActive = false;
    this.holdZone = false;
    if (this.starting) this.releaseWhileStarting = cancelled ? "cancel" : "stop";
    else if (cancelled) void this.cancelRecording();
    else void this.stopRecording();
  }

  private onFieldPointer(e: PointerEvent): void {
    if (!this.mobile) return;
    if (e.type === "pointerdown") {
      // The release and the rise into the cancel zone land outside the field.
      (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
      this.hold.down(e.clientX, e.clientY);
    }
    else if (e.type === "pointermove") this.hold.move(e.clientX, e.clientY);
    else if (e.type === "pointerup") this.hold.up();
    else this.hold.cancel();
  }

  private onContextMenu(e: Event): void {
    if (this.holdActive || this.voice === "recording" || this.hold.state !== "idle") e.preventDefault();
  }

  private onFocus(): void {
    if (this.voiceReady) warmUp();
  }

  // ---- rendering

  protected updated(changed: PropertyValues): void {
    if (changed.has("text")) {
      const f = this.field;
      if (f && f.value !== this.text) {
        f.value = this.text;
        this.fitField();
      }
    }
  }

  render() {
    if (this.asks && this.asks.length > 0) {
      return html`<div class="asks">
        <div class="asks-head">${this.tr("模型需要你的回答")}</div>
        ${this.asks.map((a) => html`<tavlo-ask-form scope=${this.scope} .item=${a} .showDismiss=${true} .flat=${true}></tavlo-ask-form>`)}
      </div>`;
    }
    return this.mobile ? this.renderMobile() : this.renderDesktop();
  }

  private fieldState() {
    return {
      scope: this.scope || "default",
      inputRequired: this.inputRequired,
      running: this.running,
      placeholder: this.placeholder,
      mobile: this.mobile,
      touch: TOUCH,
      voiceMsg: this.voiceMsg,
    };
  }

  private renderQueue() {
    if (!this.queue?.length) return nothing;
    return html`<div class="queue">
      ${this.queue.map(
        (q, i) => html`<div class="queued">
          <span class="badge">${this.tr("排队 ") + (i + 1)}</span>
          <span class="qtext">${q.text || (q.images?.length ? "[" + this.tr("{n} 张图片", { n: q.images.length }) + "]" : "")}</span>
          <button class="icon" title=${this.tr("删除这条排队消息")} @click=${() => this.fire("queue-remove", { index: i })}>×</button>
        </div>`,
      )}
    </div>`;
  }

  private renderImages() {
    if (!this.images.length) return nothing;
    return html`<div class="chips">
      ${this.images.map(
        (src, i) => html`<div class="chip">
          <img src=${src} alt="" />
          <button class="icon" title=${this.tr("移除")} @click=${() => (this.images = this.images.filter((_, j) => j !== i))}>×</button>
        </div>`,
      )}
    </div>`;
  }

  private renderSlash() {
    const list = this.slashList;
    if (!list.length) return nothing;
    const sel = Math.min(this.slashIdx, list.length - 1);
    let group = "";
    return html`<div class="slash" role="listbox">
      ${list.map((c, i) => {
        const head = c.group !== group ? ((group = c.group), html`<div class="group">${this.tr(c.group)}</div>`) : nothing;
        return html`${head}<div
            class="cmd ${i === sel ? "sel" : ""}"
            role="option"
            aria-selected=${i === sel}
            @pointerdown=${(e: Event) => e.preventDefault()}
            @click=${() => this.complete(c)}
          >
            <span class="name">/${c.name}</span>
            <span class="desc">${this.tr(c.description)}${c.hint ? " · " + this.tr(c.hint) : ""}</span>
          </div>`;
      })}
    </div>`;
  }

  private renderField(oneLine: boolean) {
    return html`<textarea
      rows="1"
      class=${oneLine ? "one" : ""}
      .value=${this.text}
      placeholder=${placeholderOf(this.fieldState())}
      ?disabled=${this.inputRequired}
      @input=${this.onInput}
      @keydown=${this.onKeyDown}
      @paste=${this.onPaste}
      @focus=${this.onFocus}
      @contextmenu=${this.onContextMenu}
      @pointerdown=${this.onFieldPointer}
      @pointermove=${this.onFieldPointer}
      @pointerup=${this.onFieldPointer}
      @pointercancel=${this.onFieldPointer}
    ></textarea>`;
  }

  private renderAttach() {
    return html`<button class="icon attach" title=${this.tr("添加附件(图片)")} ?disabled=${this.running} @click=${() => this.renderRoot.querySelector<HTMLInputElement>("input[type=file]")?.click()}>
        ${svg`<svg viewBox="0 0 20 20" width="16" height="16"><path d="M13.5 6.5 7.8 12.2a1.6 1.6 0 0 0 2.3 2.3l6-6a3.2 3.2 0 0 0-4.6-4.6l-6 6a4.8 4.8 0 0 0 6.8 6.8l5.2-5.2" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>`}
      </button>
      <input type="file" accept=${IMAGE_TYPES} multiple hidden @change=${this.onChosen} />`;
  }

  private renderSendStop(mobile: boolean) {
    if (this.running) return html`<button class="stop" @click=${() => this.fire("stop")}>${this.tr("停止")}</button>`;
    const empty = !this.text.trim() && this.images.length === 0;
    return html`<button class="send" ?disabled=${this.inputRequired || (mobile && empty)} @click=${() => void this.send()}>${this.tr("发送")}</button>`;
  }

  private renderRing() {
    const stats = llmStats(this.stats);
    const tokens = tokensInUse(stats, this.usage);
    if (!this.usage && !(tokens > 0)) return nothing;
    const ring = ringOf(tokens, this.contextWindow || 128000);
    const c = 2 * Math.PI * 8;
    return html`<span
      class="ring ${ring.level}"
      data-pop="usage"
      title=${this.tr("上下文占用 ") + ring.percent + "%"}
      @mouseenter=${(e: Event) => this.openPop("usage", e.currentTarget as HTMLElement)}
      @mouseleave=${() => this.pop === "usage" && (this.pop = null)}
      >${svg`<svg viewBox="0 0 20 20" width="20" height="20"><circle class="track" cx="10" cy="10" r="8"/><circle class="fill" cx="10" cy="10" r="8" stroke-dasharray=${c} stroke-dashoffset=${c * (1 - ring.ratio)} transform="rotate(-90 10 10)"/></svg>`}</span
    >`;
  }

  private renderMic() {
    if (!this.voiceReady) return nothing;
    const title = this.voice === "recording" ? this.tr("停止录音并转写") : this.voice === "uploading" ? this.tr("正在转写…") : this.tr("语音输入");
    return html`<button class="icon mic ${this.voice}" title=${title} ?disabled=${this.voice === "uploading"} @click=${() => this.toggleVoice()}>
      ${svg`<svg viewBox="0 0 20 20" width="16" height="16"><rect x="7" y="2.5" width="6" height="10" rx="3" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M4.5 9.5a5.5 5.5 0 0 0 11 0M10 15v2.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>`}
    </button>`;
  }

  private renderDesktop() {
    const policy = POLICY_CHOICES.find((p) => p.value === this.policy) ?? POLICY_CHOICES[1];
    const effort = EFFORT_CHOICES.find((e) => e.value === this.effort);
    const hint = hintOf(this.fieldState());
    return html`${this.renderQueue()}${this.renderImages()}
      <div class="box">
        ${this.renderSlash()} ${this.renderField(false)}
        <div class="bar">
          ${this.renderAttach()}
          ${this.policySelector
            ? html`<button
                class="pick"
                data-pop="policy"
                title=${this.policyImmediate ? this.tr("本会话的文件/终端访问策略(选择后立即生效)") : this.tr("新会话的文件/终端访问策略(随首条消息生效)")}
                @click=${(e: Event) => this.togglePop("policy", e)}
              >
                ${this.tr(policy.label)}
              </button>`
            : nothing}
          <span class="hint">${hint}</span>
          ${this.renderRing()}
          <button class="pick" data-pop="model" title=${this.model || this.tr("选择模型(未选择时无法发送)")} @click=${(e: Event) => this.togglePop("model", e)}>
            ${this.model || this.tr("选择模型")}
          </button>
          <button class="pick" data-pop="effort" title=${this.tr("思考强度(随每个请求下发;未选择 = 服务端默认)")} @click=${(e: Event) => this.togglePop("effort", e)}>
            ${effort ? this.tr(effort.label) : this.tr("思考")}
          </button>
          ${this.renderMic()} ${this.renderSendStop(false)}
        </div>
      </div>
      ${this.renderPop()}`;
  }

  private renderMobile() {
    return html`${this.renderQueue()}${this.renderImages()}${this.renderSlash()}
      <div class="row">
        ${this.renderAttach()}
        <div class="holdwrap">
          ${this.renderField(true)}
          ${this.holdActive
            ? html`<div class="overlay ${this.holdZone ? "cancel" : ""}">${this.holdZone ? this.tr("松开手指,取消本次录音") : this.tr("松开结束 · 上滑取消")}</div>`
            : nothing}
        </div>
        ${this.renderSendStop(true)}
      </div>
      ${this.voiceMsg ? html`<div class="vmsg">${this.voiceMsg}</div>` : nothing}`;
  }

  private renderPop() {
    const which = this.pop;
    if (!which) return nothing;
    const style = this.popStyle(which);
    const check = (on: boolean) => (on ? html`<span class="check">✓</span>` : html`<span class="check"></span>`);
    if (which === "policy") {
      return html`<div class="pop" style=${style}>
        <div class="title">${this.policyImmediate ? this.tr("访问策略(立即生效)") : this.tr("访问策略(随新会话首条消息生效)")}</div>
        ${POLICY_CHOICES.map(
          (p) => html`<div class="opt" @click=${() => this.pick("policy-change", p.value)}>
            ${check(p.value === this.policy)}
            <div><div>${this.tr(p.label)}</div><div class="sub">${this.tr(p.description)}</div></div>
          </div>`,
        )}
      </div>`;
    }
    if (which === "effort") {
      return html`<div class="pop" style=${style}>
        <div class="title">${this.tr("思考强度")}</div>
        ${EFFORT_CHOICES.map((c) => html`<div class="opt" @click=${() => this.pick("effort-change", c.value)}>${check(c.value === this.effort)}${this.tr(c.label)}</div>`)}
      </div>`;
    }
    if (which === "model") {
      const groups = (this.providers ?? []).filter((p) => p.models.length > 0);
      return html`<div class="pop models" style=${style}>
        ${groups.length === 0 && !this.model
          ? html`<div class="empty">${this.tr("暂无模型列表(桌面态读取 vyxh 设置)")}</div>`
          : groups.map(
              (g) => html`<div class="group">${g.name}</div>
                ${g.models.map((m) => html`<div class="opt" title=${m} @click=${() => this.pick("model-change", m)}>${check(m === this.model)}${shortName(m)}</div>`)}`,
            )}
      </div>`;
    }
    const stats = llmStats(this.stats);
    const rows = usageTipRows({
      scope: this.scope || "default",
      tokens: tokensInUse(stats, this.usage),
      window: this.contextWindow || 128000,
      exact: this.ctxExact,
      stats,
      usage: this.usage,
      totals: this.usageTotals,
      usageModel: this.usageModel || this.usage?.model,
      model: this.model,
    });
    return html`<div class="pop tip" style=${style}>
      ${rows.map(([k, v]) => html`<div class="tiprow"><span class="k">${k}</span><span class="v">${v}</span></div>`)}
    </div>`;
  }

  static styles = composerStyles;
}

if (!customElements.get("tavlo-composer")) customElements.define("tavlo-composer", TavloComposer);

declare global {
  interface HTMLElementTagNameMap {
    "tavlo-composer": TavloComposer;
  }
}

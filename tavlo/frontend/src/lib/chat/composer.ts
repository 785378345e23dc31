// `tavlo-composer`: the input area under the chat view. A text field with image attachments,
// slash-command completion, the queue of waiting sends, stop and send, the pickers for access
// policy, model and effort, the context ring with its usage tip, and voice input (the microphone
// button, the page-wide hotkey, holding the field on mobile). While the model waits for answers it
// shows the question forms instead. It keeps no session state: the chat view passes everything in
// and turns its events ("send" cancelable, "stop", "queue-remove", "policy-change", "model-change",
// "effort-change"; "answer"/"dismiss" from the forms) into store operations. Its parts:
// Attachments (composer-attachments.ts), SlashCompletion (composer-slash.ts), ComposerPops (the
// pickers and the context ring, composer-pops.ts), VoiceInput (composer-voice.ts); what needs no
// page is in composer-logic.ts. On the page's event loop.

import { LitElement, html, nothing, type PropertyValues } from "lit";
import { t } from "../i18n";
import type { Usage } from "../api/types";
import type { AskItem } from "./items";
import type { QueuedSend } from "./store";
import { hostOptions } from "./host";
import { settings } from "../settings/store";
import { Subscriptions } from "../subscriptions";
import { composerStyles } from "./composer.styles";
import { EFFORT_CHOICES, POLICY_CHOICES, hintOf, listChanged, placeholderOf, valueChanged } from "./composer-logic";
import { Attachments } from "./composer-attachments";
import { SlashCompletion } from "./composer-slash";
import { ComposerPops, type ProviderModels } from "./composer-pops";
import { VoiceInput } from "./composer-voice";

export { IME_JUNK_CHARS } from "./composer-logic";
export type { ProviderModels } from "./composer-pops";

// The page matched "(hover: none)" at load: a touch screen.
export const TOUCH = !!globalThis.matchMedia?.("(hover: none)").matches;

export interface OutgoingMessage {
  text: string;
  images: string[];
}

const FIELD_MAX_PX = 200;

export class TavloComposer extends LitElement {
  static properties = {
    scope: { type: String },
    running: { type: Boolean },
    inputRequired: { type: Boolean },
    asks: { attribute: false, hasChanged: listChanged },
    queue: { attribute: false, hasChanged: listChanged },
    placeholder: { type: String },
    policy: { type: String },
    policyImmediate: { type: Boolean },
    policySelector: { type: Boolean },
    providers: { attribute: false, hasChanged: valueChanged },
    model: { type: String },
    activeModel: { type: String },
    effort: { type: String },
    usage: { attribute: false },
    usageModel: { type: String },
    stats: { attribute: false },
    contextWindow: { type: Number },
    ctxExact: { type: Boolean },
    usageTotals: { attribute: false, hasChanged: valueChanged },
    mobile: { type: Boolean },
    text: { state: true },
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

  private readonly attachments = new Attachments(this);
  private readonly slash = new SlashCompletion(this);
  private readonly pops = new ComposerPops(this);
  private readonly voice = new VoiceInput(this);
  private fittedText = ""; // the field's text when its height was last fitted
  // The message as the view last gave it or was told of it: every other change is the user's.
  private reported: OutgoingMessage = { text: "", images: [] };

  protected readonly subs = new Subscriptions(this)
    .on(settings)
    .listen(document, "pointerdown", (e) => this.docPointer(e), true);

  tr(text: string, values?: Record<string, string | number>): string {
    return t(this.scope || "default", text, values);
  }

  fire(name: string, detail?: unknown, cancelable = false): boolean {
    return this.dispatchEvent(new CustomEvent(name, { detail, bubbles: true, composed: true, cancelable }));
  }

  get field(): HTMLTextAreaElement | null {
    return this.renderRoot.querySelector("textarea");
  }

  // ---- methods for the chat view

  get images(): string[] {
    return this.attachments.images;
  }

  // Fills the field with a session's draft as the view shows that session; the focus stays where
  // it is, and nothing is reported back.
  async showDraft(text: string, images: string[] = []): Promise<void> {
    this.reported = { text, images: [...images] };
    this.text = text;
    this.attachments.images = [...images];
    this.slash.reset();
    await this.updateComplete;
    const f = this.field;
    if (f && f.value !== text) f.value = text;
    this.fitField();
  }

  async setDraft(text: string, images: string[] = []): Promise<void> {
    this.text = text;
    this.attachments.images = [...images];
    this.slash.reset();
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
    this.pops.open("model", btn ?? undefined);
  }

  private docPointer(e: Event): void {
    const path = e.composedPath();
    const inside = (sel: string) => path.some((n) => n instanceof Element && n.matches(sel) && this.renderRoot.contains(n));
    this.pops.pointerOutside(inside);
    if (this.slash.open && !inside(".slash") && !inside("textarea")) this.slash.dismiss();
  }

  // ---- keys and input

  private onInput(e: Event): void {
    this.text = (e.target as HTMLTextAreaElement).value;
    this.slash.reset();
    this.fitField();
  }

  fitField(): void {
    const f = this.field;
    if (!f || this.mobile) return;
    // Only finding a lower height needs the field laid out at its natural height, and that moves
    // the whole chat column above it (drawn again, while an answer streams there): done only when
    // the text is not the last one grown, not on every typed key.
    if (!f.value.startsWith(this.fittedText)) f.style.height = "auto";
    this.fittedText = f.value;
    const height = Math.min(f.scrollHeight, FIELD_MAX_PX) + "px";
    if (f.style.height !== height) f.style.height = height;
  }

  private onKeyDown(e: KeyboardEvent): void {
    const composing = e.isComposing || e.keyCode === 229;
    if (this.slash.key(e, composing) || this.voice.key(e)) return;
    if (e.key === "Enter" && !e.shiftKey && !composing && (this.mobile || !TOUCH)) {
      e.preventDefault();
      void this.send();
    }
  }

  // ---- sending

  async send(): Promise<void> {
    if (this.inputRequired) return;
    let msg: OutgoingMessage = { text: this.text, images: [...this.attachments.images] };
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
    this.attachments.images = [];
    this.slash.reset();
    await this.updateComplete;
    const f = this.field;
    if (f) {
      f.value = "";
      this.fitField();
    }
  }

  // ---- the field's events for attachments and voice input

  private onPaste(e: ClipboardEvent): void {
    this.attachments.onPaste(e);
  }

  private onFocus(): void {
    this.voice.onFocus();
  }

  private onContextMenu(e: Event): void {
    this.voice.onContextMenu(e);
  }

  private onFieldPointer(e: PointerEvent): void {
    this.voice.onFieldPointer(e);
  }

  // A press on the box around the field (its padding, the bar between its controls) puts the caret
  // into the field, as a press on the field would: the box looks like one input.
  private onBoxPress(e: MouseEvent): void {
    const target = e.composedPath()[0];
    if (!(target instanceof Element) || target.closest("button, textarea, input, select, a, [role=listbox]")) return;
    const f = this.field;
    if (!f || f.disabled) return;
    e.preventDefault();
    f.focus();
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
    this.reportDraft();
  }

  // Tells the view of every change of the message (typed, pasted, completed, transcribed, sent):
  // "draft-change" {text, images}.
  private reportDraft(): void {
    const images = this.attachments.images;
    const r = this.reported;
    if (r.text === this.text && r.images.length === images.length && r.images.every((u, i) => u === images[i])) return;
    this.reported = { text: this.text, images: [...images] };
    this.fire("draft-change", { text: this.text, images: [...images] });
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
      voiceMsg: this.voice.message,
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

  private renderSendStop(mobile: boolean) {
    if (this.running) return html`<button class="stop" @click=${() => this.fire("stop")}>${this.tr("停止")}</button>`;
    const empty = !this.text.trim() && this.attachments.images.length === 0;
    return html`<button class="send" ?disabled=${this.inputRequired || (mobile && empty)} @click=${() => void this.send()}>${this.tr("发送")}</button>`;
  }

  private renderDesktop() {
    const policy = POLICY_CHOICES.find((p) => p.value === this.policy) ?? POLICY_CHOICES[1];
    const effort = EFFORT_CHOICES.find((e) => e.value === this.effort);
    const hint = hintOf(this.fieldState());
    return html`${this.renderQueue()}${this.attachments.renderChips()}
      <div class="box" @mousedown=${this.onBoxPress}>
        ${this.slash.render()} ${this.renderField(false)}
        <div class="bar">
          ${this.attachments.renderButton()}
          ${this.policySelector
            ? html`<button
                class="pick"
                data-pop="policy"
                title=${this.policyImmediate ? this.tr("本会话的文件/终端访问策略(选择后立即生效)") : this.tr("新会话的文件/终端访问策略(随首条消息生效)")}
                @click=${(e: Event) => this.pops.toggle("policy", e)}
              >
                ${this.tr(policy.label)}
              </button>`
            : nothing}
          ${this.voice.message ? html`<span class="grow"></span>` : html`<span class="hint">${hint}</span>`}
          ${this.pops.renderRing()}
          <button class="pick" data-pop="model" title=${this.model || this.tr("选择模型(未选择时无法发送)")} @click=${(e: Event) => this.pops.toggle("model", e)}>
            ${this.model || this.tr("选择模型")}
          </button>
          <button class="pick" data-pop="effort" title=${this.tr("思考强度(随每个请求下发;未选择 = 服务端默认)")} @click=${(e: Event) => this.pops.toggle("effort", e)}>
            ${effort ? this.tr(effort.label) : this.tr("思考")}
          </button>
          ${this.voice.renderMic()} ${this.renderSendStop(false)}
        </div>
        ${this.voice.message ? html`<div class="hint voice">${hint}</div>` : nothing}
      </div>
      ${this.pops.render()}`;
  }

  private renderMobile() {
    return html`${this.renderQueue()}${this.attachments.renderChips()}${this.slash.render()}
      <div class="row">
        ${this.attachments.renderButton()}
        <div class="holdwrap">
          ${this.renderField(true)}
          ${this.voice.holdActive
            ? html`<div class="overlay ${this.voice.holdZone ? "cancel" : ""}">${this.voice.holdZone ? this.tr("松开手指,取消本次录音") : this.tr("松开结束 · 上滑取消")}</div>`
            : nothing}
        </div>
        ${this.renderSendStop(true)}
      </div>
      ${this.voice.message ? html`<div class="vmsg">${this.voice.message}</div>` : nothing}`;
  }

  static styles = composerStyles;
}

if (!customElements.get("tavlo-composer")) customElements.define("tavlo-composer", TavloComposer);

declare global {
  interface HTMLElementTagNameMap {
    "tavlo-composer": TavloComposer;
  }
}

// `tavlo-chat`: the conversation column: header, the active session's items (through the chat
// registry's renderers, else the built-in ones), the navigation strip of user messages, the status
// pop, and the composer. It turns the events of the composer and the cards into store operations.
// On the page's event loop; everything it subscribes to on connect it releases on disconnect.
import { html, nothing, type PropertyValues } from "lit";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { guard } from "lit/directives/guard.js";
import { ScopedElement } from "../chat/scoped-element";
import type { ChatItem, SessionRuntime, ToolItem } from "../chat/items";
import { isDraftId } from "../chat/ids";
import { hostOptions } from "../chat/host";
import { registry, type DefContext, type RenderContext } from "../shell/registry";
import { hostSetting, subscribeHostSettings } from "../shell/host-settings";
import { settings } from "../settings/store";
import { renderMarkdown } from "../markdown";
import { chatStyles } from "./chat.styles";
import { cut } from "../chat/tool-text";
import { fallbackModel, providerGroups, reasoningDuration, shortModel, skillFolderName, splitAnswer, tickOffsets, tickWidth } from "../chat/view-text";
import { makeDragHandler, isDesktop, type DragHandler } from "../../host/bridge";
import { setPendingDraft, takePendingDraft } from "./pending-draft";
import { onReading, read, readOptions, readingState, stopReading, voiceOutputOffered } from "../speech/index";
import { estimateContextWindow } from "../chat/composer-logic";
import { Subscriptions } from "../subscriptions";
import "../chat/composer";
import "./tool-card";
import "./approval-card";
import "./ask-form";
import "./block-cards";
import "./status-pop";
import "./model-sheet";

export const STICK_AT = 60;
export const NARROW_AT = 560;
const CONTEXT_SHOT_LOOKBACK = 40;
const COPIED_MS = 1500;
const SPEECH_MSG_MS = 5000;

// What the composer element offers the view.
interface ComposerElement extends HTMLElement {
  setDraft(text: string, images: string[]): void;
  openModelPicker(): void;
}

type Handler = (e: CustomEvent) => void;

export class TavloChat extends ScopedElement {
  static properties = {
    ...ScopedElement.properties,
    noHeader: { type: Boolean, attribute: "no-header" },
    noComposer: { type: Boolean, attribute: "no-composer" },
    bottomToggle: { type: Boolean, attribute: "bottom-toggle" },
    sidebarToggle: { type: Boolean, attribute: "sidebar-toggle" },
    bottomOn: { type: Boolean },
    sidebarOn: { type: Boolean },
    leftToggle: { type: Boolean, attribute: "left-toggle" },
    leftOn: { type: Boolean },
    leftLights: { type: Boolean, attribute: "left-lights" },
    winControls: { type: Boolean, attribute: "win-controls" },
    flat: { type: Boolean, reflect: true },
    mobile: { type: Boolean },
    modelSheet: { state: true },
    stickBottom: { state: true },
    colNarrow: { state: true },
    editingId: { state: true },
    editDraft: { state: true },
    copiedId: { state: true },
    speakingId: { state: true },
    speakMsg: { state: true },
    reasoningOpen: { state: true },
    savedSkills: { state: true },
    hoverTick: { state: true },
  };

  static styles = chatStyles;

  noHeader = false;
  noComposer = false;
  bottomToggle = false;
  sidebarToggle = false;
  bottomOn = false;
  sidebarOn = false;
  leftToggle = false;
  leftOn = true;
  leftLights = false;
  winControls = false;
  flat = false;
  mobile = false;
  modelSheet = false;
  stickBottom = true;
  colNarrow = false;
  editingId = "";
  editDraft = "";
  copiedId = "";
  speakingId = "";
  speakMsg = "";
  reasoningOpen = new Set<string>();
  savedSkills = new Set<string>();
  hoverTick = -1;

  protected readonly subs = new Subscriptions(this)
    .on(settings)
    .on(registry, () => {
      this.registryRev++;
      this.requestUpdate();
    })
    .on(subscribeHostSettings, (scope, key) => {
      if (scope === (this.scope || "default") && (key === "markdown" || key === "statusPop")) this.requestUpdate();
    })
    .on(onReading, (e) => (this.speakingId = e.key ?? ""))
    .listen(globalThis, "tavlo:round-completed", (e) => this.roundCompleted((e as CustomEvent<{ sessionId: string; ok: boolean }>).detail));
  private resize?: ResizeObserver;
  private observed?: Element;
  private drag?: DragHandler;
  private lastSid?: string;
  private copiedTimer?: ReturnType<typeof setTimeout>;
  private followQueued = false;
  private lastTop = 0;
  private registryRev = 0;
  // Navigation tooltips by user item: what they were made from and the text.
  private tips = new Map<string, { from: string; tip: string }>();
  // Per item: the answer's drawing for its text, and a copy handed to cards that changes only
  // when the item does (items change in place; cards update on a new object).
  private answers = new Map<string, { text: string; key: string; hook: unknown; body: unknown }>();
  private copies = new Map<string, { stamp: string; copy: ChatItem }>();
  private speakTimer?: ReturnType<typeof setTimeout>;

  constructor() {
    super();
    for (const [name, fn] of Object.entries(this.handlers())) this.subs.listen(this, name, fn as EventListener);
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.speakingId = readingState().key ?? "";
    this.drag = makeDragHandler("button, input, textarea, a, .chip");
    this.resize = new ResizeObserver((entries) => this.resized(entries));
    void settings.loadModelCfg().catch(() => undefined);
    const pending = takePendingDraft();
    if (pending) void this.updateComplete.then(() => this.composer()?.setDraft(pending.text, pending.images));
  }

  disconnectedCallback(): void {
    this.drag?.dispose();
    this.resize?.disconnect();
    this.resize = undefined;
    this.observed = undefined;
    clearTimeout(this.copiedTimer);
    clearTimeout(this.speakTimer);
    super.disconnectedCallback();
  }

  // ---- helpers

  private runtime(): SessionRuntime | undefined {
    return this.store?.activeRuntime();
  }

  private list(): HTMLElement | null {
    return this.renderRoot.querySelector(".list");
  }

  private composer(): ComposerElement | null {
    return this.renderRoot.querySelector("tavlo-composer") as ComposerElement | null;
  }

  private defCtx(): DefContext {
    return { scope: this.scope || "default", store: this.store, sessionId: this.store?.activeSessionId, desktop: isDesktop() };
  }

  private scrollToBottom(): void {
    const l = this.list();
    if (l) l.scrollTop = l.scrollHeight;
  }

  // Following the stream: once per frame at most, where the layout is made anyway.
  private followBottom(): void {
    if (this.followQueued) return;
    this.followQueued = true;
    requestAnimationFrame(() => {
      this.followQueued = false;
      if (this.stickBottom) this.scrollToBottom();
    });
  }

  private resized(entries: ResizeObserverEntry[]): void {
    for (const e of entries) {
      if (e.target === this.list()) {
        const w = e.contentRect.width;
        const narrow = w > 0 && w < NARROW_AT;
        if (narrow !== this.colNarrow) this.colNarrow = narrow;
      }
    }
    if (this.stickBottom) this.followBottom();
  }

  // Only the user moves the view up: following scrolls down, and content that grows or a list
  // that shrinks moves nothing. So a scroll event that arrives after more content came (the
  // view's own follow, read a frame late) no longer counts as the user leaving the bottom.
  private onScroll(): void {
    const l = this.list();
    if (!l) return;
    const top = l.scrollTop;
    const up = top < this.lastTop;
    this.lastTop = top;
    const atBottom = l.scrollHeight - top - l.clientHeight < STICK_AT;
    if (atBottom) {
      if (!this.stickBottom) this.stickBottom = true;
    } else if (up && this.stickBottom) {
      this.stickBottom = false;
    }
  }

  // One drawing per frame however many deltas arrive in it (a hidden page draws when shown).
  protected async scheduleUpdate(): Promise<void> {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    super.scheduleUpdate();
  }

  protected willUpdate(changed: PropertyValues): void {
    super.willUpdate(changed);
    const sid = this.store?.activeSessionId;
    if (sid !== this.lastSid) {
      this.lastSid = sid;
      this.stickBottom = true;
      this.lastTop = 0; // the other session's content may clamp the view: not the user's move
      this.editingId = "";
      this.answers.clear();
      this.copies.clear();
      this.tips.clear();
    }
  }

  protected updated(changed: PropertyValues): void {
    super.updated(changed);
    const l = this.list();
    if (l && l !== this.observed) {
      this.resize?.disconnect();
      this.observed = l;
      this.resize?.observe(l);
      const content = l.querySelector(".content");
      if (content) this.resize?.observe(content);
    }
    if (this.stickBottom) this.followBottom();
  }

  // ---- events of the composer and the cards

  private handlers(): Record<string, Handler> {
    return {
      send: (e) => this.onSend(e as CustomEvent<{ text: string; images?: string[] }>),
      "policy-change": (e) => {
        const store = this.store;
        const sid = store?.activeSessionId;
        if (!store) return;
        if (sid && !isDraftId(sid)) void store.setSessionPolicy(sid, e.detail as string);
        else store.setDraftPolicy(e.detail as string);
      },
      "model-change": (e) => this.store?.setModel(e.detail as string),
      "effort-change": (e) => this.store?.setReasoningEffort(e.detail as string),
      "queue-remove": (e) => {
        const sid = this.store?.activeSessionId;
        if (sid) this.store?.removeQueuedSend(sid, (e.detail as { index: number }).index);
      },
      stop: () => void this.store?.cancelActive(),
      answer: (e) => {
        const d = e.detail as { callId: string; answers: Record<string, string | string[]> };
        void this.store?.answerAsk(d.callId, d.answers);
      },
      dismiss: (e) => void this.store?.dismissAsk((e.detail as { callId: string }).callId),
      approve: (e) => {
        const d = e.detail as { callId: string; approved: boolean; feedback: string };
        void this.store?.answerApproval(d.callId, d.approved, d.feedback);
      },
      save: (e) => {
        const d = e.detail as { name: string; instructions?: string; content?: string };
        if (d.instructions !== undefined) void this.saveTask(d.name, d.instructions);
        else void this.saveSkill(d.name, d.content ?? "");
      },
    };
  }

  private hasModel(): boolean {
    const store = this.store;
    if (!store) return false;
    if (store.model || store.activeRuntime()?.model) return true;
    // Nothing picked yet: the harness's default, or its only model, is taken as the pick.
    const fallback = this.fallback();
    if (fallback) store.setModel(fallback);
    return !!fallback;
  }

  private fallback(): string | undefined {
    const cfg = settings.modelCfg;
    return cfg ? fallbackModel(cfg.providers ?? [], cfg.default) : undefined;
  }

  // Whether a message may go; otherwise the model picker or the model settings are shown, and a
  // message of the composer is kept in its field or, when no model exists at all, in the page's
  // pending draft slot.
  private async modelReady(message?: { text: string; images: string[] }): Promise<boolean> {
    const store = this.store;
    if (!store) return false;
    if (this.hasModel()) return true;
    if (!settings.modelCfg) {
      try {
        await settings.loadModelCfg();
      } catch {
        return true;
      }
      if (!settings.modelCfg) return true;
      if (this.hasModel()) return true;
    }
    const providers = settings.modelCfg.providers ?? [];
    if (providers.some((p) => (p.models ?? []).length > 0)) {
      store.log("warn", this.t("尚未选择模型:请在「模型」菜单中选择后再发送"));
      if (this.mobile) this.modelSheet = true;
      else this.composer()?.openModelPicker();
      return false;
    }
    if (message) {
      setPendingDraft(message);
      void this.composer()?.setDraft("", []);
    }
    this.fire("tavlo-open-settings");
    this.fire("tavlo-settings-section", "models");
    return false;
  }

  // The composer's "send": at once when a model is set; else the event is cancelled (the field
  // keeps the message) until the model check has its answer.
  private onSend(e: CustomEvent<{ text: string; images?: string[] }>): void {
    const text = e.detail.text;
    const images = e.detail.images ?? [];
    this.stickBottom = true;
    if (this.hasModel()) {
      void this.store?.send(text, images);
      return;
    }
    e.preventDefault();
    void this.modelReady({ text, images }).then(async (ok) => {
      if (!ok) return;
      void this.composer()?.setDraft("", []);
      await this.store?.send(text, images);
    });
  }

  async sendMessage(text: string, images: string[], editOf?: string): Promise<void> {
    this.stickBottom = true;
    if (!(await this.modelReady())) return;
    await this.store?.send(text, images, editOf ? { editOf } : {});
  }

  private async saveTask(name: string, instructions: string): Promise<void> {
    const store = this.store;
    const sid = store?.activeSessionId;
    const op = sid ? store?.sessionOperatorId(sid) : undefined;
    if (!store || !op) return;
    await store.saveAutomationTask(op, name, instructions);
  }

  private taskSaved(name: string, instructions: string): boolean {
    const store = this.store;
    const sid = store?.activeSessionId;
    const op = sid ? store?.sessionOperatorId(sid) : undefined;
    if (!store || !op) return false;
    return store.automationTasksOf(op).some((x) => x.name.trim() === name.trim() && x.instructions.trim() === instructions.trim());
  }

  private async saveSkill(name: string, content: string): Promise<void> {
    const folder = skillFolderName(name);
    const body = content.trim();
    if (!folder || !body) return;
    const err = await settings.writeSkill(folder, body);
    if (err) {
      this.store?.log("warn", this.t("技能保存失败:") + err);
      return;
    }
    this.savedSkills = new Set([...this.savedSkills, name]);
    this.store?.log("info", this.t("技能已保存:{name}(设置-技能区可查看)", { name }));
  }

  // ---- editing and copying

  private startEdit(item: { id: string; text: string }): void {
    this.editingId = item.id;
    this.editDraft = item.text;
    void this.updateComplete.then(() => {
      const area = this.renderRoot.querySelector(".edit textarea") as HTMLTextAreaElement | null;
      if (!area) return;
      area.focus();
      area.setSelectionRange(area.value.length, area.value.length);
    });
  }

  private commitEdit(): void {
    const id = this.editingId;
    const text = this.editDraft.trim();
    this.editingId = "";
    if (text) void this.sendMessage(text, [], id);
  }

  private editKey(e: KeyboardEvent): void {
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      this.commitEdit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      this.editingId = "";
    }
  }

  private async copy(id: string, text: string): Promise<void> {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      const area = document.createElement("textarea");
      area.value = text;
      area.style.cssText = "position:fixed;opacity:0;left:-9999px";
      document.body.append(area);
      area.select();
      document.execCommand("copy");
      area.remove();
    }
    this.copiedId = id;
    clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => (this.copiedId = ""), COPIED_MS);
  }

  // ---- speech output (the speech side keeps the player; this view only starts and stops it)

  private speechOn(): boolean {
    return voiceOutputOffered(settings.speech);
  }

  private speak(id: string, text: string): void {
    read(id, text, readOptions(settings.speech)).catch((e: unknown) => this.showSpeechError(e instanceof Error ? e.message : String(e)));
  }

  private toggleSpeak(item: { id: string; text: string }): void {
    if (this.speakingId === item.id) stopReading();
    else this.speak(item.id, item.text);
  }

  // A completed turn of this view's session is read aloud when automatic reading is on.
  private roundCompleted(detail: { sessionId: string; ok: boolean }): void {
    const store = this.store;
    if (!detail?.ok || !store || detail.sessionId !== store.activeSessionId) return;
    if (!settings.speech.tts.autoSpeak || !this.speechOn()) return;
    const rt = store.runtimes.get(detail.sessionId);
    const prefix = rt?.lastResponseId ? rt.lastResponseId + "\u0000" : "";
    const last = (rt?.items ?? []).filter((i) => i.kind === "assistant" && i.text.trim() && i.id.startsWith(prefix)).pop();
    if (last && last.kind === "assistant") this.speak(last.id, last.text);
  }

  showSpeechError(message: string): void {
    this.speakMsg = message;
    clearTimeout(this.speakTimer);
    this.speakTimer = setTimeout(() => (this.speakMsg = ""), SPEECH_MSG_MS);
  }

  // ---- rendering

  // An item is drawn again only when it or the view state it shows changed: a long conversation
  // costs little per streamed delta.
  private guardedItem(item: ChatItem, index: number, items: ChatItem[], ctx: RenderContext): unknown {
    const id = item.id;
    const shot = item.kind === "tool" ? contextShot(items, index)?.shot : undefined;
    const deps = [
      item,
      stampOf(item),
      shot,
      this.registryRev,
      this.editingId === id,
      this.copiedId === id,
      this.speakingId === id,
      this.reasoningOpen.has(id),
      this.store?.index.automation?.length ?? 0,
      this.savedSkills.size,
      hostSetting(this.scope || "default", "markdown"),
      this.speechOn(),
      this.scope,
    ];
    return guard(deps, () => this.renderItem(item, index, items, ctx));
  }

  private renderItem(item: ChatItem, index: number, items: ChatItem[], ctx: RenderContext): unknown {
    const reg = registry.chat;
    const r =
      (item.kind === "tool" ? reg.renderers.find((x) => x.toolName !== undefined && matchName(x.toolName, item.name)) : undefined) ??
      reg.renderers.find((x) => x.kind === item.kind && x.toolName === undefined) ??
      reg.renderers.find((x) => x.kind === undefined && x.toolName === undefined);
    if (r) {
      const out = r.render(item, ctx);
      if (out !== undefined && out !== null && out !== nothing) return out;
    }
    return this.builtIn(item, index, items);
  }

  // The card's copy of item, new only when something the card shows changed.
  private cardItem<T extends ChatItem>(item: T): T {
    const stamp = stampOf(item);
    const memo = this.copies.get(item.id);
    if (memo && memo.stamp === stamp) return memo.copy as T;
    const copy = { ...item };
    this.copies.set(item.id, { stamp, copy });
    return copy;
  }

  private builtIn(item: ChatItem, index: number, items: ChatItem[]): unknown {
    const s = this.scope || "default";
    switch (item.kind) {
      case "user":
        return this.userItem(item);
      case "assistant":
        return this.assistantItem(item);
      case "reasoning":
        return this.reasoningItem(item);
      case "tool": {
        if (item.name === "ask_user_question") return nothing;
        const ctx = contextShot(items, index);
        return html`<tavlo-tool-card .item=${this.cardItem(item)} scope=${s} .ctxShot=${ctx?.shot} .ctxMeta=${ctx?.meta}></tavlo-tool-card>`;
      }
      case "notice":
        return html`<div class="notice"><span class="kind ${item.noticeKind}">${item.noticeKind}</span>${cut(item.detail ?? "", 300)}</div>`;
      case "ask":
        return item.state === "pending" ? nothing : html`<tavlo-ask-form .item=${this.cardItem(item)} scope=${s}></tavlo-ask-form>`;
      case "approval":
        return html`<tavlo-approval-card .item=${this.cardItem(item)} scope=${s}></tavlo-approval-card>`;
      case "error":
        return html`<div class="error">${item.text}</div>`;
      case "status":
        return html`<div class="status">— ${item.text} —</div>`;
      default: {
        const other = item as { kind?: string; text?: unknown };
        const text = typeof other.text === "string" ? other.text : JSON.stringify(other);
        return html`<div class="notice"><span class="kind">${other.kind || "item"}</span>${cut(text, 300)}</div>`;
      }
    }
  }

  private userItem(item: { id: string; text: string; images?: string[] }) {
    if (this.editingId === item.id) {
      return html`<div class="user edit">
        <textarea .value=${this.editDraft} @input=${(e: Event) => (this.editDraft = (e.target as HTMLTextAreaElement).value)} @keydown=${(e: KeyboardEvent) => this.editKey(e)}></textarea>
        <div class="hint">${this.t("⌘/Ctrl+Enter 重新发送 · Esc 取消")}</div>
        <div class="row">
          <button @click=${() => (this.editingId = "")}>${this.t("取消")}</button>
          <button class="primary resend" @click=${() => this.commitEdit()}>${this.t("重新发送")}</button>
        </div>
      </div>`;
    }
    return html`<div class="user" data-id=${item.id}>
      <div class="bubble">${item.text}${(item.images ?? []).length ? html`<div>${item.images!.map((src) => html`<img src=${src} alt="" />`)}</div>` : nothing}</div>
      <div class="acts">
        <button class="copy" @click=${() => void this.copy(item.id, item.text)}>${this.copiedId === item.id ? "✓" : this.t("复制")}</button>
        <button class="edit-btn" @click=${() => this.startEdit(item)}>${this.t("编辑后重新发送")}</button>
      </div>
    </div>`;
  }

  private markdown(text: string): unknown {
    const s = this.scope || "default";
    const hook = hostSetting(s, "markdown");
    if (hook) return hook(text);
    return html`<div class="md">${unsafeHTML(renderMarkdown(text, { scope: s }))}</div>`;
  }

  private assistantItem(item: { id: string; text: string; streaming: boolean }) {
    let body: unknown;
    if (item.streaming && !item.text) body = html`<span class="cursor"></span>`;
    else {
      // Saving a card or another markdown hook draws the answer anew.
      const key = `${this.store?.index.automation?.length ?? 0}|${this.savedSkills.size}`;
      const hook = hostSetting(this.scope || "default", "markdown");
      const memo = this.answers.get(item.id);
      if (memo && memo.text === item.text && memo.key === key && memo.hook === hook) body = memo.body;
      else {
        body = this.answerBody(item.text);
        this.answers.set(item.id, { text: item.text, key, hook, body });
      }
    }
    return html`<div class="assistant" data-id=${item.id}>${body}${this.speakButton(item)}</div>`;
  }

  private answerBody(text: string): unknown {
    const s = this.scope || "default";
    return splitAnswer(text).map((seg) => {
        if (seg.type === "text") return seg.text.trim() ? this.markdown(seg.text) : nothing;
        if (seg.type === "task") {
          return html`<tavlo-task-card scope=${s} .name=${seg.name} .instructions=${seg.content} .saved=${this.taskSaved(seg.name, seg.content)}></tavlo-task-card>`;
        }
      return html`<tavlo-skill-card scope=${s} .name=${seg.name} .content=${seg.content} .saved=${this.savedSkills.has(seg.name)}></tavlo-skill-card>`;
    });
  }

  private speakButton(item: { id: string; text: string; streaming: boolean }): unknown {
    if (!this.speechOn() || !item.text.trim()) return nothing;
    const on = this.speakingId === item.id;
    return html`<div class="speak-row"><button class="speak" @click=${() => this.toggleSpeak(item)}>${on ? this.t("停止朗读") : this.t("朗读")}</button></div>`;
  }

  private reasoningItem(item: { id: string; text: string; streaming: boolean; startedAt?: number; endedAt?: number }) {
    const open = this.reasoningOpen.has(item.id);
    if (item.streaming && !open) {
      return html`<div class="reasoning" @click=${() => this.toggleReasoning(item.id)}>
        <div class="live">${this.t("正在思考:")}<span class="tail"><span>${item.text.slice(-600).replace(/\s+/g, " ").slice(-400)}</span></span></div>
      </div>`;
    }
    const dur = item.startedAt !== undefined && item.endedAt !== undefined ? ` · ${reasoningDuration(item.endedAt - item.startedAt)}` : "";
    return html`<div class="reasoning">
      <div class="rhead" @click=${() => this.toggleReasoning(item.id)}>${this.t("思考")}${dur}</div>
      ${open ? html`<div class="full">${item.text}</div>` : nothing}
    </div>`;
  }

  private toggleReasoning(id: string): void {
    const next = new Set(this.reasoningOpen);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    this.reasoningOpen = next;
  }

  private emptyState() {
    const store = this.store;
    const local = !!hostOptions(this.scope || "default").localProject;
    const sid = store?.activeSessionId;
    let title: string;
    let text: string;
    if (sid && isDraftId(sid)) {
      title = this.t("新会话");
      text = local
        ? this.t("发第一条消息开始对话,首条消息将决定会话标题。")
        : this.t("发第一条消息开始对话。首条消息将决定会话标题;项目默认策略(policy / system_prompt 等)随首条消息生效。");
    } else if (store?.connState === "error") {
      title = this.t("无法连接 vyxh server");
      text = this.t("连接失败:{err}。请检查服务配置或登录状态。", { err: store.connError || this.t("未知错误") });
    } else {
      title = this.t("选择或新建一个会话");
      text = local
        ? this.t("点击 + 新建会话,或直接在下方输入发送。")
        : this.t("在左侧选择一个项目的会话,或点击项目上的 + 新建;也可以直接在下方输入发送,自动开始一个新会话(未选项目时归入「未分组会话」)。");
    }
    return html`<div class="empty"><h2>${title}</h2><p>${text}</p></div>`;
  }

  private waiting(rt: SessionRuntime | undefined): boolean {
    return !!rt && rt.pendingRequests.length > 0 && !rt.running;
  }

  private header(rt: SessionRuntime | undefined) {
    const store = this.store;
    const sid = store?.activeSessionId;
    const title = sid ? store!.sessionTitle(sid) || this.t("未选择会话") : this.t("未选择会话");
    const chip = this.waiting(rt) ? html`<span class="chip">${this.t("等待输入")}</span>` : nothing;
    if (this.mobile) {
      const model = store?.model || rt?.model || this.fallback();
      return html`<div class="head mobile" style=${this.winControls ? "padding-right:106px" : ""}>
        <button class="back" @click=${() => this.fire("tavlo-back")}>${this.t("返回")}</button>
        <span class="title">${title}</span>${chip}
        <button class="model-chip" @click=${() => (this.modelSheet = true)}>${model ? shortModel(model) : this.t("模型")}</button>
        <button class="new" @click=${() => this.fire("tavlo-new-session")}>${this.t("新会话")}</button>
      </div>`;
    }
    const ctx = this.defCtx();
    const bottom = this.bottomToggle ? registry.bottom.visible(ctx)[0] : undefined;
    const hasSide = this.sidebarToggle && registry.side.visible(ctx).length > 0;
    const padLeft = this.leftLights && !this.leftOn ? 80 : 12;
    const padRight = this.winControls ? 106 : 12;
    return html`<div
      class="head"
      style="padding-left:${padLeft}px;padding-right:${padRight}px"
      @mousedown=${(e: MouseEvent) => this.drag?.onMouseDown(e)}
      @dblclick=${(e: MouseEvent) => this.drag?.onDoubleClick(e)}
    >
      ${this.leftToggle && !this.leftOn ? html`<button class="left" @click=${() => this.fire("tavlo-toggle-sessions")}>${this.t("展开侧栏")}</button>` : nothing}
      <span class="title">${title}</span>${chip}
      ${bottom
        ? html`<button class="bottom ${this.bottomOn ? "on" : ""}" title=${bottom.label ?? ""} @click=${() => this.fire("tavlo-toggle-bottom")}>
            ${bottom.icon ? unsafeHTML(bottom.icon) : nothing} ${bottom.label ?? ""}
          </button>`
        : nothing}
      ${hasSide ? html`<button class="side ${this.sidebarOn ? "on" : ""}" @click=${() => this.fire("tavlo-toggle-sidebar")}>${this.t("右栏面板")}</button>` : nothing}
    </div>`;
  }

  private strip(items: ChatItem[]) {
    const users: Array<{ index: number; id: string; tip: string }> = [];
    items.forEach((it, i) => {
      if (it.kind !== "user") return;
      let answer = "";
      for (let j = i + 1; j < items.length && items[j].kind !== "user"; j++) {
        const a = items[j];
        if (a.kind === "assistant" && a.text.trim()) {
          answer = a.text;
          break;
        }
      }
      const from = `${it.text.length}|${answer.length}|${answer.slice(-16)}`;
      let memo = this.tips.get(it.id);
      if (!memo || memo.from !== from) {
        memo = { from, tip: cut(it.text, 140) + (answer ? "\n" + cut(answer.slice(0, 2000), 180) : "") };
        this.tips.set(it.id, memo);
      }
      users.push({ index: i, id: it.id, tip: memo.tip });
    });
    if (users.length === 0) return nothing;
    const offsets = tickOffsets(users.length);
    const move = (e: PointerEvent) => {
      const strip = e.currentTarget as HTMLElement;
      const rect = strip.getBoundingClientRect();
      const y = e.clientY - rect.top - rect.height / 2;
      let best = 0;
      offsets.forEach((o, i) => {
        if (Math.abs(o - y) < Math.abs(offsets[best] - y)) best = i;
      });
      this.hoverTick = best;
    };
    return html`<div class="strip" @pointermove=${move} @pointerleave=${() => (this.hoverTick = -1)}>
      ${users.map((u, i) => {
        const d = this.hoverTick < 0 ? undefined : Math.abs(i - this.hoverTick);
        return html`<div
          class="tick ${d === 0 ? "near" : ""}"
          title=${u.tip}
          style="top:calc(50% + ${offsets[i]}px);width:${tickWidth(d)}px"
          @click=${() => this.scrollToItem(u.id)}
        ></div>`;
      })}
    </div>`;
  }

  private scrollToItem(id: string): void {
    const el = this.renderRoot.querySelector(`.user[data-id="${CSS.escape(id)}"]`);
    if (!el) return;
    this.stickBottom = false;
    el.scrollIntoView({ behavior: "smooth", block: "start" });
  }

  private composerView(rt: SessionRuntime | undefined) {
    if (this.noComposer) return nothing;
    const store = this.store;
    const sid = store?.activeSessionId;
    const draft = !sid || isDraftId(sid);
    const running = !!sid && (!!rt?.running || !!store?.isInflight(sid));
    const asks = (rt?.items ?? []).filter((i) => i.kind === "ask" && i.state === "pending");
    const effective = this.effectivePolicy(rt);
    const providers = settings.modelCfg?.providers ?? [];
    // The model a send would take: the pick, else (before any turn ran) the harness's fallback.
    const model = store?.model || (rt?.model ? undefined : this.fallback());
    const usage = rt?.localUsage;
    const ctxModel = rt?.model || model || "";
    const exact = ctxModel ? settings.providerCtxWindow(ctxModel) : undefined;
    if (ctxModel && exact === undefined) void settings.probeProviderCtx(ctxModel).catch(() => undefined);
    return html`<tavlo-composer
      scope=${this.scope || "default"}
      .mobile=${this.mobile}
      .running=${running}
      .inputRequired=${!running && (rt?.pendingRequests.length ?? 0) > 0}
      .asks=${asks}
      .queue=${sid ? store!.queuedSends(sid) : []}
      .policy=${effective === "off" ? "off" : "write-workspace"}
      .policyImmediate=${!draft}
      .policySelector=${store?.policySelector ?? true}
      .providers=${providerGroups(providers, model || rt?.model, this.t("当前模型"))}
      .model=${model}
      .activeModel=${rt?.model}
      .effort=${store?.reasoningEffort}
      .usage=${rt?.usage}
      .usageModel=${rt?.usage?.model}
      .stats=${rt?.stats}
      .contextWindow=${exact ?? estimateContextWindow(ctxModel)}
      .ctxExact=${exact !== undefined}
      .usageTotals=${usage ? { prompt: usage.basePrompt + usage.curPrompt, completion: usage.baseCompletion + usage.curCompletion } : undefined}
    ></tavlo-composer>`;
  }

  private effectivePolicy(rt: SessionRuntime | undefined): string {
    const store = this.store;
    if (rt?.policy) return rt.policy;
    if (store?.draftPolicy) return store.draftPolicy;
    const sid = store?.activeSessionId;
    const pid = sid ? (store!.index.sessions[sid]?.projectId ?? store!.drafts.get(sid)?.projectId) : undefined;
    const dflt = pid ? store!.index.projects.find((p) => p.id === pid)?.defaults?.policy : undefined;
    return typeof dflt === "string" ? dflt : "off";
  }

  render() {
    const store = this.store;
    const rt = this.runtime();
    const sid = store?.activeSessionId;
    const items = rt?.items ?? [];
    const showItems = !!sid && !isDraftId(sid) ? true : items.length > 0;
    const ctx: RenderContext = { scope: this.scope || "default", store, sessionId: sid ?? "", items, view: this };
    const running = !!sid && (!!rt?.running || !!store?.isInflight(sid));
    const pop = hostSetting(this.scope || "default", "statusPop") !== false;
    return html`
      ${this.noHeader ? nothing : this.header(rt)}
      <div class="area">
        <div class="list" @scroll=${() => this.onScroll()}>
          <div class="content">
            ${showItems && sid ? items.map((it, i) => this.guardedItem(it, i, items, ctx)) : this.emptyState()}
            ${running ? html`<div class="spin"></div>` : nothing}
          </div>
        </div>
        ${this.mobile ? nothing : this.strip(items)}
        ${pop ? html`<tavlo-status-pop scope=${this.scope || "default"} .narrow=${this.colNarrow}></tavlo-status-pop>` : nothing}
        ${this.stickBottom ? nothing : html`<button class="to-bottom" @click=${() => ((this.stickBottom = true), this.scrollToBottom())}>${this.t("回到底部")}</button>`}
        ${this.speakMsg ? html`<div class="speak-msg">${this.speakMsg}</div>` : nothing}
      </div>
      ${this.composerView(rt)}
      ${this.modelSheet
        ? html`<tavlo-model-sheet
            scope=${this.scope || "default"}
            .providers=${providerGroups(settings.modelCfg?.providers ?? [], store?.model || rt?.model, this.t("当前模型"))}
            .model=${store?.model || rt?.model}
            .effort=${store?.reasoningEffort}
            @select=${(e: CustomEvent) => store?.setModel(e.detail as string)}
            @close=${() => (this.modelSheet = false)}
            @manage=${() => (this.fire("tavlo-open-settings"), this.fire("tavlo-settings-section", "models"))}
          ></tavlo-model-sheet>`
        : nothing}
    `;
  }
}

// What changes when an item changes in place (texts by length and end: they only grow or get
// replaced by their final form).
function stampOf(item: ChatItem): string {
  switch (item.kind) {
    case "user":
      return `${item.text.length}|${item.images?.length ?? 0}`;
    case "assistant":
    case "reasoning":
      return `${item.text.length}|${item.text.slice(-16)}|${item.streaming}|${item.kind === "reasoning" ? item.endedAt : ""}`;
    case "tool":
      return [item.status, item.name, item.args.length, item.output.length, item.err, item.endedAt, item.images?.length].join("|");
    default:
      return JSON.stringify(item);
  }
}

function matchName(pattern: string | RegExp, name: string): boolean {
  if (typeof pattern === "string") return pattern === name;
  pattern.lastIndex = 0;
  return pattern.test(name);
}

// The nearest earlier tool item with images (at most 40 items back): its last image and output.
function contextShot(items: ChatItem[], index: number): { shot: string; meta: string } | undefined {
  for (let j = index - 1; j >= 0 && j >= index - CONTEXT_SHOT_LOOKBACK; j--) {
    const it = items[j];
    if (it.kind === "tool" && (it as ToolItem).images?.length) {
      const t = it as ToolItem;
      return { shot: t.images![t.images!.length - 1], meta: t.output };
    }
  }
  return undefined;
}

if (!customElements.get("tavlo-chat")) customElements.define("tavlo-chat", TavloChat);

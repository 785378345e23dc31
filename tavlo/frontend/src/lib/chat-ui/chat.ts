// `tavlo-chat`: the conversation column: header, the active session's items, the navigation strip
// of user messages, the status pop, and the composer. It turns the events of the composer and the
// cards into store operations. Its parts: MessageList (the items, message-list.ts), ScrollFollow
// (the list following the stream, scroll-follow.ts), NavStrip (nav-strip.ts), SpeechOutput
// (reading answers aloud, speech-output.ts). On the page's event loop; everything it subscribes to
// on connect it releases on disconnect.
import { html, nothing, type PropertyValues } from "lit";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { ScopedElement } from "../chat/scoped-element";
import type { SessionRuntime } from "../chat/items";
import { isDraftId } from "../chat/ids";
import { explainError } from "../api/errors";
import { hostOptions } from "../chat/host";
import { registry, type DefContext, type RenderContext } from "../shell/registry";
import { hostSetting, subscribeHostSettings } from "../shell/host-settings";
import { settings } from "../settings/store";
import { chatStyles } from "./chat.styles";
import { fallbackModel, providerGroups, shortModel, skillFolderName } from "../chat/view-text";
import { makeDragHandler, isDesktop, type DragHandler } from "../../host/bridge";
import { takePendingDraft } from "./pending-draft";
import { joinDrafts, sameDraft } from "../chat/drafts";
import type { ComposerDraft } from "../chat/session-index";
import { estimateContextWindow } from "../chat/composer-logic";
import { Subscriptions } from "../subscriptions";
import { ScrollFollow } from "./scroll-follow";
import { NavStrip } from "./nav-strip";
import { SpeechOutput } from "./speech-output";
import { MessageList } from "./message-list";
import { ListWindow } from "./list-window";
import { turning, turnWithDrawing } from "../spinner";
import "../chat/composer";
import "./tool-card";
import "./approval-card";
import "./ask-form";
import "./block-cards";
import "./status-pop";
import "./model-sheet";

export { STICK_AT, NARROW_AT } from "./scroll-follow";

// What the composer element offers the view.
interface ComposerElement extends HTMLElement {
  text: string;
  images: string[];
  setDraft(text: string, images: string[]): Promise<void>;
  showDraft(text: string, images: string[]): Promise<void>;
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
  };

  static styles = chatStyles;
  static followsSession = true;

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

  protected readonly subs = new Subscriptions(this)
    .on(settings)
    .on(subscribeHostSettings, (scope, key) => {
      if (scope === (this.scope || "default") && (key === "markdown" || key === "statusPop")) this.requestUpdate();
    });
  private readonly follow = new ScrollFollow(this, () => this.list());
  private readonly strip = new NavStrip(this, (id) => void this.scrollToItem(id));
  private readonly speech = new SpeechOutput(this, () => this.store);
  private readonly messages = new MessageList(this, this.speech);
  private readonly window = new ListWindow(this, () => this.list());
  private drag?: DragHandler;
  private lastSid?: string;
  // The session whose draft the composer holds, the store's counts of shows and loads as last seen,
  // and the draft the composer was last given.
  private synced?: { sid: string | undefined; shows: number; loads: number; shown: ComposerDraft };

  constructor() {
    super();
    for (const [name, fn] of Object.entries(this.handlers())) this.subs.listen(this, name, fn as EventListener);
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.drag = makeDragHandler("button, input, textarea, a, .chip");
    void settings.loadModelCfg().catch(() => undefined);
    const pending = takePendingDraft();
    if (pending) {
      void this.updateComplete.then(() => {
        const composer = this.composer();
        if (!composer) return;
        const draft = joinDrafts({ text: pending.text, images: pending.images }, { text: composer.text, images: composer.images });
        void composer.setDraft(draft.text, draft.images ?? []);
      });
    }
  }

  disconnectedCallback(): void {
    this.drag?.dispose();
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

  protected willUpdate(changed: PropertyValues): void {
    super.willUpdate(changed);
    const sid = this.store?.activeSessionId;
    if (sid !== this.lastSid) {
      this.lastSid = sid;
      this.follow.reset();
      this.window.reset();
      this.messages.reset();
      this.strip.reset();
    }
  }

  protected updated(changed: PropertyValues): void {
    super.updated(changed);
    this.syncDraft();
    // A streamed answer is drawn several times a second: the ring below it turns in those drawings.
    turnWithDrawing(this.renderRoot);
  }

  // The user's change of the session shown reaches the composer at once, not at the next drawing,
  // which waits for a pause in typing: keys typed after the change are the new session's.
  protected storeChangedNow(): void {
    if (this.synced && this.store && this.synced.shows !== this.store.draftShows) this.syncDraft();
  }

  // The composer shows the stored draft of the session shown only at the user's change of the
  // session shown, a message put back, or a load of the index into a composer not typed in since
  // it was last given a draft. Otherwise what it holds is the session's: kept when the session
  // moves to the conversation its first message started, and over what a load brought.
  private syncDraft(): void {
    const store = this.store;
    const composer = this.composer();
    if (!store || !composer) return;
    const sid = store.activeSessionId;
    const s = this.synced;
    const now = { sid, shows: store.draftShows, loads: store.indexLoaded };
    const held = { text: composer.text, images: composer.images };
    if (!s || s.shows !== now.shows || (s.loads !== now.loads && sameDraft(held, s.shown))) {
      const draft = store.composerDraft(sid);
      this.synced = { ...now, shown: draft };
      if (!sameDraft(held, draft)) void composer.showDraft(draft.text, draft.images ?? []);
    } else if (s.sid !== sid || s.loads !== now.loads) {
      this.synced = { ...now, shown: s.shown };
      store.setComposerDraft(sid, held);
    }
  }

  // What the user changes in the composer is the draft of the session it holds: the one shown,
  // unless the view has not yet drawn the user's change of the session shown.
  private draftChanged(draft: ComposerDraft): void {
    const store = this.store;
    if (!store) return;
    const s = this.synced;
    const sid = s && s.shows !== store.draftShows && store.holdsSession(s.sid) ? s.sid : store.activeSessionId;
    store.setComposerDraft(sid, draft);
  }

  // ---- events of the composer and the cards

  private handlers(): Record<string, Handler> {
    return {
      send: (e) => this.onSend(e as CustomEvent<{ text: string; images?: string[] }>),
      "draft-change": (e) => this.draftChanged(e.detail as ComposerDraft),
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

  // Whether a message may go; otherwise the model picker or, when no model exists at all, the
  // model settings are shown, and a message of the composer stays in its field: the session's
  // draft, which the composer shows again when the chat is back, even after a restart.
  private async modelReady(): Promise<boolean> {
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
    this.fire("tavlo-open-settings");
    this.fire("tavlo-settings-section", "models");
    return false;
  }

  // The composer's "send": at once when a model is set; else the event is cancelled (the field
  // keeps the message) until the model check has its answer.
  private onSend(e: CustomEvent<{ text: string; images?: string[] }>): void {
    const text = e.detail.text;
    const images = e.detail.images ?? [];
    this.follow.stick = true;
    if (this.hasModel()) {
      void this.sendFromComposer(text, images, { text: "" });
      return;
    }
    e.preventDefault();
    void this.modelReady().then(async (ok) => {
      if (!ok) return;
      // The field kept the message while the check ran: what was typed after it stays.
      const composer = this.composer();
      const left = composer ? (composer.text.startsWith(text) ? composer.text.slice(text.length) : composer.text) : "";
      if (composer) void composer.setDraft(left, []);
      await this.sendFromComposer(text, images, { text: left });
    });
  }

  // The message leaves the session's draft before the store takes it: the write that keeps it
  // queued, or in flight, is the one that drops it from the draft, so a page killed in between
  // never leaves it in both (the next start would put it back twice).
  private sendFromComposer(text: string, images: string[], left: ComposerDraft): Promise<void> {
    const store = this.store;
    if (!store) return Promise.resolve();
    store.setComposerDraft(store.activeSessionId, left);
    return store.send(text, images);
  }

  async sendMessage(text: string, images: string[], editOf?: string): Promise<void> {
    this.follow.stick = true;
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

  private async saveSkill(name: string, content: string): Promise<void> {
    const folder = skillFolderName(name);
    const body = content.trim();
    if (!folder || !body) return;
    const err = await settings.writeSkill(folder, body);
    if (err) {
      this.store?.log("warn", this.t("技能保存失败:") + err);
      return;
    }
    this.messages.skillSaved(name);
    this.store?.log("info", this.t("技能已保存:{name}(设置-技能区可查看)", { name }));
  }

  // Shows a failure of reading aloud for a while.
  showSpeechError(message: string): void {
    this.speech.showError(message);
  }

  // Whether the list is narrower than NARROW_AT.
  get colNarrow(): boolean {
    return this.follow.narrow;
  }

  // ---- rendering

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
      text = this.t("连接失败:{err}。请检查服务配置或登录状态。", { err: store.connError ? explainError(this.scope || "default", store.connError) : this.t("未知错误") });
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

  // A message out of the page comes in first.
  private async scrollToItem(id: string): Promise<void> {
    this.follow.stick = false;
    this.window.reveal(this.runtime()?.items.findIndex((it) => it.id === id) ?? -1);
    await this.updateComplete;
    const el = this.renderRoot.querySelector(`.user[data-id="${CSS.escape(id)}"]`);
    if (el) this.follow.jumpTo(el);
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
        ${pop ? html`<tavlo-status-pop scope=${this.scope || "default"} .narrow=${this.follow.narrow}></tavlo-status-pop>` : nothing}
        <div
          class="list"
          @scroll=${() => {
            this.follow.onScroll();
            this.window.onScroll();
          }}
          @wheel=${this.follow.gestures.wheel}
          @pointerdown=${this.follow.gestures.pointerdown}
          @touchstart=${this.follow.gestures.touchstart}
          @touchmove=${this.follow.gestures.touchmove}
        >
          <div class="content">
            ${showItems && sid ? this.messages.render(items, this.window.first(items.length, this.follow.stick), ctx) : this.emptyState()}
            ${running ? html`<div class="spin" ${turning()}></div>` : nothing}
          </div>
        </div>
        ${this.mobile ? nothing : this.strip.render(items)}
        ${this.follow.stick ? nothing : html`<button class="to-bottom" @click=${() => this.follow.toBottom()}>${this.t("回到底部")}</button>`}
        ${this.speech.message ? html`<div class="speak-msg">${this.speech.message}</div>` : nothing}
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

if (!customElements.get("tavlo-chat")) customElements.define("tavlo-chat", TavloChat);

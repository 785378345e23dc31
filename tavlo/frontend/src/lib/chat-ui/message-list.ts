// MessageList: the items of the chat view's session, each through the chat registry's renderers,
// else the built-in drawing (user messages with copy and edit-and-resend, answers as markdown with
// the task and skill cards, reasoning, tool, ask and approval cards, notices, errors). An item is
// drawn again only when it or the view state it shows changed, so a long conversation costs little
// per streamed delta. Drawn by the chat view into its shadow root (with its styles); on the page's
// event loop.
import { html, nothing, type ReactiveController, type ReactiveControllerHost } from "lit";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { guard } from "lit/directives/guard.js";
import { repeat } from "lit/directives/repeat.js";
import type { ChatItem, ToolItem } from "../chat/items";
import type { ChatStore } from "../chat/turns";
import type { MessageValues } from "../i18n";
import { registry, type RenderContext } from "../shell/registry";
import { hostSetting } from "../shell/host-settings";
import { renderMarkdown } from "../markdown";
import { MarkdownStream } from "../markdown-stream";
import { cut } from "../chat/tool-text";
import { reasoningDuration, splitAnswer } from "../chat/view-text";
import { Subscriptions } from "../subscriptions";
import type { SpeechOutput } from "./speech-output";

const CONTEXT_SHOT_LOOKBACK = 40;
const COPIED_MS = 1500;

// What the list needs of the chat view.
export interface MessageListHost extends ReactiveControllerHost {
  readonly scope: string;
  readonly store?: ChatStore;
  readonly renderRoot: HTMLElement | DocumentFragment;
  t(text: string, params?: MessageValues): string;
  // Sends text again in place of the user message editOf.
  sendMessage(text: string, images: string[], editOf?: string): Promise<void>;
}

export class MessageList implements ReactiveController {
  private editingId = "";
  private editDraft = "";
  private copiedId = "";
  private copiedTimer?: ReturnType<typeof setTimeout>;
  private reasoningOpen = new Set<string>();
  private savedSkills = new Set<string>();
  private registryRev = 0;
  // Per item: the answer's drawing for its text, and a copy handed to cards that changes only
  // when the item does (items change in place; cards update on a new object).
  private answers = new Map<string, { text: string; streaming: boolean; key: string; hook: unknown; body: unknown }>();
  private copies = new Map<string, { stamp: string; copy: ChatItem }>();
  private streams = new Map<string, MarkdownStream>();

  constructor(
    private readonly host: MessageListHost,
    private readonly speech: SpeechOutput,
  ) {
    host.addController(this);
    new Subscriptions(host).on(registry, () => {
      this.registryRev++;
      host.requestUpdate();
    });
  }

  hostDisconnected(): void {
    clearTimeout(this.copiedTimer);
  }

  // Another session is shown.
  reset(): void {
    this.editingId = "";
    this.answers.clear();
    this.copies.clear();
    this.streams.clear();
  }

  // A skill card of the answers was saved under name.
  skillSaved(name: string): void {
    this.savedSkills = new Set([...this.savedSkills, name]);
    this.host.requestUpdate();
  }

  // The items from first on (the window the view keeps in the page), each on its own elements:
  // items coming in or leaving above move the others' elements, never draw them again.
  render(items: ChatItem[], first: number, ctx: RenderContext): unknown {
    const drawn = items.slice(first);
    this.forgetUndrawn(drawn);
    return repeat(
      drawn,
      (it) => it.id,
      (it, k) => this.guardedItem(it, first + k, items, ctx),
    );
  }

  // What is kept for an item's drawing goes when the item leaves the page: a session worked in
  // for long kept every answer's text and drawing (and each card's copy) until another was shown.
  private forgetUndrawn(drawn: ChatItem[]): void {
    const ids = new Set(drawn.map((it) => it.id));
    for (const id of this.answers.keys()) if (!ids.has(id)) this.answers.delete(id);
    for (const id of this.copies.keys()) if (!ids.has(id)) this.copies.delete(id);
    for (const key of this.streams.keys()) if (!ids.has(key.slice(0, key.lastIndexOf("|")))) this.streams.delete(key);
  }

  private get scope(): string {
    return this.host.scope || "default";
  }

  private t(text: string, params?: MessageValues): string {
    return this.host.t(text, params);
  }

  private set(change: () => void): void {
    change();
    this.host.requestUpdate();
  }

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
      this.speech.speakingId === id,
      this.reasoningOpen.has(id),
      this.host.store?.index.automation?.length ?? 0,
      this.savedSkills.size,
      hostSetting(this.scope, "markdown"),
      this.speech.on(),
      this.host.scope,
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
    const s = this.scope;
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

  // ---- user messages: copying, editing and sending again

  private userItem(item: { id: string; text: string; images?: string[] }) {
    if (this.editingId === item.id) {
      return html`<div class="user edit">
        <textarea .value=${this.editDraft} @input=${(e: Event) => (this.editDraft = (e.target as HTMLTextAreaElement).value)} @keydown=${(e: KeyboardEvent) => this.editKey(e)}></textarea>
        <div class="hint">${this.t("⌘/Ctrl+Enter 重新发送 · Esc 取消")}</div>
        <div class="row">
          <button @click=${() => this.set(() => (this.editingId = ""))}>${this.t("取消")}</button>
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

  private startEdit(item: { id: string; text: string }): void {
    this.set(() => {
      this.editingId = item.id;
      this.editDraft = item.text;
    });
    void this.host.updateComplete.then(() => {
      const area = this.host.renderRoot.querySelector(".edit textarea") as HTMLTextAreaElement | null;
      if (!area) return;
      area.focus();
      area.setSelectionRange(area.value.length, area.value.length);
    });
  }

  private commitEdit(): void {
    const id = this.editingId;
    const text = this.editDraft.trim();
    this.set(() => (this.editingId = ""));
    if (text) void this.host.sendMessage(text, [], id);
  }

  private editKey(e: KeyboardEvent): void {
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      this.commitEdit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      this.set(() => (this.editingId = ""));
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
    this.set(() => (this.copiedId = id));
    clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => this.set(() => (this.copiedId = "")), COPIED_MS);
  }

  // ---- answers and reasoning

  // An answer's text as markdown. While it streams, its pieces come from a MarkdownStream of its
  // own (key: the item and the text's place in it), so a delta renders and replaces only the
  // open end of the answer.
  private markdown(text: string, key: string, streaming: boolean): unknown {
    const s = this.scope;
    const hook = hostSetting(s, "markdown");
    if (hook) return hook(text);
    let md = this.streams.get(key);
    if (!md && streaming) this.streams.set(key, (md = new MarkdownStream({ scope: s })));
    if (!md) return html`<div class="md">${unsafeHTML(renderMarkdown(text, { scope: s }))}</div>`;
    const pieces = md.render(text);
    if (!streaming) this.streams.delete(key);
    return html`<div class="md">${pieces.map((piece) => unsafeHTML(piece))}</div>`;
  }

  private assistantItem(item: { id: string; text: string; streaming: boolean }) {
    let body: unknown;
    if (item.streaming && !item.text) body = html`<span class="cursor"></span>`;
    else {
      // Saving a card or another markdown hook draws the answer anew.
      const key = `${this.host.store?.index.automation?.length ?? 0}|${this.savedSkills.size}`;
      const hook = hostSetting(this.scope, "markdown");
      const memo = this.answers.get(item.id);
      if (memo && memo.text === item.text && memo.streaming === item.streaming && memo.key === key && memo.hook === hook) body = memo.body;
      else {
        body = this.answerBody(item);
        this.answers.set(item.id, { text: item.text, streaming: item.streaming, key, hook, body });
      }
    }
    return html`<div class="assistant" data-id=${item.id}>${body}${this.speakButton(item)}</div>`;
  }

  private answerBody(item: { id: string; text: string; streaming: boolean }): unknown {
    const s = this.scope;
    return splitAnswer(item.text).map((seg, i) => {
      if (seg.type === "text") return seg.text.trim() ? this.markdown(seg.text, `${item.id}|${i}`, item.streaming) : nothing;
      if (seg.type === "task") {
        return html`<tavlo-task-card scope=${s} .name=${seg.name} .instructions=${seg.content} .saved=${this.taskSaved(seg.name, seg.content)}></tavlo-task-card>`;
      }
      return html`<tavlo-skill-card scope=${s} .name=${seg.name} .content=${seg.content} .saved=${this.savedSkills.has(seg.name)}></tavlo-skill-card>`;
    });
  }

  private taskSaved(name: string, instructions: string): boolean {
    const store = this.host.store;
    const sid = store?.activeSessionId;
    const op = sid ? store?.sessionOperatorId(sid) : undefined;
    if (!store || !op) return false;
    return store.automationTasksOf(op).some((x) => x.name.trim() === name.trim() && x.instructions.trim() === instructions.trim());
  }

  private speakButton(item: { id: string; text: string; streaming: boolean }): unknown {
    if (!this.speech.on() || !item.text.trim()) return nothing;
    const on = this.speech.speakingId === item.id;
    return html`<div class="speak-row"><button class="speak" @click=${() => this.speech.toggle(item)}>${on ? this.t("停止朗读") : this.t("朗读")}</button></div>`;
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
    this.set(() => (this.reasoningOpen = next));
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

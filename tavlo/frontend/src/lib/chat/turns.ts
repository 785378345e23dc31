// The turn controller half of the chat store: sending (a draft becomes a conversation under the
// server's session id), queueing while a turn runs, answers to paused questions and approvals, the
// host's automatic approvals, stopping, the hang watchdog, recovery after a broken stream, the
// open-tool-call repair, edit and resend, compaction. Every turn request goes through the
// pipeline, every event through the reducer. All on the page's event loop.
import { TavloApiError, explainError, messageOf } from "../api/errors";
import type { TurnRuntime } from "../api/pipeline";
import { RetryPolicy } from "../api/retry";
import type { ChatMessage, InputItem, ResponseResource, StreamEvent } from "../api/types";
import { functionCallOutput, inputResult, userMessage } from "../api/types";
import { home, hostOptions, raiseWindowEvent } from "./host";
import { isDraftId, localId } from "./ids";
import { DEFAULT_CHAT_INSTRUCTIONS, TASK_RUNNER_INSTRUCTIONS, operatorInstructions, taskRunMessage, titleFromMessage } from "./instructions";
import type { SessionRuntime } from "./items";
import { applyFinalResponse, applyInteractionAnswer, applyStreamEvent, convertHistory, isScreenshotTool, markInterrupted, type InteractionAnswer } from "./reducer";
import type { AutomationTask, ComposerDraft, LostTurn, UnsentMessage } from "./session-index";
import { isEmptyDraft, joinDrafts, readDraft } from "./drafts";
import { StoreBase, isGone, type CallOutput, type QueuedSend, type RunRecord } from "./store";

export const STOP_RETRY_MAX = 12;
const FINALISE_MS = 300;
const SCREENSHOT_ATTACH_MS = 150;
const HANG_MS = 4000;
// The list refresh (every 5 s) and the shown session's detail (every 4 s) both sync the current
// session; a periodic sync this soon after the last read of the same session would read the same.
const SYNC_FRESH_MS = 3000;
const REPAIR_OUTPUT = "[error] 会话恢复:该工具调用未能在上次会话中完成,已跳过。";
const TOOL_RESULT_PREFIX = "[tool result: ";

export interface TurnSendOptions {
  sid?: string;
  resumeCallOutputs?: CallOutput[];
  editOf?: string;
}

interface AutoDecision {
  sid: string;
  approved: boolean;
  feedback: string;
}

const nowIso = () => new Date().toISOString();

// A turn request whose stream broke (no answer of the server that refused it): the server may
// have started the turn.
function broke(e: unknown): boolean {
  return RetryPolicy.mayHaveStarted(e) && !(e instanceof TavloApiError && e.status >= 400);
}

function isAbort(e: unknown): boolean {
  return e instanceof Error && e.name === "AbortError";
}

export class ChatStore extends StoreBase {
  autoApproved = new Set<string>();
  autoDecisions = new Map<string, AutoDecision>();
  private syncedAt = new Map<string, number>();

  // ---- run bookkeeping

  private run(id: string): RunRecord {
    let r = this.runs.get(id);
    if (!r) this.runs.set(id, (r = {}));
    return r;
  }

  private dropRunIfEmpty(id: string): void {
    const r = this.runs.get(id);
    if (r && Object.values(r).every((v) => v === undefined || v === false || v === 0 || (Array.isArray(v) && v.length === 0))) this.runs.delete(id);
  }

  beginRound(id: string, ctrl: AbortController): void {
    const r = this.run(id);
    r.inflight = ctrl;
    this.roundCounts.set(id, this.roundsBegun(id) + 1);
    r.streamDoneAt = undefined;
    r.watchdog = false;
  }

  endRound(id: string): void {
    const r = this.runs.get(id);
    if (!r) return;
    r.inflight = undefined;
    r.streamDoneAt = undefined;
    r.watchdog = false;
    this.dropRunIfEmpty(id);
  }

  rekeyRun(from: string, to: string): void {
    const begun = this.roundsBegun(from);
    this.roundCounts.delete(from);
    if (begun) this.roundCounts.set(to, this.roundsBegun(to) + begun);
    const r = this.runs.get(from);
    if (!r) return;
    this.runs.delete(from);
    this.runs.set(to, r);
  }

  // ---- sending

  async send(text: string, images: string[] = [], options: TurnSendOptions = {}): Promise<void> {
    let sid = options.sid ?? this.activeSessionId;
    const resume = options.resumeCallOutputs ?? [];
    if (!sid) {
      if (!text.trim() && images.length === 0) return;
      sid = this.openDraft(this.newSessionProjectId());
    }
    if (this.isInflight(sid) || this.isRunning(sid)) {
      this.enqueueSend(sid, text, images, resume);
      return;
    }
    const trimmed = text.trim();
    const resumeOnly = !trimmed && images.length === 0 && resume.length > 0;
    if (!trimmed && images.length === 0 && !resumeOnly) return;
    const rt = this.ensureRuntime(sid);
    if (!resumeOnly && rt.pendingRequests.length > 0) {
      for (const req of [...rt.pendingRequests]) applyInteractionAnswer(rt, req.call_id, { dismiss: true });
      this.log("info", this.t("已放弃未应答的提问,按新输入继续"));
    }
    let history: ChatMessage[] | undefined;
    if (options.editOf && !isDraftId(sid)) history = await this.replacementHistory(rt, sid, options.editOf);
    const message = userMessage(trimmed, images);
    let userItemId: string | undefined;
    if (!resumeOnly) {
      userItemId = localId("u");
      rt.items.push({ kind: "user", id: userItemId, text: trimmed, ...(images.length ? { images } : {}) });
    }
    rt.running = true;
    rt.error = undefined;
    this.notifySession(sid);
    this.notify();

    const draftId = isDraftId(sid) ? sid : undefined;
    const ctrl = new AbortController();
    this.beginRound(sid, ctrl);
    let previous = draftId ? undefined : rt.lastResponseId ?? this.index.sessions[sid]?.lastResponseId;
    // Before this page saw a response of the session, the server knows its chain tail best (a
    // restart may have lost the last response). A conversation with nothing stored cannot be
    // continued: the turn starts a new one with the session's own settings, and the session moves
    // to it.
    let rehome = false;
    if (!draftId && !resumeOnly && !rt.lastResponseId) {
      const tail = await this.storedTail(sid);
      if (tail !== undefined) previous = tail || undefined;
      rehome = tail === "";
    }
    const vyxSession = draftId
      ? this.newConversationSettings(this.drafts.get(draftId)?.projectId, this.drafts.get(draftId)?.variant)
      : rehome
        ? this.newConversationSettings(this.index.sessions[sid]?.projectId)
        : undefined;
    if (!draftId && !resumeOnly) this.markSent(sid, trimmed);
    let current = sid;
    // A turn that starts a conversation goes on in the one its server names; a resend after the
    // server died starts yet another, and the session moves on with it.
    const moveTo = (convId: string | undefined) => {
      if (!vyxSession || !convId || convId === current) return;
      if (isDraftId(current)) this.moveDraft(current, convId, trimmed);
      else this.rehomeSession(current, convId);
      current = convId;
    };
    const onEvent = (event: StreamEvent) => {
      this.logEvent(event);
      moveTo(event.response?.["vyx:session_id"]);
      if (applyStreamEvent(rt, event)) this.notifySession(current);
      this.maybeAutoApprove(rt, current);
      // The server names the tool of a completed call in "kind" (its event carries no item).
      if (event.type === "vyx:tool_call.completed" && isScreenshotTool(String(event.item?.name ?? event.kind ?? ""))) {
        setTimeout(() => void this.attachScreenshotImages(rt, current), SCREENSHOT_ATTACH_MS);
      }
    };

    let ok = false;
    try {
      let input: InputItem[] = [message];
      if (resumeOnly) {
        const conv = await this.client.getConversation(sid);
        if (conv.last_response_id) previous = conv.last_response_id;
        input = resume.map((o) => functionCallOutput(o.call_id, o.output));
      }
      const response = await this.pipeline.requestWithChainHeal(rt as unknown as TurnRuntime, current, {
        input,
        model: this.model,
        reasoningEffort: this.reasoningEffort,
        previousResponseId: previous,
        vyxSession,
        vyxHistory: history,
        signal: ctrl.signal,
        onEvent,
      });
      moveTo(response["vyx:session_id"]);
      this.takeResponse(rt, current, response, true);
      ok = response.status === "completed" || response.status === "incomplete";
      // A failed turn that answered nothing kept no message (a provider down, a key refused): the
      // message goes back where the user can send it again.
      if (response.status === "failed" && !resumeOnly && !RetryPolicy.answerStarted(response.output)) {
        this.putBack(rt, current, trimmed, images, userItemId);
      }
    } catch (e) {
      await this.sendFailed(rt, current, e, { resumeOnly, userItemId, text: trimmed, images, ctrl });
    } finally {
      if (!resumeOnly) this.markSent(current, undefined);
      if (draftId) this.endRound(draftId);
      this.endRound(current);
      rt.running = false;
      this.finaliseRound(current);
      this.notifySession(current);
      this.notify();
      raiseWindowEvent("tavlo:round-completed", { sessionId: current, ok });
    }
  }

  // The response of a turn (send) or an answer: chain tail, index entry, seen mark.
  private takeResponse(rt: SessionRuntime, id: string, response: ResponseResource, touch: boolean): void {
    rt.lastResponseId = response.id;
    if (this.index.sessions[id]) {
      const at = nowIso();
      const model = this.model;
      const effort = this.reasoningEffort ?? "";
      this.editSession(id, (entry) => {
        entry.lastResponseId = response.id;
        if (touch) entry.updatedAt = at;
        if (response.status !== "failed") {
          entry.model = model ?? (touch ? "" : entry.model ?? "");
          entry.effort = effort;
        }
      });
      void this.persistIndex();
    }
    if (id === this.activeSessionId) this.markSessionSeen(id);
  }

  private async sendFailed(
    rt: SessionRuntime,
    id: string,
    e: unknown,
    ctx: { resumeOnly: boolean; userItemId?: string; text: string; images: string[]; ctrl: AbortController },
  ): Promise<void> {
    const run = this.run(id);
    if (e instanceof TavloApiError && /paused awaiting interaction/i.test(e.message) && !ctx.resumeOnly && !run.pauseRepaired) {
      const conv = await this.client.getConversation(id).catch(() => undefined);
      const open = conv?.paused ? await this.danglingToolCallIds(id) : [];
      if (open.length > 0) {
        run.pauseRepaired = true;
        this.log("warn", this.t("会话暂停且有 {n} 个未闭合工具调用,自动补结果解锁", { n: open.length }));
        rt.items = rt.items.filter((it) => it.id !== ctx.userItemId);
        const queue = (run.queue ??= []);
        queue.unshift(
          { text: "", images: [], resumeCallOutputs: open.map((call_id) => ({ call_id, output: REPAIR_OUTPUT })) },
          { text: ctx.text, images: ctx.images, resumeCallOutputs: [] },
        );
        this.saveQueue(id);
        return;
      }
    }
    if (ctx.ctrl.signal.aborted && !run.watchdog) {
      rt.items.push({ kind: "status", id: localId("s"), text: this.t("已请求中断…") });
      return;
    }
    const explained = explainError(this.name, e);
    rt.error = explained;
    this.handleUnauthorized(e);
    this.log("error", this.t("发送失败:") + messageOf(e));
    const recovered = await this.recoverAfterStreamBreak(id, rt);
    if (!recovered && !ctx.resumeOnly && broke(e)) {
      await this.keepBrokenTurn(rt, id, ctx);
      return;
    }
    // The server did not take the message (it was down, or refused it).
    if (!recovered && !ctx.resumeOnly) this.putBack(rt, id, ctx.text, ctx.images, ctx.userItemId);
    if (!recovered) rt.items.push({ kind: "error", id: localId("e"), text: this.t("发送失败:") + explained });
    if (e instanceof TavloApiError && e.message.includes("vyx:history")) await this.loadHistoryFresh(id);
  }

  // A message no server kept goes back into the composer, before what was typed since, where a
  // restart keeps it as well; its bubble goes unless it shows a cut turn (userItemId unset).
  private putBack(rt: SessionRuntime, id: string, text: string, images: string[], userItemId?: string): void {
    if (userItemId) rt.items = rt.items.filter((it) => it.id !== userItemId);
    this.setComposerDraft(id, joinDrafts({ text, images }, this.composerDraft(id)));
    if (id === this.activeSessionId) this.draftShows++;
  }

  // A turn whose stream broke: the server may have run it (it died, or only the connection broke),
  // so it is never sent again by itself. A turn the server still runs is followed by the sync; one
  // it kept shows as kept; one it did not keep shows cut and marked, is recorded where it was sent
  // with the answer so far (every later load shows it), and its message goes back into the
  // composer for the user to send again, before what was queued behind it.
  private async keepBrokenTurn(rt: SessionRuntime, id: string, ctx: { text: string; images: string[] }): Promise<void> {
    let stored: ChatMessage[] | undefined;
    try {
      if ((await this.client.getConversation(id)).running) {
        rt.items.push({ kind: "status", id: localId("s"), text: this.t("连接中断,回合仍在服务端运行") });
        return;
      }
      stored = await this.client.conversationItems(id);
    } catch (e) {
      if (isGone(e)) stored = [];
    }
    const lastUser = stored && convertHistory(stored).filter((it) => it.kind === "user").at(-1);
    if (lastUser && lastUser.text === ctx.text) {
      await this.loadHistoryFresh(id);
      return;
    }
    const sent = rt.items.map((it) => it.kind).lastIndexOf("user");
    const answer = rt.items
      .slice(sent + 1)
      .flatMap((it) => (it.kind === "assistant" && it.text.trim() ? [it.text] : []))
      .join("\n\n");
    markInterrupted(rt);
    if (stored && this.index.sessions[id]) {
      const lost: LostTurn = { text: ctx.text, after: stored.length, ...(answer ? { answer } : {}) };
      this.editSession(id, (entry) => {
        entry.lostTurns = [...this.lostTurns(entry), lost];
      });
      void this.persistIndex();
    }
    // What was queued behind it goes back with it, in order: sent now, it would go without the
    // answer it followed.
    const queued = this.runs.get(id)?.queue?.splice(0).filter((q) => q.resumeCallOutputs.length === 0) ?? [];
    if (queued.length) this.saveQueue(id);
    const back = queued.reduce<ComposerDraft>((all, q) => joinDrafts(all, { text: q.text, images: q.images }), { text: ctx.text, images: ctx.images });
    this.putBack(rt, id, back.text, back.images ?? []);
    rt.items.push({ kind: "error", id: localId("e"), text: this.t("连接中断,本回合未完成,没有自动重发:消息已放回输入框,可再次发送。") });
  }

  private moveDraft(draftId: string, convId: string, firstText: string): void {
    const draft = this.drafts.get(draftId);
    const rt = this.runtimes.get(draftId);
    this.drafts.delete(draftId);
    this.runtimes.delete(draftId);
    if (rt) {
      rt.sid = convId;
      this.runtimes.set(convId, rt);
    }
    this.rekeyRun(draftId, convId);
    const projectId = draft?.projectId ?? this.newSessionProjectId();
    // What is typed in the new session while its first answer comes belongs to the conversation
    // now (an automation run is no session the user typed into).
    const typed = draft && draft.variant !== "run" ? readDraft(this.index.projects.find((p) => p.id === projectId)?.draft) : undefined;
    const entry = {
      projectId,
      title: titleFromMessage(firstText) || this.t("新会话"),
      createdAt: nowIso(),
      sentText: firstText,
      ...(typed && !isEmptyDraft(typed) ? { draft: typed } : {}),
    };
    this.editIndex((index) => {
      index.sessions[convId] = entry;
      index.lastActiveSessionId = convId;
      if (typed) delete index.projects.find((p) => p.id === projectId)?.draft;
    });
    if (this.activeSessionId === draftId || !this.activeSessionId) this.activeSessionId = convId;
    this.saveQueue(convId);
    void this.persistIndex();
    this.notify();
  }

  // Records (or, with undefined, forgets) the message of the session's turn in flight.
  private markSent(id: string, text: string | undefined): void {
    if (!this.index.sessions[id] || this.index.sessions[id].sentText === text) return;
    this.editSession(id, (entry) => {
      if (text === undefined) delete entry.sentText;
      else entry.sentText = text;
    });
    void this.persistIndex();
  }

  // The chain tail the server stored for a conversation ("" for none, or for a conversation it no
  // longer has); undefined when the server cannot tell.
  private async storedTail(id: string): Promise<string | undefined> {
    try {
      return (await this.client.getConversation(id)).last_response_id ?? "";
    } catch (e) {
      return isGone(e) ? "" : undefined;
    }
  }

  // A session whose conversation had nothing stored goes on in the conversation its turn started:
  // same entry (title, project), same view. The empty conversation is archived, so that no list
  // shows it as a session of its own.
  private rehomeSession(from: string, to: string): void {
    const rt = this.runtimes.get(from);
    this.runtimes.delete(from);
    if (rt) {
      rt.sid = to;
      this.runtimes.set(to, rt);
    }
    this.rekeyRun(from, to);
    this.editIndex((index) => {
      const entry = index.sessions[from];
      delete index.sessions[from];
      if (entry) index.sessions[to] = { ...entry, lastResponseId: undefined };
      if (index.lastActiveSessionId === from) index.lastActiveSessionId = to;
    });
    if (this.activeSessionId === from) this.activeSessionId = to;
    void this.persistIndex();
    void this.client.archiveConversation(from).catch(() => undefined);
    this.notify();
  }

  // "vyx:session" of a conversation's first turn in a project (a draft's, or a session's whose
  // conversation had nothing stored).
  newConversationSettings(projectId: string | undefined, variant?: "run"): Record<string, unknown> {
    const opts = hostOptions(this.name);
    const defaults = opts.sessionDefaults ?? {};
    const project = this.index.projects.find((p) => p.id === projectId);
    const settings: Record<string, unknown> = { ...defaults };
    const workspace = project?.path || home().homeDir() || this.homeDir || (defaults.workspace as string | undefined);
    if (workspace) settings.workspace = workspace;
    Object.assign(settings, project?.defaults ?? {});
    if (this.draftPolicy) settings.policy = this.draftPolicy;
    // A blank policy names none (the server's settings then hold): never sent as if it were one.
    if (typeof settings.policy === "string" && !settings.policy.trim()) delete settings.policy;
    if (project?.kind === "operator") {
      settings.system_prompt =
        variant === "run"
          ? TASK_RUNNER_INSTRUCTIONS
          : operatorInstructions(this.automationTasksOf(project.id).map((a) => a.name));
    } else {
      const prompt = settings.system_prompt;
      if ((typeof prompt !== "string" || !prompt.trim()) && !opts.disableDefaultPrompt) settings.system_prompt = DEFAULT_CHAT_INSTRUCTIONS;
    }
    return settings;
  }

  // Edit and resend: the stored items before the edited message become "vyx:history"; the view
  // drops the edited item and everything after it.
  private async replacementHistory(rt: SessionRuntime, id: string, editOf: string): Promise<ChatMessage[] | undefined> {
    const at = rt.items.findIndex((it) => it.id === editOf);
    if (at < 0) return undefined;
    const n = rt.items.slice(0, at).filter((it) => it.kind === "user").length;
    let stored: ChatMessage[];
    try {
      stored = await this.client.conversationItems(id);
    } catch {
      this.log("warn", this.t("读取会话历史失败,本次编辑重发退化为追加发送"));
      return undefined;
    }
    let seen = 0;
    let cut = stored.length;
    for (let i = 0; i < stored.length; i++) {
      const m = stored[i];
      if (m.role !== "user") continue;
      const text = typeof m.content === "string" ? m.content : (m.content ?? []).map((p) => p.text ?? "").join("");
      if (text.startsWith(TOOL_RESULT_PREFIX)) continue;
      if (seen++ === n) {
        cut = i;
        break;
      }
    }
    rt.items = rt.items.slice(0, at);
    return stored.slice(0, cut);
  }

  // ---- queue

  enqueueSend(id: string, text: string, images: string[] = [], resumeCallOutputs: CallOutput[] = []): void {
    const trimmed = text.trim();
    if (!trimmed && images.length === 0 && resumeCallOutputs.length === 0) return;
    const queue = (this.run(id).queue ??= []);
    queue.push({ text: trimmed, images, resumeCallOutputs });
    this.saveQueue(id);
    this.log("info", this.t("会话运行中,消息已排队(第 {n} 条),回合结束后自动发送", { n: queue.length }));
    this.notifySession(id);
    this.notify();
  }

  // The user's queued messages go into the session's entry at every change of the queue (the
  // open-tool-call repair's outputs are made again when needed).
  private saveQueue(id: string): void {
    this.saveUnsent(
      id,
      (this.runs.get(id)?.queue ?? [])
        .filter((q) => q.text || q.images.length)
        .map((q) => (q.images.length ? { text: q.text, images: q.images } : { text: q.text })),
    );
  }

  private saveUnsent(id: string, unsent: UnsentMessage[]): void {
    const entry = this.index.sessions[id];
    if (!entry || JSON.stringify(entry.unsent ?? []) === JSON.stringify(unsent)) return;
    this.editSession(id, (e) => {
      if (unsent.length) e.unsent = unsent;
      else delete e.unsent;
    });
    void this.persistIndex();
  }

  queuedSends(id: string): QueuedSend[] {
    return this.runs.get(id)?.queue ?? [];
  }

  removeQueuedSend(id: string, index: number): void {
    const queue = this.runs.get(id)?.queue;
    if (!queue || index < 0 || index >= queue.length) return;
    queue.splice(index, 1);
    this.saveQueue(id);
    this.dropRunIfEmpty(id);
    this.notifySession(id);
    this.notify();
  }

  flushSendQueue(id: string): void {
    if (isDraftId(id) || !this.runtimes.has(id) || this.isInflight(id) || this.isRunning(id)) return;
    const next = this.runs.get(id)?.queue?.shift();
    if (!next) return;
    this.saveQueue(id);
    this.dropRunIfEmpty(id);
    void this.send(next.text, next.images, { sid: id, resumeCallOutputs: next.resumeCallOutputs });
  }

  // Host approval decisions that came while the turn streamed are sent from here.
  private finaliseRound(id: string): void {
    setTimeout(() => {
      void (async () => {
        if (!isDraftId(id)) await this.syncRunningState(id);
        this.flushSendQueue(id);
        const rt = this.runtimes.get(id);
        if (rt) await this.attachScreenshotImages(rt, id);
        this.tryFlushAutoDecisions(id);
      })();
    }, FINALISE_MS);
  }

  // ---- answers to paused questions and approvals

  answerAsk(callId: string, answers: Record<string, string | string[]>, id?: string): Promise<void> {
    return this.submitInputResult(callId, { answers }, id);
  }

  dismissAsk(callId: string, id?: string): Promise<void> {
    return this.submitInputResult(callId, { dismiss: true }, id);
  }

  answerApproval(callId: string, approved: boolean, feedback: string, id?: string): Promise<void> {
    return this.submitInputResult(callId, { approved, feedback }, id);
  }

  async submitInputResult(callId: string, answer: InteractionAnswer, id?: string): Promise<void> {
    const sid = id ?? this.activeSessionId;
    if (!sid || isDraftId(sid) || this.isInflight(sid) || this.isRunning(sid)) return;
    const rt = this.ensureRuntime(sid);
    applyInteractionAnswer(rt, callId, answer);
    rt.running = true;
    this.notifySession(sid);
    const ctrl = new AbortController();
    this.beginRound(sid, ctrl);
    let ok = false;
    try {
      const wire = "approved" in answer ? { approved: answer.approved, feedback: answer.feedback ?? "" } : answer;
      const response = await this.pipeline.requestWithChainHeal(rt as unknown as TurnRuntime, sid, {
        input: [inputResult(callId, wire)],
        model: this.model,
        reasoningEffort: this.reasoningEffort,
        previousResponseId: rt.lastResponseId ?? this.index.sessions[sid]?.lastResponseId,
        signal: ctrl.signal,
        onEvent: (event) => {
          this.logEvent(event);
          if (applyStreamEvent(rt, event)) this.notifySession(sid);
          this.maybeAutoApprove(rt, sid);
        },
      });
      this.takeResponse(rt, sid, response, false);
      ok = response.status === "completed" || response.status === "incomplete";
    } catch (e) {
      const msg = messageOf(e);
      if (/no paused tool calls/i.test(msg)) {
        rt.pendingRequests = [];
        this.log("warn", this.t("提问已失效(回合不在暂停态),已忽略"));
      } else {
        this.log("error", this.t("应答失败:{msg}", { msg }));
        const watchdog = !!this.runs.get(sid)?.watchdog;
        const recovered = watchdog && (await this.recoverAfterStreamBreak(sid, rt));
        if (!recovered && !(ctrl.signal.aborted && !watchdog) && !isAbort(e)) {
          rt.items.push({ kind: "error", id: localId("e"), text: this.t("应答失败:{msg}", { msg }) });
        }
      }
    } finally {
      this.endRound(sid);
      rt.running = false;
      this.finaliseRound(sid);
      this.notifySession(sid);
      this.notify();
      raiseWindowEvent("tavlo:round-completed", { sessionId: sid, ok });
    }
  }

  // ---- the host's automatic approval

  maybeAutoApprove(rt: SessionRuntime, id: string): void {
    const hook = hostOptions(this.name).onApproval;
    if (!hook || isDraftId(id)) return;
    for (const req of rt.pendingRequests) {
      if (req.kind !== "tool_approval" || this.autoApproved.has(req.call_id)) continue;
      this.autoApproved.add(req.call_id);
      let input: unknown = req.arguments;
      try {
        input = JSON.parse(req.arguments);
      } catch {
        // the raw text goes to the host
      }
      void (async () => {
        try {
          const d = await hook({ callId: req.call_id, sessionId: id, toolName: req.name, input });
          if (!d) return;
          this.log("info", this.t("审批已由嵌入方自动{r}:{tool}", { r: this.t(d.approved ? "通过" : "拒绝"), tool: req.name }));
          this.autoDecisions.set(req.call_id, { sid: id, approved: d.approved, feedback: d.feedback ?? "" });
          this.tryFlushAutoDecisions(id);
        } catch {
          // the user decides
        }
      })();
    }
  }

  tryFlushAutoDecisions(id: string): void {
    if (this.isInflight(id)) return;
    for (const [callId, d] of this.autoDecisions) {
      if (d.sid !== id) continue;
      this.autoDecisions.delete(callId);
      // One answer at a time: the next decision is sent when this round is finalised.
      void this.submitInputResult(callId, { approved: d.approved, feedback: d.feedback }, id);
      return;
    }
  }

  // ---- stopping

  async cancelActive(id?: string): Promise<void> {
    const sid = id ?? this.activeSessionId;
    if (!sid || isDraftId(sid)) return;
    const run = this.run(sid);
    run.stopRequested = true;
    run.stopRetries = 0;
    const rt = this.ensureRuntime(sid);
    if (run.inflight) {
      const target = rt.curRespId ?? rt.lastResponseId;
      const ctrl = run.inflight;
      if (!target) {
        this.log("info", this.t("回合尚未建立,已中断本地事件流"));
        ctrl.abort();
        return;
      }
      const dropped = run.queue?.length ?? 0;
      if (dropped) {
        run.queue = [];
        this.saveQueue(sid);
        this.log("info", this.t("已停止本回合(丢弃 {n} 条排队消息)", { n: dropped }));
      } else this.log("info", this.t("已停止本回合"));
      await this.cancelAndAdopt(sid, target, false);
      ctrl.abort();
      this.notifySession(sid);
      return;
    }
    try {
      const conv = await this.client.getConversation(sid);
      if (!conv.running) {
        // Nothing to stop: a request kept here would cancel the next turn another window starts.
        rt.running = false;
        run.stopRequested = false;
        this.dropRunIfEmpty(sid);
      } else if (conv.last_response_id) {
        await this.cancelAndAdopt(sid, conv.last_response_id, false);
        rt.running = false;
        this.log("info", this.t("已停止本回合(远端运行中)"));
      }
    } catch (e) {
      if (!(e instanceof TavloApiError && e.status === 404)) this.log("warn", this.t("中断失败:") + messageOf(e));
    }
    this.notifySession(sid);
    this.notify();
  }

  async cancelAndAdopt(id: string, responseId: string, quiet: boolean): Promise<void> {
    try {
      const body = await this.client.cancelResponse(responseId);
      if (body?.id) this.adoptChainTail(id, body.id);
    } catch (e) {
      if (!quiet && !(e instanceof TavloApiError && e.status === 404)) this.log("warn", this.t("中断请求失败:") + messageOf(e));
    }
  }

  async retryStop(id: string, responseId: string): Promise<void> {
    const run = this.run(id);
    run.stopRetries = (run.stopRetries ?? 0) + 1;
    if (run.stopRetries > STOP_RETRY_MAX) {
      run.stopRequested = false;
      run.stopRetries = 0;
      this.dropRunIfEmpty(id);
      this.log(
        "error",
        this.t("停止未生效:服务端仍有阻塞中的工具执行,本会话暂时无法接收新消息;该回合结束后自动恢复(升级 vyxh 可根治)"),
      );
      return;
    }
    if (run.stopRetries === 1) this.log("warn", this.t("回合未能立即停止,正在重试…"));
    await this.cancelAndAdopt(id, responseId, true);
  }

  // ---- watching the server

  async tick(): Promise<void> {
    for (const [id, run] of [...this.runs]) {
      if (!run.inflight) continue;
      try {
        const conv = await this.client.getConversation(id);
        const rt = this.runtimes.get(id);
        if (rt && conv.stats && JSON.stringify(conv.stats) !== JSON.stringify(rt.stats)) {
          rt.stats = conv.stats;
          this.notifySession(id);
        }
        if (conv.running) run.streamDoneAt = undefined;
        else if (run.streamDoneAt === undefined) run.streamDoneAt = Date.now();
        else if (Date.now() - run.streamDoneAt > HANG_MS) {
          this.log("warn", this.t("检测到事件流挂死,从服务器终态恢复"));
          run.watchdog = true;
          run.inflight.abort();
        }
      } catch {
        // the next tick reads again
      }
    }
    if (!this.anyInflight()) await this.refreshConversations();
  }

  // periodic: called by a timer, which skips a session read less than SYNC_FRESH_MS ago.
  async syncRunningState(id: string, periodic = false): Promise<void> {
    const last = this.syncedAt.get(id);
    if (periodic && last !== undefined && Date.now() - last < SYNC_FRESH_MS) return;
    this.syncedAt.set(id, Date.now());
    try {
      // A round begun while this runs (the queue's next send, an answer) knows more than the
      // snapshot read here, and owns the chain tail.
      const rounds = this.roundsBegun(id);
      const stale = () => this.roundsBegun(id) !== rounds;
      const conv = await this.client.getConversation(id);
      if (stale()) return;
      const created = !this.runtimes.has(id);
      const rt = this.ensureRuntime(id);
      // What this sync may change, to tell the views only when something did: the current
      // session is synced every few seconds while the window sits idle.
      const state = () => JSON.stringify([rt.running, rt.stats, rt.policy, rt.lastResponseId, this.runs.get(id) ?? null]);
      const before = state();
      const inflight = this.isInflight(id);
      rt.running = !!conv.running;
      if (conv.stats) rt.stats = conv.stats;
      if (conv.policy) rt.policy = conv.policy;
      const run = this.runs.get(id);
      if (conv.running) {
        if (!inflight && run?.stopRequested && conv.last_response_id) await this.retryStop(id, conv.last_response_id);
      } else {
        if (run) {
          run.stopRequested = false;
          run.stopRetries = 0;
          this.dropRunIfEmpty(id);
        }
        if (!inflight) this.flushSendQueue(id);
      }
      if (!stale() && conv.paused && !inflight && conv.last_response_id) {
        rt.lastResponseId = conv.last_response_id;
        await this.materializePaused(rt, id);
      }
      if (!stale() && conv.last_response_id) {
        if (!inflight && rt.lastResponseId && rt.lastResponseId !== conv.last_response_id) await this.reconcileResponse(rt, conv.last_response_id);
        else if (!rt.lastResponseId) rt.lastResponseId = conv.last_response_id;
      }
      if (!created && state() === before) return;
      this.notifySession(id);
      this.notify();
    } catch {
      // the next tick tries again
    }
  }

  async reconcileResponse(rt: SessionRuntime, responseId: string): Promise<boolean> {
    const rounds = this.roundsBegun(rt.sid);
    const response = await this.client.retrieveResponse(responseId);
    if (!response) return false;
    if (this.roundsBegun(rt.sid) !== rounds) return true;
    const changed = applyFinalResponse(rt, response);
    if (changed) this.notifySession(rt.sid);
    return true;
  }

  async recoverAfterStreamBreak(id: string, rt: SessionRuntime): Promise<boolean> {
    try {
      const conv = await this.client.getConversation(id);
      const last = conv.last_response_id;
      if (!last) return false;
      if (last !== rt.lastResponseId) {
        if (!(await this.reconcileResponse(rt, last))) return false;
        this.log("info", this.t("已从服务器终态恢复回合(流中断)"));
        return true;
      }
      const response = await this.client.retrieveResponse(last);
      const details = response?.incomplete_details;
      if (response?.status === "incomplete" && details?.reason === "vyx:input_required") {
        rt.pendingRequests = [...(details.vyx_requests ?? [])];
        applyFinalResponse(rt, response);
        this.notifySession(id);
      }
      return false;
    } catch {
      return false;
    }
  }

  async danglingToolCallIds(id: string): Promise<string[]> {
    try {
      const stored = await this.client.conversationItems(id);
      let at = -1;
      for (let i = stored.length - 1; i >= 0; i--) {
        if (stored[i].role === "assistant" && stored[i].tool_calls?.length) {
          at = i;
          break;
        }
      }
      if (at < 0) return [];
      const answered = new Set(stored.slice(at + 1).filter((m) => m.role === "tool").map((m) => m.tool_call_id));
      return stored[at].tool_calls!.map((c) => c.id).filter((c) => !answered.has(c));
    } catch {
      return [];
    }
  }

  // ---- automation

  async runAutomationTask(taskId: string): Promise<void> {
    const task = (this.index.automation ?? []).find((a) => a.id === taskId);
    if (!task) return;
    if (task.lastRunSid && (this.isRunning(task.lastRunSid) || this.isInflight(task.lastRunSid))) {
      this.log("info", this.t("任务「{name}」正在执行中", { name: task.name }));
      return;
    }
    if (!this.index.projects.some((p) => p.id === task.operatorId && p.kind === "operator")) {
      this.log("warn", this.t("任务「{name}」所属的操作员已删除,无法执行", { name: task.name }));
      return;
    }
    if (!this.model && !this.activeRuntime()?.model) {
      this.log("warn", this.t("尚未选择模型:请在输入框下方「模型」中选择后再执行任务"));
      return;
    }
    const since = new Date().toISOString();
    const draft = this.newDraft(task.operatorId, "run");
    this.editTask(taskId, (t) => {
      t.lastRunAt = since;
    });
    this.notify();
    await this.send(taskRunMessage(task.name, task.instructions), [], { sid: draft });
    let newest: { id: string; at: string } | undefined;
    for (const [id, e] of Object.entries(this.index.sessions)) {
      if (e.projectId === task.operatorId && e.createdAt >= since && (!newest || e.createdAt >= newest.at)) newest = { id, at: e.createdAt };
    }
    const sid = newest?.id;
    if (sid) {
      this.editTask(taskId, (t) => {
        t.lastRunSid = sid;
      });
    }
    await this.persistIndex();
    this.notify();
  }

  private editTask(id: string, edit: (task: AutomationTask) => void): void {
    this.editIndex((index) => {
      const task = index.automation?.find((a) => a.id === id);
      if (task) edit(task);
    });
  }

  // ---- compaction

  async compactActive(id?: string): Promise<void> {
    const sid = id ?? this.activeSessionId;
    if (!sid || isDraftId(sid)) return;
    const rt = this.ensureRuntime(sid);
    if (!(rt.lastResponseId ?? this.index.sessions[sid]?.lastResponseId)) {
      this.log("warn", this.t("会话尚无回合,无法压缩"));
      return;
    }
    try {
      await this.send("/compact", [], { sid });
      await this.loadHistoryFresh(sid);
      this.notifySession(sid);
    } catch (e) {
      this.log("error", this.t("压缩失败:") + messageOf(e));
    }
  }
}


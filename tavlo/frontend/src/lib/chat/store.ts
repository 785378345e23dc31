// ChatStore: one per scope. Holds the scope's connection to the harness server, the session index
// (projects, sessions, automation tasks), the runtimes of opened sessions, drafts, the console and
// the active selection, and tells subscribers about every change. Everything runs on the page's
// one event loop; methods that call the server are asynchronous and may interleave.
import { HarnessClient } from "../api/client";
import { TavloApiError, explainError, messageOf } from "../api/errors";
import { createTurnPipeline, type TurnPipeline } from "../api/pipeline";
import type { ChatMessage, ConversationEntry, StreamEvent } from "../api/types";
import { t as translate, type MessageValues } from "../i18n";
import { completeModel, home, hostOptions, raiseWindowEvent } from "./host";
import { DRAFT_PREFIX, isDraftId, localId } from "./ids";
import { freshRuntime, type SessionRuntime } from "./items";
import {
  applyFinalResponse,
  attachScreenshotImagesTo,
  convertHistory,
  convertHistoryWithLost,
  materializePending,
  replayHistoryState,
} from "./reducer";
import { isEmptyDraft, readDraft, restoreUnsent, sameDraft } from "./drafts";
import {
  LOCAL,
  UNGROUPED,
  emptyIndex,
  indexStore,
  type AutomationTask,
  type ComposerDraft,
  type LostTurn,
  type Project,
  type SessionEntry,
  type SessionIndex,
} from "./session-index";
import { readJson, readText, storageKeys, writeJson, writeText } from "./storage";
import { deleteUsage, loadUsage } from "./usage";

export type ConnState = "unknown" | "checking" | "ok" | "error";
export type ConsoleLevel = "info" | "warn" | "error" | "event";

export interface ConsoleLine {
  ts: number;
  level: ConsoleLevel;
  text: string;
}

export interface AuthConfig {
  onUnauthorized?: (scope: string) => void;
  loginUrl?: string;
}

export interface ConnectionOptions {
  baseUrl: string;
  token: string;
  model?: string;
  reasoningEffort?: string;
  persistToken?: boolean;
  policySelector?: boolean;
  auth?: AuthConfig;
}

export interface Draft {
  projectId: string;
  variant?: "run";
}

// The turn bookkeeping of a session; dropped once every field is unset.
export interface RunRecord {
  inflight?: AbortController;
  streamDoneAt?: number;
  watchdog?: boolean;
  stopRequested?: boolean;
  stopRetries?: number;
  queue?: QueuedSend[];
  pauseRepaired?: boolean;
}

export interface CallOutput {
  call_id: string;
  output: string;
}

export interface QueuedSend {
  text: string;
  images: string[];
  resumeCallOutputs: CallOutput[];
}

const CONSOLE_MAX = 800;
const TICK_MS = 5000;
// A draft is saved this long after the last key, and at least this often while keys keep coming.
const DRAFT_SAVE_MS = 300;
const DRAFT_SAVE_MAX_MS = 2000;
const DRAFT_POLICIES = new Set(["write-workspace", "off"]);

const nowIso = () => new Date().toISOString();

// A session that never had an answer but holds a message its server did not keep: the server
// removes such a conversation at its next start (nothing of it was answered), and the session
// stays, to show the message and go on in a new conversation. One archived elsewhere is still
// listed, as archived, and goes.
function holdsUnkeptMessage(entry: SessionEntry | undefined): boolean {
  return !!entry && !entry.lastResponseId && (!!entry.sentText || (Array.isArray(entry.lostTurns) && entry.lostTurns.length > 0));
}

// The server no longer has the conversation.
export function isGone(e: unknown): boolean {
  return e instanceof TavloApiError && e.status === 404;
}

// The session, project and connection half of the chat store; the turn controller (turns.ts)
// completes it as ChatStore.
export abstract class StoreBase {
  readonly name: string;
  readonly client: HarnessClient;
  readonly pipeline: TurnPipeline;
  index: SessionIndex = emptyIndex();
  conversations = new Map<string, ConversationEntry>();
  private listShown?: ConversationEntry[];  // the list answer `conversations` was made from
  runtimes = new Map<string, SessionRuntime>();
  drafts = new Map<string, Draft>();
  runs = new Map<string, RunRecord>();
  protected roundCounts = new Map<string, number>();
  private indexLoads = 0;
  private indexUnsaved = false;
  // Counts of the changes after which the composer shows the stored draft of the session shown:
  // the user's changes of the session shown and a message put back (always), and the loads of the
  // index (only into a composer the user has not typed in since).
  draftShows = 0;
  indexLoaded = 0;
  private pendingEdits?: Array<(index: SessionIndex) => unknown>;
  activeSessionId?: string;
  activeProjectId?: string;
  model?: string;
  reasoningEffort: string;
  draftPolicy?: string;
  policySelector = true;
  persistToken = false;
  authCfg?: AuthConfig;
  authPrompted = false;
  connState: ConnState = "unknown";
  connError = "";
  console: ConsoleLine[] = [];
  consolePaused = false;
  readonly consoleMax = CONSOLE_MAX;
  homeDir: string;
  private version = 0;
  private subscribers = new Set<() => void>();
  private sessionSubscribers = new Map<string, Set<() => void>>();
  private timer?: ReturnType<typeof setInterval>;
  private started?: Promise<void>;
  private draftSave?: { timer: ReturnType<typeof setTimeout>; since: number };
  private readonly pageHidden = () => {
    if (globalThis.document?.visibilityState !== "visible") this.saveDraftsNow();
  };

  constructor(name: string, options: ConnectionOptions) {
    this.name = name;
    this.client = new HarnessClient({ baseUrl: options.baseUrl, token: options.token });
    this.model = completeModel(options.model);
    this.reasoningEffort = options.reasoningEffort || "high";
    this.persistToken = !!options.persistToken;
    this.policySelector = options.policySelector ?? true;
    this.authCfg = options.auth;
    this.homeDir = home().homeDir();
    if (this.policySelector) {
      const p = readText(storageKeys.policy(name));
      if (p && DRAFT_POLICIES.has(p)) this.draftPolicy = p;
    }
    this.pipeline = createTurnPipeline({
      client: this.client,
      log: { info: (text) => this.log("info", text), warn: (text) => this.log("warn", text) },
      scope: name,
      notify: (_runtime, sid) => this.notifySession(sid),
      adoptChainTail: (sid, id) => this.adoptChainTail(sid, id),
      applyFinalResponse: (runtime, response) => applyFinalResponse(runtime as SessionRuntime, response),
    });
  }

  t(text: string, values?: MessageValues): string {
    return translate(this.name, text, values);
  }

  // ---- change notification

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  subscribeSession(sessionId: string, fn: () => void): () => void {
    let set = this.sessionSubscribers.get(sessionId);
    if (!set) this.sessionSubscribers.set(sessionId, (set = new Set()));
    set.add(fn);
    return () => {
      set!.delete(fn);
      if (set!.size === 0 && this.sessionSubscribers.get(sessionId) === set) this.sessionSubscribers.delete(sessionId);
    };
  }

  notify(): void {
    this.version++;
    for (const fn of [...this.subscribers]) fn();
  }

  notifySession(id: string): void {
    this.version++;
    for (const fn of [...(this.sessionSubscribers.get(id) ?? [])]) fn();
  }

  rev(): number {
    return this.version;
  }

  // ---- life

  // Once (again after a stop): a later call resolves when the first one's reads and probe are done.
  start(): Promise<void> {
    this.started ??= this.begin();
    return this.started;
  }

  private async begin(): Promise<void> {
    this.timer = setInterval(() => {
      if (this.indexUnsaved) void this.persistIndex();
      void this.tick();
    }, TICK_MS);
    globalThis.addEventListener?.("pagehide", this.pageHidden);
    globalThis.document?.addEventListener("visibilitychange", this.pageHidden);
    await this.reloadIndex();
    await this.refreshConversations();
    this.maybeRestoreSession();
    await this.probeHealth();
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = undefined;
    this.started = undefined;
    globalThis.removeEventListener?.("pagehide", this.pageHidden);
    globalThis.document?.removeEventListener("visibilitychange", this.pageHidden);
    this.saveDraftsNow();
  }

  abstract tick(): Promise<void>;
  abstract syncRunningState(id: string, periodic?: boolean): Promise<void>;
  abstract maybeAutoApprove(rt: SessionRuntime, id: string): void;

  // ---- index

  // Replaces the index with the store's copy. A change made while the load is out is made again
  // on its answer, and nothing is saved meanwhile: the index in memory is the one the answer
  // replaces (at the move to the desktop's files, the page's own, which must not overwrite them).
  async reloadIndex(): Promise<void> {
    const load = ++this.indexLoads;
    this.pendingEdits ??= [];
    const index = (await indexStore().load(this.name)) ?? emptyIndex();
    // A later load answers for this one, changes included.
    if (load !== this.indexLoads) return;
    const edits = this.pendingEdits;
    this.pendingEdits = undefined;
    let changed = edits.length > 0;
    for (const [id, entry] of Object.entries(index.sessions)) {
      if (!("lastSeenResponseId" in entry)) {
        entry.lastSeenResponseId = entry.lastResponseId ?? "";
        changed = true;
      }
      // A queue this page holds is its own (saved as it changes); any other is what was queued
      // when a page went away.
      if (!this.runs.get(id)?.queue?.length && restoreUnsent(entry)) changed = true;
    }
    const local = hostOptions(this.name).localProject;
    if (local) {
      if (!index.projects.some((p) => p.id === LOCAL)) {
        const name = typeof local === "string" ? local : this.t("本地项目");
        index.projects.push({ id: LOCAL, name, createdAt: nowIso() });
      }
      for (const entry of Object.values(index.sessions)) {
        if (entry.projectId === UNGROUPED) {
          entry.projectId = LOCAL;
          changed = true;
        }
      }
    } else if (!index.projects.some((p) => p.id === UNGROUPED)) {
      index.projects.push({ id: UNGROUPED, name: this.t("未分组会话"), createdAt: nowIso() });
    }
    for (const edit of edits) edit(index);
    this.index = index;
    this.indexLoaded++;
    if (changed) await this.persistIndex();
    this.maybeRestoreSession();
    this.notify();
  }

  // Every change to the index goes through here (see reloadIndex); edit finds what it changes by
  // id and must give the same result when made twice.
  protected editIndex<T>(edit: (index: SessionIndex) => T): T {
    const result = edit(this.index);
    this.pendingEdits?.push(edit);
    return result;
  }

  protected editSession(id: string, edit: (entry: SessionEntry) => void): void {
    this.editIndex((index) => {
      const entry = index.sessions[id];
      if (entry) edit(entry);
    });
  }

  private editProject(id: string, edit: (project: Project) => void): void {
    this.editIndex((index) => {
      const project = index.projects.find((p) => p.id === id);
      if (project) edit(project);
    });
  }

  // A save that failed (a full disk) is made again at the next tick, so that what it held (a
  // message put back, a turn recorded) is kept once there is room.
  async persistIndex(): Promise<void> {
    if (this.pendingEdits) return;
    this.index.version = 1;
    const again = this.indexUnsaved;
    this.indexUnsaved = false;
    try {
      await indexStore().save(this.name, this.index);
    } catch (e) {
      if (!again) this.log("warn", this.t("会话索引保存失败,稍后重试:") + explainError(this.name, e));
      this.indexUnsaved = true;
    }
  }

  maybeRestoreSession(): void {
    const last = this.index.lastActiveSessionId;
    if (!this.activeSessionId && last && (this.conversations.has(last) || holdsUnkeptMessage(this.index.sessions[last]))) void this.selectSession(last);
  }

  // ---- connection

  private snapshot(): Partial<ConnectionOptions> {
    const { baseUrl, token } = this.client.config();
    const snap: Partial<ConnectionOptions> = { baseUrl };
    if (this.model) snap.model = this.model;
    snap.reasoningEffort = this.reasoningEffort;
    if (this.authCfg) snap.auth = this.authCfg;
    if (this.persistToken && token) snap.token = token;
    return snap;
  }

  writeSnapshot(): void {
    writeJson(storageKeys.conn(this.name), this.snapshot());
  }

  async setConnection(patch: Partial<ConnectionOptions>): Promise<void> {
    const cfg: Partial<{ baseUrl: string; token: string }> = {};
    if (patch.baseUrl !== undefined) cfg.baseUrl = patch.baseUrl;
    if (patch.token !== undefined) cfg.token = patch.token;
    this.client.setConfig(cfg);
    if ("model" in patch) this.model = completeModel(patch.model);
    if (patch.reasoningEffort !== undefined) this.reasoningEffort = patch.reasoningEffort || "high";
    if (patch.persistToken !== undefined) this.persistToken = patch.persistToken;
    if (patch.policySelector !== undefined) {
      this.policySelector = patch.policySelector;
      if (!this.policySelector) this.draftPolicy = undefined;
    }
    if ("auth" in patch) {
      this.authCfg = patch.auth;
      this.authPrompted = false;
    }
    this.writeSnapshot();
    this.setConnState("unknown", "");
    this.notify();
    await this.probeHealth();
    await this.refreshConversations();
  }

  private setConnState(state: ConnState, error: string): void {
    const moved = state !== this.connState;
    this.connState = state;
    this.connError = error;
    if (moved) raiseWindowEvent("tavlo:conn-state", { scope: this.name, state });
  }

  async probeHealth(): Promise<void> {
    this.setConnState("checking", this.connError);
    this.notify();
    try {
      await this.client.health();
      this.setConnState("ok", "");
    } catch (e) {
      this.setConnState("error", messageOf(e));
      this.handleUnauthorized(e);
    }
    this.notify();
  }

  // Once per configuration: the host's hook, else its login page.
  handleUnauthorized(e: unknown): void {
    if (!(e instanceof TavloApiError) || e.status !== 401 || this.authPrompted || !this.authCfg) return;
    this.authPrompted = true;
    if (this.authCfg.onUnauthorized) this.authCfg.onUnauthorized(this.name);
    else if (this.authCfg.loginUrl) (globalThis as { location?: Location }).location?.assign(this.authCfg.loginUrl);
  }

  setModel(model: string | undefined): void {
    this.model = completeModel(model);
    this.writeSnapshot();
    this.notify();
  }

  setReasoningEffort(effort: string | undefined): void {
    this.reasoningEffort = effort || "high";
    this.writeSnapshot();
    this.notify();
  }

  setDraftPolicy(policy: string): void {
    if (!DRAFT_POLICIES.has(policy)) return;
    this.draftPolicy = policy;
    writeText(storageKeys.policy(this.name), policy);
    this.notify();
  }

  async setSessionPolicy(id: string, policy: string): Promise<boolean> {
    try {
      const applied = await this.client.setConversationPolicy(id, policy);
      this.ensureRuntime(id).policy = applied;
      this.log("info", this.t("访问策略已切换为 {policy}(本会话生效)", { policy: applied }));
      this.notifySession(id);
      this.notify();
      return true;
    } catch (e) {
      this.log("warn", this.t("策略变更失败:") + messageOf(e));
      return false;
    }
  }

  // ---- sessions

  async refreshConversations(): Promise<void> {
    let list: ConversationEntry[];
    const rounds = new Map(this.roundCounts);
    try {
      list = await this.client.listConversations();
    } catch (e) {
      const message = messageOf(e);
      if (this.connState !== "error" || this.connError !== message) {
        this.setConnState("error", message);
        this.handleUnauthorized(e);
        this.notify();
      }
      return;
    }
    // Nothing to tell when the list, the index and the connection are as they were: the views
    // would only draw the same again (this runs every few seconds while the window sits idle).
    let moved = this.connState !== "ok";
    if (moved) this.setConnState("ok", "");
    // The very list of the last answer is unchanged ("not modified"): the map is still its own.
    if (list !== this.listShown) {
      const kept = list.filter((c) => !c.archived);
      if (kept.length !== this.conversations.size || kept.some((c) => JSON.stringify(c) !== JSON.stringify(this.conversations.get(c.id)))) moved = true;
      this.conversations = new Map(kept.map((c) => [c.id, c]));
      this.listShown = list;
    }
    // The list is older than what a session's turn knows when the turn is in flight or a round of
    // it began while the list was read (a draft's first turn may have ended already): such an
    // entry (title, project, chain tail) stays as it is.
    const newer = new Set<string>();
    for (const id of new Set([...this.roundCounts.keys(), ...this.runs.keys()])) {
      if (this.isInflight(id) || this.roundsBegun(id) !== (rounds.get(id) ?? 0)) newer.add(id);
    }
    const conversations = this.conversations;
    const listed = new Set(list.map((c) => c.id));
    const local = !!hostOptions(this.name).localProject;
    const changed = this.editIndex((index) => {
      let changed = false;
      for (const [id, entry] of Object.entries(index.sessions)) {
        if (!conversations.has(id) && !newer.has(id) && !(holdsUnkeptMessage(entry) && !listed.has(id))) {
          delete index.sessions[id];
          changed = true;
        }
      }
      for (const c of conversations.values()) {
        const entry = index.sessions[c.id];
        if (!entry) {
          index.sessions[c.id] = {
            projectId: local ? LOCAL : UNGROUPED,
            title: this.t("会话 ") + c.id.slice(0, 6),
            createdAt: c.created_at ?? nowIso(),
            ...(c.last_response_id ? { lastResponseId: c.last_response_id } : {}),
          };
          changed = true;
        } else if (c.last_response_id && c.last_response_id !== entry.lastResponseId && !newer.has(c.id)) {
          entry.lastResponseId = c.last_response_id;
          changed = true;
        }
      }
      return changed;
    });
    if (changed) await this.persistIndex();
    for (const [id, rt] of this.runtimes) if (rt.loaded && !isDraftId(id) && !this.isInflight(id)) void this.syncRunningState(id, true);
    this.maybeRestoreSession();
    if (changed || moved) this.notify();
  }

  newSessionProjectId(): string {
    const opts = hostOptions(this.name);
    if (opts.localProject) return LOCAL;
    if (this.activeProjectId) return this.activeProjectId;
    if (opts.ungroupedSessions ?? true) return UNGROUPED;
    let best: { at: string; projectId: string } | undefined;
    for (const e of Object.values(this.index.sessions)) {
      if (!e.projectId || e.projectId === UNGROUPED) continue;
      const at = e.updatedAt ?? e.createdAt ?? "";
      if (!best || at > best.at) best = { at, projectId: e.projectId };
    }
    if (best) return best.projectId;
    return this.index.projects.find((p) => p.id !== UNGROUPED && p.kind !== "operator")?.id ?? UNGROUPED;
  }

  newDraft(projectId?: string, variant?: "run"): string {
    this.draftShows++;
    return this.openDraft(projectId, variant);
  }

  // A new session without showing its draft: the one the composer's text is sent from.
  protected openDraft(projectId?: string, variant?: "run"): string {
    const project = projectId ?? this.newSessionProjectId();
    const id = DRAFT_PREFIX + localId("d");
    this.drafts.set(id, variant ? { projectId: project, variant } : { projectId: project });
    const rt = freshRuntime(id);
    rt.scope = this.name;
    rt.loaded = true;
    this.runtimes.set(id, rt);
    this.inheritProjectPrefs(project);
    this.activeSessionId = id;
    this.activeProjectId = project;
    this.notify();
    raiseWindowEvent("tavlo:session-selected", { sessionId: id });
    return id;
  }

  private takePrefs(entry: { model?: string; effort?: string }): void {
    if ("model" in entry) this.model = completeModel(entry.model);
    if ("effort" in entry) this.reasoningEffort = entry.effort || "high";
    else if (!this.reasoningEffort) this.reasoningEffort = "high";
  }

  inheritProjectPrefs(projectId: string): void {
    const withPrefs = Object.values(this.index.sessions).filter((e) => "model" in e || "effort" in e);
    const own = withPrefs.filter((e) => e.projectId === projectId);
    const pool = own.length ? own : withPrefs;
    let best: (typeof pool)[number] | undefined;
    for (const e of pool) if (!best || (e.updatedAt ?? e.createdAt ?? "") > (best.updatedAt ?? best.createdAt ?? "")) best = e;
    if (!best) {
      if (!this.reasoningEffort) this.reasoningEffort = "high";
      return;
    }
    this.takePrefs(best);
    this.writeSnapshot();
  }

  async selectSession(id: string): Promise<void> {
    this.draftShows++;
    this.activeSessionId = id;
    const entry = this.index.sessions[id];
    const project = entry?.projectId ?? this.drafts.get(id)?.projectId;
    if (project) this.activeProjectId = project;
    if (entry && "model" in entry) {
      this.takePrefs(entry);
      this.writeSnapshot();
    }
    if (!isDraftId(id)) {
      this.editIndex((index) => {
        index.lastActiveSessionId = id;
      });
      this.markSessionSeen(id);
      await this.persistIndex();
      this.notify();
      raiseWindowEvent("tavlo:session-selected", { sessionId: id });
      await this.loadHistoryIfNeeded(id);
      await this.syncRunningState(id);
      return;
    }
    this.notify();
    raiseWindowEvent("tavlo:session-selected", { sessionId: id });
  }

  sessionTitle(id: string): string {
    if (isDraftId(id)) return this.t("新会话");
    return this.index.sessions[id]?.title || this.t("会话 ") + id.slice(0, 6);
  }

  markSessionSeen(id: string): void {
    const entry = this.index.sessions[id];
    if (!entry) return;
    const last = entry.lastResponseId ?? "";
    if (entry.lastSeenResponseId === last) return;
    this.editSession(id, (e) => {
      e.lastSeenResponseId = last;
    });
    void this.persistIndex();
  }

  needsAttention(id: string): boolean {
    if (id === this.activeSessionId || this.isRunning(id)) return false;
    if ((this.runtimes.get(id)?.pendingRequests.length ?? 0) > 0) return true;
    const entry = this.index.sessions[id];
    return !!entry?.lastResponseId && entry.lastResponseId !== (entry.lastSeenResponseId ?? "");
  }

  async moveSession(id: string, projectId: string): Promise<void> {
    if (this.index.sessions[id]) {
      this.editSession(id, (e) => {
        e.projectId = projectId;
      });
    } else if (this.drafts.has(id)) this.drafts.get(id)!.projectId = projectId;
    else return;
    await this.persistIndex();
    this.notify();
  }

  async renameSession(id: string, title: string): Promise<void> {
    const name = title.trim();
    if (!name || !this.index.sessions[id]) return;
    this.editSession(id, (e) => {
      e.title = name;
    });
    await this.persistIndex();
    this.notify();
  }

  async archiveSession(id: string, options: { silent?: boolean; onFailMoveTo?: string } = {}): Promise<boolean> {
    try {
      await this.client.archiveConversation(id);
    } catch (e) {
      if (!(e instanceof TavloApiError && e.status === 404)) {
        if (!options.silent) this.log("warn", this.t("归档失败:") + messageOf(e));
        const entry = this.index.sessions[id];
        const to = options.onFailMoveTo;
        if (entry && to && to !== entry.projectId) {
          this.editSession(id, (e) => {
            e.projectId = to;
          });
          await this.persistIndex();
          this.notify();
        }
        return false;
      }
    }
    this.editIndex((index) => {
      delete index.sessions[id];
      if (index.lastActiveSessionId === id) delete index.lastActiveSessionId;
    });
    this.runtimes.delete(id);
    this.runs.delete(id);
    deleteUsage(id);
    if (this.activeSessionId === id) {
      this.activeSessionId = undefined;
      this.draftShows++;
    }
    await this.persistIndex();
    await this.refreshConversations();
    raiseWindowEvent("tavlo:session-archived", { sessionId: id });
    return true;
  }

  isRunning(id: string): boolean {
    return !!this.runtimes.get(id)?.running;
  }

  activeRuntime(): SessionRuntime | undefined {
    return this.activeSessionId ? this.runtimes.get(this.activeSessionId) : undefined;
  }

  ensureRuntime(id: string): SessionRuntime {
    let rt = this.runtimes.get(id);
    if (!rt) {
      rt = freshRuntime(id, loadUsage(id));
      rt.scope = this.name;
      this.runtimes.set(id, rt);
    }
    return rt;
  }

  // ---- the composer's drafts (drafts.ts)

  // Whether the session is still there: a conversation of the index, an open draft, or none (the
  // composer with no session).
  holdsSession(id: string | undefined): boolean {
    return id === undefined || (isDraftId(id) ? this.drafts.has(id) : id in this.index.sessions);
  }

  // The project whose record keeps the draft of a new session, or of the composer with no session
  // (whose send starts a new session there).
  private draftProject(id: string | undefined): string | undefined {
    return id === undefined ? this.newSessionProjectId() : isDraftId(id) ? this.drafts.get(id)?.projectId : undefined;
  }

  composerDraft(id: string | undefined): ComposerDraft {
    const holder = id !== undefined && !isDraftId(id) ? this.index.sessions[id] : this.project(this.draftProject(id) ?? "");
    return readDraft(holder?.draft);
  }

  // Keeps what the composer holds for the session; saved shortly after (no view is told: the
  // composer already shows it).
  setComposerDraft(id: string | undefined, draft: ComposerDraft): void {
    if (!this.holdsSession(id) || sameDraft(this.composerDraft(id), readDraft(draft))) return;
    const kept = isEmptyDraft(draft) ? undefined : readDraft(draft);
    const put = (holder: { draft?: ComposerDraft }) => {
      if (kept) holder.draft = kept;
      else delete holder.draft;
    };
    if (id !== undefined && !isDraftId(id)) this.editSession(id, put);
    else {
      const pid = this.draftProject(id);
      if (!pid) return;
      this.editProject(pid, put);
    }
    this.saveDraftsSoon();
  }

  private saveDraftsSoon(): void {
    const now = Date.now();
    const since = this.draftSave?.since ?? now;
    if (this.draftSave) clearTimeout(this.draftSave.timer);
    const wait = Math.max(0, Math.min(DRAFT_SAVE_MS, since + DRAFT_SAVE_MAX_MS - now));
    this.draftSave = { since, timer: setTimeout(() => this.saveDraftsNow(), wait) };
  }

  // A page going away (hidden, closed) saves a draft at once.
  saveDraftsNow(): void {
    if (!this.draftSave) return;
    clearTimeout(this.draftSave.timer);
    this.draftSave = undefined;
    void this.persistIndex();
  }

  // ---- projects

  private async changed(): Promise<void> {
    await this.persistIndex();
    this.notify();
  }

  private addProject(p: Project): void {
    this.editIndex((index) => {
      if (!index.projects.some((q) => q.id === p.id)) index.projects.push(p);
    });
  }

  private project(id: string): Project | undefined {
    return this.index.projects.find((p) => p.id === id);
  }

  async createProject(name: string, path?: string): Promise<Project> {
    const p: Project = { id: localId("p"), name: name.trim() || this.t("未命名项目"), createdAt: nowIso() };
    if (path) p.path = path;
    this.addProject(p);
    await this.changed();
    return p;
  }

  async renameProject(id: string, name: string): Promise<void> {
    const p = this.project(id);
    if (!p || !name.trim()) return;
    this.editProject(id, (q) => {
      q.name = name.trim();
    });
    await this.changed();
  }

  async setProjectPath(id: string, path: string): Promise<void> {
    const p = this.project(id);
    if (!p || (p.path ?? "") === path) return;
    this.editProject(id, (q) => {
      if (path) q.path = path;
      else delete q.path;
    });
    await this.changed();
  }

  async deleteProject(id: string, archive = false): Promise<void> {
    if (id === UNGROUPED || id === LOCAL || !this.project(id)) return;
    const ids = Object.entries(this.index.sessions)
      .filter(([, e]) => e.projectId === id)
      .map(([sid]) => sid);
    if (archive) {
      let failed = 0;
      for (const sid of ids) if (!(await this.archiveSession(sid, { silent: true, onFailMoveTo: UNGROUPED }))) failed++;
      if (failed) this.log("warn", this.t("{n} 个会话归档失败(已移入「未分组会话」)", { n: failed }));
    }
    this.editIndex((index) => {
      if (!archive) for (const e of Object.values(index.sessions)) if (e.projectId === id) e.projectId = UNGROUPED;
      index.projects = index.projects.filter((p) => p.id !== id);
    });
    if (this.activeProjectId === id) this.activeProjectId = undefined;
    await this.changed();
  }

  async updateProjectDefaults(id: string, defaults: Record<string, unknown>): Promise<void> {
    const p = this.project(id);
    if (!p) return;
    this.editProject(id, (q) => {
      q.defaults = defaults;
    });
    await this.changed();
  }

  async toggleProjectCollapsed(id: string): Promise<void> {
    const p = this.project(id);
    if (!p) return;
    const collapsed = !p.collapsed;
    this.editProject(id, (q) => {
      q.collapsed = collapsed;
    });
    await this.changed();
  }

  activeProjectPath(): string | undefined {
    return this.activeProjectId ? this.project(this.activeProjectId)?.path : undefined;
  }

  sessionProjectPath(id: string): string | undefined {
    const pid = this.index.sessions[id]?.projectId ?? this.drafts.get(id)?.projectId;
    return pid ? this.project(pid)?.path : undefined;
  }

  // ---- operators and automation

  async createOperator(name: string): Promise<Project | undefined> {
    const trimmed = name.trim();
    if (!trimmed) return undefined;
    let path: string | undefined;
    try {
      path = await home().ensureHomeDir(trimmed);
    } catch (e) {
      this.log("warn", this.t("创建操作员目录失败:") + messageOf(e));
      return undefined;
    }
    if (!path) {
      this.log("warn", this.t("操作员仅桌面态支持(需要在主目录创建工作区)"));
      return undefined;
    }
    const p: Project = { id: localId("op"), name: trimmed, createdAt: nowIso(), path, kind: "operator" };
    this.addProject(p);
    await this.persistIndex();
    this.log("info", this.t("操作员已创建:{name}({path})", { name: trimmed, path }));
    this.newDraft(p.id);
    return p;
  }

  operatorGroups(): Project[] {
    return this.index.projects
      .filter((p) => p.kind === "operator")
      .sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
  }

  automationTasksOf(operatorId: string): AutomationTask[] {
    return (this.index.automation ?? []).filter((a) => a.operatorId === operatorId);
  }

  sessionOperatorId(id: string): string | undefined {
    const pid = this.index.sessions[id]?.projectId ?? this.drafts.get(id)?.projectId;
    return pid && this.project(pid)?.kind === "operator" ? pid : undefined;
  }

  async saveAutomationTask(operatorId: string, name: string, instructions: string): Promise<AutomationTask | undefined> {
    const n = name.trim();
    const text = instructions.trim();
    if (!n || !text) return undefined;
    const at = nowIso();
    const fresh: AutomationTask = { id: localId("a"), operatorId, name: n, instructions: text, createdAt: at };
    const task = this.editIndex((index) => {
      const tasks = (index.automation ??= []);
      const same = tasks.find((a) => a.operatorId === operatorId && a.name === n);
      if (!same) tasks.push(fresh);
      else if (same !== fresh) {
        same.instructions = text;
        same.updatedAt = at;
      }
      return same ?? fresh;
    });
    await this.persistIndex();
    this.log("info", this.t("自动化任务已保存:{name}(状态浮窗可执行)", { name: n }));
    this.notify();
    return task;
  }

  async deleteAutomationTask(id: string): Promise<void> {
    if (!this.index.automation?.some((a) => a.id === id)) return;
    this.editIndex((index) => {
      if (index.automation) index.automation = index.automation.filter((a) => a.id !== id);
    });
    await this.changed();
  }

  // ---- console

  log(level: ConsoleLevel, text: string): void {
    if (this.consolePaused) return;
    this.console.push({ ts: Date.now(), level, text });
    if (this.console.length > this.consoleMax) this.console.splice(0, this.console.length - this.consoleMax);
    this.notify();
  }

  logEvent(event: StreamEvent): void {
    const type = event.type;
    if (type.endsWith(".delta")) return;
    let text = type;
    const item = event.item as { type?: string; name?: string; call_id?: string } | undefined;
    if (type === "vyx:notice") text = `notice:${event.kind ?? ""} ${event.detail ?? ""}`;
    else if (type.startsWith("vyx:tool_call") && item?.name) text = `${type} ${item.name}(${(item.call_id ?? "").slice(0, 10)})`;
    else if (type === "response.output_item.added") text = `item+ ${item?.type ?? ""}${item?.name ? " " + item.name : ""}`;
    this.log("event", text);
  }

  clearConsole(): void {
    this.console = [];
    this.notify();
  }

  setConsolePaused(paused: boolean): void {
    this.consolePaused = paused;
    this.notify();
  }

  // ---- runs (the turn controller owns the rest)

  isInflight(id: string): boolean {
    return !!this.runs.get(id)?.inflight;
  }

  // Rounds begun in a session so far, compared across an await: a server answer read before a
  // round began is older than what that round knows.
  roundsBegun(id: string): number {
    return this.roundCounts.get(id) ?? 0;
  }

  anyInflight(): boolean {
    for (const r of this.runs.values()) if (r.inflight) return true;
    return false;
  }

  adoptChainTail(id: string, responseId: string): void {
    const rt = this.runtimes.get(id);
    if (rt) rt.lastResponseId = responseId;
    const entry = this.index.sessions[id];
    if (entry && entry.lastResponseId !== responseId) {
      this.editSession(id, (e) => {
        e.lastResponseId = responseId;
      });
      void this.persistIndex();
    }
  }

  // ---- history (the items of a session)

  async loadHistoryIfNeeded(id: string): Promise<void> {
    const rt = this.ensureRuntime(id);
    if (rt.loaded) return;
    rt.loaded = true;
    try {
      const messages = await this.client.conversationItems(id).catch((e) => {
        if (isGone(e) && holdsUnkeptMessage(this.index.sessions[id])) return [];
        throw e;
      });
      if (rt.items.length === 0) {
        await this.keepLostTurn(id, messages);
        rt.items = convertHistoryWithLost(messages, this.lostTurns(this.index.sessions[id]), { interrupted: this.t("已中断"), lost: this.t("已中断(本回合未能保存)") });
        replayHistoryState(rt, id);
        await this.materializePaused(rt, id);
      }
      this.notifySession(id);
    } catch (e) {
      rt.loaded = false;
      this.log("warn", this.t("加载会话历史失败:") + messageOf(e));
    }
  }

  // A turn whose end this page never saw (it went away meanwhile) and that the server did not
  // keep (it was killed) is recorded as lost where it was sent: every later load shows its
  // message there, cut, whatever conversation the session goes on in.
  private async keepLostTurn(id: string, messages: ChatMessage[]): Promise<void> {
    const sent = this.index.sessions[id]?.sentText;
    if (!sent || this.isInflight(id)) return;
    const lastUser = convertHistory(messages).filter((it) => it.kind === "user").at(-1);
    if (lastUser?.text === sent) return;
    try {
      if ((await this.client.getConversation(id)).running) return;
    } catch (e) {
      if (!isGone(e)) return;
    }
    const lost: LostTurn = { text: sent, after: messages.length };
    this.editSession(id, (entry) => {
      if (entry.sentText !== sent) return;
      entry.lostTurns = [...this.lostTurns(entry), lost];
      delete entry.sentText;
    });
    await this.persistIndex();
  }

  // The index file may have been edited by hand: only well-formed records count.
  protected lostTurns(entry: SessionEntry | undefined): LostTurn[] {
    const turns: unknown = entry?.lostTurns;
    if (!Array.isArray(turns)) return [];
    return turns.filter((t): t is LostTurn => typeof t?.text === "string" && Number.isInteger(t.after) && t.after >= 0 && (t.answer === undefined || typeof t.answer === "string"));
  }

  async loadHistoryFresh(id: string): Promise<void> {
    const rt = this.ensureRuntime(id);
    rt.items = [];
    rt.loaded = false;
    await this.loadHistoryIfNeeded(id);
  }

  async materializePaused(rt: SessionRuntime, id: string): Promise<void> {
    const last = rt.lastResponseId ?? this.index.sessions[id]?.lastResponseId;
    if (!last) return;
    const rounds = this.roundsBegun(id);
    try {
      const response = await this.client.retrieveResponse(last);
      if (!response || this.roundsBegun(id) !== rounds) return;
      if (response.usage) rt.usage = response.usage;
      if (response.model) rt.model = response.model;
      const details = response.incomplete_details;
      if (response.status === "incomplete" && details?.reason === "vyx:input_required") {
        rt.pendingRequests = [...(details.vyx_requests ?? [])];
        for (const req of rt.pendingRequests) {
          if (!rt.items.some((it) => (it.kind === "ask" || it.kind === "approval") && it.callId === req.call_id)) materializePending(rt, req);
        }
        this.maybeAutoApprove(rt, id);
      }
      this.notifySession(id);
    } catch {
      // the paused state shows once the server answers again
    }
  }

  async attachScreenshotImages(rt: SessionRuntime, id: string): Promise<void> {
    if (!rt.items.some((it) => it.kind === "tool" && /screenshot/i.test(it.name) && it.callId && !it.images?.length)) return;
    try {
      const messages = await this.client.conversationItems(id);
      if (attachScreenshotImagesTo(rt, messages)) this.notifySession(id);
    } catch {
      // the cards keep their text
    }
  }
}

export function readConnectionSnapshot(scope: string): Partial<ConnectionOptions> | undefined {
  const raw = readJson<unknown>(storageKeys.conn(scope));
  return raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Partial<ConnectionOptions>) : undefined;
}

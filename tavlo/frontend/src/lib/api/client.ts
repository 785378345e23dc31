// HarnessClient: the one client through which the chat core reaches the harness server, at the
// base URL of its scope (in the desktop window the page's origin + "/tavlo-api", which the desktop
// proxies with the managed server's token). Every request goes through the replaceable request
// function. Used from the page's one event loop; several requests may be in flight at once, each
// streamed turn with its own abort controller.

import { TavloApiError } from "./errors";
import { request } from "./request";
import { readTurnStream } from "./stream";
import type { ChatMessage, Conversation, ConversationEntry, InputItem, ResponseResource, StreamEvent } from "./types";

export interface ClientConfig {
  baseUrl: string;
  token: string;
}

export interface SendOptions {
  input: InputItem[];
  model?: string;
  reasoningEffort?: string;
  previousResponseId?: string;
  vyxSession?: Record<string, unknown>;
  vyxHistory?: ChatMessage[];
  signal?: AbortSignal;
  onEvent?: (event: StreamEvent) => void;
  idleTimeoutMs?: number;
}

// The base URL of a scope that has no saved or configured one.
export function defaultBaseUrl(): string {
  const protocol = globalThis.location?.protocol ?? "";
  return protocol.startsWith("http") ? "/tavlo-api" : "http://127.0.0.1:7400";
}

const HEALTH_MS = 10000;
const READ_MS = 30000;
// Tagged answers kept (the list and one per conversation read): the least recently read go first.
const SEEN_MAX = 32;

// A signal that aborts after ms, or when the platform has the ready-made one, that one.
function timeoutSignal(ms: number): { signal: AbortSignal; done: () => void } {
  if (typeof AbortSignal.timeout === "function") return { signal: AbortSignal.timeout(ms), done: () => {} };
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(new DOMException("signal timed out", "TimeoutError")), ms);
  return { signal: ctl.signal, done: () => clearTimeout(timer) };
}

// A non-2xx answer as a TavloApiError: the reply's JSON "error" gives type and message.
async function apiError(res: Response): Promise<TavloApiError> {
  let code = "http_error";
  let message = `HTTP ${res.status}`;
  let param: string | null | undefined;
  try {
    const body = JSON.parse(await res.text());
    const err = body?.error;
    if (err && typeof err === "object") {
      if (typeof err.type === "string" && err.type) code = err.type;
      if (typeof err.message === "string" && err.message) message = err.message;
      if (typeof err.param === "string") param = err.param;
    }
  } catch {
    // not JSON: the defaults stay
  }
  return new TavloApiError(res.status, code, message, param);
}

function isEmpty(v: unknown): boolean {
  if (v === undefined || v === null || v === "") return true;
  if (Array.isArray(v)) return v.length === 0;
  if (typeof v === "object") return Object.keys(v as object).length === 0;
  return false;
}

export class HarnessClient {
  private cfg: ClientConfig;
  // The last answer per path and the server's tag for it (the list, each conversation read):
  // while the server answers "not modified" to that tag, the same value is handed out again.
  private seen = new Map<string, { tag: string; data: unknown }>();

  constructor(config: Partial<ClientConfig> = {}) {
    this.cfg = { baseUrl: config.baseUrl ?? defaultBaseUrl(), token: config.token ?? "" };
  }

  setConfig(patch: Partial<ClientConfig>): void {
    this.cfg = { ...this.cfg, ...patch };
    this.seen.clear();
  }

  config(): ClientConfig {
    return { ...this.cfg };
  }

  url(path: string): string {
    return this.cfg.baseUrl.replace(/\/+$/, "") + "/v1" + path;
  }

  private headers(json: boolean): Record<string, string> {
    const h: Record<string, string> = {};
    if (this.cfg.token) h["Authorization"] = `Bearer ${this.cfg.token}`;
    if (json) h["Content-Type"] = "application/json";
    return h;
  }

  // One request; the time-out (when given) aborts it. Answers the response of a 2xx answer, or of
  // an answer whose status the caller takes as it is; other answers become TavloApiError.
  private async call(
    method: string,
    path: string,
    init: { body?: string; timeoutMs?: number; pass?: number[]; headers?: Record<string, string> },
  ) {
    const limit = init.timeoutMs ? timeoutSignal(init.timeoutMs) : null;
    try {
      const res = await request(this.url(path), {
        method,
        headers: { ...this.headers(init.body !== undefined), ...init.headers },
        body: init.body,
        signal: limit?.signal,
        // A conditional request is the page's own: its "not modified" comes back to it as it is.
        ...(init.headers?.["If-None-Match"] ? { cache: "no-store" as RequestCache } : {}),
      });
      if (init.pass?.includes(res.status)) return { res, body: null };
      if (!res.ok) throw await apiError(res);
      const text = await res.text();
      return { res, body: text ? JSON.parse(text) : null };
    } finally {
      limit?.done();
    }
  }

  async health(): Promise<void> {
    await this.call("GET", "/health", { timeoutMs: HEALTH_MS });
  }

  // A read asked for with the tag of the last answer for its path: the very value of that answer
  // when the server tells it unchanged, so a caller can tell "nothing changed" by identity.
  private async readTagged<T>(path: string, pick: (body: any) => T): Promise<T> {
    const seen = this.seen.get(path);
    const { res, body } = await this.call("GET", path, {
      timeoutMs: READ_MS,
      pass: [304],
      headers: seen ? { "If-None-Match": seen.tag } : undefined,
    });
    if (res.status === 304) {
      if (seen) return seen.data as T;
      throw new TavloApiError(304, "http_error", "HTTP 304");
    }
    const data = pick(body);
    const tag = res.headers.get("ETag");
    this.seen.delete(path);
    if (tag) this.seen.set(path, { tag, data });
    for (const old of this.seen.keys()) {
      if (this.seen.size <= SEEN_MAX) break;
      this.seen.delete(old);
    }
    return data;
  }

  // The conversation list (the same array while unchanged).
  async listConversations(): Promise<ConversationEntry[]> {
    return this.readTagged("/conversations", (body): ConversationEntry[] => (Array.isArray(body?.data) ? body.data : []));
  }

  // A conversation's state (the same object while unchanged: treat it as read-only).
  async getConversation(id: string): Promise<Conversation> {
    return this.readTagged(`/conversations/${id}`, (body): Conversation => body);
  }

  async setConversationPolicy(id: string, policy: string): Promise<string> {
    const { body } = await this.call("PUT", `/conversations/${id}/policy`, { body: JSON.stringify({ policy }) });
    return body?.policy;
  }

  async conversationItems(id: string): Promise<ChatMessage[]> {
    const { body } = await this.call("GET", `/conversations/${id}/items`, { timeoutMs: READ_MS });
    return Array.isArray(body?.data) ? body.data : [];
  }

  // A conversation the server no longer has counts as archived.
  async archiveConversation(id: string): Promise<void> {
    await this.call("DELETE", `/conversations/${id}`, { pass: [404] });
    this.seen.delete(`/conversations/${id}`);
  }

  async cancelResponse(id: string): Promise<ResponseResource | undefined> {
    const { res, body } = await this.call("POST", `/responses/${id}/cancel`, { body: "{}", pass: [204] });
    return res.status === 204 ? undefined : (body ?? undefined);
  }

  // The stored response, or nothing when the server has none.
  async retrieveResponse(id: string): Promise<ResponseResource | undefined> {
    const { res, body } = await this.call("GET", `/responses/${encodeURIComponent(id)}`, {
      timeoutMs: READ_MS,
      pass: [404],
    });
    return res.status === 404 ? undefined : body;
  }

  // One streamed turn: every event goes to onEvent; answers the terminal response.
  async send(options: SendOptions): Promise<ResponseResource> {
    const ctl = new AbortController();
    const onAbort = () => ctl.abort(options.signal?.reason);
    if (options.signal?.aborted) ctl.abort(options.signal.reason);
    else options.signal?.addEventListener("abort", onAbort, { once: true });
    try {
      // "vyx_events": the server's own events (tool calls, notices, pauses), which the chat
      // shows; standard clients are sent the standard events alone.
      const body: Record<string, unknown> = { stream: true, vyx_events: true };
      if (!isEmpty(options.input)) body.input = options.input;
      if (!isEmpty(options.model)) body.model = options.model;
      if (!isEmpty(options.reasoningEffort)) body.reasoning = { effort: options.reasoningEffort };
      if (!isEmpty(options.previousResponseId)) body.previous_response_id = options.previousResponseId;
      if (!isEmpty(options.vyxSession)) body["vyx:session"] = options.vyxSession;
      if (!isEmpty(options.vyxHistory)) body["vyx:history"] = options.vyxHistory;
      const res = await request(this.url("/responses"), {
        method: "POST",
        headers: this.headers(true),
        body: JSON.stringify(body),
        signal: ctl.signal,
      });
      if (!res.ok) throw await apiError(res);
      if (!res.body) throw new Error("响应无 body(stream 未生效)");
      return await readTurnStream(res.body, {
        onEvent: options.onEvent,
        idleTimeoutMs: options.idleTimeoutMs,
        abort: () => ctl.abort(),
      });
    } finally {
      options.signal?.removeEventListener("abort", onAbort);
    }
  }
}

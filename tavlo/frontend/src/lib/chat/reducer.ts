// The stream reducer and the conversion of stored history into chat items. Pure functions over a
// session runtime (they write usage totals and tool durations to page storage); each yields
// whether the runtime changed. Texts shown to users go through the scope's message table.
import { explainError } from "../api/errors";
import type { ChatMessage, PendingRequest, ResponseResource, StreamEvent, Usage } from "../api/types";
import { t } from "../i18n";
import { isDraftId, localId } from "./ids";
import type { ApprovalItem, AskItem, ChatItem, Question, SessionRuntime, ToolItem } from "./items";
import type { LostTurn } from "./session-index";
import { streamKey } from "./items";
import { countUsage, loadDuration, saveDuration, saveUsage } from "./usage";

type Json = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");

// ---- tool output

export function resultStatus(text: string): "error" | "denied" | "done" {
  const s = text.trimStart();
  if (/^error:\s/i.test(s) || s.startsWith("(tool outcome unknown")) return "error";
  if (s.startsWith("[plan mode]")) return "denied";
  return "done";
}

export const isScreenshotTool = (name: string) => /screenshot/i.test(name);

const LOCAL_FILE = "/tavlo-api/local-file?path=";

// Data URLs of images first, then absolute image paths as the desktop's local-file route.
export function imageSources(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/data:image\/[A-Za-z0-9.+-]+;base64,[A-Za-z0-9+/=]+/g)) out.push(m[0]);
  const stop = "\\s()（）\"'`，。";
  const re = new RegExp(`(?:^|(?<=[${stop}]))(/[^${stop}]*?\\.(?:png|jpe?g|webp|gif))(?![^${stop}])`, "gi");
  for (const m of text.matchAll(re)) out.push(LOCAL_FILE + encodeURIComponent(m[1]));
  return out;
}

// ---- stored history

function messageText(m: ChatMessage): string {
  if (typeof m.content === "string") return m.content;
  return (m.content ?? []).map((p) => (p.type === "text" || p.type === "input_text" ? p.text ?? "" : "")).join("");
}

function messageImages(m: ChatMessage): string[] {
  if (!Array.isArray(m.content)) return [];
  const out: string[] = [];
  for (const p of m.content) {
    if (p.type !== "image_url" && p.type !== "input_image") continue;
    const u = typeof p.image_url === "string" ? p.image_url : p.image_url?.url;
    if (u) out.push(u);
  }
  return out;
}

const TOOL_RESULT = /^\[tool result: ([^\]]+)\]/;
const INTERRUPTED = /(?:\r?\n)*\[interrupted: [^\]]*\]\s*$/;
const SUMMARY = "[conversation summary]";

// A reply cut by a stop (the user's, or the server's own when it ended) ends with the harness's
// note; it shows as the text so far and the status line `interrupted`, as a live stop does.
export function convertHistory(messages: ChatMessage[], interrupted = "已中断"): ChatItem[] {
  const items: ChatItem[] = [];
  const byCall = new Map<string, ToolItem>();
  for (const m of messages) {
    if (m.role === "user") {
      const text = messageText(m);
      const images = messageImages(m);
      const tr = TOOL_RESULT.exec(text);
      if (tr) {
        const tool = [...items].reverse().find((it): it is ToolItem => it.kind === "tool" && it.name === tr[1] && !it.images?.length);
        if (tool) {
          if (!tool.output) tool.output = text;
          if (images.length) tool.images = images;
        }
        continue;
      }
      if (!text && !images.length) continue;
      if (text.startsWith(SUMMARY)) {
        const rest = text.slice(SUMMARY.length).trimStart();
        items.push({ kind: "notice", id: localId("n"), noticeKind: "compact", ...(rest ? { detail: rest } : {}) });
      } else items.push({ kind: "user", id: localId("u"), text, ...(images.length ? { images } : {}) });
    } else if (m.role === "assistant") {
      const whole = messageText(m);
      const text = whole.replace(INTERRUPTED, "");
      if (text.trim()) items.push({ kind: "assistant", id: localId("a"), text, streaming: false });
      if (text.length < whole.length) items.push({ kind: "status", id: localId("s"), text: interrupted });
      for (const call of m.tool_calls ?? []) {
        const tool: ToolItem = {
          kind: "tool",
          id: localId("t"),
          callId: call.id,
          name: call.function?.name ?? "",
          args: call.function?.arguments ?? "",
          status: "done",
          output: "",
          err: "",
          startedAt: 0,
        };
        items.push(tool);
        byCall.set(call.id, tool);
      }
    } else if (m.role === "tool") {
      const text = messageText(m);
      const tool = byCall.get(m.tool_call_id ?? "");
      if (tool) {
        tool.output = text;
        const images = messageImages(m);
        if (images.length) tool.images = images;
        else if (isScreenshotTool(tool.name)) {
          const found = imageSources(text);
          if (found.length) tool.images = found;
        }
        tool.status = resultStatus(text);
      } else if (text.trim()) {
        items.push({ kind: "status", id: localId("s"), text: `${m.name || "tool"}: ${text}` });
      }
    }
  }
  return items;
}

// Stored history with the turns its server lost, each where it was sent: its message, the answer
// so far when it was seen, and the status line `lost`.
export function convertHistoryWithLost(messages: ChatMessage[], lostTurns: LostTurn[], texts: { interrupted: string; lost: string }): ChatItem[] {
  const items: ChatItem[] = [];
  let from = 0;
  for (const turn of [...lostTurns].sort((a, b) => a.after - b.after)) {
    const to = Math.min(Math.max(turn.after, from), messages.length);
    items.push(...convertHistory(messages.slice(from, to), texts.interrupted));
    items.push({ kind: "user", id: localId("u"), text: turn.text });
    if (turn.answer) items.push({ kind: "assistant", id: localId("a"), text: turn.answer, streaming: false });
    items.push({ kind: "status", id: localId("s"), text: texts.lost });
    from = to;
  }
  items.push(...convertHistory(messages.slice(from), texts.interrupted));
  return items;
}

function parseTodos(args: string): SessionRuntime["todos"] | undefined {
  try {
    const v = JSON.parse(args);
    return Array.isArray(v?.todos) ? v.todos : undefined;
  } catch {
    return undefined;
  }
}

function parseJson(text: string): Json | undefined {
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

// After a history load: stored tool durations, the last to-do list and the goal replayed.
export function replayHistoryState(rt: SessionRuntime, sessionId: string): void {
  for (const it of rt.items) {
    if (it.kind !== "tool") continue;
    const pair = it.callId ? loadDuration(sessionId, it.callId) : undefined;
    if (pair) [it.startedAt, it.endedAt] = pair;
    if (it.name === "todo_write") {
      const todos = parseTodos(it.args);
      if (todos) rt.todos = todos;
    }
    const a = parseJson(it.args);
    if (!a) continue;
    if (it.name === "create_goal" && typeof a.objective === "string") rt.goal = { objective: a.objective, phase: "working" };
    else if (it.name === "update_goal" && rt.goal) {
      const phase = ({ complete: "complete", pause: "paused", resume: "working", blocked: "blocked" } as const)[str(a.action) as "complete"];
      if (a.action === "edit" && typeof a.objective === "string") rt.goal.objective = a.objective;
      else if (phase) rt.goal.phase = phase;
    }
  }
}

// ---- stream

function now(): number {
  return Date.now();
}

function takeUsage(rt: SessionRuntime, response: ResponseResource): void {
  if (!response.usage) return;
  rt.usage = { ...response.usage, ...(response.model ? { model: response.model } : {}) } as Usage & { model?: string };
  countUsage(rt.localUsage, rt.curRespId ?? response.id, response.usage.input_tokens ?? 0, response.usage.output_tokens ?? 0);
  if (rt.sid && !isDraftId(rt.sid)) saveUsage(rt.sid, rt.localUsage);
}

// From the end: streamed items are the newest, and a long conversation is searched per delta.
function findByKey<K extends ChatItem["kind"]>(rt: SessionRuntime, kind: K, id: string) {
  for (let i = rt.items.length - 1; i >= 0; i--) {
    const it = rt.items[i];
    if (it.kind === kind && it.id === id) return it as Extract<ChatItem, { kind: K }>;
  }
  return undefined;
}

function partsText(parts: unknown, types: string[]): string {
  if (!Array.isArray(parts)) return "";
  return parts.map((p: Json) => (types.includes(str(p?.type)) || types.length === 0 ? str(p?.text) : "")).join("");
}

function applyTool(rt: SessionRuntime, item: Json, status?: "done" | "error" | "denied"): boolean {
  const key = item.id ? streamKey(rt.curRespId, str(item.id)) : "";
  const callId = str(item.call_id);
  let tool = (key && findByKey(rt, "tool", key)) || rt.items.find((it): it is ToolItem => it.kind === "tool" && !!callId && it.callId === callId);
  const args = str(item.input) || str(item.arguments);
  if (!tool) {
    tool = {
      kind: "tool",
      id: key || localId("t"),
      callId,
      name: str(item.name),
      args,
      status: "running",
      output: "",
      err: "",
      startedAt: now(),
      ...(item.agent_id ? { agentId: str(item.agent_id) } : {}),
      ...(item.label ? { label: str(item.label) } : {}),
    };
    rt.items.push(tool);
  } else {
    if (callId) tool.callId = callId;
    if (item.name) tool.name = str(item.name);
    if (args) tool.args = args;
    if (item.agent_id) tool.agentId = str(item.agent_id);
    if (item.label) tool.label = str(item.label);
  }
  const output = str(item.output_text);
  if (output) {
    tool.output = output;
    if (isScreenshotTool(tool.name) && !tool.images?.length) {
      const found = imageSources(output);
      if (found.length) tool.images = found;
    }
  }
  if (item.err || status === "error") {
    tool.err = str(item.err) || t(rt.scope ?? "default", "工具执行失败");
    tool.status = "error";
    tool.endedAt = now();
  } else if (status === "denied") {
    tool.status = "denied";
    tool.endedAt = now();
  } else if (status === "done" || (output && !status)) {
    tool.status = "done";
    tool.endedAt = now();
  }
  if (tool.startedAt && tool.endedAt !== undefined && tool.callId && rt.sid) saveDuration(rt.sid, tool.callId, tool.startedAt, tool.endedAt);
  if (tool.name === "todo_write") {
    const todos = parseTodos(tool.args);
    if (todos) rt.todos = todos;
  }
  return true;
}

function applyOutputItem(rt: SessionRuntime, item: Json, finished: boolean): boolean {
  const type = str(item.type);
  const key = streamKey(rt.curRespId, str(item.id));
  if (type === "message") {
    if (item.role !== "assistant") return false;
    const text = partsText(item.content, ["output_text", "text"]);
    const found = findByKey(rt, "assistant", key);
    if (found) {
      if (text) found.text = text;
      found.streaming = !finished;
      return true;
    }
    if (!text && finished) return false;
    rt.items.push({ kind: "assistant", id: key, text, streaming: !finished });
    return true;
  }
  if (type === "reasoning") {
    const text = partsText(item.summary, []);
    const found = findByKey(rt, "reasoning", key);
    if (found) {
      if (text) found.text = text;
      found.streaming = !finished;
      if (finished) found.endedAt = now();
      return true;
    }
    if (!text && finished) return false;
    const at = now();
    rt.items.push({ kind: "reasoning", id: key, text, streaming: !finished, startedAt: at, ...(finished ? { endedAt: at } : {}) });
    return true;
  }
  if (type === "vyx:tool_call" && item.call_id) return applyTool(rt, item);
  return false;
}

function questionsOf(args: string): Question[] {
  const parsed = parseJson(args);
  if (parsed && Array.isArray(parsed.questions)) return parsed.questions as Question[];
  return [{ id: "q1", question: args }];
}

export function materializePending(rt: SessionRuntime, req: PendingRequest): boolean {
  const existing = rt.items.find((it): it is AskItem | ApprovalItem => (it.kind === "ask" || it.kind === "approval") && it.callId === req.call_id);
  if (existing) {
    existing.state = "pending";
    return true;
  }
  if (req.kind === "question" && req.name === "ask_user_question") {
    rt.items.push({ kind: "ask", id: localId("ask"), callId: req.call_id, questions: questionsOf(req.arguments), state: "pending" });
    return true;
  }
  if (req.kind === "tool_approval") {
    rt.items.push({ kind: "approval", id: localId("ap"), callId: req.call_id, name: req.name, args: req.arguments, state: "pending" });
    return true;
  }
  return false;
}

function setPending(rt: SessionRuntime, requests: PendingRequest[] | undefined): void {
  rt.pendingRequests = [...(requests ?? [])];
  for (const r of rt.pendingRequests) materializePending(rt, r);
}

export type InteractionAnswer =
  | { answers: Record<string, string | string[]> }
  | { dismiss: true }
  | { approved: boolean; feedback?: string };

export function applyInteractionAnswer(rt: SessionRuntime, callId: string, answer: InteractionAnswer): boolean {
  for (const it of rt.items) {
    if (it.kind === "ask" && it.callId === callId) {
      if ("dismiss" in answer) it.state = "dismissed";
      else if ("answers" in answer) {
        it.state = "answered";
        it.answers = answer.answers;
      }
    } else if (it.kind === "tool" && it.callId === callId && it.status === "running" && !("approved" in answer)) {
      it.status = "done";
      it.endedAt = now();
    } else if (it.kind === "approval" && it.callId === callId && "approved" in answer) {
      it.state = answer.approved ? "approved" : "rejected";
      if (answer.feedback) it.feedback = answer.feedback;
    }
  }
  rt.pendingRequests = rt.pendingRequests.filter((r) => r.call_id !== callId);
  return true;
}

function stopStreaming(rt: SessionRuntime): void {
  for (const it of rt.items) {
    if ((it.kind === "assistant" || it.kind === "reasoning") && it.streaming) {
      it.streaming = false;
      if (it.kind === "reasoning" && it.startedAt && !it.endedAt) it.endedAt = now();
    }
  }
}

function goalFromNotice(rt: SessionRuntime, detail: string): void {
  if (detail.startsWith("created: ")) rt.goal = { objective: detail.slice("created: ".length), phase: "working" };
  else if (!rt.goal) return;
  else if (detail === "complete") rt.goal.phase = "complete";
  else if (detail === "paused") rt.goal.phase = "paused";
  else if (detail.startsWith("resumed")) rt.goal.phase = "working";
  else if (detail.startsWith("blocked")) rt.goal.phase = "blocked";
}

// A turn that ended without its answer: what streamed stops, running tools end in error.
function endCut(rt: SessionRuntime): void {
  stopStreaming(rt);
  for (const it of rt.items) {
    if (it.kind === "tool" && it.status === "running") {
      it.status = "error";
      it.err = it.err || t(rt.scope ?? "default", "回合已中断");
      it.endedAt = now();
    }
  }
}

// A turn whose stream broke and that no server finished: cut where it stands, and marked so.
export function markInterrupted(rt: SessionRuntime): void {
  endCut(rt);
  rt.items.push({ kind: "status", id: localId("s"), text: t(rt.scope ?? "default", "已中断") });
}

export function applyStreamEvent(rt: SessionRuntime, event: StreamEvent): boolean {
  const scope = rt.scope ?? "default";
  const response = event.response;
  let changed = false;
  if (response) {
    if (response.id) rt.curRespId = response.id;
    if (response.model) rt.model = response.model;
    if (response.usage) {
      takeUsage(rt, response);
      changed = true;
    }
  }
  const type = event.type;
  switch (type) {
    case "response.output_item.added":
    case "response.output_item.done":
      if (event.item) changed = applyOutputItem(rt, event.item, type.endsWith(".done")) || changed;
      break;
    case "response.output_text.delta":
    case "response.reasoning_summary_text.delta": {
      const kind = type === "response.output_text.delta" ? "assistant" : "reasoning";
      const it = findByKey(rt, kind, streamKey(rt.curRespId, str(event.item_id)));
      if (it) {
        it.text += str(event.delta);
        it.streaming = true;
        changed = true;
      }
      break;
    }
    case "vyx:tool_call.args_delta": {
      if (!event.item_id) break;
      const key = streamKey(rt.curRespId, event.item_id);
      const it = findByKey(rt, "tool", key);
      if (it) {
        it.args += str(event.delta);
        if (!it.name) it.name = str(event.kind);
      } else {
        rt.items.push({ kind: "tool", id: key, callId: "", name: str(event.kind), args: str(event.delta), status: "running", output: "", err: "", startedAt: now() });
      }
      changed = true;
      break;
    }
    case "vyx:tool_call.in_progress":
    case "vyx:tool_call.completed":
    case "vyx:tool_call.failed":
    case "vyx:tool_call.denied": {
      const status = ({ completed: "done", failed: "error", denied: "denied" } as const)[type.slice("vyx:tool_call.".length) as "completed"];
      if (event.item?.call_id) changed = applyTool(rt, event.item, status) || changed;
      break;
    }
    case "vyx:notice": {
      const kind = event.kind || "notice";
      const detail = str(event.detail);
      if (kind === "todos") {
        try {
          const list = JSON.parse(detail);
          if (Array.isArray(list)) {
            rt.todos = list;
            changed = true;
          }
        } catch {
          // an unreadable list keeps the last one
        }
      }
      if (kind === "goal") {
        goalFromNotice(rt, detail);
        changed = true;
      }
      if (kind !== "todos" && kind !== "tool" && kind !== "result" && detail.trim()) {
        rt.items.push({ kind: "notice", id: localId("n"), noticeKind: kind, detail: detail.trim() });
        changed = true;
      }
      break;
    }
    case "vyx:input_required": {
      const input = event.vyx_input;
      if (input?.reason === "vyx:input_required" && input.vyx_requests?.length) {
        setPending(rt, input.vyx_requests);
        changed = true;
      }
      break;
    }
    case "response.completed":
    case "response.failed":
    case "response.cancelled":
      if (type === "response.failed" && response?.error) {
        rt.items.push({ kind: "error", id: localId("e"), text: explainError(scope, response.error.message ?? "") });
      } else if (type === "response.cancelled") {
        rt.items.push({ kind: "status", id: localId("s"), text: t(scope, "已中断") });
      } else if (type === "response.completed" && response) {
        for (const out of response.output ?? []) if (str((out as Json)?.type) === "message") applyOutputItem(rt, out as Json, true);
      }
      changed = true;
      break;
    case "response.incomplete": {
      const details = response?.incomplete_details;
      if (details?.reason === "vyx:input_required") setPending(rt, details.vyx_requests);
      else {
        const reason = details?.reason || t(scope, "未知原因");
        rt.items.push({ kind: "status", id: localId("s"), text: t(scope, "回合未完成:") + reason });
      }
      changed = true;
      break;
    }
  }
  if (response && ["response.completed", "response.failed", "response.cancelled", "response.incomplete"].includes(type)) {
    if (type === "response.failed" || type === "response.cancelled") endCut(rt);
    else stopStreaming(rt);
    rt.lastResponseId = response.id;
    changed = true;
  }
  return changed;
}

export function applyFinalResponse(rt: SessionRuntime, response: ResponseResource): boolean {
  rt.curRespId = response.id;
  if (response.model) rt.model = response.model;
  const outputs = (response.output ?? []) as Json[];
  for (const out of outputs) applyOutputItem(rt, out, true);
  takeUsage(rt, response);
  stopStreaming(rt);
  for (const it of rt.items) {
    if (it.kind !== "tool" || it.status !== "running") continue;
    const out = outputs.find((o) => o.call_id && o.call_id === it.callId);
    it.status = out?.err ? "error" : "done";
    if (out?.err) it.err = str(out.err);
    it.endedAt ??= now();
  }
  if (response.status === "incomplete" && response.incomplete_details?.reason === "vyx:input_required") {
    setPending(rt, response.incomplete_details.vyx_requests);
  }
  rt.lastResponseId = response.id;
  return true;
}

// Images of stored tool results, by call id, then those of "[tool result: NAME]" user messages by
// tool name in order; screenshot cards without images take them.
export function attachScreenshotImagesTo(rt: SessionRuntime, messages: ChatMessage[]): boolean {
  const byCall = new Map<string, string[]>();
  const byName = new Map<string, string[][]>();
  for (const m of messages) {
    if (m.role === "tool" && m.tool_call_id) {
      const imgs = messageImages(m);
      byCall.set(m.tool_call_id, imgs.length ? imgs : imageSources(messageText(m)));
    } else if (m.role === "user") {
      const tr = TOOL_RESULT.exec(messageText(m));
      if (tr) {
        const list = byName.get(tr[1]) ?? [];
        list.push(messageImages(m));
        byName.set(tr[1], list);
      }
    }
  }
  const seen = new Map<string, number>();
  let changed = false;
  for (const it of rt.items) {
    if (it.kind !== "tool" || !isScreenshotTool(it.name)) continue;
    const n = seen.get(it.name) ?? 0;
    seen.set(it.name, n + 1);
    if (it.images?.length) continue;
    const imgs = (it.callId && byCall.get(it.callId)?.length ? byCall.get(it.callId) : byName.get(it.name)?.[n]) ?? [];
    if (imgs.length) {
      it.images = imgs;
      changed = true;
    }
  }
  return changed;
}

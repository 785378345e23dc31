// The session runtime and its chat items (what the chat view draws). Items made locally or from
// stored history have local ids; streamed ones the key of their server item: response id (or
// "pre" before one is known), NUL, server item id.
import type { PendingRequest, Usage } from "../api/types";
import type { UsageEntry } from "./usage";
import { emptyUsage } from "./usage";

export interface Question {
  id: string;
  question: string;
  header?: string;
  options?: Array<{ label: string; description?: string }>;
  multi_select?: boolean;
}

export type ToolStatus = "running" | "done" | "error" | "denied";

export type ChatItem =
  | { kind: "user"; id: string; text: string; images?: string[] }
  | { kind: "assistant"; id: string; text: string; streaming: boolean }
  | { kind: "reasoning"; id: string; text: string; streaming: boolean; startedAt?: number; endedAt?: number }
  | ToolItem
  | { kind: "notice"; id: string; noticeKind: string; detail?: string }
  | AskItem
  | ApprovalItem
  | { kind: "error"; id: string; text: string }
  | { kind: "status"; id: string; text: string };

export interface ToolItem {
  kind: "tool";
  id: string;
  callId: string;
  name: string;
  args: string;
  status: ToolStatus;
  output: string;
  err: string;
  agentId?: string;
  label?: string;
  startedAt: number;
  endedAt?: number;
  images?: string[];
}

export interface AskItem {
  kind: "ask";
  id: string;
  callId: string;
  questions: Question[];
  state: "pending" | "answered" | "dismissed";
  answers?: Record<string, string | string[]>;
}

export interface ApprovalItem {
  kind: "approval";
  id: string;
  callId: string;
  name: string;
  args: string;
  state: "pending" | "approved" | "rejected";
  feedback?: string;
}

export interface Todo {
  content: string;
  status: string;
}

export interface Goal {
  objective: string;
  phase: "working" | "complete" | "paused" | "blocked";
}

export interface SessionRuntime {
  sid: string;
  // The store's scope: the message table of texts the reducer adds.
  scope?: string;
  items: ChatItem[];
  running: boolean;
  pendingRequests: PendingRequest[];
  todos?: Todo[];
  goal?: Goal;
  loaded: boolean;
  localUsage: UsageEntry;
  curRespId?: string;
  lastResponseId?: string;
  model?: string;
  usage?: Usage & { model?: string };
  stats?: Record<string, unknown>;
  policy?: string;
  error?: string;
}

export function freshRuntime(sid: string, localUsage: UsageEntry = emptyUsage()): SessionRuntime {
  return { sid, items: [], running: false, pendingRequests: [], loaded: false, localUsage };
}

export function streamKey(respId: string | undefined, itemId: string): string {
  return `${respId || "pre"}\u0000${itemId}`;
}

// What the web interface sends to and reads from the harness server (the Responses-shaped
// interface of `vyxh server`). Only the fields the page relies on are named; the rest pass through.

export interface ErrorBody {
  type?: string;
  message?: string;
  param?: string | null;
}

export interface PendingRequest {
  call_id: string;
  name: string;
  kind: "question" | "tool_approval" | "function" | string;
  arguments: string;
}

export interface Usage {
  input_tokens?: number;
  output_tokens?: number;
  input_tokens_details?: { cached_tokens?: number };
}

export type TerminalStatus = "completed" | "failed" | "cancelled" | "incomplete";

export interface ResponseResource {
  id: string;
  status: TerminalStatus | "in_progress" | string;
  model?: string;
  usage?: Usage;
  output?: unknown[];
  error?: ErrorBody | null;
  incomplete_details?: { reason?: string; vyx_requests?: PendingRequest[] } | null;
  "vyx:session_id"?: string;
  [key: string]: unknown;
}

export interface StreamEvent {
  type: string;
  response?: ResponseResource;
  item?: Record<string, unknown>;
  item_id?: string;
  delta?: string;
  kind?: string;
  detail?: string;
  vyx_input?: { reason?: string; vyx_requests?: PendingRequest[] };
  error?: ErrorBody;
  [key: string]: unknown;
}

export type InputContent = { type: "input_text"; text: string } | { type: "input_image"; image_url: string };

export type InputItem =
  | { type: "message"; role: "user"; content: InputContent[] }
  | { type: "function_call_output"; call_id: string; output: string }
  | {
      type: "vyx:input_result";
      call_id: string;
      answers?: Record<string, string | string[]>;
      dismiss?: true;
      approved?: boolean;
      feedback?: string;
    };

export interface ChatMessage {
  role: string;
  content?: string | Array<{ type: string; text?: string; image_url?: { url: string } | string }>;
  tool_calls?: Array<{ id: string; function: { name: string; arguments: string } }>;
  tool_call_id?: string;
  name?: string;
  [key: string]: unknown;
}

export interface ConversationEntry {
  id: string;
  archived?: boolean;
  created_at?: string;
  last_response_id?: string;
  [key: string]: unknown;
}

export interface Conversation {
  id: string;
  running?: boolean;
  paused?: boolean;
  last_response_id?: string;
  policy?: string;
  stats?: Record<string, unknown>;
  [key: string]: unknown;
}

export const TERMINAL_STATUSES: ReadonlySet<string> = new Set(["completed", "failed", "cancelled", "incomplete"]);

export function isTerminal(response: { status?: string } | null | undefined): boolean {
  return !!response && TERMINAL_STATUSES.has(response.status ?? "");
}

// The user message item: the text part only when the trimmed text is not empty, then one image
// part per attached image (data URLs).
export function userMessage(text: string, images: string[] = []): InputItem {
  const content: InputContent[] = [];
  if (text.trim() !== "") content.push({ type: "input_text", text });
  for (const url of images) content.push({ type: "input_image", image_url: url });
  return { type: "message", role: "user", content };
}

export function functionCallOutput(callId: string, output: string): InputItem {
  return { type: "function_call_output", call_id: callId, output };
}

export type InputAnswer =
  | { answers: Record<string, string | string[]> }
  | { dismiss: true }
  | { approved: boolean; feedback: string };

export function inputResult(callId: string, answer: InputAnswer): InputItem {
  return { type: "vyx:input_result", call_id: callId, ...answer };
}

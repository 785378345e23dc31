// Reader of the server-sent event stream of one turn: hands every event to the caller and gives
// the terminal response. The event's type is always taken from its JSON, never from an "event:"
// line; "id:" lines and comments change nothing.

import { TavloApiError, statusOfType } from "./errors";
import type { ErrorBody, ResponseResource, StreamEvent } from "./types";
import { isTerminal } from "./types";

export const DEFAULT_IDLE_TIMEOUT_MS = 120000;

export interface ReadOptions {
  onEvent?: (event: StreamEvent) => void;
  idleTimeoutMs?: number;
  // Called when reading fails, to end the request behind the stream.
  abort?: () => void;
}

interface ReadState {
  final: ResponseResource | null;
  error: ErrorBody | null;
}

function handleBlock(block: string, state: ReadState, onEvent: ReadOptions["onEvent"]): void {
  let data: string | null = null;
  for (const line of block.split("\n")) {
    if (!line.startsWith("data:")) continue;
    const part = line.slice(5).trimStart();
    data = data === null ? part : data + "\n" + part;
  }
  if (data === null || data === "[DONE]") return;
  let event: StreamEvent;
  try {
    event = JSON.parse(data);
  } catch {
    return;
  }
  if (!event || typeof event !== "object") return;
  onEvent?.(event);
  if (event.type === "error" && event.error) state.error = event.error;
  if (event.response && isTerminal(event.response)) state.final = event.response;
}

// A burst of events (a fast provider, a reconnecting network) is handled in slices of this many
// milliseconds, with the page's other work (drawing, input) run between them.
const SLICE_MS = 12;

type PostTask = { scheduler?: { postTask?: (cb: () => void, o: { priority: string }) => Promise<void> } };

// The rest waits behind the page's drawing and input: a background task where the page has
// them, else a plain task (scheduler.yield would go before the frames).
function yieldToPage(): Promise<void> {
  const s = (globalThis as PostTask).scheduler;
  if (s?.postTask) return s.postTask(() => undefined, { priority: "background" });
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function idleError(ms: number): TavloApiError {
  return new TavloApiError(0, "stream_idle_timeout", `流上 ${Math.round(ms / 1000)}s 无数据,视为中断`);
}

// Reads with an idle limit per read.
async function readWithin(
  reader: ReadableStreamDefaultReader<Uint8Array>,
  ms: number,
): Promise<ReadableStreamReadResult<Uint8Array>> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const idle = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(idleError(ms)), ms);
  });
  try {
    return await Promise.race([reader.read(), idle]);
  } finally {
    clearTimeout(timer);
  }
}

export async function readTurnStream(
  body: ReadableStream<Uint8Array>,
  options: ReadOptions = {},
): Promise<ResponseResource> {
  const idleMs = options.idleTimeoutMs ?? DEFAULT_IDLE_TIMEOUT_MS;
  const state: ReadState = { final: null, error: null };
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  const drain = async () => {
    if (buffer.includes("\r\n")) buffer = buffer.replace(/\r\n/g, "\n");
    let start = 0;
    let sliceStart = Date.now();
    for (let cut = buffer.indexOf("\n\n"); cut >= 0; cut = buffer.indexOf("\n\n", start)) {
      const block = buffer.slice(start, cut);
      start = cut + 2;
      if (block.trim() !== "") handleBlock(block, state, options.onEvent);
      if (Date.now() - sliceStart >= SLICE_MS) {
        await yieldToPage();
        sliceStart = Date.now();
      }
    }
    if (start > 0) buffer = buffer.slice(start);
  };
  try {
    for (;;) {
      const { value, done } = await readWithin(reader, idleMs);
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      await drain();
    }
  } catch (e) {
    options.abort?.();
    reader.cancel().catch(() => {});
    if (state.final) return state.final;
    // A connection that broke inside the answer is a stream fault, not a request never answered.
    if (e instanceof TypeError) throw new TavloApiError(0, "stream_interrupted", e.message);
    throw e;
  }
  buffer += decoder.decode();
  await drain();
  if (buffer.trim() !== "") handleBlock(buffer.replace(/\r\n/g, "\n"), state, options.onEvent);
  if (state.final) return state.final;
  if (state.error) {
    const type = state.error.type ?? "";
    throw new TavloApiError(statusOfType(type), type, state.error.message ?? "", state.error.param);
  }
  throw new TavloApiError(0, "stream_interrupted", "事件流中断且未收到终态");
}

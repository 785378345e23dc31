// Helpers of the node tests: streams made of text chunks, a scripted request function, and
// stepping node:test's mock timers with the promise jobs they release.
import { mock } from "node:test";

export function streamOf(chunks: string[], end: "close" | "error" | "hang" = "close"): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  let i = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (i < chunks.length) {
        controller.enqueue(enc.encode(chunks[i++]));
        return;
      }
      if (end === "close") controller.close();
      else if (end === "error") controller.error(new TypeError("network error"));
      else return new Promise<void>(() => {});
    },
  });
}

export const sse = (event: unknown) => `data: ${JSON.stringify(event)}\n\n`;

// Lets pending promise jobs and I/O callbacks run.
export function flush(): Promise<void> {
  return new Promise((resolve) => setImmediate(resolve));
}

export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await flush();
}

// Advances the mock clock in steps, letting promise jobs run between them.
export async function advance(ms: number, step = 50): Promise<void> {
  for (let done = 0; done < ms; done += step) {
    await settle();
    mock.timers.tick(Math.min(step, ms - done));
  }
  await settle();
}

export interface Call {
  url: string;
  init: RequestInit;
}

export function json(status: number, body: unknown): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

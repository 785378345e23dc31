// When a turn request is tried again.

import { TavloApiError } from "./errors";

const RETRYABLE_FAILURE = /unexpected eof|context deadline exceeded|client\.timeout|read stream|connection reset|broken pipe|eof/i;
// The harness's model client gives up with this after repeated long-reasoning failures.
const LONG_THINKING_CUT = /连续 \d+ 次长思考后被上游掐断/;

export const RetryPolicy = Object.freeze({
  streamRetryMax: 3,
  toolChoiceRetryMax: 3,
  toolChoiceBackoffMs: 300,
  // Wait before the n-th retry, counted from 0.
  backoffMs(n: number): number {
    return Math.min(800 * (n + 1), 4000);
  },
  // Faults of the transport or the stream, not answers of the server. A proxy's 502 without an
  // error of the server is one: the desktop's answers so while its server does not listen (it is
  // starting again after it died).
  isRetryableError(e: unknown): boolean {
    if (e instanceof TavloApiError) {
      return e.code === "stream_interrupted" || e.code === "stream_idle_timeout" || e.status === 0 || (e.status === 502 && e.code === "http_error");
    }
    return e instanceof TypeError;
  },
  // Whether a turn request that failed with e may have started a turn: the server answered (its
  // stream broke or went quiet). A proxy's 502 came before the server's answer, which it sends
  // before it starts the turn; a fetch that failed had no answer at all.
  mayHaveStarted(e: unknown): boolean {
    const proxied = e instanceof TavloApiError && e.status === 502 && (e.code === "http_error" || e.code === "server_unavailable");
    return !(e instanceof TypeError || proxied);
  },
  // The error message of a response that ended "failed".
  isRetryableFailure(message: string): boolean {
    if (LONG_THINKING_CUT.test(message)) return false;
    return RETRYABLE_FAILURE.test(message);
  },
  // Whether a response's output holds part of the model's answer: text, or a tool call (reasoning
  // alone is none). The model client gives up on a stream that broke after that on purpose: a
  // resend would pay for the answer again, show it twice and run its tools again.
  answerStarted(output: unknown[] | undefined): boolean {
    return (output ?? []).some((item) => {
      const it = item as { type?: string; content?: Array<{ text?: string }> } | null;
      if (it?.type === "message") return (it.content ?? []).some((part) => !!part?.text);
      return it?.type === "function_call" || it?.type === "vyx:tool_call";
    });
  },
});

// The turn request pipeline of a chat store: every turn request goes through the stream-retry
// loop (transport faults and retryable failed responses), the tool-choice loop (a model service
// that briefly answers without tool calls) and one chain heal (the server's chain tail moved on, by
// a stop or another window). Made once per chat store; holds no state of its own.

import { TavloApiError, explainError, messageOf, toolCallsNotEnabled } from "./errors";
import type { HarnessClient, SendOptions } from "./client";
import { RetryPolicy } from "./retry";
import type { Conversation, ResponseResource, StreamEvent } from "./types";
import { isTerminal } from "./types";
import { t } from "../i18n";

// What the pipeline touches of a session runtime (the chat store's reducer owns the rest).
export interface TurnRuntime {
  items: Array<{ kind: string; text?: string; [key: string]: unknown }>;
  lastResponseId?: string;
}

export interface PipelineLogger {
  info(text: string): void;
  warn(text: string): void;
}

export interface PipelineDeps {
  client: HarnessClient;
  log: PipelineLogger;
  scope: string;
  // Tells the store's subscribers that the runtime changed.
  notify(runtime: TurnRuntime, sessionId: string): void;
  // Records id as the session's chain tail.
  adoptChainTail(sessionId: string, id: string): void;
  // The stream reducer: folds a complete response into the runtime, answers whether it changed.
  applyFinalResponse(runtime: TurnRuntime, response: ResponseResource): boolean;
}

export interface TurnPipeline {
  requestWithChainHeal(runtime: TurnRuntime, sessionId: string, options: SendOptions): Promise<ResponseResource>;
  tryRecoverFinal(runtime: TurnRuntime, sessionId: string): Promise<ResponseResource | undefined>;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
// The desktop starts its server again when it dies; on a busy machine the start can outlast the
// pauses between resends. A resend after a broken connection first waits, at most this long, until
// the server answers again (polled every SERVER_POLL_MS).
const SERVER_BACK_MS = 30_000;
const SERVER_POLL_MS = 500;

function failureMessage(response: ResponseResource): string {
  return response.error?.message ?? "";
}

function removeErrorItems(runtime: TurnRuntime, matches: (text: string) => boolean): void {
  runtime.items = runtime.items.filter((it) => !(it.kind === "error" && matches(it.text ?? "")));
}

export function createTurnPipeline(deps: PipelineDeps): TurnPipeline {
  const { client, log, scope } = deps;

  async function tryRecoverFinal(runtime: TurnRuntime, sessionId: string): Promise<ResponseResource | undefined> {
    return recoverFinal(runtime, sessionId, await readConversation(sessionId));
  }

  // The terminal response the server stored past the runtime's last one, applied to the runtime.
  async function recoverFinal(runtime: TurnRuntime, sessionId: string, conv: Conversation | undefined) {
    const last = conv?.last_response_id;
    if (!last || last === runtime.lastResponseId) return undefined;
    try {
      const response = await client.retrieveResponse(last);
      if (!response || !isTerminal(response)) return undefined;
      if (deps.applyFinalResponse(runtime, response)) deps.notify(runtime, sessionId);
      return response;
    } catch {
      return undefined;
    }
  }

  async function readConversation(id: string): Promise<Conversation | undefined> {
    try {
      return await client.getConversation(id);
    } catch {
      return undefined;
    }
  }

  async function serverBack(signal?: AbortSignal): Promise<void> {
    for (const until = Date.now() + SERVER_BACK_MS; !signal?.aborted && Date.now() < until; ) {
      try {
        await client.health();
        return;
      } catch {
        await sleep(SERVER_POLL_MS);
      }
    }
  }

  async function streamRetryLoop(runtime: TurnRuntime, sessionId: string, options: SendOptions) {
    let opts = options;
    // The conversation the turn runs in: a request that starts one learns it from its events.
    let session = sessionId;
    const onEvent = (event: StreamEvent) => {
      session = event.response?.["vyx:session_id"] ?? session;
      options.onEvent?.(event);
    };
    for (let p = 0; ; p++) {
      let response: ResponseResource;
      try {
        response = await client.send({ ...opts, onEvent });
      } catch (e) {
        if (opts.signal?.aborted || p >= RetryPolicy.streamRetryMax || !RetryPolicy.isRetryableError(e)) throw e;
        log.warn(t(scope, "连接中断({err}),自动重试 {a}/{m}", { err: explainError(scope, e), a: p + 1, m: RetryPolicy.streamRetryMax }));
        await serverBack(opts.signal);
        const conv = await readConversation(session);
        const recovered = await recoverFinal(runtime, session, conv);
        if (recovered) {
          log.info(t(scope, "已从服务器终态恢复回合(连接中断重试期间)"));
          return recovered;
        }
        // A turn the server may have started is never sent again by itself: a resend asks the
        // model again and runs its tools again. The caller shows what is left of it.
        if (RetryPolicy.mayHaveStarted(e)) throw e;
        await sleep(RetryPolicy.backoffMs(p));
        continue;
      }
      const msg = failureMessage(response);
      if (
        response.status === "failed" &&
        RetryPolicy.isRetryableFailure(msg) &&
        !RetryPolicy.answerStarted(response.output) &&
        !opts.signal?.aborted &&
        p < RetryPolicy.streamRetryMax
      ) {
        log.warn(t(scope, "上游连接错误({err}),自动重试 {a}/{m}", { err: explainError(scope, msg), a: p + 1, m: RetryPolicy.streamRetryMax }));
        removeErrorItems(runtime, (text) => RetryPolicy.isRetryableFailure(text.replace(/^(发送失败:|应答失败:)/, "")));
        if (response.id) opts = { ...opts, previousResponseId: response.id };
        await sleep(RetryPolicy.backoffMs(p));
        continue;
      }
      return response;
    }
  }

  async function toolChoiceLoop(runtime: TurnRuntime, sessionId: string, options: SendOptions) {
    for (let h = 0; ; h++) {
      const response = await streamRetryLoop(runtime, sessionId, options);
      const retry =
        response.status === "failed" &&
        (response.output?.length ?? 0) === 0 &&
        h < RetryPolicy.toolChoiceRetryMax &&
        toolCallsNotEnabled(failureMessage(response));
      if (!retry) return response;
      removeErrorItems(runtime, toolCallsNotEnabled);
      log.warn(t(scope, "模型服务瞬时不可用(后端未开启工具调用),自动重试 {a}/{m}", { a: h + 1, m: RetryPolicy.toolChoiceRetryMax }));
      await sleep(RetryPolicy.toolChoiceBackoffMs);
    }
  }

  async function requestWithChainHeal(runtime: TurnRuntime, sessionId: string, options: SendOptions) {
    try {
      return await toolChoiceLoop(runtime, sessionId, options);
    } catch (e) {
      const stale = e instanceof TavloApiError && /not the latest response|forking history/i.test(messageOf(e));
      if (!stale || options.signal?.aborted) throw e;
      let tail: string | undefined;
      try {
        tail = (await client.getConversation(sessionId))?.last_response_id;
      } catch {
        tail = undefined;
      }
      if (!tail || tail === options.previousResponseId) throw e;
      log.warn(t(scope, "会话链尾已前移(停止/多窗口并发),对账后自动重发"));
      deps.adoptChainTail(sessionId, tail);
      return await toolChoiceLoop(runtime, sessionId, { ...options, previousResponseId: tail });
    }
  }

  return { requestWithChainHeal, tryRecoverFinal };
}

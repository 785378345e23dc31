// The error type of the harness API client and the wording of errors shown to users.

import { t } from "../i18n";

export class TavloApiError extends Error {
  // HTTP status; 0 for faults of the stream itself.
  readonly status: number;
  // The server's error type, or "http_error", "stream_interrupted", "stream_idle_timeout".
  readonly code: string;
  readonly param: string | undefined;

  constructor(status: number, code: string, message: string, param?: string | null) {
    super(message);
    this.name = "TavloApiError";
    this.status = status;
    this.code = code;
    this.param = param ?? undefined;
  }

  get isUnauthorized(): boolean {
    return this.status === 401;
  }
}

// Status of an error event of a stream, by its type.
export function statusOfType(type: string): number {
  switch (type) {
    case "not_found":
      return 404;
    case "too_many_requests":
      return 429;
    case "server_error":
      return 500;
    case "model_error":
      return 502;
    default:
      return 400;
  }
}

// The message of any thrown value: its error message, or its text form when it is no error.
export function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

// The model service answered that it cannot make tool calls (a vLLM started without them).
export function toolCallsNotEnabled(message: string): boolean {
  return (
    /enable-auto-tool-choice/i.test(message) ||
    /tool[-_ ]call[-_ ]parser/i.test(message) ||
    /"auto"\s+tool\s+choice/i.test(message)
  );
}

// The text shown to users for a server or transport message (or any thrown value).
export function explainError(scope: string, e: unknown): string {
  const msg = messageOf(e);
  if (toolCallsNotEnabled(msg)) {
    return [
      t(scope, "当前模型服务未开启工具调用,本回合无法执行。"),
      t(scope, "vLLM 需以 --enable-auto-tool-choice 与 --tool-call-parser <解析器> 启动;若无法改动服务,请在「设置 → 模型设置」改用支持工具调用的模型。"),
      t(scope, "服务返回:{msg}", { msg }),
    ].join("\n");
  }
  if (/paused awaiting interaction/i.test(msg)) {
    return t(scope, "会话正在等待上一次的提问/审批应答,请先完成输入框中的交互再发新消息。");
  }
  if (/a turn is already running/i.test(msg)) {
    return t(scope, "本会话仍有一个回合在服务端运行(可能未能停止)。请再点一次「停止」,或稍候片刻重试。");
  }
  return msg;
}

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
  return explainForWindow(scope, msg);
}

const MODELS_PAGE = "「设置 → 模型」";

// What the harness and the desktop word for a command line, said as what to do in the window.
function explainForWindow(scope: string, msg: string): string {
  if (/no space left on device/i.test(msg)) {
    return t(scope, "磁盘空间已满,本次未能保存。请释放磁盘空间后再发送。");
  }
  const api = /api error (\d{3}): ([\s\S]*)$/i.exec(msg);
  if (api) {
    const status = Number(api[1]);
    const said = providerMessage(api[2]);
    if (status === 401 || status === 403) {
      return t(scope, "模型服务拒绝了 API 密钥(HTTP {status}):请在{page}中检查该提供商的 API 密钥。服务返回:{said}", { status, page: t(scope, MODELS_PAGE), said });
    }
    return t(scope, "模型服务返回错误(HTTP {status}):{said}", { status, said });
  }
  if (/用 vyxh model 添加提供商/.test(msg)) return t(scope, "尚未配置模型提供商:请在{page}中添加提供商。", { page: t(scope, MODELS_PAGE) });
  if (/用 vyxh model 修改提供商地址/.test(msg)) {
    const what = /^([\s\S]*?[)）])[:：]/.exec(msg)?.[1] ?? t(scope, "无法连接模型服务");
    return t(scope, "{what}:请检查网络,或在{page}中检查提供商地址。", { what, page: t(scope, MODELS_PAGE) });
  }
  const exited = /vyxh server 进程已退出[(（]详见 ([^)）]*)[)）]/.exec(msg);
  if (exited) {
    return t(scope, "本机 vyxh server 启动后即退出。请在{page}中检查模型配置、确认磁盘有空余空间,然后重新打开 Tavlo(日志:{log})。", { page: t(scope, MODELS_PAGE), log: exited[1] });
  }
  return msg;
}

// The provider's own words in an error body: its JSON error message, else the body as sent.
function providerMessage(body: string): string {
  try {
    const doc = JSON.parse(body);
    const m = doc?.error?.message ?? doc?.message ?? doc?.error;
    if (typeof m === "string" && m.trim()) return m.trim();
  } catch {
    // not JSON
  }
  return body.trim();
}

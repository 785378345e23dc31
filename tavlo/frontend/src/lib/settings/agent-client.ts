// The client of the harness server's agent settings routes ("/v1/agent/..."): models, plugins,
// skills and cluster settings. Goes through the one replaceable request function; any thread of
// the page's event loop may call it. Failures are thrown as Error (AgentUnsupportedError on 404).

import { t } from "../i18n";
import { request } from "../api/request";

export interface AgentConn {
  baseUrl: string;
  token: string;
}

export const UNSUPPORTED_TEXT = "vyxh server 不支持 /v1/agent/* 配置 API(需较新版本 vyxh)";

export class AgentUnsupportedError extends Error {
  constructor() {
    super(t("default", UNSUPPORTED_TEXT));
    this.name = "AgentUnsupportedError";
  }
}

export async function agentRequest<T = unknown>(conn: AgentConn, method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = {};
  if (conn.token) headers["Authorization"] = "Bearer " + conn.token;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const url = conn.baseUrl.replace(/\/+$/, "") + "/v1/agent/" + path;
  const resp = await request(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  if (resp.status === 404) throw new AgentUnsupportedError();
  const text = await resp.text();
  let parsed: unknown;
  try {
    parsed = text ? JSON.parse(text) : undefined;
  } catch {
    parsed = undefined;
  }
  if (resp.status < 200 || resp.status >= 300) {
    const message = (parsed as { error?: { message?: unknown } } | undefined)?.error?.message;
    throw new Error(typeof message === "string" && message ? message : String(resp.status));
  }
  return parsed as T;
}

// A failure worth one more try: the network, or a gateway's "502", "503", "504".
export function retryable(e: unknown): boolean {
  if (e instanceof AgentUnsupportedError) return false;
  if (e instanceof TypeError) return true;
  const msg = e instanceof Error ? e.message : "";
  return msg === "502" || msg === "503" || msg === "504";
}

export interface DetectedModel {
  id: string;
  ctxLen: number;
}

// The detect answer made into {id, ctxLen} entries; nothing for anything unusable.
export function detectedModels(answer: unknown): DetectedModel[] | undefined {
  if (!answer || typeof answer !== "object") return undefined;
  const a = answer as { models?: unknown; modelsRich?: unknown };
  const positive = (n: unknown) => (typeof n === "number" && n > 0 ? n : 0);
  if (Array.isArray(a.modelsRich)) {
    return a.modelsRich
      .filter((m): m is { id: string; ctxLen?: unknown } => !!m && typeof (m as { id?: unknown }).id === "string")
      .map((m) => ({ id: m.id, ctxLen: positive(m.ctxLen) }));
  }
  if (Array.isArray(a.models)) return a.models.filter((m): m is string => typeof m === "string").map((id) => ({ id, ctxLen: 0 }));
  return undefined;
}

export const encodeName = (name: string) => encodeURIComponent(name);

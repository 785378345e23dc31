// The OpenAI-style speech service as the page reaches it: its addresses and those of the desktop's
// speech relay, the direct-then-relay rule, the model list, transcription of a WAV file and
// whole-clip synthesis. Every request carries "Authorization: Bearer KEY" when a key is set and goes
// through the one replaceable request function. Failures are SpeechError with the user-facing text.
// On the page's event loop.

import { t, type MessageValues } from "../i18n";
import { request } from "../api/request";
import { base64OfBytes } from "./audio";

export class SpeechError extends Error {
  // suffix: outside text (a server's detail) appended after the translated one.
  constructor(text: string, values?: MessageValues, suffix = "") {
    super(t("default", text, values) + suffix);
    this.name = "SpeechError";
  }
}

export interface ServiceOptions {
  apiBaseUrl: string;
  apiKey: string;
  // The desktop's speech relay ("…/tavlo-api" or the host's setting); none: direct only.
  relayBase?: string;
}

// ---- addresses

export function normaliseBase(base: string): string {
  return base.trim().replace(/\/+$/, "").replace(/\/models$/i, "").replace(/\/+$/, "");
}

export const modelsUrl = (base: string) => normaliseBase(base) + "/models";
export const transcribeUrl = (base: string) => normaliseBase(base) + "/audio/transcriptions";
export const speechUrl = (base: string) => normaliseBase(base) + "/audio/speech";

// The streaming gateway lives beside the API prefix: "/v1" dropped, http(s) → ws(s).
export function streamUrl(base: string): string {
  return normaliseBase(base).replace(/\/v1$/i, "").replace(/^http/i, "ws") + "/ws/tts";
}

function query(params: Array<[string, string | undefined]>): string {
  return params
    .filter((p): p is [string, string] => p[1] !== undefined)
    .map(([k, v]) => `${k}=${encodeURIComponent(v)}`)
    .join("&");
}

const relayRoot = (relay: string) => relay.replace(/\/+$/, "");

export function relayModelsUrl(relay: string, base: string): string {
  return relayRoot(relay) + "/speech/models?" + query([["base", normaliseBase(base)]]);
}

export function relayTranscribeUrl(relay: string, base: string, model: string, language?: string): string {
  return (
    relayRoot(relay) +
    "/speech/transcribe?" +
    query([["base", normaliseBase(base)], ["model", model], ["language", language || undefined], ["enc", "b64"], ["fmt", "wav"]])
  );
}

export function relayTtsUrl(relay: string, base: string, model: string, voice?: string, speed?: number): string {
  return (
    relayRoot(relay) +
    "/speech/tts?" +
    query([
      ["base", normaliseBase(base)],
      ["model", model],
      ["voice", voice || undefined],
      ["speed", speed !== undefined && speed !== 1 ? String(speed) : undefined],
    ])
  );
}

export function authHeaders(key: string): Record<string, string> {
  return key ? { Authorization: "Bearer " + key } : {};
}

// ---- direct, then relay

export type Attempt = (signal: AbortSignal) => Promise<Response>;

// Why no attempt produced an answer.
export type NoAnswer = "timeout" | "aborted" | "unreachable";

export class NoAnswerError extends Error {
  constructor(readonly why: NoAnswer) {
    super(why);
  }
}

// Runs `use` on the first HTTP answer of the attempts, all under one deadline that starts now (and
// the caller's signal). Only a failure to get an answer moves on to the next attempt; reading the
// answer inside `use` stays under the deadline.
export async function firstAnswer<T>(attempts: Attempt[], deadlineMs: number, use: (res: Response) => Promise<T>, outer?: AbortSignal): Promise<T> {
  const ctl = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    ctl.abort();
  }, deadlineMs);
  const onOuter = () => ctl.abort();
  outer?.addEventListener("abort", onOuter);
  if (outer?.aborted) ctl.abort();
  const why = (): NoAnswer => (timedOut ? "timeout" : ctl.signal.aborted ? "aborted" : "unreachable");
  try {
    let res: Response | undefined;
    for (const attempt of attempts) {
      if (ctl.signal.aborted) break;
      try {
        res = await attempt(ctl.signal);
        break;
      } catch {
        // no answer: the next attempt, if any
      }
    }
    if (!res) throw new NoAnswerError(why());
    try {
      return await use(res);
    } catch (e) {
      if (ctl.signal.aborted && !(e instanceof SpeechError)) throw new NoAnswerError(why());
      throw e;
    }
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener("abort", onOuter);
  }
}

const HTML_TEXT = "接口返回了 HTML:地址可能指向管理页面而非 API(检查 /v1 或网关前缀)";
const BOTH_UNREACHABLE = "接口与本地中继均不可达:请检查地址与网络";

function isHtml(res: Response): boolean {
  return (res.headers.get("content-type") ?? "").toLowerCase().includes("text/html");
}

// The detail of an error answer: the JSON body's error.message or message, else the body text.
async function errorDetail(res: Response): Promise<string> {
  const text = (await res.text().catch(() => "")).trim();
  let detail = text;
  try {
    const body = JSON.parse(text) as { error?: { message?: unknown } | unknown; message?: unknown };
    const nested = body && typeof body.error === "object" ? (body.error as { message?: unknown }).message : undefined;
    if (typeof nested === "string" && nested) detail = nested;
    else if (typeof body?.message === "string" && body.message) detail = body.message;
  } catch {
    // plain text
  }
  return [...detail].slice(0, 160).join("");
}

// The text of a failed operation that got no answer.
function noAnswerText(e: unknown, texts: { timeout: string; aborted: string; direct: string }, relay: boolean): SpeechError {
  if (e instanceof SpeechError) return e;
  const why = e instanceof NoAnswerError ? e.why : "unreachable";
  if (why === "timeout") return new SpeechError(texts.timeout);
  if (why === "aborted") return new SpeechError(texts.aborted);
  return new SpeechError(relay ? BOTH_UNREACHABLE : texts.direct);
}

function attemptsOf(direct: Attempt, relay: Attempt | undefined): Attempt[] {
  return relay ? [direct, relay] : [direct];
}

// ---- model list

export const MODELS_DEADLINE_MS = 20_000;

export async function listModels(o: ServiceOptions, signal?: AbortSignal): Promise<string[]> {
  const headers = authHeaders(o.apiKey);
  const direct: Attempt = (s) => request(modelsUrl(o.apiBaseUrl), { headers, signal: s });
  const relay: Attempt | undefined = o.relayBase ? (s) => request(relayModelsUrl(o.relayBase!, o.apiBaseUrl), { headers, signal: s }) : undefined;
  try {
    return await firstAnswer(attemptsOf(direct, relay), MODELS_DEADLINE_MS, readModels, signal);
  } catch (e) {
    throw noAnswerText(e, { timeout: "模型列表请求超时,请稍后重试", aborted: "模型列表请求超时,请稍后重试", direct: "接口不可达:请检查接口地址与跨域(CORS)设置" }, !!relay);
  }
}

async function readModels(res: Response): Promise<string[]> {
  if (isHtml(res)) throw new SpeechError(HTML_TEXT);
  if (res.status === 502) throw new SpeechError("无法连接接口:请检查地址与网络可达性");
  if (res.status === 404) throw new SpeechError("获取模型列表失败(HTTP 404):地址可能有误,应填到 API 前缀(如 /v1)为止");
  if (res.status < 200 || res.status >= 300) throw new SpeechError("获取模型列表失败(HTTP {status})", { status: res.status });
  let body: unknown;
  try {
    body = JSON.parse(await res.text());
  } catch (e) {
    if (e instanceof SyntaxError) throw new SpeechError("接口返回了非 JSON 内容");
    throw e;
  }
  const list = Array.isArray(body) ? body : Array.isArray((body as { data?: unknown } | null)?.data) ? (body as { data: unknown[] }).data : [];
  const ids = new Set<string>();
  for (const entry of list) {
    const id = typeof entry === "string" ? entry : typeof (entry as { id?: unknown } | null)?.id === "string" ? (entry as { id: string }).id : "";
    if (id) ids.add(id);
  }
  if (ids.size === 0) throw new SpeechError("接口未返回任何模型");
  return [...ids].sort((a, b) => {
    const x = a.toLowerCase();
    const y = b.toLowerCase();
    return x < y ? -1 : x > y ? 1 : 0;
  });
}

const ASR_WORDS = /whisper|asr|transcri|paraformer|sensevoice/i;
const CLONE = /voice-?clone/i;

export function transcriptionCandidates(models: string[]): string[] {
  return models.filter((m) => (ASR_WORDS.test(m) || /speech/i.test(m)) && !/tts/i.test(m) && !CLONE.test(m));
}

export function synthesisCandidates(models: string[]): string[] {
  return models.filter((m) => (/tts|cosyvoice/i.test(m) || CLONE.test(m)) && !ASR_WORDS.test(m));
}

// ---- transcription

export const TRANSCRIBE_DEADLINE_MS = 60_000;

export interface TranscribeOptions extends ServiceOptions {
  apiModel: string;
  language?: string;
}

// Transcribes a 16 kHz mono WAV file: a multipart form directly, its base64 through the relay.
export async function transcribeWav(wav: Uint8Array, o: TranscribeOptions, signal?: AbortSignal): Promise<string> {
  const headers = authHeaders(o.apiKey);
  const direct: Attempt = (s) => {
    const form = new FormData();
    form.append("file", new Blob([wav as BlobPart], { type: "audio/wav" }), "speech.wav");
    form.append("model", o.apiModel);
    if (o.language) form.append("language", o.language);
    return request(transcribeUrl(o.apiBaseUrl), { method: "POST", headers, body: form, signal: s });
  };
  const relay: Attempt | undefined = o.relayBase
    ? (s) =>
        request(relayTranscribeUrl(o.relayBase!, o.apiBaseUrl, o.apiModel, o.language), {
          method: "POST",
          headers: { ...headers, "Content-Type": "text/plain; charset=utf-8" },
          body: base64OfBytes(wav),
          signal: s,
        })
    : undefined;
  try {
    return await firstAnswer(attemptsOf(direct, relay), TRANSCRIBE_DEADLINE_MS, readTranscript, signal);
  } catch (e) {
    throw noAnswerText(e, { timeout: "转写请求超时,请稍后重试", aborted: "转写请求已中止", direct: "转写接口不可达:请检查接口地址与跨域(CORS)设置" }, !!relay);
  }
}

async function readTranscript(res: Response): Promise<string> {
  if (isHtml(res)) throw new SpeechError(HTML_TEXT);
  if (res.status === 502) throw new SpeechError("无法连接转写接口:请检查地址与网络可达性");
  if (res.status < 200 || res.status >= 300) {
    const detail = await errorDetail(res);
    throw new SpeechError("转写失败(HTTP {status})", { status: res.status }, detail ? ":" + detail : "");
  }
  let body: { text?: unknown } | null;
  try {
    body = JSON.parse(await res.text());
  } catch (e) {
    if (e instanceof SyntaxError) throw new SpeechError("转写接口返回了非 JSON 内容");
    throw e;
  }
  const text = body && typeof body === "object" ? body.text : undefined;
  if (typeof text !== "string" || text === "") throw new SpeechError("转写接口返回异常(缺少 text 字段)");
  return text.trim();
}

// ---- whole-clip synthesis

export const SYNTH_DEADLINE_MS = 130_000;

export interface SynthOptions extends ServiceOptions {
  apiModel: string;
  voice?: string;
  speed?: number;
}

export async function synthesise(text: string, o: SynthOptions, signal?: AbortSignal): Promise<Blob> {
  const headers = authHeaders(o.apiKey);
  const body: Record<string, unknown> = { model: o.apiModel, input: text };
  if (o.voice) body.voice = o.voice;
  if (typeof o.speed === "number" && o.speed > 0 && o.speed !== 1) body.speed = o.speed;
  const direct: Attempt = (s) =>
    request(speechUrl(o.apiBaseUrl), { method: "POST", headers: { ...headers, "Content-Type": "application/json" }, body: JSON.stringify(body), signal: s });
  const relay: Attempt | undefined = o.relayBase
    ? (s) =>
        request(relayTtsUrl(o.relayBase!, o.apiBaseUrl, o.apiModel, o.voice, o.speed), {
          method: "POST",
          headers: { ...headers, "Content-Type": "text/plain; charset=utf-8" },
          body: text,
          signal: s,
        })
    : undefined;
  try {
    return await firstAnswer(attemptsOf(direct, relay), SYNTH_DEADLINE_MS, readAudio, signal);
  } catch (e) {
    throw noAnswerText(
      e,
      { timeout: "合成请求超时(模型首次加载可能较慢),请稍后重试", aborted: "合成请求已中止", direct: "合成接口不可达:请检查接口地址与跨域(CORS)设置" },
      !!relay,
    );
  }
}

async function readAudio(res: Response): Promise<Blob> {
  if (isHtml(res)) throw new SpeechError(HTML_TEXT);
  if (res.status === 502) throw new SpeechError("无法连接合成接口:请检查地址与网络可达性");
  if (res.status < 200 || res.status >= 300) {
    const detail = await errorDetail(res);
    throw new SpeechError("合成失败(HTTP {status})", { status: res.status }, detail ? ":" + detail : "");
  }
  const type = (res.headers.get("content-type") ?? "").toLowerCase();
  if (type.startsWith("text/") || type.includes("json")) throw new SpeechError("接口返回了非音频内容:请检查模型与音色配置");
  return res.blob();
}

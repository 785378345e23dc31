import { afterEach, mock, test } from "node:test";
import assert from "node:assert/strict";
import { setRequestFn } from "../src/lib/api/request";
import {
  listModels,
  modelsUrl,
  relayModelsUrl,
  relayTranscribeUrl,
  relayTtsUrl,
  speechUrl,
  streamUrl,
  synthesise,
  synthesisCandidates,
  transcribeUrl,
  transcribeWav,
  transcriptionCandidates,
} from "../src/lib/speech/service";
import { encodeWav, pcm16ToFloats, base64OfBytes } from "../src/lib/speech/audio";
import { prepareReadText } from "../src/lib/speech/reader";
import { Recorder } from "../src/lib/speech/recorder";
import { advance, settle } from "./helpers";

interface Seen {
  url: string;
  init: RequestInit;
}

// Scripts the request function: each call takes the next answer (a Response, or an Error thrown).
function script(answers: Array<Response | Error | ((s: Seen) => Response | Error | Promise<Response>)>): Seen[] {
  const seen: Seen[] = [];
  setRequestFn(async (url, init = {}) => {
    const s = { url, init };
    seen.push(s);
    let a = answers.shift();
    if (typeof a === "function") a = await a(s);
    if (!a) throw new Error("unexpected request " + url);
    if (a instanceof Error) throw a;
    return a;
  });
  return seen;
}

afterEach(() => setRequestFn(null));

const res = (status: number, body: string, type = "application/json") => new Response(body, { status, headers: { "Content-Type": type } });
const cors = () => new TypeError("Failed to fetch");
const auth = (s: Seen) => new Headers(s.init.headers).get("Authorization");

test("service, streaming and relay addresses", () => {
  const cases: Array<[string, string, string, string, string]> = [
    ["https://api.x.com/v1", "https://api.x.com/v1/models", "https://api.x.com/v1/audio/transcriptions", "https://api.x.com/v1/audio/speech", "wss://api.x.com/ws/tts"],
    [" http://127.0.0.1:9/v1/Models/ ", "http://127.0.0.1:9/v1/models", "http://127.0.0.1:9/v1/audio/transcriptions", "http://127.0.0.1:9/v1/audio/speech", "ws://127.0.0.1:9/ws/tts"],
    ["http://gw/speech/V1//", "http://gw/speech/V1/models", "http://gw/speech/V1/audio/transcriptions", "http://gw/speech/V1/audio/speech", "ws://gw/speech/ws/tts"],
    ["http://gw/api", "http://gw/api/models", "http://gw/api/audio/transcriptions", "http://gw/api/audio/speech", "ws://gw/api/ws/tts"],
  ];
  for (const [base, m, tr, sp, ws] of cases) assert.deepEqual([modelsUrl(base), transcribeUrl(base), speechUrl(base), streamUrl(base)], [m, tr, sp, ws], base);
  assert.equal(relayModelsUrl("http://a/tavlo-api/", "http://b/v1/models"), "http://a/tavlo-api/speech/models?base=http%3A%2F%2Fb%2Fv1");
  assert.equal(relayTranscribeUrl("http://a/tavlo-api", "http://b/v1", "whisper-1", "zh"), "http://a/tavlo-api/speech/transcribe?base=http%3A%2F%2Fb%2Fv1&model=whisper-1&language=zh&enc=b64&fmt=wav");
  assert.equal(relayTranscribeUrl("http://a/r", "http://b/v1", "m", ""), "http://a/r/speech/transcribe?base=http%3A%2F%2Fb%2Fv1&model=m&enc=b64&fmt=wav");
  assert.equal(relayTtsUrl("http://a/r", "http://b/v1", "tts-1", "alloy", 1), "http://a/r/speech/tts?base=http%3A%2F%2Fb%2Fv1&model=tts-1&voice=alloy");
  assert.equal(relayTtsUrl("http://a/r", "http://b/v1", "tts-1", "", 1.5), "http://a/r/speech/tts?base=http%3A%2F%2Fb%2Fv1&model=tts-1&speed=1.5");
});

test("transcription and synthesis candidates", () => {
  const models = ["whisper-1", "tts-1", "FunAudio-ASR", "cosyvoice-v2", "voice-clone-x", "VoiceClone", "speech-01", "speech-tts", "paraformer-v2", "SenseVoiceSmall", "gpt-4o", "whisper-voiceclone", "asr-tts"];
  assert.deepEqual(transcriptionCandidates(models), ["whisper-1", "FunAudio-ASR", "speech-01", "paraformer-v2", "SenseVoiceSmall"]);
  assert.deepEqual(synthesisCandidates(models), ["tts-1", "cosyvoice-v2", "voice-clone-x", "VoiceClone", "speech-tts"]);
  assert.deepEqual(transcriptionCandidates(["whisper-1", "tts-1"]), ["whisper-1"]);
});

const opts = { apiBaseUrl: "http://svc/v1", apiKey: "sk-1", relayBase: "http://page/tavlo-api" };

test("model list: entries, answer checks and their texts", async () => {
  const ok: Array<[string, string[]]> = [
    [JSON.stringify({ data: [{ id: "tts-1" }, { id: "Whisper-1" }, "b", { id: "tts-1" }, { name: "x" }, 3] }), ["b", "tts-1", "Whisper-1"]],
    [JSON.stringify(["z", "A", { id: "m" }]), ["A", "m", "z"]],
  ];
  for (const [body, want] of ok) {
    const seen = script([res(200, body)]);
    assert.deepEqual(await listModels(opts), want);
    assert.equal(seen.length, 1);
    assert.equal(seen[0].url, "http://svc/v1/models");
    assert.equal(auth(seen[0]), "Bearer sk-1");
  }
  const bad: Array<[Response, string]> = [
    [res(200, "<html>", "text/html; charset=utf-8"), "接口返回了 HTML:地址可能指向管理页面而非 API(检查 /v1 或网关前缀)"],
    [res(502, "bad gateway", "text/plain"), "无法连接接口:请检查地址与网络可达性"],
    [res(404, "{}"), "获取模型列表失败(HTTP 404):地址可能有误,应填到 API 前缀(如 /v1)为止"],
    [res(401, "{}"), "获取模型列表失败(HTTP 401)"],
    [res(200, "not json", "text/plain"), "接口返回了非 JSON 内容"],
    [res(200, JSON.stringify({ data: [] })), "接口未返回任何模型"],
    [res(200, JSON.stringify({ object: "list" })), "接口未返回任何模型"],
  ];
  for (const [answer, text] of bad) {
    const seen = script([answer]);
    await assert.rejects(listModels(opts), { message: text });
    assert.equal(seen.length, 1, "an HTTP answer, whatever its status, is not retried through the relay: " + text);
  }
});

test("model list: direct, then relay; unreachable texts; no key, no header", async () => {
  let seen = script([cors(), res(200, JSON.stringify({ data: ["whisper-1"] }))]);
  assert.deepEqual(await listModels(opts), ["whisper-1"]);
  assert.deepEqual(seen.map((s) => s.url), ["http://svc/v1/models", "http://page/tavlo-api/speech/models?base=http%3A%2F%2Fsvc%2Fv1"]);
  assert.deepEqual(seen.map(auth), ["Bearer sk-1", "Bearer sk-1"]);

  script([cors(), cors()]);
  await assert.rejects(listModels(opts), { message: "接口与本地中继均不可达:请检查地址与网络" });
  seen = script([cors()]);
  await assert.rejects(listModels({ ...opts, apiKey: "", relayBase: undefined }), { message: "接口不可达:请检查接口地址与跨域(CORS)设置" });
  assert.equal(auth(seen[0]), null);
});

test("model list: one deadline of 20 s over both attempts", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const hang = (s: Seen) =>
      new Promise<Response>((_, reject) => (s.init.signal as AbortSignal).addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
    const seen = script([
      () => new Promise<Response>((_, reject) => setTimeout(() => reject(cors()), 15_000)),
      hang,
    ]);
    let error: unknown;
    const p = listModels(opts).catch((e) => (error = e));
    await advance(15_000, 1000);
    assert.equal(seen.length, 2, "the relay is tried after the direct failure");
    await advance(4_000, 1000);
    assert.equal(error, undefined, "still inside the one deadline");
    await advance(1_000, 500);
    await p;
    assert.equal((error as unknown as Error).message, "模型列表请求超时,请稍后重试");
  } finally {
    mock.timers.reset();
  }
});

test("WAV file: 44-byte header, clamped little-endian samples", () => {
  const wav = encodeWav(new Float32Array([0, 1, -1, 2, -2, 0.5]));
  const v = new DataView(wav.buffer);
  const ascii = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
  assert.equal(wav.length, 44 + 12);
  assert.deepEqual([ascii(0), v.getUint32(4, true), ascii(8), ascii(12), v.getUint32(16, true)], ["RIFF", 36 + 12, "WAVE", "fmt ", 16]);
  assert.deepEqual([v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true)], [1, 1, 16000, 32000, 2, 16]);
  assert.deepEqual([ascii(36), v.getUint32(40, true)], ["data", 12]);
  const samples = [0, 1, 2, 3, 4, 5].map((i) => v.getInt16(44 + i * 2, true));
  assert.deepEqual(samples, [0, 32767, -32768, 32767, -32768, 16383]);
  assert.deepEqual([...pcm16ToFloats(base64OfBytes(new Uint8Array([0x00, 0x80, 0x00, 0x40, 0xff])))], [-1, 0.5]);
});

const topts = { ...opts, apiModel: "whisper-1", language: "zh" };
const wav = encodeWav(new Float32Array([0.25, -0.25]));

test("transcription: multipart directly, base64 through the relay, answer checks", async () => {
  let seen = script([res(200, JSON.stringify({ text: "  你好  " }))]);
  assert.equal(await transcribeWav(wav, topts), "你好");
  const form = seen[0].init.body as FormData;
  assert.equal(seen[0].url, "http://svc/v1/audio/transcriptions");
  assert.deepEqual([form.get("model"), form.get("language")], ["whisper-1", "zh"]);
  const file = form.get("file") as File;
  assert.deepEqual([file.name, file.type, new Uint8Array(await file.arrayBuffer())], ["speech.wav", "audio/wav", wav]);

  seen = script([cors(), res(200, JSON.stringify({ text: "好" }))]);
  assert.equal(await transcribeWav(wav, { ...topts, language: "" }), "好");
  assert.equal(seen[1].url, "http://page/tavlo-api/speech/transcribe?base=http%3A%2F%2Fsvc%2Fv1&model=whisper-1&enc=b64&fmt=wav");
  assert.equal(seen[1].init.body, base64OfBytes(wav));
  assert.equal(new Headers(seen[1].init.headers).get("Content-Type"), "text/plain; charset=utf-8");
  assert.equal(auth(seen[1]), "Bearer sk-1");

  const long = "x".repeat(300);
  const bad: Array<[Response, string]> = [
    [res(502, ""), "无法连接转写接口:请检查地址与网络可达性"],
    [res(400, JSON.stringify({ error: { message: "bad audio" } })), "转写失败(HTTP 400):bad audio"],
    [res(413, JSON.stringify({ message: "too big" })), "转写失败(HTTP 413):too big"],
    [res(500, long, "text/plain"), "转写失败(HTTP 500):" + "x".repeat(160)],
    [res(500, "", "text/plain"), "转写失败(HTTP 500)"],
    [res(200, "<p>", "text/html"), "接口返回了 HTML:地址可能指向管理页面而非 API(检查 /v1 或网关前缀)"],
    [res(200, "ok", "text/plain"), "转写接口返回了非 JSON 内容"],
    [res(200, JSON.stringify({ text: "" })), "转写接口返回异常(缺少 text 字段)"],
  ];
  for (const [answer, text] of bad) {
    script([answer]);
    await assert.rejects(transcribeWav(wav, topts), { message: text });
  }
  script([cors()]);
  await assert.rejects(transcribeWav(wav, { ...topts, relayBase: undefined }), { message: "转写接口不可达:请检查接口地址与跨域(CORS)设置" });
  const ctl = new AbortController();
  script([(s) => new Promise<Response>((_, reject) => (s.init.signal as AbortSignal).addEventListener("abort", () => reject(new DOMException("x", "AbortError"))))]);
  const p = transcribeWav(wav, { ...topts, relayBase: undefined }, ctl.signal);
  ctl.abort();
  await assert.rejects(p, { message: "转写请求已中止" });
});

test("whole-clip synthesis: request fields and answer checks", async () => {
  const sopts = { ...opts, apiModel: "tts-1", voice: "alloy", speed: 1 };
  let seen = script([res(200, "ID3", "audio/mpeg")]);
  const blob = await synthesise("读这句", sopts);
  assert.equal(await blob.text(), "ID3");
  assert.equal(seen[0].url, "http://svc/v1/audio/speech");
  assert.deepEqual(JSON.parse(seen[0].init.body as string), { model: "tts-1", input: "读这句", voice: "alloy" });
  seen = script([cors(), res(200, "ID3", "audio/mpeg")]);
  await synthesise("读", { ...sopts, voice: "", speed: 1.25 });
  assert.deepEqual(JSON.parse(seen[0].init.body as string), { model: "tts-1", input: "读", speed: 1.25 });
  assert.equal(seen[1].url, "http://page/tavlo-api/speech/tts?base=http%3A%2F%2Fsvc%2Fv1&model=tts-1&speed=1.25");
  assert.equal(seen[1].init.body, "读");
  for (const [answer, text] of [
    [res(200, "{}", "application/json"), "接口返回了非音频内容:请检查模型与音色配置"],
    [res(200, "hm", "text/plain"), "接口返回了非音频内容:请检查模型与音色配置"],
    [res(502, ""), "无法连接合成接口:请检查地址与网络可达性"],
    [res(400, JSON.stringify({ error: { message: "no voice" } })), "合成失败(HTTP 400):no voice"],
  ] as Array<[Response, string]>) {
    script([answer]);
    await assert.rejects(synthesise("读", sopts), { message: text });
  }
  script([cors()]);
  await assert.rejects(synthesise("读", { ...sopts, relayBase: undefined }), { message: "合成接口不可达:请检查接口地址与跨域(CORS)设置" });
});

test("reading text preparation", () => {
  const cases: Array<[string, string]> = [
    ["```js\nlet a = 1;\n```", ""],
    ["只有代码:\n```\nx\n", "只有代码:"],
    ["# 标题\n\n> 引用 **粗** 与 *斜* 和 ~~删~~\n\n- [x] 完成\n- 项目\n1. 第一\n\n---\n\n尾巴", "标题\n\n引用 粗 与 斜 和 删\n\n完成\n项目\n第一\n\n尾巴"],
    ["看 [文档](http://x) 和 ![图](a.png) 以及 `code` 。", "看 文档 和 以及。"],
    ["| a | b |\n|---|:-:|\n| 1 | 2 |", "a b\n1 2"],
    ["a   b ,c\n\n\n\n\nd ？", "a b,c\n\nd？"],
    ["~~~\n```\nstill code\n~~~\nafter", "after"],
    ["[](http://only-link)", ""],
  ];
  for (const [input, want] of cases) assert.equal(prepareReadText(input), want, JSON.stringify(input));
});

// A scripted host voice object: start's answer, the rate, polls that hand out queued blocks.
function hostVoice(startAnswer: string, rate: number, polls: string[], rest?: string) {
  const calls: string[] = [];
  const voice = {
    sampleRate: async () => (calls.push("rate"), rate),
    start: async () => (calls.push("start"), startAnswer),
    poll: async () => (calls.push("poll"), polls.shift()),
    stop: async () => (calls.push("stop"), rest),
    cancel: async () => void calls.push("cancel"),
  };
  (globalThis as { tavloHostVoice?: unknown }).tavloHostVoice = voice;
  return calls;
}

const b64 = (samples: number[]) => {
  const bytes = new Uint8Array(samples.length * 2);
  const v = new DataView(bytes.buffer);
  samples.forEach((s, i) => v.setInt16(i * 2, s, true));
  return base64OfBytes(bytes);
};

test("recorder with the host voice object: start answers, polling every 250 ms, the tail at stop", async () => {
  const ropts = { ...topts, relayBase: undefined };
  try {
    await assert.rejects(new Recorder({ ...ropts, apiBaseUrl: " " }).start(), { message: "未配置转写接口地址(设置 → 语音)" });
    for (const [answer, text] of [
      ["PERMISSION", "已弹出麦克风权限申请,授权后请再按一次话筒"],
      ["麦克风被占用", "麦克风被占用"],
      ["", "宿主录音启动失败"],
    ]) {
      hostVoice(answer, 16000, []);
      await assert.rejects(new Recorder(ropts).start(), { message: text });
    }
    await assert.rejects(new Recorder(ropts).stop(), { message: "尚未开始录音" });

    mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
    const calls = hostVoice("ok", 0, [b64([16384, -16384]), "", b64([8192])], b64([-32768]));
    const seen = script([res(200, JSON.stringify({ text: "转好了" }))]);
    const rec = new Recorder(ropts);
    await rec.start();
    await rec.start(); // already started: nothing
    await advance(800, 250);
    assert.deepEqual(calls.filter((c) => c === "poll").length, 3);
    assert.equal(await rec.stop(), "转好了");
    const file = (seen[0].init.body as FormData).get("file") as File;
    const got = new DataView(await file.arrayBuffer());
    assert.equal(got.getUint32(24, true), 16000, "a rate of 0 means 16000");
    const samples = Array.from({ length: (got.byteLength - 44) / 2 }, (_, i) => got.getInt16(44 + i * 2, true));
    assert.deepEqual(samples, [16383, -16384, 8191, -32768]);

    // Shorter than the first poll: the samples handed back at stop still count.
    hostVoice("ok", 16000, [], b64([1000, 2000]));
    script([res(200, JSON.stringify({ text: "短" }))]);
    const quick = new Recorder(ropts);
    await quick.start();
    assert.equal(await quick.stop(), "短");

    hostVoice("ok", 16000, []);
    const empty = new Recorder(ropts);
    await empty.start();
    await assert.rejects(empty.stop(), { message: "录音时长过短,未采集到音频" });

    const cancelled = hostVoice("ok", 16000, [b64([5])]);
    const gone = new Recorder(ropts);
    await gone.start();
    await advance(300, 100);
    assert.equal(await gone.abort(), "");
    assert.equal(cancelled.at(-1), "cancel");
    assert.equal(await gone.stop(), "");
    await settle();
  } finally {
    mock.timers.reset();
    delete (globalThis as { tavloHostVoice?: unknown }).tavloHostVoice;
  }
});

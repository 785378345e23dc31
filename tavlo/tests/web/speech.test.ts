// The speech side of the page against the fake speech service on 127.0.0.1: the model list and a
// recording from the desktop's host voice (file source) through the speech relay of test-serve
// (the fake sends no CORS headers), a 404 answered directly and not retried, a recording from
// Chromium's fake microphone through the "tavlo-rec" worklet in the browser form, and reading aloud
// over the WebSocket gateway with the whole-clip fallback.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { browserMissing, openBrowser, startServe, startSpeech, toneWav, type Browser, type FakeSpeech, type Serve, type SpeechRequest } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;
let speech: FakeSpeech;
let dir = "";
const KEY = "sk-speech-test";

before(async () => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "tavlo-speech-"));
  fs.writeFileSync(path.join(dir, "host.wav"), toneWav(3));
  fs.writeFileSync(path.join(dir, "mic.wav"), toneWav(3, 44100));
  speech = await startSpeech();
  serve = await startServe({ env: { TAVLO_VB_SOURCE: path.join(dir, "host.wav") } });
});
after(async () => {
  await serve?.stop();
  speech?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The library the page preloads (the entry's instance) as `window.lib`, and `lib.recorded(rec, s)`,
// which waits until a running recorder holds `s` seconds of samples: the fake microphone plays in
// real time, and a loaded machine delivers it late, so the tests wait for the samples, not the clock.
async function withLibrary(b: Browser): Promise<void> {
  await b.page.waitForSelector("tavlo-desktop");
  await b.page.evaluate(async () => {
    const lib = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
    type Held = { cap?: { rate: number; blocks: Float32Array[] } };
    const recorded = async (rec: Held, seconds: number) => {
      for (let waited = 0; waited < 30000; waited += 50) {
        const cap = rec.cap;
        if (cap && cap.blocks.reduce((n, b) => n + b.length, 0) >= seconds * cap.rate) return;
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    (window as unknown as { lib: unknown }).lib = { ...lib, recorded };
  });
}

// The desktop form (tavlo.localhost): the bridge answers and the host voice object is installed.
async function desktopPage(): Promise<Browser> {
  const b = await openBrowser("speech", serve.url("/"));
  await withLibrary(b);
  await b.page.waitForFunction(() => !!(window as unknown as { tavloHostVoice?: unknown }).tavloHostVoice);
  return b;
}

// The browser form: the page on 127.0.0.1 whose host probe the test answers 404; Chromium's fake
// microphone plays mic.wav; autoplay allowed.
async function browserPage(noWorklet = false): Promise<Browser> {
  const b = await openBrowser(
    "speech",
    undefined,
    async (page) => {
      await page.route("**/tavlo-host-probe", (route) => route.fulfill({ status: 404, body: "" }));
      if (noWorklet) await page.addInitScript(() => delete (window as { AudioWorkletNode?: unknown }).AudioWorkletNode);
      // Counts the audio worklet nodes the page makes, by processor name.
      await page.addInitScript(() => {
        const made: string[] = ((window as unknown as { workletNodes: string[] }).workletNodes = []);
        const Orig = window.AudioWorkletNode;
        if (!Orig) return;
        window.AudioWorkletNode = class extends Orig {
          constructor(ctx: BaseAudioContext, name: string, options?: AudioWorkletNodeOptions) {
            super(ctx, name, options);
            made.push(name);
          }
        };
      });
    },
    [
      "--use-fake-ui-for-media-stream",
      "--use-fake-device-for-media-stream",
      `--use-file-for-fake-audio-capture=${path.join(dir, "mic.wav")}`,
      "--autoplay-policy=no-user-gesture-required",
    ],
  );
  await b.page.goto(serve.direct + "?t=" + serve.token);
  await withLibrary(b);
  assert.equal(await b.page.evaluate(() => (window as unknown as { lib: { bridge: { isDesktop(): boolean } } }).lib.bridge.isDesktop()), false);
  return b;
}

// The WAV file inside a multipart body: rate and 16-bit samples.
function wavOfMultipart(r: SpeechRequest): { rate: number; samples: Int16Array } {
  const body = Buffer.from(r.body_b64, "base64");
  const at = body.indexOf("RIFF");
  assert.ok(at >= 0, "a WAV file in the form");
  const dataLen = body.readUInt32LE(at + 40);
  const samples = new Int16Array(dataLen / 2);
  for (let i = 0; i < samples.length; i++) samples[i] = body.readInt16LE(at + 44 + i * 2);
  return { rate: body.readUInt32LE(at + 24), samples };
}

// Sign changes per second: about 880 for the 440 Hz tone, whatever rate it was captured at. Read
// off the typical distance between changes (the mean of the middle half), so the stretches of
// silence a starved audio thread leaves in the capture do not count.
function crossingsPerSecond(samples: Int16Array, rate: number): number {
  const gaps: number[] = [];
  let last = -1;
  for (let i = 1; i < samples.length; i++) {
    if (samples[i - 1] < 0 === samples[i] < 0) continue;
    if (last >= 0) gaps.push(i - last);
    last = i;
  }
  if (gaps.length < 4) return 0;
  gaps.sort((a, b) => a - b);
  const middle = gaps.slice(gaps.length >> 2, gaps.length - (gaps.length >> 2));
  return rate / (middle.reduce((n, g) => n + g, 0) / middle.length);
}

const svc = () => ({ apiBaseUrl: speech.base + "/v1", apiKey: KEY });
type Lib = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

test("desktop form: model list and a host-voice recording through the relay", { skip }, async () => {
  await speech.reset();
  const b = await desktopPage();
  try {
    const got = await b.page.evaluate(async (o) => {
      const lib = (window as unknown as { lib: Lib }).lib;
      const relayBase = lib.bridge.relayBase();
      const models: string[] = await lib.listModels({ ...o, relayBase });
      return { relayBase, models, asr: lib.transcriptionCandidates(models), tts: lib.synthesisCandidates(models) };
    }, svc());
    assert.equal(got.relayBase, serve.base.replace(/\/$/, "") + "/tavlo-api");
    assert.deepEqual(got.models, ["tts-1", "whisper-1"]);
    assert.deepEqual(got.asr, ["whisper-1"]);
    assert.deepEqual(got.tts, ["tts-1"]);

    const text = await b.page.evaluate(async (o) => {
      const lib = (window as unknown as { lib: Lib }).lib;
      const rec = new lib.Recorder({ ...o, apiModel: "whisper-1", language: "zh", relayBase: lib.bridge.relayBase() });
      await rec.start();
      await new Promise((r) => setTimeout(r, 1200));
      return rec.stop();
    }, svc());
    assert.equal(text, "你好");
    await b.shot("desktop-recorded");

    const log = await speech.requests();
    // Direct attempts die in the refused preflight; the relay's requests carry the key and no Origin.
    const preflights = log.filter((r) => r.method === "OPTIONS");
    assert.ok(preflights.length >= 2, JSON.stringify(log.map((r) => r.method + " " + r.path)));
    const relayed = log.filter((r) => r.method !== "OPTIONS");
    assert.deepEqual(relayed.map((r) => r.method + " " + r.path), ["GET /v1/models", "POST /v1/audio/transcriptions"]);
    for (const r of relayed) {
      assert.equal(r.headers["Authorization"], "Bearer " + KEY);
      assert.equal(r.headers["Origin"], undefined, "sent by the relay, not the page");
    }
    const wav = wavOfMultipart(relayed[1]);
    assert.equal(wav.rate, 16000);
    assert.ok(wav.samples.length > 16000 * 0.8, `about 1.2 s recorded, got ${wav.samples.length} samples`);
    const cps = crossingsPerSecond(wav.samples, 16000);
    assert.ok(Math.abs(cps - 880) < 90, `the 440 Hz tone survives resampling from 48 kHz: ${cps}`);
  } finally {
    await b.close();
  }
});

test("desktop form: a 404 answered directly (CORS on) is not retried through the relay", { skip }, async () => {
  await speech.reset();
  await speech.cors(true);
  await speech.script({ route: "models", status: 404, content_type: "text/plain", body: "no such route" });
  const b = await desktopPage();
  try {
    const message = await b.page.evaluate(async (o) => {
      const lib = (window as unknown as { lib: Lib }).lib;
      return lib.listModels({ ...o, relayBase: lib.bridge.relayBase() }).then(
        () => "listed",
        (e: Error) => e.message,
      );
    }, svc());
    assert.equal(message, "获取模型列表失败(HTTP 404):地址可能有误,应填到 API 前缀(如 /v1)为止");
    const gets = (await speech.requests()).filter((r) => r.method === "GET");
    assert.equal(gets.length, 1);
    assert.ok(gets[0].headers["Origin"], "the page's own request");
  } finally {
    await b.close();
    await speech.reset();
  }
});

test("browser form: Chromium's microphone through the tavlo-rec worklet reaches the service as a 16 kHz WAV", { skip }, async () => {
  await speech.reset();
  await speech.cors(true);
  const b = await browserPage();
  try {
    const text = await b.page.evaluate(async (o) => {
      const lib = (window as unknown as { lib: Lib }).lib;
      if (!lib.canRecord()) return "cannot record";
      const rec = new lib.Recorder({ ...o, apiModel: "whisper-1", language: "zh", relayBase: lib.bridge.relayBase() });
      await rec.start();
      await lib.recorded(rec, 1.5);
      return rec.stop();
    }, svc());
    assert.equal(text, "你好");
    assert.deepEqual(await b.page.evaluate(() => (window as unknown as { workletNodes: string[] }).workletNodes), ["tavlo-rec"]);
    const posts = (await speech.requests()).filter((r) => r.method === "POST");
    assert.equal(posts.length, 1);
    assert.equal(posts[0].path, "/v1/audio/transcriptions");
    assert.equal(posts[0].headers["Authorization"], "Bearer " + KEY);
    assert.match(posts[0].headers["Content-Type"], /^multipart\/form-data/);
    const body = Buffer.from(posts[0].body_b64, "base64").toString("latin1");
    assert.match(body, /name="file"; filename="speech.wav"\r\nContent-Type: audio\/wav/);
    assert.match(body, /name="model"\r\n\r\nwhisper-1\r\n/);
    assert.match(body, /name="language"\r\n\r\nzh\r\n/);
    const wav = wavOfMultipart(posts[0]);
    assert.equal(wav.rate, 16000);
    assert.ok(wav.samples.length > 16000, `more than a second, got ${wav.samples.length} samples`);
    const cps = crossingsPerSecond(wav.samples.subarray(1600), 16000);
    assert.ok(Math.abs(cps - 880) < 90, `the fake microphone's 440 Hz tone: ${cps}`);
  } finally {
    await b.close();
    await speech.reset();
  }
});

test("browser form without audio worklets: the script processor records instead", { skip }, async () => {
  await speech.reset();
  await speech.cors(true);
  const b = await browserPage(true);
  try {
    const text = await b.page.evaluate(async (o) => {
      const lib = (window as unknown as { lib: Lib }).lib;
      const rec = new lib.Recorder({ ...o, apiModel: "whisper-1", language: "", relayBase: lib.bridge.relayBase() });
      await rec.start();
      await lib.recorded(rec, 1.2);
      return rec.stop();
    }, svc());
    assert.equal(text, "你好");
    const post = (await speech.requests()).find((r) => r.method === "POST")!;
    assert.doesNotMatch(Buffer.from(post.body_b64, "base64").toString("latin1"), /name="language"/);
    const wav = wavOfMultipart(post);
    assert.equal(wav.rate, 16000);
    assert.ok(Math.abs(crossingsPerSecond(wav.samples.subarray(1600), 16000) - 880) < 90);
  } finally {
    await b.close();
    await speech.reset();
  }
});

test("reading aloud: code only refused; streamed over the WebSocket; an early close falls back to the whole clip", { skip }, async () => {
  await speech.reset();
  await speech.cors(true);
  const b = await browserPage();
  try {
    const opts = { ...svc(), apiModel: "tts-1", voice: "alloy", speed: 1 };
    const refused = await b.page.evaluate(async (o) => {
      const lib = (window as unknown as { lib: Lib }).lib;
      return lib.read("m0", "```js\nconsole.log(1)\n```", o).then(
        () => "read",
        (e: Error) => e.message,
      );
    }, opts);
    assert.equal(refused, "没有可朗读的文本(内容只有代码或链接)");

    const readAndWatch = (key: string) =>
      b.page.evaluate(
        async ({ o, key }) => {
          const lib = (window as unknown as { lib: Lib }).lib;
          const events: string[] = [];
          const off = lib.onReading((e: { key: string | null; phase: string | null; error?: string }) => events.push(`${e.key}:${e.phase}${e.error ? ":" + e.error : ""}`));
          const started = performance.now();
          const outcome = await lib.read(key, "## 你好\n\n这是**第一句**。这是第二句!", o).then(
            () => "ok",
            (e: Error) => e.message,
          );
          off();
          return { outcome, events, ms: performance.now() - started, reading: lib.isReading(key) };
        },
        { o: opts, key },
      );

    const streamed = await readAndWatch("m1");
    assert.equal(streamed.outcome, "ok");
    assert.deepEqual(streamed.events, ["m1:loading", "m1:playing", "null:null"]);
    assert.ok(streamed.ms >= 550, `both 300 ms sentences played before the end: ${streamed.ms}`);
    assert.equal(streamed.reading, false);
    let log = await speech.requests();
    const ws = log.filter((r) => r.path === "/ws/tts");
    assert.equal(ws.length, 1);
    assert.deepEqual(ws[0].ws_received!.map((m) => JSON.parse(m)), [{ type: "chunk", text: "你好\n\n这是第一句。这是第二句!" }, { type: "flush" }]);
    assert.equal(ws[0].headers["Authorization"], undefined, "a browser WebSocket carries no Authorization");
    assert.equal(log.filter((r) => r.path === "/v1/audio/speech").length, 0);

    await speech.reset();
    await speech.cors(true);
    await speech.script({ route: "ws", frames: [], close: true });
    await speech.script({ route: "speech", status: 200, content_type: "audio/wav", body_b64: toneWav(0.4, 24000).toString("base64") });
    const fallback = await readAndWatch("m2");
    assert.equal(fallback.outcome, "ok");
    assert.deepEqual(fallback.events, ["m2:loading", "m2:playing", "null:null"]);
    log = await speech.requests();
    assert.deepEqual(log.filter((r) => r.method !== "OPTIONS").map((r) => r.method + " " + r.path), ["GET /ws/tts", "POST /v1/audio/speech"]);
    const post = log.find((r) => r.path === "/v1/audio/speech")!;
    assert.equal(post.headers["Authorization"], "Bearer " + KEY);
    assert.deepEqual(JSON.parse(Buffer.from(post.body_b64, "base64").toString()), { model: "tts-1", input: "你好\n\n这是第一句。这是第二句!", voice: "alloy" });

    // A sentence, then the socket closes before "done": the reading fails, nothing falls back.
    await speech.reset();
    await speech.script({ route: "ws", frames: [{ type: "sentence", index: 0, text: "一", sr: 16000, tone_ms: 200 }], close: true });
    const cut = await readAndWatch("m3");
    assert.equal(cut.outcome, "合成连接中断,请重试");
    assert.deepEqual(cut.events, ["m3:loading", "m3:playing", "null:null:合成连接中断,请重试"]);

    // The gateway's error frame.
    await speech.script({ route: "ws", frames: [{ type: "error", detail: "音色不存在" }], close: false });
    const failed = await readAndWatch("m4");
    assert.equal(failed.outcome, "合成失败:音色不存在");
    assert.deepEqual(failed.events, ["m4:loading", "null:null:合成失败:音色不存在"]);

    // A stop while sentences play ends the reading quietly; so does a newer read of another key.
    // A sentence of a minute: a reading that ends well before it was stopped, not played out.
    await speech.script({ route: "ws", frames: [{ type: "sentence", index: 0, text: "长", sr: 16000, tone_ms: 60000 }, { type: "done" }], close: false });
    const stopped = await b.page.evaluate(async (o) => {
      const lib = (window as unknown as { lib: Lib }).lib;
      const events: string[] = [];
      const off = lib.onReading((e: { key: string | null; phase: string | null }) => events.push(`${e.key}:${e.phase}`));
      const reading = lib.read("m5", "很长的一段话。", o).then(() => "ok", (e: Error) => e.message);
      while (!events.includes("m5:playing")) await new Promise((r) => setTimeout(r, 20));
      const again = lib.read("m5", "很长的一段话。", o); // the key being read: nothing
      const started = performance.now();
      lib.stopReading();
      const outcome = await reading;
      await again;
      off();
      return { outcome, events, ms: performance.now() - started };
    }, opts);
    assert.deepEqual(stopped.events, ["m5:loading", "m5:playing", "null:null"]);
    assert.equal(stopped.outcome, "ok");
    assert.ok(stopped.ms < 30000, `stopped, not played out: ${stopped.ms}`);
    await b.shot("reading-done");
  } finally {
    await b.close();
    await speech.reset();
  }
});

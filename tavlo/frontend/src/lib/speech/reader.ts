// Reading replies aloud: the text made readable (markdown dropped), then the streaming gateway over a
// WebSocket (sentences scheduled back to back as they arrive), falling back to one whole clip from
// the speech route. One reading at a time per page; each read or stop starts a new generation, and
// every step of an older one stops quietly. Listeners follow {key, phase} and hear failures.
// A browser WebSocket cannot carry an Authorization header, so the stream goes without the key
// (every HTTP request carries it). On the page's event loop.

import { SpeechError, streamUrl, synthesise, type SynthOptions } from "./service";
import { pcm16ToFloats } from "./audio";

export const STREAM_OPEN_MS = 8000;
export const STREAM_IDLE_MS = 130_000;
const SCHEDULE_LEAD_S = 0.03;
const AUTOPLAY_TEXT = "浏览器阻止了自动播放:请手动点击消息上的朗读按钮播放一次";

// ---- text preparation

const FENCE = /^\s*(`{3,}|~{3,})/;

export function prepareReadText(text: string): string {
  const kept: string[] = [];
  let fence = "";
  for (const line of text.replace(/\r\n?/g, "\n").split("\n")) {
    if (fence) {
      const m = FENCE.exec(line);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length) fence = "";
      continue;
    }
    const open = FENCE.exec(line);
    if (open) {
      fence = open[1];
      continue;
    }
    if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) continue; // horizontal rule
    if (/^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)+\|?\s*$/.test(line) || /^\s*\|\s*:?-+:?\s*\|\s*$/.test(line)) continue; // table separator
    if (/^\s*\|.*\|\s*$/.test(line)) {
      kept.push(
        line
          .trim()
          .replace(/^\||\|$/g, "")
          .split("|")
          .map((c) => c.trim())
          .filter(Boolean)
          .join(" "),
      );
      continue;
    }
    kept.push(line);
  }
  return kept
    .join("\n")
    .replace(/!\[[^\]]*\]\([^)]*\)/g, "") // images
    .replace(/`[^`\n]*`/g, "") // inline code
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1") // links: their text
    .replace(/<(?:https?|mailto):[^>\s]*>/gi, "") // autolinks
    .replace(/^[ \t]{0,3}#{1,6}[ \t]+/gm, "") // headings
    .replace(/^[ \t]*(>[ \t]?)+/gm, "") // quotes
    .replace(/^([ \t]*)(?:[-*+][ \t]+)?\[[ xX]\][ \t]+/gm, "$1") // task boxes
    .replace(/^[ \t]*[-*+][ \t]+/gm, "") // bullets
    .replace(/^[ \t]*\d+[.)][ \t]+/gm, "") // numbers
    .replace(/(\*\*|__)(.+?)\1/g, "$2") // bold
    .replace(/~~(.+?)~~/g, "$1") // strike
    .replace(/\*([^*\n]+)\*/g, "$1") // emphasis
    .replace(/[ \t]+/g, " ")
    .replace(/ *\n */g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .replace(/ +([,，.。;；:：!！?？])/g, "$1")
    .trim();
}

// ---- page-wide reading state

export type ReadPhase = "loading" | "playing";

export interface ReadingEvent {
  key: string | null;
  phase: ReadPhase | null;
  // After a failure: its message.
  error?: string;
}

export interface SpeakOptions extends SynthOptions {
  // false: whole-clip synthesis only.
  stream?: boolean;
}

interface Generation {
  id: number;
  abort: AbortController;
  // Run by a newer read or a stop: releases what this generation holds.
  teardown: Array<() => void>;
}

const listeners = new Set<(e: ReadingEvent) => void>();
let speakingKey: string | null = null;
let phase: ReadPhase | null = null;
let current: Generation = { id: 0, abort: new AbortController(), teardown: [] };
let playCtx: AudioContext | undefined;

export function onReading(listener: (e: ReadingEvent) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function isReading(key: string): boolean {
  return speakingKey === key;
}

export function readingState(): ReadingEvent {
  return { key: speakingKey, phase };
}

function notify(error?: string): void {
  const e: ReadingEvent = error === undefined ? { key: speakingKey, phase } : { key: speakingKey, phase, error };
  for (const l of [...listeners]) l(e);
}

// Thrown inside an older generation: it ends quietly.
class Superseded extends Error {}

function newGeneration(): Generation {
  current.abort.abort();
  for (const f of current.teardown.splice(0)) {
    try {
      f();
    } catch {
      // already released
    }
  }
  current = { id: current.id + 1, abort: new AbortController(), teardown: [] };
  return current;
}

export function stopReading(): void {
  const was = speakingKey !== null;
  newGeneration();
  speakingKey = null;
  phase = null;
  if (was) notify();
}

function setPhase(gen: Generation, p: ReadPhase): void {
  if (gen !== current) throw new Superseded();
  phase = p;
  notify();
}

// Reads text aloud under key; resolves when the reading ends (or a newer one or a stop replaces it).
export async function read(key: string, text: string, o: SpeakOptions): Promise<void> {
  const prepared = prepareReadText(text);
  if (!prepared) throw new SpeechError("没有可朗读的文本(内容只有代码或链接)");
  if (speakingKey === key) return;
  stopReading();
  const gen = current;
  speakingKey = key;
  phase = "loading";
  notify();
  try {
    const handled = o.stream !== false && typeof WebSocket !== "undefined" && (await streamSpeech(gen, prepared, o));
    if (!handled) await playWholeClip(gen, prepared, o);
    if (gen === current) {
      speakingKey = null;
      phase = null;
      notify();
    }
  } catch (e) {
    if (gen !== current || e instanceof Superseded) return;
    const message = e instanceof Error && e.message ? e.message : new SpeechError("朗读失败").message;
    speakingKey = null;
    phase = null;
    newGeneration();
    notify(message);
    throw e instanceof Error && e.message ? e : new SpeechError("朗读失败");
  }
}

// ---- whole clip

async function playWholeClip(gen: Generation, text: string, o: SpeakOptions): Promise<void> {
  const blob = await synthesise(text, o, gen.abort.signal);
  if (gen !== current) throw new Superseded();
  const url = URL.createObjectURL(blob);
  const audio = new Audio(url);
  let finish: (err?: Error) => void = () => {};
  const ended = new Promise<void>((resolve, reject) => {
    finish = (err) => (err ? reject(err) : resolve());
  });
  gen.teardown.push(() => {
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
    URL.revokeObjectURL(url);
    finish(new Superseded());
  });
  audio.onended = () => finish();
  audio.onerror = () => finish(new SpeechError("音频播放失败"));
  try {
    await audio.play();
  } catch (e) {
    if ((e as { name?: string } | null)?.name === "NotAllowedError") throw new SpeechError(AUTOPLAY_TEXT);
    throw new SpeechError("音频播放失败");
  }
  setPhase(gen, "playing");
  try {
    await ended;
  } finally {
    URL.revokeObjectURL(url);
  }
}

// ---- streaming

async function playbackContext(): Promise<AudioContext> {
  if (!playCtx) {
    const g = globalThis as { AudioContext?: new () => AudioContext; webkitAudioContext?: new () => AudioContext };
    playCtx = new (g.AudioContext ?? g.webkitAudioContext)!();
  }
  if (playCtx.state !== "running") {
    // Without a user gesture resume() may never settle: look again after a short while.
    await Promise.race([playCtx.resume().catch(() => {}), new Promise((r) => setTimeout(r, 300))]);
  }
  if (playCtx.state !== "running") throw new SpeechError(AUTOPLAY_TEXT);
  return playCtx;
}

// Whether the gateway handled the text; false (nothing played) lets the caller fall back.
async function streamSpeech(gen: Generation, text: string, o: SpeakOptions): Promise<boolean> {
  let ws: WebSocket;
  try {
    ws = new WebSocket(streamUrl(o.apiBaseUrl));
  } catch {
    return false;
  }
  ws.binaryType = "arraybuffer";
  gen.teardown.push(() => ws.close());
  const opened = await new Promise<boolean>((resolve) => {
    const timer = setTimeout(() => resolve(false), STREAM_OPEN_MS);
    ws.onopen = () => {
      clearTimeout(timer);
      resolve(true);
    };
    ws.onerror = ws.onclose = () => {
      clearTimeout(timer);
      resolve(false);
    };
  });
  if (gen !== current) throw new Superseded();
  if (!opened) {
    ws.close();
    return false;
  }

  return new Promise<boolean>((resolve, reject) => {
    const sources = new Set<AudioBufferSourceNode>();
    let nextAt = 0;
    let heard = false;
    let done = false;
    let settled = false;
    let idle: ReturnType<typeof setTimeout> | undefined;
    // Frames are handled one after another (scheduling waits for the playback context).
    let chain = Promise.resolve();

    const settle = (err?: Error, handled = true) => {
      if (settled) return;
      settled = true;
      if (idle) clearTimeout(idle);
      ws.onmessage = ws.onclose = ws.onerror = null;
      if (err) {
        for (const s of sources) s.stop();
        ws.close();
        reject(err);
      } else {
        resolve(handled);
      }
    };
    gen.teardown.push(() => {
      for (const s of sources) {
        try {
          s.stop();
        } catch {
          // not started
        }
      }
      settle(new Superseded());
    });
    const finishIfDone = () => {
      if (done && sources.size === 0) {
        ws.close();
        settle();
      }
    };
    const restartIdle = () => {
      if (idle) clearTimeout(idle);
      idle = setTimeout(() => settle(new SpeechError("合成超时(长时间无音频返回),请稍后重试")), STREAM_IDLE_MS);
    };

    const schedule = async (frame: { sr?: unknown; audio_b64?: unknown }) => {
      let samples: Float32Array;
      try {
        if (typeof frame.audio_b64 !== "string" || !frame.audio_b64) throw new Error("empty");
        samples = pcm16ToFloats(frame.audio_b64);
        if (samples.length === 0) throw new Error("empty");
      } catch {
        throw new SpeechError("音频帧解码失败");
      }
      const rate = typeof frame.sr === "number" && frame.sr > 0 ? frame.sr : 24000;
      const ctx = await playbackContext();
      if (settled) return;
      const buf = ctx.createBuffer(1, samples.length, rate);
      buf.getChannelData(0).set(samples);
      const src = ctx.createBufferSource();
      src.buffer = buf;
      src.connect(ctx.destination);
      const at = Math.max(ctx.currentTime + SCHEDULE_LEAD_S, nextAt);
      nextAt = at + buf.duration;
      sources.add(src);
      src.onended = () => {
        sources.delete(src);
        finishIfDone();
      };
      src.start(at);
      if (!heard) {
        heard = true;
        setPhase(gen, "playing");
      }
    };

    ws.onmessage = (ev) => {
      restartIdle();
      let frame: { type?: unknown; detail?: unknown; sr?: unknown; audio_b64?: unknown };
      try {
        frame = JSON.parse(typeof ev.data === "string" ? ev.data : "");
      } catch {
        return;
      }
      if (!frame || typeof frame !== "object" || Array.isArray(frame)) return;
      if (frame.type === "sentence") {
        chain = chain.then(() => (settled ? undefined : schedule(frame))).catch((e) => settle(e instanceof Error ? e : new SpeechError("朗读失败")));
      } else if (frame.type === "done") {
        chain = chain.then(() => {
          done = true;
          finishIfDone();
        });
      } else if (frame.type === "error") {
        const detail = typeof frame.detail === "string" && frame.detail ? frame.detail : new SpeechError("合成失败").message;
        chain = chain.then(() => settle(new SpeechError("合成失败:", undefined, detail)));
      }
    };
    ws.onclose = ws.onerror = () => {
      chain = chain.then(() => {
        if (done) return;
        if (heard || sources.size > 0) settle(new SpeechError("合成连接中断,请重试"));
        else settle(undefined, false);
      });
    };

    restartIdle();
    ws.send(JSON.stringify({ type: "chunk", text }));
    ws.send(JSON.stringify({ type: "flush" }));
  });
}

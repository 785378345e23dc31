// The recorder of voice input: the desktop's native capture through the host voice object
// (`tavloHostVoice`, polled every 250 ms) when the page has one, else the browser microphone through
// the "tavlo-rec" audio worklet (a script processor where worklets cannot load). Stopping resamples
// to 16 kHz, writes a WAV file and transcribes it. A recorder is used once: start, then stop or
// abort. Page-wide: one recording audio context, the worklet module, and the microphone stream,
// kept open 90 s after its last use so the next recording starts at once. On the page's event loop.

import type { HostVoice } from "../../host/bridge";
import { SpeechError, transcribeWav, type TranscribeOptions } from "./service";
import { encodeWav, pcm16ToFloats, resampleTo16k } from "./audio";

export const HOST_POLL_MS = 250;
export const FIRST_BLOCK_MS = 2000;
export const MAX_RECORDING_MS = 60_000;
export const KEEP_MIC_MS = 90_000;
export const BLOCK = 4096;

export function hostVoice(): HostVoice | undefined {
  return (globalThis as { tavloHostVoice?: HostVoice }).tavloHostVoice;
}

type AudioCtor = new () => AudioContext;
function audioContextCtor(): AudioCtor | undefined {
  const g = globalThis as { AudioContext?: AudioCtor; webkitAudioContext?: AudioCtor };
  return g.AudioContext ?? g.webkitAudioContext;
}

function browserCanRecord(): boolean {
  return typeof navigator !== "undefined" && !!navigator.mediaDevices?.getUserMedia && !!audioContextCtor();
}

export function canRecord(): boolean {
  return !!hostVoice() || browserCanRecord();
}

// ---- page-wide microphone, context and worklet

let micStream: MediaStream | undefined;
let micTimer: ReturnType<typeof setTimeout> | undefined;
let recCtx: AudioContext | undefined;
let workletReady: Promise<boolean> | undefined;

function liveStream(): MediaStream | undefined {
  if (micStream && micStream.getAudioTracks().some((tr) => tr.readyState === "live")) return micStream;
  return undefined;
}

async function takeMicrophone(): Promise<MediaStream> {
  if (micTimer) clearTimeout(micTimer);
  micTimer = undefined;
  const kept = liveStream();
  if (kept) return kept;
  try {
    micStream = await navigator.mediaDevices.getUserMedia({ audio: true });
    return micStream;
  } catch (e) {
    const name = (e as { name?: string } | null)?.name ?? "";
    if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError") {
      throw new SpeechError("麦克风权限被拒绝,请在系统/浏览器设置中允许");
    }
    if (name === "NotFoundError" || name === "DevicesNotFoundError") throw new SpeechError("未找到可用的麦克风设备");
    throw new SpeechError("无法访问麦克风");
  }
}

// The stream stays open for a while after its last use, then is stopped.
function keepMicrophone(): void {
  if (micTimer) clearTimeout(micTimer);
  micTimer = setTimeout(() => {
    micTimer = undefined;
    micStream?.getTracks().forEach((tr) => tr.stop());
    micStream = undefined;
  }, KEEP_MIC_MS);
}

async function recordingContext(): Promise<AudioContext> {
  if (!recCtx) recCtx = new (audioContextCtor()!)();
  if (recCtx.state !== "running") await recCtx.resume().catch(() => {});
  return recCtx;
}

// Collects input into blocks of 4096 samples; a block is posted when full, an input chunk that did
// not fit carries its rest into the next block.
const WORKLET_SOURCE = `
class TavloRec extends AudioWorkletProcessor {
  constructor() { super(); this.buf = new Float32Array(${BLOCK}); this.n = 0; }
  process(inputs) {
    const ch = inputs[0] && inputs[0][0];
    if (!ch) return true;
    let i = 0;
    while (i < ch.length) {
      const take = Math.min(${BLOCK} - this.n, ch.length - i);
      this.buf.set(ch.subarray(i, i + take), this.n);
      this.n += take;
      i += take;
      if (this.n === ${BLOCK}) { this.port.postMessage(this.buf); this.buf = new Float32Array(${BLOCK}); this.n = 0; }
    }
    return true;
  }
}
registerProcessor("tavlo-rec", TavloRec);
`;

function loadWorklet(ctx: AudioContext): Promise<boolean> {
  if (!workletReady) {
    workletReady = (async () => {
      if (!ctx.audioWorklet || typeof AudioWorkletNode === "undefined") return false;
      const url = URL.createObjectURL(new Blob([WORKLET_SOURCE], { type: "text/javascript" }));
      try {
        await ctx.audioWorklet.addModule(url);
        return true;
      } catch {
        return false;
      } finally {
        URL.revokeObjectURL(url);
      }
    })();
  }
  return workletReady;
}

// Opens the browser microphone ahead of a recording (without the host voice object); silent.
export function warmUp(): void {
  if (hostVoice() || !browserCanRecord()) return;
  takeMicrophone().then(keepMicrophone, () => {});
}

// ---- the recorder

export interface RecorderOptions extends TranscribeOptions {}

interface Capture {
  rate: number;
  blocks: Float32Array[];
  host?: HostVoice;
  poller?: ReturnType<typeof setInterval>;
  polling?: Promise<void>;
  node?: AudioNode;
  source?: MediaStreamAudioSourceNode;
  capTimer?: ReturnType<typeof setTimeout>;
  firstBlock?: () => void;
  closed?: boolean;
  ending?: Promise<void>;
}

export class Recorder {
  private state: "new" | "starting" | "running" | "done" = "new";
  private cap?: Capture;
  private ctl = new AbortController();
  // Called once when the recording ends by itself at MAX_RECORDING_MS (the caller then stops it
  // for its transcript, as if the user had).
  onLimit?: () => void;

  constructor(private readonly o: RecorderOptions) {}

  async start(): Promise<void> {
    if (this.state !== "new") return;
    if (!this.o.apiBaseUrl.trim()) throw new SpeechError("未配置转写接口地址(设置 → 语音)");
    this.state = "starting";
    try {
      const host = hostVoice();
      const cap = host ? await this.startHost(host) : await this.startBrowser();
      this.cap = cap;
      if (this.ctl.signal.aborted) await this.endCapture(cap, true);
      else this.state = "running";
    } catch (e) {
      this.state = "done";
      throw e;
    }
  }

  private async startHost(host: HostVoice): Promise<Capture> {
    let answer: unknown;
    try {
      answer = await host.start();
    } catch {
      answer = undefined;
    }
    if (answer !== "ok") {
      if (answer === "PERMISSION") throw new SpeechError("已弹出麦克风权限申请,授权后请再按一次话筒");
      if (typeof answer === "string" && answer) throw new Error(answer);
      throw new SpeechError("宿主录音启动失败");
    }
    const rate = (await host.sampleRate().catch(() => 0)) || 16000;
    const cap: Capture = { rate, blocks: [], host, polling: Promise.resolve() };
    // Polls are chained so their samples stay in order however slow the bridge answers.
    cap.poller = setInterval(() => {
      cap.polling = cap.polling!.then(async () => {
        if (cap.closed) return;
        const b64 = await host.poll().catch(() => undefined);
        if (b64 && !cap.closed) cap.blocks.push(pcm16ToFloats(b64));
      });
    }, HOST_POLL_MS);
    cap.capTimer = setTimeout(() => this.reachLimit(cap), MAX_RECORDING_MS);
    return cap;
  }

  private reachLimit(cap: Capture): void {
    void this.endCapture(cap);
    this.onLimit?.();
  }

  private async startBrowser(): Promise<Capture> {
    if (!browserCanRecord()) throw new SpeechError("当前环境不支持录音(需要 HTTPS 页面与麦克风)");
    const stream = await takeMicrophone();
    const ctx = await recordingContext();
    const cap: Capture = { rate: ctx.sampleRate, blocks: [] };
    const first = new Promise<void>((resolve) => {
      cap.firstBlock = resolve;
      setTimeout(resolve, FIRST_BLOCK_MS);
    });
    const take = (block: Float32Array) => {
      if (cap.closed) return;
      cap.blocks.push(block);
      cap.firstBlock?.();
    };
    if (await loadWorklet(ctx)) {
      const node = new AudioWorkletNode(ctx, "tavlo-rec");
      node.port.onmessage = (e: MessageEvent<Float32Array>) => take(e.data);
      cap.node = node;
    } else {
      const node = ctx.createScriptProcessor(BLOCK, 1, 1);
      node.onaudioprocess = (e) => take(e.inputBuffer.getChannelData(0).slice());
      cap.node = node;
    }
    cap.source = ctx.createMediaStreamSource(stream);
    cap.source.connect(cap.node);
    cap.node.connect(ctx.destination);
    await first;
    cap.capTimer = setTimeout(() => this.reachLimit(cap), MAX_RECORDING_MS);
    return cap;
  }

  // Stops capturing (once: a later call waits for the first, so the limit's end and the caller's
  // stop never both ask the host for its last samples); the host capture hands back its remaining
  // samples unless cancelled.
  private endCapture(cap: Capture, cancel = false): Promise<void> {
    cap.ending ??= this.finishCapture(cap, cancel);
    return cap.ending;
  }

  private async finishCapture(cap: Capture, cancel: boolean): Promise<void> {
    if (cap.closed) return;
    if (cap.poller) clearInterval(cap.poller);
    if (cap.capTimer) clearTimeout(cap.capTimer);
    if (cap.host) {
      await cap.polling;
      cap.closed = true;
      if (cancel) {
        await cap.host.cancel().catch(() => {});
      } else {
        const rest = await cap.host.stop().catch(() => undefined);
        if (rest) cap.blocks.push(pcm16ToFloats(rest));
      }
      return;
    }
    cap.closed = true;
    if (cap.node) {
      (cap.node as AudioWorkletNode).port?.close?.();
      if ("onaudioprocess" in cap.node) (cap.node as ScriptProcessorNode).onaudioprocess = null;
      cap.node.disconnect();
    }
    cap.source?.disconnect();
    keepMicrophone();
  }

  // The transcript of the recording.
  async stop(): Promise<string> {
    if (this.state === "new" || !this.cap) throw new SpeechError("尚未开始录音");
    if (this.state === "done") return "";
    this.state = "done";
    const cap = this.cap;
    await this.endCapture(cap);
    if (this.ctl.signal.aborted) return "";
    if (cap.blocks.every((b) => b.length === 0)) throw new SpeechError("录音时长过短,未采集到音频");
    let samples: Float32Array;
    try {
      samples = await resampleTo16k(cap.blocks, cap.rate);
    } catch {
      throw new SpeechError("录音处理失败,请重试");
    }
    return transcribeWav(encodeWav(samples), this.o, this.ctl.signal);
  }

  // Stops capturing and throws the recording away (also an upload under way).
  async abort(): Promise<string> {
    this.ctl.abort();
    const cap = this.cap;
    this.state = "done";
    if (cap) await this.endCapture(cap, true);
    return "";
  }
}

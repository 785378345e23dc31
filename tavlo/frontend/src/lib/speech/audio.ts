// Sample handling of the speech side: 16-bit little-endian PCM in base64 to floats and back, the
// 16 kHz mono resampling through an offline audio context, and the 44-byte WAV file.

export const TARGET_RATE = 16000;

export function base64OfBytes(bytes: Uint8Array): string {
  let bin = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) bin += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(bin);
}

// Throws on text that is not base64.
export function bytesOfBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Base64 of 16-bit little-endian samples → floats (sample ÷ 32768). A trailing odd byte is dropped.
export function pcm16ToFloats(b64: string): Float32Array {
  const bytes = bytesOfBase64(b64);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = new Float32Array(bytes.length >> 1);
  for (let i = 0; i < out.length; i++) out[i] = view.getInt16(i * 2, true) / 32768;
  return out;
}

export function joinBlocks(blocks: Float32Array[]): Float32Array {
  const out = new Float32Array(blocks.reduce((n, b) => n + b.length, 0));
  let at = 0;
  for (const b of blocks) {
    out.set(b, at);
    at += b.length;
  }
  return out;
}

// The 44-byte RIFF header and the samples, clamped, as 16-bit little-endian integers at 16 kHz mono.
export function encodeWav(samples: Float32Array): Uint8Array {
  const data = samples.length * 2;
  const out = new Uint8Array(44 + data);
  const v = new DataView(out.buffer);
  const ascii = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) out[at + i] = s.charCodeAt(i);
  };
  ascii(0, "RIFF");
  v.setUint32(4, 36 + data, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, TARGET_RATE, true);
  v.setUint32(28, TARGET_RATE * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  ascii(36, "data");
  v.setUint32(40, data, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    v.setInt16(44 + i * 2, s < 0 ? s * 32768 : s * 32767, true);
  }
  return out;
}

type OfflineCtor = new (channels: number, length: number, rate: number) => OfflineAudioContext;

// The blocks at `rate` as 16 kHz mono; rendered through an offline audio context unless already there.
export async function resampleTo16k(blocks: Float32Array[], rate: number): Promise<Float32Array> {
  const joined = joinBlocks(blocks);
  if (rate === TARGET_RATE) return joined;
  const g = globalThis as { OfflineAudioContext?: OfflineCtor; webkitOfflineAudioContext?: OfflineCtor };
  const Offline = g.OfflineAudioContext ?? g.webkitOfflineAudioContext;
  if (!Offline) throw new Error("no OfflineAudioContext");
  const length = Math.max(1, Math.ceil((joined.length / rate) * TARGET_RATE));
  const ctx = new Offline(1, length, TARGET_RATE);
  const buf = ctx.createBuffer(1, joined.length, rate);
  buf.getChannelData(0).set(joined);
  const src = ctx.createBufferSource();
  src.buffer = buf;
  src.connect(ctx.destination);
  src.start(0);
  const rendered = await ctx.startRendering();
  return rendered.getChannelData(0).slice();
}

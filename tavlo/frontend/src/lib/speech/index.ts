// The speech side of the web interface: the speech service and relay, the recorder of voice input
// and reading aloud, with the settings-derived options the composer and the chat view use.
import type { SpeechSettings } from "../settings/speech";
import { relayBase } from "../../host/bridge";
import { canRecord, type RecorderOptions } from "./recorder";
import type { SpeakOptions } from "./reader";

export * from "./service";
export * from "./audio";
export * from "./recorder";
export * from "./reader";

// Voice input: enabled, a transcription address, and a way to record.
export function voiceInputOffered(s: SpeechSettings): boolean {
  return s.enabled && s.apiBaseUrl.trim() !== "" && canRecord();
}

// Voice output: enabled and either address set.
export function voiceOutputOffered(s: SpeechSettings): boolean {
  return s.tts.enabled && (s.tts.apiBaseUrl.trim() !== "" || s.apiBaseUrl.trim() !== "");
}

export function recorderOptions(s: SpeechSettings): RecorderOptions {
  return { apiBaseUrl: s.apiBaseUrl, apiKey: s.apiKey, apiModel: s.apiModel || "whisper-1", language: s.language, relayBase: relayBase() };
}

// The synthesis service falls back to the transcription one's address and key.
export function readOptions(s: SpeechSettings): SpeakOptions {
  return {
    apiBaseUrl: s.tts.apiBaseUrl.trim() ? s.tts.apiBaseUrl : s.apiBaseUrl,
    apiKey: s.tts.apiKey || s.apiKey,
    apiModel: s.tts.apiModel,
    voice: s.tts.voice,
    speed: s.tts.speed,
    relayBase: relayBase(),
  };
}

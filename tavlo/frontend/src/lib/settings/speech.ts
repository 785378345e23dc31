// Speech settings as kept in browser storage, and the hotkey grammar of voice input: an optional
// run of "mod+" / "ctrl+" / "cmd+" (the platform modifier), "shift+", "alt+", then one character.

export const SPEECH_KEY = "tavlo-speech-v1";
export const DEFAULT_HOTKEY = "mod+shift+m";

export interface TtsSettings {
  enabled: boolean;
  apiBaseUrl: string;
  apiKey: string;
  apiModel: string;
  voice: string;
  speed: number;
  autoSpeak: boolean;
}

export interface SpeechSettings {
  enabled: boolean;
  language: string;
  apiBaseUrl: string;
  apiKey: string;
  apiModel: string;
  hotkey: string;
  autoSend: boolean;
  tts: TtsSettings;
}

export interface Hotkey {
  mod: boolean;
  shift: boolean;
  alt: boolean;
  key: string;
}

export function parseHotkey(text: string): Hotkey | undefined {
  const hk: Hotkey = { mod: false, shift: false, alt: false, key: "" };
  let rest = text;
  for (;;) {
    const m = /^(mod|ctrl|cmd|shift|alt)\+/i.exec(rest);
    // "+" alone (or "shift++") is the key itself, not a prefix.
    if (!m || rest.length === m[0].length) break;
    const p = m[1].toLowerCase();
    if (p === "shift") hk.shift = true;
    else if (p === "alt") hk.alt = true;
    else hk.mod = true;
    rest = rest.slice(m[0].length);
  }
  const chars = [...rest];
  if (chars.length !== 1 || /\s/.test(chars[0])) return undefined;
  hk.key = chars[0].toLowerCase();
  return hk;
}

const PUNCT_CODES: Record<string, string> = {
  "`": "Backquote",
  "-": "Minus",
  "=": "Equal",
  "[": "BracketLeft",
  "]": "BracketRight",
  "\\": "Backslash",
  ";": "Semicolon",
  "'": "Quote",
  ",": "Comma",
  ".": "Period",
  "/": "Slash",
};

// The physical key code of a character, or nothing.
export function keyCodeOf(ch: string): string | undefined {
  if (/^[a-z]$/i.test(ch)) return "Key" + ch.toUpperCase();
  if (/^[0-9]$/.test(ch)) return "Digit" + ch;
  return PUNCT_CODES[ch];
}

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function matchHotkey(hk: Hotkey, e: KeyLike): boolean {
  if ((e.metaKey || e.ctrlKey) !== hk.mod || e.shiftKey !== hk.shift || e.altKey !== hk.alt) return false;
  if (e.key.toLowerCase() === hk.key) return true;
  // Without modifiers the physical key counts too, so another keyboard layout still reaches it.
  return !hk.mod && !hk.shift && !hk.alt && !!e.code && e.code === keyCodeOf(hk.key);
}

export function hotkeyDisplay(text: string): string {
  const hk = parseHotkey(text);
  if (!hk) return "";
  const parts: string[] = [];
  if (hk.mod) parts.push("Ctrl/⌘");
  if (hk.shift) parts.push("Shift");
  if (hk.alt) parts.push("Alt");
  parts.push(hk.key.toUpperCase());
  return parts.join("+");
}

const text = (v: unknown) => (typeof v === "string" ? v : "");
const nonEmpty = (v: unknown, dflt: string) => (typeof v === "string" && v !== "" ? v : dflt);

export function readSpeech(raw: unknown): SpeechSettings {
  const r = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  const t = r.tts && typeof r.tts === "object" ? (r.tts as Record<string, unknown>) : {};
  const language = text(r.language) === "zh-CN" ? "zh" : nonEmpty(r.language, "zh");
  const hotkey = r.hotkey === "" ? "" : typeof r.hotkey === "string" && parseHotkey(r.hotkey) ? r.hotkey : DEFAULT_HOTKEY;
  const speed = typeof t.speed === "number" && t.speed >= 0.25 && t.speed <= 4 ? t.speed : 1;
  return {
    enabled: r.enabled === true,
    language,
    apiBaseUrl: text(r.apiBaseUrl),
    apiKey: text(r.apiKey),
    apiModel: nonEmpty(r.apiModel, "whisper-1"),
    hotkey,
    autoSend: r.autoSend === true,
    tts: {
      enabled: t.enabled === true,
      apiBaseUrl: text(t.apiBaseUrl),
      apiKey: text(t.apiKey),
      apiModel: nonEmpty(t.apiModel, "tts-1"),
      voice: nonEmpty(t.voice, "alloy"),
      speed,
      autoSpeak: t.autoSpeak === true,
    },
  };
}

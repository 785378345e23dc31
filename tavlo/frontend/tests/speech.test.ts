import { test } from "node:test";
import assert from "node:assert/strict";
import { hotkeyDisplay, matchHotkey, parseHotkey, readSpeech, type KeyLike } from "../src/lib/settings/speech";

test("speech read back", () => {
  const d = readSpeech(undefined);
  assert.deepEqual([d.enabled, d.language, d.apiModel, d.hotkey, d.tts.voice, d.tts.speed, d.tts.apiModel], [false, "zh", "whisper-1", "mod+shift+m", "alloy", 1, "tts-1"]);
  const cases: Array<[Record<string, unknown>, (s: ReturnType<typeof readSpeech>) => unknown, unknown]> = [
    [{ language: "zh-CN" }, (s) => s.language, "zh"],
    [{ language: "en" }, (s) => s.language, "en"],
    [{ language: 3 }, (s) => s.language, "zh"],
    [{ hotkey: "mod+shift+mm" }, (s) => s.hotkey, "mod+shift+m"],
    [{ hotkey: "" }, (s) => s.hotkey, ""],
    [{ hotkey: "`" }, (s) => s.hotkey, "`"],
    [{ enabled: "yes", autoSend: true }, (s) => [s.enabled, s.autoSend], [false, true]],
    [{ tts: { speed: 9 } }, (s) => s.tts.speed, 1],
    [{ tts: { speed: 0.25, voice: "" } }, (s) => [s.tts.speed, s.tts.voice], [0.25, "alloy"]],
    [{ apiModel: "" }, (s) => s.apiModel, "whisper-1"],
  ];
  for (const [raw, pick, want] of cases) assert.deepEqual(pick(readSpeech(raw)), want, JSON.stringify(raw));
});

const key = (k: string, extra: Partial<KeyLike> = {}): KeyLike => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...extra });

test("hotkeys: parsing, matching, display", () => {
  assert.deepEqual(parseHotkey("mod+shift+m"), { mod: true, shift: true, alt: false, key: "m" });
  assert.deepEqual(parseHotkey("Shift+CMD+K"), { mod: true, shift: true, alt: false, key: "k" });
  assert.deepEqual(parseHotkey("ctrl++"), { mod: true, shift: false, alt: false, key: "+" });
  for (const bad of ["", "mod+", "mod+ ", "ab", "mod+shift+mm", "hyper+a"]) assert.equal(parseHotkey(bad), undefined, bad);

  const hk = parseHotkey("mod+shift+m")!;
  assert.equal(matchHotkey(hk, key("M", { ctrlKey: true, shiftKey: true })), true);
  assert.equal(matchHotkey(hk, key("m", { metaKey: true, shiftKey: true })), true);
  assert.equal(matchHotkey(hk, key("m", { ctrlKey: true })), false);
  assert.equal(matchHotkey(hk, key("µ", { ctrlKey: true, shiftKey: true, code: "KeyM" })), false, "with modifiers: key value only");

  const tick = parseHotkey("`")!;
  assert.equal(matchHotkey(tick, key("`")), true);
  assert.equal(matchHotkey(tick, key("ö", { code: "Backquote" })), true, "another layout, same physical key");
  assert.equal(matchHotkey(tick, key("ö", { code: "Backquote", shiftKey: true })), false);
  assert.equal(matchHotkey(parseHotkey("5")!, key("(", { code: "Digit5" })), true);

  assert.equal(hotkeyDisplay("mod+shift+m"), "Ctrl/⌘+Shift+M");
  assert.equal(hotkeyDisplay("alt+/"), "Alt+/");
  assert.equal(hotkeyDisplay("`"), "`");
  assert.equal(hotkeyDisplay("nonsense"), "");
});

test("the recording limit ends the capture by itself, once, and tells the caller", async () => {
  const { Recorder, MAX_RECORDING_MS } = await import("../src/lib/speech/recorder");
  const { mock } = await import("node:test");
  const calls: string[] = [];
  const g = globalThis as { tavloHostVoice?: unknown };
  g.tavloHostVoice = {
    start: async () => (calls.push("start"), "ok"),
    sampleRate: async () => 16000,
    poll: async () => "",
    stop: async () => (calls.push("stop"), ""),
    cancel: async () => (calls.push("cancel"), true),
  };
  mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  try {
    const rec = new Recorder({ apiBaseUrl: "http://127.0.0.1:9/v1", apiKey: "", apiModel: "whisper-1" });
    let limits = 0;
    rec.onLimit = () => limits++;
    await rec.start();
    mock.timers.tick(MAX_RECORDING_MS - 1);
    assert.equal(limits, 0);
    mock.timers.tick(1);
    assert.equal(limits, 1, "the caller hears of the limit");
    for (let i = 0; i < 5; i++) await Promise.resolve();
    // The caller's own end after the limit asks the host nothing more.
    await rec.abort();
    assert.deepEqual(calls, ["start", "stop"]);
  } finally {
    mock.timers.reset();
    delete g.tavloHostVoice;
  }
});

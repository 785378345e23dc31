// The shell's and session views' pure helpers: layout parsing, relative times and short dates, the
// two-click confirmation, the interface gate of the host settings, and the views' formats.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { parseLayout } from "../src/lib/shell/layout";
import { relTime, shortDate } from "../src/lib/shell/relative-time";
import { TwoClickConfirm, CONFIRM_MS } from "../src/lib/shell/confirm";
import { hostSetting, hostTakes, setHostSetting, subscribeHostSettings } from "../src/lib/shell/host-settings";
import { callDuration, clockTime, consoleFilter, folderName, tokenCount } from "../src/lib/sessions/format";
import { setMessageTable } from "../src/lib/i18n";

test("layout: flags on unless false, console and bottom alike, a non-zero width", () => {
  const cases: Array<[string, ReturnType<typeof parseLayout>]> = [
    ["", {}],
    ["sidebar=true,console=1,sessions=false,leftWidth=300", { sidebar: true, bottom: true, sessions: false, leftWidth: 300 }],
    [" bottom = false , sidebar=0 ", { bottom: false, sidebar: true }],
    ["leftWidth=0,leftWidth=abc", {}],
    ["sidebar,junk=1,=2", {}],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseLayout(text), want, text);
});

test("relative time: just now, minutes, hours, days, then the short date", () => {
  const now = new Date(2026, 11, 15, 14, 30, 0).getTime();
  const cases: Array<[number | string | undefined, string]> = [
    [now - 59_000, "刚刚"],
    [now + 5000, "刚刚"],
    [now - 60_000, "1分钟"],
    [now - 59 * 60_000, "59分钟"],
    [now - 3 * 3600_000, "3小时"],
    [now - 29 * 86400_000, "29天"],
    [new Date(2026, 9, 2, 8, 5).getTime(), "10/2 08:05"],
    [new Date(2025, 0, 9, 8, 5).getTime(), "2025/1/9"],
    [new Date(now - 3 * 60_000).toISOString(), "3分钟"],
    ["not a date", ""],
    [undefined, ""],
  ];
  for (const [when, want] of cases) assert.equal(relTime("default", when, now), want, String(when));
  assert.equal(shortDate(new Date(2026, 11, 15, 9, 7).getTime(), now), "09:07");
  setMessageTable("en", { locale: "en", entries: { "{n}分钟": "{n} min" } });
  assert.equal(relTime("en", now - 120_000, now), "2 min");
  setMessageTable("en", null);
});

test("two-click confirmation: arms for 3 s, a second click confirms, another key replaces", () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    let changes = 0;
    const ran: string[] = [];
    const c = new TwoClickConfirm(() => changes++);
    assert.equal(c.click("a", () => ran.push("a")), false);
    assert.equal(c.isArmed("a"), true);
    assert.equal(c.click("b", () => ran.push("b")), false);
    assert.equal(c.isArmed("a"), false);
    assert.equal(c.click("a", () => ran.push("a")), false);
    assert.equal(c.click("a", () => ran.push("a")), true);
    assert.deepEqual(ran, ["a"]);
    assert.equal(c.armed, "");
    c.click("c", () => ran.push("c"));
    mock.timers.tick(CONFIRM_MS - 1);
    assert.equal(c.isArmed("c"), true);
    mock.timers.tick(1);
    assert.equal(c.isArmed("c"), false);
    assert.equal(c.click("c", () => ran.push("c")), false);
    c.dispose();
    mock.timers.tick(CONFIRM_MS);
    assert.deepEqual(ran, ["a"]);
    assert.ok(changes >= 5);
  } finally {
    mock.timers.reset();
  }
});

test("host settings: per scope, removal by nothing, notifying keys only, the gate takes exactly true", () => {
  const seen: string[] = [];
  const off = subscribeHostSettings((scope, key) => seen.push(`${scope}:${key}`));
  setHostSetting("s1", "statusPop", false);
  setHostSetting("s1", "uiEvents", (a) => a.type === "nav");
  setHostSetting("s2", "uiEvents", () => 1 as unknown as boolean);
  assert.equal(hostSetting("s1", "statusPop"), false);
  assert.equal(hostSetting("s2", "statusPop"), undefined);
  assert.deepEqual(seen, ["s1:statusPop"]);
  assert.equal(hostTakes("s1", { type: "nav", id: "settings" }), true);
  assert.equal(hostTakes("s1", { type: "sidebar", on: true }), false);
  assert.equal(hostTakes("s2", { type: "nav", id: "x" }), false);
  assert.equal(hostTakes("s3", { type: "nav", id: "x" }), false);
  setHostSetting("s1", "statusPop", undefined);
  setHostSetting("s1", "uiEvents", null);
  assert.equal(hostSetting("s1", "statusPop"), undefined);
  assert.equal(hostTakes("s1", { type: "nav", id: "settings" }), false);
  off();
  setHostSetting("s1", "user", { name: "x" });
  assert.deepEqual(seen, ["s1:statusPop", "s1:statusPop"]);
});

test("session view formats: folder names, token counts in 万, call durations, console filters, clock times", () => {
  const folders: Array<[string, string]> = [
    ["/home/u/proj-a", "proj-a"],
    ["/home/u/proj-b/", "proj-b"],
    ["C:\\work\\app\\", "app"],
    ["/", "/"],
  ];
  for (const [p, want] of folders) assert.equal(folderName(p), want, p);
  const counts: Array<[number | undefined, string]> = [
    [undefined, "0"],
    [0, "0"],
    [9999, "9999"],
    [10000, "1万"],
    [12345, "1.2万"],
    [1_250_000, "125万"],
  ];
  for (const [n, want] of counts) assert.equal(tokenCount(n), want, String(n));
  const durations: Array<[number, string]> = [
    [0, "0ms"],
    [340, "340ms"],
    [999.6, "999ms"],
    [1000, "1.0s"],
    [2500, "2.5s"],
    [59_949, "59.9s"],
    [60_000, "1m0s"],
    [185_000, "3m5s"],
  ];
  for (const [ms, want] of durations) assert.equal(callDuration(ms), want, String(ms));
  const lines = (["info", "event", "warn", "error", "event"] as const).map((level, i) => ({ ts: i, level, text: String(i) }));
  assert.deepEqual(consoleFilter(lines, "all").map((l) => l.text), ["0", "1", "2", "3", "4"]);
  assert.deepEqual(consoleFilter(lines, "events").map((l) => l.text), ["1", "4"]);
  assert.deepEqual(consoleFilter(lines, "problems").map((l) => l.text), ["2", "3"]);
  assert.equal(clockTime(new Date(2026, 0, 2, 3, 4, 5).getTime()), "03:04:05");
});

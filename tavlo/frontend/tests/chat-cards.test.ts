import { test } from "node:test";
import assert from "node:assert/strict";
import {
  argText,
  clickPoint,
  clickSpot,
  cut,
  editLineCounts,
  shotOrigin,
  toolDetail,
  toolDuration,
  toolLabel,
  toolSubject,
  toolSummary,
} from "../src/lib/chat/tool-text";
import { registry } from "../src/lib/shell/registry";
import { setMessageTable } from "../src/lib/i18n";

test("tool labels: metadata, fixed table, derived browser_/computer_ names, fallbacks", () => {
  const cases: Array<[string, string]> = [
    ["bash", "终端"],
    ["read_image", "读取图片"],
    ["browser_take_screenshot", "浏览器·截图"],
    ["computer_get_app_state", "电脑·应用状态"],
    ["browser_double_click", "浏览器·双击点击"],
    ["computer_frobnicate_window", "电脑·frobnicatewindow"],
    ["computer_zoom_screen", "电脑·zoom屏幕"],
    ["browser", "浏览器·操作"],
    ["browser_take", "浏览器·操作"],
    ["browser_wait_for_text", "浏览器·等待文本"],
    ["my_tool", "my_tool"],
    ["tavlo_browser_navigate", "面板浏览器·打开网页"],
    ["tavlo_ui_do", "界面·操作"],
    ["", "工具"],
  ];
  for (const [name, want] of cases) assert.equal(toolLabel(name), want, name);
  registry.chat.addToolMeta({ name: /^browser_dbl/, label: "双击网页" });
  registry.chat.addToolMeta({ name: "bash", label: "命令行" });
  try {
    assert.equal(toolLabel("browser_dbl_x"), "双击网页");
    assert.equal(toolLabel("bash"), "命令行");
  } finally {
    registry.chat.removeToolMeta(/^browser_dbl/);
    registry.chat.removeToolMeta("bash");
  }
  setMessageTable("en", { locale: "en", entries: { "浏览器·": "Browser: ", 点击: "click", 终端: "Shell" } });
  assert.equal(toolLabel("browser_click_more", "en"), "Browser: clickmore");
  assert.equal(toolLabel("bash", "en"), "Shell");
  setMessageTable("en", null);
});

test("argText: parsed objects, and unfinished JSON still streaming", () => {
  const cases: Array<[string, string, string | undefined]> = [
    ['{"file_path": "/a/b.txt", "n": 3}', "file_path", "/a/b.txt"],
    ['{"n": 3}', "n", undefined],
    ["[1,2]", "file_path", undefined],
    ['{"file_path": "/src/ma', "file_path", "/src/ma"],
    ['{"content": "x", "file_path" :  "/tmp/é', "file_path", "/tmp/é"],
    ['{"command": "echo \\"hi\\"\\n\\tdone\\u4e2d\\/\\q', "command", 'echo "hi"\n\tdone中/q'],
    ['{"command": "abc\\u4e', "command", "abc"],
    ['{"command": "abc\\', "command", "abc"],
    ['{"other": 1, "command": "ls"} trailing', "command", "ls"],
    ['{"commandx": "no"', "command", undefined],
    ["", "command", undefined],
  ];
  for (const [text, key, want] of cases) assert.equal(argText(text, key), want, text);
});

test("cut folds white space and adds an ellipsis past the length", () => {
  assert.equal(cut("  a \n\t b  ", 10), "a b");
  assert.equal(cut("abcdef", 3), "abc…");
  assert.equal(cut("abc", 3), "abc");
});

test("subjects, details and summaries from the key table", () => {
  assert.deepEqual(toolSubject("write", '{"file_path": "/w/src/main.ts", "content": "x"}'), { text: "main.ts", path: "/w/src/main.ts" });
  assert.deepEqual(toolSubject("write", '{"file_path": "/w/src/ma'), { text: "ma", path: "/w/src/ma" }, "a streaming write shows its file");
  assert.deepEqual(toolSubject("read", '{"path": "notes.md"}'), { text: "notes.md", path: "notes.md" });
  assert.deepEqual(toolSubject("grep", '{"query": "TODO"}'), { text: "TODO" });
  assert.equal(toolSubject("web_search", '{"query": "x"}'), undefined, "not a line tool");
  assert.equal(toolSubject("todo_write", "{}"), undefined);

  assert.equal(toolDetail("bash", '{"command": "ls -la", "timeout": 3}'), "ls -la");
  assert.equal(toolDetail("web_search", '{"queries": ["a", "b"]}'), "a\nb");
  assert.equal(toolDetail("skill", '{"name": null}'), "");
  assert.equal(toolDetail("todo_write", '{"todos": [1], "merge": true, "note": "n"}'), 'todos: [1]\nmerge: true\nnote: n');
  assert.equal(toolDetail("bash", '{"command": "make -j'), "make -j");
  assert.equal(toolDetail("whatever", "  raw args  "), "raw args");

  assert.equal(toolSummary("bash", "not json at all"), "not json at all");
  assert.equal(toolSummary("bash", "x".repeat(90)), "x".repeat(80) + "…");
  assert.equal(toolSummary("web_search", '{"queries": ["a b", "c"]}'), "a b c");
  assert.equal(toolSummary("grep", '{"pattern": "", "query": "q"}'), "q");
  assert.equal(toolSummary("bash", '{"timeout": 3}'), "");
  assert.equal(toolSummary("deploy", '{"target": "prod", "n": 1}'), "prod");
  assert.equal(toolSummary("deploy", '{"n": 1}'), '{"n":1}');
  assert.equal(toolSummary("deploy", JSON.stringify({ t: "y".repeat(120) })), "y".repeat(100) + "…");
});

test("edit line counts, multiplied by the replacements the output reports", () => {
  const edit = JSON.stringify({ file_path: "a", old_string: "a\nb\n", new_string: "x\ny\nz" });
  const cases: Array<[string, string, string, { added: number; removed: number }]> = [
    ["write", JSON.stringify({ file_path: "a", content: "1\n2\n3\n" }), "", { added: 3, removed: 0 }],
    ["write", JSON.stringify({ file_path: "a", content: "" }), "", { added: 0, removed: 0 }],
    ["edit", edit, "ok", { added: 3, removed: 2 }],
    ["edit", edit, "Applied 3 replacements in a", { added: 9, removed: 6 }],
    ["edit", edit, "1 replacement", { added: 3, removed: 2 }],
    ["edit", edit, "0 replacements", { added: 3, removed: 2 }],
    ["bash", edit, "3 replacements", { added: 0, removed: 0 }],
  ];
  for (const [name, args, output, want] of cases) assert.deepEqual(editLineCounts(name, args, output), want, `${name} ${output}`);
});

test("tool durations", () => {
  const cases: Array<[number | undefined, string]> = [
    [undefined, ""],
    [-5, ""],
    [0, "0.0秒"],
    [400, "0.4秒"],
    [1000, "1秒"],
    [2350, "2.4秒"],
    [12_700, "12秒"],
    [65_000, "1分5秒"],
    [120_000, "2分"],
    [119_600, "2分"],
    [3_725_000, "62分5秒"],
  ];
  for (const [ms, want] of cases) assert.equal(toolDuration(ms), want, String(ms));
});

test("click positions on the context screenshot", () => {
  assert.deepEqual(clickPoint('{"x": 10, "y": 20}'), { x: 10, y: 20 });
  assert.deepEqual(clickPoint('{"a": {"x": 1, "y": 2}, "b": {"type": "coordinate", "x": 30, "y": 40}}'), { x: 30, y: 40 });
  assert.deepEqual(clickPoint('{"x": 1.5, "y": 2}'), undefined);
  assert.equal(clickPoint("{"), undefined);
  const o = shotOrigin("截图完成 全局坐标 x=100..1380, y=50..850 scale=2");
  assert.deepEqual(o, { ox: 100, oy: 50, scale: 2 });
  assert.deepEqual(shotOrigin("nothing"), { ox: 0, oy: 0, scale: 1 });
  assert.deepEqual(clickSpot({ x: 740, y: 450 }, o, 2560, 1600), { left: "50.00%", top: "50.00%" });
  assert.deepEqual(clickSpot({ x: 1, y: 2 }, shotOrigin(""), 3, 3), { left: "33.33%", top: "66.67%" });
});

import { test } from "node:test";
import assert from "node:assert/strict";
import {
  normaliseModelName,
  providerGroups,
  reasoningDuration,
  shortModel,
  skillFolderName,
  splitAnswer,
  tickGap,
  tickOffsets,
  tickWidth,
} from "../src/lib/chat/view-text";
import { answerLine, askAnswers, choicesOnly, choose, emptyAskState, readyToSubmit, toggleCustom } from "../src/lib/chat-ui/ask-logic";
import { setModelResolver } from "../src/lib/chat/host";
import type { Question } from "../src/lib/chat/items";

test("answers split at complete task blocks, then skill blocks; an unclosed block hides the rest", () => {
  const cases: Array<[string, unknown]> = [
    ["plain **md**", [{ type: "text", text: "plain **md**" }]],
    [
      'before <tavlo-task name=" 日报 ">\n  汇总今天的提交\n</tavlo-task> after',
      [
        { type: "text", text: "before " },
        { type: "task", name: "日报", content: "汇总今天的提交" },
        { type: "text", text: " after" },
      ],
    ],
    ["<tavlo-task>x</tavlo-task>", [{ type: "task", name: "", content: "x" }]],
    ["intro <tavlo-task name=\"a\">still streaming", [{ type: "text", text: "intro " }]],
    [
      '<tavlo-task name="a">one</tavlo-task> mid <tavlo-task name="b">two',
      [
        { type: "task", name: "a", content: "one" },
        { type: "text", text: " mid " },
      ],
    ],
    [
      'a <tavlo-skill name="s">body</tavlo-skill> b <tavlo-task name="t">do</tavlo-task> c <tavlo-skill name="u">open',
      [
        { type: "text", text: "a " },
        { type: "skill", name: "s", content: "body" },
        { type: "text", text: " b " },
        { type: "task", name: "t", content: "do" },
        { type: "text", text: " c " },
      ],
    ],
  ];
  for (const [text, want] of cases) assert.deepEqual(splitAnswer(text), want, text);
});

test("navigation ticks: 7 px apart up to 40 messages, then max(3, floor(360/n))", () => {
  const cases: Array<[number, number]> = [
    [1, 7],
    [40, 7],
    [41, 8],
    [60, 6],
    [100, 3],
    [500, 3],
  ];
  for (const [n, gap] of cases) assert.equal(tickGap(n), gap, String(n));
  const offs = tickOffsets(100);
  assert.equal(offs.length, 100);
  for (let i = 1; i < offs.length; i++) assert.equal(offs[i] - offs[i - 1], 3);
  assert.equal(offs[0] + offs[99], 0, "centred");
  assert.deepEqual([0, 1, 2, 3, undefined].map(tickWidth), [32, 22, 17, 12, 12]);
});

test("reasoning durations", () => {
  const cases: Array<[number, string]> = [
    [0, "0ms"],
    [849.6, "850ms"],
    [1000, "1.0s"],
    [12_340, "12.3s"],
    [65_000, "1m5s"],
    [120_000, "2m0s"],
    // rounded before the split: never "1m60s", "60.0s" or "1000ms"
    [119_500, "2m0s"],
    [119_400, "1m59s"],
    [59_960, "1m0s"],
    [59_940, "59.9s"],
    [999.7, "1.0s"],
  ];
  for (const [ms, want] of cases) assert.equal(reasoningDuration(ms), want, String(ms));
});

test("skill folder names", () => {
  const cases: Array<[string, string]> = [
    ["Weekly Report", "weekly-report"],
    ["  --Git 提交 摘要!!--  ", "git-提交-摘要"],
    ["a__b..c", "a-b-c"],
    ["Ünïcode", "n-code"],
    ["???", ""],
  ];
  for (const [name, want] of cases) assert.equal(skillFolderName(name), want, name);
});

test("provider lists for the pickers, with the current model added when no provider lists it", () => {
  const providers = [{ name: "fake", models: ["m", "n"] }, { name: "other" }];
  assert.deepEqual(providerGroups(providers, "fake/m", "当前模型"), [
    { name: "fake", models: ["fake/m", "fake/n"] },
    { name: "other", models: [] },
  ]);
  assert.deepEqual(providerGroups(providers, "x/y", "当前模型").at(-1), { name: "当前模型", models: ["x/y"] });
  setModelResolver((bare) => (bare === "n" ? "fake/n" : undefined));
  try {
    assert.equal(normaliseModelName("n", providers), "fake/n");
    assert.equal(normaliseModelName("zzz", providers), "zzz");
    assert.equal(providerGroups(providers, "n", "当前模型").length, 2, "a completed name listed by a provider adds nothing");
  } finally {
    setModelResolver(undefined);
  }
  assert.equal(shortModel("fake/m"), "m");
  assert.equal(shortModel("m"), "m");
});

const single: Question = { id: "color", question: "哪种颜色?", options: [{ label: "红" }, { label: "蓝" }] };
const multi: Question = { id: "tags", question: "标签", multi_select: true, options: [{ label: "a" }, { label: "b" }] };
const free: Question = { id: "why", question: "为什么?" };

test("question forms: automatic submission, custom answers and the answers sent", () => {
  let s = choose(emptyAskState(), single, "蓝");
  assert.ok(readyToSubmit([single], s), "one single-choice question submits on the first click");
  assert.deepEqual(askAnswers([single], s), { color: "蓝" });

  s = choose(emptyAskState(), multi, "b");
  assert.ok(readyToSubmit([multi], s), "a multiple-choice question submits with its first choice");
  assert.deepEqual(askAnswers([multi], s), { tags: ["b"] });

  s = choose(emptyAskState(), single, "红");
  assert.ok(!readyToSubmit([single, free], s), "a free-text question waits for the button");
  assert.ok(!choicesOnly([single, free], s));
  s = { ...s, text: { why: "因为" } };
  assert.deepEqual(askAnswers([single, free], s), { color: "红", why: "因为" });

  s = toggleCustom(choose(emptyAskState(), single, "红"), single);
  assert.deepEqual(s.chosen.color, [], "opening the custom area clears a single choice");
  assert.ok(!choicesOnly([single], s));
  s = { ...s, text: { color: "  绿  " } };
  assert.deepEqual(askAnswers([single], s), { color: "绿" });
  s = choose(s, single, "蓝");
  assert.deepEqual(s.customOpen, [], "choosing closes the custom area");
  assert.deepEqual(askAnswers([single], s), { color: "蓝" });

  s = toggleCustom(choose(emptyAskState(), multi, "a"), multi);
  s = { ...s, text: { tags: "c" } };
  assert.deepEqual(askAnswers([multi], s), { tags: ["a", "c"] });
  assert.deepEqual(askAnswers([single], emptyAskState()), { color: "" });

  assert.equal(answerLine({ color: "蓝", tags: ["a", "b"] }), "蓝;a、b");
  assert.equal(answerLine({}), "—");
  assert.equal(answerLine(undefined), "—");
});

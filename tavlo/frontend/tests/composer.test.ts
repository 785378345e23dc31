import { mock, test } from "node:test";
import assert from "node:assert/strict";
import {
  HoldGesture,
  IME_JUNK_CHARS,
  estimateContextWindow,
  formatTokens,
  hintOf,
  insertTranscript,
  llmStats,
  placeholderOf,
  ringOf,
  slashEnter,
  slashMatches,
  tokensInUse,
  usageTipRows,
} from "../src/lib/chat/composer-logic";

test("slash completion: matches grouped in order, Enter completes or sends", () => {
  const names = (text: string) => slashMatches(text).map((c) => c.name);
  assert.deepEqual(names("/"), ["init", "plan", "compact", "goal", "skill", "plugin"]);
  assert.deepEqual(names("/pl"), ["plan", "plugin"]);
  assert.deepEqual(names("/PL"), ["plan", "plugin"]);
  assert.deepEqual(names("/pla"), ["plan"]);
  assert.deepEqual(names("/plan on"), [], "an argument closes the pop-up");
  assert.deepEqual(names("/plan "), []);
  assert.deepEqual(names("/x"), []);
  assert.deepEqual(names("plan"), []);
  const plan = slashMatches("/pla")[0];
  assert.equal(slashEnter("/pla", plan), "complete");
  assert.equal(slashEnter("/plan", plan), "send");
  const hinted = slashMatches("/g")[0];
  assert.deepEqual([hinted.group, hinted.description, hinted.hint], ["基础", "查看/设定会话目标", "目标描述(缺省查看当前 goal)"]);
});

test("context window estimates by model name", () => {
  const cases: Array<[string | undefined, number]> = [
    ["openai/gpt-5-mini", 400000],
    ["gpt-4.1-nano", 1000000],
    ["GPT-4o", 128000],
    ["o3-mini", 200000],
    ["o4", 200000],
    ["o2", 128000],
    ["anthropic/claude-sonnet-4", 200000],
    ["google/gemini-2.5-pro", 1000000],
    ["zhipu/glm-5", 1000000],
    ["glm5-air", 1000000],
    ["glm-4.5-air", 128000],
    ["glm-4.6-flash", 128000],
    ["glm-4.6", 200000],
    ["glm-4-plus", 128000],
    ["deepseek-v4", 1000000],
    ["deepseek4", 1000000],
    ["deepseek-chat", 128000],
    ["qwen3-coder", 262144],
    ["x/kimi-k2", 256000],
    ["moonshot-v1", 256000],
    ["meta/llama-3.1-70b", 128000],
    ["a/b/claude-x", 200000],
    ["fake/m", 128000],
    ["", 128000],
    [undefined, 128000],
  ];
  for (const [model, want] of cases) assert.equal(estimateContextWindow(model), want, String(model));
});

test("context ring levels and tokens in use", () => {
  assert.deepEqual(ringOf(90000, 128000), { ratio: 90000 / 128000, percent: 70, level: "warn" });
  assert.equal(ringOf(0.86 * 128000, 128000).level, "hot");
  assert.equal(ringOf(0.59 * 100, 100).level, "");
  assert.equal(ringOf(60, 100).level, "warn");
  assert.equal(ringOf(85, 100).level, "hot");
  assert.deepEqual(ringOf(300000, 128000), { ratio: 1, percent: 100, level: "hot" });
  assert.equal(tokensInUse({ LastPromptTokens: 80, LastCompletionTokens: 40 }, { input_tokens: 5, output_tokens: 5 }), 120);
  assert.equal(tokensInUse({ LastPromptTokens: 0, LastCompletionTokens: 40 }, { input_tokens: 5, output_tokens: 6 }), 11);
  assert.equal(tokensInUse({}, undefined), 0);
  assert.deepEqual(llmStats({ llm: { LastPromptTokens: 3 }, tools: {} }), { LastPromptTokens: 3 });
  assert.deepEqual(llmStats({ LastPromptTokens: 3 }), { LastPromptTokens: 3 });
});

test("token numbers and the usage tip rows", () => {
  const fmt: Array<[number | undefined, string]> = [[undefined, "0"], [0, "0"], [9999, "9999"], [10000, "1万"], [12345, "1.2万"], [1000000, "100万"], [262144, "26.2万"]];
  for (const [n, want] of fmt) assert.equal(formatTokens(n), want, String(n));

  const rows = usageTipRows({
    scope: "default",
    tokens: 90000,
    window: 128000,
    exact: false,
    stats: { UsageSeen: true, PromptTokens: 150000, CompletionTokens: 3000, CachePct: 42.4, GenerationTime: 2e9 },
    usage: { input_tokens: 800, output_tokens: 120 },
    totals: { prompt: 100000, completion: 5000 },
    usageModel: "fake/m",
    model: "fake/n",
  });
  assert.deepEqual(rows, [
    ["上下文容量", "9万 / 12.8万(预估) · 70%"],
    ["总输入", "15万"],
    ["总输出", "5000"],
    ["输出", "120"],
    ["缓存命中率", "42%"],
    ["生成速度", "1500 tok/s"],
    ["模型", "fake/m → fake/n"],
  ]);
  const bare = usageTipRows({ scope: "default", tokens: 0, window: 200000, exact: true, stats: {}, usage: { input_tokens: 200, input_tokens_details: { cached_tokens: 50 } } });
  assert.deepEqual(bare, [
    ["上下文容量", "0 / 20万 · 0%"],
    ["总输入", "—"],
    ["总输出", "—"],
    ["输出", "0"],
    ["缓存命中率", "25%"],
    ["生成速度", "—"],
  ]);
  const same = usageTipRows({ scope: "default", tokens: 1, window: 10, exact: true, stats: { UsageSeen: false, PromptTokens: 9 }, model: "a/b", usageModel: "a/b" });
  assert.deepEqual([same[1], same[4], same.at(-1)], [["总输入", "—"], ["缓存命中率", "—"], ["模型", "a/b"]]);
});

test("placeholder and hint", () => {
  const base = { scope: "default", inputRequired: false, running: false, mobile: false, touch: false };
  assert.equal(placeholderOf(base), "发送消息…(/ 指令,Enter 发送,Shift+Enter 换行)");
  assert.equal(placeholderOf({ ...base, touch: true }), "发送消息…(/ 指令)");
  assert.equal(placeholderOf({ ...base, mobile: true, placeholder: "问点什么" }), "问点什么");
  assert.equal(placeholderOf({ ...base, inputRequired: true, placeholder: "x" }), "等待应答上方问题…");
  assert.equal(hintOf(base), "");
  assert.equal(hintOf({ ...base, running: true, inputRequired: true }), "回合运行中,发送的消息将排队等候");
  assert.equal(hintOf({ ...base, inputRequired: true }), "模型在等待上面的交互应答");
  assert.equal(hintOf({ ...base, running: true, voiceMsg: "正在转写…" }), "正在转写…");
});

test("transcript insertion drops input-method leftovers and a plain hotkey's key", () => {
  assert.equal(IME_JUNK_CHARS, "`·・‧・");
  const cases: Array<[string, number, number, string, string, string, number]> = [
    ["你好`", 3, 3, "世界", "mod+shift+m", "你好世界", 4],
    ["ab·・‧", 5, 5, "X", "mod+shift+m", "abX", 3],
    ["ab``", 4, 4, "X", "`", "abX", 3],
    ["abqq", 4, 4, "X", "q", "abX", 3],
    ["abqq", 4, 4, "X", "mod+q", "abqqX", 5],
    ["head SEL tail", 5, 8, "new", "mod+shift+m", "head new tail", 8],
    ["", 0, 0, "全文", "", "全文", 2],
  ];
  for (const [text, s, e, tr, hk, want, cursor] of cases) assert.deepEqual(insertTranscript(text, s, e, tr, hk), { text: want, cursor }, JSON.stringify([text, hk]));
});

test("hold gesture: 350 ms, 10 px slop, 80 px cancel zone, interruption", () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const log: string[] = [];
    const g = new HoldGesture({ start: () => log.push("start"), end: (c) => log.push(c ? "cancelled" : "end"), zone: (z) => log.push(z ? "zone" : "out") });

    g.down(100, 300);
    mock.timers.tick(349);
    assert.equal(g.state, "pending");
    assert.equal(g.up(), "tap");
    mock.timers.tick(10);
    assert.deepEqual(log, [], "a tap starts nothing");

    g.down(100, 300);
    g.move(108, 306); // 10 px: still pending
    assert.equal(g.state, "pending");
    g.move(111, 300);
    assert.equal(g.state, "idle", "moved away");
    mock.timers.tick(400);
    assert.deepEqual(log, []);

    g.down(100, 300);
    mock.timers.tick(350);
    assert.equal(g.state, "holding");
    g.move(160, 260); // sideways and up 40: tracked, no slop while holding
    g.move(100, 221); // up 79
    assert.equal(g.inZone, false);
    g.move(100, 220); // up 80
    assert.equal(g.inZone, true);
    g.move(100, 250);
    g.move(100, 200);
    assert.equal(g.up(), "hold");
    assert.deepEqual(log, ["start", "zone", "out", "zone", "cancelled"]);

    log.length = 0;
    g.down(0, 0);
    mock.timers.tick(350);
    g.up();
    g.down(0, 0);
    mock.timers.tick(350);
    g.cancel();
    g.down(0, 0);
    g.cancel();
    mock.timers.tick(1000);
    assert.deepEqual(log, ["start", "end", "start", "cancelled"]);
  } finally {
    mock.timers.reset();
  }
});

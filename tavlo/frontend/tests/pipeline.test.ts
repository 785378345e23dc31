import { test, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { createTurnPipeline, type TurnRuntime } from "../src/lib/api/pipeline";
import { HarnessClient, type SendOptions } from "../src/lib/api/client";
import { TavloApiError, explainError } from "../src/lib/api/errors";
import { RetryPolicy } from "../src/lib/api/retry";
import { setMessageTable } from "../src/lib/i18n";
import type { ResponseResource } from "../src/lib/api/types";
import { advance, settle } from "./helpers";

// A client whose send answers from a script, with the time of each call on the mock clock.
class ScriptedClient extends HarnessClient {
  sends: Array<{ at: number; options: SendOptions }> = [];
  conversation: { last_response_id?: string } | Error = {};
  stored: Record<string, ResponseResource> = {};
  // Health checks that fail before one answers (a server starting again).
  downChecks = 0;
  healthAt: number[] = [];
  constructor(private answers: Array<ResponseResource | Error>) {
    super({ baseUrl: "http://s", token: "" });
  }
  async send(options: SendOptions): Promise<ResponseResource> {
    this.sends.push({ at: Date.now(), options });
    const a = this.answers.shift();
    if (!a) throw new Error("no more answers");
    if (a instanceof Error) throw a;
    return a;
  }
  async getConversation() {
    if (this.conversation instanceof Error) throw this.conversation;
    return { id: "c", ...this.conversation };
  }
  async retrieveResponse(id: string) {
    return this.stored[id];
  }
  async health() {
    this.healthAt.push(Date.now());
    if (this.downChecks-- > 0) throw new TavloApiError(502, "http_error", "HTTP 502");
  }
}

function setup(answers: Array<ResponseResource | Error>) {
  const client = new ScriptedClient(answers);
  const logs: string[] = [];
  const adopted: string[] = [];
  const applied: string[] = [];
  const pipeline = createTurnPipeline({
    client,
    scope: "test",
    log: { info: (s) => logs.push("info " + s), warn: (s) => logs.push("warn " + s) },
    notify: () => logs.push("notify"),
    adoptChainTail: (_sid, id) => adopted.push(id),
    applyFinalResponse: (rt, r) => {
      applied.push(r.id);
      rt.lastResponseId = r.id;
      return true;
    },
  });
  const runtime: TurnRuntime = { items: [], lastResponseId: "resp_c_0001" };
  return { client, logs, adopted, applied, pipeline, runtime };
}

const failed = (id: string, message: string, output: unknown[] = []): ResponseResource => ({ id, status: "failed", output, error: { type: "server_error", message } });
const done = (id: string): ResponseResource => ({ id, status: "completed", output: [] });

beforeEach(() => mock.timers.enable({ apis: ["setTimeout", "Date"] }));
afterEach(() => mock.timers.reset());

async function run<T>(p: Promise<T>, ms: number): Promise<T> {
  let out: { v?: T; e?: unknown } | undefined;
  p.then((v) => (out = { v }), (e) => (out = { e }));
  await advance(ms);
  assert.ok(out, "still running");
  if ("e" in out) throw out.e;
  return out.v as T;
}

test("unexpected EOF is retried 800, 1600 and 2400 ms apart with the failed response as previous", async () => {
  const s = setup([failed("r1", "read: unexpected EOF"), failed("r2", "unexpected EOF"), failed("r3", "unexpected EOF"), failed("r4", "unexpected EOF")]);
  s.runtime.items = [{ kind: "error", text: "发送失败:unexpected EOF" }, { kind: "error", text: "other" }, { kind: "user", text: "hi" }];
  const r = await run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [], previousResponseId: "resp_c_0001" }), 6000);
  assert.equal(r.id, "r4");
  const at = s.client.sends.map((x) => x.at - s.client.sends[0].at);
  assert.deepEqual(at, [0, 800, 2400, 4800]);
  assert.deepEqual(s.client.sends.map((x) => x.options.previousResponseId), ["resp_c_0001", "r1", "r2", "r3"]);
  assert.deepEqual(s.runtime.items.map((i) => i.text), ["other", "hi"]);
  assert.equal(s.logs[0], "warn 上游连接错误(read: unexpected EOF),自动重试 1/3");
});

test("the long-thinking cut is not retried", async () => {
  const s = setup([failed("r1", "连续 7 次长思考后被上游掐断: unexpected EOF")]);
  const r = await run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [] }), 10);
  assert.equal(r.id, "r1");
  assert.equal(s.client.sends.length, 1);
});

test("a stream failure after the answer began is returned at once; reasoning alone is retried", async () => {
  const cases: Array<[unknown[], number]> = [
    [[{ type: "message", role: "assistant", content: [{ type: "output_text", text: "Short " }] }], 1],
    [[{ type: "reasoning", summary: [] }, { type: "function_call", name: "read", arguments: "{}" }], 1],
    [[{ type: "vyx:tool_call", name: "bash" }], 1],
    [[{ type: "reasoning", summary: [{ type: "summary_text", text: "hm" }] }, { type: "message", content: [{ type: "output_text", text: "" }] }], 2],
  ];
  for (const [output, sends] of cases) {
    const s = setup([failed("r1", "llm: read stream: transfer closed", output), done("r2")]);
    await run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [] }), 1000);
    assert.equal(s.client.sends.length, sends, JSON.stringify(output));
  }
});

test("tool calls not enabled: three retries 300 ms apart, then the failure is returned", async () => {
  const msg = 'error: "auto" tool choice requires --enable-auto-tool-choice and --tool-call-parser to be set';
  const s = setup([failed("r1", msg), failed("r2", msg), failed("r3", msg), failed("r4", msg)]);
  s.runtime.items = [{ kind: "error", text: "应答失败:" + msg }];
  const r = await run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [] }), 2000);
  assert.equal(r.id, "r4");
  const at = s.client.sends.map((x) => x.at - s.client.sends[0].at);
  assert.deepEqual(at, [0, 300, 600, 900]);
  assert.equal(s.runtime.items.length, 0);
  assert.equal(s.logs.filter((l) => l.startsWith("warn 模型服务瞬时不可用(后端未开启工具调用),自动重试")).length, 3);
});

test("a tool-choice failure with output is returned at once", async () => {
  const s = setup([failed("r1", "--enable-auto-tool-choice", [{ type: "message" }])]);
  assert.equal((await run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [] }), 10)).id, "r1");
});

test("a request the server never answered is sent again; a stream that broke is not, whatever it streamed", async () => {
  const s = setup([new TavloApiError(502, "http_error", "HTTP 502"), new TypeError("fetch failed"), done("r3")]);
  s.client.conversation = { last_response_id: "resp_c_0001" };
  const r = await run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [] }), 3000);
  assert.equal(r.id, "r3");
  assert.deepEqual(s.client.sends.map((x) => x.at - s.client.sends[0].at), [0, 800, 2400]);
  assert.equal(s.logs[0], "warn 连接中断(HTTP 502),自动重试 1/3");

  for (const broken of [new TavloApiError(0, "stream_interrupted", "事件流中断且未收到终态"), new TavloApiError(0, "stream_idle_timeout", "idle")]) {
    const b = setup([broken, done("never")]);
    b.client.conversation = { last_response_id: "resp_c_0001" };
    b.runtime.items.push({ kind: "assistant", text: "the answer so far" });
    await assert.rejects(run(b.pipeline.requestWithChainHeal(b.runtime, "c", { input: [] }), 5000), (e) => e === broken);
    assert.equal(b.client.sends.length, 1);
    assert.deepEqual(b.runtime.items, [{ kind: "assistant", text: "the answer so far" }], "what streamed stays");
  }
});

test("after a broken stream the server is waited for before its state is read", async () => {
  const s = setup([new TavloApiError(0, "stream_interrupted", "x")]);
  s.client.downChecks = 10;
  s.client.conversation = { last_response_id: "resp_c_0002" };
  s.client.stored["resp_c_0002"] = done("resp_c_0002");
  const r = await run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [] }), 8000);
  assert.equal(r.id, "resp_c_0002");
  assert.equal(s.client.healthAt.length, 11);
});

test("a resend waits until the restarted server answers, however long its start takes", async () => {
  const proxied = () => new TavloApiError(502, "http_error", "HTTP 502");
  const s = setup([proxied(), proxied(), done("r3")]);
  // Down for 20 s: longer than every pause between resends together.
  s.client.downChecks = 40;
  const r = await run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [] }), 25000);
  assert.equal(r.id, "r3");
  const at = s.client.sends.map((x) => x.at - s.client.sends[0].at);
  assert.equal(at.length, 3);
  assert.ok(at[1] >= 20000, `the resend came before the server was back: ${at}`);
});

test("a dropped stream recovers the server's terminal response", async () => {
  const s = setup([new TavloApiError(0, "stream_interrupted", "x")]);
  s.client.conversation = { last_response_id: "resp_c_0002" };
  s.client.stored["resp_c_0002"] = done("resp_c_0002");
  const r = await run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [] }), 10);
  assert.equal(r.id, "resp_c_0002");
  assert.deepEqual(s.applied, ["resp_c_0002"]);
  assert.ok(s.logs.includes("info 已从服务器终态恢复回合(连接中断重试期间)"));
  assert.ok(s.logs.includes("notify"));
});

test("tryRecoverFinal yields nothing for the same tail, a running response or a failure", async () => {
  const s = setup([]);
  s.client.conversation = { last_response_id: "resp_c_0001" };
  assert.equal(await s.pipeline.tryRecoverFinal(s.runtime, "c"), undefined);
  s.client.conversation = { last_response_id: "resp_c_0002" };
  s.client.stored["resp_c_0002"] = { id: "resp_c_0002", status: "in_progress" };
  assert.equal(await s.pipeline.tryRecoverFinal(s.runtime, "c"), undefined);
  s.client.conversation = new Error("down");
  assert.equal(await s.pipeline.tryRecoverFinal(s.runtime, "c"), undefined);
  assert.deepEqual(s.applied, []);
});

test("non-retryable errors and aborts pass at once", async () => {
  const s = setup([new TavloApiError(409, "conflict", "a turn is already running in this session")]);
  await assert.rejects(run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [] }), 10), /already running/);
  const ctl = new AbortController();
  ctl.abort();
  const s2 = setup([new TavloApiError(0, "stream_interrupted", "x")]);
  await assert.rejects(run(s2.pipeline.requestWithChainHeal(s2.runtime, "c", { input: [], signal: ctl.signal }), 10), /x/);
  assert.equal(s2.client.sends.length, 1);
});

test("chain heal: at most once, only for a different tail", async () => {
  const stale = () => new TavloApiError(400, "invalid_request", "previous_response_id a is not the latest response (chain tail is b); forking history is not supported");
  const s = setup([stale(), done("r2")]);
  s.client.conversation = { last_response_id: "b" };
  const r = await run(s.pipeline.requestWithChainHeal(s.runtime, "c", { input: [], previousResponseId: "a" }), 10);
  assert.equal(r.id, "r2");
  assert.deepEqual(s.adopted, ["b"]);
  assert.deepEqual(s.client.sends.map((x) => x.options.previousResponseId), ["a", "b"]);
  assert.ok(s.logs.includes("warn 会话链尾已前移(停止/多窗口并发),对账后自动重发"));

  const twice = setup([stale(), stale(), done("never")]);
  twice.client.conversation = { last_response_id: "b" };
  await assert.rejects(run(twice.pipeline.requestWithChainHeal(twice.runtime, "c", { input: [], previousResponseId: "a" }), 10), /not the latest/);
  assert.equal(twice.client.sends.length, 2);

  const same = setup([stale()]);
  same.client.conversation = { last_response_id: "a" };
  await assert.rejects(run(same.pipeline.requestWithChainHeal(same.runtime, "c", { input: [], previousResponseId: "a" }), 10), /not the latest/);
  assert.deepEqual(same.adopted, []);
  await settle();
});

test("RetryPolicy rules", () => {
  assert.deepEqual([0, 1, 2, 4, 9].map(RetryPolicy.backoffMs), [800, 1600, 2400, 4000, 4000]);
  const started: Array<[unknown, boolean]> = [
    [new TavloApiError(0, "stream_interrupted", ""), true],
    [new TavloApiError(0, "stream_idle_timeout", ""), true],
    [new TavloApiError(502, "http_error", "HTTP 502"), false],
    [new TavloApiError(502, "server_unavailable", "vyxh server 未运行"), false],
    [new TavloApiError(502, "model_error", "upstream"), true],
    [new TypeError("fetch failed"), false],
  ];
  for (const [e, want] of started) assert.equal(RetryPolicy.mayHaveStarted(e), want, String(e));
  const errors: Array<[unknown, boolean]> = [
    [new TavloApiError(0, "x", ""), true],
    [new TavloApiError(500, "stream_idle_timeout", ""), true],
    [new TavloApiError(400, "invalid_request", ""), false],
    [new TavloApiError(502, "http_error", "HTTP 502"), true],
    [new TavloApiError(502, "model_error", "upstream model failed"), false],
    [new TypeError("fetch failed"), true],
    [new Error("other"), false],
  ];
  for (const [e, want] of errors) assert.equal(RetryPolicy.isRetryableError(e), want, String(e));
  const failures: Array<[string, boolean]> = [
    ["Unexpected EOF", true],
    ["context deadline exceeded", true],
    ["Client.Timeout exceeded", true],
    ["read stream: closed", true],
    ["connection reset by peer", true],
    ["write: broken pipe", true],
    ["invalid api key", false],
    ["连续 12 次长思考后被上游掐断 (EOF)", false],
  ];
  for (const [m, want] of failures) assert.equal(RetryPolicy.isRetryableFailure(m), want, m);
});

test("explainError", () => {
  const tool = explainError("x", new Error("Please start vLLM with --enable-auto-tool-choice"));
  assert.deepEqual(tool.split("\n"), [
    "当前模型服务未开启工具调用,本回合无法执行。",
    "vLLM 需以 --enable-auto-tool-choice 与 --tool-call-parser <解析器> 启动;若无法改动服务,请在「设置 → 模型设置」改用支持工具调用的模型。",
    "服务返回:Please start vLLM with --enable-auto-tool-choice",
  ]);
  for (const m of ["tool_call_parser missing", "TOOL CALL PARSER", '"auto"  tool\nchoice']) assert.ok(explainError("x", m).startsWith("当前模型服务未开启工具调用"), m);
  assert.equal(explainError("x", "session is Paused awaiting interaction"), "会话正在等待上一次的提问/审批应答,请先完成输入框中的交互再发新消息。");
  assert.equal(explainError("x", new TavloApiError(409, "c", "A turn is already running in this session")), "本会话仍有一个回合在服务端运行(可能未能停止)。请再点一次「停止」,或稍候片刻重试。");
  assert.equal(explainError("x", 42), "42");
  const window: Array<[string, string]> = [
    [
      "无法连接模型服务 http://127.0.0.1:9/v1（连接被拒绝）：请检查地址与网络；用 vyxh model 修改提供商地址，或设置环境变量 OPENAI_BASE_URL",
      "无法连接模型服务 http://127.0.0.1:9/v1（连接被拒绝）:请检查网络,或在「设置 → 模型」中检查提供商地址。",
    ],
    ["尚未配置模型提供商：用 vyxh model 添加提供商，或设置环境变量 OPENAI_BASE_URL 和 OPENAI_API_KEY", "尚未配置模型提供商:请在「设置 → 模型」中添加提供商。"],
    [
      'api error 401: {"error": {"message": "Incorrect API key provided", "type": "invalid_request_error"}}',
      "模型服务拒绝了 API 密钥(HTTP 401):请在「设置 → 模型」中检查该提供商的 API 密钥。服务返回:Incorrect API key provided",
    ],
    ["api error 500: upstream down", "模型服务返回错误(HTTP 500):upstream down"],
    ["response id: write /home/u/.vyx/server-data/x.json: no space left on device", "磁盘空间已满,本次未能保存。请释放磁盘空间后再发送。"],
    [
      "vyxh server 进程已退出(详见 /home/u/.config/tavlo/server-data/server.log)",
      "本机 vyxh server 启动后即退出。请在「设置 → 模型」中检查模型配置、确认磁盘有空余空间,然后重新打开 Tavlo(日志:/home/u/.config/tavlo/server-data/server.log)。",
    ],
  ];
  for (const [said, shown] of window) assert.equal(explainError("x", said), shown);
  for (const said of window.map(([s]) => s)) assert.doesNotMatch(explainError("x", said), /vyxh model|\{"error"/);
  setMessageTable("en", { locale: "en", entries: { "服务返回:{msg}": "Server said: {msg}" } });
  assert.equal(explainError("en", "tool-call-parser").split("\n")[2], "Server said: tool-call-parser");
  setMessageTable("en", null);
});

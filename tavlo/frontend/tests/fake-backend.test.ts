// The demonstration page's scripted fake backend: its request table, the streamed echo turn, and a
// turn ended by a cancel or by the caller's abort.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createFakeBackend } from "../src/demo/fake-backend";

const BASE = "http://demo.test/tavlo-api/v1";

async function call(fb: ReturnType<typeof createFakeBackend>, method: string, path: string, body?: unknown) {
  const res = await fb.request(BASE + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : undefined, headers: res.headers };
}

// The events of a streamed answer, in order.
async function events(res: Response): Promise<Array<Record<string, any>>> {
  const text = await res.text();
  return text
    .split("\n\n")
    .filter((f) => f.startsWith("data: "))
    .map((f) => JSON.parse(f.slice(6)));
}

test("conversations: the two seeds, one record, items, delete, policy, unknown ids", async () => {
  const fb = createFakeBackend(new Date("2026-01-02T03:04:05Z"));
  const list = await call(fb, "GET", "/conversations");
  assert.deepEqual(
    list.body.data.map((c: any) => [c.id, c.object, c.workspace, c.last_response_id]),
    [
      ["fc_mobile_seed", "conversation", "/tmp/fake-workspace", "resp_m1"],
      ["fc_mobile_empty", "conversation", "/tmp/fake-workspace", undefined],
    ],
  );
  const one = await call(fb, "GET", "/conversations/fc_mobile_empty");
  assert.equal(one.body.last_response_id, "");
  assert.equal(one.body.stats.llm.PromptTokens, 100);
  assert.equal(one.body.created_at, "2026-01-02T03:04:05.000Z");
  const items = await call(fb, "GET", "/conversations/fc_mobile_seed/items");
  assert.equal(items.body.data.length, 2);
  assert.match(items.body.data[1].content, /```/);
  assert.deepEqual((await call(fb, "GET", "/conversations/nope")).body, { error: { message: "会话不存在", type: "not_found" } });
  assert.equal((await call(fb, "GET", "/conversations/nope/items")).status, 404);
  assert.deepEqual((await call(fb, "PUT", "/conversations/fc_mobile_seed/policy", { policy: "off" })).body, { policy: "off" });
  assert.deepEqual((await call(fb, "PUT", "/conversations/fc_mobile_seed/policy", {})).body, { policy: "write-workspace" });
  assert.equal((await call(fb, "DELETE", "/conversations/fc_mobile_empty")).status, 204);
  assert.deepEqual(
    (await call(fb, "GET", "/conversations")).body.data.map((c: any) => c.id),
    ["fc_mobile_seed"],
  );
  assert.deepEqual((await call(fb, "GET", "/health")).body, {});
});

test("agent routes: stored answers after a PUT, the defaults before, 404 for the rest", async () => {
  const fb = createFakeBackend();
  const models = await call(fb, "GET", "/agent/models");
  assert.equal(models.body.providers[0].name, "fake");
  assert.match(models.body.providers[0].baseUrl, /\.invalid\/v1$/);
  assert.deepEqual(models.body.providers[0].models, ["fake/chat", "fake/pro"]);
  await call(fb, "PUT", "/agent/models", { providers: [], writable: true });
  assert.deepEqual((await call(fb, "GET", "/agent/models")).body, { providers: [], writable: true });
  assert.equal((await call(fb, "POST", "/agent/models/detect", {})).body.modelsRich.length, 2);
  assert.deepEqual((await call(fb, "GET", "/agent/plugins")).body.discovered, ["sample-plugin"]);
  const cluster = await call(fb, "GET", "/agent/cluster");
  assert.equal(cluster.body.cluster.name, "fake-peer");
  const put = await call(fb, "PUT", "/agent/cluster", { enabled: true, name: "mine", invite_code: "x" });
  assert.equal(put.body.cluster.name, "mine");
  const status = await call(fb, "GET", "/agent/cluster/status");
  assert.equal(status.body.self.name, "mine");
  assert.equal(status.body.invite_required, true);
  assert.deepEqual(status.body.members.map((m: any) => [m.name, m.source, m.status]), [
    ["fake-node", "registered", "online"],
    ["offline-peer", "static", "offline"],
  ]);
  assert.equal((await call(fb, "GET", "/agent/skills")).body.skills[0].name, "tavlo-auto");
  assert.equal((await call(fb, "GET", "/agent/skills/demo-skill")).body.content, "# demo-skill\n\n演示技能正文(scripted-api 生成)。");
  assert.deepEqual((await call(fb, "POST", "/agent/skills/demo-skill/enabled", { enabled: false })).body, {});
  assert.deepEqual((await call(fb, "GET", "/agent/unknown")).body, { error: { message: "scripted-api 未实现 agent 端点:GET unknown", type: "not_found" } });
  assert.deepEqual((await call(fb, "PATCH", "/other")).body, { error: { message: "scripted-api 未实现:PATCH /other", type: "not_found" } });
  const compact = await call(fb, "POST", "/responses/compact", {});
  assert.equal(compact.body.object, "response.compaction");
});

test("a turn streams the echo in at most six deltas, then completes and joins the conversation", async () => {
  const fb = createFakeBackend();
  const res = await fb.request(BASE + "/responses", {
    method: "POST",
    body: JSON.stringify({ model: "fake/chat", previous_response_id: "resp_m1", stream: true, input: [{ type: "message", role: "user", content: [{ type: "input_text", text: "你好" }] }] }),
  });
  assert.equal(res.headers.get("content-type"), "text/event-stream");
  assert.equal(res.headers.get("cache-control"), "no-store");
  const evs = await events(res);
  const deltas = evs.filter((e) => e.type === "response.output_text.delta");
  assert.ok(deltas.length <= 6 && deltas.length >= 5, String(deltas.length));
  const reply = deltas.map((e) => e.delta).join("");
  assert.equal(reply, "收到:「你好」\n\n这是 scripted-api 的默认回声回复,用于零脚本验证发送与流式渲染。");
  assert.equal(evs[0].type, "response.output_item.added");
  assert.equal(evs[0]["vyx:session_id"], "fc_mobile_seed");
  const last = evs[evs.length - 1];
  assert.equal(last.type, "response.completed");
  assert.equal(last.sequence_number, 9999);
  assert.equal(last.response.previous_response_id, "resp_m1");
  assert.equal(last.response.model, "fake/chat");
  assert.equal(last.response.usage.total_tokens, last.response.usage.input_tokens + last.response.usage.output_tokens);
  const conv = await call(fb, "GET", "/conversations/fc_mobile_seed");
  assert.equal(conv.body.last_response_id, last.response.id);
  assert.equal(conv.body.stats.llm.Rounds, 1);
  assert.equal(conv.body.running, false);
  const items = await call(fb, "GET", "/conversations/fc_mobile_seed/items");
  assert.deepEqual(items.body.data.slice(-2).map((m: any) => m.role), ["user", "assistant"]);
  assert.equal((await call(fb, "GET", "/responses/" + last.response.id)).body.status, "completed");
});

test("a cancel during the stream ends it with response.cancelled; an abort does too; an aborted signal fails at once", async () => {
  const fb = createFakeBackend();
  const res = await fb.request(BASE + "/responses", { method: "POST", body: JSON.stringify({ input: "" }) });
  const reader = res.body!.getReader();
  const first = new TextDecoder().decode((await reader.read()).value);
  const id = JSON.parse(first.slice(6)).response.id as string;
  const cancelled = await call(fb, "POST", `/responses/${id}/cancel`, {});
  assert.equal(cancelled.body.status, "cancelled");
  let rest = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    rest += new TextDecoder().decode(value);
  }
  assert.match(rest, /"type":"response\.cancelled"/);
  assert.doesNotMatch(rest, /response\.completed/);
  assert.equal((await call(fb, "POST", `/responses/${id}/cancel`, {})).body.status, "cancelled");
  assert.equal((await call(fb, "POST", "/responses/resp_none/cancel", {})).status, 404);

  const ctrl = new AbortController();
  const res2 = await fb.request(BASE + "/responses", { method: "POST", body: JSON.stringify({ input: "x" }), signal: ctrl.signal });
  const r2 = res2.body!.getReader();
  await r2.read();
  ctrl.abort();
  let tail = "";
  for (;;) {
    const { value, done } = await r2.read();
    if (done) break;
    tail += new TextDecoder().decode(value);
  }
  assert.match(tail, /response\.cancelled/);
  await assert.rejects(fb.request(BASE + "/health", { signal: ctrl.signal }), { name: "AbortError" });
});

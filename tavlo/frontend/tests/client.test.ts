import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { HarnessClient, defaultBaseUrl } from "../src/lib/api/client";
import { setRequestFn } from "../src/lib/api/request";
import { TavloApiError } from "../src/lib/api/errors";
import { json, sse, streamOf, type Call } from "./helpers";

function script(answer: (call: Call) => Response | Promise<Response>): Call[] {
  const calls: Call[] = [];
  setRequestFn(async (url, init = {}) => {
    const call = { url, init };
    calls.push(call);
    return answer(call);
  });
  return calls;
}

afterEach(() => setRequestFn(null));

const headers = (c: Call) => (c.init.headers ?? {}) as Record<string, string>;

test("routes: method, path, headers, body and result", async () => {
  const calls = script((c) => {
    if (c.url.endsWith("/conversations")) return json(200, { data: [{ id: "c1" }] });
    if (c.url.endsWith("/items")) return json(200, {});
    if (c.url.endsWith("/policy")) return json(200, { policy: "off" });
    if (c.url.includes("/cancel")) return new Response(null, { status: 204 });
    return json(200, { id: "x", status: "completed" });
  });
  const client = new HarnessClient({ baseUrl: "http://h:1/tavlo-api//", token: "tok" });
  assert.deepEqual(await client.listConversations(), [{ id: "c1" }]);
  assert.deepEqual(await client.conversationItems("a/b"), []);
  assert.equal(await client.setConversationPolicy("c1", "off"), "off");
  assert.equal(await client.cancelResponse("resp_c1_0001"), undefined);
  assert.equal((await client.retrieveResponse("resp a/b"))?.id, "x");
  await client.health();
  assert.deepEqual(
    calls.map((c) => [c.init.method, c.url, headers(c)["Content-Type"] ?? "", c.init.body ?? ""]),
    [
      ["GET", "http://h:1/tavlo-api/v1/conversations", "", ""],
      ["GET", "http://h:1/tavlo-api/v1/conversations/a/b/items", "", ""],
      ["PUT", "http://h:1/tavlo-api/v1/conversations/c1/policy", "application/json", '{"policy":"off"}'],
      ["POST", "http://h:1/tavlo-api/v1/responses/resp_c1_0001/cancel", "application/json", "{}"],
      ["GET", "http://h:1/tavlo-api/v1/responses/resp%20a%2Fb", "", ""],
      ["GET", "http://h:1/tavlo-api/v1/health", "", ""],
    ],
  );
  for (const c of calls) assert.equal(headers(c).Authorization, "Bearer tok");
  // fixed-time routes carry a signal, the others none
  assert.deepEqual(calls.map((c) => !!c.init.signal), [true, true, false, false, true, true]);
});

test("the list is asked for with the tag of the last one; not modified gives the same array", async () => {
  let tag = '"v1"';
  const calls = script((c) => {
    const asked = headers(c)["If-None-Match"];
    if (asked === tag) return new Response(null, { status: 304, headers: { ETag: tag } });
    return new Response(JSON.stringify({ data: [{ id: tag }] }), { status: 200, headers: { ETag: tag } });
  });
  const client = new HarnessClient({ baseUrl: "http://s", token: "" });
  const first = await client.listConversations();
  assert.deepEqual(first, [{ id: '"v1"' }]);
  assert.equal(await client.listConversations(), first); // the very same array: nothing changed
  tag = '"v2"';
  const second = await client.listConversations();
  assert.deepEqual(second, [{ id: '"v2"' }]);
  client.setConfig({ baseUrl: "http://other" }); // another server: its list is asked for whole
  assert.notEqual(await client.listConversations(), second);
  assert.deepEqual(
    calls.map((c) => [headers(c)["If-None-Match"] ?? "", c.init.cache ?? ""]),
    [["", ""], ['"v1"', "no-store"], ['"v1"', "no-store"], ["", ""]],
  );
  // A "not modified" without a list asked for by its tag is an error, never an empty list.
  script(() => new Response(null, { status: 304 }));
  await assert.rejects(new HarnessClient({ baseUrl: "http://s", token: "" }).listConversations(), TavloApiError);
});

test("a conversation is read with the tag of its last read; not modified gives the same object", async () => {
  const tags: Record<string, string> = { a: '"a1"', b: '"b1"' };
  const calls = script((c) => {
    if (c.init.method === "DELETE") return new Response(null, { status: 204 });
    const id = c.url.split("/").pop() ?? "";
    if (headers(c)["If-None-Match"] === tags[id]) return new Response(null, { status: 304, headers: { ETag: tags[id] } });
    return new Response(JSON.stringify({ id, tag: tags[id] }), { status: 200, headers: { ETag: tags[id] } });
  });
  const client = new HarnessClient({ baseUrl: "http://s", token: "" });
  const a = await client.getConversation("a");
  const b = await client.getConversation("b");
  assert.deepEqual(a, { id: "a", tag: '"a1"' });
  assert.equal(await client.getConversation("a"), a); // the very same object: nothing changed
  assert.equal(await client.getConversation("b"), b);
  tags.a = '"a2"';
  assert.deepEqual(await client.getConversation("a"), { id: "a", tag: '"a2"' });
  await client.archiveConversation("b"); // gone: read whole again
  await client.getConversation("b");
  client.setConfig({ token: "t2" }); // another server or token: read whole
  await client.getConversation("a");
  assert.deepEqual(
    calls.filter((c) => c.init.method === "GET").map((c) => [c.url.split("/").pop(), headers(c)["If-None-Match"] ?? ""]),
    [["a", ""], ["b", ""], ["a", '"a1"'], ["b", '"b1"'], ["a", '"a1"'], ["b", ""], ["a", ""]],
  );
});

test("an empty token sends no Authorization", async () => {
  const calls = script(() => json(200, { status: "ok" }));
  const client = new HarnessClient({ baseUrl: "/tavlo-api", token: "" });
  await client.health();
  await client.send({ input: [] }).catch(() => {});
  for (const c of calls) assert.equal("Authorization" in headers(c), false);
});

test("404 and 204 rules, errors as TavloApiError", async () => {
  const answers: Record<string, Response> = {
    "DELETE /v1/conversations/gone": json(404, { error: { type: "not_found", message: "no" } }),
    "GET /v1/responses/gone": json(404, { error: { type: "not_found", message: "no" } }),
    "GET /v1/conversations/bad": json(409, { error: { type: "conflict", message: "busy", param: "id" } }),
    "GET /v1/conversations/text": new Response("oops", { status: 502 }),
    "POST /v1/responses/r/cancel": json(200, { id: "r", status: "cancelled" }),
  };
  script((c) => answers[`${c.init.method} ${new URL(c.url, "http://x").pathname}`]);
  const client = new HarnessClient({ baseUrl: "http://s", token: "" });
  await client.archiveConversation("gone");
  assert.equal(await client.retrieveResponse("gone"), undefined);
  assert.deepEqual(await client.cancelResponse("r"), { id: "r", status: "cancelled" });
  await assert.rejects(client.getConversation("bad"), (e: TavloApiError) => {
    assert.deepEqual([e.name, e.status, e.code, e.message, e.param, e.isUnauthorized], ["TavloApiError", 409, "conflict", "busy", "id", false]);
    return true;
  });
  await assert.rejects(client.getConversation("text"), (e: TavloApiError) => {
    assert.deepEqual([e.status, e.code, e.message], [502, "http_error", "HTTP 502"]);
    return true;
  });
});

test("send: body keys only when set (the server's own events always asked for), stream read to the terminal response", async () => {
  const final = { id: "resp_2", status: "completed", output: [] };
  const calls = script(() => new Response(streamOf([sse({ type: "response.created" }), sse({ type: "response.completed", response: final })])));
  const client = new HarnessClient({ baseUrl: "http://s/", token: "t" });
  const seen: string[] = [];
  const r = await client.send({
    input: [{ type: "message", role: "user", content: [{ type: "input_text", text: "hi" }] }],
    model: "",
    reasoningEffort: "high",
    previousResponseId: "resp_1",
    vyxSession: {},
    vyxHistory: [],
    onEvent: (e) => seen.push(e.type),
  });
  assert.equal(r.id, "resp_2");
  assert.deepEqual(seen, ["response.created", "response.completed"]);
  assert.deepEqual(JSON.parse(String(calls[0].init.body)), {
    stream: true,
    vyx_events: true,
    input: [{ type: "message", role: "user", content: [{ type: "input_text", text: "hi" }] }],
    reasoning: { effort: "high" },
    previous_response_id: "resp_1",
  });
  assert.equal(calls[0].url, "http://s/v1/responses");
  assert.equal(headers(calls[0])["Content-Type"], "application/json");
});

test("send: an abort by the caller after the terminal event returns the terminal response", async () => {
  const final = { id: "resp_3", status: "completed" };
  const ctl = new AbortController();
  script((c) => {
    const enc = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(enc.encode(sse({ type: "response.completed", response: final })));
        c.init.signal!.addEventListener("abort", () => controller.error(new DOMException("aborted", "AbortError")));
      },
    });
    return new Response(body);
  });
  const client = new HarnessClient({ baseUrl: "http://s", token: "" });
  const run = client.send({ input: [], signal: ctl.signal, onEvent: (e) => e.type === "response.completed" && setTimeout(() => ctl.abort(), 5) });
  assert.equal((await run).id, "resp_3");
});

test("send: a non-2xx answer and a missing body", async () => {
  script(() => json(400, { error: { type: "invalid_request", message: "previous_response_id x is not the latest response" } }));
  const client = new HarnessClient({ baseUrl: "http://s", token: "" });
  await assert.rejects(client.send({ input: [] }), (e: TavloApiError) => e.status === 400 && e.code === "invalid_request");
  script(() => new Response(null, { status: 200 }));
  await assert.rejects(client.send({ input: [] }), /响应无 body\(stream 未生效\)/);
});

test("default base URL", () => {
  const g = globalThis as { location?: unknown };
  const saved = g.location;
  try {
    for (const [href, want] of [
      ["http://127.0.0.1:7460/", "/tavlo-api"],
      ["https://x.example/", "/tavlo-api"],
      ["app://tavlo/", "http://127.0.0.1:7400"],
    ]) {
      g.location = new URL(href);
      assert.equal(defaultBaseUrl(), want);
    }
  } finally {
    g.location = saved;
  }
});

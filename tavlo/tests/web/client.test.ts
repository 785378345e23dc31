// The harness API client against the real `vyxh server` (fake model provider) through test-serve's
// "/tavlo-api" proxy: every route once, a streamed turn, and a stream cut after its terminal event
// by a fault proxy on 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as http from "node:http";
import * as net from "node:net";
import { HarnessClient } from "../../frontend/src/lib/api/client";
import { setRequestFn } from "../../frontend/src/lib/api/request";
import { userMessage } from "../../frontend/src/lib/api/types";
import { startServe, WAIT_MS, type Serve } from "./starter";

let serve: Serve;

// Waits until test-serve's managed server runs.
async function managedRunning(s: Serve): Promise<void> {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const a = (await (await s.fetch("/tavlo-api/token")).json()) as { running?: boolean };
    if (a.running) return;
    if (Date.now() > deadline) throw new Error("managed server not running:\n" + s.log.join("\n"));
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  serve = await startServe();
  await managedRunning(serve);
  // the page's cookie, as a browser would send it
  setRequestFn((url, init = {}) => fetch(url, { ...init, headers: { ...(init.headers as Record<string, string>), Cookie: `tavlo-test-token=${serve.token}` } }));
});

after(async () => {
  setRequestFn(null);
  await serve?.stop();
});

test("every route once through the proxy", async () => {
  const client = new HarnessClient({ baseUrl: serve.direct + "tavlo-api", token: "" });
  await client.health();
  assert.deepEqual(await client.listConversations(), []);
  const events: string[] = [];
  await serve.provider.script([{ content: "你好,世界", chunks: 4 }]);
  const first = await client.send({ input: [userMessage("hi")], vyxSession: { policy: "off" }, onEvent: (e) => events.push(e.type) });
  assert.equal(first.status, "completed");
  assert.ok(events.filter((t) => t === "response.output_text.delta").length >= 2, events.join(","));
  // The server's own events, which it sends only to a client that asks, came through the proxy.
  assert.ok(events.includes("vyx:notice"), events.join(","));
  const sid = first["vyx:session_id"]!;
  assert.ok(sid);

  const second = await client.send({ input: [userMessage("again")], previousResponseId: first.id });
  assert.equal(second.status, "completed");
  const list = await client.listConversations();
  assert.deepEqual(list.map((c) => [c.id, c.last_response_id]), [[sid, second.id]]);
  // Asked again with its tag, the unchanged list comes back "not modified" through the proxy.
  assert.equal(await client.listConversations(), list);
  const conv = await client.getConversation(sid);
  assert.equal(conv.last_response_id, second.id);
  assert.equal(conv.running, false);
  // Unchanged it comes back "not modified" through the proxy; a new policy changes it.
  assert.equal(await client.getConversation(sid), conv);
  assert.equal(await client.setConversationPolicy(sid, "write-workspace"), "write-workspace");
  assert.equal((await client.getConversation(sid)).policy, "write-workspace");
  const items = await client.conversationItems(sid);
  assert.deepEqual(items.filter((m) => m.role === "user").map((m) => m.content), ["hi", "again"]);
  assert.equal((await client.retrieveResponse(second.id))?.status, "completed");
  assert.equal(await client.retrieveResponse(`resp_${sid}_0099`), undefined);
  await assert.rejects(client.cancelResponse(first.id), (e: Error & { status?: number }) => e.status === 404);
  await assert.rejects(client.send({ input: [userMessage("fork")], previousResponseId: first.id }), /not the latest response/);
  await client.archiveConversation(sid);
  await client.archiveConversation(sid); // the server no longer has it: 404 counts as success
  assert.deepEqual((await client.listConversations()).map((c) => [c.id, c.archived]), [[sid, true]]);
});

test("a stream cut after its terminal event still returns the response", async () => {
  // A fault proxy that passes everything to test-serve and cuts a turn's stream right after the
  // completed event, without the final chunk.
  const upstream = new URL(serve.direct);
  const cutter = http.createServer((req, res) => {
    const up = http.request({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method, headers: req.headers }, (ur) => {
      res.writeHead(ur.statusCode ?? 502, ur.headers);
      let all = Buffer.alloc(0);
      ur.on("data", (chunk: Buffer) => {
        const sent = all.length;
        all = Buffer.concat([all, chunk]);
        const at = all.indexOf('"type":"response.completed"');
        const end = at < 0 ? -1 : all.indexOf("\n\n", at);
        if (end < 0) {
          res.write(chunk);
          return;
        }
        res.write(all.subarray(sent, end + 2), () => (res.socket as net.Socket).destroy());
        ur.destroy();
      });
      ur.on("end", () => res.end());
    });
    req.pipe(up);
  });
  await new Promise<void>((r) => cutter.listen(0, "127.0.0.1", r));
  try {
    const port = (cutter.address() as net.AddressInfo).port;
    const client = new HarnessClient({ baseUrl: `http://127.0.0.1:${port}/tavlo-api`, token: "" });
    await serve.provider.script([{ content: "cut after the end", chunks: 3 }]);
    const r = await client.send({ input: [userMessage("cut")], vyxSession: { policy: "off" } });
    assert.equal(r.status, "completed");
    assert.ok(r.id.startsWith("resp_"));
  } finally {
    cutter.close();
  }
});

// The chat turn controller in headless Chromium over HTTP, against the scripted harness fake
// (test-serve in remote mode: the page reaches the fake through "/tavlo-api"): the cases the real
// server cannot be made to show on demand (host approvals while a turn streams, stops that do not
// take, hung streams, open tool calls, a moved chain tail, a list crossing a draft's first event).
//
// Each test drives its own ChatStore (own scope) from a blank page of the test-serve origin that
// loads only the common library, so no other store talks to the fake meanwhile.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, openBrowser, startHarness, startServe, type Browser, type FakeHarness, type Serve } from "./starter";

const skip = browserMissing() || false;
let harness: FakeHarness;
let serve: Serve;
let browser: Browser;

before(async () => {
  if (skip) return;
  harness = await startHarness();
  serve = await startServe({ harness });
  browser = await openBrowser("chat_turns", serve.url("/"));
  const { page } = browser;
  await page.waitForSelector("tavlo-desktop");
  const lib = await page.evaluate(() => (document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
  await page.route("**/blank", (r) => r.fulfill({ contentType: "text/html", body: "<!doctype html><title>chat turns</title>" }));
  await page.goto(serve.base + "blank");
  await page.evaluate(async (href) => {
    const w = window as any;
    w.lib = await import(href);
    w.token = (await (await fetch("/tavlo-api/token")).json()).token;
    w.stores = {};
    w.newStore = async (scope: string) => {
      const s = new w.lib.ChatStore(scope, { baseUrl: location.origin + "/tavlo-api", token: w.token });
      await s.reloadIndex();
      w.stores[scope] = s;
      return s;
    };
    w.until = async (what: string, cond: () => boolean, ms = 10000) => {
      const deadline = Date.now() + ms;
      while (!cond()) {
        if (Date.now() > deadline) throw new Error("timed out: " + what);
        await new Promise((r) => setTimeout(r, 20));
      }
    };
  }, lib);
});

after(async () => {
  await browser?.close();
  await serve?.stop();
  harness?.stop();
});

// POSTs of turns the fake received for one conversation (or all), in order.
async function turnPosts(sid?: string) {
  return (await harness.requests()).filter(
    (r) => r.method === "POST" && r.path === "/v1/responses" && (!sid || String(r.body?.previous_response_id ?? "").includes(sid)),
  );
}

test("a host's onApproval approves a tool while the turn streams; the answer goes once the round ends", { skip }, async () => {
  const { page } = browser;
  await harness.script([
    { text: "需要写文件", pause: [{ call_id: "call_w", name: "write", kind: "tool_approval", arguments: { path: "/tmp/a.txt" } }] },
    { steps: [{ tool: "write", call_id: "call_w", input: { path: "/tmp/a.txt" }, output: "wrote 1 line" }], text: "已写入" },
  ]);
  const seen = await page.evaluate(async () => {
    const w = window as any;
    const asked: unknown[] = [];
    w.lib.setHostOptions("approve", { onApproval: async (req: unknown) => (asked.push(req), { approved: true }) });
    const s = await w.newStore("approve");
    s.newDraft();
    await s.send("写个文件");
    const sid = s.activeSessionId;
    const rt = s.runtimes.get(sid);
    await w.until("approved turn", () => rt.items.some((i: any) => i.kind === "assistant" && i.text === "已写入") && !s.isInflight(sid));
    return {
      asked,
      approval: rt.items.find((i: any) => i.kind === "approval"),
      tool: rt.items.find((i: any) => i.kind === "tool"),
      pending: rt.pendingRequests.length,
      log: s.console.map((l: any) => l.text),
    };
  });
  assert.equal(seen.asked.length, 1);
  const asked = seen.asked[0] as { callId: string; sessionId: string; toolName: string; input: unknown };
  assert.deepEqual([asked.callId, asked.toolName, asked.input], ["call_w", "write", { path: "/tmp/a.txt" }]);
  assert.equal(seen.approval.state, "approved");
  assert.equal(seen.tool.status, "done");
  assert.equal(seen.pending, 0);
  assert.ok(seen.log.includes("审批已由嵌入方自动通过:write"), seen.log.join("\n"));
  const posts = await turnPosts();
  const answer = posts.at(-1)!;
  assert.deepEqual(answer.body.input, [{ type: "vyx:input_result", call_id: "call_w", approved: true, feedback: "" }]);
  assert.equal(answer.body.previous_response_id, `resp_${asked.sessionId}_0001`);
});

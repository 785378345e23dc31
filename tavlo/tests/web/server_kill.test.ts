// Two answers streaming in two sessions when the managed `vyxh server` is killed (-9), on the
// desktop page through test-serve with the real server and the fake provider: the desktop starts
// its server again and the page sends neither turn again by itself. Each session keeps its answer
// so far, marked, with the turn recorded where it was sent, and its message back in its composer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { browserMissing, chatRequests, desktopPage, until, withLib, type Browser, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;
let b: Browser;

before(async () => {
  if (skip) return;
  ({ serve, browser: b } = await desktopPage("server_kill"));
});

after(async () => {
  await b?.close();
  await serve?.stop();
});

// An answer far longer than the test: only the kill ends it.
const endless = () => ({ content_deltas: Array.from({ length: 600 }, (_, i) => `piece ${i} `), delay_ms: 100 });

type Req = { raw_body?: string; events_sent?: number };
const asked = async (text: string) => ((await serve.provider.requests()) as Req[]).filter((r) => (r.raw_body ?? "").includes(text));

test("two sessions streaming when their server is killed: neither is sent again; both keep the answer so far, marked, and the message", { skip }, async () => {
  const page = b.page;
  const texts = ["the first stream", "the second stream"];
  await serve.provider.script([endless(), endless()]);
  const ids: string[] = [];
  for (const text of texts) {
    ids.push(
      await withLib<string>(
        page,
        `const s = lib.chatStoreFor("app");
         s.newDraft();
         void s.send(${JSON.stringify(text)});
         while (!s.activeSessionId || s.activeSessionId.startsWith("draft:")) await new Promise((r) => setTimeout(r, 20));
         return s.activeSessionId;`,
      ),
    );
  }
  for (const text of texts) await until(`${text} streams`, async () => (await asked(text))[0]?.events_sent! > 10);

  const status = await page.evaluate(async () => {
    const res = await fetch("/tavlo-runtime/call", { method: "POST", body: JSON.stringify({ name: "tavlo/internal/desktop.ServerManager.Status", args: [] }) });
    return res.json();
  });
  const pid = Number(status?.pid ?? status?.result?.pid);
  assert.ok(pid > 0, JSON.stringify(status));
  process.kill(pid, "SIGKILL");

  const state = () =>
    withLib<Array<{ lost: unknown; draft: unknown; items: string[]; running: boolean }>>(
      page,
      `const s = lib.chatStoreFor("app");
       return ${JSON.stringify(ids)}.map((id) => ({
         lost: s.index.sessions[id]?.lostTurns,
         draft: s.composerDraft(id),
         running: s.isInflight(id) || s.isRunning(id),
         items: (s.runtimes.get(id)?.items ?? []).map((i) => i.kind + ":" + (i.text ?? "").slice(0, 26)),
       }));`,
    );
  const after = await until("both turns kept", async () => {
    const now = await state();
    return now.every((s) => Array.isArray(s.lost) && !s.running) ? now : undefined;
  }).then((kept) => kept!);
  await b.shot("two-sessions-after-server-kill");
  after.forEach((s, i) => {
    const lost = s.lost as Array<{ text: string; after: number; answer?: string }>;
    assert.equal(lost.length, 1, JSON.stringify(s));
    assert.equal(lost[0].text, texts[i]);
    assert.match(lost[0].answer ?? "", /^piece 0 piece 1 /);
    assert.deepEqual(s.draft, { text: texts[i] });
    assert.deepEqual(s.items.slice(0, 3), [`user:${texts[i]}`, "assistant:piece 0 piece 1 piece 2 pi", "status:已中断"], JSON.stringify(s.items));
  });
  // The restarted server answers, and nothing was asked again.
  await until("server back", async () => ((await (await serve.fetch("/tavlo-api/token")).json()) as { running?: boolean }).running === true);
  await until("connected", () => withLib<boolean>(page, `const s = lib.chatStoreFor("app"); await s.probeHealth(); return s.connState === "ok";`));
  for (const text of texts) assert.equal((await asked(text)).length, 1, `${text} asked again`);
  assert.equal((await chatRequests(serve)).length, 2);
});

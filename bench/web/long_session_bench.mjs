// A long session on the desktop page (test-serve, managed `vyxh`, fake provider) in headless
// Chromium: a conversation of MESSAGES answered messages (each answer a markdown text of about 30
// lines with a list, a code block and a table) is shown; then, per figure, Chrome's main-thread
// task time (TaskDuration) over a stretch: idle for IDLE_S seconds, and while an answer streams
// into it at 20 pieces of about 40 bytes a second for 10 s; the page's DOM nodes and JS heap.
// LONG_BENCH_PROFILE=1 prints the functions with the most self time while it streams.
//   node bench/web/long_session_bench.mjs [messages=300] [idle_s=20]   (after cmake --build build)
import { answer, conversation, loadStarter, managedServer, printProfile } from "./page.mjs";

const { startServe, openBrowser } = await loadStarter();

const messages = Number(process.argv[2] ?? 300);
const idleS = Number(process.argv[3] ?? 20);

const serve = await startServe();
const lib = `await import(document.querySelector("link[rel=modulepreload]").href)`;
try {
  await managedServer(serve);
  await serve.provider.script(Array.from({ length: messages }, (_, i) => ({ content: answer(i) })));
  const sid = await conversation(serve, Array.from({ length: messages }, (_, i) => `问题 ${i}: please explain the next step`));
  const b = await openBrowser("long_session_bench", serve.url("/"));
  await b.page.waitForSelector("tavlo-chat");
  await b.page.evaluate(
    new Function(
      "sid",
      `return (async () => {
        const lib = ${lib};
        const store = lib.chatStoreFor("app");
        for (let i = 0; store.connState !== "ok" && i < 400; i++) await new Promise((r) => setTimeout(r, 25));
        store.setModel("fake/m");
        await store.selectSession(sid);
      })()`,
    ),
    sid,
  );
  await new Promise((r) => setTimeout(r, 5000));
  const cdp = await b.context.newCDPSession(b.page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const report = (what, m0, m1, secs) =>
    console.log(
      `${what}: main thread ${(((m1.TaskDuration - m0.TaskDuration) * 100) / secs).toFixed(2)} % of ${secs} s ` +
        `(script ${(((m1.ScriptDuration - m0.ScriptDuration) * 100) / secs).toFixed(2)} %, layout ${(((m1.LayoutDuration - m0.LayoutDuration) * 100) / secs).toFixed(2)} %, ` +
        `style ${(((m1.RecalcStyleDuration - m0.RecalcStyleDuration) * 100) / secs).toFixed(2)} %); ` +
        `${m1.Nodes} nodes, JS heap ${(m1.JSHeapUsedSize / 1048576).toFixed(1)} MB`,
    );
  const drawn = () =>
    b.page.evaluate(
      () =>
        document.querySelector("tavlo-desktop").shadowRoot.querySelector("tavlo-app-shell").shadowRoot.querySelector("tavlo-chat").shadowRoot.querySelector(".content")
          ?.children.length ?? 0,
    );
  await cdp.send("HeapProfiler.collectGarbage");
  let m0 = await metrics();
  await new Promise((r) => setTimeout(r, idleS * 1000));
  report(`idle, ${messages} messages shown (${await drawn()} items in the page)`, m0, await metrics(), idleS);

  // 20 pieces a second for far longer than the figure.
  const text = answer(99999).repeat(40);
  const pieces = Math.ceil(text.length / 40);
  await serve.provider.script([{ content: text, chunks: pieces, delay_ms: 50 }]);
  await b.page.evaluate(new Function(`return (async () => { const lib = ${lib}; void lib.chatStoreFor("app").send("PACED ANSWER please"); })()`));
  await new Promise((r) => setTimeout(r, 5000));
  if (process.env.LONG_BENCH_PROFILE) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
  }
  m0 = await metrics();
  await new Promise((r) => setTimeout(r, 10000));
  report(`streaming 20 pieces a second into it`, m0, await metrics(), 10);
  if (process.env.LONG_BENCH_PROFILE) {
    printProfile((await cdp.send("Profiler.stop")).profile, 25);
  }
  await b.page.evaluate(new Function(`return (async () => { const lib = ${lib}; await lib.chatStoreFor("app").cancelActive(); })()`));
  await b.close();
} finally {
  await serve.stop();
}
// The starter's browser and the fake provider's paced answer would keep node waiting.
process.exit(0);

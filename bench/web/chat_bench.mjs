// The chat view under load, on the desktop page embedded in the built tavlo through `tavlo
// test-serve` in headless Chromium, with the managed `vyxh` and the fake provider:
// - history: a conversation of ITEMS stored chat items (user messages, tool calls with their
//   results, markdown answers) made by real turns of the server, then selected in the page: the
//   time until its items are drawn and painted (history read and drawn; a long session's end
//   alone is drawn), best of RUNS;
// - stream: a reply of DELTAS content deltas streamed as fast as the fake provider sends them into
//   that conversation: main-thread task time per delta (Chrome's TaskDuration over the reply,
//   divided by the deltas), the long animation frames (over 50 ms) Chrome reports while it
//   streams, and the longest gap between animation-frame callbacks.
// CHAT_BENCH_PROFILE=1 prints the functions with the most self time while streaming.
// Targets: history drawn within 1 s; no frame over 50 ms while streaming.
//   node bench/web/chat_bench.mjs [items=1000] [deltas=20000] [runs=3]   (after cmake --build build)
import { conversation, loadStarter, managedServer, printProfile } from "./page.mjs";

const { startServe, openBrowser } = await loadStarter();

const items = Number(process.argv[2] ?? 1000);
const deltas = Number(process.argv[3] ?? 20000);
const runs = Number(process.argv[4] ?? 3);

// The fake provider's replies for blocks of four chat items: a user message, two tool calls (one
// item each, run by the server) and a markdown answer.
function replies(blocks) {
  const answer = (i) =>
    `## 第 ${i} 步\n\n已经检查了 **src/mod${i}.ts**,结论如下:\n\n- 函数 \`run${i}\` 没有处理空输入\n- 测试覆盖不足\n\n` +
    "```ts\nexport function run" + i + "(x: string) {\n  return x.trim();\n}\n```\n\n| 文件 | 行数 |\n|---|---|\n| mod" + i + ".ts | " + ((i * 7) % 300) + " |\n";
  const out = [];
  for (let i = 0; i < blocks; i++) {
    out.push({
      tool_calls: [
        { id: `c${i}a`, name: "glob", arguments: JSON.stringify({ pattern: `src/mod${i}*.ts` }) },
        { id: `c${i}b`, name: "grep", arguments: JSON.stringify({ pattern: `run${i}` }) },
      ],
    });
    out.push({ content: answer(i) });
  }
  return out;
}

const serve = await startServe();
const lib = `await import(document.querySelector("link[rel=modulepreload]").href)`;
try {
  await managedServer(serve);
  // The stored conversation: one turn per block, each answered by the server's own tool runs.
  const blocks = Math.ceil(items / 4);
  await serve.provider.script(replies(blocks));
  const sid = await conversation(serve, Array.from({ length: blocks }, (_, i) => `请检查第 ${i} 个模块,并说明问题`));

  const draws = [];
  let drawn = 0;
  let b;
  for (let run = 0; run < runs; run++) {
    b = await openBrowser("chat_bench", serve.url("/"));
    await b.page.waitForSelector("tavlo-chat");
    const t = await b.page.evaluate(
      new Function(
        "sid",
        `return (async () => {
          const lib = ${lib};
          const store = lib.chatStoreFor("app");
          for (let i = 0; store.connState !== "ok" && i < 400; i++) await new Promise((r) => setTimeout(r, 25));
          store.setModel("fake/m");
          const chat = document.querySelector("tavlo-desktop").shadowRoot.querySelector("tavlo-app-shell").shadowRoot.querySelector("tavlo-chat");
          // The desktop may have reopened the session by itself: start from a draft, unloaded.
          await store.selectSession(sid);
          store.newDraft();
          store.runtimes.delete(sid);
          await chat.updateComplete;
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          const t0 = performance.now();
          await store.selectSession(sid);
          for (;;) {
            await chat.updateComplete;
            // A long session keeps only its end in the page.
            const n = chat.shadowRoot.querySelector(".content")?.children.length ?? 0;
            if (n >= Math.min(${blocks * 4}, lib.TAIL_ITEMS)) break;
            await new Promise((r) => requestAnimationFrame(r));
          }
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          return { ms: performance.now() - t0, n: chat.shadowRoot.querySelector(".content").children.length };
        })()`,
      ),
      sid,
    );
    draws.push(t.ms);
    drawn = t.n;
    if (run < runs - 1) await b.close();
  }

  const best = Math.min(...draws);
  console.log(`history: ${drawn} items drawn in ${best.toFixed(0)} ms (best of ${runs}; read and drawn; runs ${draws.map((x) => x.toFixed(0)).join(", ")} ms)`);

  // Streaming into the open conversation (the last browser stays open), paced (one delta per
  // millisecond, far above a model's speed) and as fast as the fake provider sends.
  const cdp = await b.context.newCDPSession(b.page);
  await cdp.send("Performance.enable");
  const taskTime = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const text = "流式输出的一段文字,".repeat(Math.ceil(deltas / 10)).slice(0, deltas);
  for (const [name, delay] of [["paced 1 ms", 1], ["flood", 0]]) {
    await serve.provider.script([{ content: text, chunks: deltas, delay_ms: delay }]);
    // Frames: the long animation frames Chrome reports (those over 50 ms) and the gaps between
    // animation-frame callbacks.
    await b.page.evaluate(() => {
      const f = (window.__frames = { last: performance.now(), gap: 0, long: [], on: true });
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) if (f.on) f.long.push(Math.round(e.duration));
      }).observe({ type: "long-animation-frame", buffered: false });
      const tick = (now) => {
        f.gap = Math.max(f.gap, now - f.last);
        f.last = now;
        if (f.on) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    if (process.env.CHAT_BENCH_PROFILE) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await cdp.send("Profiler.start");
    }
    const before = await taskTime();
    const stream = await b.page.evaluate(
      new Function(
        `return (async () => {
          const lib = ${lib};
          const store = lib.chatStoreFor("app");
          const t0 = performance.now();
          await store.send("再来一段");
          const id = store.activeSessionId;
          while (store.isInflight(id) || store.isRunning(id)) await new Promise((r) => setTimeout(r, 20));
          const rt = store.activeRuntime();
          const last = rt.items[rt.items.length - 1];
          const f = window.__frames;
          f.on = false;
          return { ms: performance.now() - t0, long: f.long, gap: f.gap, chars: last.kind === "assistant" ? last.text.length : -1 };
        })()`,
      ),
    );
    const after = await taskTime();
    if (process.env.CHAT_BENCH_PROFILE) {
      printProfile((await cdp.send("Profiler.stop")).profile);
    }
    console.log(
      `stream, ${name}: ${deltas} deltas (${stream.chars} chars) in ${(stream.ms / 1000).toFixed(2)} s; main thread ${(((after - before) * 1000) / deltas).toFixed(3)} ms per delta; ` +
        `frames over 50 ms: ${stream.long.length ? stream.long.join(", ") + " ms" : "none"}; longest gap between animation frames ${stream.gap.toFixed(0)} ms`,
    );
  }
  await b.close();
} finally {
  await serve.stop();
}

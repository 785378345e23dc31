// What each message sent costs the page's memory, on the desktop page (test-serve, managed `vyxh`,
// fake provider) in headless Chromium: messages typed into the composer of one session and sent
// with Enter, each answered (a markdown text of about 30 lines) before the next; after WARMUP of
// them and again after MESSAGES more, two garbage collections, then the JS heap in use, the DOM
// nodes (those in the page and all live ones), the event listeners (Chrome's DOM counters) and the
// resident memory of the page's renderer process. The growth divided by MESSAGES is what each
// message keeps. MEMORY_BENCH_SNAPSHOT=1 also prints the kinds of objects that grew most between
// the two points (from two heap snapshots).
//   node bench/web/message_memory_bench.mjs [messages=100] [warmup=10]   (after cmake --build build)
import * as fs from "node:fs";
import { answer, loadStarter, managedServer } from "./page.mjs";

const { startServe, openBrowser } = await loadStarter();

const messages = Number(process.argv[2] ?? 100);
const warmup = Number(process.argv[3] ?? 10);

// Resident memory (MB) of the renderer processes of this run's Chromium (the page's own process).
function rendererRss() {
  const parent = new Map();
  const renderers = [];
  for (const pid of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      parent.set(pid, stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer")) renderers.push(pid);
    } catch {
      // gone meanwhile
    }
  }
  const ours = (pid) => {
    for (let p = pid; p && p !== "0" && p !== "1"; p = parent.get(p)) if (p === String(process.pid)) return true;
    return false;
  };
  let kb = 0;
  for (const pid of renderers.filter(ours)) {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    kb += m ? Number(m[1]) : 0;
  }
  return kb / 1024;
}

// Live objects per constructor name in a heap snapshot.
async function snapshotCounts(cdp) {
  let text = "";
  const onChunk = (e) => (text += e.chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", onChunk);
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", onChunk);
  const snap = JSON.parse(text);
  const meta = snap.snapshot.meta;
  const fields = meta.node_fields.length;
  const typeAt = meta.node_fields.indexOf("type");
  const nameAt = meta.node_fields.indexOf("name");
  const sizeAt = meta.node_fields.indexOf("self_size");
  const types = meta.node_types[typeAt];
  const counts = new Map();
  for (let i = 0; i < snap.nodes.length; i += fields) {
    const type = types[snap.nodes[i + typeAt]];
    const name = type === "object" || type === "closure" || type === "native" ? snap.strings[snap.nodes[i + nameAt]] : `(${type})`;
    const c = counts.get(name) ?? { n: 0, bytes: 0 };
    c.n++;
    c.bytes += snap.nodes[i + sizeAt];
    counts.set(name, c);
  }
  return counts;
}

const serve = await startServe();
const lib = `await import(document.querySelector("link[rel=modulepreload]").href)`;
try {
  await managedServer(serve);
  const total = warmup + messages;
  await serve.provider.script(Array.from({ length: total }, (_, i) => ({ content: answer(i) })));
  const b = await openBrowser("message_memory_bench", serve.url("/"));
  await b.page.waitForSelector("tavlo-chat");
  await b.page.evaluate(
    new Function(
      `return (async () => {
        const lib = ${lib};
        const store = lib.chatStoreFor("app");
        for (let i = 0; store.connState !== "ok" && i < 400; i++) await new Promise((r) => setTimeout(r, 25));
        store.setModel("fake/m");
      })()`,
    ),
  );
  const box = b.page.locator("tavlo-composer textarea");
  // Typed and sent as the user does; the next once the answer is in and the turn over.
  const send = async (n) => {
    await box.click();
    await b.page.keyboard.type(`问题 ${n}: please explain the next step`);
    await b.page.keyboard.press("Enter");
    await b.page.evaluate(
      new Function(
        "n",
        `return (async () => {
          const lib = ${lib};
          const store = lib.chatStoreFor("app");
          for (let i = 0; i < 2400; i++) {
            const id = store.activeSessionId;
            const rt = id && store.runtimes.get(id);
            const answered = rt && rt.items.filter((x) => x.kind === "assistant").length >= n + 1;
            if (answered && !store.isInflight(id) && !store.isRunning(id)) return;
            await new Promise((r) => setTimeout(r, 25));
          }
          throw new Error("message " + n + " was not answered");
        })()`,
      ),
      n,
    );
  };
  const cdp = await b.context.newCDPSession(b.page);
  await cdp.send("Performance.enable");
  const figures = async () => {
    // Twice: objects a first collection finalises are freed by the second.
    await cdp.send("HeapProfiler.collectGarbage");
    await cdp.send("HeapProfiler.collectGarbage");
    const heap = await cdp.send("Runtime.getHeapUsage");
    const dom = await cdp.send("Memory.getDOMCounters");
    // Nodes in the page (its shadow roots included) against the live ones: the rest are detached
    // and held by something.
    const attached = await b.page.evaluate(() => {
      let n = 0;
      const walk = (root) => {
        for (const el of root.querySelectorAll("*")) if (el.shadowRoot) walk(el.shadowRoot);
        const it = document.createTreeWalker(root, NodeFilter.SHOW_ALL);
        while (it.nextNode()) n++;
      };
      walk(document);
      return n;
    });
    return { heap: heap.usedSize, nodes: dom.nodes, listeners: dom.jsEventListeners, attached, rss: rendererRss() };
  };
  const snap = !!process.env.MEMORY_BENCH_SNAPSHOT;
  for (let n = 0; n < warmup; n++) await send(n);
  await new Promise((r) => setTimeout(r, 2000));
  const f0 = await figures();
  const c0 = snap ? await snapshotCounts(cdp) : null;
  const t0 = Date.now();
  for (let n = warmup; n < total; n++) await send(n);
  const secs = (Date.now() - t0) / 1000;
  await new Promise((r) => setTimeout(r, 2000));
  const f1 = await figures();
  const per = (a, b) => ((b - a) / messages).toFixed(3);
  console.log(
    `${messages} messages sent after ${warmup} (${secs.toFixed(0)} s): renderer process RSS ${f0.rss.toFixed(1)} -> ${f1.rss.toFixed(1)} MB, ` +
      `${((f1.rss - f0.rss) / messages).toFixed(4)} MB a message; JS heap ${(f0.heap / 1048576).toFixed(2)} -> ${(f1.heap / 1048576).toFixed(2)} MB, ` +
      `${((f1.heap - f0.heap) / 1048576 / messages).toFixed(4)} MB a message; DOM nodes ${f0.nodes} -> ${f1.nodes} (${per(f0.nodes, f1.nodes)} a message; in the page ${f0.attached} -> ${f1.attached}); ` +
      `event listeners ${f0.listeners} -> ${f1.listeners} (${per(f0.listeners, f1.listeners)} a message)`,
  );
  if (snap) {
    const c1 = await snapshotCounts(cdp);
    const grew = [...c1.entries()]
      .map(([name, c]) => ({ name, n: c.n - (c0.get(name)?.n ?? 0), bytes: c.bytes - (c0.get(name)?.bytes ?? 0) }))
      .filter((g) => g.n > 0)
      .sort((x, y) => y.bytes - x.bytes)
      .slice(0, 30);
    for (const g of grew) console.log(`  ${String(g.bytes).padStart(9)} bytes  ${String(g.n).padStart(6)} objects  ${g.name.slice(0, 80)}`);
  }
  await b.close();
} finally {
  await serve.stop();
}
process.exit(0);

// Cold load of the desktop page embedded in the built tavlo, through `tavlo test-serve` in headless
// Chromium: first paint and the rendered shell (tavlo-desktop holding tavlo-app-shell), each load in
// a fresh browser profile (nothing cached); plus the minified bytes of the entry module and the
// common library. Median of the runs. Targets: first paint under 300 ms, entry plus library under
// 400 KB.
//   node bench/web/coldload_bench.mjs [runs=5]      (after cmake --build build)
import { loadStarter } from "./page.mjs";

const { startServe, openBrowser } = await loadStarter();

const runs = Number(process.argv[2] ?? 5);
const serve = await startServe();
const paints = [];
const shells = [];
let bytes = 0;
try {
  const html = await (await serve.fetch("/")).text();
  for (const m of html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+\.js)"/g)) bytes += (await (await serve.fetch("/" + m[1])).arrayBuffer()).byteLength;
  for (let i = 0; i < runs; i++) {
    const b = await openBrowser("coldload_bench", serve.url("/"), (page) =>
      page.addInitScript(() => {
        const poll = () => {
          if (document.querySelector("tavlo-desktop")?.shadowRoot?.querySelector("tavlo-app-shell")) window.__shellAt = performance.now();
          else requestAnimationFrame(poll);
        };
        requestAnimationFrame(poll);
      }),
    );
    try {
      await b.page.waitForFunction(() => window.__shellAt !== undefined);
      const t = await b.page.evaluate(() => ({
        paint: performance.getEntriesByName("first-paint")[0]?.startTime ?? NaN,
        shell: window.__shellAt,
      }));
      paints.push(t.paint);
      shells.push(t.shell);
    } finally {
      await b.close();
    }
  }
} finally {
  await serve.stop();
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`cold load, ${runs} runs: first paint ${median(paints).toFixed(0)} ms, shell rendered ${median(shells).toFixed(0)} ms (medians; from navigation start)`);
console.log(`entry module + common library: ${(bytes / 1024).toFixed(1)} KiB minified`);

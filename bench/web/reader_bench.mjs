// The web interface's event-stream reader on a recorded turn of 100,000 text deltas (shaped like
// `vyxh server`'s events), fed in 16 KiB pieces with an onEvent callback that only counts.
// Best of five runs. Target: at least 50 MB/s.
//   node bench/web/reader_bench.mjs [deltas=100000]
import { createRequire } from "node:module";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const web = path.join(root, "tavlo/frontend");
const esbuild = createRequire(path.join(web, "package.json"))("esbuild");

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "reader-bench-"));
const out = path.join(tmp, "stream.mjs");
await esbuild.build({ entryPoints: [path.join(web, "src/lib/api/stream.ts")], bundle: true, format: "esm", platform: "node", outfile: out, logLevel: "warning" });
const { readTurnStream } = await import(pathToFileURL(out).href);
fs.rmSync(tmp, { recursive: true, force: true });

const deltas = Number(process.argv[2] ?? 100000);
let text = "";
for (let i = 0; i < deltas; i++) {
  const ev = { type: "response.output_text.delta", item_id: "msg_1", output_index: 0, content_index: 0, delta: `词${i % 10} token `, sequence_number: i + 3 };
  text += `event: response.output_text.delta\ndata: ${JSON.stringify(ev)}\n\n`;
}
const final = { type: "response.completed", response: { id: "resp_x_0001", status: "completed", model: "m", output: [], usage: { input_tokens: 1, output_tokens: deltas } } };
text += `event: response.completed\ndata: ${JSON.stringify(final)}\n\ndata: [DONE]\n\n`;
const bytes = new TextEncoder().encode(text);
const PIECE = 16 * 1024;

function body() {
  let at = 0;
  return new ReadableStream({
    pull(c) {
      if (at >= bytes.length) return c.close();
      c.enqueue(bytes.subarray(at, at + PIECE));
      at += PIECE;
    },
  });
}

let best = Infinity;
for (let run = 0; run < 5; run++) {
  let events = 0;
  const t0 = performance.now();
  const r = await readTurnStream(body(), { onEvent: () => events++ });
  const ms = performance.now() - t0;
  if (r.id !== "resp_x_0001" || events !== deltas + 1) throw new Error(`wrong result: ${r.id} after ${events} events`);
  best = Math.min(best, ms);
}
const mb = bytes.length / 1e6;
console.log(`reader: ${deltas} deltas, ${mb.toFixed(1)} MB in ${best.toFixed(1)} ms = ${(mb / (best / 1000)).toFixed(1)} MB/s (best of 5)`);

// What the page benchmarks share: the build's paths in the environment the page test starter
// reads, the starter itself (tavlo/tests/web/starter.ts bundled for node by esbuild), giving
// startServe and openBrowser; the wait for the managed server, a conversation made of real turns,
// the answer of a message the page benches script, and the printing of a CPU profile.
import { createRequire } from "node:module";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const build = process.env.VYX_BINARY_DIR ?? path.join(root, "build");
process.env.VYX_SOURCE_DIR ??= root;
process.env.VYX_BINARY_DIR = build;
process.env.TAVLO_BIN ??= path.join(build, "tavlo/tavlo");
process.env.VYXH_BIN ??= path.join(build, "vyx-harness/vyxh");

export async function loadStarter() {
  const esbuild = createRequire(path.join(root, "tavlo/frontend/package.json"))("esbuild");
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "page-bench-"));
  const out = path.join(tmp, "starter.mjs");
  try {
    await esbuild.build({ entryPoints: [path.join(root, "tavlo/tests/web/starter.ts")], bundle: true, format: "esm", platform: "node", outfile: out, logLevel: "warning" });
    return await import(pathToFileURL(out).href);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// Waits until test-serve's managed server runs.
export async function managedServer(serve) {
  for (let i = 0; ; i++) {
    const r = await (await serve.fetch("/tavlo-api/token")).json();
    if (r.running) return;
    if (i > 300) throw new Error("managed server not running");
    await new Promise((res) => setTimeout(res, 100));
  }
}

// A conversation of one turn per input, through the page's proxy, answered by what the provider
// was scripted with; its id.
export async function conversation(serve, inputs) {
  let sid = "";
  let prev = "";
  for (const [i, input] of inputs.entries()) {
    const body = { model: "fake/m", input, stream: false };
    if (prev) body.previous_response_id = prev;
    const r = await serve.fetch("/tavlo-api/v1/responses", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`seeding turn ${i}: HTTP ${r.status} ${await r.text()}`);
    const resp = await r.json();
    prev = resp.id;
    sid ||= resp["vyx:session_id"];
  }
  return sid;
}

// The functions with the most self time of a CDP profile.
export function printProfile(profile, top = 20) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  profile.samples.forEach((id, i) => {
    const n = byId.get(id);
    const key = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i] ?? 0));
  });
  console.log([...self.entries()].sort((x, y) => y[1] - x[1]).slice(0, top).map(([k, v]) => `${(v / 1000).toFixed(1)} ms  ${k}`).join("\n"));
}

// The answer of message n: a heading, prose, a list, a code block and a table.
export function answer(n) {
  let a = `## 第 ${n} 个回答\n\n`;
  for (let i = 0; i < 4; i++) a += `This paragraph explains step ${i} of the change in some detail, with \`inline code\`, **bold words** and a [link](https://example.invalid/${i}).\n\n`;
  for (let i = 0; i < 6; i++) a += `- item ${i}: 说明这一项做了什么\n`;
  a += "\n```cpp\n";
  for (let i = 0; i < 10; i++) a += `int value_${i} = compute(${i});\n`;
  return a + "```\n\n| key | value |\n|---|---|\n| a | 1 |\n| b | 2 |\n";
}

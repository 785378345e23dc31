// What the page benchmarks share: the build's paths in the environment the page test starter
// reads, and the starter itself (tavlo/tests/web/starter.ts bundled for node by esbuild), giving
// startServe and openBrowser.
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

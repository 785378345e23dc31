// A headless Chromium page for C++ tests, driven over HTTP on 127.0.0.1 (Debian's headless
// Chromium shell through the web interface's playwright-core). Prints "PORT <n>" once it listens;
// ends when its standard input closes or on POST /quit, closing the browser first.
//
//   POST /open {"url", "init"?}  a fresh page (new context) with init run at document start in the
//                                top frame only, loaded at url  -> {"ok": true}
//   POST /eval {"expr"}          the expression's value in the top frame, promises awaited
//                                -> {"value": ...} or {"error": "..."}
//   POST /quit                   -> {"ok": true}, then the driver ends
//
// Usage: node chromium_page.mjs SOURCE_DIR
import * as http from "node:http";
import * as path from "node:path";
import { createRequire } from "node:module";

const source = process.argv[2];
const { chromium } = createRequire(path.join(source, "tavlo/frontend/package.json"))("playwright-core");
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium-headless-shell",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
let context = null;
let page = null;

async function quit() {
  await browser.close().catch(() => {});
  process.exit(0);
}
process.stdin.on("end", quit);
process.stdin.resume();

async function handle(route, body) {
  if (route === "/open") {
    if (context) await context.close();
    context = await browser.newContext();
    page = await context.newPage();
    if (body.init) await page.addInitScript({ content: `if (window === window.top) {\n${body.init}\n}` });
    await page.goto(body.url, { waitUntil: "load" });
    return { ok: true };
  }
  if (route === "/eval") {
    try {
      return { value: (await page.evaluate(body.expr)) ?? null };
    } catch (e) {
      return { error: String(e && e.message ? e.message : e) };
    }
  }
  if (route === "/quit") {
    setImmediate(quit);
    return { ok: true };
  }
  return null;
}

const server = http.createServer((req, res) => {
  let raw = "";
  req.on("data", (c) => (raw += c));
  req.on("end", async () => {
    try {
      const answer = await handle(req.url, raw ? JSON.parse(raw) : {});
      res.writeHead(answer ? 200 : 404, { "Content-Type": "application/json" });
      res.end(JSON.stringify(answer ?? { error: "no such route" }));
    } catch (e) {
      res.writeHead(500, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: String(e && e.stack ? e.stack : e) }));
    }
  });
});
server.listen(0, "127.0.0.1", () => console.log(`PORT ${server.address().port}`));

// The chat store's session index in the desktop page (headless Chromium through test-serve): after
// the bridge probe the index of scope "app" lives in "index-app.json" of the desktop configuration
// folder, and a damaged file there reads as an empty index without breaking the store.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as path from "node:path";
import { browserMissing, openBrowser, startServe, WAIT_MS, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;
let indexFile: string;

before(async () => {
  if (skip) return;
  serve = await startServe();
  indexFile = path.join(serve.root, "config", "tavlo", "index-app.json");
});
after(async () => {
  await serve?.stop();
});

async function untilFile(check: (text: string) => boolean): Promise<string> {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const text = fs.existsSync(indexFile) ? fs.readFileSync(indexFile, "utf8") : "";
    if (text && check(text)) return text;
    if (Date.now() > deadline) throw new Error("index-app.json: " + text);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test("after the bridge probe the index lands in index-app.json; a damaged file reads as empty", { skip }, async () => {
  fs.writeFileSync(indexFile, "{not json");
  const b = await openBrowser("chat_index", serve.url("/"));
  try {
    await b.page.waitForSelector("tavlo-desktop");
    const projects = await b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      await m.bridge.probeBridge();
      const store = m.chatStoreFor("app");
      await store.reloadIndex();
      await store.createProject("页面项目", "/tmp/p");
      return store.index.projects.map((p: { id: string }) => p.id);
    });
    assert.equal(projects[0], "__ungrouped");
    const saved = JSON.parse(await untilFile((t) => t.includes("页面项目")));
    assert.equal(saved.version, 1);
    assert.deepEqual(saved.projects.map((p: { name: string }) => p.name), ["未分组会话", "页面项目"]);
    assert.equal(await b.page.evaluate(() => localStorage.getItem("tavlo:app:index")), null);
    await b.shot("index");
  } finally {
    await b.close();
  }
});

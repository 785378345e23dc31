// The settings store in headless Chromium against the harness server's agent routes: the real
// managed `vyxh server` (provider renames and moves, a discovered plugin enabled, two quick model
// edits with a reload between them, a plugin change restarting the server only after a running turn,
// detected context lengths, the cluster routes it lacks) and, in remote mode, the scripted harness
// fake (a 502 retried once after 800 ms, a 404 marking the routes unsupported).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { browserMissing, openBrowser, startHarness, startServe, until, WAIT_MS, type Browser, type FakeHarness, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;

before(async () => {
  if (!skip) serve = await startServe();
});

after(async () => {
  await serve?.stop();
});


// Runs fn in the page with the library (m) and the settings store (st).
type PageFn<A, R> = (env: { m: any; st: any }, arg: A) => R | Promise<R>;
async function inPage<R, A = undefined>(b: Browser, fn: PageFn<A, R>, arg?: A): Promise<R> {
  return b.page.evaluate(
    async ({ src, arg }) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const f = new Function("env", "arg", `return (${src})(env, arg);`);
      return await f({ m, st: m.settings }, arg);
    },
    { src: fn.toString(), arg },
  ) as Promise<R>;
}

async function desktopPage(s: Serve, ready: PageFn<undefined, boolean> = ({ st }) => st.loaded && !!st.modelCfg): Promise<Browser> {
  const b = await openBrowser("settings_store", s.url("/"));
  await until("settings loaded", () => inPage(b, ready));
  return b;
}

const settingsFile = () => JSON.parse(fs.readFileSync(path.join(serve.root, "vyx", "settings.json"), "utf8"));
const providerNames = (b: Browser) => inPage(b, ({ st }) => st.modelCfg.providers.map((p: any) => p.name));

test("providers: a rename onto an existing name replaces it at the old place keeping the old key; moves onto the third and back", { skip }, async () => {
  const b = await desktopPage(serve);
  try {
    // the server answers providers sorted by name: the order the store keeps is what it sends
    const sent: string[][] = [];
    await b.page.route("**/tavlo-api/v1/agent/models", async (route) => {
      if (route.request().method() === "PUT") sent.push(JSON.parse(route.request().postData() ?? "{}").providers.map((p: any) => p.name + (p.keepKeyFrom ? "<" + p.keepKeyFrom : "")));
      await route.continue();
    });
    const base = serve.provider.base + "/v1";
    await inPage(
      b,
      async ({ st }, base) => {
        const fake = st.modelCfg.providers.find((p: any) => p.name === "fake");
        const p = (name: string) => ({ name, type: "", baseUrl: base + "?" + name, apiKey: "key-" + name, models: ["m" + name] });
        await st.updateVyxhSettings({ providers: [fake, p("a"), p("x"), p("b")] });
      },
      base,
    );
    assert.deepEqual(await providerNames(b), ["a", "b", "fake", "x"]);
    // "x" (last) renamed to the existing "b" (second): "b" goes, the renamed one takes x's place
    await inPage(b, ({ st }) => st.renameProvider("x", "b"));
    assert.deepEqual(sent.at(-1), ["a", "fake", "b<x"]);
    const stored = settingsFile().providers;
    assert.deepEqual(Object.keys(stored).sort(), ["a", "b", "fake"]);
    assert.equal(stored.b.api_key, "key-x");
    assert.equal(stored.b.base_url, base + "?x");
    assert.deepEqual(stored.b.models, ["mx"]);
    assert.equal(await inPage(b, ({ st }) => st.modelCfg.providers.find((p: any) => p.name === "b").apiKey), "", "keys never come back");

    const first = await providerNames(b);
    await inPage(b, ({ st }, names) => st.moveProvider(names[0], names[2]), first);
    assert.deepEqual(sent.at(-1), [first[1], first[2], first[0]]);
    const again = await providerNames(b);
    await inPage(b, ({ st }, names) => st.moveProvider(names[2], names[0]), again);
    assert.deepEqual(sent.at(-1), [again[2], again[0], again[1]]);
  } finally {
    await b.close();
  }
});

test("two quick model edits reach the settings file in order; a reload between them keeps the second", { skip }, async () => {
  const b = await desktopPage(serve);
  try {
    const puts: number[] = [];
    await b.page.route("**/tavlo-api/v1/agent/models", async (route) => {
      if (route.request().method() !== "PUT") return route.continue();
      puts.push(JSON.parse(route.request().postData() ?? "{}").maxSteps);
      // the first save is still on its way when the reload and the second edit come
      if (puts.length === 1) await new Promise((r) => setTimeout(r, 400));
      await route.continue();
    });
    const r = await inPage(b, async ({ st }) => {
      const sleep = (ms: number) => new Promise((res) => setTimeout(res, ms));
      const first = st.updateVyxhSettings({ maxSteps: 21 });
      await sleep(60);
      const reload = st.loadModelCfg(true);
      const second = st.updateVyxhSettings({ maxSteps: 22 });
      await reload;
      const afterReload = st.modelCfg.maxSteps;
      await Promise.all([first, second]);
      return { afterReload, final: st.modelCfg.maxSteps, err: st.agentSaveErr };
    });
    assert.deepEqual(r, { afterReload: 22, final: 22, err: "" });
    assert.deepEqual(puts, [21, 22]);
    assert.equal(settingsFile().max_steps, 22);
  } finally {
    await b.close();
  }
});

test("detected models store the provider's context lengths; the cluster routes are unsupported", { skip }, async () => {
  const b = await desktopPage(serve);
  try {
    const res = await fetch(serve.provider.base + "/_models", {
      method: "POST",
      body: JSON.stringify({ status: 200, body: { data: [{ id: "long", context_length: 131072 }, { id: "short", max_model_len: 32768 }] } }),
    });
    assert.ok(res.ok);
    const r = await inPage(b, async ({ st }) => {
      const n = await st.detectProviderModels("fake");
      return {
        n,
        models: st.modelCfg.providers.find((p: any) => p.name === "fake").models,
        long: st.providerCtxWindow("fake/long"),
        short: st.providerCtxWindow("short"),
        stored: JSON.parse(localStorage.getItem("tavlo-ctxlens-v1") ?? "{}").fake?.lens,
      };
    });
    assert.equal(r.n, 2);
    assert.deepEqual(r.models, ["long", "m", "short"]);
    assert.equal(r.long, 131072);
    assert.equal(r.short, 32768);
    assert.deepEqual(r.stored, { long: 131072, short: 32768 });
    await fetch(serve.provider.base + "/_reset", { method: "POST" });

    const cluster = await inPage(b, async ({ st }) => {
      await st.loadClusterCfg(true);
      return { api: st.clusterApi, agent: st.agentApi };
    });
    assert.deepEqual(cluster, { api: "unsupported", agent: "ok" });
  } finally {
    await b.close();
  }
});

test("a discovered plugin enabled makes the list explicit; the restart waits for the running turn", { skip }, async () => {
  const dir = path.join(serve.root, "vyx", "plugins");
  fs.mkdirSync(dir, { recursive: true });
  for (const name of ["p-one", "p-two"]) fs.writeFileSync(path.join(dir, name), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const b = await desktopPage(serve);
  try {
    const calls: Array<{ name: string; at: number }> = [];
    await b.page.route("**/tavlo-runtime/call", async (route) => {
      const name = String(JSON.parse(route.request().postData() ?? "{}").name ?? "");
      if (/ServerManager\.(Stop|Start)$/.test(name)) calls.push({ name: name.replace(/.*\./, ""), at: Date.now() });
      await route.continue();
    });
    await serve.provider.script([{ content: "慢慢地回答这个问题", chunks: 9, delay_ms: 550 }]);
    const r = await inPage(
      b,
      async ({ m, st }, limit) => {
        const s = m.chatStoreFor("app");
        s.newDraft();
        const turn = s.send("慢一点").then(() => Date.now());
        for (const end = Date.now() + limit; !m.anyChatBusy() && Date.now() < end; ) await new Promise((res) => setTimeout(res, 25));
        const busy = m.anyChatBusy();
        await st.loadPluginsCfg(true);
        const before = { explicit: st.pluginsCfg.explicit, discovered: st.pluginsCfg.discovered };
        await st.setPluginEnabled("p-one", true);
        const after = { explicit: st.pluginsCfg.explicit, names: st.pluginsCfg.plugins.map((p: any) => p.name) };
        const turnEnd = await turn;
        return { busy, before, after, turnEnd };
      },
      WAIT_MS,
    );
    assert.equal(r.busy, true);
    // the desktop's own console plugin is discovered beside the two
    assert.equal(r.before.explicit, false);
    assert.ok(["p-one", "p-two"].every((n) => r.before.discovered.includes(n)), r.before.discovered.join(","));
    assert.deepEqual(r.after, { explicit: true, names: r.before.discovered });
    const stored = settingsFile().plugins;
    assert.deepEqual(
      stored.map((p: any) => [p.name, p.command]),
      r.before.discovered.map((n: string) => [n, [path.join(dir, n)]]),
    );
    await until("server started again", () => calls.some((c) => c.name === "Start"));
    const stop = calls.find((c) => c.name === "Stop");
    assert.ok(stop, JSON.stringify(calls));
    assert.ok(stop.at >= r.turnEnd, `the server stopped ${r.turnEnd - stop.at} ms before the turn ended`);
    assert.deepEqual(
      calls.map((c) => c.name),
      ["Stop", "Start"],
    );
    await until("server running again", () => inPage(b, ({ st }) => st.srv?.running === true && !st.restarting));
    // The harness page's periodic status read tells the pages nothing while the server is as it was.
    const told = await inPage(b, async ({ st }) => {
      await st.refreshServerStatus();
      let n = 0;
      const off = st.subscribe(() => n++);
      await st.refreshServerStatus();
      await st.refreshServerStatus();
      off();
      return n;
    });
    assert.equal(told, 0);
    // the restarted server answers the agent routes again
    assert.equal(await inPage(b, async ({ st }) => (await st.loadPluginsCfg(true), st.agentApi)), "ok");
  } finally {
    await b.close();
  }
});

test("remote mode against the harness fake: a 502 is tried once more after 800 ms; a 404 marks the routes unsupported", { skip }, async () => {
  const harness: FakeHarness = await startHarness();
  const remote = await startServe({ harness });
  const b = await desktopPage(remote, ({ st }) => st.loaded && st.agentApi === "ok");
  try {
    const agentGets = async () => (await harness.requests()).filter((q) => q.method === "GET" && q.path === "/v1/agent/models").length;
    const before = await agentGets();
    // a gateway's bare 502 (no error message of the server)
    await harness.route({ method: "GET", path: "/v1/agent/models", status: 502, body: "Bad Gateway", count: 1 });
    const r = await inPage(b, async ({ st }) => {
      const t0 = performance.now();
      await st.loadModelCfg(true);
      return { ms: performance.now() - t0, api: st.agentApi, providers: st.modelCfg.providers.length };
    });
    assert.equal((await agentGets()) - before, 2);
    assert.ok(r.ms >= 800, `retried after ${r.ms} ms`);
    assert.equal(r.api, "ok");

    await harness.route({ method: "GET", path: "/v1/agent/plugins", status: 404, body: { error: { message: "not found" } }, count: 1 });
    const u = await inPage(b, async ({ st }) => {
      await st.loadPluginsCfg(true);
      return st.agentApi;
    });
    assert.equal(u, "unsupported");
  } finally {
    await b.close();
    await remote.stop();
    harness.stop();
  }
});

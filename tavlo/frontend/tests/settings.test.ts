import { test, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import { setRequestFn } from "../src/lib/api/request";
import { SettingsStore, normaliseCluster, type ModelCfg } from "../src/lib/settings/store";
import { UNSUPPORTED_TEXT, agentRequest } from "../src/lib/settings/agent-client";
import { advance, json, settle, type Call } from "./helpers";

afterEach(() => {
  setRequestFn(null);
  mock.timers.reset();
});

// A small stand-in for the agent routes: answers from handlers keyed "METHOD path".
function serve(handlers: Record<string, (body: unknown, call: Call) => Response | Promise<Response>>): Call[] {
  const calls: Call[] = [];
  setRequestFn(async (url, init = {}) => {
    const call = { url, init };
    calls.push(call);
    const path = url.replace(/^.*\/v1\/agent\//, "");
    const h = handlers[`${init.method} ${path}`];
    if (!h) return json(404, { error: { message: "not found" } });
    return h(init.body ? JSON.parse(String(init.body)) : undefined, call);
  });
  return calls;
}

function storeAt(): SettingsStore {
  const s = new SettingsStore();
  s.cfg.remoteUrl = "http://h:1/tavlo-api/";
  s.cfg.remoteToken = "tok";
  return s;
}

test("agent client: URL, headers, errors", async () => {
  const calls = serve({
    "PUT models": () => json(200, { ok: true }),
    "GET plugins": () => json(500, { error: { message: "boom" } }),
    "GET skills": () => new Response("nope", { status: 418 }),
  });
  const conn = { baseUrl: "http://h:1/x//", token: "tok" };
  await agentRequest(conn, "PUT", "models", { a: 1 });
  assert.equal(calls[0].url, "http://h:1/x/v1/agent/models");
  assert.deepEqual(calls[0].init.headers, { Authorization: "Bearer tok", "Content-Type": "application/json" });
  await agentRequest({ baseUrl: "/b", token: "" }, "PUT", "models", undefined);
  assert.deepEqual(calls[1].init.headers, {});
  await assert.rejects(agentRequest(conn, "GET", "plugins"), { message: "boom" });
  await assert.rejects(agentRequest(conn, "GET", "skills"), { message: "418" });
  await assert.rejects(agentRequest(conn, "GET", "cluster"), { name: "AgentUnsupportedError", message: UNSUPPORTED_TEXT });
});

test("loads: ok, unsupported, a 502 retried once after 800 ms", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  let gets = 0;
  const s = storeAt();
  serve({
    "GET models": () => (++gets === 1 ? json(502, {}) : json(200, { providers: [{ name: "a" }] })),
  });
  const done = s.loadModelCfg();
  await settle();
  assert.equal(gets, 1);
  assert.equal(s.agentInflight, 1);
  await advance(750);
  assert.equal(gets, 1, "no retry before 800 ms");
  await advance(100);
  await done;
  assert.equal(gets, 2);
  assert.equal(s.agentApi, "ok");
  assert.deepEqual(s.modelCfg?.providers, [{ name: "a" }]);
  assert.equal(s.agentInflight, 0);

  await s.loadPluginsCfg();
  assert.equal(s.agentApi, "unsupported");
  assert.equal(s.pluginsCfg, undefined);
});

// The model routes over a settings file kept in memory; PUTs answer after a test-controlled pause.
function modelServer(initial: ModelCfg) {
  let file = structuredClone(initial);
  const puts: ModelCfg[] = [];
  const gates: Array<() => void> = [];
  let holdPuts = false;
  const calls = serve({
    "GET models": () => json(200, file),
    "PUT models": async (body) => {
      if (holdPuts) await new Promise<void>((r) => gates.push(r));
      file = structuredClone(body as ModelCfg);
      puts.push(file);
      return json(200, {});
    },
  });
  return {
    calls,
    puts,
    get file() {
      return file;
    },
    hold(on: boolean) {
      holdPuts = on;
    },
    release() {
      gates.shift()?.();
    },
  };
}

const names = (s: SettingsStore) => s.modelCfg?.providers.map((p) => p.name);

test("providers: rename onto an existing name, moves both ways", async () => {
  const srv = modelServer({ providers: [{ name: "a", apiKey: "" , baseUrl: "ua" }, { name: "b", baseUrl: "ub" }, { name: "c" }] });
  const s = storeAt();
  await s.loadModelCfg();
  await s.renameProvider("a", " b ");
  assert.deepEqual(srv.file.providers, [{ name: "b", apiKey: "", baseUrl: "ua", keepKeyFrom: "a" }, { name: "c" }]);
  await s.renameProvider("c", "c");
  assert.equal(srv.puts.length, 1, "unchanged name saves nothing");

  await s.addProvider({ name: "d" });
  await s.addProvider({ name: "e" });
  assert.deepEqual(names(s), ["b", "c", "d", "e"]);
  await s.moveProvider("b", "d");
  assert.deepEqual(names(s), ["c", "d", "b", "e"]);
  await s.moveProvider("b", "c");
  assert.deepEqual(names(s), ["b", "c", "d", "e"]);
  await s.moveProvider("b", "zz");
  await s.removeProvider("e");
  assert.deepEqual(srv.file.providers.map((p) => p.name), ["b", "c", "d"]);
});

test("two quick model edits reach the file in order; a reload between keeps the second", async () => {
  const srv = modelServer({ providers: [{ name: "a" }] });
  const s = storeAt();
  await s.loadModelCfg();
  srv.hold(true);
  const first = s.updateProvider("a", { baseUrl: "one" });
  await settle();
  const second = s.updateProvider("a", { baseUrl: "two" });
  await settle();
  await s.loadModelCfg(true); // reads the old file while both edits wait
  assert.equal(s.modelCfg?.providers[0].baseUrl, "two", "the reload does not wipe the waiting edit");
  srv.hold(false);
  srv.release();
  await settle();
  srv.release();
  await Promise.all([first, second]);
  // The first PUT went out before the second edit; the second carries it.
  assert.deepEqual(srv.puts.map((p) => p.providers[0].baseUrl), ["one", "two"]);
  assert.equal(srv.file.providers[0].baseUrl, "two");
  assert.equal(s.modelCfg?.providers[0].baseUrl, "two");
  assert.equal(s.agentSaveErr, "");
});

test("a failed save keeps the edit and says so", async () => {
  serve({ "GET models": () => json(200, { providers: [] }), "PUT models": () => json(400, { error: { message: "bad" } }) });
  const s = storeAt();
  await s.loadModelCfg();
  await s.addProvider({ name: "x" });
  assert.equal(s.agentSaveErr, "保存失败(改动尚未写入 vyxh 配置):bad");
  assert.deepEqual(names(s), ["x"]);
});

test("detect merges sorted ids and records context lengths", async () => {
  let file: unknown = { providers: [{ name: "p", models: ["m10"] }] };
  serve({
    "GET models": () => json(200, file),
    "PUT models": (body) => {
      file = body;
      return json(200, {});
    },
    "POST models/detect": () => json(200, { models: [], modelsRich: [{ id: "m2", ctxLen: 8192 }, { id: "M1", ctxLen: -1 }] }),
  });
  const s = storeAt();
  assert.equal(await s.detectProviderModels("p"), -1, "unknown API state");
  await s.loadModelCfg();
  assert.equal(await s.detectProviderModels("p"), 2);
  assert.deepEqual(s.modelCfg?.providers[0].models, ["M1", "m2", "m10"]);
  assert.deepEqual(s.lenses.p, { url: "", lens: { m2: 8192 } });
  assert.equal(s.providerCtxWindow("p/m2"), 8192);
  assert.equal(s.providerCtxWindow("M2"), 8192, "a bare id of a listing provider, any case");
  assert.equal(s.providerCtxWindow("p/M1"), undefined);
  await s.renameProvider("p", "q");
  assert.equal(s.providerCtxWindow("q/m2"), 8192, "the lens moves with a rename");
});

test("plugins: enabling a discovered one makes the list explicit", async () => {
  let file: Record<string, unknown> = {
    dir: "/h/plugins",
    explicit: false,
    plugins: [{ name: "own", url: "http://x" }],
    discovered: ["alpha", "beta.exe", "own"],
  };
  serve({
    "GET plugins": () => json(200, file),
    "PUT plugins": (body) => {
      file = body as Record<string, unknown>;
      return json(200, {});
    },
  });
  const s = storeAt();
  await s.loadPluginsCfg();
  assert.deepEqual(s.pluginsCfg?.plugins[0].command, [], "a missing command is an empty list");
  assert.equal(s.pluginEnabled("gamma"), true);
  await s.setPluginEnabled("beta", true);
  assert.equal(file.explicit, true);
  assert.deepEqual(
    (file.plugins as Array<{ name: string; command: string[] }>).map((p) => [p.name, p.command]),
    [["own", []], ["alpha", ["/h/plugins/alpha"]], ["beta", ["/h/plugins/beta.exe"]]],
  );
  await s.setPluginEnabled("alpha", false);
  assert.deepEqual((file.plugins as Array<{ name: string }>).map((p) => p.name), ["own", "beta"]);
  assert.equal(s.pluginEnabled("alpha"), false);
  await s.setPluginEnabled("gamma", true);
  assert.deepEqual((file.plugins as Array<{ command: string[] }>)[2].command, ["gamma"]);
});

test("plugins: an endpoint card without a URL stays on the page and is never sent", async () => {
  let file: Record<string, unknown> = { explicit: true, plugins: [{ name: "own", url: "http://x" }] };
  const puts: Array<Array<{ name: string }>> = [];
  serve({
    "GET plugins": () => json(200, file),
    "PUT plugins": (body) => {
      file = body as Record<string, unknown>;
      puts.push(file.plugins as Array<{ name: string }>);
      return json(200, {});
    },
  });
  const s = storeAt();
  await s.loadPluginsCfg();
  await s.addPlugin({ name: "new-mcp", command: [], url: "", token: "", timeout: 0 });
  assert.equal(puts.length, 0, "nothing to write yet");
  await s.updatePlugin("own", { timeout: 5 });
  assert.deepEqual(puts.map((list) => list.map((p) => p.name)), [["own"]]);
  assert.deepEqual(s.pluginsCfg?.plugins.map((p) => p.name), ["own", "new-mcp"], "the card outlives the reload");
  await s.updatePlugin("new-mcp", { url: "https://mcp.example.test/mcp" });
  assert.deepEqual(puts[1].map((p) => p.name), ["own", "new-mcp"]);
});

test("skills: built-in refusals, write keeps a disabled skill disabled", async () => {
  const calls = serve({
    "GET skills": () => json(200, { skills: [{ name: "s1", disabled: true }] }),
    "PUT skills/s1": () => json(200, {}),
    "POST skills/s1/enabled": () => json(500, { error: { message: "disk" } }),
    "GET skills/s%201": () => json(200, { content: "hello" }),
  });
  const s = storeAt();
  assert.equal(await s.writeSkill("tavlo-auto", "x"), "内置技能 tavlo-auto 不可编辑");
  assert.equal(await s.removeSkill("tavlo-auto"), "内置技能 tavlo-auto 不可删除");
  await s.loadSkillsCfg();
  assert.equal(await s.writeSkill("s1", "text"), "已保存,但恢复禁用态失败:disk");
  assert.deepEqual(JSON.parse(String(calls.at(-1)?.init.body)), { enabled: false });
  assert.equal(await s.readSkill("s 1"), "hello");
  assert.equal(await s.readSkill("none"), undefined);
  assert.equal(await s.toggleSkillEnabled("none", true), UNSUPPORTED_TEXT);
  assert.equal(await s.installSkillFile("f"), "在线安装只在桌面本地托管形态可用(插件/技能需落在 vyxh 所在机器的 ~/.vyx 下)");
});

test("cluster: normalising, unsupported on 404", async () => {
  assert.deepEqual(
    normaliseCluster({
      role: "worker",
      token: "t",
      peers: [{ addr: "http://A:1/" }],
      nodes: [{ addr: "a:1" }, { addr: " https://b:2" }],
      commander_url: "B:2/",
    }),
    { token: "t", peers: [{ addr: "http://A:1/" }, { addr: " https://b:2" }] },
  );
  serve({});
  const s = storeAt();
  await s.loadClusterCfg();
  assert.equal(s.clusterApi, "unsupported");
  await s.refreshClusterStatus();
  assert.equal(s.clusterStatus, undefined);
});

test("the periodic cluster status read tells the pages only when the status changed", async () => {
  let members = ["a"];
  serve({ "GET cluster/status": () => json(200, { members }) });
  const s = storeAt();
  let told = 0;
  s.subscribe(() => told++);
  await s.refreshClusterStatus();
  await s.refreshClusterStatus();
  assert.deepEqual([told, s.clusterStatus], [1, { members: ["a"] }]);
  members = ["a", "b"];
  await s.refreshClusterStatus();
  assert.deepEqual([told, s.clusterStatus], [2, { members: ["a", "b"] }]);
});

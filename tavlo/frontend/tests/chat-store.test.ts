import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import {
  ChatStore,
  DesktopIndexStore,
  BrowserIndexStore,
  MemoryStorage,
  LOCAL,
  UNGROUPED,
  normaliseIndex,
  probeStorage,
  readJson,
  resolveFromProviders,
  saveUsage,
  emptyUsage,
  setHostOptions,
  setIndexStore,
  setModelResolver,
  setPageStorage,
  storageKeys,
  setHomeHooks,
  TavloApiError,
  type ConversationEntry,
} from "../src/lib/index";

// A store whose client answers from in-memory conversations (a new array each time, as the
// client's answers are: the same array means "not modified").
function makeStore(conversations: ConversationEntry[] = [], scope = "t"): ChatStore {
  const store = new ChatStore(scope, { baseUrl: "http://127.0.0.1:9", token: "" });
  store.client.listConversations = async () => [...conversations];
  store.client.health = async () => {};
  store.client.getConversation = async (id: string) => ({ id });
  store.client.conversationItems = async () => [];
  store.client.retrieveResponse = async () => undefined;
  store.client.archiveConversation = async () => {};
  return store;
}

beforeEach(() => {
  setPageStorage(new MemoryStorage());
  setIndexStore(BrowserIndexStore);
  setHostOptions("t", { localProject: undefined, ungroupedSessions: undefined });
});

test("blocked local storage falls back to memory and leaves no probe key", () => {
  const written: string[] = [];
  const blocked = {
    getItem() {
      throw new Error("SecurityError");
    },
    setItem(k: string) {
      written.push(k);
    },
    removeItem() {},
  };
  (globalThis as Record<string, unknown>).localStorage = blocked;
  try {
    assert.ok(probeStorage() instanceof MemoryStorage);
    const ok = new MemoryStorage();
    (globalThis as Record<string, unknown>).localStorage = ok;
    assert.equal(probeStorage(), ok);
    assert.equal(ok.getItem("__tavlo_probe__"), null);
    assert.deepEqual(written, []);
  } finally {
    delete (globalThis as Record<string, unknown>).localStorage;
  }
});

test("the 501st session with usage pushes the oldest entry out", () => {
  for (let i = 1; i <= 501; i++) saveUsage(`c${i}`, { ...emptyUsage(), curPrompt: i });
  const totals = readJson<Record<string, unknown>>(storageKeys.usageTotals)!;
  assert.equal(Object.keys(totals).length, 500);
  assert.ok(!("c1" in totals));
  assert.ok("c2" in totals && "c501" in totals);
});

test("index normalising read", () => {
  const cases: Array<[unknown, unknown]> = [
    [null, { version: 1, projects: [], sessions: {} }],
    [[1, 2], { version: 1, projects: [], sessions: {} }],
    ["text", { version: 1, projects: [], sessions: {} }],
    [{ version: 7, projects: {}, sessions: [], lastActiveSessionId: 3, automation: "x" }, { version: 1, projects: [], sessions: {} }],
    [
      { projects: [{ id: "p", name: "P" }, 5], sessions: { a: { projectId: "p" }, b: "bad" }, lastActiveSessionId: "a", automation: [] },
      { version: 1, projects: [{ id: "p", name: "P" }], sessions: { a: { projectId: "p" } }, lastActiveSessionId: "a", automation: [] },
    ],
  ];
  for (const [raw, want] of cases) assert.deepEqual(normaliseIndex(raw), want, JSON.stringify(raw));
});

test("a bare model listed by two providers and not the default leaves no model", () => {
  const providers = [
    { name: "a", models: ["m", "x"] },
    { name: "b", models: ["m"] },
  ];
  setModelResolver((bare) => resolveFromProviders(bare, providers, "c"));
  try {
    const store = makeStore();
    store.setModel("m");
    assert.equal(store.model, undefined);
    store.setModel("x");
    assert.equal(store.model, "a/x");
    assert.equal(resolveFromProviders("m", providers, "b"), "b/m");
    assert.deepEqual(readJson(storageKeys.conn("t")), { baseUrl: "http://127.0.0.1:9", model: "a/x", reasoningEffort: "high" });
  } finally {
    setModelResolver(undefined);
  }
});

test("reload adds the reserved project and seen marks; local mode moves ungrouped sessions", async () => {
  setPageStorage(new MemoryStorage());
  BrowserIndexStore.save("t", normaliseIndex({ sessions: { c1: { projectId: UNGROUPED, title: "x", createdAt: "1", lastResponseId: "r1" } } }));
  const store = makeStore();
  await store.reloadIndex();
  assert.deepEqual(store.index.projects.map((p) => [p.id, p.name]), [[UNGROUPED, "未分组会话"]]);
  assert.equal(store.index.sessions.c1.lastSeenResponseId, "r1");
  setHostOptions("t", { localProject: true });
  await store.reloadIndex();
  assert.ok(store.index.projects.some((p) => p.id === LOCAL && p.name === "本地项目"));
  assert.equal(store.index.sessions.c1.projectId, LOCAL);
});

test("the reserved projects cannot be deleted", async () => {
  const store = makeStore();
  await store.reloadIndex();
  await store.deleteProject(UNGROUPED);
  assert.deepEqual(store.index.projects.map((p) => p.id), [UNGROUPED]);
  setHostOptions("t", { localProject: "Mine" });
  await store.reloadIndex();
  await store.deleteProject(LOCAL);
  assert.deepEqual(store.index.projects.map((p) => [p.id, p.name]), [[LOCAL, "Mine"]]);
});

test("saving an automation task twice with one name keeps one task", async () => {
  setHomeHooks({ homeDir: () => "/home/u", ensureHomeDir: async (n) => `/home/u/${n}` });
  const store = makeStore();
  await store.reloadIndex();
  const op = await store.createOperator(" Bot ");
  assert.equal(op?.path, "/home/u/Bot");
  assert.equal(store.activeProjectId, op!.id);
  const a = await store.saveAutomationTask(op!.id, "daily", "one");
  const b = await store.saveAutomationTask(op!.id, " daily ", "two");
  assert.equal(a!.id, b!.id);
  assert.equal(store.automationTasksOf(op!.id).length, 1);
  assert.equal(store.automationTasksOf(op!.id)[0].instructions, "two");
  assert.ok(store.console.some((l) => l.text === "自动化任务已保存:daily(状态浮窗可执行)"));
  setHomeHooks({ homeDir: () => "", ensureHomeDir: async () => undefined });
  assert.equal(await store.createOperator("Other"), undefined);
  assert.equal(store.console.at(-1)!.text, "操作员仅桌面态支持(需要在主目录创建工作区)");
});

// The desktop's index files, as the bridge keeps them.
function desktopFiles(files: Record<string, string>) {
  return {
    async load(key: string) {
      const text = files[key];
      return text ? JSON.parse(text) : undefined;
    },
    async save(key: string, index: unknown) {
      files[key] = JSON.stringify(index);
    },
  };
}

// A backend whose calls wait until the test lets them through, in any order.
function heldFiles(files: Record<string, string>) {
  const plain = desktopFiles(files);
  const held: Array<{ what: string; go: () => void }> = [];
  const hold = <T>(what: string, call: () => Promise<T>) =>
    new Promise<T>((resolve, reject) => held.push({ what, go: () => void call().then(resolve, reject) }));
  return {
    held,
    backend: {
      load: (key: string) => hold("load", () => plain.load(key)),
      save: (key: string, index: unknown) => hold("save", () => plain.save(key, index)),
    },
  };
}

test("changes made while the desktop's index loads are made again on its answer, and nothing is saved before it", async () => {
  const listed: ConversationEntry[] = [{ id: "s0" }];
  const store = makeStore(listed);
  await store.reloadIndex();
  await store.refreshConversations(); // the page's own index: s0 with a made-up title
  const desk = { version: 1, projects: [{ id: "d", name: "Desk", createdAt: "x" }], sessions: { s0: { projectId: "d", title: "Desk talk", createdAt: "x" }, s9: { projectId: "d", title: "Old", createdAt: "x" } } };
  const files: Record<string, string> = { t: JSON.stringify(desk) };
  const { held, backend } = heldFiles(files);
  const saves: string[] = [];
  const plain = desktopFiles(files);
  setIndexStore(DesktopIndexStore({ load: backend.load, save: (key, index) => (saves.push(key), plain.save(key, index)) }));
  const loading = store.reloadIndex();
  const p = await store.createProject("New");
  await store.renameSession("s0", "Renamed");
  listed.push({ id: "s1" });
  await store.refreshConversations(); // s9 is gone from the server, s1 is new
  assert.deepEqual(saves, []);
  held.shift()!.go();
  await loading;
  assert.deepEqual(saves, ["t"]);
  const want = {
    projects: ["d", UNGROUPED, p.id],
    s0: { projectId: "d", title: "Renamed" },
    s1: { projectId: UNGROUPED, title: "会话 s1" },
  };
  const view = (index: any) => ({
    projects: index.projects.map((q: any) => q.id),
    s0: { projectId: index.sessions.s0.projectId, title: index.sessions.s0.title },
    s1: { projectId: index.sessions.s1.projectId, title: index.sessions.s1.title },
    s9: index.sessions.s9,
  });
  assert.deepEqual(view(store.index), { ...want, s9: undefined });
  assert.deepEqual(view(JSON.parse(files.t)), { ...want, s9: undefined });
});

test("the desktop's index store makes one call at a time, so the newest save lands last", async () => {
  const files: Record<string, string> = {};
  const { held, backend } = heldFiles(files);
  const desk = DesktopIndexStore(backend);
  const index = { version: 1 as const, projects: [], sessions: {}, lastActiveSessionId: "a" };
  const first = desk.save("t", { ...index });
  const second = desk.save("t", { ...index, lastActiveSessionId: "b" });
  const read = desk.load("t");
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(held.map((h) => h.what), ["save"]);
  for (let i = 0; i < 3; i++) {
    held.shift()!.go();
    for (let j = 0; j < 20 && held.length === 0 && i < 2; j++) await new Promise((r) => setImmediate(r));
  }
  await Promise.all([first, second]);
  assert.equal((await read)!.lastActiveSessionId, "b");
  assert.equal(JSON.parse(files.t).lastActiveSessionId, "b");
});

test("a missing desktop index starts empty and the next refresh fills it with default titles", async () => {
  const files: Record<string, string> = {};
  setIndexStore(DesktopIndexStore(desktopFiles(files)));
  const store = makeStore([{ id: "abcdef123", created_at: "2026-01-01T00:00:00Z", last_response_id: "r9" }]);
  await store.reloadIndex();
  assert.deepEqual(store.index.sessions, {});
  await store.refreshConversations();
  const saved = JSON.parse(files.t);
  assert.deepEqual(saved.sessions.abcdef123, { projectId: UNGROUPED, title: "会话 abcdef", createdAt: "2026-01-01T00:00:00Z", lastResponseId: "r9" });
  assert.equal(store.needsAttention("abcdef123"), true);
});

test("a malformed desktop index reads without breaking the store", async () => {
  for (const text of ['"just text"', '{"projects": 5, "sessions": [1]}', "[1,2]"]) {
    const files: Record<string, string> = { t: text };
    setIndexStore(DesktopIndexStore(desktopFiles(files)));
    const store = makeStore();
    await store.reloadIndex();
    assert.deepEqual(store.index.projects.map((p) => p.id), [UNGROUPED], text);
    assert.deepEqual(store.index.sessions, {});
  }
  setIndexStore(DesktopIndexStore({ load: async () => { throw new Error("bad JSON"); }, save: async () => {} }));
  const store = makeStore();
  await store.reloadIndex();
  assert.equal(store.index.version, 1);
});

test("a list refresh keeps the entry of a session whose turn is in flight", async () => {
  const listed: ConversationEntry[] = [];
  const store = makeStore(listed);
  await store.reloadIndex();
  store.index.sessions.c2 = { projectId: "p1", title: "My question", createdAt: "x" };
  store.index.sessions.gone = { projectId: "p1", title: "Old", createdAt: "x" };
  store.runs.set("c2", { inflight: new AbortController() });
  await store.refreshConversations();
  assert.equal(store.index.sessions.c2.title, "My question");
  assert.ok(!("gone" in store.index.sessions));
  store.runs.delete("c2");
  listed.push({ id: "c2", created_at: "y" });
  await store.refreshConversations();
  assert.equal(store.index.sessions.c2.projectId, "p1");
});

test("drafts, titles, project choice and inherited preferences", async () => {
  const store = makeStore();
  await store.reloadIndex();
  const p = await store.createProject("  ", "/w");
  assert.equal(p.name, "未命名项目");
  store.index.sessions.c1 = { projectId: p.id, title: "t", createdAt: "2026-01-01", model: "prov/m1", effort: "" };
  store.index.sessions.c2 = { projectId: UNGROUPED, title: "t", createdAt: "2026-02-01", model: "prov/m2", effort: "low" };
  const d = store.newDraft(p.id);
  assert.match(d, /^draft:d-[0-9a-z]+-[0-9a-z]+$/);
  assert.equal(store.sessionTitle(d), "新会话");
  assert.equal(store.model, "prov/m1");
  assert.equal(store.reasoningEffort, "high");
  assert.equal(store.sessionProjectPath(d), "/w");
  assert.equal(store.newSessionProjectId(), p.id);
  store.activeProjectId = undefined;
  assert.equal(store.newSessionProjectId(), UNGROUPED);
  setHostOptions("t", { ungroupedSessions: false });
  assert.equal(store.newSessionProjectId(), p.id);
  assert.equal(store.sessionTitle("c9abcdefg"), "会话 c9abcd");
});

test("archiving drops the entry, usage and selection; a failure moves it on request", async () => {
  const store = makeStore([{ id: "c1" }]);
  await store.reloadIndex();
  await store.refreshConversations();
  saveUsage("c1", emptyUsage());
  store.activeSessionId = "c1";
  const p = await store.createProject("P");
  await store.moveSession("c1", p.id);
  store.client.archiveConversation = async () => {
    throw new Error("boom");
  };
  await store.deleteProject(p.id, true);
  assert.equal(store.index.sessions.c1.projectId, UNGROUPED);
  assert.ok(store.console.some((l) => l.text === "1 个会话归档失败(已移入「未分组会话」)"));
  store.client.archiveConversation = async () => {};
  store.client.listConversations = async () => [];
  assert.equal(await store.archiveSession("c1"), true);
  assert.ok(!("c1" in store.index.sessions));
  assert.equal(store.activeSessionId, undefined);
  assert.ok(!("c1" in (readJson<Record<string, unknown>>(storageKeys.usageTotals) ?? {})));
});

test("console keeps 800 lines and names events", () => {
  const store = makeStore();
  for (let i = 0; i < 805; i++) store.log("info", `l${i}`);
  assert.equal(store.console.length, 800);
  assert.equal(store.console[0].text, "l5");
  store.clearConsole();
  store.logEvent({ type: "vyx:notice", kind: "goal", detail: "created: x" });
  store.logEvent({ type: "vyx:tool_call.completed", item: { name: "shell", call_id: "call_0123456789abc" } });
  store.logEvent({ type: "response.output_text.delta", delta: "x" });
  store.logEvent({ type: "response.output_item.added", item: { type: "vyx:tool_call", name: "read" } });
  store.logEvent({ type: "response.created" });
  assert.deepEqual(
    store.console.map((l) => [l.level, l.text]),
    [
      ["event", "notice:goal created: x"],
      ["event", "vyx:tool_call.completed shell(call_01234)"],
      ["event", "item+ vyx:tool_call read"],
      ["event", "response.created"],
    ],
  );
});

test("health: a 401 calls the host's hook once per configuration; every state change raises tavlo:conn-state", async () => {
  const target = new EventTarget();
  const states: string[] = [];
  target.addEventListener("tavlo:conn-state", (e) => states.push((e as CustomEvent).detail.state));
  (globalThis as Record<string, unknown>).window = target;
  try {
    const store = makeStore();
    const calls: string[] = [];
    await store.setConnection({ auth: { onUnauthorized: (scope) => calls.push(scope) } });
    store.client.health = async () => {
      throw new TavloApiError(401, "unauthorized", "bad token");
    };
    await store.probeHealth();
    await store.probeHealth();
    assert.deepEqual(calls, ["t"]);
    assert.equal(store.connState, "error");
    assert.equal(store.connError, "bad token");
    await store.setConnection({ auth: { onUnauthorized: (scope) => calls.push(scope) } });
    assert.deepEqual(calls, ["t", "t"]);
    assert.deepEqual(states.slice(0, 4), ["checking", "ok", "checking", "error"]);
  } finally {
    delete (globalThis as Record<string, unknown>).window;
  }
});

test("session policy: the server's answer is kept and logged; a failure is a warning", async () => {
  const store = makeStore();
  store.client.setConversationPolicy = async (_id: string, p: string) => p;
  assert.equal(await store.setSessionPolicy("c1", "off"), true);
  assert.equal(store.runtimes.get("c1")!.policy, "off");
  assert.equal(store.console.at(-1)!.text, "访问策略已切换为 off(本会话生效)");
  store.client.setConversationPolicy = async () => {
    throw new Error("nope");
  };
  assert.equal(await store.setSessionPolicy("c1", "write-workspace"), false);
  assert.deepEqual([store.console.at(-1)!.level, store.console.at(-1)!.text], ["warn", "策略变更失败:nope"]);
  store.setDraftPolicy("bogus");
  assert.equal(store.draftPolicy, undefined);
  store.setDraftPolicy("write-workspace");
  assert.equal(makeStore().draftPolicy, "write-workspace");
});

test("inherited preferences fall back to every session, keep the effort when an entry has none, and default to high", async () => {
  const cases: Array<{ name: string; sessions: Record<string, object>; effort: string; want: { model: string | undefined; effort: string } }> = [
    { name: "no session has preferences", sessions: { a: { projectId: "p", title: "", createdAt: "1" } }, effort: "", want: { model: "y/before", effort: "high" } },
    { name: "no session has preferences, effort kept", sessions: {}, effort: "low", want: { model: "y/before", effort: "low" } },
    {
      name: "none of the project: the newest of all, by updatedAt over createdAt",
      sessions: {
        a: { projectId: "other", title: "", createdAt: "2026-03", model: "x/old", effort: "low" },
        b: { projectId: "other", title: "", createdAt: "2026-01", updatedAt: "2026-05", model: "x/new", effort: "medium" },
      },
      effort: "high",
      want: { model: "x/new", effort: "medium" },
    },
    {
      name: "the project's own entry wins over a newer one elsewhere; empty effort becomes high",
      sessions: {
        a: { projectId: "p", title: "", createdAt: "2026-01", model: "x/mine", effort: "" },
        b: { projectId: "other", title: "", createdAt: "2026-09", model: "x/theirs", effort: "low" },
      },
      effort: "low",
      want: { model: "x/mine", effort: "high" },
    },
    {
      name: "an entry without an effort key keeps the current effort; an empty model is none",
      sessions: { a: { projectId: "p", title: "", createdAt: "2026-01", model: "" } },
      effort: "minimal",
      want: { model: undefined, effort: "minimal" },
    },
  ];
  for (const c of cases) {
    setPageStorage(new MemoryStorage());
    const store = makeStore();
    await store.reloadIndex();
    store.index.sessions = c.sessions as typeof store.index.sessions;
    store.model = "y/before";
    store.reasoningEffort = c.effort;
    store.inheritProjectPrefs("p");
    assert.equal(store.model, c.want.model, c.name);
    assert.equal(store.reasoningEffort, c.want.effort, c.name);
  }
});

test("selecting a session takes its preferences and marks it last; a draft is not remembered; the last one is restored when listed", async () => {
  const store = makeStore([{ id: "c1" }, { id: "c2" }], "sel");
  await store.reloadIndex();
  await store.refreshConversations();
  store.index.sessions.c1.model = "x/one";
  store.index.sessions.c1.effort = "low";
  store.index.sessions.c1.lastResponseId = "resp_c1_0003";
  const selected: unknown[] = [];
  const target = new EventTarget();
  target.addEventListener("tavlo:session-selected", (e) => selected.push((e as CustomEvent).detail));
  (globalThis as Record<string, unknown>).window = target;
  try {
    await store.selectSession("c1");
    assert.deepEqual([store.activeSessionId, store.model, store.reasoningEffort], ["c1", "x/one", "low"]);
    assert.equal(store.index.lastActiveSessionId, "c1");
    assert.equal(store.index.sessions.c1.lastSeenResponseId, "resp_c1_0003");
    assert.deepEqual(readJson(storageKeys.conn("sel")), { baseUrl: "http://127.0.0.1:9", model: "x/one", reasoningEffort: "low" });
    await store.selectSession("c2"); // no model key: preferences stay
    assert.deepEqual([store.model, store.reasoningEffort], ["x/one", "low"]);
    const d = store.newDraft();
    await store.selectSession(d);
    assert.equal(store.index.lastActiveSessionId, "c2");
    assert.deepEqual(selected, [{ sessionId: "c1" }, { sessionId: "c2" }, { sessionId: d }, { sessionId: d }]);
  } finally {
    delete (globalThis as Record<string, unknown>).window;
  }

  // A new store restores the last session once the list names it, and only then.
  const later = makeStore([], "sel");
  await later.reloadIndex();
  later.maybeRestoreSession();
  assert.equal(later.activeSessionId, undefined, "not listed yet");
  later.client.listConversations = async () => [{ id: "c2" }];
  await later.refreshConversations();
  assert.equal(later.activeSessionId, "c2");
  // An active session is never replaced.
  const third = makeStore([{ id: "c2" }], "sel");
  await third.reloadIndex();
  third.newDraft();
  await third.refreshConversations();
  assert.ok(third.activeSessionId?.startsWith("draft:"));
});

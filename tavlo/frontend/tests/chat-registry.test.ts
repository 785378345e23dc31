// The chat stores by scope: the 30 s drop after the last release (mock timers) and configuring a
// scope before and after its store exists.
import { test, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import {
  MemoryStorage,
  acquireChatStore,
  chatStoreFor,
  configureChatStore,
  existingChatStores,
  readJson,
  releaseChatStore,
  setModelResolver,
  setPageStorage,
  storageKeys,
} from "../src/lib/index";
import { setRequestFn } from "../src/lib/api/request";
import { advance, json, settle } from "./helpers";

const calls: string[] = [];

beforeEach(() => {
  setPageStorage(new MemoryStorage());
  calls.length = 0;
  setRequestFn(async (url) => {
    calls.push(url);
    return url.endsWith("/health") ? json(200, { status: "ok" }) : json(200, { object: "list", data: [] });
  });
});

afterEach(() => {
  setRequestFn(null);
  setModelResolver(undefined);
});

function has(scope: string): boolean {
  return [...existingChatStores()].some((s) => s.name === scope);
}

test("the last release drops the store 30 s later; an acquire meanwhile keeps it; releases never count below zero", async () => {
  mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  try {
    const a = acquireChatStore("rel");
    const b = acquireChatStore("rel");
    assert.equal(a, b);
    releaseChatStore("rel");
    await advance(31_000, 1000);
    assert.ok(has("rel"), "one holder is left");

    releaseChatStore("rel");
    await advance(29_000, 1000);
    assert.ok(has("rel"), "kept until 30 s have passed");
    assert.equal(acquireChatStore("rel"), a, "an acquire cancels the pending drop");
    await advance(5_000, 1000);
    assert.ok(has("rel"));

    releaseChatStore("rel");
    releaseChatStore("rel"); // one release too many
    await advance(30_000, 1000);
    assert.ok(!has("rel"), "dropped");
    // The dropped store's 5 s tick is stopped: no more requests from it.
    const before = calls.length;
    await advance(20_000, 1000);
    assert.equal(calls.length, before);

    // The count did not go below zero: one acquire and one release drop a new store again.
    const c = acquireChatStore("rel");
    assert.notEqual(c, a);
    releaseChatStore("rel");
    await advance(30_000, 1000);
    assert.ok(!has("rel"));
  } finally {
    mock.timers.reset();
  }
});

test("configuring a scope: remembered over the snapshot, model completed, snapshot written, the live store reconnected", async () => {
  setModelResolver((bare) => (bare.includes("/") ? bare : "prov/" + bare));
  // A snapshot from an earlier page: the first store of the scope starts from it.
  const storage = new MemoryStorage();
  setPageStorage(storage);
  storage.setItem(storageKeys.conn("cfg"), JSON.stringify({ baseUrl: "http://127.0.0.1:7001", reasoningEffort: "low" }));

  const store = configureChatStore("cfg", { token: "t1", model: "m" });
  await settle();
  assert.equal(store, chatStoreFor("cfg"));
  assert.deepEqual(store.client.config(), { baseUrl: "http://127.0.0.1:7001", token: "t1" });
  assert.equal(store.model, "prov/m");
  assert.equal(store.reasoningEffort, "low");
  // The token is not kept in page storage unless asked.
  assert.deepEqual(readJson(storageKeys.conn("cfg")), { baseUrl: "http://127.0.0.1:7001", model: "prov/m", reasoningEffort: "low" });

  // A later patch merges over the remembered options (not over the snapshot) and reaches the live store.
  storage.setItem(storageKeys.conn("cfg"), JSON.stringify({ baseUrl: "http://127.0.0.1:9999" }));
  calls.length = 0;
  const again = configureChatStore("cfg", { baseUrl: "http://127.0.0.1:7002", persistToken: true });
  assert.equal(again, store);
  await settle();
  assert.deepEqual(store.client.config(), { baseUrl: "http://127.0.0.1:7002", token: "t1" });
  assert.ok(calls.includes("http://127.0.0.1:7002/v1/health"), calls.join("\n"));
  assert.deepEqual(readJson(storageKeys.conn("cfg")), { baseUrl: "http://127.0.0.1:7002", model: "prov/m", reasoningEffort: "low", token: "t1" });

  // The user's model and effort picked in the live store outlast a reconnect that names neither;
  // a patch naming a model still sets it.
  store.setModel("other/x");
  store.setReasoningEffort("medium");
  configureChatStore("cfg", { baseUrl: "http://127.0.0.1:7003" });
  await settle();
  assert.equal(store.model, "other/x");
  assert.equal(store.reasoningEffort, "medium");
  configureChatStore("cfg", { model: "n" });
  await settle();
  assert.equal(store.model, "prov/n");
  store.stop();
});

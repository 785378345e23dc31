import { test } from "node:test";
import assert from "node:assert/strict";
import { lensWindow, readLenses } from "../src/lib/settings/ctx-lens";

test("context lens: load rules and lookup", () => {
  const lenses = readLenses({
    a: { url: "http://a", lens: { "m-1": 128000, bad: -1, zero: 0, s: "9" } },
    noUrl: { lens: { x: 1 } },
    noLens: { url: "http://n" },
    listLens: { url: "http://l", lens: [1] },
  });
  assert.deepEqual(lenses, { a: { url: "http://a", lens: { "m-1": 128000 } } });
  assert.deepEqual(readLenses([1]), {});
  const providers = [{ name: "a", baseUrl: "http://a", models: ["M-1"] }];
  assert.equal(lensWindow(lenses, providers, "a/m-1"), 128000);
  assert.equal(lensWindow(lenses, providers, "m-1"), 128000);
  assert.equal(lensWindow(lenses, providers, "a/org/M-1"), 128000, "the last path part, lower-cased");
  assert.equal(lensWindow(lenses, [{ name: "a", baseUrl: "http://moved", models: [] }], "a/m-1"), undefined, "a changed base URL ignores the lens");
  assert.equal(lensWindow(lenses, providers, "z/m-2"), undefined);
});

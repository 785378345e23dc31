import { test } from "node:test";
import assert from "node:assert/strict";
import { ChatRegistry, DefinitionList, registry, type SideDef } from "../src/lib/shell/registry";

const def = (id: string, extra: Partial<SideDef> = {}): SideDef => ({ id, render: () => id, ...extra });
const ids = (list: DefinitionList<SideDef>) => list.items().map((d) => d.id);

test("definition list: order, stable sort, re-adding keeps the place", () => {
  const list = new DefinitionList<SideDef>();
  let notes = 0;
  const off = list.subscribe(() => notes++);
  list.add(def("late")); // order 1000
  list.add(def("first", { order: 10 }));
  list.add(def("later")); // order 1001
  list.add(def("tie", { order: 1000 })); // after "late" (stable)
  assert.deepEqual(ids(list), ["first", "late", "tie", "later"]);
  assert.equal(list.get("late")?.order, 1000);
  list.add(def("first", { order: 5000, label: "again" }));
  assert.deepEqual(ids(list), ["first", "late", "tie", "later"], "re-added with another order stays in place");
  assert.equal(list.get("first")?.label, "again");
  list.hide("tie");
  list.remove("later");
  assert.equal(notes, 7);
  off();
  list.add(def("quiet", { order: 1 }));
  assert.equal(notes, 7);
  list.remove("tie");
  list.add(def("tie", { order: 2000 }));
  assert.ok(list.visible({ scope: "app" }).some((d) => d.id === "tie"), "remove clears the hidden mark");
});

test("definition list: visible by hidden mark, scopes and the definition's own test", () => {
  const list = new DefinitionList<SideDef>();
  list.add(def("all", { order: 1 }));
  list.add(def("appOnly", { order: 2, scopes: ["app"] }));
  list.add(def("desk", { order: 3, visible: (ctx) => !!ctx.desktop }));
  list.add(def("gone", { order: 4 }));
  list.hide("gone");
  const vis = (ctx: { scope: string; desktop?: boolean }) => list.visible(ctx).map((d) => d.id);
  assert.deepEqual(vis({ scope: "app" }), ["all", "appOnly"]);
  assert.deepEqual(vis({ scope: "embed", desktop: true }), ["all", "desk"]);
  list.show("gone");
  assert.deepEqual(vis({ scope: "embed" }), ["all", "gone"]);
});

test("chat registry: renderers and tool labels, newest first, patterns", () => {
  const chat = new ChatRegistry();
  let notes = 0;
  chat.subscribe(() => notes++);
  chat.addRenderer({ id: "a", render: () => "a" });
  chat.addRenderer({ id: "b", render: () => "b" });
  chat.addRenderer({ id: "a", kind: "tool", render: () => "a2" });
  assert.deepEqual(chat.renderers.map((r) => [r.id, r.kind]), [["b", undefined], ["a", "tool"]]);
  chat.removeRenderer("b");
  chat.addToolMeta({ name: /^mcp_/g, label: "MCP" });
  chat.addToolMeta({ name: "mcp_fetch", label: "抓取" });
  assert.equal(chat.toolMetaFor("mcp_fetch")?.label, "抓取");
  assert.equal(chat.toolMetaFor("mcp_x")?.label, "MCP");
  assert.equal(chat.toolMetaFor("mcp_y")?.label, "MCP", "a global pattern matches every time");
  assert.equal(chat.toolMetaFor("shell"), undefined);
  chat.addToolMeta({ name: /^mcp_/g, label: "插件" });
  assert.equal(chat.toolMeta.length, 2, "same pattern text replaces");
  chat.removeToolMeta("mcp_fetch");
  assert.equal(chat.toolMetaFor("mcp_fetch")?.label, "插件");
  assert.equal(notes, 8);
});

test("registry: one subscription for all five", () => {
  let notes = 0;
  const off = registry.subscribe(() => notes++);
  registry.nav.add({ id: "t-nav" });
  registry.side.add(def("t-side"));
  registry.bottom.add({ id: "t-bottom", create: () => null });
  registry.settings.add({ id: "t-set", render: () => null });
  registry.chat.addToolMeta({ name: "t", label: "t" });
  off();
  registry.nav.remove("t-nav");
  assert.equal(notes, 5);
});

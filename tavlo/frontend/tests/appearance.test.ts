import { test } from "node:test";
import assert from "node:assert/strict";
import { accentColours, mix, readAppearance, skinHooks, tokenDeclarations, THEME_TOKENS } from "../src/lib/settings/appearance";

test("appearance read back", () => {
  const cases: Array<[unknown, unknown]> = [
    [undefined, { theme: "dark", accent: "blue", fontSize: 13.5 }],
    ["text", { theme: "dark", accent: "blue", fontSize: 13.5 }],
    [{ theme: "light", accent: "rose", fontSize: 15 }, { theme: "light", accent: "rose", fontSize: 15 }],
    [{ theme: "system", fontSize: "compact" }, { theme: "system", accent: "blue", fontSize: 12.5 }],
    [{ theme: "sepia", fontSize: "standard", accent: "" }, { theme: "dark", accent: "blue", fontSize: 13.5 }],
    [{ fontSize: "relaxed", accent: 7 }, { theme: "dark", accent: "blue", fontSize: 14.5 }],
    [{ fontSize: "huge" }, { theme: "dark", accent: "blue", fontSize: 13.5 }],
    [{ fontSize: 25 }, { theme: "dark", accent: "blue", fontSize: 20 }],
    [{ fontSize: 3 }, { theme: "dark", accent: "blue", fontSize: 11 }],
    // A custom accent is kept as written; it is lower-cased only when applied.
    [{ accent: "#ABCDEF" }, { theme: "dark", accent: "#ABCDEF", fontSize: 13.5 }],
  ];
  for (const [raw, want] of cases) assert.deepEqual(readAppearance(raw), want, JSON.stringify(raw));
});

test("accent colours and mixing", () => {
  assert.deepEqual(mix([100, 0, 250], [255, 255, 255], 0.28), [143, 71, 251]);
  assert.deepEqual(mix([100, 0, 250], [0, 0, 0], 0.35), [65, 0, 163]);
  assert.equal(accentColours("violet").accent, "#8d7ce8");
  assert.deepEqual(accentColours("#6400FA"), {
    accent: "#6400fa",
    text: "#8f47fb",
    textOnLight: "#4100a3",
    soft: "rgba(100, 0, 250, 0.16)",
  });
  assert.equal(accentColours("6400fa").accent, "#6400fa");
  for (const bad of ["purple", "#12345", "#1234567", "#ggg000", ""]) assert.equal(accentColours(bad).accent, "#4c8dff", bad);
});

test("skin hooks per theme, accent and size", () => {
  const dark = skinHooks({ theme: "dark", accent: "blue", fontSize: 13.5 }, "dark");
  assert.ok([...dark.values()].every((v) => v === null), "dark blue standard sets nothing");
  const light = skinHooks({ theme: "light", accent: "blue", fontSize: 13.5 }, "light");
  assert.equal(light.get("--tavlo-skin-bg"), "#f4f5f7");
  assert.equal(light.get("--tavlo-skin-accent"), null);
  assert.equal(light.get("--tavlo-skin-accent-text"), "#2563eb");
  const custom = skinHooks({ theme: "dark", accent: "#6400FA", fontSize: 15 }, "dark");
  assert.equal(custom.get("--tavlo-skin-accent"), "#6400fa");
  assert.equal(custom.get("--tavlo-skin-accent-text"), "#8f47fb");
  assert.equal(custom.get("--tavlo-skin-font-size"), "15px");
  assert.equal(custom.get("--tavlo-skin-font-size-sm"), "13.5px");
  assert.equal(custom.get("--tavlo-skin-font-size-xs"), "12.5px");
});

test("token declarations read their skin hooks", () => {
  const css = tokenDeclarations();
  assert.equal(THEME_TOKENS.length, 21);
  assert.match(css, /--tavlo-bg: var\(--tavlo-skin-bg, #17181d\);/);
  assert.match(css, /--tavlo-mono: "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", "Cascadia Mono"/);
});

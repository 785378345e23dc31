// Appearance: the record kept in browser storage, the accent colours, the "--tavlo-" theme tokens
// every component defines, and the hooks set on the document root to apply a record. Pure helpers
// here; the settings store owns the record and the system-theme watchers.

export type Theme = "dark" | "light" | "system";

export interface Appearance {
  theme: Theme;
  accent: string;
  fontSize: number;
}

export const APPEARANCE_KEY = "tavlo-appearance-v1";
export const STANDARD_FONT_SIZE = 13.5;
export const DEFAULT_APPEARANCE: Appearance = { theme: "dark", accent: "blue", fontSize: STANDARD_FONT_SIZE };

const OLDER_SIZES: Record<string, number> = { compact: 12.5, standard: 13.5, relaxed: 14.5 };

// A stored record read back: anything missing or unknown takes its default.
export function readAppearance(raw: unknown): Appearance {
  if (!raw || typeof raw !== "object") return { ...DEFAULT_APPEARANCE };
  const r = raw as Record<string, unknown>;
  const theme: Theme = r.theme === "light" || r.theme === "system" ? r.theme : "dark";
  const accent = typeof r.accent === "string" && r.accent !== "" ? r.accent : "blue";
  let size = STANDARD_FONT_SIZE;
  if (typeof r.fontSize === "number" && Number.isFinite(r.fontSize)) size = r.fontSize;
  else if (typeof r.fontSize === "string" && r.fontSize in OLDER_SIZES) size = OLDER_SIZES[r.fontSize];
  return { theme, accent, fontSize: Math.min(20, Math.max(11, size)) };
}

export interface AccentColours {
  accent: string;
  text: string;
  textOnLight: string;
  soft: string;
}

export interface NamedAccent extends AccentColours {
  name: string;
  label: string;
}

export const NAMED_ACCENTS: NamedAccent[] = [
  { name: "blue", label: "蓝", accent: "#4c8dff", text: "#7faeff", textOnLight: "#2563eb", soft: "rgba(76, 141, 255, 0.16)" },
  { name: "violet", label: "紫", accent: "#8d7ce8", text: "#ab9df0", textOnLight: "#6d3fd4", soft: "rgba(141, 124, 232, 0.18)" },
  { name: "green", label: "绿", accent: "#3fb96f", text: "#6ed598", textOnLight: "#15803d", soft: "rgba(63, 185, 111, 0.16)" },
  { name: "orange", label: "橙", accent: "#e08a3c", text: "#f0a765", textOnLight: "#b45309", soft: "rgba(224, 138, 60, 0.18)" },
  { name: "rose", label: "玫红", accent: "#e5637a", text: "#f2899b", textOnLight: "#be3455", soft: "rgba(229, 99, 122, 0.16)" },
];

type Rgb = [number, number, number];

const hex2 = (c: number) => c.toString(16).padStart(2, "0");
const toHex = (rgb: Rgb) => "#" + rgb.map(hex2).join("");

// Moves each channel towards target by amount, rounded and clamped to 0-255.
export function mix(rgb: Rgb, target: Rgb, amount: number): Rgb {
  return rgb.map((c, i) => Math.min(255, Math.max(0, Math.round(c + (target[i] - c) * amount)))) as Rgb;
}

// The colours of a named accent or a custom "#rrggbb" (the "#" may be missing, any case);
// anything else is blue.
export function accentColours(accent: string): AccentColours {
  const named = NAMED_ACCENTS.find((a) => a.name === accent);
  if (named) return named;
  const m = /^#?([0-9a-fA-F]{6})$/.exec(accent);
  if (!m) return NAMED_ACCENTS[0];
  const digits = m[1].toLowerCase();
  const rgb: Rgb = [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16)) as Rgb;
  return {
    accent: "#" + digits,
    text: toHex(mix(rgb, [255, 255, 255], 0.28)),
    textOnLight: toHex(mix(rgb, [0, 0, 0], 0.35)),
    soft: `rgba(${rgb[0]}, ${rgb[1]}, ${rgb[2]}, 0.16)`,
  };
}

// Every themable token: name without "--tavlo-", dark default. Each reads "--tavlo-skin-" + name.
export const THEME_TOKENS: Array<[string, string]> = [
  ["bg", "#17181d"],
  ["bg-raise", "#1d1f26"],
  ["bg-hover", "#262a33"],
  ["bg-active", "#2d323e"],
  ["border", "#2a2d36"],
  ["border-soft", "#232630"],
  ["border-split", "transparent"],
  ["text", "#d7dae0"],
  ["text-dim", "#8b909c"],
  ["text-faint", "#5f636e"],
  ["accent", "#4c8dff"],
  ["accent-soft", "rgba(76, 141, 255, 0.14)"],
  ["accent-text", "#7faeff"],
  ["user-bubble", "#26313f"],
  ["shadow", "0 8px 28px rgba(0, 0, 0, 0.4)"],
  ["card", "#13151b"],
  ["scroll-thumb", "#333845"],
  ["border-hover", "#363b47"],
  ["font-size", "13.5px"],
  ["font-size-sm", "12px"],
  ["font-size-xs", "11px"],
];

export const FIXED_TOKENS: Array<[string, string]> = [
  ["success", "#3fb96f"],
  ["success-soft", "rgba(63, 185, 111, 0.13)"],
  ["error", "#e5534b"],
  ["error-soft", "rgba(229, 83, 75, 0.12)"],
  ["warn", "#d4a72c"],
  ["warn-soft", "rgba(212, 167, 44, 0.13)"],
  ["reasoning", "#8d7ce8"],
  ["reasoning-soft", "rgba(141, 124, 232, 0.1)"],
  ["radius", "8px"],
  ["radius-sm", "6px"],
  [
    "font",
    'system-ui, -apple-system, "Segoe UI", "Noto Sans", "Noto Sans CJK SC", "WenQuanYi Micro Hei", "PingFang SC", "Microsoft YaHei", sans-serif, "Noto Color Emoji", "Apple Color Emoji", "Segoe UI Emoji"',
  ],
  [
    "mono",
    '"DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", "Cascadia Mono", ui-monospace, SFMono-Regular, "SF Mono", Menlo, Consolas, monospace, "Noto Color Emoji", "Apple Color Emoji", "Segoe UI Emoji"',
  ],
];

// The token declarations of a component's style sheet (for :host, or any selector). The colour
// scheme goes with them, so the browser's own parts (select lists, scroll bars, pickers) are drawn
// dark in the dark theme instead of as light controls.
export function tokenDeclarations(): string {
  const themed = THEME_TOKENS.map(([n, d]) => `--tavlo-${n}: var(--tavlo-skin-${n}, ${d});`);
  const fixed = FIXED_TOKENS.map(([n, v]) => `--tavlo-${n}: ${v};`);
  return [...themed, ...fixed, "color-scheme: var(--tavlo-skin-scheme, dark);"].join("\n");
}

export const LIGHT_SKIN: Array<[string, string]> = [
  ["bg", "#f4f5f7"],
  ["bg-raise", "#ffffff"],
  ["bg-hover", "#eceef1"],
  ["bg-active", "#e3e6ea"],
  ["border", "#d5d8de"],
  ["border-soft", "#e4e6eb"],
  ["border-hover", "#bfc4cc"],
  ["border-split", "#d5d8de"],
  ["text", "#26292f"],
  ["text-dim", "#5d636e"],
  ["text-faint", "#9096a0"],
  ["user-bubble", "#e8ecf2"],
  ["shadow", "0 8px 28px rgba(20, 24, 32, 0.12)"],
  ["card", "#ffffff"],
  ["scroll-thumb", "#c6cad2"],
  ["scheme", "light"],
];

export function effectiveTheme(a: Appearance, systemTheme: "dark" | "light"): "dark" | "light" {
  return a.theme === "system" ? systemTheme : a.theme;
}

// The skin hooks to set on the document root for a record: name → value, or null to remove.
export function skinHooks(a: Appearance, theme: "dark" | "light"): Map<string, string | null> {
  const hooks = new Map<string, string | null>();
  const light = theme === "light";
  for (const [n, v] of LIGHT_SKIN) hooks.set(`--tavlo-skin-${n}`, light ? v : null);
  const colours = accentColours(a.accent);
  const blue = colours === NAMED_ACCENTS[0];
  hooks.set("--tavlo-skin-accent", blue ? null : colours.accent);
  hooks.set("--tavlo-skin-accent-soft", blue ? null : colours.soft);
  hooks.set("--tavlo-skin-accent-text", light ? colours.textOnLight : blue ? null : colours.text);
  const standard = a.fontSize === STANDARD_FONT_SIZE;
  hooks.set("--tavlo-skin-font-size", standard ? null : `${a.fontSize}px`);
  hooks.set("--tavlo-skin-font-size-sm", standard ? null : `${a.fontSize - 1.5}px`);
  hooks.set("--tavlo-skin-font-size-xs", standard ? null : `${a.fontSize - 2.5}px`);
  return hooks;
}

export function applySkin(style: CSSStyleDeclaration, hooks: Map<string, string | null>): void {
  for (const [name, value] of hooks) {
    if (value === null) style.removeProperty(name);
    else style.setProperty(name, value);
  }
}

// The page global by which an always-light embedding host marks itself.
export const LIGHT_HOST_GLOBAL = "__tavloLightHost";

// The host's or system's light/dark state, from the document's classes, the embedding host's mark
// or the colour-scheme preference.
export function detectSystemTheme(): "dark" | "light" {
  const doc = globalThis.document;
  const els = doc ? [doc.documentElement, doc.body].filter(Boolean) : [];
  if (els.some((e) => e.classList.contains("dark"))) return "dark";
  if (els.some((e) => e.classList.contains("light"))) return "light";
  if ((globalThis as Record<string, unknown>)[LIGHT_HOST_GLOBAL]) return "light";
  const mq = globalThis.matchMedia?.("(prefers-color-scheme: light)");
  if (mq) return mq.matches ? "light" : "dark";
  return "dark";
}

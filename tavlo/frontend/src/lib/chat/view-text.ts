// Pure helpers of the chat view: answers split at task and skill blocks, the reasoning duration,
// the message navigation strip's geometry, skill folder names, the model pickers' lists and the
// model used while none is picked.
import { completeModel } from "./host";

export type AnswerPart = { type: "text"; text: string } | { type: "block"; name: string; content: string };

// Splits text at complete <TAG name="…">…</TAG> blocks. An opening tag without its closing tag
// ends the split: only the text before it stays (a block still streaming is not shown raw).
export function splitBlocks(text: string, tag: string): AnswerPart[] {
  const open = new RegExp(`<${tag}(?:\\s+name="([^"]*)")?\\s*>`, "g");
  const close = `</${tag}>`;
  const parts: AnswerPart[] = [];
  let at = 0;
  for (;;) {
    open.lastIndex = at;
    const m = open.exec(text);
    if (!m) break;
    if (m.index > at) parts.push({ type: "text", text: text.slice(at, m.index) });
    const end = text.indexOf(close, m.index + m[0].length);
    if (end < 0) return parts;
    parts.push({ type: "block", name: (m[1] ?? "").trim(), content: text.slice(m.index + m[0].length, end).trim() });
    at = end + close.length;
  }
  if (at < text.length) parts.push({ type: "text", text: text.slice(at) });
  return parts;
}

export type AnswerSegment = { type: "text"; text: string } | { type: "task" | "skill"; name: string; content: string };

// An answer's task blocks, then, in the remaining text, its skill blocks.
export function splitAnswer(text: string): AnswerSegment[] {
  const out: AnswerSegment[] = [];
  for (const p of splitBlocks(text, "tavlo-task")) {
    if (p.type === "block") {
      out.push({ type: "task", name: p.name, content: p.content });
      continue;
    }
    for (const q of splitBlocks(p.text, "tavlo-skill")) {
      out.push(q.type === "block" ? { type: "skill", name: q.name, content: q.content } : q);
    }
  }
  return out;
}

// "850ms", "3.2s", "2m5s".
export function reasoningDuration(ms: number): string {
  if (ms < 999.5) return `${Math.round(ms)}ms`;
  // Rounded before it is split, so 119.5 s is "2m0s" and 59.97 s "1m0s", never "1m60s" or "60.0s".
  if (ms < 59_950) return `${(ms / 1000).toFixed(1)}s`;
  const whole = Math.round(ms / 1000);
  return `${Math.floor(whole / 60)}m${whole % 60}s`;
}

export const TICK_GAP = 7;

// The distance of the navigation ticks for n user messages.
export function tickGap(n: number): number {
  return n > 40 ? Math.max(3, Math.floor(360 / n)) : TICK_GAP;
}

// The ticks' offsets from the strip's vertical centre.
export function tickOffsets(n: number): number[] {
  const gap = tickGap(n);
  return Array.from({ length: n }, (_, i) => (i - (n - 1) / 2) * gap);
}

// A tick's width by its distance (in ticks) from the one nearest to the pointer.
export function tickWidth(distance: number | undefined): number {
  const grow = [1, 0.5, 0.25][distance ?? -1] ?? 0;
  return 12 + 20 * grow;
}

// The folder name of a skill: lower case, a-z 0-9 CJK and "-" kept, every other run one "-".
export function skillFolderName(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9\u4e00-\u9fff-]+/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-|-$/g, "");
}

export interface ModelGroup {
  name: string;
  // Each as "provider/model".
  models: string[];
}

// The pickers' lists: each provider's models as "provider/model", plus the current model under the
// group currentLabel when no provider lists it.
export function providerGroups(providers: Array<{ name: string; models?: string[] }>, current: string | undefined, currentLabel: string): ModelGroup[] {
  const groups: ModelGroup[] = providers.map((p) => ({ name: p.name, models: (p.models ?? []).map((m) => `${p.name}/${m}`) }));
  const shown = current ? normaliseModelName(current, providers) : "";
  if (shown && !groups.some((g) => g.models.includes(shown))) groups.push({ name: currentLabel, models: [shown] });
  return groups;
}

// A model as the pickers show it: a listed "provider/model" stays, else completed, else unchanged.
export function normaliseModelName(model: string, providers: Array<{ name: string; models?: string[] }>): string {
  if (providers.some((p) => (p.models ?? []).some((m) => `${p.name}/${m}` === model))) return model;
  return completeModel(model) ?? model;
}

// The model a message goes with while the user has picked none: the harness settings' default when
// its provider exists (a bare name completed), else the one model configured; else nothing.
export function fallbackModel(providers: Array<{ name: string; models?: string[] }>, dflt: string | undefined): string | undefined {
  const d = (dflt ?? "").trim();
  if (d) {
    const full = completeModel(d);
    if (full && providers.some((p) => p.name === full.slice(0, full.indexOf("/")))) return full;
  }
  const all = providers.flatMap((p) => (p.models ?? []).map((m) => `${p.name}/${m}`));
  return all.length === 1 ? all[0] : undefined;
}

// The name after the "/" of a "provider/model".
export function shortModel(model: string): string {
  const at = model.indexOf("/");
  return at >= 0 ? model.slice(at + 1) : model;
}

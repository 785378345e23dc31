// The context lens: per provider, the context lengths of its models as probed at one base URL
// (browser storage "tavlo-ctxlens-v1"). A lens taken at another base URL than the provider's
// current one is ignored.

export const CTXLENS_KEY = "tavlo-ctxlens-v1";

export interface LensEntry {
  url: string;
  lens: Record<string, number>;
}

export type Lenses = Record<string, LensEntry>;

// Entries without a text URL or an object of lengths are dropped, and lengths not positive.
export function readLenses(raw: unknown): Lenses {
  const out: Lenses = {};
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return out;
  for (const [name, e] of Object.entries(raw as Record<string, unknown>)) {
    const entry = e as { url?: unknown; lens?: unknown } | null;
    if (!entry || typeof entry.url !== "string" || !entry.lens || typeof entry.lens !== "object" || Array.isArray(entry.lens)) continue;
    const lens: Record<string, number> = {};
    for (const [id, n] of Object.entries(entry.lens as Record<string, unknown>)) {
      if (typeof n === "number" && Number.isFinite(n) && n > 0) lens[id] = n;
    }
    out[name] = { url: entry.url, lens };
  }
  return out;
}

interface ProviderLike {
  name: string;
  baseUrl?: string;
  models?: string[];
}

// The exact context window of "provider/model" (or a bare model a provider lists), or nothing.
export function lensWindow(lenses: Lenses, providers: ProviderLike[], model: string): number | undefined {
  const slash = model.indexOf("/");
  const named = slash > 0 ? providers.find((p) => p.name === model.slice(0, slash)) : undefined;
  const id = named ? model.slice(slash + 1) : model;
  const lower = id.toLowerCase();
  const provider = named ?? providers.find((p) => (p.models ?? []).some((m) => m.toLowerCase() === lower));
  if (!provider) return undefined;
  const entry = lenses[provider.name];
  if (!entry || entry.url !== (provider.baseUrl ?? "")) return undefined;
  if (entry.lens[id]) return entry.lens[id];
  const last = lower.split("/").pop() ?? lower;
  const hit = Object.keys(entry.lens).find((k) => k.toLowerCase() === last);
  return hit ? entry.lens[hit] : undefined;
}

// Page storage of the chat core: the page's local storage when it answers the probe, else a map in
// memory (nothing then survives a reload). A host may install another storage. JSON values are
// read and written by two functions that never fail. Page-wide, on the page's one event loop.

export interface PageStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export class MemoryStorage implements PageStorage {
  private map = new Map<string, string>();
  getItem(key: string): string | null {
    return this.map.has(key) ? (this.map.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    this.map.set(key, String(value));
  }
  removeItem(key: string): void {
    this.map.delete(key);
  }
}

const PROBE_KEY = "__tavlo_probe__";

// Only reads the probe key, so a blocked storage never keeps it behind.
export function probeStorage(): PageStorage {
  try {
    const local = (globalThis as { localStorage?: PageStorage }).localStorage;
    if (!local) return new MemoryStorage();
    local.getItem(PROBE_KEY);
    return local;
  } catch {
    return new MemoryStorage();
  }
}

let storage: PageStorage = probeStorage();

export function pageStorage(): PageStorage {
  return storage;
}

export function setPageStorage(s: PageStorage): void {
  storage = s;
}

export function readJson<T = unknown>(key: string): T | undefined {
  try {
    const text = storage.getItem(key);
    if (!text) return undefined;
    return JSON.parse(text) as T;
  } catch {
    return undefined;
  }
}

export function writeJson(key: string, value: unknown): void {
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // a full or blocked storage loses this write only
  }
}

export function readText(key: string): string | undefined {
  try {
    return storage.getItem(key) ?? undefined;
  } catch {
    return undefined;
  }
}

export function writeText(key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch {
    // as writeJson
  }
}

export const storageKeys = {
  index: (scope: string) => `tavlo:${scope}:index`,
  conn: (scope: string) => `tavlo:${scope}:conn`,
  policy: (scope: string) => `tavlo:${scope}:policy`,
  usageTotals: "tavlo:usage-totals",
  toolDurations: "tavlo:tool-durs",
};

// The chat stores by scope: created on first use from the scope's remembered connection options
// (else its connection snapshot, else the default base URL and no token), held by elements through
// acquire and release, dropped 30 s after the last release. Page-wide, on the page's event loop.
import { defaultBaseUrl } from "../api/client";
import { desktopHooks } from "../../host/hooks";
import { Desktop } from "../../host/bridge";
import { completeModel, setHomeHooks } from "./host";
import { DesktopIndexStore, normaliseIndex, setIndexStore } from "./session-index";
import { readConnectionSnapshot, type ConnectionOptions } from "./store";
import { ChatStore } from "./turns";

const RELEASE_MS = 30_000;
const stores = new Map<string, ChatStore>();
const remembered = new Map<string, ConnectionOptions>();
const holds = new Map<string, number>();
const releaseTimers = new Map<string, ReturnType<typeof setTimeout>>();

function baseOptions(scope: string): ConnectionOptions {
  const r = remembered.get(scope);
  if (r) return r;
  const snap = readConnectionSnapshot(scope);
  return { baseUrl: defaultBaseUrl(), token: "", ...snap } as ConnectionOptions;
}

export function chatStoreFor(scope = "default"): ChatStore {
  let store = stores.get(scope);
  if (!store) {
    store = new ChatStore(scope, baseOptions(scope));
    stores.set(scope, store);
    void store.start();
  }
  return store;
}

export function acquireChatStore(scope = "default"): ChatStore {
  const timer = releaseTimers.get(scope);
  if (timer) clearTimeout(timer);
  releaseTimers.delete(scope);
  holds.set(scope, (holds.get(scope) ?? 0) + 1);
  return chatStoreFor(scope);
}

export function releaseChatStore(scope = "default"): void {
  const n = Math.max(0, (holds.get(scope) ?? 0) - 1);
  holds.set(scope, n);
  if (n > 0) return;
  const old = releaseTimers.get(scope);
  if (old) clearTimeout(old);
  releaseTimers.set(
    scope,
    setTimeout(() => {
      releaseTimers.delete(scope);
      if ((holds.get(scope) ?? 0) > 0) return;
      stores.get(scope)?.stop();
      stores.delete(scope);
    }, RELEASE_MS),
  );
}

export function configureChatStore(scope: string, patch: Partial<ConnectionOptions>): ChatStore {
  const merged: ConnectionOptions = { ...baseOptions(scope), ...patch };
  merged.model = completeModel(merged.model);
  remembered.set(scope, merged);
  const existing = stores.get(scope);
  if (existing) {
    // Only what the caller names: the remembered rest predates the choices made in the store since
    // (a model picked before the desktop's late reconnect at start-up must survive it).
    void existing.setConnection("model" in patch ? { ...patch, model: merged.model } : patch);
    return existing;
  }
  const store = chatStoreFor(scope);
  store.writeSnapshot();
  return store;
}

export function anyChatBusy(): boolean {
  for (const s of stores.values()) {
    if (s.anyInflight()) return true;
    for (const rt of s.runtimes.values()) if (rt.running) return true;
  }
  return false;
}

export function existingChatStores(): IterableIterator<ChatStore> {
  return stores.values();
}

// The desktop page's hooks: once the bridge answers, the index moves to the desktop's files (every
// store reloads at once) and the home-folder hooks use the desktop; the desktop entry connects its
// scope through here.
desktopHooks.normaliseIndex = normaliseIndex;
desktopHooks.setIndexBackend = (backend) => {
  setIndexStore(DesktopIndexStore(backend));
  for (const s of stores.values()) void s.reloadIndex();
  let homeDir = "";
  void Desktop.HomeDir().then((dir) => {
    homeDir = dir;
    for (const s of stores.values()) s.homeDir ||= dir;
  });
  setHomeHooks({ homeDir: () => homeDir, ensureHomeDir: (name) => Desktop.EnsureHomeDir(name) });
};
desktopHooks.connectScope = (scope, conn) => {
  const patch: Partial<ConnectionOptions> = { baseUrl: conn.baseUrl };
  if (conn.token || !conn.keepSavedToken) patch.token = conn.token;
  configureChatStore(scope, patch);
};

// Steps of the desktop page's start that belong to later parts of the web interface (the chat
// store, the settings store and appearance). Each part fills its hook when its module loads; an
// empty hook is skipped. Page-wide, on the page's one event loop.

export interface IndexBackend {
  // The session index stored under key, parsed and normalised, or nothing.
  load(key: string): Promise<unknown | undefined>;
  save(key: string, index: unknown): Promise<void>;
}

export interface ScopeConnection {
  baseUrl: string;
  token: string;
  // Keep the token of the saved connection when token is empty.
  keepSavedToken: boolean;
}

export interface ModelConfig {
  providers?: Array<{ models?: string[] }>;
}

export interface DesktopHooks {
  // Chat store: the session index of every scope moves to the desktop (after a bridge probe).
  // normalise is the chat store's own normalising of an index read from browser storage.
  setIndexBackend?: (backend: IndexBackend) => void;
  normaliseIndex?: (raw: unknown) => unknown;
  // Chat store: connects a scope to a harness server.
  connectScope?: (scope: string, conn: ScopeConnection) => void;
  // Settings store: connects a scope from its saved connection (browser form).
  initWebConn?: (scope: string) => void;
  // Settings store: applies the saved appearance.
  applyAppearance?: () => void;
  // Settings store: the bridge probe and what follows it (desktop settings, model configuration).
  loadFromBridge?: (scope: string) => Promise<void>;
  // Settings store: loads the harness's model configuration; modelConfig gives it once loaded.
  loadModelConfig?: () => Promise<void>;
  modelConfig?: () => ModelConfig | undefined;
}

export const desktopHooks: DesktopHooks = {};

// The per-scope host settings: what a host page (the desktop entry, an embedding page) sets for one
// scope to customise the shell and the views around it. Each key is a map from scope name to a value;
// setting nothing removes the scope's entry. Keys marked in `NOTIFYING` re-render their users when
// they change; the others are functions read at the moment of use. Page-wide, on the page's event loop.

export interface UserSetting {
  name?: string;
  detail?: string;
  panel?: (ctx: { scope: string; store: unknown; desktop: boolean }) => Element;
  chevron?: boolean;
  hit?: string;
}

export interface SideTopSetting {
  leading?: () => Element;
  trailing?: () => Element;
}

export interface FileRef {
  path: string;
  name?: string;
  rel?: string;
}

export interface FilesView {
  projectId: string;
  name: string;
  path: string;
}

// What the shell is about to change; the host's `uiEvents` answering exactly true takes it over.
export type UiAction =
  | { type: "nav"; id: string }
  | { type: "side-tab-open"; tab: { defId: string; key?: string; title?: string } }
  | { type: "side-tab-activate"; id: string }
  | { type: "side-tab-close"; id: string }
  | { type: "sidebar"; on: boolean }
  | { type: "bottom"; on: boolean }
  | { type: "sessions"; on: boolean }
  | { type: "settings-section"; section: string }
  | { type: "files-view"; view: FilesView | null }
  | { type: "file-open"; file: FileRef };

export interface HostSettings {
  user: UserSetting;
  sideTop: SideTopSetting;
  settings: { agentGroup?: boolean };
  modelGuard: boolean;
  fileOpen: (file: FileRef) => boolean;
  uiEvents: (action: UiAction) => boolean;
  newProject: (name: string) => string | undefined | null | Promise<string | undefined | null>;
  markdown: (text: string) => unknown;
  statusPop: boolean;
}

export type HostSettingKey = keyof HostSettings;

export const NOTIFYING: ReadonlySet<HostSettingKey> = new Set<HostSettingKey>(["user", "sideTop", "settings", "modelGuard", "markdown", "statusPop"]);

type Listener = (scope: string, key: HostSettingKey) => void;

const values = new Map<HostSettingKey, Map<string, unknown>>();
const listeners = new Set<Listener>();

export function hostSetting<K extends HostSettingKey>(scope: string, key: K): HostSettings[K] | undefined {
  return values.get(key)?.get(scope) as HostSettings[K] | undefined;
}

// Sets (or with undefined or null removes) one setting of a scope.
export function setHostSetting<K extends HostSettingKey>(scope: string, key: K, value: HostSettings[K] | undefined | null): void {
  let map = values.get(key);
  if (!map) values.set(key, (map = new Map()));
  if (value === undefined || value === null) map.delete(scope);
  else map.set(scope, value);
  if (!NOTIFYING.has(key)) return;
  for (const l of [...listeners]) l(scope, key);
}

// Called after every change of a notifying setting; returns the unsubscribe function.
export function subscribeHostSettings(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The interface gate: true when the scope's host takes the action over (the shell then does nothing).
export function hostTakes(scope: string, action: UiAction): boolean {
  const gate = hostSetting(scope, "uiEvents");
  return !!gate && gate(action) === true;
}

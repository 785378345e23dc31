// The session index of a scope (projects, sessions by conversation id, automation tasks), its
// normalising read, and the index stores: page storage at first, the desktop's index files once
// the desktop answers (installed through the bridge probe's hook). Loading never fails.
import { SaveLane } from "../settings/save-lane";
import { readJson, storageKeys, writeJson } from "./storage";

export interface Project {
  id: string;
  name: string;
  createdAt: string;
  path?: string;
  kind?: "operator";
  collapsed?: boolean;
  defaults?: Record<string, unknown>;
  // What the user left typed in a new session of this project.
  draft?: ComposerDraft;
}

export interface SessionEntry {
  projectId: string;
  title: string;
  createdAt: string;
  updatedAt?: string;
  lastResponseId?: string;
  lastSeenResponseId?: string;
  model?: string;
  effort?: string;
  // The message of the turn in flight, kept until the page sees the turn end: when the page and
  // its server went away before that and the server kept nothing of it, the next start still
  // shows the message, cut.
  sentText?: string;
  // Such turns once found, kept for every later start: the conversation never holds them.
  lostTurns?: LostTurn[];
  // The messages queued behind the turn in flight, kept until they are sent or dropped: when the
  // page went away before that, the next load makes them the session's draft.
  unsent?: UnsentMessage[];
  // What the user left typed in the session's composer.
  draft?: ComposerDraft;
}

export interface UnsentMessage {
  text: string;
  images?: string[];
}

export interface ComposerDraft {
  text: string;
  images?: string[];
}

// A turn whose server died before saving it: its message, and where it was sent (the number of
// stored messages of the conversation before it).
export interface LostTurn {
  text: string;
  after: number;
  // The answer so far as the page saw it stream, when it did.
  answer?: string;
}

export interface AutomationTask {
  id: string;
  operatorId: string;
  name: string;
  instructions: string;
  createdAt: string;
  updatedAt?: string;
  lastRunAt?: string;
  lastRunSid?: string;
}

export interface SessionIndex {
  version: 1;
  projects: Project[];
  sessions: Record<string, SessionEntry>;
  lastActiveSessionId?: string;
  automation?: AutomationTask[];
}

export const UNGROUPED = "__ungrouped";
export const LOCAL = "__local";

export function emptyIndex(): SessionIndex {
  return { version: 1, projects: [], sessions: {} };
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

// Anything that is not an object is an empty index; wrong-typed parts are replaced or dropped.
// Project records and session entries that are not objects are dropped too, so later steps can
// read their fields.
export function normaliseIndex(raw: unknown): SessionIndex {
  if (!isObject(raw)) return emptyIndex();
  const index: SessionIndex = {
    version: 1,
    projects: Array.isArray(raw.projects) ? (raw.projects.filter(isObject) as unknown as Project[]) : [],
    sessions: {},
  };
  if (isObject(raw.sessions)) {
    for (const [id, e] of Object.entries(raw.sessions)) if (isObject(e)) index.sessions[id] = e as unknown as SessionEntry;
  }
  if (typeof raw.lastActiveSessionId === "string") index.lastActiveSessionId = raw.lastActiveSessionId;
  if (Array.isArray(raw.automation)) index.automation = raw.automation.filter(isObject) as unknown as AutomationTask[];
  return index;
}

export interface IndexStore {
  load(scope: string): Promise<SessionIndex | undefined>;
  // Rejects when the index could not be kept.
  save(scope: string, index: SessionIndex): Promise<void>;
}

export const BrowserIndexStore: IndexStore = {
  async load(scope) {
    const raw = readJson<unknown>(storageKeys.index(scope));
    return raw === undefined ? undefined : normaliseIndex(raw);
  },
  async save(scope, index) {
    writeJson(storageKeys.index(scope), index);
  },
};

// What the desktop keeps: the bridge's index files ("index-" + scope + ".json").
export interface DesktopIndexBackend {
  load(key: string): Promise<unknown | undefined>;
  save(key: string, index: unknown): Promise<void>;
}

// The desktop file is normalised like the browser one, so a damaged file reads as an empty or
// repaired index instead of breaking the store. The desktop answers each call on a thread of its
// own, so the calls go one at a time: an earlier save never lands after a later one, and a load
// reads every save made before it.
export function DesktopIndexStore(backend: DesktopIndexBackend): IndexStore {
  const lane = new SaveLane();
  return {
    async load(scope) {
      try {
        const raw = await lane.save(() => backend.load(scope));
        return raw === undefined || raw === null ? undefined : normaliseIndex(raw);
      } catch {
        return undefined;
      }
    },
    async save(scope, index) {
      await lane.save(() => backend.save(scope, index));
    },
  };
}

let inForce: IndexStore = BrowserIndexStore;

export function indexStore(): IndexStore {
  return inForce;
}

export function setIndexStore(store: IndexStore): void {
  inForce = store;
}

// What hosts set per scope for the chat core: host options, the home-folder hooks, the model
// resolver (installed by the app settings store) and the window events the store raises.
export interface ApprovalDecision {
  approved: boolean;
  feedback?: string;
}

export interface ApprovalRequest {
  callId: string;
  sessionId: string;
  toolName: string;
  // The parsed arguments, or the raw text when they do not parse.
  input: unknown;
}

export type OutgoingReplacement = { text?: string; images?: string[] } | undefined | null | void;

export interface HostOptions {
  // Merged first into "vyx:session" of new conversations; its workspace is the last fallback.
  sessionDefaults?: Record<string, unknown>;
  disableDefaultPrompt?: boolean;
  ungroupedSessions?: boolean;
  // true or the project's name: every session lives in the one project "__local".
  localProject?: boolean | string;
  // Offered each message the composer sends: a replacement, or nothing to stop the send.
  onBeforeSend?: (message: { text: string; images: string[] }) => OutgoingReplacement | Promise<OutgoingReplacement>;
  // Offered each tool approval once; nothing back leaves the decision to the user.
  onApproval?: (request: ApprovalRequest) => ApprovalDecision | undefined | Promise<ApprovalDecision | undefined>;
}

const options = new Map<string, HostOptions>();

export function hostOptions(scope: string): HostOptions {
  return options.get(scope) ?? {};
}

export function setHostOptions(scope: string, patch: HostOptions): void {
  options.set(scope, { ...hostOptions(scope), ...patch });
}

export interface HomeHooks {
  homeDir(): string;
  // The folder name made in the home folder, its path; nothing outside the desktop.
  ensureHomeDir(name: string): Promise<string | undefined>;
}

let homeHooks: HomeHooks = { homeDir: () => "", ensureHomeDir: async () => undefined };

export function setHomeHooks(hooks: HomeHooks): void {
  homeHooks = hooks;
}

export function home(): HomeHooks {
  return homeHooks;
}

// Completes a bare model name to "provider/model" or gives nothing.
export type ModelResolver = (bare: string) => string | undefined;
let resolver: ModelResolver | undefined;

export function setModelResolver(fn: ModelResolver | undefined): void {
  resolver = fn;
}

export function completeModel(model: string | undefined | null): string | undefined {
  if (!model) return undefined;
  if (model.includes("/")) return model;
  return resolver ? resolver(model) || undefined : undefined;
}

// The rule of the app settings store's resolver: the default provider when it lists the model,
// else the one provider that lists it.
export function resolveFromProviders(
  bare: string,
  providers: Array<{ name: string; models?: string[] }>,
  defaultProvider?: string,
): string | undefined {
  const listing = providers.filter((p) => (p.models ?? []).includes(bare));
  const dflt = listing.find((p) => p.name === defaultProvider);
  if (dflt) return `${dflt.name}/${bare}`;
  return listing.length === 1 ? `${listing[0].name}/${bare}` : undefined;
}

export function raiseWindowEvent(name: string, detail: unknown): void {
  const w = (globalThis as { window?: EventTarget }).window;
  if (!w || typeof CustomEvent === "undefined") return;
  w.dispatchEvent(new CustomEvent(name, { detail, bubbles: true, composed: true }));
}

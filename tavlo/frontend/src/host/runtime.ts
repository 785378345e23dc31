// The desktop shell's page runtime: bound methods called by binding name, desktop events, window
// operations. Only `bridge` loads it (a lazy chunk); nothing else in the page talks to the shell.
//
// Contract with the desktop shell (the window on Linux implements it; test-serve the headless form):
//
// In the window (WebKitGTK; the page is served on the app:// scheme):
//   - The shell registers a script message handler with reply named "tavlo" in the top frame's
//     user content manager, and a document-start user script for the top frame only that defines
//     the page global `__tavloRuntimeKey`: a random text made once per run. No other frame gets the
//     key, so no frame inside the page can call the desktop.
//   - Bound call: `webkit.messageHandlers.tavlo.postMessage({key, call: bindingName, args: [...]})`.
//     The shell checks the key (constant time; a wrong or missing key is refused with the reply
//     error "forbidden"), calls the method and replies with its JSON result (null when none), or
//     fails the reply with the method's error text.
//   - Window operation: `postMessage({key, window: "minimise" | "toggleMaximise" | "close" |
//     "isMaximised"})`; the reply is null, or for "isMaximised" true or false.
//   - Desktop events: the shell evaluates `window.__tavloRuntimeDispatch &&
//     window.__tavloRuntimeDispatch({name, data})` in the top frame (the function exists once the
//     page has subscribed to anything; earlier events have no listener to lose).
//   - Title-bar messages go to the message handler "external" (see bridge: "tavlo:drag" and
//     "tavlo:titlebar-dblclick"), without the key: they only move the window.
//
// Headless (test-serve; no message handler): bound calls are POST "/tavlo-runtime/call" on the
// page's own origin with the body {"name": bindingName, "args": [...]} (the test token travels in
// its cookie); a 200 answer's body is the JSON result, any other answer fails with its body text.
// Events arrive over "/test-serve/events", which the entry's host probe feeds to `dispatch`.
// There is no window: window operations do nothing and "isMaximised" gives nothing.

export interface DesktopEvent {
  name: string;
  data?: unknown;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | void;
}

interface RuntimeGlobals {
  __tavloRuntimeKey?: string;
  __tavloRuntimeDispatch?: (event: DesktopEvent) => void;
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
}

export const CALL_PATH = "/tavlo-runtime/call";

const g = globalThis as unknown as RuntimeGlobals;

function windowHandler(): { handler: MessageHandler; key: string } | null {
  const handler = g.webkit?.messageHandlers?.tavlo;
  const key = g.__tavloRuntimeKey;
  return handler && typeof key === "string" ? { handler, key } : null;
}

function pageOrigin(): string {
  const u = new URL(globalThis.location.href);
  return `${u.protocol}//${u.host}`;
}

// Calls a bound method by its binding name with positional arguments.
export async function call(name: string, args: unknown[]): Promise<unknown> {
  const win = windowHandler();
  if (win) {
    try {
      return (await win.handler.postMessage({ key: win.key, call: name, args })) ?? null;
    } catch (e) {
      // WebKit rejects a failed reply with the shell's error text
      throw e instanceof Error ? e : new Error(String(e));
    }
  }
  const res = await globalThis.fetch(pageOrigin() + CALL_PATH, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    credentials: "same-origin",
    body: JSON.stringify({ name, args }),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(text.trim() || `HTTP ${res.status}`);
  return text ? JSON.parse(text) : null;
}

const listeners = new Map<string, Set<(data: unknown) => void>>();

// Hands one desktop event to its listeners (the shell's entry in the window; the test form's event
// stream headless).
export function dispatch(event: DesktopEvent): void {
  if (!event || typeof event.name !== "string") return;
  for (const fn of [...(listeners.get(event.name) ?? [])]) {
    try {
      fn(event.data);
    } catch (e) {
      console.error(e);
    }
  }
}

// Listens to one desktop event; returns the function that stops listening.
export function on(name: string, fn: (data: unknown) => void): () => void {
  g.__tavloRuntimeDispatch ??= dispatch;
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => {
    set!.delete(fn);
    if (set!.size === 0) listeners.delete(name);
  };
}

export type WindowAction = "minimise" | "toggleMaximise" | "close" | "isMaximised";

// A window operation; nothing without a window. "isMaximised" answers a flag, or nothing when the
// shell cannot tell.
export async function windowOp(action: WindowAction): Promise<boolean | undefined> {
  const win = windowHandler();
  if (!win) return undefined;
  const r = await win.handler.postMessage({ key: win.key, window: action });
  return typeof r === "boolean" ? r : undefined;
}

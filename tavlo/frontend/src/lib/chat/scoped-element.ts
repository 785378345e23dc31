// ScopedElement: the base of every scope-bound interface element. It holds its scope's chat store
// while connected (configuring the scope first when it carries "server" or "token"), re-renders on
// every store change and, when it draws the active session (`followsSession`), on every change of
// that session (following the active session as it moves), and releases the store when
// disconnected. Changes of the store draw it at most once per animation frame, however many
// arrive in it (a streamed answer brings many; a hidden page draws when shown), and the active
// session's drawings give way to the user's typing, its own changes (streamed pieces) coming at
// most every FRAME_GAP_MS. On the page's event loop.
import { LitElement, type PropertyValues } from "lit";
import { t, type MessageValues } from "../i18n";
import { acquireChatStore, configureChatStore, releaseChatStore } from "./registry";
import type { ChatStore } from "./turns";
import { TypingFirstFrame } from "./typing-first";

interface Attachment {
  scope: string;
  server?: string;
  token?: string;
  unsubscribe: () => void;
  unsubscribeSession?: () => void;
  followed?: string;
}

export class ScopedElement extends LitElement {
  static properties = {
    scope: { type: String, reflect: true },
    server: { type: String },
    token: { type: String },
  };

  // Whether the element draws the active session's items, and so re-renders on each of its
  // changes (every streamed delta); the others re-render on changes of the store only.
  static followsSession = false;

  scope = "default";
  server?: string;
  token?: string;
  store?: ChatStore;
  private attachment?: Attachment;
  private frameQueued = false;
  private sessionFrame?: TypingFirstFrame;

  connectedCallback(): void {
    super.connectedCallback();
    this.attach();
  }

  disconnectedCallback(): void {
    this.detach();
    super.disconnectedCallback();
  }

  protected willUpdate(changed: PropertyValues): void {
    super.willUpdate(changed);
    const a = this.attachment;
    if (a && (a.scope !== this.scope || a.server !== this.server || a.token !== this.token)) {
      this.detach();
      this.attach();
    }
  }

  private attach(): void {
    const scope = this.scope || "default";
    if (this.server || this.token) {
      const patch: { baseUrl?: string; token?: string } = {};
      if (this.server) patch.baseUrl = this.server;
      if (this.token) patch.token = this.token;
      configureChatStore(scope, patch);
    }
    const store = acquireChatStore(scope);
    this.store = store;
    const a: Attachment = { scope, server: this.server, token: this.token, unsubscribe: () => {} };
    const sessions = (this.constructor as typeof ScopedElement).followsSession;
    const follow = () => {
      if (!sessions || a.followed === store.activeSessionId) return;
      a.unsubscribeSession?.();
      a.followed = store.activeSessionId;
      a.unsubscribeSession = a.followed ? store.subscribeSession(a.followed, () => this.storeChanged(true)) : undefined;
    };
    a.unsubscribe = store.subscribe(() => {
      follow();
      this.storeChangedNow();
      this.storeChanged(false);
    });
    follow();
    this.attachment = a;
  }

  private detach(): void {
    const a = this.attachment;
    if (!a) return;
    a.unsubscribe();
    a.unsubscribeSession?.();
    this.attachment = undefined;
    this.store = undefined;
    releaseChatStore(a.scope);
  }

  // What must follow a change of the store at once rather than at the next drawing.
  protected storeChangedNow(): void {}

  // One drawing in the next animation frame for every change of the store until then; a session's
  // drawing waits for a pause in the user's typing, and its streamed pieces for their pace
  // (typing-first.ts).
  private storeChanged(sessionOnly: boolean): void {
    if ((this.constructor as typeof ScopedElement).followsSession) {
      this.sessionFrame ??= new TypingFirstFrame(() => this.requestUpdate());
      this.sessionFrame.request(sessionOnly);
      return;
    }
    if (this.frameQueued) return;
    this.frameQueued = true;
    requestAnimationFrame(() => {
      this.frameQueued = false;
      this.requestUpdate();
    });
  }

  fire(name: string, detail?: unknown): boolean {
    return this.dispatchEvent(new CustomEvent(name, { detail, bubbles: true, composed: true, cancelable: true }));
  }

  t(text: string, params?: MessageValues): string {
    return t(this.scope || "default", text, params);
  }
}

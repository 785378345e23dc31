// What the shell's two docks share: the definitions' context, which session's elements may go (a
// session the store no longer has, unless it is the current one), and the look of the new-tab menu
// and of the panes. Page event loop.
import { css } from "lit";
import { ScopedElement } from "../chat/scoped-element";
import type { DefContext } from "./registry";
import * as bridge from "../../host/bridge";

// The store's sessions as the docks read them.
export interface SessionRefs {
  index: { sessions: Record<string, unknown> };
  drafts: Map<string, unknown>;
  sessionProjectPath(id: string): string | undefined;
  activeProjectPath(): string | undefined;
}

export class DockElement extends ScopedElement {
  ctx(): DefContext {
    return { scope: this.scope || "default", store: this.store, sessionId: this.store?.activeSessionId, desktop: bridge.isDesktop() };
  }

  protected get sessionRefs(): SessionRefs | undefined {
    return this.store as unknown as SessionRefs | undefined;
  }

  // Whether the elements kept for session sid may go.
  protected sessionGone(sid: string, current: string): boolean {
    const store = this.sessionRefs;
    return !!store && sid !== current && !(sid in store.index.sessions) && !store.drafts.has(sid);
  }
}

// The new-tab menu (each dock places it) and the panes: one element per pane filling the body.
export const dockStyles = css`
  .menu {
    position: absolute;
    z-index: 6;
    background: var(--tavlo-bg-raise);
    border: 1px solid var(--tavlo-border);
    border-radius: var(--tavlo-radius);
    box-shadow: var(--tavlo-shadow);
    padding: 4px;
  }
  .menu button {
    display: flex;
    align-items: center;
    gap: 8px;
    width: 100%;
    padding: 6px 8px;
    border-radius: var(--tavlo-radius-sm);
  }
  .menu button:hover {
    background: var(--tavlo-bg-hover);
  }
  .body {
    flex: 1;
    min-height: 0;
    position: relative;
  }
  .pane {
    position: absolute;
    inset: 0;
    display: flex;
    flex-direction: column;
  }
  .pane > * {
    flex: 1;
    min-height: 0;
  }
  .pane[hidden] {
    display: none;
  }
`;

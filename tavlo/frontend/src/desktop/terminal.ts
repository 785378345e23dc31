// `tavlo-terminal`: one desktop pseudo-terminal shown in xterm.js (loaded on first boot). The panel
// owns its terminal from boot to tear-down: detaching it ends the shell. It adopts a terminal that
// was handed to it (the terminal-open hand-off of the tool server) with its scroll-back, else it
// starts one in `cwd`. Everything runs on the page's event loop; results of calls that finish after
// the element was detached or its cwd changed are dropped (a started shell is killed).

import { LitElement, html, css, nothing, bridge, loadXterm, t, spinnerStyles, turning } from "../lib/index";
import type { XtermModule } from "../lib/index";
import { handOverDirectInput } from "./terminal-input";

type Xterm = InstanceType<XtermModule["Terminal"]>;
type Fit = InstanceType<XtermModule["FitAddon"]>;
type State = "boot" | "running" | "exited" | "error";

const FONT_SIZE = 12.5;
const RESIZE_QUIET_MS = 60;

function decodeBase64(data: string): Uint8Array {
  const bin = atob(data);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Each call is a request of its own and requests may overtake each other (the test form's HTTP
// calls do), so one write is in flight at a time and keys typed meanwhile go with the next one.
function keystrokeWriter(id: string): (text: string) => void {
  const name = `${bridge.BINDING_PACKAGE}.TerminalManager.WriteTerm`;
  let pending = "";
  let writing = false;
  const flush = async () => {
    writing = true;
    while (pending) {
      const chunk = pending;
      pending = "";
      await bridge.callByName(name, [id, chunk]).catch(() => {});
    }
    writing = false;
  };
  return (text) => {
    pending += text;
    if (!writing) void flush();
  };
}

function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : e == null ? "" : String(e);
}

export class TavloTerminal extends LitElement {
  static properties = {
    cwd: { type: String },
    scope: { type: String },
    state: { state: true },
    message: { state: true },
  };

  static styles = [
    spinnerStyles,
    css`
      :host {
        display: block;
        position: relative;
        width: 100%;
        height: 100%;
        min-height: 120px;
        overflow: hidden;
      }
      .term {
        position: absolute;
        inset: 6px 4px 4px 8px;
      }
      .veil {
        position: absolute;
        inset: 0;
        display: flex;
        align-items: center;
        justify-content: center;
        gap: 8px;
        color: var(--tavlo-text-dim, #8b909c);
        font-size: var(--tavlo-font-size-sm, 12px);
        background: color-mix(in srgb, var(--tavlo-card, #17181d) 82%, transparent);
      }
      .spin {
        width: 12px;
        height: 12px;
        border: 2px solid currentColor;
        border-right-color: transparent;
      }
      button {
        font: inherit;
        color: var(--tavlo-text, #d7dae0);
        background: var(--tavlo-bg-hover, #262a33);
        border: 1px solid var(--tavlo-border, #2a2d36);
        border-radius: var(--tavlo-radius-sm, 6px);
        padding: 6px 12px;
        cursor: pointer;
      }
    `,
  ];

  cwd = "";
  scope = "default";
  state: State = "boot";
  message = "";
  // The xterm.js terminal object (page scripts read it).
  term: Xterm | null = null;

  private termId = "";
  private observer: ResizeObserver | null = null;
  private fitTimer: ReturnType<typeof setTimeout> | undefined;
  private offs: Array<() => void> = [];
  private booting = false;
  private bootPending = false;
  private booted = false;
  private rendered = false;
  private handedId = "";
  private handoffOff: (() => void) | null = null;
  private cssAdopted = false;

  connectedCallback(): void {
    super.connectedCallback();
    if (this.booted && !this.term) void this.boot();
    this.syncHandoff();
  }

  disconnectedCallback(): void {
    super.disconnectedCallback();
    this.teardown();
    this.syncHandoff();
  }

  protected firstUpdated(): void {
    void this.boot();
  }

  protected updated(changed: Map<PropertyKey, unknown>): void {
    if (this.rendered && changed.has("cwd")) void this.boot();
    this.rendered = true;
    this.syncHandoff();
  }

  render() {
    return html`<div class="term"></div>${this.veil()}`;
  }

  private veil() {
    const s = this.scope || "default";
    switch (this.state) {
      case "boot":
        return html`<div class="veil"><span class="spin" ${turning()}></span>${t(s, "启动终端…")}</div>`;
      case "error":
        return html`<div class="veil">${this.message || t(s, "终端不可用")}</div>`;
      case "exited":
        return html`<div class="veil">
          <button title=${t(s, "重新启动终端")} @click=${() => void this.boot()}>${t(s, "终端进程已退出 · 点击重启")}</button>
        </div>`;
      default:
        return nothing;
    }
  }

  // Only a panel that shows no live terminal listens for handed ids, so that with every panel busy
  // the id waits in the queue for the next panel.
  private syncHandoff(): void {
    const want = this.isConnected && !this.booting && (this.state === "exited" || this.state === "error");
    if (want && !this.handoffOff) {
      this.handoffOff = bridge.terminalHandoff.listen((id) => {
        this.handedId = id;
        void this.boot();
      });
    } else if (!want && this.handoffOff) {
      this.handoffOff();
      this.handoffOff = null;
    }
  }

  // A boot asked for during a boot runs once the current one ends.
  private async boot(): Promise<void> {
    this.booted = true;
    if (this.booting) {
      this.bootPending = true;
      return;
    }
    this.booting = true;
    this.syncHandoff();
    try {
      do {
        this.bootPending = false;
        try {
          await this.bootOnce();
        } catch (e) {
          this.state = "error";
          this.message = errorMessage(e);
        }
      } while (this.bootPending && this.isConnected);
    } finally {
      this.booting = false;
      this.syncHandoff();
    }
  }

  private async bootOnce(): Promise<void> {
    this.teardown();
    const s = this.scope || "default";
    this.state = "boot";
    this.message = "";
    if (!bridge.isDesktop()) throw new Error(t(s, "终端仅在桌面应用内可用"));
    const cwd = this.cwd;
    const x = await loadXterm();
    if (!this.isConnected || cwd !== this.cwd) return;
    this.adoptCss(x.xtermCss);
    await this.updateComplete;

    const style = getComputedStyle(this);
    const v = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
    const term = new x.Terminal({
      fontFamily: v("--tavlo-mono", "ui-monospace, Menlo, monospace"),
      fontSize: FONT_SIZE,
      // A blinking cursor is an endless animation: it draws the window twice a second for as
      // long as the terminal has the focus. The cursor stands still, as the text carets do.
      cursorBlink: false,
      allowTransparency: true,
      theme: { background: "rgba(0,0,0,0)", foreground: v("--tavlo-text", "#d7dae0"), cursor: v("--tavlo-accent", "#4c8dff") },
    });
    const fit = new x.FitAddon();
    term.loadAddon(fit);
    this.term = term;
    const box = this.renderRoot.querySelector<HTMLElement>(".term");
    if (!box) throw new Error(t(s, "终端容器未就绪"));
    term.open(box);
    fit.fit();

    const handed = this.handedId || bridge.terminalHandoff.take() || "";
    this.handedId = "";
    let id = handed;
    if (handed) {
      const back = await bridge.TerminalManager.ReadTerm(handed, 0);
      if (back?.data && this.term === term) term.write(decodeBase64(back.data));
    } else {
      const started = await bridge.TerminalManager.StartTerm(cwd, term.cols, term.rows);
      if (!started?.id) throw new Error(t(s, "无法启动终端(非桌面态)"));
      id = started.id;
    }
    if (!this.isConnected || this.term !== term) {
      bridge.TerminalManager.KillTerm(id);
      if (this.term !== term) term.dispose();
      return;
    }
    this.termId = id;
    this.wire(term, fit, box, id, s);
    this.state = "running";
  }

  private wire(term: Xterm, fit: Fit, box: HTMLElement, id: string, s: string): void {
    bridge.visibleTerminals.add(id);
    this.offs.push(bridge.events.termData(id, (data) => term.write(decodeBase64(data))));
    this.offs.push(
      bridge.events.termExit(id, (code) => {
        if (this.term !== term) return;
        this.state = "exited";
        bridge.visibleTerminals.remove(id);
        const tail = code ? ` (${code})` : "";
        term.write(`\r\n\x1b[90m${t(s, "[进程已退出")}${tail}]\x1b[0m\r\n`);
      }),
    );
    const input = term.onData(keystrokeWriter(id));
    this.offs.push(() => input.dispose(), handOverDirectInput(box, term));
    this.observer = new ResizeObserver(() => {
      clearTimeout(this.fitTimer);
      this.fitTimer = setTimeout(() => {
        if (!box.clientWidth || this.term !== term) return;
        fit.fit();
        bridge.TerminalManager.ResizeTerm(id, term.cols, term.rows);
      }, RESIZE_QUIET_MS);
    });
    this.observer.observe(box);
  }

  // xterm's style sheet must live inside the shadow root; document styles do not reach it.
  private adoptCss(text: string): void {
    if (this.cssAdopted) return;
    const root = this.renderRoot as ShadowRoot;
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(text);
    root.adoptedStyleSheets = [...root.adoptedStyleSheets, sheet];
    this.cssAdopted = true;
  }

  private teardown(): void {
    clearTimeout(this.fitTimer);
    this.fitTimer = undefined;
    this.observer?.disconnect();
    this.observer = null;
    for (const off of this.offs.splice(0)) off();
    if (this.termId) {
      bridge.visibleTerminals.remove(this.termId);
      bridge.TerminalManager.KillTerm(this.termId);
      this.termId = "";
    }
    this.term?.dispose();
    this.term = null;
  }
}

if (!customElements.get("tavlo-terminal")) customElements.define("tavlo-terminal", TavloTerminal);

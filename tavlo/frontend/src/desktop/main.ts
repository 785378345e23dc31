// The desktop page's entry: runs the host probe once the document is parsed, then creates
// `tavlo-desktop`, which renders the app shell of scope "app" and starts the bootstrap: connect
// the scope, wait until the desktop's loopback API can reach the harness server, run the bridge
// probe (through the settings store once it exists) and open the model settings when no model is
// configured. The desktop-only panels live beside it.

import { LitElement, html, css, desktopHooks, request, bridge } from "../lib/index";
import "./terminal";
import "./file-view";
import "./review";
import "./update-chip";
import { registerDesktopPanels } from "./panels";

const TOKEN_POLLS = 30;
const TOKEN_PAUSE_MS = 1000;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

interface TokenAnswer {
  mode?: string;
  running?: boolean;
  token?: string;
}

export class TavloDesktop extends LitElement {
  static properties = { ready: { state: true }, stage: { state: true } };
  static styles = css`
    :host {
      display: block;
      width: 100%;
      height: 100vh;
    }
    tavlo-app-shell {
      display: block;
      height: 100%;
    }
  `;

  ready = false;
  stage = "mount";
  private started = false;

  connectedCallback(): void {
    super.connectedCallback();
    if (this.started) return;
    this.started = true;
    desktopHooks.applyAppearance?.();
    void this.bootstrap();
  }

  render() {
    return html`<tavlo-app-shell scope="app"></tavlo-app-shell>`;
  }

  private async bootstrap(): Promise<void> {
    if (!bridge.isDesktop()) {
      desktopHooks.initWebConn?.("app");
      this.ready = true;
      this.stage = "done";
      await desktopHooks.loadModelConfig?.().catch(() => {});
      await this.modelSetupGuard();
      return;
    }
    try {
      const origin = bridge.pageOrigin();
      desktopHooks.connectScope?.("app", { baseUrl: origin + "/tavlo-api", token: "", keepSavedToken: true });
      this.stage = "proxy";
      for (let i = 0; i < TOKEN_POLLS; i++) {
        if (await this.pollToken(origin)) break;
        await sleep(TOKEN_PAUSE_MS);
      }
      if (desktopHooks.loadFromBridge) await desktopHooks.loadFromBridge("app");
      else await bridge.probeBridge();
      await this.modelSetupGuard();
    } catch {
      this.stage = "error";
    }
  }

  // One poll of the token route: true once the server can be reached.
  private async pollToken(origin: string): Promise<boolean> {
    try {
      const res = await request(origin + "/tavlo-api/token", { cache: "no-store" });
      if (!res.ok) {
        this.stage = `proxy:http${res.status}`;
        return false;
      }
      const a = ((await res.json()) ?? {}) as TokenAnswer;
      const mode = a.mode ?? "";
      if ((mode === "managed" && a.running === true) || (mode !== "managed" && !!a.token)) {
        this.ready = true;
        this.stage = "done";
        return true;
      }
      this.stage = `proxy:${mode}:${a.running ? 1 : 0}:${a.token ? 1 : 0}`;
    } catch (e) {
      this.stage = `proxy:err:${(e instanceof Error ? e.message : String(e)).slice(0, 24)}`;
    }
    return false;
  }

  // No provider lists a model: open the models settings page.
  private async modelSetupGuard(): Promise<void> {
    const cfg = desktopHooks.modelConfig?.();
    if (!cfg) return;
    if ((cfg.providers ?? []).some((p) => (p.models?.length ?? 0) > 0)) return;
    await this.updateComplete;
    const shell = this.renderRoot.querySelector("tavlo-app-shell");
    if (!shell) return;
    shell.dispatchEvent(new CustomEvent("tavlo-open-settings", { bubbles: true, composed: true }));
    shell.dispatchEvent(new CustomEvent("tavlo-settings-section", { detail: "models", bubbles: true, composed: true }));
  }
}

customElements.define("tavlo-desktop", TavloDesktop);
registerDesktopPanels();

async function start(): Promise<void> {
  await bridge.hostProbe();
  bridge.listenUiActions();
  document.body.appendChild(document.createElement("tavlo-desktop"));
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => void start(), { once: true });
else void start();

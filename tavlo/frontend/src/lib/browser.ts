// `tavlo-browser`: the browser panel. In the desktop form it places the desktop's native web view
// over its page area (`BrowserManager`, rectangle synced at most once per animation frame and
// polled every 500 ms); without a native view, or when a navigation is refused, and in the browser
// form it shows an inline frame without referrer. The last URL of each scope is kept in storage.

import { LitElement, html, css, nothing } from "lit";
import { unsafeHTML } from "lit/directives/unsafe-html.js";
import { t } from "./i18n";
import { icons } from "./shell/icons";
import { panelHostStyles } from "./shared-styles";
import * as bridge from "../host/bridge";

const POLL_MS = 500;
// lastRect while the native view is hidden (no page, or no room for it).
const HIDDEN = "hidden";
// Only on macOS is the panel's engine Safari's, so only there does the hint name it.
const ON_MAC = /Mac/.test(globalThis.navigator?.platform ?? "") || /Macintosh/.test(globalThis.navigator?.userAgent ?? "");
const LOCAL_FILE_ROUTE = "/tavlo-api/local-file?path=";

export const browserUrlKey = (scope: string) => `tavlo:${scope}:browser-url`;

// A host with an optional port and then a path, query, fragment or the end: "localhost:5173/x".
const BARE_HOST = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)*)(:\d+)?([/?#]|$)/;

// Whether a host names this machine or the local network, which serve plain http as a rule (as
// other browsers assume for such addresses typed without a scheme): localhost and its subdomains,
// the loopback, private, link-local and unspecified IPv4 ranges, and IPv6 loopback, link-local
// and unique local addresses.
function isLocalHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === "localhost" || h.endsWith(".localhost")) return true;
  if (h.startsWith("[")) return h === "[::1]" || /^\[(fe[89ab][0-9a-f]|f[cd][0-9a-f]{2}):/.test(h);
  const ip = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(h);
  if (!ip) return false;
  const [a, b] = [Number(ip[1]), Number(ip[2])];
  if (ip.slice(1).some((x) => Number(x) > 255)) return false;
  return a === 127 || a === 10 || a === 0 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
}

// Typed or given text as a URL; "" for nothing. A bare host goes to https, unless it is local
// (http); a single word without a dot counts as a host only when it is local.
export function normaliseUrl(text: string, native: boolean): string {
  const s = text.trim();
  if (!s) return "";
  if (/^[a-z]+:\/\//i.test(s) || /^(about|data):/i.test(s)) return s;
  if (s.startsWith("/")) return native ? "file://" + s : LOCAL_FILE_ROUTE + encodeURIComponent(s);
  const host = BARE_HOST.exec(s)?.[1];
  if (host && isLocalHost(host)) return "http://" + s;
  if (host && host.includes(".") && !host.startsWith("[")) return "https://" + s;
  return s;
}

// What the address field shows: local files as their plain path.
export function displayUrl(url: string): string {
  if (url.startsWith("file://")) return url.slice("file://".length);
  if (url.startsWith(LOCAL_FILE_ROUTE)) {
    try {
      return decodeURIComponent(url.slice(LOCAL_FILE_ROUTE.length));
    } catch {
      return url;
    }
  }
  return url;
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

const absolute = (url: string) => (/^[a-z]+:\/\//i.test(url) || /^(about|data):/i.test(url) ? url : new URL(url, globalThis.location.href).href);

export class TavloBrowser extends LitElement {
  static properties = {
    scope: { type: String },
    url: { state: true },
    address: { state: true },
    native: { state: true },
    frameSrc: { state: true },
  };

  static styles = [
    panelHostStyles,
    css`
    .bar {
      display: flex;
      gap: 6px;
      padding: 6px 8px;
      border-bottom: 1px solid var(--tavlo-border, #2a2d36);
    }
    input {
      flex: 1;
      min-width: 0;
      font: inherit;
      color: inherit;
      background: var(--tavlo-bg, #121317);
      border: 1px solid var(--tavlo-border, #2a2d36);
      border-radius: var(--tavlo-radius-sm, 6px);
      padding: 4px 8px;
    }
    button {
      flex: none;
      white-space: nowrap;
      font: inherit;
      color: var(--tavlo-text-dim, #8b909c);
      background: none;
      border: 1px solid var(--tavlo-border, #2a2d36);
      border-radius: var(--tavlo-radius-sm, 6px);
      padding: 2px 10px;
      cursor: pointer;
    }
    .area {
      flex: 1;
      min-height: 0;
      position: relative;
    }
    iframe {
      border: 0;
      width: 100%;
      height: 100%;
      background: #fff;
    }
    .hint {
      position: absolute;
      inset: 0;
      display: flex;
      flex-direction: column;
      align-items: center;
      justify-content: center;
      gap: 6px;
      padding: 0 16px;
      text-align: center;
      color: var(--tavlo-text-dim, #8b909c);
    }
    .globe {
      display: inline-flex;
      color: var(--tavlo-text-faint, #5f636e);
    }
    .globe svg {
      width: 32px;
      height: 32px;
    }
  `,
  ];

  scope = "default";
  url = "";
  address = "";
  native = false;
  frameSrc = "";

  private poll: ReturnType<typeof setInterval> | undefined;
  private frame = 0;
  private lastRect = "";
  private lastBg = "";
  private observer: ResizeObserver | null = null;
  private readonly schedule = () => this.scheduleSync();

  connectedCallback(): void {
    super.connectedCallback();
    const stored = storage()?.getItem(browserUrlKey(this.scope || "default")) ?? "";
    this.url = stored;
    this.address = displayUrl(stored);
    this.frameSrc = stored;
    if (bridge.isDesktop()) void this.attachNative();
  }

  disconnectedCallback(): void {
    super.disconnectedCallback();
    this.stopNative();
    if (this.native) bridge.BrowserManager.Hide();
  }

  private async attachNative(): Promise<void> {
    this.native = true;
    if (this.url) {
      bridge.BrowserManager.Show();
      void bridge.BrowserManager.Navigate(absolute(this.url));
    }
    globalThis.addEventListener("resize", this.schedule);
    globalThis.addEventListener("scroll", this.schedule, true);
    // The poll reads the rectangle at once: asking for a frame every time would keep the page
    // drawing while nothing moves.
    this.poll = setInterval(() => this.native && !this.frame && this.syncRect(), POLL_MS);
    await this.updateComplete;
    const area = this.renderRoot.querySelector(".area");
    if (area) {
      this.observer = new ResizeObserver(this.schedule);
      this.observer.observe(area);
    }
    this.scheduleSync();
    const available = await bridge.BrowserManager.Available();
    if (!available && this.isConnected) this.fallBack();
  }

  private stopNative(): void {
    clearInterval(this.poll);
    this.poll = undefined;
    cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.observer?.disconnect();
    this.observer = null;
    globalThis.removeEventListener("resize", this.schedule);
    globalThis.removeEventListener("scroll", this.schedule, true);
  }

  private fallBack(): void {
    this.stopNative();
    this.native = false;
    this.frameSrc = this.url;
  }

  private scheduleSync(): void {
    if (this.frame || !this.native) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.syncRect();
    });
  }

  private syncRect(): void {
    const area = this.renderRoot.querySelector(".area");
    const r = area?.getBoundingClientRect();
    // Without a page the view stays hidden: the empty state is the page's own hint, not an empty
    // native view over it.
    if (!this.url || !r || r.width <= 0 || r.height <= 0) {
      // Hidden once: the poll asks again every tick while nothing changes.
      if (this.lastRect === HIDDEN) return;
      this.lastRect = HIDDEN;
      bridge.BrowserManager.Hide();
      return;
    }
    const x = Math.floor(r.left);
    const y = Math.floor(r.top);
    const w = Math.ceil(r.left + r.width) - x;
    const h = Math.ceil(r.top + r.height) - y;
    const key = `${x},${y},${w},${h}`;
    if (key === this.lastRect) return;
    this.lastRect = key;
    bridge.BrowserManager.Show();
    bridge.BrowserManager.SetRect(x, y, w, h);
    const bg = getComputedStyle(this).getPropertyValue("--tavlo-card").trim();
    if (bg && bg !== this.lastBg) {
      this.lastBg = bg;
      bridge.BrowserManager.SetBackground(bg);
    }
  }

  // Loads typed or given text (also used by the app shell's openBrowserTab).
  async open(text: string): Promise<void> {
    const url = normaliseUrl(text, this.native);
    if (!url) return;
    this.url = url;
    this.address = displayUrl(url);
    try {
      storage()?.setItem(browserUrlKey(this.scope || "default"), url);
    } catch {
      // storage full or refused: the URL is still loaded
    }
    if (this.native) {
      if (await bridge.BrowserManager.Navigate(absolute(url))) {
        this.lastRect = "";
        this.scheduleSync();
      } else this.fallBack();
      return;
    }
    this.frameSrc = url;
  }

  private reload(): void {
    if (this.native) {
      bridge.BrowserManager.Reload();
      return;
    }
    const src = this.frameSrc;
    this.frameSrc = "";
    setTimeout(() => (this.frameSrc = src));
  }

  render() {
    const s = this.scope || "default";
    return html`<div class="bar">
        <input
          .value=${this.address}
          placeholder=${t(s, "输入网址,例如 example.com")}
          @input=${(e: Event) => (this.address = (e.target as HTMLInputElement).value)}
          @keydown=${(e: KeyboardEvent) => e.key === "Enter" && void this.open(this.address)}
        />
        <button class="go" @click=${() => void this.open(this.address)}>${t(s, "跳转")}</button>
        <button class="reload" @click=${() => this.reload()}>${t(s, "刷新")}</button>
      </div>
      <div class="area">
        ${!this.url
          ? html`<div class="hint">
              <span class="globe">${unsafeHTML(icons.browser)}</span>${t(s, "输入网址开始浏览")}
              <span>${this.native ? t(s, ON_MAC ? "页面由系统浏览器内核渲染,登录状态与 Safari 独立且持久保存。" : "页面由系统浏览器内核渲染,登录状态独立且持久保存。") : t(s, "部分网站不允许在框架中显示。")}</span>
            </div>`
          : this.native
            ? nothing
            : html`<iframe referrerpolicy="no-referrer" src=${this.frameSrc || "about:blank"}></iframe>`}
      </div>`;
  }
}

if (!customElements.get("tavlo-browser")) customElements.define("tavlo-browser", TavloBrowser);

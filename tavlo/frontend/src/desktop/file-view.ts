// `tavlo-file-view`: the preview of one file: an image through `ReadImage` (a data URL), markdown
// rendered or as source, any other text with line numbers; HTML files can be shown in the browser
// panel (fires "tavlo-open-browser-url" {url}). A result that arrives after the path changed is
// dropped.

import { LitElement, panelHostStyles, panelHeadButtons, html, svg, css, nothing, unsafeCSS, unsafeHTML, bridge, renderMarkdown, markdownStyles, t } from "../lib/index";

const copyIcon = svg`<svg width="12" height="12" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5"><rect x="5" y="5" width="9" height="9" rx="1.5"/><path d="M11 3.5V3a1 1 0 0 0-1-1H3a1 1 0 0 0-1 1v7a1 1 0 0 0 1 1h.5"/></svg>`;

export type FileKind = "image" | "markdown" | "text";

const IMAGE_EXTS = new Set(["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico"]);
const MARKDOWN_EXTS = new Set(["md", "markdown"]);
const HTML_EXTS = new Set(["html", "htm"]);

function lastSegment(path: string): string {
  return path.split("/").filter(Boolean).pop() ?? "";
}

// The extension: text after the last "." of the last segment, lower case; none for dot files.
export function extensionOf(path: string): string {
  const seg = lastSegment(path);
  const dot = seg.lastIndexOf(".");
  return dot > 0 ? seg.slice(dot + 1).toLowerCase() : "";
}

export function fileKind(path: string): FileKind {
  const ext = extensionOf(path);
  if (IMAGE_EXTS.has(ext)) return "image";
  if (MARKDOWN_EXTS.has(ext)) return "markdown";
  return "text";
}

export function isHtmlFile(path: string): boolean {
  return HTML_EXTS.has(extensionOf(path));
}

export class TavloFileView extends LitElement {
  static properties = {
    path: { type: String },
    name: { type: String },
    rel: { type: String },
    scope: { type: String },
    loading: { state: true },
    error: { state: true },
    text: { state: true },
    image: { state: true },
    preview: { state: true },
  };

  static styles = [
    panelHostStyles,
    panelHeadButtons,
    css`
      .head {
        display: flex;
        align-items: center;
        gap: 6px;
        padding: 6px 10px;
        border-bottom: 1px solid var(--tavlo-border, #2a2d36);
      }
      .title {
        flex: 1;
        font-weight: 600;
        overflow: hidden;
        text-overflow: ellipsis;
        white-space: nowrap;
      }
      .head button:disabled {
        opacity: 0.4;
        cursor: default;
      }
      .body {
        flex: 1;
        overflow: auto;
        min-height: 0;
      }
      .hint {
        padding: 16px;
        color: var(--tavlo-text-dim, #8b909c);
      }
      .error {
        padding: 16px;
        color: var(--tavlo-danger, #f07178);
        white-space: pre-wrap;
      }
      .img {
        padding: 12px;
      }
      .img img {
        max-width: 100%;
      }
      .md {
        padding: 12px 16px;
      }
      .code {
        display: grid;
        grid-template-columns: auto 1fr;
        font-family: var(--tavlo-mono, ui-monospace, Menlo, monospace);
        font-size: 12px;
        line-height: 1.55;
      }
      .gutter {
        padding: 8px 10px 8px 8px;
        text-align: right;
        color: var(--tavlo-text-dim, #8b909c);
        user-select: none;
        white-space: pre;
        border-right: 1px solid var(--tavlo-border-soft, #232630);
      }
      .lines {
        padding: 8px 10px;
        white-space: pre;
        tab-size: 4;
      }
    `,
    unsafeCSS(markdownStyles("full", ".md")),
  ];

  path = "";
  name = "";
  rel = "";
  scope = "default";
  loading = false;
  error = "";
  text = "";
  image = "";
  preview = false;

  protected willUpdate(changed: Map<PropertyKey, unknown>): void {
    if (changed.has("path")) void this.load();
  }

  private async load(): Promise<void> {
    const path = this.path;
    this.preview = false;
    this.text = "";
    this.image = "";
    this.error = "";
    if (!path) {
      this.loading = false;
      return;
    }
    this.loading = true;
    try {
      if (fileKind(path) === "image") {
        const data = await bridge.Desktop.ReadImage(path);
        if (path !== this.path) return;
        this.image = data ?? "";
      } else {
        const text = await bridge.Desktop.ReadFile(path);
        if (path !== this.path) return;
        this.text = text ?? "";
      }
    } catch (e) {
      if (path !== this.path) return;
      this.error = e instanceof Error ? e.message : String(e);
    }
    this.loading = false;
  }

  private heading(): string {
    return this.rel || this.name || lastSegment(this.path) || this.path;
  }

  private openInBrowser(): void {
    const url = bridge.isDesktop() ? this.path : "data:text/html;charset=utf-8," + encodeURIComponent(this.text);
    this.dispatchEvent(new CustomEvent("tavlo-open-browser-url", { detail: { url }, bubbles: true, composed: true }));
  }

  private copy(): void {
    navigator.clipboard?.writeText(this.text).catch(() => {});
  }

  render() {
    const s = this.scope || "default";
    if (!this.path) {
      return html`<div class="head"><span class="title">${t(s, "文件")}</span></div>
        <div class="body"><div class="hint">${t(s, "未选择文件(在左栏文件树中点击文件打开)")}</div></div>`;
    }
    const kind = fileKind(this.path);
    const noText = !this.text;
    return html`<div class="head">
        <span class="title" title=${this.path}>${this.heading()}</span>
        ${kind === "markdown"
          ? html`<button class="eye" title=${this.preview ? t(s, "查看源码") : t(s, "渲染预览")} @click=${() => (this.preview = !this.preview)}>
              ${this.preview ? "◉" : "◎"}
            </button>`
          : nothing}
        ${isHtmlFile(this.path)
          ? html`<button class="eye" title=${t(s, "在右栏浏览器 tab 渲染")} ?disabled=${noText} @click=${() => this.openInBrowser()}>◎</button>`
          : nothing}
        <button class="copy" title=${t(s, "复制内容")} ?disabled=${noText} @click=${() => this.copy()}>${copyIcon}</button>
      </div>
      <div class="body">${this.body(s, kind)}</div>`;
  }

  private body(s: string, kind: FileKind) {
    if (this.loading) return html`<div class="hint">${t(s, "读取中…")}</div>`;
    if (this.error) return html`<div class="error">${this.error}</div>`;
    if (kind === "image") return this.image ? html`<div class="img"><img src=${this.image} alt=${this.heading()} /></div>` : nothing;
    if (kind === "markdown" && this.preview) return html`<div class="md">${unsafeHTML(renderMarkdown(this.text, { scope: s }))}</div>`;
    const lines = this.text.split("\n");
    if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
    return html`<div class="code">
      <div class="gutter">${lines.map((_, i) => i + 1).join("\n")}</div>
      <div class="lines">${lines.join("\n")}</div>
    </div>`;
  }
}

if (!customElements.get("tavlo-file-view")) customElements.define("tavlo-file-view", TavloFileView);

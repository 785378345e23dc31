// `tavlo-tool-card`: one tool call as a clickable line (label, duration, subject, line counts,
// state) opening its detail; its images and, for a click tool, where it clicked on the screenshot
// taken before it, in an overlay. Fires "tavlo-open-file" {path, name, rel} for a file subject when
// someone can open files (the scope's `fileOpen` hook or a visible "file" side panel).
import { LitElement, html, css, nothing } from "lit";
import { t } from "../i18n";
import type { ToolItem } from "../chat/items";
import { registry } from "../shell/registry";
import { hostSetting } from "../shell/host-settings";
import { cardStyles } from "./card-styles";
import {
  clickPoint,
  clickSpot,
  editLineCounts,
  isClickTool,
  shotOrigin,
  toolDetail,
  toolDuration,
  toolLabel,
  toolSubject,
} from "../chat/tool-text";

export class TavloToolCard extends LitElement {
  static properties = {
    item: { attribute: false },
    scope: { type: String },
    ctxShot: { attribute: false },
    ctxMeta: { attribute: false },
    open: { state: true },
    overlay: { state: true },
    natural: { state: true },
  };

  static styles = [
    cardStyles,
    css`
      .line {
        display: flex;
        align-items: center;
        gap: 8px;
        min-width: 0;
        padding: 3px 8px;
        border-radius: var(--tavlo-radius-sm);
        font-size: var(--tavlo-font-size-sm);
        color: var(--tavlo-text-dim);
        cursor: pointer;
        user-select: none;
      }
      .line:hover {
        background: var(--tavlo-bg-hover);
      }
      .label {
        color: var(--tavlo-text);
        font-weight: 600;
        white-space: nowrap;
      }
      .subject {
        min-width: 0;
        overflow: hidden;
        text-overflow: ellipsis;
        white-space: nowrap;
        font-family: var(--tavlo-mono);
        font-size: var(--tavlo-font-size-xs);
      }
      .subject.file {
        color: var(--tavlo-accent-text);
        text-decoration: underline dotted;
      }
      .add {
        color: var(--tavlo-success);
      }
      .del {
        color: var(--tavlo-error);
      }
      .state.error,
      .state.denied {
        color: var(--tavlo-error);
      }
      .grow {
        flex: 1;
      }
      .chev {
        transition: transform 0.15s;
      }
      .chev.open {
        transform: rotate(90deg);
      }
      pre {
        margin: 2px 8px 6px;
        max-height: 320px;
      }
      /* A modal dialog: the top layer is above every card and free of the list's containment. */
      dialog.overlay {
        box-sizing: border-box;
        width: 100vw;
        height: 100vh;
        max-width: none;
        max-height: none;
        margin: 0;
        border: none;
        background: rgba(0, 0, 0, 0.78);
        display: flex;
        flex-direction: column;
        align-items: center;
        justify-content: center;
        gap: 12px;
        padding: 24px;
        overflow: auto;
        cursor: zoom-out;
      }
      dialog.overlay::backdrop {
        background: transparent;
      }
      .overlay img {
        max-width: 92vw;
        max-height: 80vh;
        border-radius: var(--tavlo-radius-sm);
      }
      .overlay .hint {
        color: #ddd;
        font-size: var(--tavlo-font-size-xs);
      }
      .shot {
        position: relative;
        display: inline-block;
      }
      .ring,
      .dot {
        position: absolute;
        transform: translate(-50%, -50%);
        border-radius: 50%;
        pointer-events: none;
      }
      .ring {
        width: 34px;
        height: 34px;
        border: 3px solid #ff4d4f;
      }
      .dot {
        width: 7px;
        height: 7px;
        background: #ff4d4f;
      }
    `,
  ];

  item?: ToolItem;
  scope = "default";
  ctxShot?: string;
  ctxMeta?: string;
  open = false;
  overlay: "" | "images" | "click" = "";
  natural?: { w: number; h: number };

  private t(text: string): string {
    return t(this.scope || "default", text);
  }

  // Whether anyone takes "tavlo-open-file" in this scope.
  private canOpenFiles(): boolean {
    const scope = this.scope || "default";
    return !!hostSetting(scope, "fileOpen") || registry.side.visible({ scope }).some((d) => d.id === "file");
  }

  private openFile(e: Event, path: string, name: string): void {
    e.stopPropagation();
    this.dispatchEvent(new CustomEvent("tavlo-open-file", { detail: { path, name, rel: name }, bubbles: true, composed: true }));
  }

  private showOverlay(e: Event, which: "images" | "click"): void {
    e.stopPropagation();
    this.natural = undefined;
    this.overlay = which;
  }

  render() {
    const it = this.item;
    if (!it) return nothing;
    const failed = it.status === "error" || it.status === "denied";
    const duration = failed || it.endedAt === undefined ? "" : toolDuration(it.endedAt - it.startedAt, this.scope);
    const subject = toolSubject(it.name, it.args);
    const counts = editLineCounts(it.name, it.args, it.output);
    const state = { running: "运行中", error: "失败", denied: "已拒绝", done: "" }[it.status];
    const clickView = it.status === "done" && !!this.ctxShot && isClickTool(it.name) && !!clickPoint(it.args);
    return html`<div class="line" @click=${() => (this.open = !this.open)}>
        <span class="label">${toolLabel(it.name, this.scope)}</span>
        ${duration ? html`<span class="dur">${duration}</span>` : nothing}
        ${subject ? this.subjectView(subject) : nothing}
        ${counts.added ? html`<span class="add">+${counts.added}</span>` : nothing}
        ${counts.removed ? html`<span class="del">-${counts.removed}</span>` : nothing}
        ${state ? html`<span class="state ${it.status}"> · ${this.t(state)}</span>` : nothing}
        <span class="grow"></span>
        ${it.images?.length ? html`<button class="link" @click=${(e: Event) => this.showOverlay(e, "images")}>${this.t("查看截图")}</button>` : nothing}
        ${clickView ? html`<button class="link" @click=${(e: Event) => this.showOverlay(e, "click")}>${this.t("查看")}</button>` : nothing}
        <span class="chev ${this.open ? "open" : ""}">›</span>
      </div>
      ${this.open ? html`<pre>${toolDetail(it.name, it.args)}</pre>` : nothing} ${this.overlayView(it)}`;
  }

  private subjectView(subject: { text: string; path?: string }) {
    if (subject.path && this.canOpenFiles()) {
      const path = subject.path;
      return html`<span class="subject file" title=${path} @click=${(e: Event) => this.openFile(e, path, subject.text)}>${subject.text}</span>`;
    }
    return html`<span class="subject" title=${subject.path ?? subject.text}>${subject.text}</span>`;
  }

  private overlayView(it: ToolItem) {
    if (!this.overlay) return nothing;
    const close = () => (this.overlay = "");
    if (this.overlay === "images") {
      return html`<dialog class="overlay" @click=${close} @close=${close}>
        ${(it.images ?? []).map((src) => html`<img src=${src} alt="" />`)}
        <span class="hint">${this.t("点击关闭")}</span>
      </dialog>`;
    }
    const p = clickPoint(it.args)!;
    const spot = this.natural ? clickSpot(p, shotOrigin(this.ctxMeta ?? ""), this.natural.w, this.natural.h) : undefined;
    const loaded = (e: Event) => {
      const img = e.target as HTMLImageElement;
      this.natural = { w: img.naturalWidth || 1, h: img.naturalHeight || 1 };
    };
    return html`<dialog class="overlay" @click=${close} @close=${close}>
      <div class="shot">
        <img src=${this.ctxShot!} alt="" @load=${loaded} />
        ${spot
          ? html`<span class="ring" style="left:${spot.left};top:${spot.top}"></span><span class="dot" style="left:${spot.left};top:${spot.top}"></span>`
          : nothing}
      </div>
      <span class="hint">${this.t("点击关闭")}</span>
    </dialog>`;
  }

  protected updated(): void {
    const d = this.renderRoot.querySelector("dialog.overlay") as HTMLDialogElement | null;
    if (d && !d.open) d.showModal();
  }
}

if (!customElements.get("tavlo-tool-card")) customElements.define("tavlo-tool-card", TavloToolCard);

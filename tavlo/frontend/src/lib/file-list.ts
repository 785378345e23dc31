// `tavlo-file-list`: the project's file tree, folders loaded through the desktop's `ListDir` when
// first opened. In the browser form every folder reads as failed (nothing comes back). Fires
// "tavlo-open-file" {path, name, rel} for a file row and "tavlo-close-files" for the header.

import { LitElement, html, css, nothing } from "lit";
import { t } from "./i18n";
import { relTime } from "./shell/relative-time";
import { panelHostStyles } from "./shared-styles";
import * as bridge from "../host/bridge";

interface Folder {
  open: boolean;
  loading: boolean;
  failed: boolean;
  entries: bridge.FileEntry[] | null;
}

// The path below root, or the name when the path is outside root.
export function relPath(root: string, path: string, name: string): string {
  const base = root.replace(/\/+$/, "");
  return base && path.startsWith(base + "/") ? path.slice(base.length + 1) : name;
}

export class TavloFileList extends LitElement {
  static properties = {
    root: { type: String },
    projName: { type: String },
    scope: { type: String },
    folders: { state: true },
  };

  static styles = [
    panelHostStyles,
    css`
    .head {
      display: flex;
      align-items: center;
      gap: 8px;
      padding: 8px 10px;
      border-bottom: 1px solid var(--tavlo-border, #2a2d36);
    }
    .back {
      font: inherit;
      color: var(--tavlo-accent-text, #7faeff);
      background: none;
      border: none;
      cursor: pointer;
      padding: 0;
    }
    .proj {
      font-weight: 600;
      overflow: hidden;
      text-overflow: ellipsis;
      white-space: nowrap;
    }
    .tree {
      flex: 1;
      overflow: auto;
      padding: 4px 0;
    }
    .row {
      display: flex;
      align-items: center;
      gap: 6px;
      height: 24px;
      padding-right: 10px;
      cursor: pointer;
      white-space: nowrap;
    }
    .row:hover {
      background: var(--tavlo-bg-hover, #262a33);
    }
    .caret {
      width: 10px;
      color: var(--tavlo-text-dim, #8b909c);
    }
    .name {
      flex: 1;
      overflow: hidden;
      text-overflow: ellipsis;
    }
    .time,
    .status {
      color: var(--tavlo-text-dim, #8b909c);
      font-size: var(--tavlo-font-size-xs, 11px);
    }
    .status {
      height: 22px;
      line-height: 22px;
    }
  `,
  ];

  root = "";
  projName = "";
  scope = "default";
  folders = new Map<string, Folder>();
  private loadedRoot = "";

  protected willUpdate(changed: Map<PropertyKey, unknown>): void {
    if (changed.has("root") && this.root && this.root !== this.loadedRoot) {
      this.loadedRoot = this.root;
      this.folders = new Map();
      void this.load(this.root);
    }
  }

  private setFolder(path: string, f: Folder): void {
    const next = new Map(this.folders);
    next.set(path, f);
    this.folders = next;
  }

  private async load(path: string): Promise<void> {
    const root = this.root;
    this.setFolder(path, { open: true, loading: true, failed: false, entries: null });
    const entries = await bridge.Desktop.ListDir(path);
    if (root !== this.root) return;
    const open = this.folders.get(path)?.open ?? true;
    this.setFolder(path, { open, loading: false, failed: !entries, entries: entries ?? [] });
  }

  private toggle(path: string): void {
    const f = this.folders.get(path);
    if (!f) {
      void this.load(path);
      return;
    }
    this.setFolder(path, { ...f, open: !f.open });
  }

  private openFile(folder: string, e: bridge.FileEntry): void {
    const path = folder.replace(/\/+$/, "") + "/" + e.name;
    const detail = { path, name: e.name, rel: relPath(this.root, path, e.name) };
    this.dispatchEvent(new CustomEvent("tavlo-open-file", { detail, bubbles: true, composed: true }));
  }

  render() {
    const s = this.scope || "default";
    return html`<div class="head">
        <button class="back" @click=${() => this.dispatchEvent(new CustomEvent("tavlo-close-files", { bubbles: true, composed: true }))}>
          ${t(s, "返回工作区")}
        </button>
        <span class="proj" title=${this.root}>${this.projName || t(s, "项目")}</span>
      </div>
      <div class="tree">${this.root ? this.folder(this.root, 0) : nothing}</div>`;
  }

  private status(text: string, depth: number) {
    return html`<div class="status" style="padding-left:${11 + 13 * depth}px">${text}</div>`;
  }

  private folder(path: string, depth: number): unknown {
    const s = this.scope || "default";
    const f = this.folders.get(path);
    if (!f || !f.open) return nothing;
    if (f.loading) return this.status(t(s, "读取中…"), depth);
    if (f.failed) return this.status(t(s, "读取目录失败"), depth);
    if (!f.entries?.length) return this.status(t(s, "空目录"), depth);
    const base = path.replace(/\/+$/, "");
    return f.entries.map((e) => {
      const pad = `padding-left:${7 + 13 * depth}px`;
      if (e.isDir) {
        const child = base + "/" + e.name;
        const open = !!this.folders.get(child)?.open;
        return html`<div class="row dir" style=${pad} @click=${() => this.toggle(child)}>
            <span class="caret">${open ? "▾" : "▸"}</span><span class="name">${e.name}</span>
          </div>
          ${this.folder(child, depth + 1)}`;
      }
      return html`<div class="row file" style=${pad} @click=${() => this.openFile(path, e)}>
        <span class="caret"></span><span class="name">${e.name}</span><span class="time">${e.modTime ? relTime(s, e.modTime) : ""}</span>
      </div>`;
    });
  }
}

if (!customElements.get("tavlo-file-list")) customElements.define("tavlo-file-list", TavloFileList);

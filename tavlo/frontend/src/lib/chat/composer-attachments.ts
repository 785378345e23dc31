// Attachments: the images a composer message carries, as data URLs. They come from the attach
// button's file chooser or from pasting into the field; each shows as a chip that removes it.
// Drawn by the composer into its shadow root (with its styles); on the page's event loop.
import { html, nothing, svg, type ReactiveControllerHost } from "lit";

const IMAGE_TYPES = "image/png,image/jpeg,image/gif,image/webp";

// What attachments need of the composer.
export interface AttachmentsHost extends ReactiveControllerHost {
  readonly renderRoot: HTMLElement | DocumentFragment;
  readonly running: boolean;
  tr(text: string): string;
}

function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

export class Attachments {
  private list: string[] = [];

  constructor(private readonly host: AttachmentsHost) {}

  get images(): string[] {
    return this.list;
  }

  set images(urls: string[]) {
    this.list = urls;
    this.host.requestUpdate();
  }

  // A paste into the field: its images are attached (and the paste taken), text pastes as usual.
  onPaste(e: ClipboardEvent): void {
    const files = [...(e.clipboardData?.items ?? [])].filter((i) => i.kind === "file" && i.type.startsWith("image/")).map((i) => i.getAsFile());
    const images = files.filter((f): f is File => !!f);
    if (images.length === 0) return;
    e.preventDefault();
    void this.add(images);
  }

  // The attach button and its hidden file chooser.
  renderButton() {
    return html`<button class="icon attach" title=${this.host.tr("添加附件(图片)")} ?disabled=${this.host.running} @click=${() => this.host.renderRoot.querySelector<HTMLInputElement>("input[type=file]")?.click()}>
        ${svg`<svg viewBox="0 0 20 20" width="16" height="16"><path d="M13.5 6.5 7.8 12.2a1.6 1.6 0 0 0 2.3 2.3l6-6a3.2 3.2 0 0 0-4.6-4.6l-6 6a4.8 4.8 0 0 0 6.8 6.8l5.2-5.2" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>`}
      </button>
      <input type="file" accept=${IMAGE_TYPES} multiple hidden @change=${this.chosen} />`;
  }

  renderChips() {
    if (!this.list.length) return nothing;
    return html`<div class="chips">
      ${this.list.map(
        (src, i) => html`<div class="chip">
          <img src=${src} alt="" />
          <button class="icon" title=${this.host.tr("移除")} @click=${() => (this.images = this.list.filter((_, j) => j !== i))}>×</button>
        </div>`,
      )}
    </div>`;
  }

  private async add(files: Blob[]): Promise<void> {
    const urls = await Promise.all(files.map((f) => readDataUrl(f).catch(() => "")));
    this.images = [...this.list, ...urls.filter(Boolean)];
  }

  private readonly chosen = (e: Event): void => {
    const input = e.target as HTMLInputElement;
    const files = [...(input.files ?? [])];
    input.value = "";
    void this.add(files);
  };
}

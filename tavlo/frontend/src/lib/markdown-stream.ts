// MarkdownStream: the markdown of a text that grows at its end (a streamed answer), rendered as a
// list of HTML pieces so that each new delta costs what it touches, not the whole answer. Every
// block rule of the renderer ends at a blank line outside a code fence, so the text is cut after
// such lines: the pieces before the last cut are rendered once and kept (the same strings on every
// call, which a template leaves in place), and only the open piece after it is rendered again.
// Rendering the pieces apart gives what renderMarkdown gives for the whole text. A text that is not
// the last one grown (edited, replaced by its final form) starts over. One per streamed text; on
// the page's event loop.
import { BLANK, FENCE_CLOSE, FENCE_OPEN, renderMarkdown, type RenderOptions } from "./markdown";

export class MarkdownStream {
  private text = "";
  private done: string[] = []; // the HTML of the closed pieces
  private cut = 0; // where the open piece starts
  private scan = 0; // the start of the first line not yet looked at
  private inFence = false;
  private whole = false; // a lone CR was seen: line ends the scan cannot follow, render whole

  constructor(private readonly options: RenderOptions = {}) {}

  // The HTML pieces of text, in order.
  render(text: string): string[] {
    if (!text.startsWith(this.text)) this.restart();
    this.text = text;
    if (this.whole || /\r(?!\n|$)/.test(text.slice(this.scan))) {
      this.whole = true;
      return [renderMarkdown(text, this.options)];
    }
    this.advance();
    const open = this.cut < text.length ? renderMarkdown(text.slice(this.cut), this.options) : "";
    return open ? [...this.done, open] : this.done;
  }

  private restart(): void {
    this.text = "";
    this.done = [];
    this.cut = 0;
    this.scan = 0;
    this.inFence = false;
    this.whole = false;
  }

  // Walks the complete lines after scan, closing a piece after each blank line outside a fence.
  private advance(): void {
    const text = this.text;
    for (;;) {
      const end = text.indexOf("\n", this.scan);
      if (end < 0) return; // the last line is still growing
      const line = text.slice(this.scan, end);
      this.scan = end + 1;
      if (this.inFence) {
        if (FENCE_CLOSE.test(line)) this.inFence = false;
      } else if (FENCE_OPEN.test(line)) {
        this.inFence = true;
      } else if (BLANK.test(line)) {
        if (this.scan - this.cut > line.length + 1) {
          const html = renderMarkdown(text.slice(this.cut, this.scan), this.options);
          if (html) this.done = [...this.done, html];
        }
        this.cut = this.scan;
      }
    }
  }
}

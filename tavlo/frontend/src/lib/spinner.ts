// The turning ring of ".spin": its shared style (the element gives its size and border) and what
// turns it, `turning()` on the element. It turns in eighths, one every STEP_MS, all rings together
// from one timer of the page. Not a CSS animation: while one runs, WebKit wakes the web process
// and the window for every frame of the display (60 a second, each with its own small rendering
// update) to show 10 steps; with two rings and a streamed answer that was half of what the
// desktop spent on the stream. Only whole steps: a window painting without a compositor draws
// the box around everything that changed in a frame, so a ring in the session list turning every
// frame would have the whole width between it and a streamed answer drawn again each time. On
// the page's event loop.
import { css, nothing } from "lit";
import { AsyncDirective, directive, PartType, type ElementPart, type PartInfo } from "lit/async-directive.js";

const STEP_MS = 100;
const STEPS = 8;

export const spinnerStyles = css`
  .spin {
    border-radius: 50%;
  }
`;

const rings = new Set<HTMLElement>();
let timer: ReturnType<typeof setInterval> | undefined;
let at = 0; // the step every ring shows

function show(ring: HTMLElement): void {
  ring.style.transform = `rotate(${at * (360 / STEPS)}deg)`;
}

function turnAll(): void {
  at = (at + 1) % STEPS;
  for (const ring of rings) show(ring);
}

function add(ring: HTMLElement): void {
  rings.add(ring);
  show(ring);
  timer ??= setInterval(turnAll, STEP_MS);
}

function remove(ring: HTMLElement): void {
  rings.delete(ring);
  if (rings.size || timer === undefined) return;
  clearInterval(timer);
  timer = undefined;
}

class Turning extends AsyncDirective {
  private ring?: HTMLElement;

  constructor(part: PartInfo) {
    super(part);
    if (part.type !== PartType.ELEMENT) throw new Error("turning() belongs on an element");
  }

  render(): unknown {
    return nothing;
  }

  update(part: ElementPart): unknown {
    const ring = part.element as HTMLElement;
    if (ring !== this.ring) {
      if (this.ring) remove(this.ring);
      this.ring = ring;
      if (this.isConnected) add(ring);
    }
    return nothing;
  }

  protected disconnected(): void {
    if (this.ring) remove(this.ring);
  }

  protected reconnected(): void {
    if (this.ring) add(this.ring);
  }
}

// Turns the ring it is bound to while its part of the page is drawn.
export const turning = directive(Turning);

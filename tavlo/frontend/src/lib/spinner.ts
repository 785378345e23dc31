// The turning ring of ".spin": its shared style (the element gives its size and border) and what
// turns it, `turning()` on the element. It turns in eighths, one every STEP_MS, all rings together
// from one timer of the page. Not a CSS animation: while one runs, WebKit wakes the web process
// and the window for every frame of the display (60 a second, each with its own small rendering
// update) to show 10 steps; with two rings and a streamed answer that was half of what the
// desktop spent on the stream. Only whole steps: a window painting without a compositor draws
// the box around everything that changed in a frame, so a ring in the session list turning every
// frame would have the whole width between it and a streamed answer drawn again each time.
// While a part of the page draws anyway at a steady pace (a streamed answer), the rings in it turn
// in its drawings and the others hold still: a step of their own would be a drawing of its own,
// or widen the answer's drawing to the session list, several times a second. On the page's event
// loop.
import { css, nothing } from "lit";
import { AsyncDirective, directive, PartType, type ElementPart, type PartInfo } from "lit/async-directive.js";

const STEP_MS = 100;
const STEPS = 8;
// How long after a drawing that turned its own rings the others hold still: longer than the pace
// of a streamed answer's drawings, so they turn again only once the answer pauses.
const HELD_MS = 400;

export const spinnerStyles = css`
  .spin {
    border-radius: 50%;
  }
`;

// Each ring and the step it shows; the step follows the clock, so rings that turn in drawings
// of their own part turn as fast as the others.
const rings = new Map<HTMLElement, number>();
let timer: ReturnType<typeof setInterval> | undefined;
let origin = 0; // when the timer started: its ticks fall half a step before a step changes
let heldUntil = Number.NEGATIVE_INFINITY;

function show(ring: HTMLElement): void {
  const at = Math.floor((performance.now() - origin + STEP_MS / 2) / STEP_MS) % STEPS;
  if (rings.get(ring) === at) return;
  rings.set(ring, at);
  ring.style.transform = `rotate(${at * (360 / STEPS)}deg)`;
}

function turnAll(): void {
  if (performance.now() < heldUntil) return;
  for (const ring of rings.keys()) show(ring);
}

function add(ring: HTMLElement): void {
  if (timer === undefined) {
    origin = performance.now();
    timer = setInterval(turnAll, STEP_MS);
  }
  rings.set(ring, -1);
  show(ring);
}

// A drawing of root (a shadow root, or an element) that comes anyway: the rings in it turn in it,
// and, when it holds any, the others hold still until such drawings stop for HELD_MS.
export function turnWithDrawing(root: Node): void {
  let own = false;
  for (const ring of rings.keys()) {
    if (!root.contains(ring)) continue;
    own = true;
    show(ring);
  }
  if (own) heldUntil = performance.now() + HELD_MS;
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

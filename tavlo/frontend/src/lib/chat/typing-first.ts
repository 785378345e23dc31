// Typing first: drawings of a streamed answer wait while the user types, and come at a steady,
// modest pace. A window that paints without a compositor repaints the whole chat list for each
// streamed frame that scrolls it (tens of milliseconds), and the window hands the page its next
// key only once the last one was handled: a burst of keys would crawl at one per streamed frame.
// So a drawing waits until the typing pauses for QUIET_MS, and never longer than MAX_WAIT_MS, so
// the answer still moves while one types on. The pieces of a fast stream are drawn at most every
// FRAME_GAP_MS: each drawing costs the page and the window far more than the piece it shows, so
// pieces that arrive meanwhile are drawn together. Other changes (another session shown, a turn
// that starts or ends) are drawn in the next frame. On the page's event loop.

const QUIET_MS = 120;
export const MAX_WAIT_MS = 500;
// Four drawings a second keep a streamed answer moving while the page and the window together stay
// under a fifth of a core; at 150 ms the repaints alone took over a quarter.
export const FRAME_GAP_MS = 250;

let lastInput = Number.NEGATIVE_INFINITY;
let listening = false;

function listen(): void {
  if (listening) return;
  listening = true;
  // Text typed into any field of the page, shadow roots included (input events are composed).
  document.addEventListener("input", () => (lastInput = performance.now()), { capture: true, passive: true });
}

// One element's next drawing: however many changes ask for it, one call of draw in an animation
// frame once the typing leaves room for it.
export class TypingFirstFrame {
  private timer?: ReturnType<typeof setTimeout>;
  private frame = false;
  private since = 0; // when the first change still to draw came
  private drawnAt = Number.NEGATIVE_INFINITY;
  private paced = true; // only streamed pieces wait for FRAME_GAP_MS

  constructor(private readonly draw: () => void) {
    listen();
  }

  // A change to draw: a streamed piece (paced) or any other (drawn without the pace).
  request(paced: boolean): void {
    if (this.frame) return;
    const urgent = !paced && this.paced;
    if (!paced) this.paced = false;
    if (this.timer === undefined) this.since = performance.now();
    else if (urgent) clearTimeout(this.timer);
    else return;
    this.schedule();
  }

  private schedule(): void {
    this.timer = undefined;
    const typed = Math.min(lastInput + QUIET_MS, this.since + MAX_WAIT_MS);
    const due = this.paced ? Math.max(this.drawnAt + FRAME_GAP_MS, typed) : typed;
    const wait = due - performance.now();
    if (wait > 0) {
      this.timer = setTimeout(() => this.schedule(), wait);
      return;
    }
    this.frame = true;
    requestAnimationFrame(() => {
      this.frame = false;
      this.paced = true;
      this.drawnAt = performance.now();
      this.draw();
    });
  }
}

// Typing first: drawings of a streamed answer wait while the user types. A window that paints
// without a compositor repaints the whole chat list for each streamed frame that scrolls it (tens
// of milliseconds), and the window hands the page its next key only once the last one was
// handled: a burst of keys would crawl at one per streamed frame. So a drawing waits until the
// typing pauses for QUIET_MS, and never longer than MAX_WAIT_MS, so the answer still moves while
// one types on. On the page's event loop.

const QUIET_MS = 120;
const MAX_WAIT_MS = 250;

let lastInput = Number.NEGATIVE_INFINITY;
let listening = false;

function listen(): void {
  if (listening) return;
  listening = true;
  // Text typed into any field of the page, shadow roots included (input events are composed).
  document.addEventListener("input", () => (lastInput = performance.now()), { capture: true, passive: true });
}

// Runs draw in an animation frame once the user's typing leaves room for it.
export function frameAfterTyping(draw: () => void, since = performance.now()): void {
  listen();
  const wait = Math.min(lastInput + QUIET_MS, since + MAX_WAIT_MS) - performance.now();
  if (wait <= 0) requestAnimationFrame(draw);
  else setTimeout(() => frameAfterTyping(draw, since), wait);
}

// ListWindow: which items of the shown session the chat view keeps in the page. A long session
// keeps only its end there: TAIL_ITEMS items when it is shown, earlier ones as the user scrolls up
// to them (the view staying where it is) or jumps to one, and its end alone again once the view
// follows it. Items out of the page cost no nodes, style, layout or memory of the page: a session
// of 300 answered messages drawn whole held about 60,000 nodes, which every drawing of a streamed
// answer and every idle wake-up paid for. A Lit ReactiveController of the chat view; on the page's
// event loop.
import type { ReactiveController, ReactiveControllerHost } from "lit";

export const TAIL_ITEMS = 40;
// How near the top of the list earlier items come in.
const LOAD_AT_PX = 400;
// Frames after earlier items came in during which the item the user saw stays where it was: the
// items' own elements draw themselves, and items out of view get their real height, after the
// drawing that brought them in.
const PIN_FRAMES = 3;

export class ListWindow implements ReactiveController {
  private start = -1; // the first item drawn; -1: the end of the items when they come
  // The item at the top of the view when earlier items were asked for, and where it was.
  private pin?: { el: Element; top: number; set?: number };
  private following = true;

  constructor(
    private readonly host: ReactiveControllerHost,
    private readonly list: () => HTMLElement | null,
  ) {
    host.addController(this);
  }

  // Another session is shown: from its end.
  reset(): void {
    this.start = -1;
    this.pin = undefined;
    this.following = true;
  }

  // The first of n items to draw. following: whether the view follows the end; when it comes back
  // to it, the earlier items leave the page again, and while it follows, the items that come push
  // the earliest out once TAIL_ITEMS more than the tail are drawn (not at every item: earlier ones
  // come in again when the tail is too short to scroll). Without that a session whose messages were
  // sent and answered while it was shown kept every one of them in the page.
  first(n: number, following: boolean): number {
    // Nothing yet (the history is being read): the window is placed when the items come.
    if (n === 0) return 0;
    const tail = Math.max(0, n - TAIL_ITEMS);
    if (this.start < 0 || this.start > n) this.start = tail;
    else if (following && (!this.following || this.start < tail - TAIL_ITEMS)) this.start = Math.max(this.start, tail);
    this.following = following;
    return this.start;
  }

  // The item at index is drawn from the next drawing on (a jump to it), with earlier items above
  // it: the smooth scroll up to it then ends far from where earlier ones come in, which would
  // move the view and cut the scroll short.
  reveal(index: number): void {
    if (index < 0 || index >= this.start) return;
    this.start = Math.max(0, index - TAIL_ITEMS);
    this.host.requestUpdate();
  }

  // Near the top: earlier items come in above what is shown.
  onScroll(): void {
    const l = this.list();
    if (l && l.scrollTop <= LOAD_AT_PX) this.earlier(l);
  }

  private earlier(l: HTMLElement): void {
    if (this.start <= 0 || this.pin) return;
    const el = this.topItem(l);
    if (!el) return;
    this.pin = { el, top: this.viewTop(el, l) };
    this.start = Math.max(0, this.start - TAIL_ITEMS);
    this.host.requestUpdate();
  }

  hostUpdated(): void {
    const l = this.list();
    if (!l) return;
    if (this.pin) this.hold(l, PIN_FRAMES);
    // Too little to scroll: the earlier items come in without a scroll.
    else if (l.scrollHeight <= l.clientHeight + LOAD_AT_PX) this.earlier(l);
  }

  // Puts the pinned item back where it was, now and over the next frames, unless something else
  // (the user) moved the view meanwhile.
  private hold(l: HTMLElement, frames: number): void {
    const pin = this.pin;
    if (!pin) return;
    if (pin.el.isConnected && (pin.set === undefined || l.scrollTop === pin.set)) {
      l.scrollTop += this.viewTop(pin.el, l) - pin.top;
      pin.set = l.scrollTop;
    }
    if (frames <= 0 || !pin.el.isConnected) {
      this.pin = undefined;
      return;
    }
    requestAnimationFrame(() => {
      if (this.pin === pin) this.hold(l, frames - 1);
    });
  }

  // The first drawn item not wholly above the view.
  private topItem(l: HTMLElement): Element | undefined {
    const top = l.getBoundingClientRect().top;
    for (const el of l.querySelector(".content")?.children ?? []) if (el.getBoundingClientRect().bottom > top) return el;
    return undefined;
  }

  private viewTop(el: Element, l: HTMLElement): number {
    return el.getBoundingClientRect().top - l.getBoundingClientRect().top;
  }
}

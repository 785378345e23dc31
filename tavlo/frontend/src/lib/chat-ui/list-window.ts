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

export class ListWindow implements ReactiveController {
  private start = -1; // the first item drawn; -1: the end of the items when they come
  private anchor?: number; // the view's distance from the list's bottom, kept across a drawing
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
    this.anchor = undefined;
    this.following = true;
  }

  // The first of n items to draw. following: whether the view follows the end; when it comes back
  // to it, the earlier items leave the page again.
  first(n: number, following: boolean): number {
    // Nothing yet (the history is being read): the window is placed when the items come.
    if (n === 0) return 0;
    const tail = Math.max(0, n - TAIL_ITEMS);
    if (this.start < 0 || this.start > n) this.start = tail;
    else if (following && !this.following) this.start = Math.max(this.start, tail);
    this.following = following;
    return this.start;
  }

  // The item at index is drawn from the next drawing on (a jump to it).
  reveal(index: number): void {
    if (index < 0 || index >= this.start) return;
    this.start = index;
    this.host.requestUpdate();
  }

  // Near the top: earlier items come in above what is shown.
  onScroll(): void {
    const l = this.list();
    if (l && l.scrollTop <= LOAD_AT_PX) this.earlier(l);
  }

  private earlier(l: HTMLElement): void {
    if (this.start <= 0 || this.anchor !== undefined) return;
    this.anchor = l.scrollHeight - l.scrollTop;
    this.start = Math.max(0, this.start - TAIL_ITEMS);
    this.host.requestUpdate();
  }

  hostUpdated(): void {
    const l = this.list();
    if (!l) return;
    if (this.anchor !== undefined) {
      l.scrollTop = l.scrollHeight - this.anchor;
      this.anchor = undefined;
    }
    // Too little to scroll: the earlier items come in without a scroll.
    if (l.scrollHeight <= l.clientHeight + LOAD_AT_PX) this.earlier(l);
  }
}

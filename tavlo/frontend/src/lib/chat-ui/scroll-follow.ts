// ScrollFollow: how the chat view's list follows the conversation. While it sticks to the bottom,
// new content scrolls the list down (once per frame at most); the user leaves the bottom only by
// moving the view up, and comes back by reaching it again. It also watches the list's width (the
// narrow column). A Lit ReactiveController of the chat view; on the page's event loop.
import type { ReactiveController, ReactiveControllerHost } from "lit";

export const STICK_AT = 60;
export const NARROW_AT = 560;

export class ScrollFollow implements ReactiveController {
  private stickOn = true;
  private narrowOn = false;
  private resize?: ResizeObserver;
  private observed?: Element;
  private queued = false;
  private lastTop = 0;

  constructor(
    private readonly host: ReactiveControllerHost,
    private readonly list: () => HTMLElement | null,
  ) {
    host.addController(this);
  }

  // Whether the list follows new content.
  get stick(): boolean {
    return this.stickOn;
  }

  set stick(on: boolean) {
    if (on === this.stickOn) return;
    this.stickOn = on;
    this.host.requestUpdate();
  }

  // Whether the list is narrower than NARROW_AT.
  get narrow(): boolean {
    return this.narrowOn;
  }

  hostConnected(): void {
    this.resize = new ResizeObserver((entries) => this.resized(entries));
  }

  hostDisconnected(): void {
    this.resize?.disconnect();
    this.resize = undefined;
    this.observed = undefined;
  }

  // Another session is shown: follow it from its bottom.
  reset(): void {
    this.stick = true;
    this.lastTop = 0; // the other session's content may clamp the view: not the user's move
  }

  // After each drawing: watch the list (a new one after a re-render) and follow.
  hostUpdated(): void {
    const l = this.list();
    if (l && l !== this.observed) {
      this.resize?.disconnect();
      this.observed = l;
      this.resize?.observe(l);
      const content = l.querySelector(".content");
      if (content) this.resize?.observe(content);
    }
    if (this.stickOn) this.follow();
  }

  scrollToBottom(): void {
    const l = this.list();
    if (l) l.scrollTop = l.scrollHeight;
  }

  // The "back to the bottom" button.
  toBottom(): void {
    this.stick = true;
    this.scrollToBottom();
  }

  // Shows an element of the list at its top; the list stops following.
  jumpTo(el: Element): void {
    this.stick = false;
    el.scrollIntoView({ behavior: "smooth", block: "start" });
  }

  // Following the stream: once per frame at most, where the layout is made anyway.
  private follow(): void {
    if (this.queued) return;
    this.queued = true;
    requestAnimationFrame(() => {
      this.queued = false;
      if (this.stickOn) this.scrollToBottom();
    });
  }

  private resized(entries: ResizeObserverEntry[]): void {
    for (const e of entries) {
      if (e.target === this.list()) {
        const w = e.contentRect.width;
        const narrow = w > 0 && w < NARROW_AT;
        if (narrow !== this.narrowOn) {
          this.narrowOn = narrow;
          this.host.requestUpdate();
        }
      }
    }
    if (this.stickOn) this.follow();
  }

  // Only the user moves the view up: following scrolls down, and content that grows or a list
  // that shrinks moves nothing. So a scroll event that arrives after more content came (the
  // view's own follow, read a frame late) no longer counts as the user leaving the bottom.
  onScroll(): void {
    const l = this.list();
    if (!l) return;
    const top = l.scrollTop;
    const up = top < this.lastTop;
    this.lastTop = top;
    const atBottom = l.scrollHeight - top - l.clientHeight < STICK_AT;
    if (atBottom) this.stick = true;
    else if (up) this.stick = false;
  }
}

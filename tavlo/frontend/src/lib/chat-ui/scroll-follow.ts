// ScrollFollow: how the chat view's list follows the conversation. While it sticks to the bottom,
// new content scrolls the list down in the frame that draws it; the user leaves the bottom only by
// moving the view up, and comes back by reaching it again. The user's own scrolling (wheel, keys,
// the scroll bar, touch) stops following as it starts, before any scroll event: a scroll event
// alone cannot tell a small move up from following, which a fast stream repeats every frame. It
// also watches the list's width (the narrow column). A Lit ReactiveController of the chat view;
// on the page's event loop.
import type { ReactiveController, ReactiveControllerHost } from "lit";
import { Subscriptions } from "../subscriptions";

export const STICK_AT = 60;
export const NARROW_AT = 560;
// What one arrow key scrolls, and the share of the view one page key scrolls (the browsers' own).
const ARROW_PX = 40;
const PAGE_SHARE = 0.875;

export class ScrollFollow implements ReactiveController {
  private stickOn = true;
  private narrowOn = false;
  private resize?: ResizeObserver;
  private observed?: Element;
  private lastTop = 0;
  private lastHeight = 0; // the content's height when lastTop was taken
  private held = false; // the scroll bar is pressed
  private touchY = 0;
  private pressedIn = false; // the last press on the page was in the list

  constructor(
    private readonly host: ReactiveControllerHost,
    private readonly list: () => HTMLElement | null,
  ) {
    host.addController(this);
    const subscriptions = new Subscriptions(host);
    subscriptions.listen(document, "keydown", (e) => this.onKey(e as KeyboardEvent));
    subscriptions.listen(document, "pointerdown", (e) => (this.pressedIn = this.inList(e)), true);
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
    this.lastHeight = 0;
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
    // In the drawing's own frame: the view moves with the content it shows, and the layout read
    // here is the one the frame paints.
    if (this.stickOn) this.scrollToBottom();
  }

  // The view's own scrolling: the next scroll event compares the user's moves with where this left
  // the view (the event may come a frame later, holding a move of the user's too).
  scrollToBottom(): void {
    const l = this.list();
    if (!l) return;
    l.scrollTop = l.scrollHeight;
    this.lastTop = l.scrollTop;
    this.lastHeight = l.scrollHeight;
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
    // After the frame's layout, before its paint: content that grew (a card drawn by its own
    // element, an image) is followed in the same frame.
    if (this.stickOn) this.scrollToBottom();
  }

  // A move up away from the bottom stops following; a move down to the bottom (the user's, as
  // following does not run then) starts it again; a move up that stays near the bottom changes
  // nothing (the gestures below have stopped following already when the user made it). Following scrolls down, and content that grows
  // moves nothing, so a scroll event read a frame late never counts as the user leaving; a list
  // that shrinks under a view at the bottom moves it up, but keeps it at the bottom.
  onScroll(): void {
    const l = this.list();
    if (!l) return;
    const top = l.scrollTop;
    const moved = top - this.lastTop;
    const grew = l.scrollHeight - this.lastHeight;
    this.lastTop = top;
    this.lastHeight = l.scrollHeight;
    const atBottom = l.scrollHeight - top - l.clientHeight < STICK_AT;
    if (moved < 0 && !atBottom) this.stick = false;
    // A move down by no more than what came in above is the browser keeping what the view showed.
    else if (moved > Math.max(0, grew) && atBottom && !this.held) this.stick = true;
  }

  // The user's scrolling gestures on the list, to bind on it (passive: they never delay the
  // scroll itself); keys are watched on the whole document. A gesture up stops following at
  // once, however small the step.
  readonly gestures = {
    wheel: { passive: true, handleEvent: (e: WheelEvent) => e.deltaY < 0 && this.userUp() },
    pointerdown: { handleEvent: (e: PointerEvent) => this.onPointerDown(e) },
    touchstart: { passive: true, handleEvent: (e: TouchEvent) => (this.touchY = e.touches[0]?.clientY ?? 0) },
    touchmove: { passive: true, handleEvent: (e: TouchEvent) => this.onTouchMove(e) },
  };

  private userUp(): void {
    const l = this.list();
    if (l && l.scrollTop > 0) this.stick = false;
  }

  private inList(e: Event): boolean {
    const l = this.list();
    return !!l && e.composedPath().includes(l);
  }

  // Keys scroll the list when it holds the focus or when nothing does (the page's body then
  // scrolls where the user last clicked); keys in a text field move its caret instead. After a
  // press in the list the list scrolls itself: the browser would scroll from the node pressed,
  // and the streaming answer redraws its open end with every piece, so that node may be gone
  // (an answer without blank lines is one such end) and the key would move nothing.
  private onKey(e: KeyboardEvent): void {
    const l = this.list();
    const path = e.composedPath();
    const target = path[0];
    if (!l || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
    if (target instanceof HTMLElement && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName))) return;
    const unfocused = target === document.body || target === document.documentElement;
    const inList = path.includes(l);
    if (!inList && !unfocused) return;
    const step = this.keyStep(e, l);
    if (step === undefined) return;
    if (step < 0) this.userUp();
    // A control in the list (a button, a link) keeps its own keys.
    const control = inList && target !== l && target instanceof HTMLElement && target.tabIndex >= 0;
    if ((inList || this.pressedIn) && !control) {
      e.preventDefault();
      l.scrollBy({ top: step, behavior: "instant" });
    }
  }

  // How far a scrolling key moves the list (negative: up); undefined for other keys.
  private keyStep(e: KeyboardEvent, l: HTMLElement): number | undefined {
    const page = Math.max(1, Math.floor(l.clientHeight * PAGE_SHARE));
    switch (e.key) {
      case "ArrowUp":
        return -ARROW_PX;
      case "ArrowDown":
        return ARROW_PX;
      case "PageUp":
        return -page;
      case "PageDown":
        return page;
      case "Home":
        return -l.scrollHeight;
      case "End":
        return l.scrollHeight;
      case " ":
        return e.shiftKey ? -page : page;
      default:
        return undefined;
    }
  }

  // A press on the scroll bar holds the view where the user drags it until the release, which
  // follows again when it leaves the view at the bottom.
  private onPointerDown(e: PointerEvent): void {
    const l = this.list();
    if (!l || e.target !== l || e.offsetX < l.clientWidth) return;
    this.held = true;
    this.stick = false;
    const release = () => {
      window.removeEventListener("pointerup", release, true);
      window.removeEventListener("pointercancel", release, true);
      this.held = false;
      const now = this.list();
      if (now && now.scrollHeight - now.scrollTop - now.clientHeight < STICK_AT) this.stick = true;
    };
    window.addEventListener("pointerup", release, true);
    window.addEventListener("pointercancel", release, true);
  }

  // A finger moving down scrolls the view up.
  private onTouchMove(e: TouchEvent): void {
    const y = e.touches[0]?.clientY ?? 0;
    if (y > this.touchY) this.userUp();
    this.touchY = y;
  }
}

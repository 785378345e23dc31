// Subscriptions: how an element listens to stores and page-wide events. The sources are named once,
// when the element is made; each is taken when the element connects and released when it
// disconnects (a Lit ReactiveController), so nothing listens for an element that left the page.
// A source named without a listener re-renders the element on every change. On the page's event
// loop.
//
//   private readonly subs = new Subscriptions(this)
//     .on(settings)                                          // re-render on every change
//     .on(subscribeHostSettings, (scope, key) => { ... })    // a listener of its own
//     .listen(document, "keydown", this.onKey);              // a DOM event
import type { ReactiveController, ReactiveControllerHost } from "lit";

// Starts calling the listener on every change and answers the function that stops it.
export type Subscribe<A extends unknown[]> = (listener: (...args: A) => void) => () => void;

// A store: an object whose subscribe method does the same.
export interface Subscribable<A extends unknown[]> {
  subscribe(listener: (...args: A) => void): () => void;
}

export class Subscriptions implements ReactiveController {
  private readonly sources: Array<() => () => void> = [];
  private offs: Array<() => void> = [];

  constructor(private readonly host: ReactiveControllerHost) {
    host.addController(this);
  }

  // Listens to a store, or to a subscribe function, while the host is connected.
  on<A extends unknown[]>(source: Subscribable<A> | Subscribe<A>, listener?: (...args: A) => void): this {
    const fn = listener ?? (() => this.host.requestUpdate());
    this.sources.push(typeof source === "function" ? () => source(fn) : () => source.subscribe(fn));
    return this;
  }

  // Listens to a DOM event of the target while the host is connected.
  listen(target: EventTarget, type: string, listener: (e: Event) => void, options?: boolean | AddEventListenerOptions): this {
    const capture = typeof options === "boolean" ? options : !!options?.capture;
    return this.on(() => {
      target.addEventListener(type, listener, options);
      return () => target.removeEventListener(type, listener, capture);
    });
  }

  hostConnected(): void {
    this.offs = this.sources.map((take) => take());
  }

  hostDisconnected(): void {
    for (const off of this.offs.splice(0)) off();
  }
}

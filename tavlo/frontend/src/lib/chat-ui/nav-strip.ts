// NavStrip: the chat view's navigation strip, a tick per user message at the list's right edge.
// A tick's tooltip is the message and the start of its answer; the ticks near the pointer widen;
// a click shows that message at the top of the list. Drawn by the chat view into its shadow root
// (with its styles); on the page's event loop.
import { html, nothing, type ReactiveControllerHost } from "lit";
import { guard } from "lit/directives/guard.js";
import type { ChatItem } from "../chat/items";
import { cut } from "../chat/tool-text";
import { tickGap, tickOffsets, tickWidth } from "../chat/view-text";

// One tick: its user item, what its tooltip was made from, and the tooltip.
interface Tick {
  id: string;
  text: string;
  answer: string;
  tip: string;
}

export class NavStrip {
  private hoverTick = -1;
  // The ticks in the order of their messages, kept from one drawing to the next: a drawing (one
  // per piece of a streamed answer) makes a tick's tooltip again only when its message or the
  // start of its answer changed, and the strip's elements are drawn again only when a tick came,
  // went or changed its tooltip, or on a hover. The strip holds a tick for every message of the
  // session, so what each drawing costs must not grow with the session.
  private ticks: Tick[] = [];
  private ticksRev = 0;

  constructor(
    private readonly host: ReactiveControllerHost,
    private readonly jump: (id: string) => void,
  ) {}

  // Another session is shown.
  reset(): void {
    this.ticks = [];
    this.ticksRev++;
  }

  private hover(tick: number): void {
    if (tick === this.hoverTick) return;
    this.hoverTick = tick;
    this.host.requestUpdate();
  }

  // Brings the ticks up to the items; raises ticksRev when one came, went or changed its tooltip.
  private read(items: ChatItem[]): void {
    let k = 0;
    let changed = false;
    for (let i = 0; i < items.length; i++) {
      const it = items[i];
      if (it.kind !== "user") continue;
      let answer = "";
      for (let j = i + 1; j < items.length && items[j].kind !== "user"; j++) {
        const a = items[j];
        if (a.kind === "assistant" && /\S/.test(a.text)) {
          answer = a.text;
          break;
        }
      }
      const had = this.ticks[k];
      if (!had || had.id !== it.id || had.text !== it.text || had.answer !== answer) {
        const tip = cut(it.text, 140) + (answer ? "\n" + cut(answer.slice(0, 2000), 180) : "");
        if (!had || had.id !== it.id || had.tip !== tip) changed = true;
        this.ticks[k] = { id: it.id, text: it.text, answer, tip };
      }
      k++;
    }
    if (this.ticks.length !== k) {
      this.ticks.length = k;
      changed = true;
    }
    if (changed) this.ticksRev++;
  }

  render(items: ChatItem[]) {
    this.read(items);
    const ticks = this.ticks;
    if (ticks.length === 0) return nothing;
    return guard([this.ticksRev, this.hoverTick], () => {
      const n = ticks.length;
      const gap = tickGap(n);
      const move = (e: PointerEvent) => {
        const strip = e.currentTarget as HTMLElement;
        const rect = strip.getBoundingClientRect();
        const y = e.clientY - rect.top - rect.height / 2;
        const offsets = tickOffsets(n);
        let best = 0;
        offsets.forEach((o, i) => {
          if (Math.abs(o - y) < Math.abs(offsets[best] - y)) best = i;
        });
        this.hover(best);
      };
      // The ticks hang from a box at the first one's place (tickOffsets): a new message moves the
      // box, not each tick, whose place in it stays while the gap does.
      return html`<div class="strip" @pointermove=${move} @pointerleave=${() => this.hover(-1)}>
        <div class="ticks" style="top:calc(50% - ${((n - 1) / 2) * gap}px)">
          ${ticks.map((u, i) => {
            const d = this.hoverTick < 0 ? undefined : Math.abs(i - this.hoverTick);
            return html`<div
              class="tick ${d === 0 ? "near" : ""}"
              title=${u.tip}
              style="top:${i * gap}px;width:${tickWidth(d)}px"
              @click=${() => this.jump(u.id)}
            ></div>`;
          })}
        </div>
      </div>`;
    });
  }
}

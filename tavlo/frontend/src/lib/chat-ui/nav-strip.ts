// NavStrip: the chat view's navigation strip, a tick per user message at the list's right edge.
// A tick's tooltip is the message and the start of its answer; the ticks near the pointer widen;
// a click shows that message at the top of the list. Drawn by the chat view into its shadow root
// (with its styles); on the page's event loop.
import { html, nothing, type ReactiveControllerHost } from "lit";
import { guard } from "lit/directives/guard.js";
import type { ChatItem } from "../chat/items";
import { cut } from "../chat/tool-text";
import { tickOffsets, tickWidth } from "../chat/view-text";

export class NavStrip {
  private hoverTick = -1;
  // Tooltips by user item: what they were made from and the text.
  private tips = new Map<string, { from: string; tip: string }>();
  // Raised when a tooltip's text changes: the ticks are drawn again only then (a streamed answer
  // changes the last one's only while its start is short), for a new message, or on a hover.
  private tipsRev = 0;

  constructor(
    private readonly host: ReactiveControllerHost,
    private readonly jump: (id: string) => void,
  ) {}

  // Another session is shown.
  reset(): void {
    this.tips.clear();
    this.tipsRev++;
  }

  private hover(tick: number): void {
    if (tick === this.hoverTick) return;
    this.hoverTick = tick;
    this.host.requestUpdate();
  }

  render(items: ChatItem[]) {
    const users: Array<{ index: number; id: string; tip: string }> = [];
    items.forEach((it, i) => {
      if (it.kind !== "user") return;
      let answer = "";
      for (let j = i + 1; j < items.length && items[j].kind !== "user"; j++) {
        const a = items[j];
        if (a.kind === "assistant" && a.text.trim()) {
          answer = a.text;
          break;
        }
      }
      const from = `${it.text.length}|${answer.length}|${answer.slice(-16)}`;
      let memo = this.tips.get(it.id);
      if (!memo || memo.from !== from) {
        const tip = cut(it.text, 140) + (answer ? "\n" + cut(answer.slice(0, 2000), 180) : "");
        if (tip !== memo?.tip) this.tipsRev++;
        memo = { from, tip };
        this.tips.set(it.id, memo);
      }
      users.push({ index: i, id: it.id, tip: memo.tip });
    });
    if (users.length === 0) return nothing;
    const offsets = tickOffsets(users.length);
    const move = (e: PointerEvent) => {
      const strip = e.currentTarget as HTMLElement;
      const rect = strip.getBoundingClientRect();
      const y = e.clientY - rect.top - rect.height / 2;
      let best = 0;
      offsets.forEach((o, i) => {
        if (Math.abs(o - y) < Math.abs(offsets[best] - y)) best = i;
      });
      this.hover(best);
    };
    return guard([this.tipsRev, users.map((u) => u.id).join("\n"), this.hoverTick], () => html`<div class="strip" @pointermove=${move} @pointerleave=${() => this.hover(-1)}>
      ${users.map((u, i) => {
        const d = this.hoverTick < 0 ? undefined : Math.abs(i - this.hoverTick);
        return html`<div
          class="tick ${d === 0 ? "near" : ""}"
          title=${u.tip}
          style="top:calc(50% + ${offsets[i]}px);width:${tickWidth(d)}px"
          @click=${() => this.jump(u.id)}
        ></div>`;
      })}
    </div>`);
  }
}

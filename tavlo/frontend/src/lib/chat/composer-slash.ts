// SlashCompletion: the composer's pop-up of slash commands while the field holds "/" and a word.
// The arrows move the selection, Tab or a click completes it, Enter completes it unless it is
// what was typed, Escape (or a press outside) dismisses the pop-up until the text changes. Drawn
// by the composer into its shadow root (with its styles); on the page's event loop.
import { html, nothing, type ReactiveControllerHost } from "lit";
import { completion, slashEnter, slashMatches, type SlashCommand } from "./composer-logic";

// What completion needs of the composer.
export interface SlashHost extends ReactiveControllerHost {
  // The field's text (setting it draws the field anew).
  text: string;
  readonly field: HTMLTextAreaElement | null;
  tr(text: string): string;
}

export class SlashCompletion {
  private idx = 0;
  private dismissed = false;

  constructor(private readonly host: SlashHost) {}

  // The commands offered for the field's text, none once dismissed.
  get list(): SlashCommand[] {
    return this.dismissed ? [] : slashMatches(this.host.text);
  }

  get open(): boolean {
    return this.list.length > 0;
  }

  // The text changed: the selection starts at the top, and a dismissed pop-up may come back.
  reset(): void {
    this.set(() => {
      this.idx = 0;
      this.dismissed = false;
    });
  }

  dismiss(): void {
    this.set(() => (this.dismissed = true));
  }

  // A key of the field while the pop-up is open; true when it was taken.
  key(e: KeyboardEvent, composing: boolean): boolean {
    const list = this.list;
    if (list.length === 0) return false;
    const sel = list[Math.min(this.idx, list.length - 1)];
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const i = Math.min(this.idx, list.length - 1);
      this.set(() => (this.idx = (i + (e.key === "ArrowDown" ? 1 : list.length - 1)) % list.length));
      return true;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      this.dismiss();
      return true;
    }
    if (e.key === "Tab") {
      e.preventDefault();
      this.complete(sel);
      return true;
    }
    if (e.key === "Enter" && !e.shiftKey && !composing && slashEnter(this.host.text, sel) === "complete") {
      e.preventDefault();
      this.complete(sel);
      return true;
    }
    return false;
  }

  render() {
    const list = this.list;
    if (!list.length) return nothing;
    const sel = Math.min(this.idx, list.length - 1);
    let group = "";
    return html`<div class="slash" role="listbox">
      ${list.map((c, i) => {
        const head = c.group !== group ? ((group = c.group), html`<div class="group">${this.host.tr(c.group)}</div>`) : nothing;
        return html`${head}<div
            class="cmd ${i === sel ? "sel" : ""}"
            role="option"
            aria-selected=${i === sel}
            @pointerdown=${(e: Event) => e.preventDefault()}
            @click=${() => this.complete(c)}
          >
            <span class="name">/${c.name}</span>
            <span class="desc">${this.host.tr(c.description)}${c.hint ? " · " + this.host.tr(c.hint) : ""}</span>
          </div>`;
      })}
    </div>`;
  }

  private set(change: () => void): void {
    change();
    this.host.requestUpdate();
  }

  private complete(c: SlashCommand): void {
    const host = this.host;
    host.text = completion(c);
    this.dismiss();
    void host.updateComplete.then(() => {
      const f = host.field;
      if (!f) return;
      f.value = host.text;
      f.focus();
      f.setSelectionRange(host.text.length, host.text.length);
    });
  }
}

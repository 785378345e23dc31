// Text an input method hands over for one key, given to xterm.js once. WebKitGTK passes a key
// whose text is more than one UTF-16 unit (an emoji) to the page as a composition that never
// started: keydown 229, an input "insertFromComposition", compositionend. xterm.js then takes the
// text twice over: it diffs its text area after the keydown (a no-break space the page had put
// there has meanwhile become a plain blank, so the diff is everything typed since the last Enter)
// and sends from a stale composition start at the compositionend (a second emoji, or its lone low
// half). Here such a key's text goes to the terminal as the input event carries it, and xterm.js
// sees none of those three events; real compositions (a compositionstart first) stay its own.

interface TerminalInput {
  input(data: string, wasUserInput?: boolean): void;
}

// Listens in the capture phase on box, an ancestor of xterm's text area; the returned function
// stops listening.
export function handOverDirectInput(box: HTMLElement, term: TerminalInput): () => void {
  let composing = false; // between a compositionstart and its compositionend
  let direct = false; // a keydown 229 outside a composition: its text comes with the next input
  const listeners: Array<[string, (e: Event) => void]> = [
    ["compositionstart", () => {
      composing = true;
      direct = false;
    }],
    ["compositionend", (e) => {
      if (composing) composing = false;
      else e.stopImmediatePropagation();
    }],
    ["keydown", (e) => {
      if (composing) return;
      direct = (e as KeyboardEvent).keyCode === 229;
      if (direct) e.stopImmediatePropagation();
    }],
    ["input", (e) => {
      const ev = e as InputEvent;
      if (composing || !direct) return;
      direct = false;
      e.stopImmediatePropagation();
      if (ev.data) term.input(ev.data);
    }],
  ];
  for (const [type, fn] of listeners) box.addEventListener(type, fn, true);
  return () => {
    for (const [type, fn] of listeners) box.removeEventListener(type, fn, true);
  };
}

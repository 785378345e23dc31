// Text an input method hands over for one key, given to xterm.js once. WebKitGTK passes a key
// whose text is more than one UTF-16 unit (an emoji) to the page as a composition that never
// started: keydown 229, an input "insertFromComposition", compositionend. It ends a real
// composition (Ctrl+Shift+U and a code, a dead key, every CJK input method) the same way: the
// key that commits it gives a keydown 229, the preedit's removal and a compositionend with no
// text, then the committed text as such a composition that never started. xterm.js takes that
// text twice over: it diffs its text area after the keydown (a no-break space the page had put
// there has meanwhile become a plain blank, so the diff is everything typed since the last Enter),
// it sends from a stale composition start at the compositionend (a second emoji, or its lone low
// half), and the read of its text area that the real composition's end set off for the next turn
// of the event loop finds the committed text there when it came first. Here such a key's text
// goes to the terminal as the input event carries it and leaves the text area as it was; xterm.js
// sees none of those three events. Real compositions (a compositionstart first) stay its own.

interface TerminalInput {
  input(data: string, wasUserInput?: boolean): void;
}

// Listens in the capture phase on box, an ancestor of xterm's text area; the returned function
// stops listening.
export function handOverDirectInput(box: HTMLElement, term: TerminalInput): () => void {
  let composing = false; // between a compositionstart and its compositionend
  let direct = false; // a keydown 229 outside a composition: its text comes with the next input
  let before = ""; // the text area's value at that keydown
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
      if (!direct) return;
      e.stopImmediatePropagation();
      before = e.target instanceof HTMLTextAreaElement ? e.target.value : "";
    }],
    ["input", (e) => {
      const ev = e as InputEvent;
      if (composing || !direct) return;
      direct = false;
      e.stopImmediatePropagation();
      if (e.target instanceof HTMLTextAreaElement) e.target.value = before;
      if (ev.data) term.input(ev.data);
    }],
  ];
  for (const [type, fn] of listeners) box.addEventListener(type, fn, true);
  return () => {
    for (const [type, fn] of listeners) box.removeEventListener(type, fn, true);
  };
}

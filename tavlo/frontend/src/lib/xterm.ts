// xterm.js with its fit add-on and style sheet, loaded on demand (a lazy chunk) by the terminal
// panel.
export type XtermModule = typeof import("./xterm-chunk");

let loading: Promise<XtermModule> | null = null;

export function loadXterm(): Promise<XtermModule> {
  loading ??= import("./xterm-chunk");
  loading.catch(() => (loading = null));
  return loading;
}

// The lazily loaded part of the terminal: xterm.js, its fit add-on and its CSS as text (document
// CSS does not reach a shadow root, so the panel adopts it there).
export { Terminal } from "@xterm/xterm";
export { FitAddon } from "@xterm/addon-fit";
export { default as xtermCss } from "@xterm/xterm/css/xterm.css";

// The style rules several elements share; an element lists the ones it uses before its own sheet,
// which sets what differs (a spinner's size and colours, a button's padding).
import { css } from "lit";

// The host rule every dock panel shares: a column that fills its dock and may shrink below its content.
export const panelHostStyles = css`
  :host {
    display: flex;
    flex-direction: column;
    height: 100%;
    min-height: 0;
    color: var(--tavlo-text, #d7dae0);
    font-size: var(--tavlo-font-size-sm, 12px);
  }
`;

// The small framed buttons of a dock panel's head bar.
export const panelHeadButtons = css`
  .head button {
    font: inherit;
    color: var(--tavlo-text-dim, #8b909c);
    background: none;
    border: 1px solid var(--tavlo-border, #2a2d36);
    border-radius: var(--tavlo-radius-sm, 6px);
    padding: 2px 8px;
    cursor: pointer;
  }
`;

// Buttons drawn by their element: no frame, background or padding of the browser's own.
export const buttonReset = css`
  button {
    font: inherit;
    color: inherit;
    background: none;
    border: none;
    cursor: pointer;
    padding: 0;
  }
`;

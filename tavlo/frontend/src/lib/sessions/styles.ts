// What the session views share: a column filling its place, small icon buttons and text inputs.
import { css } from "lit";
import { buttonReset } from "../shared-styles";

export const sessionViewStyles = [
  buttonReset,
  css`
    :host {
      display: flex;
      flex-direction: column;
      height: 100%;
      min-height: 0;
      color: var(--tavlo-text);
      font-family: var(--tavlo-font);
      font-size: var(--tavlo-font-size-sm);
    }
    button:disabled {
      opacity: 0.45;
      cursor: default;
    }
    .icon {
      display: inline-flex;
      align-items: center;
      justify-content: center;
      min-width: 22px;
      height: 22px;
      border-radius: var(--tavlo-radius-sm);
      color: var(--tavlo-text-dim);
    }
    .icon:hover:not(:disabled) {
      background: var(--tavlo-bg-hover);
      color: var(--tavlo-text);
    }
    .icon svg {
      width: 14px;
      height: 14px;
    }
    input {
      font: inherit;
      color: inherit;
      background: var(--tavlo-bg);
      border: 1px solid var(--tavlo-border);
      border-radius: var(--tavlo-radius-sm);
      padding: 4px 8px;
      outline: none;
    }
    input:focus {
      border-color: var(--tavlo-accent);
    }
    .head {
      display: flex;
      align-items: center;
      gap: 8px;
      min-height: 40px;
      padding: 0 12px;
      border-bottom: 1px solid var(--tavlo-border-soft);
      font-weight: 600;
      flex: none;
    }
  `,
];

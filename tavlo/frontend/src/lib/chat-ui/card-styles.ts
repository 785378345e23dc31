// The look every chat card shares: the theme tokens, a bordered card, small buttons, a banner.
import { css, unsafeCSS } from "lit";
import { tokenDeclarations } from "../settings/appearance";

export const cardStyles = css`
  :host {
    ${unsafeCSS(tokenDeclarations())}
    display: block;
    color: var(--tavlo-text);
    font-family: var(--tavlo-font);
    font-size: var(--tavlo-font-size);
  }
  .card {
    background: var(--tavlo-card);
    border: 1px solid var(--tavlo-border);
    border-radius: var(--tavlo-radius);
    padding: 10px 12px;
  }
  .banner {
    font-size: var(--tavlo-font-size-sm);
    font-weight: 600;
    color: var(--tavlo-warn);
    margin-bottom: 6px;
  }
  .dim {
    color: var(--tavlo-text-dim);
  }
  .mono,
  pre {
    font-family: var(--tavlo-mono);
    font-size: var(--tavlo-font-size-xs);
  }
  pre {
    margin: 6px 0 0;
    padding: 8px 10px;
    background: var(--tavlo-bg-raise);
    border-radius: var(--tavlo-radius-sm);
    white-space: pre-wrap;
    word-break: break-all;
    overflow: auto;
  }
  button {
    font: inherit;
    font-size: var(--tavlo-font-size-sm);
    color: var(--tavlo-text);
    background: var(--tavlo-bg-hover);
    border: 1px solid var(--tavlo-border);
    border-radius: var(--tavlo-radius-sm);
    padding: 4px 12px;
    cursor: pointer;
  }
  button:hover {
    border-color: var(--tavlo-border-hover);
  }
  button.primary {
    background: var(--tavlo-accent);
    border-color: var(--tavlo-accent);
    color: #fff;
  }
  button.link {
    background: none;
    border: none;
    padding: 0;
    color: var(--tavlo-accent-text);
  }
  textarea {
    box-sizing: border-box;
    width: 100%;
    min-height: 56px;
    resize: vertical;
    font: inherit;
    color: var(--tavlo-text);
    background: var(--tavlo-bg);
    border: 1px solid var(--tavlo-border);
    border-radius: var(--tavlo-radius-sm);
    padding: 6px 8px;
  }
  textarea:focus {
    outline: none;
    border-color: var(--tavlo-accent);
  }
`;

// The look of `tavlo-composer`: the field, its chips and pop-ups, the queue, the voice controls.
import { css, unsafeCSS } from "lit";
import { tokenDeclarations } from "../settings/appearance";

export const composerStyles = css`
  :host {
    ${unsafeCSS(tokenDeclarations())}
    display: block;
    position: relative;
    padding: 8px 12px 12px;
    color: var(--tavlo-text);
    font-family: var(--tavlo-font);
    font-size: var(--tavlo-font-size);
  }
  button {
    font: inherit;
    color: inherit;
    cursor: pointer;
  }
  button:disabled {
    opacity: 0.45;
    cursor: default;
  }
  .box {
    position: relative;
    border: 1px solid var(--tavlo-border);
    border-radius: 12px;
    background: var(--tavlo-bg-raise);
    padding: 8px 10px 6px;
  }
  .box:focus-within {
    border-color: var(--tavlo-border-hover);
  }
  textarea {
    display: block;
    width: 100%;
    box-sizing: border-box;
    resize: none;
    border: none;
    outline: none;
    background: transparent;
    color: inherit;
    font: inherit;
    line-height: 1.5;
    max-height: 200px;
    padding: 2px 0;
  }
  textarea.one {
    height: 34px;
    line-height: 20px;
    padding: 7px 10px;
    border: 1px solid var(--tavlo-border);
    border-radius: 17px;
    background: var(--tavlo-bg-raise);
    white-space: nowrap;
    overflow: hidden;
    touch-action: none;
    -webkit-user-select: none;
  }
  .bar,
  .row {
    display: flex;
    align-items: center;
    gap: 6px;
    margin-top: 6px;
  }
  .hint {
    flex: 1;
    min-width: 0;
    color: var(--tavlo-text-dim);
    font-size: var(--tavlo-font-size-xs);
    overflow: hidden;
    text-overflow: ellipsis;
    white-space: nowrap;
  }
  /* A voice message is read whole: it takes a line of its own under the buttons. */
  .grow {
    flex: 1;
  }
  .hint.voice {
    display: block;
    margin-top: 4px;
    white-space: normal;
    overflow-wrap: anywhere;
  }
  .icon,
  .pick {
    background: none;
    border: 1px solid transparent;
    border-radius: var(--tavlo-radius-sm);
    color: var(--tavlo-text-dim);
    padding: 3px 6px;
    display: inline-flex;
    align-items: center;
  }
  .icon:hover:not(:disabled),
  .pick:hover {
    background: var(--tavlo-bg-hover);
    color: var(--tavlo-text);
  }
  /* In a narrow column the pickers give up width, ending in an ellipsis; the icons and the send
     button keep theirs and never wrap. */
  .icon {
    flex: none;
  }
  .pick {
    display: inline-block;
    flex: 0 1 auto;
    min-width: 3em;
    font-size: var(--tavlo-font-size-sm);
    max-width: 180px;
    overflow: hidden;
    text-overflow: ellipsis;
    white-space: nowrap;
  }
  .mic.recording {
    color: var(--tavlo-error);
    background: var(--tavlo-error-soft);
  }
  .send,
  .stop {
    flex: none;
    white-space: nowrap;
    border: none;
    border-radius: var(--tavlo-radius-sm);
    padding: 4px 12px;
    background: var(--tavlo-accent);
    color: #fff;
  }
  .stop {
    background: var(--tavlo-error);
  }
  .ring {
    display: inline-flex;
    flex: none;
    cursor: default;
  }
  .ring circle {
    fill: none;
    stroke-width: 2.5;
  }
  .ring .track {
    stroke: var(--tavlo-border);
  }
  .ring .fill {
    stroke: var(--tavlo-accent);
  }
  .ring.warn .fill {
    stroke: var(--tavlo-warn);
  }
  .ring.hot .fill {
    stroke: var(--tavlo-error);
  }
  .queue {
    display: flex;
    flex-direction: column;
    gap: 4px;
    margin-bottom: 6px;
  }
  .queued {
    display: flex;
    align-items: center;
    gap: 8px;
    padding: 4px 8px;
    border: 1px dashed var(--tavlo-border);
    border-radius: var(--tavlo-radius-sm);
    color: var(--tavlo-text-dim);
    font-size: var(--tavlo-font-size-sm);
  }
  .badge {
    color: var(--tavlo-accent-text);
    background: var(--tavlo-accent-soft);
    border-radius: 4px;
    padding: 0 6px;
    white-space: nowrap;
  }
  .qtext {
    flex: 1;
    overflow: hidden;
    text-overflow: ellipsis;
    white-space: nowrap;
  }
  .chips {
    display: flex;
    flex-wrap: wrap;
    gap: 6px;
    margin-bottom: 6px;
  }
  .chip {
    position: relative;
    width: 56px;
    height: 56px;
    border-radius: var(--tavlo-radius-sm);
    overflow: hidden;
    border: 1px solid var(--tavlo-border);
  }
  .chip img {
    width: 100%;
    height: 100%;
    object-fit: cover;
  }
  .chip button {
    position: absolute;
    top: 1px;
    right: 1px;
    padding: 0 4px;
    background: rgba(0, 0, 0, 0.55);
    color: #fff;
  }
  .slash {
    position: absolute;
    left: 0;
    right: 0;
    bottom: calc(100% + 6px);
    z-index: 20;
    background: var(--tavlo-bg-raise);
    border: 1px solid var(--tavlo-border);
    border-radius: var(--tavlo-radius);
    box-shadow: var(--tavlo-shadow);
    padding: 4px;
    max-height: 280px;
    overflow: auto;
  }
  :host([mobile]) .slash {
    position: static;
    margin-bottom: 6px;
  }
  .group {
    color: var(--tavlo-text-faint);
    font-size: var(--tavlo-font-size-xs);
    padding: 4px 8px 2px;
  }
  .cmd {
    display: flex;
    gap: 10px;
    padding: 5px 8px;
    border-radius: var(--tavlo-radius-sm);
    cursor: pointer;
  }
  .cmd.sel {
    background: var(--tavlo-accent-soft);
  }
  .cmd .name {
    font-family: var(--tavlo-mono);
    color: var(--tavlo-accent-text);
  }
  .cmd .desc {
    color: var(--tavlo-text-dim);
    font-size: var(--tavlo-font-size-sm);
  }
  .pop {
    position: fixed;
    z-index: 50;
    min-width: 210px;
    max-width: 320px;
    box-sizing: border-box;
    background: var(--tavlo-bg-raise);
    border: 1px solid var(--tavlo-border);
    border-radius: var(--tavlo-radius);
    box-shadow: var(--tavlo-shadow);
    padding: 4px;
  }
  .pop.models {
    max-height: 320px;
    overflow: auto;
  }
  .pop .title {
    color: var(--tavlo-text-dim);
    font-size: var(--tavlo-font-size-xs);
    padding: 4px 8px;
  }
  .opt {
    display: flex;
    align-items: flex-start;
    gap: 6px;
    padding: 5px 8px;
    border-radius: var(--tavlo-radius-sm);
    cursor: pointer;
  }
  .opt:hover {
    background: var(--tavlo-bg-hover);
  }
  .opt .sub {
    color: var(--tavlo-text-dim);
    font-size: var(--tavlo-font-size-xs);
  }
  .check {
    width: 12px;
    color: var(--tavlo-accent-text);
  }
  .empty {
    color: var(--tavlo-text-dim);
    padding: 8px;
  }
  .tiprow {
    display: flex;
    justify-content: space-between;
    gap: 12px;
    padding: 3px 8px;
    font-size: var(--tavlo-font-size-sm);
  }
  .tiprow .k {
    color: var(--tavlo-text-dim);
  }
  .asks-head {
    color: var(--tavlo-warn);
    font-size: var(--tavlo-font-size-sm);
    margin-bottom: 6px;
  }
  .holdwrap {
    position: relative;
    flex: 1;
    min-width: 0;
  }
  .overlay {
    position: absolute;
    inset: 0;
    display: flex;
    align-items: center;
    justify-content: center;
    border-radius: 17px;
    background: var(--tavlo-accent);
    color: #fff;
    font-size: var(--tavlo-font-size-sm);
    pointer-events: none;
  }
  .overlay.cancel {
    background: var(--tavlo-error);
  }
  .vmsg {
    margin-top: 4px;
    color: var(--tavlo-text-dim);
    font-size: var(--tavlo-font-size-xs);
  }
`;

// The look of `tavlo-chat`: the column, the items, the navigation strip, the composer's place.
import { css, unsafeCSS } from "lit";
import { markdownStyles } from "../markdown";
import { cardStyles } from "./card-styles";
import { spinnerStyles } from "../spinner";

export const chatStyles = [
  cardStyles,
  spinnerStyles,
  css`
    :host {
      display: flex;
      flex-direction: column;
      height: 100%;
      min-height: 0;
      min-width: 0;
      background: var(--tavlo-bg);
    }
    .head {
      flex: none;
      display: flex;
      align-items: center;
      gap: 8px;
      height: 40px;
      padding: 0 12px;
      border-bottom: 1px solid var(--tavlo-border);
      user-select: none;
    }
    .head.mobile {
      height: 44px;
      padding: 0 8px;
    }
    .title {
      flex: 1;
      min-width: 0;
      overflow: hidden;
      text-overflow: ellipsis;
      white-space: nowrap;
      font-weight: 600;
    }
    .chip {
      flex: none;
      font-size: var(--tavlo-font-size-xs);
      padding: 1px 8px;
      border-radius: 10px;
      color: var(--tavlo-warn);
      background: var(--tavlo-warn-soft);
    }
    .head button {
      flex: none;
      padding: 3px 8px;
      background: none;
      border-color: transparent;
      color: var(--tavlo-text-dim);
    }
    .head button.on {
      color: var(--tavlo-accent-text);
    }
    .area {
      position: relative;
      flex: 1;
      min-height: 0;
      display: flex;
    }
    /* Sized by the view, never by its content: with size and layout contained, a growing answer
       is laid out and painted inside the list alone, not the window around it. */
    .list {
      flex: 1;
      contain: strict;
      overflow-y: auto;
      padding: 16px 22px 24px 30px;
      scrollbar-color: var(--tavlo-scroll-thumb) transparent;
    }
    :host([flat]) .list {
      padding: 12px;
    }
    /* Block layout, and items out of view skipped by layout and paint: a long conversation
       costs little while its last answer grows. */
    .content {
      max-width: 860px;
      margin: 0 auto;
    }
    /* The status pop floats over the top right of the list, where the first user message sits:
       the list starts below its one-line form. (A sibling selector: a :has() over the list made
       WebKit check it again for every change of the streamed answer.) */
    tavlo-status-pop:not([hidden]) + .list .content {
      padding-top: 36px;
    }
    .content > * {
      display: block;
      margin-bottom: 10px;
      content-visibility: auto;
      contain-intrinsic-size: auto 40px;
    }
    .content > .user {
      display: flex;
      flex-direction: column;
      align-items: flex-end;
      width: fit-content;
      max-width: 80%;
      margin-left: auto;
    }
    .bubble {
      white-space: pre-wrap;
      word-break: break-word;
      background: var(--tavlo-user-bubble);
      padding: 8px 12px;
      border-radius: 12px;
    }
    .bubble img {
      max-width: 180px;
      max-height: 140px;
      border-radius: var(--tavlo-radius-sm);
      margin: 4px 4px 0 0;
    }
    .acts {
      display: flex;
      gap: 4px;
      visibility: hidden;
      margin-top: 2px;
    }
    .user:hover .acts {
      visibility: visible;
    }
    @media (hover: none) {
      .acts {
        visibility: visible;
      }
    }
    .speak-row {
      margin-top: 2px;
    }
    .acts button,
    .speak-row button {
      padding: 1px 8px;
      font-size: var(--tavlo-font-size-xs);
      background: none;
      color: var(--tavlo-text-dim);
    }
    .content > .user.edit {
      width: auto;
      max-width: none;
      align-items: stretch;
    }
    .edit .hint {
      font-size: var(--tavlo-font-size-xs);
      color: var(--tavlo-text-dim);
      margin: 4px 0;
    }
    .edit .row {
      display: flex;
      gap: 8px;
      justify-content: flex-end;
    }
    .assistant {
      line-height: 1.6;
      overflow-wrap: anywhere;
    }
    .cursor {
      display: inline-block;
      width: 8px;
      height: 1em;
      background: var(--tavlo-text-dim);
      animation: blink 1s steps(2) infinite;
    }
    @keyframes blink {
      50% {
        opacity: 0;
      }
    }
    .reasoning {
      font-size: var(--tavlo-font-size-sm);
      color: var(--tavlo-text-dim);
      border-left: 2px solid var(--tavlo-reasoning);
      padding-left: 10px;
    }
    .reasoning .live {
      display: flex;
      color: var(--tavlo-reasoning);
      white-space: nowrap;
    }
    /* The text's end stays in view: right-to-left box, left-to-right text. */
    .reasoning .live .tail {
      flex: 1;
      min-width: 0;
      overflow: hidden;
      direction: rtl;
      text-align: left;
      color: var(--tavlo-text-dim);
    }
    .reasoning .live .tail span {
      direction: ltr;
      unicode-bidi: isolate;
    }
    .reasoning .rhead {
      cursor: pointer;
      color: var(--tavlo-reasoning);
    }
    .reasoning .full {
      max-height: 180px;
      overflow: auto;
      white-space: pre-wrap;
      margin-top: 4px;
    }
    .notice {
      font-size: var(--tavlo-font-size-sm);
      color: var(--tavlo-text-dim);
    }
    .notice .kind {
      font-family: var(--tavlo-mono);
      margin-right: 8px;
    }
    .notice .kind.goal,
    .notice .kind.plan {
      color: var(--tavlo-accent-text);
    }
    .error {
      color: var(--tavlo-error);
      background: var(--tavlo-error-soft);
      border: 1px solid var(--tavlo-error);
      border-radius: var(--tavlo-radius-sm);
      padding: 8px 12px;
      white-space: pre-wrap;
    }
    .status {
      text-align: center;
      font-size: var(--tavlo-font-size-xs);
      color: var(--tavlo-text-faint);
    }
    .spin {
      width: 14px;
      height: 14px;
      border: 2px solid var(--tavlo-accent);
      border-top-color: transparent;
    }
    .empty {
      margin: 18vh auto 0;
      max-width: 460px;
      text-align: center;
      color: var(--tavlo-text-dim);
    }
    .empty h2 {
      color: var(--tavlo-text);
      font-size: 18px;
      font-weight: 600;
    }
    .strip {
      position: absolute;
      left: 0;
      top: 0;
      bottom: 0;
      width: 34px;
      z-index: 3;
    }
    .ticks {
      position: absolute;
      left: 0;
      right: 0;
      height: 0;
    }
    .tick {
      position: absolute;
      left: 4px;
      height: 2px;
      border-radius: 1px;
      background: var(--tavlo-text-faint);
      cursor: pointer;
      transition: width 0.08s;
    }
    .tick.near {
      background: var(--tavlo-accent);
    }
    .to-bottom {
      position: absolute;
      left: 50%;
      bottom: 12px;
      transform: translateX(-50%);
      z-index: 4;
      border-radius: 16px;
      padding: 5px 14px;
      box-shadow: var(--tavlo-shadow);
    }
    .speak-msg {
      position: absolute;
      left: 10px;
      top: 8px;
      z-index: 4;
      font-size: var(--tavlo-font-size-xs);
      color: var(--tavlo-error);
      background: var(--tavlo-bg-raise);
      border: 1px solid var(--tavlo-border);
      border-radius: var(--tavlo-radius-sm);
      padding: 4px 8px;
    }
    ${unsafeCSS(markdownStyles("full", ".md"))}
  `,
];

// The host rule every dock panel shares: a column that fills its dock and may shrink below its content.
import { css } from "lit";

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

// The common library: everything that also runs in a plain browser and in embedding pages (with
// Lit inside). The desktop entry and the embedding demo import it; the page preloads it.
export * from "./i18n";
export * from "./markdown";
export * from "./api/errors";
export * from "./api/request";
export * from "./api/types";
export * from "./api/stream";
export * from "./api/client";
export * from "./api/retry";
export * from "./api/pipeline";
export * from "./xterm";
export * from "./chat/index";
export * from "./settings/appearance";
export * from "./settings/agent-client";
export * from "./settings/store";
export * from "./settings/speech";
export * from "./settings/ctx-lens";
export * from "./speech/index";
export * from "./shell/registry";
export * as bridge from "../host/bridge";
export { desktopHooks } from "../host/hooks";
export type * from "../host/hooks";
export { TavloAppShell } from "./app-shell";
export { LitElement, html, svg, css, nothing, unsafeCSS } from "lit";
export { unsafeHTML } from "lit/directives/unsafe-html.js";
export { TavloFileList, relativeTime, relPath } from "./file-list";
export { TavloBrowser, normaliseUrl, displayUrl, browserUrlKey } from "./browser";
export { panelHostStyles } from "./panel-styles";

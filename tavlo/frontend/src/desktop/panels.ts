// The desktop entry's panel registrations: review, terminal and file previews in the right dock,
// a terminal in the bottom dock. The right dock keeps one terminal element per session (hidden
// while another session is shown), so switching sessions keeps each session's shell.

import { html, registry, bridge, t, type DefContext } from "../lib/index";
import { TavloTerminal } from "./terminal";

interface ProjectPaths {
  activeProjectPath?(): string | undefined;
}

const projectPath = (ctx: DefContext) => (ctx.store as ProjectPaths | undefined)?.activeProjectPath?.() ?? "";
const desktopForm = (ctx: DefContext) => ctx.desktop ?? bridge.isDesktop();
const terminalsAvailable = (ctx: DefContext) => desktopForm(ctx) && !!customElements.get("tavlo-terminal");

function newTerminal(ctx: DefContext): TavloTerminal {
  const el = document.createElement("tavlo-terminal") as TavloTerminal;
  el.setAttribute("scope", ctx.scope);
  el.cwd = projectPath(ctx);
  return el;
}

const lastSegment = (p: string) => p.split("/").filter(Boolean).pop() ?? "";

export function registerDesktopPanels(): void {
  registry.side.add({
    id: "review",
    label: "审查",
    width: 380,
    visible: desktopForm,
    render: (ctx) => html`<tavlo-review scope=${ctx.scope} .cwd=${projectPath(ctx)}></tavlo-review>`,
  });
  registry.side.add({
    id: "terminal",
    label: "终端",
    width: 460,
    visible: terminalsAvailable,
    render: (ctx) => newTerminal(ctx),
  });
  registry.side.add({
    id: "file",
    label: "文件",
    width: 520,
    multi: true,
    passive: true,
    visible: desktopForm,
    render: (ctx, key) => html`<tavlo-file-view scope=${ctx.scope} .path=${key ?? ""}></tavlo-file-view>`,
    titleFor: (key) => lastSegment(key) || t("app", "文件"),
  });
  registry.bottom.add({
    id: "terminal",
    label: "终端",
    visible: terminalsAvailable,
    create: (ctx) => newTerminal(ctx),
  });
}

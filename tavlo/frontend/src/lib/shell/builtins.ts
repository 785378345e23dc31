// The common library's own registrations: the navigation entries "sessions" and "settings" and the
// right-dock panels "browser", "detail" and "console". Elements are named by tag, so an element
// that is defined later (settings navigation and page) appears once it is.
import { html } from "lit";
import { registry, type DefContext } from "./registry";
import { icons } from "./icons";

const DEFAULT_SECTION = "appearance";

function scoped(tag: string, ctx: DefContext): Element {
  const el = document.createElement(tag);
  el.setAttribute("scope", ctx.scope);
  return el;
}

function registerBuiltins(): void {
  registry.nav.add({
    id: "sessions",
    label: "会话",
    icon: icons.sessions,
    order: 10,
    view: (ctx) => html`<tavlo-session-list scope=${ctx.scope}></tavlo-session-list>`,
  });
  registry.nav.add({
    id: "settings",
    label: "设置",
    icon: icons.settings,
    order: 90,
    exitTo: "sessions",
    fullView: true,
    view: (ctx, state) => html`<tavlo-settings-nav scope=${ctx.scope} .section=${(state as string) || DEFAULT_SECTION}></tavlo-settings-nav>`,
    center: (ctx, state) =>
      html`<tavlo-settings-page
        scope=${ctx.scope}
        .section=${(state as string) || DEFAULT_SECTION}
        .leftToggle=${!!ctx.shell}
        .leftOn=${ctx.shell?.leftOn ?? true}
        .leftLights=${!!ctx.shell?.desktopLights}
        .winControls=${!!ctx.shell?.desktopWinControls}
      ></tavlo-settings-page>`,
  });
  registry.side.add({ id: "browser", label: "浏览器", icon: icons.browser, width: 560, shared: true, render: (ctx) => scoped("tavlo-browser", ctx) });
  registry.side.add({ id: "detail", label: "详情", icon: icons.detail, render: (ctx) => scoped("tavlo-session-detail", ctx) });
  registry.side.add({ id: "console", label: "事件台", icon: icons.console, render: (ctx) => scoped("tavlo-console", ctx) });
}

registerBuiltins();

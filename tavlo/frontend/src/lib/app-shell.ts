// Until the app shell with its docks and registries exists, the page holds an empty
// `tavlo-app-shell` of its scope; the real one replaces this definition.
import { LitElement, html } from "lit";

export class TavloAppShell extends LitElement {
  static properties = { scope: { type: String } };
  scope = "default";

  render() {
    return html``;
  }
}

if (!customElements.get("tavlo-app-shell")) customElements.define("tavlo-app-shell", TavloAppShell);

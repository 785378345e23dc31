// The built-in settings sections, registered once when the common library loads. Each built-in
// section element is made once per tag and scope and reused.

import { registry, type DefContext } from "../shell/registry";
import { icons } from "./icons";
import "./nav";
import "./page";
import "./appearance";
import "./speech";
import "./models";
import "./harness";
import "./cluster";
import "./plugins";
import "./mcp";
import "./skills";

const made = new Map<string, Element>();

function sectionElement(tag: string) {
  return (ctx: DefContext): Element => {
    const key = tag + "\n" + ctx.scope;
    let el = made.get(key);
    if (!el) {
      el = document.createElement(tag);
      el.setAttribute("scope", ctx.scope);
      made.set(key, el);
    }
    return el;
  };
}

const BASIC = "基础设置";
const AGENT = "智能体";

const builtIn = [
  { id: "appearance", label: "外观", group: BASIC, order: 10, icon: icons.appearance, tag: "tavlo-settings-appearance" },
  { id: "speech", label: "语音", group: BASIC, order: 15, icon: icons.speech, tag: "tavlo-settings-speech" },
  { id: "models", label: "模型", group: BASIC, order: 20, icon: icons.models, tag: "tavlo-settings-models", wide: true },
  { id: "harness", label: "Harness", group: AGENT, order: 30, icon: icons.harness, tag: "tavlo-settings-harness" },
  { id: "cluster", label: "集群", group: AGENT, order: 35, icon: icons.cluster, tag: "tavlo-settings-cluster" },
  { id: "plugins", label: "插件", group: AGENT, order: 40, icon: icons.plugins, tag: "tavlo-settings-plugins" },
  { id: "mcp", label: "MCP", group: AGENT, order: 50, icon: icons.mcp, tag: "tavlo-settings-mcp" },
  { id: "skills", label: "技能", group: AGENT, order: 60, icon: icons.skills, tag: "tavlo-settings-skills" },
];

for (const { tag, ...def } of builtIn) registry.settings.add({ ...def, render: sectionElement(tag) });

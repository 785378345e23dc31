// What the chat cards say about a tool call: its label, the argument that names its subject, the
// summary of an approval, the detail text, edit line counts, the duration and where a click tool
// clicked. Pure functions (the chat registry's tool metadata is the only page state read).
import { t } from "../i18n";
import { registry, type ToolMeta } from "../shell/registry";
import "./desktop-tools";

// Tools whose arguments the cards know: the keys in order of preference, and whether the first
// value shows on the card's line.
const ARG_KEYS: Record<string, { keys: string[]; line: boolean }> = {
  bash: { keys: ["command"], line: true },
  read: { keys: ["file_path", "path"], line: true },
  write: { keys: ["file_path", "path"], line: true },
  edit: { keys: ["file_path", "path"], line: true },
  read_image: { keys: ["file_path", "path"], line: true },
  glob: { keys: ["pattern"], line: true },
  grep: { keys: ["pattern", "query"], line: true },
  web_search: { keys: ["queries", "query"], line: false },
  skill: { keys: ["name"], line: false },
  subagent: { keys: ["prompt"], line: false },
  subagent_fork: { keys: ["prompt"], line: false },
  send_message: { keys: ["message"], line: false },
  job_output: { keys: ["job_id"], line: false },
  job_kill: { keys: ["job_id"], line: false },
};

const FILE_TOOLS = new Set(["read", "write", "edit", "read_image"]);

const LABELS: Record<string, string> = {
  bash: "终端",
  read: "读取",
  write: "创建",
  edit: "编辑",
  glob: "查找",
  grep: "搜索",
  read_image: "读取图片",
  web_search: "联网搜索",
  ask_user_question: "询问用户",
  todo_write: "更新待办",
  skill: "加载技能",
  subagent: "子代理",
  subagent_fork: "派生子代理",
  send_message: "发送消息",
  interrupt_agent: "中断",
  list_agents: "列出子代理",
  workflow: "工作流",
  ralph: "循环执行",
  create_goal: "创建目标",
  update_goal: "更新目标",
  get_goal: "查看目标",
  enter_plan_mode: "进入计划模式",
  exit_plan_mode: "退出计划模式",
  set_policy: "设置策略",
  job_list: "列出作业",
  job_output: "查看作业输出",
  job_kill: "结束作业",
  memory: "记忆",
  browser_click: "浏览器·点击",
  browser_hover: "浏览器·悬停",
  browser_type: "浏览器·输入",
  browser_press_key: "浏览器·按键",
  browser_navigate: "浏览器·打开网页",
  browser_reload: "浏览器·刷新",
  browser_close: "浏览器·关闭",
  browser_scroll: "浏览器·滚动",
  browser_snapshot: "浏览器·页面快照",
  browser_take_screenshot: "浏览器·截图",
  browser_get_text: "浏览器·获取文本",
  browser_select_option: "浏览器·选择选项",
  browser_evaluate: "浏览器·执行脚本",
  browser_wait_for: "浏览器·等待",
  browser_file_upload: "浏览器·上传文件",
  browser_tabs: "浏览器·标签页",
  browser_console_messages: "浏览器·控制台日志",
  browser_network_requests: "浏览器·网络请求",
  browser_cookies: "浏览器·Cookies",
  computer_click: "电脑·点击",
  computer_type: "电脑·输入",
  computer_key: "电脑·按键",
  computer_drag: "电脑·拖拽",
  computer_scroll: "电脑·滚动",
  computer_screenshot: "电脑·截屏",
  computer_clipboard: "电脑·剪贴板",
  computer_screen_size: "电脑·屏幕尺寸",
  computer_wait: "电脑·等待",
  computer_activate_app: "电脑·切换应用",
  computer_list_apps: "电脑·应用列表",
  computer_list_displays: "电脑·显示器列表",
  computer_get_app_state: "电脑·应用状态",
  computer_set_value: "电脑·设置值",
};

const WORDS: Record<string, string> = {
  click: "点击",
  double: "双击",
  type: "输入",
  input: "输入",
  hover: "悬停",
  key: "按键",
  press: "按键",
  navigate: "打开网页",
  open: "打开",
  close: "关闭",
  back: "后退",
  forward: "前进",
  reload: "刷新",
  scroll: "滚动",
  snapshot: "页面快照",
  screenshot: "截图",
  take: "",
  get: "获取",
  text: "文本",
  select: "选择",
  option: "选项",
  evaluate: "执行脚本",
  wait: "等待",
  for: "",
  file: "文件",
  upload: "上传",
  download: "下载",
  tab: "标签页",
  tabs: "标签页",
  console: "控制台",
  messages: "消息",
  network: "网络",
  requests: "请求",
  cookies: "Cookies",
  clipboard: "剪贴板",
  screen: "屏幕",
  size: "尺寸",
  move: "移动",
  drag: "拖拽",
  page: "页面",
  find: "查找",
  search: "搜索",
  save: "保存",
  delete: "删除",
  read: "读取",
  write: "写入",
};

const FAMILIES: Record<string, string> = { browser: "浏览器·", computer: "电脑·" };

const has = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

// White space runs folded to one space and trimmed, then cut to n characters plus "…".
export function cut(text: string, n: number): string {
  const folded = text.replace(/\s+/g, " ").trim();
  return folded.length > n ? folded.slice(0, n) + "…" : folded;
}

export function toolMeta(name: string): ToolMeta | undefined {
  return registry.chat.toolMetaFor(name);
}

export function toolLabel(name: string, scope = "default"): string {
  const meta = toolMeta(name);
  if (meta?.label) return t(scope, meta.label);
  if (has(LABELS, name)) return t(scope, LABELS[name]);
  const [family, ...rest] = name.split("_");
  if (has(FAMILIES, family)) {
    const words = rest.filter((w) => w !== "").map((w) => (has(WORDS, w) ? t(scope, WORDS[w]) : w)).join("");
    return t(scope, FAMILIES[family]) + (words || t(scope, "操作"));
  }
  return name || t(scope, "工具");
}

// The arguments as a JSON object, or undefined when they are no (complete) object.
export function parseArgs(text: string): Record<string, unknown> | undefined {
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}

const ESCAPES: Record<string, string> = { n: "\n", t: "\t", r: "\r" };

// The text value of key; on arguments still streaming, the (possibly unfinished) string after it.
export function argText(text: string, key: string): string | undefined {
  let whole: unknown;
  let parsed = false;
  try {
    whole = JSON.parse(text);
    parsed = true;
  } catch {
    // still streaming: read the raw text below
  }
  if (parsed) {
    if (!whole || typeof whole !== "object" || Array.isArray(whole)) return undefined;
    const v = (whole as Record<string, unknown>)[key];
    return typeof v === "string" ? v : undefined;
  }
  const quoted = JSON.stringify(key).replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const m = new RegExp(quoted + '\\s*:\\s*"').exec(text);
  if (!m) return undefined;
  let out = "";
  for (let i = m.index + m[0].length; i < text.length; i++) {
    const c = text[i];
    if (c === '"') break;
    if (c !== "\\") {
      out += c;
      continue;
    }
    const e = text[++i];
    if (e === undefined) break;
    if (e === "u") {
      const hex = text.slice(i + 1, i + 5);
      if (!/^[0-9a-fA-F]{4}$/.test(hex)) break; // cut inside the escape
      out += String.fromCharCode(parseInt(hex, 16));
      i += 4;
    } else {
      out += has(ESCAPES, e) ? ESCAPES[e] : e;
    }
  }
  return out;
}

const lastComponent = (p: string) => p.replace(/[\\/]+$/, "").split(/[\\/]/).pop() || p;

export interface ToolSubject {
  text: string;
  // The full path when the subject is a file.
  path?: string;
}

// The subject on a tool's line: a file by its last component, the metadata's primary, or the
// first value of a line tool's keys.
export function toolSubject(name: string, args: string): ToolSubject | undefined {
  if (FILE_TOOLS.has(name)) {
    const p = argText(args, "file_path") || argText(args, "path");
    return p ? { text: lastComponent(p), path: p } : undefined;
  }
  const meta = toolMeta(name);
  if (meta?.primary) {
    const v = meta.primary(parseArgs(args) ?? args);
    return v ? { text: v } : undefined;
  }
  const spec = ARG_KEYS[name];
  if (!spec?.line) return undefined;
  for (const k of spec.keys) {
    const v = argText(args, k);
    if (v) return { text: v };
  }
  return undefined;
}

function valueText(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v;
  if (Array.isArray(v)) return v.map(valueText).join("\n");
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

// The card's detail text when opened.
export function toolDetail(name: string, args: string): string {
  const meta = toolMeta(name);
  const obj = parseArgs(args);
  if (meta?.detail) return meta.detail(obj ?? args);
  const spec = ARG_KEYS[name];
  if (!obj) {
    if (spec) {
      for (const k of spec.keys) {
        const v = argText(args, k);
        if (v !== undefined) return v;
      }
    }
    return args.trim();
  }
  if (spec) {
    const k = spec.keys.find((key) => has(obj, key));
    if (k) return valueText(obj[k]);
  }
  return Object.entries(obj)
    .map(([k, v]) => `${k}: ${typeof v === "string" ? v : JSON.stringify(v)}`)
    .join("\n");
}

// The one line of an approval card after the label.
export function toolSummary(name: string, args: string): string {
  const obj = parseArgs(args);
  if (!obj) return cut(args, 80);
  const spec = ARG_KEYS[name];
  if (spec) {
    for (const k of spec.keys) {
      const v = obj[k];
      if (typeof v === "string" && v !== "") return cut(v, 100);
      if (Array.isArray(v) && v.length > 0 && v.every((x) => typeof x === "string")) return cut(v.join(" "), 100);
    }
    return "";
  }
  const first = Object.values(obj)[0];
  return cut(typeof first === "string" ? first : JSON.stringify(obj), 100);
}

// Lines of a text, a final empty line not counted.
function lineCount(text: string | undefined): number {
  if (!text) return 0;
  const n = text.split("\n").length;
  return text.endsWith("\n") ? n - 1 : n;
}

export function editLineCounts(name: string, args: string, output: string): { added: number; removed: number } {
  if (name !== "write" && name !== "edit") return { added: 0, removed: 0 };
  if (name === "write") return { added: lineCount(argText(args, "content")), removed: 0 };
  const m = /(\d+) replacements?\b/.exec(output || "");
  const times = m ? Math.max(1, Number(m[1])) : 1;
  return { added: lineCount(argText(args, "new_string")) * times, removed: lineCount(argText(args, "old_string")) * times };
}

// A tool's duration: "0.4秒", "12秒", "1分5秒", "2分"; nothing for a missing or negative value.
export function toolDuration(ms: number | undefined | null, scope = "default"): string {
  if (ms === undefined || ms === null || !Number.isFinite(ms) || ms < 0) return "";
  const s = ms / 1000;
  const sec = t(scope, "秒");
  if (s < 1) return s.toFixed(1) + sec;
  if (s < 60) return (s < 10 ? s.toFixed(1).replace(/\.0$/, "") : String(Math.floor(s))) + sec;
  const whole = Math.round(s);
  const min = Math.floor(whole / 60);
  const rest = whole % 60;
  return `${min}${t(scope, "分")}` + (rest ? `${rest}${sec}` : "");
}

export function isClickTool(name: string): boolean {
  return /click|mouse_down|mouse_up/i.test(name);
}

// The integer x and y of a click tool's arguments, preferring a pair given with type "coordinate".
export function clickPoint(args: string): { x: number; y: number } | undefined {
  let v: unknown;
  try {
    v = JSON.parse(args);
  } catch {
    return undefined;
  }
  let first: { x: number; y: number } | undefined;
  const walk = (o: unknown): { x: number; y: number } | undefined => {
    if (!o || typeof o !== "object") return undefined;
    if (Array.isArray(o)) {
      for (const x of o) {
        const hit = walk(x);
        if (hit) return hit;
      }
      return undefined;
    }
    const r = o as Record<string, unknown>;
    if (Number.isInteger(r.x) && Number.isInteger(r.y)) {
      const p = { x: r.x as number, y: r.y as number };
      if (r.type === "coordinate") return p;
      first ??= p;
    }
    for (const x of Object.values(r)) {
      const hit = walk(x);
      if (hit) return hit;
    }
    return undefined;
  };
  return walk(v) ?? first;
}

// Where a screenshot sits on the screen, from its tool's output.
export function shotOrigin(output: string): { ox: number; oy: number; scale: number } {
  const m = /全局坐标\s*x=(-?\d+(?:\.\d+)?)\.\.[^,]*,\s*y=(-?\d+(?:\.\d+)?)\.\./.exec(output || "");
  const s = /scale=(\d+(?:\.\d+)?)/.exec(output || "");
  return { ox: m ? Number(m[1]) : 0, oy: m ? Number(m[2]) : 0, scale: s ? Number(s[1]) || 1 : 1 };
}

// The click's place on the image as CSS percentages.
export function clickSpot(
  p: { x: number; y: number },
  origin: { ox: number; oy: number; scale: number },
  width: number,
  height: number,
): { left: string; top: string } {
  const left = (((p.x - origin.ox) * origin.scale) / width) * 100;
  const top = (((p.y - origin.oy) * origin.scale) / height) * 100;
  return { left: left.toFixed(2) + "%", top: top.toFixed(2) + "%" };
}

// What the composer decides without a page: slash commands and their completion, the context ring
// and its usage tip, the context-window estimate by model name, the transcript's insertion, the
// texts of the field, and the hold-to-talk gesture. Pure except the gesture's timer.
import { t } from "../i18n";
import { parseHotkey } from "../settings/speech";
import type { Usage } from "../api/types";

// ---- slash commands

export interface SlashCommand {
  name: string;
  group: string;
  description: string;
  hint?: string;
}

export const SLASH_COMMANDS: SlashCommand[] = [
  { name: "init", group: "基础", description: "初始化项目:扫描工作区生成 AGENTS.md" },
  { name: "plan", group: "基础", description: "计划模式开关", hint: "on | off(缺省开启)" },
  { name: "compact", group: "基础", description: "压缩当前会话上下文" },
  { name: "goal", group: "基础", description: "查看/设定会话目标", hint: "目标描述(缺省查看当前 goal)" },
  { name: "skill", group: "创造", description: "按一句话描述创建技能", hint: "技能用途描述(必填)" },
  { name: "plugin", group: "创造", description: "安装插件", hint: "插件名称(官方服务器校验后自动安装)" },
];

// The commands the field's text may complete to, grouped in table order: the text must be "/" and
// one word without white space.
export function slashMatches(text: string): SlashCommand[] {
  if (!text.startsWith("/") || /\s/.test(text)) return [];
  const word = text.slice(1).toLowerCase();
  const hits = SLASH_COMMANDS.filter((c) => c.name.startsWith(word));
  const groups = [...new Set(SLASH_COMMANDS.map((c) => c.group))];
  return groups.flatMap((g) => hits.filter((c) => c.group === g));
}

// What Enter does with the pop-up open: complete the selection, or send when it is what was typed.
export function slashEnter(text: string, selected: SlashCommand): "complete" | "send" {
  return selected.name === text.slice(1).toLowerCase() ? "send" : "complete";
}

export const completion = (c: SlashCommand) => "/" + c.name + " ";

// ---- pickers

export const POLICY_CHOICES = [
  { value: "write-workspace", label: "工作区访问", description: "文件工具与终端沙箱限制在工作区内" },
  { value: "off", label: "完全访问", description: "解除沙箱与读写限制" },
];

export const EFFORT_CHOICES = [
  { value: "low", label: "低" },
  { value: "high", label: "高" },
  { value: "max", label: "最高" },
];

// ---- context window and ring

const WINDOWS: Array<[RegExp, number]> = [
  [/^gpt-5/, 400000],
  [/^gpt-4\.1/, 1000000],
  [/^gpt-4/, 128000],
  [/^o[134]/, 200000],
  [/claude/, 200000],
  [/gemini/, 1000000],
  [/^glm-?5/, 1000000],
  [/^glm-4\.[56]-(air|flash)/, 128000],
  [/^glm-4\.[56]/, 200000],
  [/^glm/, 128000],
  [/^deepseek-?v?4/, 1000000],
  [/deepseek/, 128000],
  [/qwen/, 262144],
  [/kimi|moonshot/, 256000],
  [/llama/, 128000],
];

export const DEFAULT_WINDOW = 128000;

// The context window of a model by its name (the part after the last "/").
export function estimateContextWindow(model: string | undefined): number {
  const name = (model ?? "").toLowerCase().split("/").pop() ?? "";
  if (!name) return DEFAULT_WINDOW;
  return WINDOWS.find(([re]) => re.test(name))?.[1] ?? DEFAULT_WINDOW;
}

// The model client's statistics (the "llm" record of the conversation's stats, or that record).
export interface LlmStats {
  PromptTokens?: number;
  CompletionTokens?: number;
  CachedTokens?: number;
  CachePct?: number;
  GenerationTime?: number;
  LastPromptTokens?: number;
  LastCompletionTokens?: number;
  UsageSeen?: boolean;
}

export function llmStats(stats: unknown): LlmStats {
  if (!stats || typeof stats !== "object") return {};
  const s = stats as { llm?: unknown };
  return (s.llm && typeof s.llm === "object" ? s.llm : s) as LlmStats;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function tokensInUse(stats: LlmStats, usage: Usage | undefined): number {
  if (num(stats.LastPromptTokens) > 0) return num(stats.LastPromptTokens) + num(stats.LastCompletionTokens);
  return num(usage?.input_tokens) + num(usage?.output_tokens);
}

export type RingLevel = "" | "warn" | "hot";

export function ringOf(tokens: number, window: number): { ratio: number; percent: number; level: RingLevel } {
  const ratio = window > 0 ? Math.min(1, tokens / window) : 0;
  return { ratio, percent: Math.round(ratio * 100), level: ratio >= 0.85 ? "hot" : ratio >= 0.6 ? "warn" : "" };
}

// Below 10000 as is; from 10000 in ten-thousands with one decimal and "万".
export function formatTokens(n: number | undefined): string {
  if (!n) return "0";
  if (n < 10000) return String(n);
  return (n / 10000).toFixed(1).replace(/\.0$/, "") + "万";
}

export interface TipInput {
  scope: string;
  tokens: number;
  window: number;
  exact: boolean;
  stats: LlmStats;
  usage?: Usage;
  totals?: { prompt: number; completion: number };
  usageModel?: string;
  model?: string;
}

export function usageTipRows(i: TipInput): Array<[string, string]> {
  const tr = (s: string) => t(i.scope, s);
  const ring = ringOf(i.tokens, i.window);
  const dash = "—";
  const seen = i.stats.UsageSeen === true;
  const total = (fromStats: unknown, fromTotals: number | undefined) => {
    const n = Math.max(seen ? num(fromStats) : 0, num(fromTotals));
    return n > 0 ? formatTokens(n) : dash;
  };
  let cache = dash;
  const input = num(i.usage?.input_tokens);
  const cached = i.usage?.input_tokens_details?.cached_tokens;
  if (typeof i.stats.CachePct === "number" && i.stats.CachePct >= 0) cache = Math.round(i.stats.CachePct) + "%";
  else if (input > 0 && typeof cached === "number") cache = Math.round((cached / input) * 100) + "%";
  const gen = num(i.stats.GenerationTime) / 1e9;
  const speed = num(i.stats.CompletionTokens) > 0 && gen > 0 ? Math.round(num(i.stats.CompletionTokens) / gen) + " tok/s" : dash;
  const rows: Array<[string, string]> = [
    [tr("上下文容量"), `${formatTokens(i.tokens)} / ${formatTokens(i.window)}${i.exact ? "" : tr("(预估)")} · ${ring.percent}%`],
    [tr("总输入"), total(i.stats.PromptTokens, i.totals?.prompt)],
    [tr("总输出"), total(i.stats.CompletionTokens, i.totals?.completion)],
    [tr("输出"), formatTokens(num(i.usage?.output_tokens))],
    [tr("缓存命中率"), cache],
    [tr("生成速度"), speed],
  ];
  const um = i.usageModel;
  const m = i.model;
  if (um && m && um !== m) rows.push([tr("模型"), `${um} → ${m}`]);
  else if (um || m) rows.push([tr("模型"), (um || m)!]);
  return rows;
}

// ---- texts of the field

export interface FieldState {
  scope: string;
  inputRequired: boolean;
  running: boolean;
  placeholder?: string;
  mobile: boolean;
  touch: boolean;
  voiceMsg?: string;
}

export function placeholderOf(s: FieldState): string {
  if (s.inputRequired) return t(s.scope, "等待应答上方问题…");
  if (s.placeholder) return s.placeholder;
  return s.mobile || s.touch ? t(s.scope, "发送消息…(/ 指令)") : t(s.scope, "发送消息…(/ 指令,Enter 发送,Shift+Enter 换行)");
}

export function hintOf(s: FieldState): string {
  if (s.voiceMsg) return s.voiceMsg;
  if (s.running) return t(s.scope, "回合运行中,发送的消息将排队等候");
  if (s.inputRequired) return t(s.scope, "模型在等待上面的交互应答");
  return "";
}

// ---- voice transcript

// Characters an input method may leave behind when the hotkey is pressed.
export const IME_JUNK_CHARS = "\u0060\u00b7\u30fb\u2027\u30fb";

// The field with the transcript put in at the selection, after dropping, just before it, a run of
// input-method leftovers and of the hotkey's key when the hotkey is a plain key.
export function insertTranscript(text: string, start: number, end: number, transcript: string, hotkey: string): { text: string; cursor: number } {
  const hk = parseHotkey(hotkey);
  const junk = new Set([...IME_JUNK_CHARS]);
  if (hk && !hk.mod && !hk.shift && !hk.alt) junk.add(hk.key).add(hk.key.toUpperCase());
  let cut = start;
  while (cut > 0 && junk.has(text[cut - 1])) cut--;
  const before = text.slice(0, cut) + transcript;
  return { text: before + text.slice(end), cursor: before.length };
}

// ---- hold to talk

export const HOLD_MS = 350;
export const HOLD_SLOP_PX = 10;
export const CANCEL_RISE_PX = 80;

export interface HoldCallbacks {
  start(): void;
  end(cancelled: boolean): void;
  // The pointer entered or left the cancel zone while holding.
  zone?(inZone: boolean): void;
}

// idle → pending on a press; pending → holding after 350 ms without moving more than 10 px; a rise
// of 80 px while holding is the cancel zone. Release while pending is a tap.
export class HoldGesture {
  state: "idle" | "pending" | "holding" = "idle";
  inZone = false;
  private x = 0;
  private y = 0;
  private timer?: ReturnType<typeof setTimeout>;

  constructor(private readonly cb: HoldCallbacks) {}

  down(x: number, y: number): void {
    this.reset();
    this.state = "pending";
    this.x = x;
    this.y = y;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.state = "holding";
      this.cb.start();
    }, HOLD_MS);
  }

  move(x: number, y: number): void {
    if (this.state === "pending") {
      if (Math.hypot(x - this.x, y - this.y) > HOLD_SLOP_PX) this.reset();
    } else if (this.state === "holding") {
      const zone = this.y - y >= CANCEL_RISE_PX;
      if (zone !== this.inZone) {
        this.inZone = zone;
        this.cb.zone?.(zone);
      }
    }
  }

  // "tap" for a release while pending, "hold" when it ended a hold, "" otherwise.
  up(): "tap" | "hold" | "" {
    const was = this.state;
    const zone = this.inZone;
    this.reset();
    if (was === "holding") this.cb.end(zone);
    return was === "pending" ? "tap" : was === "holding" ? "hold" : "";
  }

  // An interrupted pointer ends a hold as cancelled.
  cancel(): void {
    const was = this.state;
    this.reset();
    if (was === "holding") this.cb.end(true);
  }

  private reset(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = undefined;
    this.state = "idle";
    this.inZone = false;
  }
}

// Change tests of the properties that the chat view makes anew on each drawing (lists filtered
// from the items, provider groups, totals): the composer draws again only when what they hold
// changed, not for every streamed delta of the answer above it.
export function listChanged(next: readonly unknown[] | undefined, prev: readonly unknown[] | undefined): boolean {
  if (next === prev) return false;
  if (!next || !prev || next.length !== prev.length) return true;
  return next.some((x, i) => x !== prev[i]);
}

export function valueChanged(next: unknown, prev: unknown): boolean {
  return next !== prev && JSON.stringify(next) !== JSON.stringify(prev);
}

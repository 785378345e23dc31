// Pure helpers of the session views: names, counts, durations, console filtering and clock times.
import type { ConsoleLine } from "../chat/store";
import { t } from "../i18n";

// A picked folder's project name: its last path segment, else the whole path.
export function folderName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const seg = trimmed.split(/[/\\]/).pop();
  return seg || path;
}

// Token counts: as they are under 10000, else in 万 with one decimal (".0" dropped).
export function tokenCount(n: number | undefined, scope = "default"): string {
  const v = n ?? 0;
  if (v < 10000) return String(v);
  return (v / 10000).toFixed(1).replace(/\.0$/, "") + t(scope, "万");
}

// A tool call's duration: "340ms", "2.5s", "3m5s".
export function callDuration(ms: number): string {
  const d = Math.max(0, ms);
  if (d < 1000) return `${Math.floor(d)}ms`;
  if (d < 60_000) return `${(d / 1000).toFixed(1)}s`;
  const s = Math.floor(d / 1000);
  return `${Math.floor(s / 60)}m${s % 60}s`;
}

export type ConsoleFilter = "all" | "events" | "problems";

export function consoleFilter(lines: ConsoleLine[], filter: ConsoleFilter): ConsoleLine[] {
  if (filter === "events") return lines.filter((l) => l.level === "event");
  if (filter === "problems") return lines.filter((l) => l.level === "warn" || l.level === "error");
  return lines;
}

const two = (n: number) => String(n).padStart(2, "0");
export const clockTime = (ms: number) => {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
};

// The chat core's relative time of a moment: "刚刚", minutes, hours, days, then a short date.
import { t } from "../i18n";

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const two = (n: number) => String(n).padStart(2, "0");

// Today: "HH:MM"; this year: "M/D HH:MM"; else "YYYY/M/D". Local time.
export function shortDate(ms: number, now = Date.now()): string {
  const at = new Date(ms);
  const today = new Date(now);
  const time = `${two(at.getHours())}:${two(at.getMinutes())}`;
  if (at.toDateString() === today.toDateString()) return time;
  if (at.getFullYear() === today.getFullYear()) return `${at.getMonth() + 1}/${at.getDate()} ${time}`;
  return `${at.getFullYear()}/${at.getMonth() + 1}/${at.getDate()}`;
}

// ms: the moment (milliseconds, or an ISO text); a moment in the future counts as now.
export function relTime(scope: string, when: number | string | undefined, now = Date.now()): string {
  const ms = typeof when === "string" ? Date.parse(when) : when;
  if (ms === undefined || !Number.isFinite(ms)) return "";
  const d = Math.max(0, now - ms);
  if (d < MINUTE) return t(scope, "刚刚");
  if (d < HOUR) return t(scope, "{n}分钟", { n: Math.floor(d / MINUTE) });
  if (d < DAY) return t(scope, "{n}小时", { n: Math.floor(d / HOUR) });
  if (d < 30 * DAY) return t(scope, "{n}天", { n: Math.floor(d / DAY) });
  return shortDate(ms, now);
}

// Usage totals by session and tool durations by session and call, kept in page storage and pruned
// to their newest entries (insertion order).
import { readJson, storageKeys, writeJson } from "./storage";

export interface UsageEntry {
  basePrompt: number;
  baseCompletion: number;
  curPrompt: number;
  curCompletion: number;
  curResp: string;
}

export const USAGE_MAX = 500;
export const DURATIONS_MAX = 4000;

function readMap<T>(key: string): Record<string, T> {
  const raw = readJson<unknown>(key);
  return raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, T>) : {};
}

// Keeps the last max keys in insertion order.
function pruned<T>(map: Record<string, T>, max: number): Record<string, T> {
  const keys = Object.keys(map);
  for (const k of keys.slice(0, Math.max(0, keys.length - max))) delete map[k];
  return map;
}

export function emptyUsage(): UsageEntry {
  return { basePrompt: 0, baseCompletion: 0, curPrompt: 0, curCompletion: 0, curResp: "" };
}

export function loadUsage(sessionId: string): UsageEntry {
  const e = readMap<UsageEntry>(storageKeys.usageTotals)[sessionId];
  return e && typeof e === "object" ? { ...emptyUsage(), ...e } : emptyUsage();
}

export function saveUsage(sessionId: string, entry: UsageEntry): void {
  const map = readMap<UsageEntry>(storageKeys.usageTotals);
  delete map[sessionId];
  map[sessionId] = entry;
  writeJson(storageKeys.usageTotals, pruned(map, USAGE_MAX));
}

export function deleteUsage(sessionId: string): void {
  const map = readMap<UsageEntry>(storageKeys.usageTotals);
  if (!(sessionId in map)) return;
  delete map[sessionId];
  writeJson(storageKeys.usageTotals, map);
}

// A usage report for response respId: a new response moves the current counts into the bases.
export function countUsage(entry: UsageEntry, respId: string, input: number, output: number): void {
  if (respId !== entry.curResp) {
    entry.basePrompt += entry.curPrompt;
    entry.baseCompletion += entry.curCompletion;
    entry.curResp = respId;
  }
  entry.curPrompt = input;
  entry.curCompletion = output;
}

export function usageTotals(entry: UsageEntry): { prompt: number; completion: number } {
  return { prompt: entry.basePrompt + entry.curPrompt, completion: entry.baseCompletion + entry.curCompletion };
}

const durKey = (sessionId: string, callId: string) => `${sessionId}\u0000${callId}`;

export function saveDuration(sessionId: string, callId: string, start: number, end: number): void {
  const map = readMap<[number, number]>(storageKeys.toolDurations);
  const k = durKey(sessionId, callId);
  delete map[k];
  map[k] = [start, end];
  writeJson(storageKeys.toolDurations, pruned(map, DURATIONS_MAX));
}

export function loadDuration(sessionId: string, callId: string): [number, number] | undefined {
  const pair = readMap<unknown>(storageKeys.toolDurations)[durKey(sessionId, callId)];
  return Array.isArray(pair) && pair.length === 2 && pair.every((n) => typeof n === "number")
    ? (pair as [number, number])
    : undefined;
}

// Local ids: prefix, "-", the time in ms in base 36, "-", a page-wide counter in base 36.
// Prefixes: "p" projects, "op" operators, "a" automation tasks, "d" drafts, and the item kinds'
// "u", "a", "t", "n", "s", "e", "ask", "ap".
let counter = 0;

export function localId(prefix: string): string {
  counter += 1;
  return `${prefix}-${Date.now().toString(36)}-${counter.toString(36)}`;
}

export const DRAFT_PREFIX = "draft:";

export function isDraftId(id: string): boolean {
  return id.startsWith(DRAFT_PREFIX);
}

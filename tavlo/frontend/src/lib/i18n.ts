// The per-scope message tables. Every user-facing text of the web interface is written in Chinese
// in the code and passed through t(scope, text, values): the key is the Chinese text itself, the
// scope's table (set by the host page, with a locale name) may give another wording, and every
// "{name}" placeholder is then replaced by its value. A text without an entry is shown unchanged.
// Page-wide state on the page's one event loop.

export interface MessageTable {
  locale: string;
  entries: Record<string, string>;
}

export type MessageValues = Record<string, string | number>;

const tables = new Map<string, MessageTable>();

// Sets (or with null removes) the table of a scope.
export function setMessageTable(scope: string, table: MessageTable | null): void {
  if (table) tables.set(scope, table);
  else tables.delete(scope);
}

export function messageTable(scope: string): MessageTable | undefined {
  return tables.get(scope);
}

// The locale of a scope's table, "zh-CN" (the texts as written) without one.
export function localeOf(scope: string): string {
  return tables.get(scope)?.locale ?? "zh-CN";
}

export function t(scope: string, text: string, values?: MessageValues): string {
  const entries = tables.get(scope)?.entries;
  const wording = entries && Object.prototype.hasOwnProperty.call(entries, text) ? entries[text] : text;
  if (!values) return wording;
  return wording.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

// The markdown renderer of the web interface: text in, an HTML string out that callers insert as
// markup, so everything the renderer does not produce itself is escaped. It supports exactly the
// block rules (fences, headings, rules, quotes, tables, lists nested by indentation, paragraphs)
// and the inline rules (code spans, images, links, strong, emphasis, deleted text) below: no raw
// HTML.
//
// Images that point at another origin than the page's are not fetched on their own: injected text
// in a tool result could otherwise send data to any server through the address. They render as a
// placeholder button that shows the address and loads the image when clicked (one document-wide
// click listener, installed on first use in a page).

import { t } from "./i18n";

export type MarkdownDensity = "full" | "compact";

export interface RenderOptions {
  // Scope whose message table words the image placeholder; "default" when absent.
  scope?: string;
}

const ENTITY: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ENTITY[c]);
}

// Line rules that the streamed form (markdown-stream.ts) follows too.
export const FENCE_OPEN = /^```(\w*)\s*$/;
export const FENCE_CLOSE = /^```\s*$/;
export const BLANK = /^\s*$/;
const HEADING = /^(#{1,6})\s+(.*)$/;
const RULE = /^(?:-{3,}|\*{3,}|_{3,})\s*$/;
const BULLET = /^\s*[-*+]\s+/;
const NUMBERED = /^\s*\d+[.)]\s+/;
const DELIM_CELL = /^:?-+:?$/;

type Align = "" | "center" | "right";

export function renderMarkdown(text: string | null | undefined, options: RenderOptions = {}): string {
  if (!text) return "";
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const inline = (s: string) => formatInline(s, options.scope ?? "default");
  const out: string[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const fence = FENCE_OPEN.exec(line);
    if (fence) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !FENCE_CLOSE.test(lines[i])) body.push(lines[i++]);
      i++; // the closing line, or past the end
      const lang = fence[1] ? ` data-lang="${escapeHtml(fence[1])}"` : "";
      out.push(`<pre class="md-code"${lang}><code>${escapeHtml(body.join("\n"))}</code></pre>`);
      continue;
    }
    if (BLANK.test(line)) {
      i++;
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      const n = heading[1].length;
      out.push(`<h${n} class="md-h">${inline(heading[2])}</h${n}>`);
      i++;
      continue;
    }
    if (RULE.test(line)) {
      out.push('<hr class="md-hr">');
      i++;
      continue;
    }
    if (line.startsWith(">")) {
      const parts: string[] = [];
      while (i < lines.length && lines[i].startsWith(">")) parts.push(lines[i++].slice(1).replace(/^ /, ""));
      out.push(`<blockquote class="md-quote">${inline(parts.join(" "))}</blockquote>`);
      continue;
    }
    if (startsTable(lines, i)) {
      i = renderTable(lines, i, inline, out);
      continue;
    }
    if (BULLET.test(line) || NUMBERED.test(line)) {
      i = renderList(lines, i, inline, out, false);
      continue;
    }
    const para = [line];
    i++;
    while (i < lines.length && !endsParagraph(lines, i)) para.push(lines[i++]);
    out.push(`<p class="md-p">${inline(para.join("\n")).replace(/\n/g, "<br>")}</p>`);
  }
  return out.join("");
}

// A list item's marker kind, indentation (a tab counts 4) and text, or null.
function listItem(line: string): { tag: "ul" | "ol"; indent: number; text: string } | null {
  const marker = BULLET.test(line) ? BULLET : NUMBERED.test(line) ? NUMBERED : null;
  if (!marker) return null;
  const indent = (/^\s*/.exec(line)?.[0] ?? "").replace(/\t/g, "    ").length;
  return { tag: marker === BULLET ? "ul" : "ol", indent, text: line.replace(marker, "") };
}

// One list from line i: consecutive items of one marker kind; an item indented deeper than the
// list's first goes, with its own list, into the item before it. A nested list ends at an item
// indented less than its first; the outermost takes such an item as one of its own (as before:
// indentation alone never splits a list). Answers the line after the list.
function renderList(lines: string[], i: number, inline: (s: string) => string, out: string[], nested: boolean): number {
  const first = listItem(lines[i])!;
  let base = first.indent;
  const items: string[] = [];
  while (i < lines.length) {
    const item = listItem(lines[i]);
    if (!item) break;
    if (item.indent > base && items.length > 0) {
      const sub: string[] = [];
      i = renderList(lines, i, inline, sub, true);
      items[items.length - 1] += sub.join("");
      continue;
    }
    if (item.indent < base) {
      if (nested) break;
      base = item.indent;
    }
    if (item.tag !== first.tag) break;
    items.push(inline(item.text));
    i++;
  }
  out.push(`<${first.tag}>${items.map((it) => `<li>${it}</li>`).join("")}</${first.tag}>`);
  return i;
}

function endsParagraph(lines: string[], i: number): boolean {
  const line = lines[i];
  return (
    BLANK.test(line) ||
    line.startsWith("```") ||
    HEADING.test(line) ||
    BULLET.test(line) ||
    NUMBERED.test(line) ||
    line.startsWith(">") ||
    startsTable(lines, i)
  );
}

// Cells of a table row: the trimmed line less one leading and one trailing "|", split at every "|"
// not written "\|" (which stands for a "|" in the cell), each cell trimmed.
function splitRow(line: string): string[] {
  let s = line.trim();
  if (s.startsWith("|")) s = s.slice(1);
  if (s.endsWith("|") && !s.endsWith("\\|")) s = s.slice(0, -1);
  return s.split(/(?<!\\)\|/).map((cell) => cell.replace(/\\\|/g, "|").trim());
}

function delimiterAligns(line: string): Align[] | null {
  const cells = splitRow(line);
  if (!cells.every((c) => DELIM_CELL.test(c))) return null;
  return cells.map((c) => (c.startsWith(":") && c.endsWith(":") ? "center" : c.endsWith(":") ? "right" : ""));
}

function startsTable(lines: string[], i: number): boolean {
  const line = lines[i];
  return !BLANK.test(line) && line.includes("|") && i + 1 < lines.length && delimiterAligns(lines[i + 1]) !== null;
}

function renderTable(lines: string[], i: number, inline: (s: string) => string, out: string[]): number {
  const head = splitRow(lines[i]);
  const aligns = delimiterAligns(lines[i + 1]) ?? [];
  i += 2;
  const cell = (tag: string, text: string, col: number) => {
    const align = aligns[col] ?? "";
    const style = align ? ` style="text-align:${align}"` : "";
    return `<${tag}${style}>${inline(text)}</${tag}>`;
  };
  const rows: string[] = [];
  while (i < lines.length && !BLANK.test(lines[i]) && lines[i].includes("|")) {
    const cells = splitRow(lines[i++]);
    rows.push(`<tr>${head.map((_, col) => cell("td", cells[col] ?? "", col)).join("")}</tr>`);
  }
  out.push(
    `<table class="md-table"><thead><tr>${head.map((h, col) => cell("th", h, col)).join("")}</tr></thead>` +
      `<tbody>${rows.join("")}</tbody></table>`,
  );
  return i;
}

const SLOT = "\u0000";
const TARGET = /^https?:\/\//i;

// Inline formatting. Code spans and the targets of links and images are set aside as numbered slots
// while the emphasis rules run, so "*" or "~" inside them stays as written.
function formatInline(text: string, scope: string): string {
  const slots: string[] = [];
  const keep = (html: string) => `${SLOT}${slots.push(html) - 1}${SLOT}`;
  let s = escapeHtml(text.replaceAll(SLOT, "\uFFFD"));
  s = s.replace(/`([^`\n]+)`/g, (_, code: string) => keep(`<code>${code}</code>`));
  s = s.replace(/!\[([^\]\n]*)\]\(([^)\s]+)\)/g, (whole, _alt: string, target: string) => {
    const url = target.trim();
    if (!TARGET.test(url)) return whole;
    if (sameOrigin(url)) return `<img src="${keep(url)}" alt="" loading="lazy">`;
    const label = escapeHtml(t(scope, "点击加载图片")) + ": " + keep(url);
    return `<button type="button" class="md-img-ph" data-src="${keep(url)}">${label}</button>`;
  });
  s = s.replace(/\[([^\]\n]*)\]\(([^)\s]+)\)/g, (whole, label: string, target: string) => {
    const url = target.trim();
    if (!TARGET.test(url)) return whole;
    return `<a href="${keep(url)}" target="_blank" rel="noopener noreferrer">${label}</a>`;
  });
  s = s.replace(/\*\*\*([^\n]+?)\*\*\*/g, "<strong><em>$1</em></strong>");
  s = s.replace(/\*\*([^\n]+?)\*\*/g, "<strong>$1</strong>");
  s = s.replace(/(?<!\*)\*([^*\n]+)\*(?!\*)/g, "<em>$1</em>");
  s = s.replace(/~~([^\n]+?)~~/g, "<del>$1</del>");
  return s.replace(/\u0000(\d+)\u0000/g, (_, n: string) => slots[Number(n)]);
}

// The page's origin, from location.href so that it holds under the desktop's own URL scheme too.
function pageOrigin(): string | undefined {
  const href = globalThis.location?.href;
  if (!href) return undefined;
  try {
    const u = new URL(href);
    return `${u.protocol}//${u.host}`.toLowerCase();
  } catch {
    return undefined;
  }
}

function sameOrigin(url: string): boolean {
  const origin = pageOrigin();
  if (!origin) return false;
  try {
    const u = new URL(url.replace(/&amp;/g, "&"));
    return `${u.protocol}//${u.host}`.toLowerCase() === origin;
  } catch {
    return false;
  }
}

// One listener for the whole document: a click on an image placeholder (inside any shadow root)
// replaces it by the image it names.
function installPlaceholderLoader(): void {
  const doc = globalThis.document;
  if (!doc || (globalThis as { __tavloMdImages?: boolean }).__tavloMdImages) return;
  (globalThis as { __tavloMdImages?: boolean }).__tavloMdImages = true;
  doc.addEventListener("click", (ev) => {
    const el = ev.composedPath().find((n) => n instanceof HTMLElement && n.classList.contains("md-img-ph"));
    if (!(el instanceof HTMLElement)) return;
    const src = el.dataset.src ?? "";
    if (!TARGET.test(src)) return;
    const img = doc.createElement("img");
    img.src = src;
    img.alt = "";
    img.loading = "lazy";
    el.replaceWith(img);
  });
}
installPlaceholderLoader();

interface DensityTable {
  gap: string;
  headingMargin: string;
  h12: string;
  h12Extra: string;
  h3: string;
  h46: string;
  codePad: string;
  blockBg: string;
  blockPad: string;
  codeLine: string;
  listIndent: string;
  itemMargin: string;
  quotePad: string;
  ruleMargin: string;
  tableFont: string;
  cellBorder: string;
  cellPad: string;
  cellFont: string;
}

const DENSITY: Record<MarkdownDensity, DensityTable> = {
  full: {
    gap: "8px",
    headingMargin: "14px 0 7px",
    h12: "16px",
    h12Extra: "border-bottom: 1px solid var(--tavlo-border-soft); padding-bottom: 4px;",
    h3: "14.5px",
    h46: "13.5px",
    codePad: "1px 5px",
    blockBg: "#131418",
    blockPad: "10px 12px",
    codeLine: "line-height: 1.6; color: #c6cad2;",
    listIndent: "22px",
    itemMargin: "2px 0",
    quotePad: "2px 12px",
    ruleMargin: "12px 0",
    tableFont: "inherit",
    cellBorder: "var(--tavlo-border)",
    cellPad: "4px 10px",
    cellFont: "var(--tavlo-font-size-sm)",
  },
  compact: {
    gap: "6px",
    headingMargin: "8px 0 4px",
    h12: "var(--tavlo-font-size)",
    h12Extra: "",
    h3: "var(--tavlo-font-size-sm)",
    h46: "var(--tavlo-font-size-xs)",
    codePad: "1px 4px",
    blockBg: "var(--tavlo-bg-raise)",
    blockPad: "6px 8px",
    codeLine: "line-height: 1.5;",
    listIndent: "18px",
    itemMargin: "1px 0",
    quotePad: "2px 10px",
    ruleMargin: "8px 0",
    tableFont: "var(--tavlo-font-size-xs)",
    cellBorder: "var(--tavlo-border-soft)",
    cellPad: "3px 7px",
    cellFont: "inherit",
  },
};

// The style sheet of rendered markdown inside the container selector, in one of the two densities.
export function markdownStyles(density: MarkdownDensity, selector = ".md"): string {
  const d = DENSITY[density] ?? DENSITY.full;
  const c = selector;
  return `
${c} .md-p, ${c} .md-h, ${c} .md-code, ${c} .md-quote, ${c} .md-table, ${c} ul, ${c} ol { margin: 0 0 ${d.gap}; }
${c} > :first-child { margin-top: 0; }
${c} > :last-child { margin-bottom: 0; }
${c} .md-h { margin: ${d.headingMargin}; font-weight: 650; line-height: 1.4; }
${c} h1.md-h, ${c} h2.md-h { font-size: ${d.h12}; ${d.h12Extra} }
${c} h3.md-h { font-size: ${d.h3}; }
${c} h4.md-h, ${c} h5.md-h, ${c} h6.md-h { font-size: ${d.h46}; }
${c} code { font-family: var(--tavlo-mono); font-size: 0.9em; background: var(--tavlo-bg-hover); border-radius: 4px; padding: ${d.codePad}; }
${c} .md-code { background: ${d.blockBg}; padding: ${d.blockPad}; border-radius: var(--tavlo-radius-sm); overflow: auto; white-space: pre-wrap; word-break: break-all; font-size: var(--tavlo-font-size-xs); ${d.codeLine} }
${c} .md-code code { background: none; padding: 0; border-radius: 0; font-size: inherit; }
${c} a { color: var(--tavlo-accent-text); }
${c} ul, ${c} ol { padding-left: ${d.listIndent}; }
${c} li { margin: ${d.itemMargin}; }
${c} .md-quote { border-left: 3px solid var(--tavlo-text-dim); padding: ${d.quotePad}; color: var(--tavlo-text-dim); }
${c} .md-hr { margin: ${d.ruleMargin}; border: none; border-top: 1px solid var(--tavlo-border); }
${c} .md-table { display: block; max-width: 100%; overflow-x: auto; border-collapse: collapse; font-size: ${d.tableFont}; }
${c} .md-table th, ${c} .md-table td { border: 1px solid ${d.cellBorder}; padding: ${d.cellPad}; font-size: ${d.cellFont}; text-align: left; vertical-align: top; }
${c} .md-table th { background: var(--tavlo-bg-hover); font-weight: 650; white-space: nowrap; }
${c} img { max-width: 100%; }
${c} .md-img-ph { font: inherit; font-size: var(--tavlo-font-size-xs); color: var(--tavlo-text-dim); background: var(--tavlo-bg-hover); border: 1px dashed var(--tavlo-border); border-radius: var(--tavlo-radius-sm); padding: 4px 8px; cursor: pointer; max-width: 100%; overflow-wrap: anywhere; text-align: left; }
`;
}

// The composer's drafts: what the user left typed, kept per session in the session index (a
// conversation's in its entry, a new session's in its project's record), so that it is where the
// user left it after a switch, a visit to the settings, a close or a kill. Pure functions; the
// store keeps and saves them.
import type { ComposerDraft, SessionEntry } from "./session-index";

// A draft as stored: the index file may have been edited by hand, so only well-formed parts count.
export function readDraft(raw: unknown): ComposerDraft {
  const d = raw as { text?: unknown; images?: unknown } | undefined;
  const text = typeof d?.text === "string" ? d.text : "";
  const images = Array.isArray(d?.images) ? d.images.filter((u): u is string => typeof u === "string") : [];
  return images.length ? { text, images } : { text };
}

// Nothing to keep: no text but blanks, no image.
export function isEmptyDraft(d: ComposerDraft): boolean {
  return !d.text.trim() && !(d.images?.length ?? 0);
}

export function sameDraft(a: ComposerDraft, b: ComposerDraft): boolean {
  return a.text === b.text && (a.images ?? []).join("\n") === (b.images ?? []).join("\n");
}

// first, then second, as one message: texts apart by an empty line, images in order.
export function joinDrafts(first: ComposerDraft, second: ComposerDraft): ComposerDraft {
  const text = [first.text, second.text].filter((t) => t.trim()).join("\n\n");
  const images = [...(first.images ?? []), ...(second.images ?? [])];
  return images.length ? { text, images } : { text };
}

// The messages still queued when the page went away become the start of the session's draft, in
// one write: from then on they are in one place only, shown in their own session and sent from
// there once. Answers whether the entry changed.
export function restoreUnsent(entry: SessionEntry): boolean {
  if (!("unsent" in entry)) return false;
  const unsent = Array.isArray(entry.unsent) ? entry.unsent.map(readDraft) : [];
  delete entry.unsent;
  const draft = [...unsent, readDraft(entry.draft)].reduce(joinDrafts, { text: "" });
  if (isEmptyDraft(draft)) delete entry.draft;
  else entry.draft = draft;
  return true;
}

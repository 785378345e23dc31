// The page-wide slot of a message held back because no model was configured: the next chat view
// that connects puts it back into its composer.
export interface PendingDraft {
  text: string;
  images: string[];
}

let slot: PendingDraft | undefined;

export function setPendingDraft(draft: PendingDraft): void {
  slot = draft;
}

export function takePendingDraft(): PendingDraft | undefined {
  const d = slot;
  slot = undefined;
  return d;
}

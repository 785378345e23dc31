// One configuration's saves, one at a time. Each edit is counted; a save sends the newest local
// copy when its turn comes, and a read-back (a load, or the reload after a save) may replace the
// local copy only while no edit is waiting to be sent. So an earlier PUT never lands after a newer
// edit, and a read-back never wipes an edit made meanwhile. Page event loop only.

export class SaveLane {
  private tail: Promise<unknown> = Promise.resolve();
  private edits = 0;
  private sent = 0;

  // Call on every local edit, before saving it.
  edited(): void {
    this.edits++;
  }

  // Whether a read-back may replace the local copy now.
  get settled(): boolean {
    return this.sent === this.edits;
  }

  // Runs send after the saves queued before it; marks the edits it covers as sent when it succeeds.
  save<T>(send: () => Promise<T>): Promise<T> {
    const run = this.tail.then(async () => {
      const covers = this.edits;
      const result = await send();
      this.sent = Math.max(this.sent, covers);
      return result;
    });
    this.tail = run.catch(() => {});
    return run;
  }
}

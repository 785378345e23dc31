// The two-click confirmation of destructive controls: the first click arms the control's key for
// 3 s (the control then shows its confirm wording), a second click on the same key in that time
// disarms and runs the action; arming another key replaces the armed one. The owner calls
// `dispose()` when it leaves the page and re-renders on `onChange`. Page event loop.

export const CONFIRM_MS = 3000;

export class TwoClickConfirm {
  armed = "";
  private timer?: ReturnType<typeof setTimeout>;

  constructor(private readonly onChange: () => void) {}

  isArmed(key: string): boolean {
    return this.armed === key;
  }

  // One click on the control of key: true when this click confirmed (action has run).
  click(key: string, action: () => void): boolean {
    if (this.armed === key) {
      this.disarm();
      action();
      return true;
    }
    clearTimeout(this.timer);
    this.armed = key;
    this.timer = setTimeout(() => this.disarm(), CONFIRM_MS);
    this.onChange();
    return false;
  }

  disarm(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    if (!this.armed) return;
    this.armed = "";
    this.onChange();
  }

  dispose(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.armed = "";
  }
}

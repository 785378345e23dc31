// VoiceInput: the composer's voice input. The microphone button and the page-wide hotkey start
// and stop a recording; on mobile, holding the field records until it is let go (a rise into the
// cancel zone cancels). The transcript goes into the field at the caret, and is sent at once when
// the settings say so. A Lit ReactiveController of the composer; on the page's event loop.
import { html, nothing, svg, type ReactiveController, type ReactiveControllerHost } from "lit";
import { settings } from "../settings/store";
import { matchHotkey, parseHotkey } from "../settings/speech";
import { Recorder } from "../speech/recorder";
import { recorderOptions, voiceInputOffered, warmUp } from "../speech/index";
import { Subscriptions } from "../subscriptions";
import { HoldGesture, insertTranscript } from "./composer-logic";

export type VoiceState = "idle" | "recording" | "uploading";

const VOICE_MSG_MS = 5000;

// Key presses already handled by a composer: the hotkey reaches one composer only.
const handledKeys = new WeakSet<Event>();

// What voice input needs of the composer.
export interface VoiceHost extends ReactiveControllerHost {
  readonly renderRoot: HTMLElement | DocumentFragment;
  readonly mobile: boolean;
  // The field's text (setting it draws the field anew).
  text: string;
  readonly field: HTMLTextAreaElement | null;
  fitField(): void;
  send(): Promise<void>;
  tr(text: string, values?: Record<string, string | number>): string;
}

export class VoiceInput implements ReactiveController {
  state: VoiceState = "idle";
  // What the composer shows in place of its hint for a while ("recording…", a failure).
  message = "";
  // The field is held (mobile), and whether the finger is in the cancel zone.
  holdActive = false;
  holdZone = false;

  private recorder?: Recorder;
  private starting?: Promise<boolean>;
  private releaseWhileStarting?: "stop" | "cancel";
  private msgTimer?: ReturnType<typeof setTimeout>;
  private readonly hold = new HoldGesture({
    start: () => this.holdStart(),
    end: (cancelled) => this.holdEnd(cancelled),
    zone: (inZone) => this.set(() => (this.holdZone = inZone)),
  });

  constructor(private readonly host: VoiceHost) {
    host.addController(this);
    new Subscriptions(host)
      .listen(document, "keydown", (e) => this.docKey(e as KeyboardEvent))
      .listen(globalThis, "tavlo-host-voice-ready", () => host.requestUpdate());
  }

  hostDisconnected(): void {
    this.hold.cancel();
    if (this.state !== "idle" || this.starting) void this.cancel(true);
    if (this.msgTimer) clearTimeout(this.msgTimer);
  }

  // Whether voice input is set up.
  get ready(): boolean {
    return voiceInputOffered(settings.speech);
  }

  // Escape while recording cancels it; true when the key was taken.
  key(e: KeyboardEvent): boolean {
    if (e.key !== "Escape" || this.state !== "recording") return false;
    e.preventDefault();
    void this.cancel();
    return true;
  }

  // The field's pointer events: holding it records (mobile only).
  onFieldPointer(e: PointerEvent): void {
    if (!this.host.mobile) return;
    if (e.type === "pointerdown") {
      // The release and the rise into the cancel zone land outside the field.
      (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
      this.hold.down(e.clientX, e.clientY);
    }
    else if (e.type === "pointermove") this.hold.move(e.clientX, e.clientY);
    else if (e.type === "pointerup") this.hold.up();
    else this.hold.cancel();
  }

  onContextMenu(e: Event): void {
    if (this.holdActive || this.state === "recording" || this.hold.state !== "idle") e.preventDefault();
  }

  onFocus(): void {
    if (this.ready) warmUp();
  }

  renderMic() {
    if (!this.ready) return nothing;
    const tr = (text: string) => this.host.tr(text);
    const title = this.state === "recording" ? tr("停止录音并转写") : this.state === "uploading" ? tr("正在转写…") : tr("语音输入");
    return html`<button class="icon mic ${this.state}" title=${title} ?disabled=${this.state === "uploading"} @click=${() => this.toggle()}>
      ${svg`<svg viewBox="0 0 20 20" width="16" height="16"><rect x="7" y="2.5" width="6" height="10" rx="3" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M4.5 9.5a5.5 5.5 0 0 0 11 0M10 15v2.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>`}
    </button>`;
  }

  private set(change: () => void): void {
    change();
    this.host.requestUpdate();
  }

  private flash(msg: string): void {
    this.set(() => (this.message = msg));
    if (this.msgTimer) clearTimeout(this.msgTimer);
    this.msgTimer = setTimeout(() => this.set(() => (this.message = "")), VOICE_MSG_MS);
  }

  private toggle(): void {
    if (this.state === "uploading") return;
    if (this.state === "recording") void this.stop();
    else if (!this.starting) void this.start();
  }

  private docKey(e: KeyboardEvent): void {
    if (handledKeys.has(e) || !this.ready) return;
    const hk = parseHotkey(settings.speech.hotkey);
    if (!hk || !matchHotkey(hk, e)) return;
    const target = e.composedPath()[0];
    if (target instanceof Element && !this.host.renderRoot.contains(target)) {
      const foreign = target.closest("input, textarea, select, [contenteditable=''], [contenteditable=true], [role=listbox], tavlo-composer");
      if (foreign || (target as HTMLElement).isContentEditable) return;
    }
    handledKeys.add(e);
    e.preventDefault();
    this.toggle();
  }

  // Whether the recording started.
  private start(): Promise<boolean> {
    const tr = (text: string) => this.host.tr(text);
    const rec = new Recorder(recorderOptions(settings.speech));
    // At the length limit the recording is over: transcribe it as a press of the microphone would.
    rec.onLimit = () => {
      if (this.recorder === rec && this.state === "recording") void this.stop();
    };
    this.recorder = rec;
    this.releaseWhileStarting = undefined;
    this.starting = rec.start().then(
      () => {
        if (this.recorder !== rec) return false;
        this.set(() => (this.state = "recording"));
        this.flash(this.host.mobile ? tr("正在录音…松开结束并转写") : tr("正在录音…再点一次话筒结束并转写(Esc 取消)"));
        return true;
      },
      (e: unknown) => {
        if (this.recorder === rec) this.recorder = undefined;
        this.flash((e as Error | null)?.message || tr("无法开始录音"));
        return false;
      },
    );
    const started = this.starting;
    void started.then((ok) => {
      this.starting = undefined;
      const release = this.releaseWhileStarting;
      this.releaseWhileStarting = undefined;
      if (ok && release === "stop") void this.stop();
      else if (ok && release === "cancel") void this.cancel();
    });
    return started;
  }

  private async stop(): Promise<void> {
    const host = this.host;
    const rec = this.recorder;
    if (!rec || this.state !== "recording") return;
    this.set(() => (this.state = "uploading"));
    this.flash(host.tr("正在转写…"));
    try {
      const transcript = await rec.stop();
      if (this.recorder !== rec) return;
      const f = host.field;
      const start = f?.selectionStart ?? host.text.length;
      const end = f?.selectionEnd ?? start;
      const next = insertTranscript(host.text, start, end, transcript, settings.speech.hotkey);
      host.text = next.text;
      this.set(() => (this.message = ""));
      await host.updateComplete;
      if (f) {
        f.value = next.text;
        f.setSelectionRange(next.cursor, next.cursor);
        host.fitField();
      }
      if (settings.speech.autoSend) await host.send();
    } catch (e) {
      if (this.recorder === rec) this.flash((e as Error | null)?.message || host.tr("转写失败"));
    } finally {
      if (this.recorder === rec) {
        this.recorder = undefined;
        this.set(() => (this.state = "idle"));
      }
    }
  }

  private async cancel(silent = false): Promise<void> {
    const rec = this.recorder;
    this.recorder = undefined;
    this.set(() => (this.state = "idle"));
    this.releaseWhileStarting = undefined;
    if (rec) await rec.abort().catch(() => "");
    if (!silent) this.flash(this.host.tr("已取消录音"));
  }

  private holdStart(): void {
    if (!this.ready) {
      this.flash(this.host.tr("语音输入未启用:请在设置-语音中开启并配置转写接口"));
      return;
    }
    this.set(() => (this.holdActive = true));
    if (this.state === "idle" && !this.starting) void this.start();
  }

  private holdEnd(cancelled: boolean): void {
    if (!this.holdActive) return;
    this.set(() => {
      this.holdActive = false;
      this.holdZone = false;
    });
    if (this.starting) this.releaseWhileStarting = cancelled ? "cancel" : "stop";
    else if (cancelled) void this.cancel();
    else void this.stop();
  }
}

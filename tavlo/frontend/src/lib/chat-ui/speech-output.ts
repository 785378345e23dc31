// SpeechOutput: reading answers aloud in the chat view. The speech side keeps the player; this
// only starts and stops it, knows which answer is being read, reads a completed turn of the view's
// session when automatic reading is on, and shows a failure for a while. A Lit ReactiveController
// of the chat view; on the page's event loop.
import type { ReactiveController, ReactiveControllerHost } from "lit";
import type { ChatStore } from "../chat/turns";
import { settings } from "../settings/store";
import { onReading, read, readOptions, readingState, stopReading, voiceOutputOffered } from "../speech/index";
import { Subscriptions } from "../subscriptions";

const SPEECH_MSG_MS = 5000;

export class SpeechOutput implements ReactiveController {
  // The key (item id) of the answer being read, "" when none.
  speakingId = "";
  // The last failure, shown for a while.
  message = "";
  private timer?: ReturnType<typeof setTimeout>;

  constructor(
    private readonly host: ReactiveControllerHost,
    private readonly store: () => ChatStore | undefined,
  ) {
    host.addController(this);
    new Subscriptions(host)
      .on(onReading, (e) => this.setSpeaking(e.key ?? ""))
      .listen(globalThis, "tavlo:round-completed", (e) => this.roundCompleted((e as CustomEvent<{ sessionId: string; ok: boolean }>).detail));
  }

  hostConnected(): void {
    this.setSpeaking(readingState().key ?? "");
  }

  hostDisconnected(): void {
    clearTimeout(this.timer);
  }

  // Whether answers may be read aloud.
  on(): boolean {
    return voiceOutputOffered(settings.speech);
  }

  toggle(item: { id: string; text: string }): void {
    if (this.speakingId === item.id) stopReading();
    else this.speak(item.id, item.text);
  }

  showError(message: string): void {
    this.message = message;
    this.host.requestUpdate();
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.message = "";
      this.host.requestUpdate();
    }, SPEECH_MSG_MS);
  }

  private setSpeaking(id: string): void {
    if (id === this.speakingId) return;
    this.speakingId = id;
    this.host.requestUpdate();
  }

  private speak(id: string, text: string): void {
    read(id, text, readOptions(settings.speech)).catch((e: unknown) => this.showError(e instanceof Error ? e.message : String(e)));
  }

  // A completed turn of this view's session is read aloud when automatic reading is on.
  private roundCompleted(detail: { sessionId: string; ok: boolean }): void {
    const store = this.store();
    if (!detail?.ok || !store || detail.sessionId !== store.activeSessionId) return;
    if (!settings.speech.tts.autoSpeak || !this.on()) return;
    const rt = store.runtimes.get(detail.sessionId);
    const prefix = rt?.lastResponseId ? rt.lastResponseId + "\u0000" : "";
    const last = (rt?.items ?? []).filter((i) => i.kind === "assistant" && i.text.trim() && i.id.startsWith(prefix)).pop();
    if (last && last.kind === "assistant") this.speak(last.id, last.text);
  }
}

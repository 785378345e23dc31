// `tavlo-composer` on its own in the desktop page (test-serve, tavlo.localhost): slash completion and
// sending, pasted images, the queue and the running state, the pop-ups and the context ring, voice
// input through the host voice object and the speech relay against the fake speech service
// (button, hotkey, Escape), the mobile layout's hold gesture, and pending questions.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { browserMissing, openBrowser, settles, startServe, startSpeech, toneWav, type Browser, type FakeSpeech, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;
let speech: FakeSpeech;
let dir = "";
let b: Browser;

before(async () => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "tavlo-composer-"));
  fs.writeFileSync(path.join(dir, "host.wav"), toneWav(30));
  speech = await startSpeech();
  serve = await startServe({ env: { TAVLO_VB_SOURCE: path.join(dir, "host.wav") } });
  b = await openBrowser("composer", serve.url("/"));
  await b.page.waitForSelector("tavlo-desktop");
  await b.page.waitForFunction(() => !!(window as unknown as { tavloHostVoice?: unknown }).tavloHostVoice);
  // The composer on its own: the app shell shows no chat (and so no composer of its own).
  await b.page.evaluate(() => {
    const shell = document.querySelector("tavlo-desktop")!.shadowRoot!.querySelector("tavlo-app-shell") as unknown as { panels: string };
    shell.panels = "sessions";
  });
  await b.page.waitForFunction(() => !document.querySelector("tavlo-desktop")!.shadowRoot!.querySelector("tavlo-app-shell")!.shadowRoot!.querySelector("tavlo-chat"));
  await b.page.evaluate(async () => {
    const w = window as unknown as { lib: unknown; sent: unknown[]; events: string[] };
    w.lib = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
    w.sent = [];
    w.events = [];
  });
});
after(async () => {
  await b?.close();
  await serve?.stop();
  speech?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// A fresh composer at the bottom of the page with the given properties; its events are recorded.
async function mount(props: Record<string, unknown> = {}, width = 760): Promise<void> {
  await b.page.evaluate(
    ({ props, width }) => {
      document.getElementById("host")?.remove();
      const host = document.createElement("div");
      host.id = "host";
      host.style.cssText = `position:fixed;left:20px;bottom:20px;width:${width}px;z-index:10;background:#17181d;border-radius:12px`;
      const c = document.createElement("tavlo-composer") as unknown as HTMLElement & Record<string, unknown>;
      Object.assign(c, props);
      const w = window as unknown as { sent: unknown[]; events: string[] };
      w.sent = [];
      w.events = [];
      c.addEventListener("send", (e) => w.sent.push((e as CustomEvent).detail));
      for (const name of ["stop", "queue-remove", "policy-change", "model-change", "effort-change"]) {
        c.addEventListener(name, (e) => w.events.push(name + "=" + JSON.stringify((e as CustomEvent).detail ?? null)));
      }
      host.appendChild(c);
      document.body.appendChild(host);
    },
    { props, width },
  );
  await b.page.evaluate(() => (document.querySelector("tavlo-composer") as unknown as { updateComplete: Promise<unknown> }).updateComplete);
}

const sent = () => b.page.evaluate(() => (window as unknown as { sent: unknown[] }).sent);
const events = () => b.page.evaluate(() => (window as unknown as { events: string[] }).events);
const field = () => b.page.locator("tavlo-composer textarea");
const fieldValue = () => field().inputValue();

test("slash commands: '/pl' completes to '/plan ', a second Enter sends; '/plan' sends at once", { skip }, async () => {
  await mount({ providers: [{ name: "fake", models: ["fake/m"] }], model: "fake/m" });
  await field().click();
  await b.page.keyboard.type("/pl");
  const pop = b.page.locator("tavlo-composer .slash");
  await pop.waitFor();
  await settles(() => pop.locator(".cmd .name").allTextContents(), ["/plan", "/plugin"]);
  await settles(async () => (await pop.locator(".cmd.sel").textContent()) ?? "", (v) => assert.match(v, /计划模式开关 · on \| off\(缺省开启\)/));
  await b.shot("slash-pl");
  await b.page.keyboard.press("ArrowDown");
  await settles(() => pop.locator(".cmd.sel .name").textContent(), "/plugin");
  await b.page.keyboard.press("ArrowDown");
  await settles(() => pop.locator(".cmd.sel .name").textContent(), "/plan", "wraps around");
  await b.page.keyboard.press("Enter");
  await settles(() => fieldValue(), "/plan ");
  await settles(() => pop.count(), 0);
  await settles(() => sent(), []);
  await b.page.keyboard.press("Enter");
  await settles(() => sent(), [{ text: "/plan ", images: [] }]);
  await settles(() => fieldValue(), "", "the field is cleared after a send");

  await b.page.keyboard.type("/plan");
  await pop.waitFor();
  await b.page.keyboard.press("Enter");
  await settles(async () => (await sent())[1], { text: "/plan", images: [] });

  await b.page.keyboard.type("/go");
  await pop.waitFor();
  await b.page.keyboard.press("Tab");
  await settles(() => fieldValue(), "/goal ");
  await b.page.keyboard.type("ship it");
  await settles(() => pop.count(), 0, "an argument: no pop-up");
  await field().fill("");
  await b.page.keyboard.type("/");
  await pop.waitFor();
  await settles(() => pop.locator(".group").count(), 2);
  await b.page.keyboard.press("Escape");
  await settles(() => pop.count(), 0, "Escape dismisses");
  await b.page.keyboard.type("c");
  await settles(() => pop.locator(".cmd .name").allTextContents(), ["/compact"], "typing opens it again");
});

test("a pasted image becomes a chip and no text; Shift+Enter breaks the line", { skip }, async () => {
  await mount();
  await field().click();
  await b.page.keyboard.type("看图");
  await b.page.keyboard.press("Shift+Enter");
  await b.page.keyboard.type("第二行");
  await field().evaluate(async (el) => {
    const png = await (await fetch("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")).blob();
    const dt = new DataTransfer();
    dt.items.add(new File([png], "shot.png", { type: "image/png" }));
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await b.page.locator("tavlo-composer .chip img").waitFor();
  await settles(() => fieldValue(), "看图\n第二行");
  await b.shot("pasted-image");
  await b.page.keyboard.press("Enter");
  await settles(async () => (await sent()).length, 1);
  const [msg] = (await sent()) as Array<{ text: string; images: string[] }>;
  assert.equal(msg.text, "看图\n第二行");
  assert.equal(msg.images.length, 1);
  assert.match(msg.images[0], /^data:image\/png;base64,/);
  await settles(() => b.page.locator("tavlo-composer .chip").count(), 0);
});

test("running: queue rows, the hint, stop; a cancelled send keeps the field; onBeforeSend replaces", { skip }, async () => {
  await mount({ running: true, queue: [{ text: "先排着", images: [], resumeCallOutputs: [] }, { text: "", images: ["data:,", "data:,"], resumeCallOutputs: [] }] });
  await settles(() => b.page.locator("tavlo-composer .queued .badge").allTextContents(), ["排队 1", "排队 2"]);
  await settles(() => b.page.locator("tavlo-composer .queued .qtext").allTextContents(), ["先排着", "[2 张图片]"]);
  await settles(() => b.page.locator("tavlo-composer .hint").textContent(), "回合运行中,发送的消息将排队等候");
  await settles(() => b.page.locator("tavlo-composer button.attach").isDisabled(), true);
  await b.shot("running-queue");
  await b.page.locator("tavlo-composer .queued button").nth(1).click();
  await b.page.locator("tavlo-composer button.stop").click();
  await settles(() => events(), ['queue-remove={"index":1}', "stop=null"]);
  await field().click();
  await b.page.keyboard.type("运行中也能发");
  await b.page.keyboard.press("Enter");
  await settles(() => sent(), [{ text: "运行中也能发", images: [] }], "sent while running: the chat view queues it");

  await b.page.evaluate(() => {
    const c = document.querySelector("tavlo-composer")!;
    c.addEventListener("send", (e) => e.preventDefault(), { once: true });
  });
  await b.page.keyboard.type("留下");
  await b.page.keyboard.press("Enter");
  await settles(() => fieldValue(), "留下", "a cancelled send leaves the field");

  await b.page.evaluate(() => {
    const lib = (window as unknown as { lib: { setHostOptions(scope: string, o: unknown): void } }).lib;
    let n = 0;
    lib.setHostOptions("default", {
      onBeforeSend: async (m: { text: string; images: string[] }) => (n++ === 0 ? { text: m.text + "(已改写)", images: m.images } : undefined),
    });
  });
  await b.page.keyboard.press("Enter");
  await b.page.keyboard.type("被拦下");
  await b.page.keyboard.press("Enter");
  await settles(async () => ((await sent()) as Array<{ text: string }>).map((m) => m.text), ["运行中也能发", "留下", "留下(已改写)"], "the cancelled event, then the replacement");
  await settles(() => fieldValue(), "被拦下", "a hook answering nothing stops the send");
  await b.page.evaluate(() => (window as unknown as { lib: { setHostOptions(scope: string, o: unknown): void } }).lib.setHostOptions("default", { onBeforeSend: undefined }));
});

test("input required: placeholder, hint, send disabled; pending asks replace the field", { skip }, async () => {
  await mount({ inputRequired: true });
  await settles(() => field().getAttribute("placeholder"), "等待应答上方问题…");
  await settles(() => b.page.locator("tavlo-composer .hint").textContent(), "模型在等待上面的交互应答");
  await settles(() => b.page.locator("tavlo-composer button.send").isDisabled(), true);
  await mount({ asks: [{ kind: "ask", id: "a1", callId: "c1", state: "pending", questions: [{ id: "q", question: "继续吗?" }] }] });
  await settles(() => b.page.locator("tavlo-composer .asks-head").textContent(), "模型需要你的回答");
  await settles(() => b.page.locator("tavlo-composer tavlo-ask-form").count(), 1);
  assert.equal(await b.page.evaluate(() => document.querySelector("tavlo-composer")!.shadowRoot!.querySelector("textarea")), null, "no field of its own");
  await b.page.locator("tavlo-composer tavlo-ask-form", { hasText: "继续吗?" }).waitFor();
  await b.shot("pending-ask");
});

test("pop-ups: policy, model, effort and the usage tip; the context ring", { skip }, async () => {
  await mount({
    policy: "write-workspace",
    policyImmediate: true,
    providers: [
      { name: "fake", models: ["fake/m", "fake/long-model-name"] },
      { name: "当前模型", models: ["other/x"] },
    ],
    model: "fake/m",
    effort: "high",
    usage: { input_tokens: 1000, output_tokens: 200, model: "fake/m" },
    stats: { llm: { LastPromptTokens: 88000, LastCompletionTokens: 2000, UsageSeen: true, PromptTokens: 120000, CompletionTokens: 6000, GenerationTime: 3e9, CachePct: 40 } },
    contextWindow: 128000,
    usageTotals: { prompt: 100000, completion: 5000 },
  });
  const ring = b.page.locator("tavlo-composer .ring");
  await settles(() => ring.getAttribute("class"), "ring warn");
  await settles(() => ring.getAttribute("title"), "上下文占用 70%");
  await ring.hover();
  const tip = b.page.locator("tavlo-composer .pop.tip");
  await tip.waitFor();
  await settles(() => tip.locator(".tiprow .k").allTextContents(), ["上下文容量", "总输入", "总输出", "输出", "缓存命中率", "生成速度", "模型"]);
  await settles(() => tip.locator(".tiprow .v").allTextContents(), ["9万 / 12.8万(预估) · 70%", "12万", "6000", "200", "40%", "2000 tok/s", "fake/m"]);
  await b.shot("usage-tip");
  const ringBox = (await ring.boundingBox())!;
  const tipBox = (await tip.boundingBox())!;
  assert.ok(Math.abs(tipBox.y + tipBox.height + 8 - ringBox.y) <= 1, "8 px above its anchor");
  assert.ok(Math.abs(tipBox.x + tipBox.width - (ringBox.x + ringBox.width)) <= 1, "aligned to its right edge");
  await b.page.mouse.move(5, 5);
  await settles(() => tip.count(), 0);

  const policyBtn = b.page.locator("tavlo-composer [data-pop=policy]");
  await settles(async () => (await policyBtn.textContent())?.trim(), "工作区访问");
  await settles(() => policyBtn.getAttribute("title"), "本会话的文件/终端访问策略(选择后立即生效)");
  await policyBtn.click();
  const pop = b.page.locator("tavlo-composer .pop");
  await settles(() => pop.locator(".title").textContent(), "访问策略(立即生效)");
  const btnBox = (await policyBtn.boundingBox())!;
  const popBox = (await pop.boundingBox())!;
  assert.ok(Math.abs(popBox.x - btnBox.x) <= 1, "aligned to the policy button's left edge");
  await b.shot("policy-pop");
  await pop.locator(".opt").nth(1).click();

  await b.page.locator("tavlo-composer [data-pop=model]").click();
  await settles(() => pop.locator(".group").allTextContents(), ["fake", "当前模型"]);
  await b.shot("model-pop");
  await b.page.locator("tavlo-composer [data-pop=effort]").click();
  await settles(() => b.page.locator("tavlo-composer .pop").count(), 1, "opening one closes the other");
  await settles(() => pop.locator(".title").textContent(), "思考强度");
  await b.shot("effort-pop");
  await pop.locator(".opt").nth(2).click();
  await b.page.locator("tavlo-composer [data-pop=model]").click();
  await pop.locator(".opt").nth(1).click();
  await b.page.locator("tavlo-composer [data-pop=model]").click();
  await b.page.mouse.click(600, 100);
  await settles(() => pop.count(), 0, "a press outside closes it");
  await settles(() => events(), ['policy-change="off"', 'effort-change="max"', 'model-change="fake/long-model-name"']);

  await b.page.evaluate(() => {
    const c = document.querySelector("tavlo-composer") as unknown as { stats: unknown; ctxExact: boolean };
    c.stats = { llm: { LastPromptTokens: 110000, LastCompletionTokens: 80 } };
    c.ctxExact = true;
  });
  await settles(() => ring.getAttribute("class"), "ring hot");
  await mount({ providers: [], model: "" });
  await settles(async () => (await b.page.locator("tavlo-composer [data-pop=model]").textContent())?.trim(), "选择模型");
  await b.page.evaluate(() => (document.querySelector("tavlo-composer") as unknown as { openModelPicker(): void }).openModelPicker());
  await settles(() => b.page.locator("tavlo-composer .pop .empty").textContent(), "暂无模型列表(桌面态读取 vyxh 设置)");
  await b.shot("model-pop-empty");
});

test("voice input: the microphone and the hotkey record the host voice and transcribe through the relay; Escape cancels", { skip }, async () => {
  await speech.reset();
  await speech.script({ route: "transcriptions", status: 200, content_type: "application/json", body: JSON.stringify({ text: "语音转好了" }) });
  await b.page.evaluate((base) => {
    const lib = (window as unknown as { lib: { settings: { setSpeech(p: unknown): void } } }).lib;
    lib.settings.setSpeech({ enabled: true, apiBaseUrl: base, apiKey: "sk-v", hotkey: "mod+shift+m", autoSend: false });
  }, speech.base + "/v1");
  await mount();
  const mic = b.page.locator("tavlo-composer button.mic");
  await settles(() => mic.getAttribute("title"), "语音输入");
  await field().click();
  await b.page.keyboard.type("前缀:");
  await mic.click();
  await b.page.locator("tavlo-composer button.mic.recording").waitFor();
  await settles(() => mic.getAttribute("title"), "停止录音并转写");
  await settles(() => b.page.locator("tavlo-composer .hint").textContent(), "正在录音…再点一次话筒结束并转写(Esc 取消)");
  await b.shot("voice-recording");
  await b.page.waitForTimeout(700);
  await mic.click();
  await b.page.waitForFunction(() => (document.querySelector("tavlo-composer")!.shadowRoot!.querySelector("textarea") as HTMLTextAreaElement).value.includes("语音"));
  await settles(() => fieldValue(), "前缀:语音转好了");
  await b.shot("voice-transcribed");
  let log = await speech.requests();
  assert.equal(log.filter((r) => r.method === "POST" && r.path === "/v1/audio/transcriptions").length, 1);

  // The hotkey from elsewhere in the page (not a text field): one composer records.
  await b.page.evaluate(() => {
    const second = document.createElement("tavlo-composer");
    second.id = "second";
    document.getElementById("host")!.appendChild(second);
  });
  await b.page.mouse.click(900, 60);
  await b.page.keyboard.press("Control+Shift+M");
  await b.page.locator("tavlo-composer button.mic.recording").waitFor();
  await settles(() => b.page.locator("tavlo-composer button.mic.recording").count(), 1, "one composer per key press");
  await b.page.waitForTimeout(600);
  await b.page.keyboard.press("Control+Shift+M");
  await b.page.waitForFunction(() => (document.querySelector("tavlo-composer")!.shadowRoot!.querySelector("textarea") as HTMLTextAreaElement).value.endsWith("语音转好了语音转好了"));
  await b.page.evaluate(() => document.getElementById("second")!.remove());

  // Escape in the field cancels a recording; nothing is transcribed.
  await mic.click();
  await b.page.locator("tavlo-composer button.mic.recording").waitFor();
  await field().click();
  await b.page.keyboard.press("Escape");
  await b.page.locator("tavlo-composer .hint", { hasText: "已取消录音" }).waitFor();
  log = await speech.requests();
  assert.equal(log.filter((r) => r.method === "POST" && r.path === "/v1/audio/transcriptions").length, 2);
  await b.shot("voice-cancelled");

  // Automatic sending: the transcript is sent as it arrives.
  await b.page.evaluate(() => (window as unknown as { lib: { settings: { setSpeech(p: unknown): void } } }).lib.settings.setSpeech({ autoSend: true }));
  await field().fill("");
  await mic.click();
  await b.page.locator("tavlo-composer button.mic.recording").waitFor();
  await b.page.waitForTimeout(500);
  await mic.click();
  await b.page.waitForFunction(() => (window as unknown as { sent: unknown[] }).sent.length === 1);
  await settles(() => sent(), [{ text: "语音转好了", images: [] }]);
  await settles(() => fieldValue(), "");
  await b.page.evaluate(() => (window as unknown as { lib: { settings: { setSpeech(p: unknown): void } } }).lib.settings.setSpeech({ autoSend: false }));
});

test("mobile: one row, the hold gesture records and a rise cancels; without voice it says so", { skip }, async () => {
  await speech.reset();
  await speech.script({ route: "transcriptions", status: 200, content_type: "application/json", body: JSON.stringify({ text: "按住说话" }) });
  await mount({ mobile: true }, 380);
  await settles(() => field().getAttribute("placeholder"), "发送消息…(/ 指令)");
  await settles(() => b.page.locator("tavlo-composer button.send").isDisabled(), true, "nothing to send");
  const box = (await field().boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await b.page.mouse.move(x, y);
  await b.page.mouse.down();
  await b.page.locator("tavlo-composer .overlay").waitFor();
  await settles(() => b.page.locator("tavlo-composer .overlay").textContent(), "松开结束 · 上滑取消");
  await b.page.locator("tavlo-composer button.mic.recording, tavlo-composer .vmsg", { hasText: "正在录音…松开结束并转写" }).waitFor();
  await b.shot("mobile-holding");
  await b.page.waitForTimeout(500);
  await b.page.mouse.up();
  await b.page.waitForFunction(() => (document.querySelector("tavlo-composer")!.shadowRoot!.querySelector("textarea") as HTMLTextAreaElement).value === "按住说话");
  await settles(() => b.page.locator("tavlo-composer button.send").isDisabled(), false);

  await b.page.mouse.down();
  await b.page.locator("tavlo-composer .overlay").waitFor();
  await b.page.mouse.move(x, y - 90, { steps: 4 });
  await settles(() => b.page.locator("tavlo-composer .overlay").textContent(), "松开手指,取消本次录音");
  await b.shot("mobile-cancel-zone");
  await b.page.mouse.up();
  await b.page.locator("tavlo-composer .vmsg", { hasText: "已取消录音" }).waitFor();
  assert.equal((await speech.requests()).filter((r) => r.method === "POST" && r.path === "/v1/audio/transcriptions").length, 1);

  await b.page.evaluate(() => (window as unknown as { lib: { settings: { setSpeech(p: unknown): void } } }).lib.settings.setSpeech({ enabled: false }));
  const now = (await field().boundingBox())!; // the message line moved the field up
  await b.page.mouse.move(now.x + now.width / 2, now.y + now.height / 2);
  await b.page.mouse.down();
  await b.page.locator("tavlo-composer .vmsg", { hasText: "语音输入未启用:请在设置-语音中开启并配置转写接口" }).waitFor();
  await b.page.mouse.up();
  await b.shot("mobile-voice-off");
});

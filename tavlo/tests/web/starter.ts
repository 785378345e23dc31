// The starter of every page test of the web interface: `tavlo test-serve -port 0` in a home of its
// own (HOME, XDG_CONFIG_HOME, VYX_HOME under a temporary folder), whose managed server is the built
// `vyxh` on an address held for it, talking to the fake model provider on 127.0.0.1; Debian's headless
// Chromium shell driven by playwright-core (one Chromium per file, a fresh context per case);
// screenshots kept under the build folder.
//
//   const serve = await startServe();          // test-serve ready, base URL and token read
//   const browser = await openBrowser(serve);  // browser.page at serve.url("/")
//   await browser.shot("boot");                // <build>/tavlo/page-shots/<suite>/boot.png
//   await browser.close(); await serve.stop(); // POST /test-serve/quit, then wait for the exit
//
// With startServe({harness: await startHarness()}) test-serve runs in remote mode against the
// scripted harness fake instead (pauses, holds, hangs, stubborn turns, chain-tail moves).
//
// Environment (set by CTest): TAVLO_BIN, VYXH_BIN, VYX_SOURCE_DIR, VYX_BINARY_DIR. Without
// the headless shell the browser tests skip, except under scripts/test (VYX_NPM_PEERS_REQUIRED),
// where they fail.

import { spawn, type ChildProcess } from "node:child_process";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { after } from "node:test";
import assert from "node:assert/strict";

// The headless shell, not the full browser in its headless mode: the full browser opens a window
// with its own interface pages (the address bar's pop-ups) for every context, which cost about
// six times the processor time of the pages under test.
export const CHROMIUM = "/usr/bin/chromium-headless-shell";
// The limit of every wait of the page tests: only a safety net against a hang, far beyond what a
// loaded two-core machine needs, never a figure a test checks.
export const WAIT_MS = 120_000;

export const CHROMIUM_FLAGS = ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];

function need(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the test through ctest)`);
  return v;
}

// Why the browser tests cannot run here, or "" when they can; under scripts/test a reason fails.
export function browserMissing(): string {
  if (fs.existsSync(CHROMIUM)) return "";
  const why = `${CHROMIUM} is missing: run scripts/bootstrap`;
  if (process.env.VYX_NPM_PEERS_REQUIRED) throw new Error(why);
  return why;
}

// Resolves with the first line of the child's stream that matches, or fails when the child ends
// or the limit passes.
function waitLine(child: ChildProcess, stream: NodeJS.ReadableStream, match: RegExp, limitMs: number, seen: string[]): Promise<RegExpMatchArray> {
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: stream });
    const timer = setTimeout(() => done(new Error(`no line matching ${match} within ${limitMs} ms:\n${seen.join("\n")}`)), limitMs);
    const onExit = (code: number | null) => done(new Error(`exited (${code}) before ${match}:\n${seen.join("\n")}`));
    function done(err: Error | null, m?: RegExpMatchArray) {
      clearTimeout(timer);
      child.off("exit", onExit);
      rl.off("line", onLine);
      if (err) reject(err);
      else resolve(m!);
    }
    function onLine(line: string) {
      seen.push(line);
      const m = line.match(match);
      if (m) done(null, m);
    }
    rl.on("line", onLine);
    child.on("exit", onExit);
  });
}

export interface FakeProvider {
  base: string; // http://127.0.0.1:N
  script(replies: unknown): Promise<void>;
  requests(): Promise<unknown[]>;
  stop(): void;
}

// A script of the source tree's testing folder that prints "PORT n" and ends with its standard
// input: the port, and stop().
async function startPortScript(script: string, args: string[]): Promise<{ port: number; stop(): void }> {
  const child = spawn("/usr/bin/python3", [path.join(need("VYX_SOURCE_DIR"), "testing", script), ...args], { stdio: ["pipe", "pipe", "inherit"] });
  const m = await waitLine(child, child.stdout!, /^PORT (\d+)$/, WAIT_MS, []);
  return {
    port: Number(m[1]),
    stop() {
      child.stdin!.end();
      child.kill("SIGTERM");
    },
  };
}

// A fake of testing/fakes started with "--port 0 --exit-on-stdin-eof": its base URL, and stop().
async function startFake(name: string, args: string[] = []): Promise<{ base: string; stop(): void }> {
  const fake = await startPortScript(path.join("fakes", name), ["--port", "0", "--exit-on-stdin-eof", ...args]);
  return { base: `http://127.0.0.1:${fake.port}`, stop: fake.stop };
}

async function control(base: string, p: string, body?: unknown): Promise<unknown> {
  const res = await fetch(base + p, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`${p}: HTTP ${res.status}`);
  return res.json();
}

export async function startProvider(): Promise<FakeProvider> {
  const fake = await startFake("fake_provider.py");
  return {
    base: fake.base,
    async script(replies) {
      await control(fake.base, "/_script", replies);
    },
    async requests() {
      return (await control(fake.base, "/_requests")) as unknown[];
    },
    stop: fake.stop,
  };
}

// The scripted fake of the harness server (testing/fakes/fake_harness.py; its docstring lists the
// turn script fields and control routes). Give it to startServe({harness}) to run test-serve in
// remote mode against it: the page then reaches it through "/tavlo-api" with the token that
// "/tavlo-api/token" hands out.
export interface FakeHarness {
  base: string; // http://127.0.0.1:N (routes under /v1)
  token: string;
  // Appends turn scripts (one object or a list) to the queue.
  script(scripts: unknown): Promise<void>;
  // Stores a conversation: {history, responses, paused, ...} -> {id, last_response_id}.
  conversation(spec: Record<string, unknown>): Promise<{ id: string; last_response_id: string }>;
  // Another window ran a turn: the chain tail moves on; answers the new tail.
  advance(id: string): Promise<string>;
  // Scripted status or delay of the next matching /v1 requests: {method, path, status, body, delay_ms, count}.
  route(spec: Record<string, unknown>): Promise<void>;
  // Lets turns held at name go on; waitHold answers whether a turn reached the hold in time.
  release(name: string): Promise<void>;
  waitHold(name: string, timeoutMs?: number): Promise<boolean>;
  requests(): Promise<Array<{ method: string; path: string; body: any }>>;
  state(): Promise<Record<string, { history: any[]; responses: Record<string, any>; tail: string; running: boolean; paused: any[] }>>;
  // Empty again: conversations, queue, routes, holds and the log (running turns end).
  reset(): Promise<void>;
  // From now on the cluster routes answer (status: fields over the derived status record).
  cluster(status?: Record<string, unknown>): Promise<void>;
  stop(): void;
}

export async function startHarness(): Promise<FakeHarness> {
  const token = "fake-harness-token";
  const fake = await startFake("fake_harness.py", ["--token", token]);
  const b = fake.base;
  return {
    base: b,
    token,
    script: async (scripts) => void (await control(b, "/_script", scripts)),
    conversation: async (spec) => (await control(b, "/_conversation", spec)) as { id: string; last_response_id: string },
    advance: async (id) => ((await control(b, "/_advance", { id })) as { last_response_id: string }).last_response_id,
    route: async (spec) => void (await control(b, "/_route", spec)),
    release: async (name) => void (await control(b, "/_release", { name })),
    waitHold: async (hold, timeoutMs = WAIT_MS) => ((await control(b, "/_wait", { hold, timeout_ms: timeoutMs })) as { reached: boolean }).reached,
    requests: async () => (await control(b, "/_requests")) as Array<{ method: string; path: string; body: any }>,
    state: async () => (await control(b, "/_state")) as Awaited<ReturnType<FakeHarness["state"]>>,
    reset: async () => void (await control(b, "/_reset", {})),
    cluster: async (status = {}) => void (await control(b, "/_cluster", { status })),
    stop: fake.stop,
  };
}

// testing/fakes/fake_speech.py: the speech service with its WebSocket gateway.
export interface SpeechRequest {
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  body_b64: string;
  ws_received?: string[];
}

export interface FakeSpeech {
  base: string; // http://127.0.0.1:N
  script(spec: Record<string, unknown>): Promise<void>;
  cors(on: boolean): Promise<void>;
  requests(): Promise<SpeechRequest[]>;
  reset(): Promise<void>;
  stop(): void;
}

export async function startSpeech(): Promise<FakeSpeech> {
  const fake = await startFake("fake_speech.py");
  const b = fake.base;
  return {
    base: b,
    script: async (spec) => void (await control(b, "/_script", spec)),
    cors: async (on) => void (await control(b, "/_cors", { on })),
    requests: async () => (await control(b, "/_requests")) as SpeechRequest[],
    reset: async () => void (await control(b, "/_reset", {})),
    stop: fake.stop,
  };
}

// A mono 16-bit WAV of a 440 Hz tone.
export function toneWav(seconds: number, rate = 48000): Buffer {
  const n = Math.round(seconds * rate);
  const b = Buffer.alloc(44 + n * 2);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return b;
}

export interface ServeOptions {
  // Desktop settings written before the start (over the managed-mode defaults).
  config?: Record<string, string>;
  // Extra environment of tavlo.
  env?: Record<string, string>;
  // Remote mode against this fake instead of the managed `vyxh server`.
  harness?: FakeHarness;
}

export interface Serve {
  root: string;
  base: string; // http://tavlo.localhost:PORT/
  direct: string; // http://127.0.0.1:PORT/
  token: string;
  serverAddr: string;
  provider: FakeProvider;
  log: string[];
  // The URL of a path with the token, on the product-named host.
  url(p: string): string;
  // A request to test-serve on 127.0.0.1 carrying the token cookie.
  fetch(p: string, init?: RequestInit): Promise<Response>;
  stop(): Promise<void>;
}

export async function startServe(options: ServeOptions = {}): Promise<Serve> {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tavlo-page-"));
  const home = path.join(root, "home");
  const xdg = path.join(root, "config");
  const vyxHome = path.join(root, "vyx");
  for (const d of [home, xdg, path.join(xdg, "tavlo"), vyxHome]) fs.mkdirSync(d, { recursive: true });
  const provider = await startProvider();
  fs.writeFileSync(
    path.join(vyxHome, "settings.json"),
    JSON.stringify({ providers: { fake: { base_url: provider.base + "/v1", api_key: "k", models: ["m"] } }, default: "fake/m" }),
  );
  // Held for the managed server until the end: vyxh server binds it, and no other program of a busy
  // machine can take it first (the desktop would rightly refuse what it then finds there).
  const held = await startPortScript("hold_port.py", []);
  const serverAddr = `127.0.0.1:${held.port}`;
  fs.writeFileSync(
    path.join(xdg, "tavlo", "config.json"),
    JSON.stringify({
      serverMode: "managed",
      vyxhBinary: need("VYXH_BIN"),
      serverAddr,
      ...(options.harness ? { serverMode: "remote", remoteUrl: options.harness.base, remoteToken: options.harness.token } : {}),
      ...options.config,
    }),
  );
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: xdg, VYX_HOME: vyxHome, ...options.env };
  const child = spawn(need("TAVLO_BIN"), ["test-serve", "-port", "0"], { env, cwd: root, stdio: ["ignore", "ignore", "pipe"] });
  const log: string[] = [];
  let exited: Promise<void> = new Promise((resolve) => child.on("exit", () => resolve()));
  let opened: RegExpMatchArray;
  try {
    opened = await waitLine(child, child.stderr!, /打开:\s+(\S+)\?t=([0-9a-f]{32})$/, WAIT_MS, log);
  } catch (e) {
    child.kill("SIGKILL");
    provider.stop();
    held.stop();
    throw e;
  }
  // keep reading so test-serve never blocks on a full pipe
  createInterface({ input: child.stderr! }).on("line", (l) => log.push(l));
  const base = opened[1];
  const token = opened[2];
  const direct = base.replace(/\/\/[^/:]+/, "//127.0.0.1");
  const serve: Serve = {
    root,
    base,
    direct,
    token,
    serverAddr,
    provider,
    log,
    url: (p) => `${base}${p.replace(/^\//, "")}${p.includes("?") ? "&" : "?"}t=${token}`,
    fetch: (p, init = {}) =>
      fetch(direct + p.replace(/^\//, ""), { ...init, headers: { Cookie: `tavlo-test-token=${token}`, ...(init.headers as Record<string, string>) } }),
    async stop() {
      try {
        await serve.fetch("/test-serve/quit", { method: "POST" });
      } catch {
        // already gone
      }
      const limit = new Promise<"late">((resolve) => setTimeout(() => resolve("late"), 15000).unref());
      if ((await Promise.race([exited, limit])) === "late") {
        child.kill("SIGKILL");
        await exited;
      }
      exited = Promise.resolve();
      provider.stop();
      held.stop();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  return serve;
}

// playwright-core from the web interface's packages (it downloads no browser).
type Playwright = typeof import("playwright-core");
function playwright(): Playwright {
  return createRequire(path.join(need("VYX_SOURCE_DIR"), "tavlo/frontend/package.json"))("playwright-core");
}

export interface Browser {
  page: import("playwright-core").Page;
  context: import("playwright-core").BrowserContext;
  // Saves a screenshot under the build folder and answers its path.
  shot(name: string): Promise<string>;
  close(): Promise<void>;
}

// One Chromium per test file and set of extra flags: starting it is the dearest step of a case on
// a small machine, and a fresh context per case keeps the cases apart (storage, permissions). The
// browsers end with the file.
const browsers = new Map<string, Promise<import("playwright-core").Browser>>();
function sharedBrowser(args: string[]): Promise<import("playwright-core").Browser> {
  const key = args.join("\n");
  let b = browsers.get(key);
  if (!b) {
    b = playwright().chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_FLAGS, ...args] });
    browsers.set(key, b);
  }
  return b;
}
after(async () => {
  const all = [...browsers.values()];
  browsers.clear();
  await Promise.all(all.map(async (b) => (await b.catch(() => null))?.close()));
});

// args: Chromium flags beside the usual ones.
export async function openBrowser(suite: string, url?: string, init?: (page: import("playwright-core").Page) => Promise<void>, args: string[] = []): Promise<Browser> {
  const context = await (await sharedBrowser(args)).newContext({ viewport: { width: 1240, height: 820 } });
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  if (init) await init(page);
  if (url) await page.goto(url);
  const shots = path.join(need("VYX_BINARY_DIR"), "tavlo", "page-shots", suite);
  fs.mkdirSync(shots, { recursive: true });
  return {
    page,
    context,
    async shot(name) {
      const file = path.join(shots, name + ".png");
      await page.screenshot({ path: file });
      return file;
    },
    async close() {
      // the file's browser may have ended first (its hook runs before the file's own)
      await context.close().catch(() => {});
    },
  };
}

// Polls fn until it answers something truthy (then answers that), failing after limitMs.
export async function until<T>(what: string, fn: () => T | Promise<T>, limitMs = WAIT_MS): Promise<T> {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`never: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits until read() answers expected (deep equality), or until check(answer) stops throwing;
// after WAIT_MS fails as the assertion does on the last answer. For a state an action brings
// about: the page draws it in its own time, so one read right after the action races it. read must
// only look, never act.
export async function settles<T>(read: () => T | Promise<T>, expected: T | ((v: T) => void), message?: string): Promise<void> {
  const check = typeof expected === "function" ? (expected as (v: T) => void) : (v: T) => assert.deepStrictEqual(v, expected, message);
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const v = await read();
    try {
      check(v);
      return;
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs body (an async function body) in the page with the common library the page preloads (the
// entry's own instance) as `lib`.
export function withLib<T>(page: import("playwright-core").Page, body: string): Promise<T> {
  return page.evaluate(async (body) => {
    const lib = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
    return new Function("lib", `return (async () => { ${body} })()`)(lib);
  }, body) as Promise<T>;
}

// ---- the chat on the desktop page (scope "app")

export type ChatRequest = { path: string; body: { model?: string; messages?: Array<{ role: string; content: unknown }> } | null };

// The provider's chat-completions requests so far.
export async function chatRequests(serve: Serve): Promise<ChatRequest[]> {
  return ((await serve.provider.requests()) as ChatRequest[]).filter((r) => r.path.endsWith("/chat/completions"));
}

// Types text into the composer and presses Enter.
export async function sendText(page: import("playwright-core").Page, text: string): Promise<void> {
  const field = page.locator("tavlo-composer textarea");
  await field.fill(text);
  await field.press("Enter");
}

// Waits until the active session is a conversation whose round has ended.
// When it never comes, the error tells where the session stands (a draft the server never took, a
// turn still out) and the last items it shows.
export async function roundEnd(page: import("playwright-core").Page): Promise<void> {
  const ended = () =>
    withLib<boolean>(page, `const s = lib.chatStoreFor("app"); const id = s.activeSessionId; return !!id && !id.startsWith("draft:") && !s.isInflight(id) && !s.isRunning(id);`);
  try {
    await until("round end", ended);
  } catch (e) {
    const state = await withLib<string>(
      page,
      `const s = lib.chatStoreFor("app"); const id = s.activeSessionId ?? ""; const rt = s.runtimes.get(id);
       return JSON.stringify({ id, inflight: !!id && s.isInflight(id), running: !!id && s.isRunning(id), conn: s.connState, items: (rt?.items ?? []).slice(-4) });`,
    ).catch((why: unknown) => `unreadable: ${String(why)}`);
    throw new Error(`${(e as Error).message}; the session: ${state}`);
  }
}

// test-serve with its managed server up and the desktop page connected to it.
export async function desktopPage(suite: string, options: ServeOptions = {}): Promise<{ serve: Serve; browser: Browser }> {
  const serve = await startServe(options);
  const browser = await openBrowser(suite, serve.url("/"));
  await browser.page.waitForSelector("tavlo-chat");
  await until("managed server", async () => ((await (await serve.fetch("/tavlo-api/token")).json()) as { running?: boolean }).running === true);
  await until("connected", () => withLib<boolean>(browser.page, `return lib.chatStoreFor("app").connState === "ok";`));
  return { serve, browser };
}

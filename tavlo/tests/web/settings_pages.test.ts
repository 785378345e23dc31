// The settings pages in headless Chromium through test-serve, against the real `vyxh server` agent
// routes (the fake model provider behind it) and the fake download server for online installs:
// the navigation and page, then each built-in section. The section list and the page are placed
// over the desktop page (the app shell is not needed to show them).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { browserMissing, openBrowser, settles, startHarness, startServe, type Browser, type Serve, until } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;
let dl: { base: string; child: ChildProcess; root: string };
let speech: Peer;
let b: Browser;

type Page = Browser["page"];

interface Peer {
  base: string;
  child: ChildProcess;
}

// A fake of testing/fakes on 127.0.0.1, once it printed its port.
async function startPeer(script: string, args: string[]): Promise<Peer> {
  const file = path.join(process.env.VYX_SOURCE_DIR!, "testing/fakes", script);
  const child = spawn("/usr/bin/python3", [file, ...args, "--exit-on-stdin-eof"], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise<string>((resolve, reject) => {
    createInterface({ input: child.stdout! }).on("line", (l) => {
      const m = /^PORT (\d+)$/.exec(l);
      if (m) resolve(m[1]);
    });
    child.on("exit", () => reject(new Error(`${script} ended`)));
  });
  return { base: `http://127.0.0.1:${port}`, child };
}

function stopPeer(p: Peer | undefined): void {
  p?.child.stdin!.end();
  p?.child.kill("SIGTERM");
}

// The fake download server with one plugin (and its checksum) and one skill in version 0.3.1.
async function startDownload(): Promise<typeof dl> {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tavlo-dl-"));
  const ver = path.join(root, "vyx-harness", "linux", "0.3.1");
  fs.mkdirSync(path.join(ver, "plugins"), { recursive: true });
  fs.mkdirSync(path.join(ver, "skills"), { recursive: true });
  const plugin = "#!/bin/sh\nexit 0\n";
  fs.writeFileSync(path.join(ver, "plugins", "sample-tool"), plugin);
  fs.writeFileSync(path.join(ver, "plugins", "sample-tool.sha256"), createHash("sha256").update(plugin).digest("hex") + "\n");
  fs.writeFileSync(path.join(ver, "skills", "web-notes.md"), "---\nname: web-notes\ndescription: 网页笔记\n---\n# web-notes\n");
  return { ...(await startPeer("fake_download.py", ["--root", root])), root };
}

before(async () => {
  if (skip) return;
  dl = await startDownload();
  speech = await startPeer("fake_speech.py", ["--port", "0"]);
  serve = await startServe({ env: { TAVLO_DOWNLOAD_BASE: dl.base + "/vyx-harness" } });
  b = await openBrowser("settings_pages", serve.url("/"));
  await until(
    "desktop settings loaded",
    () =>
      b.page.evaluate(async () => {
        const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
        return m.bridge.isDesktop() && m.settings.loaded && m.settings.srv?.running === true;
      }),
    30000,
  );
  await mount(b.page);
});

after(async () => {
  await b?.close();
  await serve?.stop();
  stopPeer(dl);
  stopPeer(speech);
  if (dl) fs.rmSync(dl.root, { recursive: true, force: true });
});

// The section list beside the page, over the desktop page, the way the shell pairs them.
async function mount(page: Page): Promise<void> {
  await page.evaluate(() => {
    const host = document.createElement("div");
    host.id = "settings-host";
    host.setAttribute("style", "position:fixed;inset:0;z-index:10;display:flex;background:#17181d");
    const nav = document.createElement("tavlo-settings-nav") as HTMLElement & { section: string };
    nav.setAttribute("scope", "app");
    nav.setAttribute("style", "width:230px;flex:none;border-right:1px solid #2a2d36");
    const pg = document.createElement("tavlo-settings-page") as HTMLElement & { section: string };
    pg.setAttribute("scope", "app");
    pg.setAttribute("style", "flex:1;min-width:0");
    host.append(nav, pg);
    document.body.append(host);
    const w = window as unknown as { __sections: string[]; __closed: number; __saved: number };
    w.__sections = [];
    w.__closed = 0;
    w.__saved = 0;
    host.addEventListener("tavlo-settings-section", (e) => {
      const id = (e as CustomEvent<string>).detail;
      w.__sections.push(id);
      nav.section = id;
      pg.section = id;
    });
    host.addEventListener("tavlo-close-settings", () => w.__closed++);
    host.addEventListener("tavlo-saved", () => w.__saved++);
  });
}

async function open(page: Page, id: string): Promise<void> {
  await page.locator(`#settings-host tavlo-settings-nav button.item[data-section="${id}"]`).click();
  await page.waitForFunction((id) => (document.querySelector("#settings-host tavlo-settings-page") as HTMLElement & { section: string }).section === id, id);
}

const lib = (page: Page) => page.evaluateHandle(() => import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href));

function vyxSettings(): Record<string, unknown> {
  return JSON.parse(fs.readFileSync(path.join(serve.root, "vyx", "settings.json"), "utf8"));
}

test("navigation: groups in order, back, the missing section, agentGroup false moves to the first section", { skip }, async () => {
  const { page } = b;
  await settles(() => page.locator("tavlo-settings-nav .group").allTextContents(), ["基础设置", "智能体"]);
  await settles(
    () => page.locator("tavlo-settings-nav button.item").evaluateAll((els) => els.map((e) => e.getAttribute("data-section"))),
    ["appearance", "speech", "models", "harness", "cluster", "plugins", "mcp", "skills"],
  );
  await page.locator("tavlo-settings-nav button.back").click();
  await settles(() => page.evaluate(() => (window as unknown as { __closed: number }).__closed), 1);

  await page.evaluate(() => {
    (document.querySelector("tavlo-settings-page") as HTMLElement & { section: string }).section = "nope";
  });
  await settles(() => page.locator("tavlo-settings-page .missing").textContent(), "分区「nope」不存在或已被移除。");

  // an element is kept while its definition stays; a host replacing the section by id is drawn instead
  await open(page, "models");
  const keep = () =>
    page.evaluate(() => {
      const w = window as unknown as { __kept?: Element };
      const el = document.querySelector("#settings-host tavlo-settings-page")!.shadowRoot!.querySelector("tavlo-settings-models")!;
      const same = w.__kept === el;
      w.__kept = el;
      return same;
    });
  assert.equal(await keep(), false);
  await open(page, "appearance");
  await open(page, "models");
  assert.equal(await keep(), true);
  await page.evaluate(async () => {
    const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
    const builtIn = m.registry.settings.get("models");
    (window as unknown as { __models: unknown }).__models = builtIn;
    m.registry.settings.add({ ...builtIn, render: () => m.html`<p class="host-models">宿主的模型页</p>` });
  });
  await settles(() => page.locator("#settings-host tavlo-settings-page .host-models").textContent(), "宿主的模型页");
  await page.evaluate(async () => {
    const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
    m.registry.settings.add((window as unknown as { __models: unknown }).__models);
  });
  await page.locator("#settings-host tavlo-settings-page tavlo-settings-models").waitFor();

  await open(page, "plugins");
  const m = await lib(page);
  await page.evaluate((m) => (m as { setHostSetting: (s: string, k: string, v: unknown) => void }).setHostSetting("app", "settings", { agentGroup: false }), m);
  await page.waitForFunction(() => (document.querySelector("tavlo-settings-page") as HTMLElement & { section: string }).section === "appearance");
  await settles(() => page.locator("tavlo-settings-nav .group").allTextContents(), ["基础设置"]);
  await b.shot("nav-agent-group-hidden");
  await page.evaluate((m) => (m as { setHostSetting: (s: string, k: string, v: unknown) => void }).setHostSetting("app", "settings", null), m);
  await page.locator("tavlo-settings-nav .group", { hasText: "智能体" }).waitFor();
});

test("appearance: a font size of 25 reverts, + at 20 stays 20, the saved mark", { skip }, async () => {
  const { page } = b;
  await open(page, "appearance");
  const size = page.locator("tavlo-settings-appearance input.font-size");
  await size.fill("25");
  await size.press("Enter");
  await size.blur();
  await settles(() => size.inputValue(), "13.5");
  await size.fill("20");
  await size.blur();
  await page.locator("tavlo-settings-appearance button.plus").click();
  await settles(() => size.inputValue(), "20");
  await settles(() => page.evaluate(() => JSON.parse(localStorage.getItem("tavlo-appearance-v1") || "{}").fontSize), 20);
  await settles(() => page.evaluate(() => document.documentElement.style.getPropertyValue("--tavlo-skin-font-size")), "20px");
  await page.locator('tavlo-settings-appearance button[data-accent="green"]').click();
  await page.locator('tavlo-settings-appearance button[data-theme="system"]').click();
  await b.shot("appearance");
  await page.locator('tavlo-settings-appearance button[data-theme="dark"]').click();
  await page.locator('tavlo-settings-appearance button[data-accent="blue"]').click();
  await size.fill("13.5");
  await size.blur();
});

test("speech: detection through the relay fills the single transcription model; a hotkey captured in display form", { skip }, async () => {
  const { page } = b;
  await open(page, "speech");
  const sp = "tavlo-settings-speech";
  await page.locator(`${sp} .asr-enabled button[data-on="1"]`).click();
  await page.locator(`${sp} .warn`, { hasText: "已启用但接口地址未填:补全后输入框才显示话筒按钮。" }).waitFor();
  await page.locator(`${sp} button.asr-detect`).click();
  await page.locator(`${sp} .asr-msg`, { hasText: "请先填写接口地址" }).waitFor();
  await page.locator(`${sp} input.asr-base`).fill(" " + speech.base + "/v1 ");
  await page.locator(`${sp} input.asr-base`).blur();
  await page.locator(`${sp} input.asr-model`).fill("other");
  await page.locator(`${sp} input.asr-model`).blur();
  await page.locator(`${sp} button.asr-detect`).click();
  await page.locator(`${sp} .asr-msg`, { hasText: "检测到 1 个转写模型,已填入「whisper-1」。" }).waitFor();
  await settles(() => page.locator(`${sp} input.asr-model`).inputValue(), "whisper-1");
  await page.locator(`${sp} button.tts-detect`).click();
  await page.locator(`${sp} .tts-msg`, { hasText: "检测到 1 个合成模型,已填入「tts-1」。" }).waitFor();

  const hotkey = page.locator(`${sp} input.hotkey`);
  await hotkey.focus();
  await page.keyboard.press("Escape");
  await page.keyboard.press("Control+Shift+K");
  await settles(() => hotkey.inputValue(), "Ctrl/⌘+Shift+K");
  await settles(
    () =>
      page.evaluate(() => {
        const stored = JSON.parse(localStorage.getItem("tavlo-speech-v1") || "{}");
        return [stored.hotkey, stored.apiBaseUrl, stored.apiModel, stored.tts?.apiModel];
      }),
    ["mod+shift+k", speech.base + "/v1", "whisper-1", "tts-1"],
  );
  const speed = page.locator(`${sp} input.speed`);
  await speed.fill("9");
  await speed.blur();
  await settles(() => speed.inputValue(), "4");
  await b.shot("speech");
  await page.keyboard.press("Backspace");
  await hotkey.focus();
  await page.keyboard.press("Backspace");
  await settles(() => hotkey.inputValue(), "");
});

test("models: a provider added, renamed (empty reverts), a model added, 自动检测 merges the provider's models", { skip }, async () => {
  const { page } = b;
  await open(page, "models");
  await page.locator('tavlo-settings-models .prow[data-provider="fake"]').waitFor();
  await page.locator("tavlo-settings-models button.add").click();
  await page.locator('tavlo-settings-models .prow[data-provider="new-provider"]').waitFor();
  await until("new-provider stored", () => "new-provider" in ((vyxSettings().providers as object) ?? {}));

  const name = page.locator("tavlo-settings-models input.pname");
  await name.fill("  ");
  await name.blur();
  await settles(() => name.inputValue(), "new-provider");
  await name.fill("local");
  await name.blur();
  await page.locator('tavlo-settings-models .prow[data-provider="local"]').waitFor();
  await until("renamed in settings.json", () => {
    const p = vyxSettings().providers as Record<string, unknown>;
    return "local" in p && !("new-provider" in p);
  });

  // dragging "local" onto "fake" puts it before "fake" in the saved list (the server keeps
  // providers by name, so the order read back is its own)
  const puts: string[] = [];
  const onRequest = (r: import("playwright-core").Request) => {
    if (r.method() === "PUT" && r.url().endsWith("/v1/agent/models")) puts.push(r.postData() ?? "");
  };
  page.on("request", onRequest);
  await page.locator('tavlo-settings-models .prow[data-provider="local"]').dragTo(page.locator('tavlo-settings-models .prow[data-provider="fake"]'));
  await until("reorder saved", () => puts.length > 0);
  page.off("request", onRequest);
  assert.deepEqual(JSON.parse(puts[0]).providers.map((p: { name: string }) => p.name), ["local", "fake"]);
  await until("order read back", async () => (await page.locator("tavlo-settings-models .prow").first().getAttribute("data-provider")) === "fake");

  await page.locator('tavlo-settings-models .prow[data-provider="fake"]').click();
  const add = page.locator("tavlo-settings-models input.add-model");
  await add.fill("extra-model");
  await add.press("Enter");
  await until("model stored", () => ((vyxSettings().providers as Record<string, { models: string[] }>).fake.models ?? []).includes("extra-model"));

  await page.locator("tavlo-settings-models button.detect").click();
  await page.locator("tavlo-settings-models .msg", { hasText: "检测到 1 个模型,已合并进列表" }).waitFor();
  await until("detected model merged", () => {
    const models = (vyxSettings().providers as Record<string, { models: string[] }>).fake.models;
    return JSON.stringify(models) === JSON.stringify(["extra-model", "fake-model", "m"]);
  });
  await page.locator("tavlo-settings-page .saved", { hasText: "已保存" }).waitFor();
  await b.shot("models");
});

test("harness: a stored max_steps of 75 shows as 75(原值) and stays when the policy changes; managed and remote saved", { skip }, async () => {
  const { page } = b;
  const file = path.join(serve.root, "vyx", "settings.json");
  fs.writeFileSync(file, JSON.stringify({ ...vyxSettings(), max_steps: 75 }));
  await page.evaluate(async () => {
    const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
    await m.settings.loadModelCfg(true);
  });
  await open(page, "harness");
  const steps = page.locator("tavlo-settings-harness select.max-steps");
  await settles(() => steps.locator("option:checked").textContent(), "75(原值)");
  await page.locator("tavlo-settings-harness select.policy").selectOption("off");
  await until("policy stored", () => vyxSettings().policy === "off");
  assert.equal(vyxSettings().max_steps, 75);
  await settles(() => steps.locator("option:checked").textContent(), "75(原值)");
  await page.locator("tavlo-settings-harness .status", { hasText: "运行中" }).waitFor();
  await b.shot("harness-managed");

  const config = () => JSON.parse(fs.readFileSync(path.join(serve.root, "config", "tavlo", "config.json"), "utf8"));
  await page.locator('tavlo-settings-harness button[data-mode="remote"]').click();
  await until("remote mode saved", () => config().serverMode === "remote");
  const url = page.locator("tavlo-settings-harness input.remote-url");
  await url.fill("http://127.0.0.1:9/");
  await url.blur();
  await until("remote url saved", () => config().remoteUrl === "http://127.0.0.1:9/");
  await b.shot("harness-remote");
  await page.locator('tavlo-settings-harness button[data-mode="managed"]').click();
  await until("managed mode saved", () => config().serverMode === "managed");
});

test("cluster: the unsupported hint against vyxh server, and no further status polling", { skip }, async () => {
  const { page } = b;
  const statusCalls: string[] = [];
  page.on("request", (r) => {
    if (r.url().includes("/v1/agent/cluster")) statusCalls.push(r.url());
  });
  await open(page, "cluster");
  await page.locator("tavlo-settings-cluster .hint", { hasText: "当前 vyxh server 版本过旧,不支持管理集群配置(升级 vyxh server 后可用)。" }).waitFor();
  const seen = statusCalls.length;
  await new Promise((r) => setTimeout(r, 5600));
  assert.equal(statusCalls.length, seen, statusCalls.join("\n"));
  await b.shot("cluster-unsupported");
});

test("cluster against a harness that offers the routes (the scripted fake, remote mode): the full form, a peer added and saved, the status", { skip }, async () => {
  const harness = await startHarness();
  const remote = await startServe({ harness });
  const rb = await openBrowser("settings_pages", remote.url("/"));
  try {
    await harness.cluster({ inbox_connected: ["gpu-box"], shared_memory: [{ key: "deploy-checklist", content: "先跑测试", origin: "", updated: "2026-11-17" }] });
    const page = rb.page;
    await until("desktop settings loaded", () =>
      page.evaluate(async () => {
        const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
        return m.settings.loaded && m.settings.cfg.serverMode === "remote";
      }),
    );
    await mount(page);
    await open(page, "cluster");
    const sec = "tavlo-settings-cluster";
    await page.locator(`${sec} button[data-enabled="1"]`).click();
    await page.locator(`${sec} button.add-peer`).click();
    const peer = page.locator(`${sec} .peer`).first();
    await peer.locator(".peer-head", { hasText: "(未填写地址)" }).waitFor();
    await peer.locator('input[data-peer-field="addr"]').fill("10.0.0.2:7500");
    await peer.locator('input[data-peer-field="addr"]').blur();
    await peer.locator('input[data-peer-field="name"]').fill("gpu-box");
    await peer.locator('input[data-peer-field="name"]').blur();
    await peer.locator('input[data-peer-field="labels"]').fill(" gpu, cuda ,, ");
    await peer.locator('input[data-peer-field="labels"]').blur();
    await page.locator(`${sec} input[data-field="max_inflight_per_node"]`).fill("2");
    await page.locator(`${sec} input[data-field="max_inflight_per_node"]`).blur();
    const stored = async () => {
      const puts = (await harness.requests()).filter((r) => r.method === "PUT" && r.path === "/v1/agent/cluster");
      return puts.at(-1)?.body;
    };
    await until("peer and route saved", async () => {
      const c = await stored();
      return c?.enabled === true && c.peers?.[0]?.name === "gpu-box" && c.peers[0].labels?.join("|") === "gpu|cuda" && c.route?.max_inflight_per_node === 2;
    });
    await settles(async () => (await stored()).route.allow_local, true);
    await peer.locator(".peer-head", { hasText: "gpu-box" }).waitFor();

    // the status, refreshed every 5 s, shows the new peer as a member
    const member = page.locator(`${sec} .member[data-member="gpu-box"]`);
    await member.waitFor();
    await settles(async () => (await member.textContent()) ?? "", (v) => assert.match(v, /gpu-box[\s\S]*手动[\s\S]*gpu[\s\S]*cuda[\s\S]*在跑 0 · 1 模型/));
    await member.click();
    await member.locator(".more", { hasText: "vyxh 0.0.1-fake · linux/amd64" }).waitFor();
    await member.locator(".more", { hasText: "vyx-browser(5)" }).waitFor();
    await page.locator(`${sec} .status .line`, { hasText: "在跑回合 0" }).waitFor();
    await page.locator(`${sec} .status .line`, { hasText: "收件箱已连接:" }).waitFor();
    await page.locator(`${sec} .memory`, { hasText: "deploy-checklist · 本机" }).click();
    await page.locator(`${sec} .memory pre`, { hasText: "先跑测试" }).waitFor();
    assert.ok((await page.evaluate(() => (window as unknown as { __saved: number }).__saved)) >= 4);
    await rb.shot("cluster-full");

    await peer.locator("button.danger").click();
    await peer.locator("button.armed").click();
    await until("peer removed", async () => (await stored())?.peers?.length === 0);
  } finally {
    await rb.close();
    await remote.stop();
    harness.stop();
  }
});

test("plugins: installed from the download server, listed, disabled and deleted", { skip }, async () => {
  const { page } = b;
  await open(page, "plugins");
  const remote = page.locator('tavlo-settings-plugins .tile[data-remote="sample-tool"]');
  await remote.waitFor();
  await remote.locator("button.install").click();
  await page.locator("tavlo-settings-plugins .msg", { hasText: "已安装 sample-tool" }).waitFor();
  const tile = page.locator('tavlo-settings-plugins .tile[data-plugin="sample-tool"]');
  await tile.waitFor();
  assert.ok(fs.existsSync(path.join(serve.root, "vyx", "plugins", "sample-tool")));
  await b.shot("plugins-installed");
  await tile.locator("button.toggle", { hasText: "禁用" }).click();
  await tile.locator(".tag", { hasText: "已禁用" }).waitFor();
  // The tile changes at once; the save follows.
  await until("disabled in the settings", () => {
    const s = vyxSettings();
    return Array.isArray(s.plugins) && !(s.plugins as Array<{ name: string }>).some((p) => p.name === "sample-tool");
  });
  const del = tile.locator("button.danger");
  await del.click();
  await tile.locator("button.armed", { hasText: "确认删除" }).click();
  await page.locator("tavlo-settings-plugins .msg", { hasText: "已删除 sample-tool" }).waitFor();
  await tile.waitFor({ state: "detached" });
  assert.ok(!fs.existsSync(path.join(serve.root, "vyx", "plugins", "sample-tool")));
  await b.shot("plugins-deleted");
});

test("mcp: an endpoint added with a token and renamed (the token note)", { skip }, async () => {
  const { page } = b;
  await open(page, "mcp");
  await page.locator("tavlo-settings-mcp button.add-mcp").click();
  const card = page.locator('tavlo-settings-mcp .card[data-mcp="new-mcp"]');
  await card.waitFor();
  await card.locator('input[data-field="url"]').fill("https://mcp.example.test/mcp");
  await card.locator('input[data-field="url"]').blur();
  await until("url stored", () => JSON.stringify(vyxSettings().plugins ?? []).includes("https://mcp.example.test/mcp"));
  await card.locator('input[data-field="token"]').fill("secret-token-1");
  await card.locator('input[data-field="token"]').press("Enter");
  await until("token kept", () => JSON.stringify(vyxSettings().plugins ?? []).includes("secret-token-1"));
  await until("token held", () =>
    page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      return m.settings.pluginsCfg?.plugins.some((p: { name: string; hasToken?: boolean }) => p.name === "new-mcp" && p.hasToken);
    }),
  );
  await card.locator('input[data-field="name"]').fill("docs");
  await card.locator('input[data-field="name"]').blur();
  await page.locator("tavlo-settings-mcp .msg", { hasText: "已改名为 docs:出于安全 token 不回显,请重新填写它的 Bearer Token 并回车保存。" }).waitFor();
  await page.locator('tavlo-settings-mcp .card[data-mcp="docs"]').waitFor();
  await b.shot("mcp-renamed");
});

test("skills: installed online, edited, disabled, deleted; tavlo-auto read-only", { skip }, async () => {
  const { page } = b;
  await open(page, "skills");
  const remote = page.locator('tavlo-settings-skills .tile[data-remote="web-notes"]');
  await remote.waitFor();
  await remote.locator("button.install").click();
  await page.locator("tavlo-settings-skills .msg", { hasText: "已安装技能 web-notes" }).waitFor();
  const tile = page.locator('tavlo-settings-skills .tile[data-skill="web-notes"]');
  await tile.waitFor();

  await tile.locator("a.open").click();
  const area = page.locator("tavlo-settings-skills .editor textarea");
  await until("skill text read", async () => (await area.inputValue()).includes("# web-notes"));
  await area.fill("---\nname: web-notes\ndescription: 改过的笔记\n---\n# 改过\n");
  await page.locator("tavlo-settings-skills .editor button.save").click();
  await page.locator("tavlo-settings-skills .msg", { hasText: "已保存" }).waitFor();
  const skillFile = path.join(serve.root, "vyx", "skills", "web-notes", "SKILL.md");
  await until("skill written", () => fs.existsSync(skillFile) && fs.readFileSync(skillFile, "utf8").includes("# 改过"));
  await b.shot("skills-editing");

  await tile.locator("button.toggle", { hasText: "禁用" }).click();
  await page.locator("tavlo-settings-skills .msg", { hasText: "已禁用技能 web-notes" }).waitFor();
  await tile.locator(".tag", { hasText: "已禁用" }).waitFor();

  await tile.locator("button.danger").click();
  await tile.locator("button.armed").click();
  await page.locator("tavlo-settings-skills .msg", { hasText: "已删除技能 web-notes" }).waitFor();
  await tile.waitFor({ state: "detached" });
  await settles(() => page.locator("tavlo-settings-skills .editor").count(), 0);

  const auto = page.locator('tavlo-settings-skills .tile[data-skill="tavlo-auto"]');
  await auto.waitFor();
  await settles(() => auto.locator("button.danger").count(), 0);
  await settles(() => auto.locator("a.open").getAttribute("title"), "点击查看");
  await auto.locator("a.open").click();
  await page.locator("tavlo-settings-skills .editor", { hasText: "(内置,只读)" }).waitFor();
  await settles(() => page.locator("tavlo-settings-skills .editor textarea").getAttribute("readonly"), "");
  await settles(() => page.locator("tavlo-settings-skills .editor button.save").isDisabled(), true);
  await page.locator("tavlo-settings-skills input.search").fill("zzz-none");
  await page.locator("tavlo-settings-skills .hint", { hasText: "没有匹配的技能。" }).waitFor();
  await b.shot("skills-builtin");
  await page.locator("tavlo-settings-skills input.search").fill("");
});

test("in the app shell: the gear opens the settings, sections switch, 展开侧栏 brings the hidden column back; narrow windows get one column", { skip }, async () => {
  const { page } = b;
  await page.evaluate(() => document.getElementById("settings-host")!.remove());
  const shell = page.locator("tavlo-app-shell[scope=app]");
  await shell.evaluate((el) => el.dispatchEvent(new CustomEvent("tavlo-open-settings", { bubbles: true, composed: true })));
  await shell.locator("tavlo-settings-nav").waitFor();
  await shell.locator('tavlo-settings-nav button.item[data-section="models"]').click();
  await shell.locator("tavlo-settings-page tavlo-settings-models .prow").first().waitFor();
  await b.shot("shell-models");

  await shell.locator('button[title="收起侧栏"]').click();
  await shell.locator("tavlo-settings-nav").waitFor({ state: "detached" });
  await shell.locator('tavlo-settings-page button[title="展开侧栏"]').click();
  await shell.locator("tavlo-settings-nav").waitFor();
  await settles(() => shell.locator('tavlo-settings-page button[title="展开侧栏"]').count(), 0);

  await page.setViewportSize({ width: 500, height: 820 });
  const columns = await shell.locator("tavlo-settings-models .cols").evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
  assert.equal(columns, 1);
  await b.shot("shell-models-narrow");
  await page.setViewportSize({ width: 1240, height: 820 });
});

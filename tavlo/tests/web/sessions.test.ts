// The session views in headless Chromium through test-serve (real managed `vyxh server`, fake
// provider): the session list with projects from the headless folder hook and an operator, sessions
// made by sending through the store (running spinner, unread dot), two-click deletes; the flat form's
// rows that keep their places under the pointer, long press, action sheet and rename; the session detail after a turn with tool calls (and its
// element kept per session in the right dock); the event console's filters and pause; the user chip.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { browserMissing, openBrowser, settles, startServe, until, WAIT_MS, type Browser, type Serve } from "./starter";

const skip = browserMissing() || false;
let serve: Serve;
let folders: string;

before(async () => {
  if (skip) return;
  folders = fs.mkdtempSync(path.join(os.tmpdir(), "tavlo-folders-"));
  for (const d of ["proj-a", "proj-b"]) fs.mkdirSync(path.join(folders, d));
  // the headless folder chooser answers this (a trailing "/" is not part of the name)
  serve = await startServe({ env: { TAVLO_PICK_FOLDER: path.join(folders, "proj-a") + "/" } });
});

after(async () => {
  await serve?.stop();
  if (folders) fs.rmSync(folders, { recursive: true, force: true });
});

async function desktopPage(): Promise<Browser> {
  const b = await openBrowser("sessions", serve.url("/"));
  await b.page.locator("tavlo-session-list .section.sticky").waitFor();
  // the bridge probe moved the index to the desktop (operators need the home folder hook)
  await until("desktop index", () => inPage(b, ({ s }) => s.homeDir !== "" && s.connState === "ok"));
  return b;
}

// Runs fn in the page with the library (m), the scope's store (s) and the shell.
type PageFn<A, R> = (env: { m: any; s: any; shell: any }, arg: A) => R | Promise<R>;
async function inPage<R, A = undefined>(b: Browser, fn: PageFn<A, R>, arg?: A): Promise<R> {
  return b.page.evaluate(
    async ({ src, arg }) => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      const shell = document.querySelector("tavlo-desktop")?.shadowRoot?.querySelector("tavlo-app-shell") as any;
      const f = new Function("env", "arg", `return (${src})(env, arg);`);
      return await f({ m, s: m.chatStoreFor("app"), shell }, arg);
    },
    { src: fn.toString(), arg },
  ) as Promise<R>;
}

const projectRow = (b: Browser, name: string) => b.page.locator("tavlo-session-list .row.project", { hasText: name });
const sessionRow = (b: Browser, id: string) => b.page.locator(`tavlo-session-list .row.session[data-id="${id}"]`);

test("session list: projects from the folder chooser, an operator, spinner and unread dot, two-click deletes, user chip", { skip }, async () => {
  const b = await desktopPage();
  try {
    await b.page.locator('tavlo-session-list button[title="新建项目"]').click();
    await projectRow(b, "proj-a").waitFor();
    await b.page.route("**/tavlo-runtime/call", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (String(body.name).endsWith("Desktop.PickFolder")) await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(path.join(folders, "proj-b")) });
      else await route.continue();
    });
    await b.page.locator('tavlo-session-list button[title="新建项目"]').click();
    await projectRow(b, "proj-b").waitFor();
    await settles(() => b.page.locator("tavlo-session-list .section.sticky ~ .group .row.project .title").allTextContents(), ["proj-b", "proj-a", "未分组会话"]);
    await settles(() => projectRow(b, "proj-a").locator(".title").getAttribute("title"), `proj-a\n${path.join(folders, "proj-a")}/`);

    // the folder button shows the project's files in place of the list
    await projectRow(b, "proj-b").hover();
    await projectRow(b, "proj-b").locator(`button[title="查看文件:${path.join(folders, "proj-b")}"]`).click();
    await b.page.locator("tavlo-app-shell .view tavlo-file-list").waitFor();
    await settles(() => b.page.locator("tavlo-app-shell .view tavlo-session-list").count(), 0);
    await b.shot("files-view");
    await b.page.locator("tavlo-file-list .back").click();
    await b.page.locator("tavlo-app-shell .view tavlo-session-list").waitFor();

    await b.page.locator('tavlo-session-list button[title="添加操作员(在主目录创建同名工作区)"]').click();
    await b.page.locator('tavlo-session-list input[placeholder="操作员名(主目录下同名文件夹)"]').fill("助手");
    await b.page.keyboard.press("Enter");
    await projectRow(b, "助手").waitFor();
    await settles(() => projectRow(b, "助手").locator(".mark svg rect").count(), 1, "robot icon");

    // S1 in proj-a answers slowly; while it runs a draft in proj-b is current: spinner on S1
    await serve.provider.script([{ content: "第一条回复", chunks: 5, delay_ms: 800 }, { content: "第二条回复" }]);
    const s1 = await inPage(
      b,
      async ({ s }, limit) => {
        const a = s.index.projects.find((p: any) => p.name === "proj-a");
        s.newDraft(a.id);
        (window as any).__s1 = s.send("你好,第一条");
        for (const end = Date.now() + limit; s.activeSessionId.startsWith("draft:") && Date.now() < end; ) await new Promise((r) => setTimeout(r, 25));
        const id = s.activeSessionId;
        s.newDraft(s.index.projects.find((p: any) => p.name === "proj-b").id);
        return id;
      },
      WAIT_MS,
    );
    await sessionRow(b, s1).locator(".spin").waitFor();
    // The ring turns, from a timer of the page and not a CSS animation (one keeps the desktop's
    // web process and window working at every frame of the display while a turn runs).
    const ring = await sessionRow(b, s1).locator(".spin").evaluate(async (el) => {
      const seen = new Set<string>();
      for (const end = Date.now() + 3000; el.isConnected && seen.size < 3 && Date.now() < end; ) {
        seen.add(getComputedStyle(el).transform);
        await new Promise((r) => setTimeout(r, 20));
      }
      return { steps: seen.size, animations: el.getAnimations().length };
    });
    assert.deepEqual(ring, { steps: 3, animations: 0 }, "the running session's ring");
    await settles(() => b.page.locator("tavlo-session-list .row.session.current .title").textContent(), "新会话(未发送)");
    await b.shot("list-running");
    await inPage(b, () => (window as any).__s1);
    await sessionRow(b, s1).locator(".dot").waitFor();
    const s2 = await inPage(b, async ({ s }) => {
      await s.send("第二条");
      return s.activeSessionId;
    });
    await sessionRow(b, s2).waitFor();
    await b.shot("list-unread");
    await sessionRow(b, s1).click();
    await sessionRow(b, s1).locator(".dot").waitFor({ state: "detached" });
    await settles(() => inPage(b, ({ s }) => s.activeSessionId), s1);

    // two clicks on one key delete; a click on another key in between arms that one instead
    await sessionRow(b, s1).hover();
    await sessionRow(b, s1).locator(".del").click();
    await settles(async () => (await sessionRow(b, s1).locator(".del").textContent())?.trim(), "确认");
    await settles(() => sessionRow(b, s1).locator(".del").getAttribute("title"), "再次点击确认删除");
    await sessionRow(b, s2).hover();
    await sessionRow(b, s2).locator(".del").click();
    await settles(async () => (await sessionRow(b, s2).locator(".del").textContent())?.trim(), "确认");
    await settles(() => sessionRow(b, s1).locator(".slot.armed").count(), 0);
    await b.shot("list-armed");
    await sessionRow(b, s2).locator(".del").click();
    await sessionRow(b, s2).waitFor({ state: "detached" });
    await settles(() => inPage(b, ({ s }, id) => id in s.index.sessions, s2), false);
    assert.equal(await inPage(b, ({ s }, id) => id in s.index.sessions, s1), true);

    const del = projectRow(b, "proj-b").locator(".del");
    await projectRow(b, "proj-b").hover();
    await settles(() => del.getAttribute("title"), "删除项目(连同其全部会话归档)");
    await del.click();
    await settles(() => del.getAttribute("title"), "再次点击确认:删除项目及其全部会话");
    await del.click();
    await projectRow(b, "proj-b").waitFor({ state: "detached" });

    // the user chip: the host's name and detail, a panel in a pop-up closed by Escape
    await inPage(b, ({ m }) =>
      m.setHostSetting("app", "user", {
        name: "测试用户",
        detail: "uid-1",
        panel: () => Object.assign(document.createElement("div"), { textContent: "宿主用户面板" }),
      }),
    );
    const chip = b.page.locator("tavlo-user-chip .chip");
    await settles(() => chip.getAttribute("title"), "测试用户（uid-1）");
    await chip.click();
    await b.page.locator("tavlo-user-chip .pop", { hasText: "宿主用户面板" }).waitFor();
    await b.shot("list-user-panel");
    await b.page.keyboard.press("Escape");
    await b.page.locator("tavlo-user-chip .pop").waitFor({ state: "detached" });
    await inPage(b, ({ m }) => m.setHostSetting("app", "user", undefined));
    await settles(() => chip.getAttribute("title"), (t) => assert.notEqual(t, "测试用户（uid-1）"));
  } finally {
    await b.close();
  }
});

test("session detail after a turn with tool calls, kept per session in the right dock; console filters and pause", { skip }, async () => {
  const b = await desktopPage();
  try {
    const todos = [
      { content: "读代码", status: "completed" },
      { content: "写测试", status: "in_progress" },
    ];
    await serve.provider.script([
      { tool_calls: [{ id: "call_t1", name: "todo_write", arguments: JSON.stringify({ todos }) }] },
      { content: "两件事记下了。" },
    ]);
    const sid = await inPage(b, async ({ s, shell }) => {
      const p = await s.createProject("detail-proj");
      s.newDraft(p.id);
      await s.send("记两件事");
      shell.openSideTab({ defId: "detail" });
      return s.activeSessionId;
    });
    const detail = b.page.locator("tavlo-side-dock .pane:not([hidden]) .pool:not([hidden]) tavlo-session-detail");
    await detail.locator(".head", { hasText: "会话详情" }).waitFor();
    await until("usage", () => inPage(b, ({ s }) => !!s.runtimes.get(s.activeSessionId)?.usage));
    await settles(
      () => detail.locator(".body").innerText(),
      (text) => {
        for (const want of ["概览", "detail-proj", "空闲", "用量(本进程)", "输入", "输出", "时间线 1", "Todo 2", "更新待办", "会话 ID", sid]) {
          assert.ok(text.includes(want), `${want} in ${text}`);
        }
      },
    );
    await settles(async () => (await detail.locator(".item .sum").first().textContent()) ?? "", (t) => assert.match(t, /^\d+(ms|\.\ds) · /));
    await settles(() => detail.locator('button[title="压缩上下文"]').isDisabled(), false);
    await b.shot("detail-timeline");
    await detail.locator(".tabs button", { hasText: "Todo" }).click();
    await settles(() => detail.locator(".todo .text").allTextContents(), ["读代码", "写测试"]);
    await settles(() => detail.locator(".todo input").evaluateAll((xs) => xs.map((x) => (x as HTMLInputElement).checked)), [true, false]);
    await b.shot("detail-todo");

    // another session shows its own detail element; the first session's stays pooled and returns
    const kept = await inPage(b, async ({ s, shell }) => {
      const dock = shell.shadowRoot.querySelector("tavlo-side-dock");
      const first = dock.element("detail");
      s.newDraft(s.activeProjectId);
      // Changes of the store draw in the next animation frame.
      await new Promise((r) => requestAnimationFrame(r));
      await shell.updateComplete;
      await dock.updateComplete;
      const second = dock.element("detail");
      await second.updateComplete;
      const draftText = second.shadowRoot.textContent;
      const stillThere = first.isConnected && first.parentElement.hidden;
      await s.selectSession(s.index.lastActiveSessionId);
      await new Promise((r) => requestAnimationFrame(r));
      await shell.updateComplete;
      await dock.updateComplete;
      return { differ: first !== second, stillThere, back: dock.element("detail") === first, draftText };
    });
    assert.deepEqual({ ...kept, draftText: undefined }, { differ: true, stillThere: true, back: true, draftText: undefined });
    assert.match(kept.draftText, /未选择会话\(草稿待发送\)/);

    // the console: filters, pause, clear
    await inPage(b, ({ s, shell }) => {
      s.log("warn", "测试警告");
      shell.openSideTab({ defId: "console" });
    });
    const con = b.page.locator("tavlo-side-dock .pane:not([hidden]) tavlo-console");
    await con.locator(".line", { hasText: "测试警告" }).waitFor();
    const all = await con.locator(".line").count();
    await con.locator(".bar button", { hasText: "事件流" }).click();
    await settles(
      () => con.locator(".line .lv").allTextContents(),
      (levels) => assert.ok(levels.length > 0 && levels.length < all && levels.every((l) => l === "event"), levels.join(",")),
    );
    await con.locator(".bar button", { hasText: "问题" }).click();
    await settles(() => con.locator(".line .text").allTextContents(), ["测试警告"]);
    await con.locator(".bar button", { hasText: "全部" }).click();
    await settles(() => con.locator(".line").count(), (n) => assert.ok(n >= all, `${n} lines`));
    await settles(async () => (await con.locator(".line .ts").first().textContent()) ?? "", (v) => assert.match(v, /^\d\d:\d\d:\d\d$/));
    await b.shot("console");
    await con.locator(".bar .pause").click();
    await settles(() => con.locator(".bar .pause").textContent(), "继续");
    await inPage(b, ({ s }) => s.log("info", "暂停时的行"));
    await settles(() => con.locator(".line", { hasText: "暂停时的行" }).count(), 0);
    await con.locator(".bar .pause").click();
    await settles(() => con.locator(".bar .pause").textContent(), "暂停");
    await con.locator(".bar .clear").click();
    await settles(() => con.locator(".empty").textContent(), "暂无输出。发送消息后,这里显示原始事件流(vyx:notice / 工具事件 / 系统消息)。");
  } finally {
    await b.close();
  }
});

test("flat form: a long press opens the action sheet and renames; moving more than 10 px is a plain click", { skip }, async () => {
  const b = await desktopPage();
  try {
    await serve.provider.script([{ content: "一" }, { content: "二" }]);
    const [first, second] = await inPage(b, async ({ s }) => {
      const ids: string[] = [];
      for (const text of ["扁平一", "扁平二"]) {
        s.newDraft();
        await s.send(text);
        ids.push(s.activeSessionId);
      }
      const el = document.createElement("tavlo-session-list");
      el.setAttribute("scope", "app");
      el.setAttribute("flat", "");
      el.setAttribute("no-connection", "");
      el.id = "flat";
      el.setAttribute("style", "position:fixed;left:300px;top:60px;width:360px;height:600px;z-index:50;background:#17181d");
      document.body.append(el);
      return ids;
    });
    const row = (id: string) => b.page.locator(`#flat .row.session[data-id="${id}"]`);
    await row(first).waitFor();
    await settles(() => b.page.locator("#flat .foot").count(), 0);
    await settles(() => b.page.locator("#flat .del").count(), 0);

    // a session whose turn ends moves up, but not under the pointer: the rows keep their places
    // while it is over the list, and take the new order once it leaves
    // (the list also holds the sessions of the tests before)
    const order = async () =>
      (await b.page.locator("#flat .row.session").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-id")))).filter((id) => id === first || id === second);
    await settles(order, [second, first]);
    const over = (await row(first).boundingBox())!;
    await b.page.mouse.move(over.x + 40, over.y + over.height / 2);
    await inPage(b, async ({ s }, id) => {
      s.editSession(id, (e: any) => {
        e.updatedAt = new Date(Date.now() + 60_000).toISOString();
      });
      s.notify();
      await (document.getElementById("flat") as any).updateComplete;
    }, first);
    assert.deepEqual(await order(), [second, first]);
    await b.page.mouse.move(5, 5);
    await settles(order, [first, second]);

    // a press that moves 20 px is an ordinary click: it selects, no sheet. The move is sent in the
    // task of the press (a loaded machine may take longer than the press time between two mouse
    // steps sent from here).
    await row(first).evaluate(async (el) => {
      const r = el.getBoundingClientRect();
      const at = (dx: number) => ({ bubbles: true, composed: true, pointerId: 1, isPrimary: true, clientX: r.x + 40 + dx, clientY: r.y + r.height / 2 });
      el.dispatchEvent(new PointerEvent("pointerdown", at(0)));
      el.dispatchEvent(new PointerEvent("pointermove", at(20)));
      await new Promise((done) => setTimeout(done, 600));
      el.dispatchEvent(new PointerEvent("pointerup", at(20)));
      el.dispatchEvent(new MouseEvent("click", at(20)));
    });
    await settles(() => inPage(b, ({ s }) => s.activeSessionId), first);
    await settles(() => b.page.locator("#flat .sheet").count(), 0);

    // a still press of 450 ms opens the sheet and the click after it does not select
    let box = (await row(second).boundingBox())!;
    await b.page.mouse.move(box.x + 40, box.y + box.height / 2);
    await b.page.mouse.down();
    await b.page.locator('#flat .sheet[aria-label="会话操作"]').waitFor();
    await b.page.mouse.up();
    assert.equal(await inPage(b, ({ s }) => s.activeSessionId), first);
    await b.shot("flat-sheet");
    await b.page.locator("#flat .sheet button", { hasText: "重命名" }).click();
    const input = b.page.locator("#flat .sheet input.rename");
    // the whole title selected
    await settles(() => input.evaluate((el) => (el as HTMLInputElement).selectionEnd! - (el as HTMLInputElement).selectionStart! === (el as HTMLInputElement).value.length && (el as HTMLInputElement).value.length > 0), true);
    await b.page.keyboard.type("改过的标题");
    await b.page.keyboard.press("Enter");
    await b.page.locator("#flat .sheet").waitFor({ state: "detached" });
    await settles(() => inPage(b, ({ s }, id) => s.index.sessions[id].title, second), "改过的标题");
    await settles(() => row(second).locator(".title").textContent(), "改过的标题");
    await b.shot("flat-renamed");

    // delete from the sheet needs a second click
    await row(second).dispatchEvent("contextmenu");
    box = (await row(second).boundingBox())!;
    await b.page.mouse.move(box.x + 40, box.y + box.height / 2);
    await b.page.mouse.down();
    await b.page.locator("#flat .sheet").waitFor();
    await b.page.mouse.up();
    const delBtn = b.page.locator("#flat .sheet button.danger");
    await delBtn.click();
    await settles(async () => (await delBtn.textContent())?.trim(), "确认删除");
    await delBtn.click();
    await row(second).waitFor({ state: "detached" });
  } finally {
    await b.close();
  }
});

test("browser form: a project by name, through the host's newProject (a path, or nothing) or without one", { skip }, async () => {
  const b = await openBrowser("sessions", undefined, async (page) => {
    // no desktop behind the page: a plain browser on 127.0.0.1
    await page.route("**/tavlo-host-probe", (route) => route.fulfill({ status: 404 }));
  });
  try {
    await b.page.goto(serve.direct + "?t=" + serve.token);
    const list = b.page.locator("tavlo-session-list");
    await list.locator(".section.sticky").waitFor();
    await settles(() => list.locator(".section", { hasText: "自动化" }).count(), 0, "operators are the desktop's");
    const add = async (name: string) => {
      await list.locator('button[title="新建项目"]').click();
      await list.locator('input[placeholder="项目名"]').fill(name);
      await b.page.keyboard.press("Enter");
      await list.locator("input.add").waitFor({ state: "detached" });
    };
    await add("  ");
    await add("无钩子");
    await projectRow(b, "无钩子").waitFor();
    await b.page.evaluate(async () => {
      const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
      m.setHostSetting("app", "newProject", async (name: string) => (name === "有路径" ? "/srv/" + name : undefined));
    });
    await add("有路径");
    await projectRow(b, "有路径").waitFor();
    await add("被拒绝");
    const projects = () =>
      b.page.evaluate(async () => {
        const m = await import((document.querySelector("link[rel=modulepreload]") as HTMLLinkElement).href);
        return m
          .chatStoreFor("app")
          .index.projects.filter((p: any) => p.id !== "__ungrouped")
          .map((p: any) => [p.name, p.path ?? null]);
      });
    await settles(projects, [
      ["无钩子", null],
      ["有路径", "/srv/有路径"],
    ]);
    await b.shot("browser-projects");
  } finally {
    await b.close();
  }
});

// The scripted fake harness server of the demonstration page: a request function with the platform
// fetch's signature that answers everything inside the page. Conversations, their histories and
// final responses live in memory; a turn streams an echo of the user's text as server-sent events,
// 60 ms apart, and a cancel (or the caller's abort) ends it with "response.cancelled".

import type { ChatMessage } from "../lib/index";

export const EVENT_GAP_MS = 60;
const FAKE_HOME = "/tmp/fake-vyx-home";
const SETTINGS_PATH = FAKE_HOME + "/settings.json";

interface Conv {
  id: string;
  createdAt: string;
  workspace: string;
  lastResponseId: string;
  history: ChatMessage[];
  archived: boolean;
  running: boolean;
  turns: number;
}

interface Turn {
  convId: string;
  final?: Record<string, unknown>;
  cancelled: boolean;
  running: boolean;
  wake?: () => void;
}

export interface FakeBackend {
  request: (input: string, init?: RequestInit) => Promise<Response>;
  conversations: Map<string, Conv>;
}

const randomId = () => Math.random().toString(36).slice(2, 10) + Date.now().toString(36).slice(-4);
const nowSec = () => Math.floor(Date.now() / 1000);

function json(status: number, body?: unknown): Response {
  if (status === 204) return new Response(null, { status });
  return new Response(JSON.stringify(body ?? {}), { status, headers: { "Content-Type": "application/json" } });
}

function failure(status: number, type: string, message: string): Response {
  return json(status, { error: { message, type } });
}

function abortError(): Error {
  return new DOMException("The operation was aborted.", "AbortError");
}

function textOf(content: unknown): string {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .map((p) => (p && typeof p === "object" && typeof (p as { text?: unknown }).text === "string" ? (p as { text: string }).text : ""))
    .join("");
}

function assistantMessage(text: string, status: string): Record<string, unknown> {
  return { type: "message", id: "msg_assistant_1", role: "assistant", status, content: status === "in_progress" ? [] : [{ type: "output_text", text, annotations: [] }] };
}

// The default cluster and its status of the fake (any fixed token will do).
function defaultCluster(): Record<string, unknown> {
  return {
    enabled: true,
    name: "fake-peer",
    token: "demo-cluster-token",
    invite_code: "",
    discover: "off",
    sync: "",
    policy: "",
    peers: [{ addr: "127.0.0.1:7500", name: "fake-node", labels: ["browser"] }],
    route: { allow_local: true, max_inflight_per_node: 4 },
  };
}

export function createFakeBackend(seedTime = new Date()): FakeBackend {
  const created = seedTime.toISOString();
  const conversations = new Map<string, Conv>();
  const turns = new Map<string, Turn>();
  const stored: Record<string, unknown> = {};
  const conv = (id: string, lastResponseId: string, history: ChatMessage[]): Conv => ({
    id,
    createdAt: created,
    workspace: "/tmp/fake-workspace",
    lastResponseId,
    history,
    archived: false,
    running: false,
    turns: 0,
  });
  conversations.set(
    "fc_mobile_seed",
    conv("fc_mobile_seed", "resp_m1", [
      { role: "user", content: "帮我列一下今天的待办" },
      {
        role: "assistant",
        content: "今天的待办:\n\n- **整理**周报\n- 回复 `issue #42` 的评论\n- 复查部署清单\n\n```bash\nvyxh --version\n```",
      },
    ]),
  );
  conversations.set("fc_mobile_empty", conv("fc_mobile_empty", "", []));

  const modelsDefault = () => ({
    path: SETTINGS_PATH,
    providers: [{ name: "fake", type: "", baseUrl: "https://fake-provider.invalid/v1", apiKey: "", hasKey: true, models: ["fake/chat", "fake/pro"] }],
    default: "fake/chat",
    writable: true,
    maxSteps: 50,
    mouse: null,
    policy: "write-workspace",
  });
  const pluginsDefault = () => ({ path: SETTINGS_PATH, dir: "~/.vyx/plugins", explicit: false, plugins: [], discovered: ["sample-plugin"], writable: true });
  const skillsDefault = () => ({
    path: SETTINGS_PATH,
    skills: [
      { name: "tavlo-auto", description: "自动化任务创作指南(内置)", path: "/skills/tavlo-auto/SKILL.md", disabled: false },
      { name: "demo-skill", description: "演示技能", path: "/skills/demo-skill/SKILL.md", disabled: false },
    ],
    writable: true,
  });
  const clusterCfg = () => (stored.cluster as Record<string, unknown> | undefined) ?? { path: SETTINGS_PATH, writable: true, cluster: defaultCluster() };

  function clusterStatus(): Record<string, unknown> {
    const c = clusterCfg().cluster as Record<string, unknown>;
    return {
      enabled: c.enabled === true,
      role: "peer",
      self: { id: "node-fake-self", name: (c.name as string) || "fake-peer", version: "0.0.1-alpha.test", platform: "darwin/arm64" },
      peers: c.peers ?? [],
      sync: c.sync ?? "",
      discover: c.discover ?? "off",
      invite_required: !!c.invite_code,
      members: [
        {
          name: "fake-node",
          addr: "127.0.0.1:7500",
          labels: ["browser"],
          source: "registered",
          status: "online",
          running_turns: 1,
          last_seen: nowSec() - 3,
          capabilities: {
            version: "0.0.1-alpha.test",
            platform: "linux/amd64",
            tools: ["bash", "read_file"],
            plugins: [{ name: "vyx-browser", tools: 5 }],
            models: ["fake/chat", "fake/pro"],
          },
        },
        { name: "offline-peer", addr: "10.0.0.9:7500", labels: [], source: "static", status: "offline", running_turns: 0, last_seen: nowSec() - 3600 },
      ],
      inbox_connected: ["fake-node"],
      remote_handles: [{ id: "sub-fake-1", node: "fake-node", status: "running", relay: false, label: "浏览器自动化" }],
      shared_memory: [{ key: "deploy-checklist", content: "上线前:跑全量测试、备份数据库、通知值班。", origin: "fake-node", updated: "2026-11-17" }],
      running_turns: 1,
    };
  }

  function agent(method: string, path: string, body: unknown): Response {
    const route = method + " " + path;
    if (route === "GET /models") return json(200, stored.models ?? modelsDefault());
    if (route === "PUT /models") return (stored.models = body), json(200, {});
    if (route === "POST /models/detect")
      return json(200, { modelsRich: [{ id: "fake/detected-chat", ctxLen: 128000 }, { id: "fake/detected-pro", ctxLen: 256000 }] });
    if (route === "GET /plugins") return json(200, stored.plugins ?? pluginsDefault());
    if (route === "PUT /plugins") return (stored.plugins = body), json(200, {});
    if (route === "GET /cluster") return json(200, clusterCfg());
    if (route === "PUT /cluster") {
      stored.cluster = { path: SETTINGS_PATH, writable: true, cluster: body };
      return json(200, stored.cluster);
    }
    if (route === "GET /cluster/status") return json(200, clusterStatus());
    if (route === "GET /skills") return json(200, stored.skills ?? skillsDefault());
    const skill = /^\/skills\/([^/]+)(\/enabled)?$/.exec(path);
    if (skill) {
      const name = decodeURIComponent(skill[1]);
      if (!skill[2] && method === "GET") return json(200, { content: "# " + name + "\n\n演示技能正文(scripted-api 生成)。" });
      if ((!skill[2] && (method === "PUT" || method === "DELETE")) || (skill[2] && method === "POST")) return json(200, {});
    }
    return failure(404, "not_found", "scripted-api 未实现 agent 端点:" + method + " " + path.slice(1));
  }

  function conversationRecord(c: Conv): Record<string, unknown> {
    return {
      id: c.id,
      created_at: c.createdAt,
      workspace: c.workspace,
      last_response_id: c.lastResponseId,
      paused: false,
      running: c.running,
      stats: {
        llm: {
          Rounds: c.turns,
          LLMTime: 0,
          FirstTokenAvg: 0,
          GenerationTime: 0,
          PromptTokens: 100,
          CompletionTokens: 50,
          CachedTokens: 0,
          UsageSeen: true,
          CachePct: 0,
          LastPromptTokens: 80,
          LastCompletionTokens: 40,
        },
        tools: { calls: 0, time_ms: 0 },
      },
    };
  }

  // The input of a turn appended to the history; answers the user's text.
  function takeInput(c: Conv, input: unknown): string {
    if (typeof input === "string") {
      c.history.push({ role: "user", content: input });
      return input;
    }
    let userText = "";
    for (const item of Array.isArray(input) ? input : []) {
      const it = (item ?? {}) as Record<string, unknown>;
      if (it.type === "function_call_output") {
        c.history.push({ role: "tool", content: String(it.output ?? ""), tool_call_id: String(it.call_id ?? "") });
      } else if (it.type === "vyx:input_result") {
        const r = it as { dismissed?: boolean; approved?: boolean; answers?: unknown; call_id?: string };
        const text = r.dismissed ? "[dismissed]" : r.answers !== undefined ? JSON.stringify(r.answers) : r.approved ? "[approved]" : "[denied]";
        c.history.push({ role: "tool", content: text, tool_call_id: String(r.call_id ?? "") });
      } else if (it.role === "user") {
        const text = textOf(it.content);
        c.history.push({ role: "user", content: text });
        userText += text;
      }
    }
    return userText;
  }

  function startTurn(body: Record<string, unknown>, signal: AbortSignal | undefined): Response {
    const prev = typeof body.previous_response_id === "string" ? body.previous_response_id : "";
    const owner = prev ? [...conversations.values()].find((c) => c.lastResponseId === prev || turns.get(prev)?.convId === c.id) : undefined;
    let c = owner;
    if (!c) {
      c = conv("fc_" + randomId(), "", []);
      conversations.set(c.id, c);
    }
    if (Array.isArray(body["vyx:history"])) c.history = [...(body["vyx:history"] as ChatMessage[])];
    const inputText = typeof body.input === "string" ? body.input : JSON.stringify(body.input ?? "");
    const userText = takeInput(c, body.input);
    const reply = "收到:「" + (userText || "(空消息)") + "」\n\n这是 scripted-api 的默认回声回复,用于零脚本验证发送与流式渲染。";
    const model = typeof body.model === "string" && body.model ? body.model : "fake-model";
    const id = "resp_" + randomId();
    const createdAt = nowSec();
    const turn: Turn = { convId: c.id, cancelled: false, running: true };
    turns.set(id, turn);
    c.running = true;
    const base = { id, object: "response", created_at: createdAt, status: "in_progress", model, output: [] as unknown[] };
    const step = Math.max(1, Math.ceil(reply.length / 6));
    const pieces: string[] = [];
    for (let i = 0; i < reply.length; i += step) pieces.push(reply.slice(i, i + step));
    const events: Array<Record<string, unknown>> = [
      { type: "response.output_item.added", output_index: 0, item: assistantMessage("", "in_progress") },
      ...pieces.map((delta) => ({ type: "response.output_text.delta", item_id: "msg_assistant_1", output_index: 0, content_index: 0, delta })),
      { type: "response.output_item.done", output_index: 0, item: assistantMessage(reply, "completed") },
    ];
    const conversation = c;
    const enc = new TextEncoder();
    const frame = (e: Record<string, unknown>) => enc.encode("data: " + JSON.stringify(e) + "\n\n");
    const finish = (status: "completed" | "cancelled"): Record<string, unknown> => {
      const final: Record<string, unknown> = {
        ...base,
        status,
        ...(status === "completed" ? { completed_at: nowSec() } : {}),
        ...(prev ? { previous_response_id: prev } : {}),
        output: status === "completed" ? [assistantMessage(reply, "completed")] : [],
        usage:
          status === "completed"
            ? (() => {
                const input_tokens = 40 + Math.ceil(inputText.length / 4);
                const output_tokens = Math.max(1, Math.ceil(reply.length / 4));
                return { input_tokens, output_tokens, total_tokens: input_tokens + output_tokens };
              })()
            : null,
        "vyx:session_id": conversation.id,
      };
      turn.final = final;
      turn.running = false;
      conversation.running = false;
      if (status === "completed") {
        conversation.turns++;
        conversation.lastResponseId = id;
        conversation.history.push({ role: "assistant", content: reply });
      }
      return final;
    };
    const stream = new ReadableStream<Uint8Array>({
      async start(ctrl) {
        const wait = () =>
          new Promise<void>((resolve) => {
            const timer = setTimeout(done, EVENT_GAP_MS);
            function done() {
              clearTimeout(timer);
              signal?.removeEventListener("abort", done);
              turn.wake = undefined;
              resolve();
            }
            turn.wake = done;
            signal?.addEventListener("abort", done);
          });
        const cancelled = () => turn.cancelled || !!signal?.aborted;
        try {
          for (const e of events) {
            await wait();
            if (cancelled()) break;
            ctrl.enqueue(frame({ ...e, sequence_number: 0, response: base, "vyx:session_id": conversation.id }));
          }
          if (cancelled()) {
            const final = turn.final ?? finish("cancelled");
            ctrl.enqueue(frame({ type: "response.cancelled", sequence_number: 9999, response: final, "vyx:session_id": conversation.id }));
          } else {
            await wait();
            const final = cancelled() ? (turn.final ?? finish("cancelled")) : finish("completed");
            ctrl.enqueue(
              frame({ type: final.status === "completed" ? "response.completed" : "response.cancelled", sequence_number: 9999, response: final, "vyx:session_id": conversation.id }),
            );
          }
          ctrl.close();
        } catch {
          // the reader went away: the turn ends as cancelled
          if (turn.running) finish("cancelled");
        }
      },
      cancel() {
        turn.cancelled = true;
        if (turn.running) finish("cancelled");
        turn.wake?.();
      },
    });
    return new Response(stream, { status: 200, headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-store" } });
  }

  function cancel(id: string): Response {
    const turn = turns.get(id);
    if (!turn) return failure(404, "not_found", "回合不存在");
    if (turn.running) {
      turn.cancelled = true;
      const c = conversations.get(turn.convId)!;
      turn.running = false;
      c.running = false;
      turn.final = {
        id,
        object: "response",
        created_at: nowSec(),
        status: "cancelled",
        model: "fake-model",
        output: [],
        usage: null,
        "vyx:session_id": turn.convId,
      };
      turn.wake?.();
      return json(200, turn.final);
    }
    return json(200, turn.final);
  }

  async function request(input: string, init: RequestInit = {}): Promise<Response> {
    const signal = init.signal ?? undefined;
    if (signal?.aborted) throw abortError();
    const url = new URL(input, globalThis.location?.href ?? "http://demo.invalid/");
    const at = url.pathname.indexOf("/v1");
    const path = at >= 0 ? url.pathname.slice(at + 3) : url.pathname;
    const method = (init.method ?? "GET").toUpperCase();
    let body: unknown;
    if (typeof init.body === "string" && init.body !== "") {
      try {
        body = JSON.parse(init.body);
      } catch {
        body = init.body;
      }
    }
    const obj = (body && typeof body === "object" ? body : {}) as Record<string, unknown>;
    if (path.startsWith("/agent/")) return agent(method, path.slice("/agent".length), body);
    if (method === "POST" && path === "/responses") return startTurn(obj, signal);
    if (method === "GET" && path === "/health") return json(200, {});
    if (method === "GET" && path === "/conversations") {
      const data = [...conversations.values()]
        .filter((c) => !c.archived)
        .map((c) => ({ id: c.id, object: "conversation", created_at: c.createdAt, workspace: c.workspace, ...(c.lastResponseId ? { last_response_id: c.lastResponseId } : {}) }));
      return json(200, { data });
    }
    const convMatch = /^\/conversations\/([^/]+)(\/policy|\/items)?$/.exec(path);
    if (convMatch) {
      const c = conversations.get(decodeURIComponent(convMatch[1]));
      const sub = convMatch[2] ?? "";
      if (method === "DELETE" && !sub) {
        if (c) c.archived = true;
        return json(204);
      }
      if (method === "PUT" && sub === "/policy") return json(200, { policy: typeof obj.policy === "string" && obj.policy ? obj.policy : "write-workspace" });
      if (method === "GET" && !sub) return c ? json(200, conversationRecord(c)) : failure(404, "not_found", "会话不存在");
      if (method === "GET" && sub === "/items") return c ? json(200, { data: c.history }) : failure(404, "not_found", "会话不存在");
    }
    if (method === "POST" && path === "/responses/compact") {
      return json(200, {
        id: "resp_" + randomId(),
        object: "response.compaction",
        output: [{ type: "message", role: "assistant", content: [{ type: "output_text", text: "[压缩] 之前的对话已压缩为摘要。" }] }],
        created_at: nowSec(),
        usage: null,
      });
    }
    const cancelMatch = /^\/responses\/([^/]+)\/cancel$/.exec(path);
    if (method === "POST" && cancelMatch) return cancel(decodeURIComponent(cancelMatch[1]));
    const respMatch = /^\/responses\/([^/]+)$/.exec(path);
    if (method === "GET" && respMatch) {
      const final = turns.get(decodeURIComponent(respMatch[1]))?.final;
      return final ? json(200, final) : failure(404, "not_found", "回合不存在");
    }
    return failure(404, "not_found", "scripted-api 未实现:" + method + " " + path);
  }

  return { request, conversations };
}

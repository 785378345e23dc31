#!/usr/bin/python3
"""A scripted fake of `vyxh server`'s HTTP interface (the routes the web interface uses), for tests only.

Listens on 127.0.0.1 only and prints "PORT N" as its first line on standard output; with
--exit-on-stdin-eof it stops when its standard input closes. Every /v1 route wants
"Authorization: Bearer TOKEN" (--token, default "fake-harness-token"), else 401 "missing or invalid
bearer token", as the real server; GET /v1/health/proof answers the real server's proof of the
token for the address asked (fake_http.peer_proof) and is not logged. Answers, error texts, ids ("resp_" + 16-hex conversation id +
"_" + 4 digits), event names, fields and their order follow the real server; the fake exists for
what the real one cannot be made to show on demand: pauses, failures, hangs, held and stubborn
turns, chain-tail moves, scripted statuses and slow answers. Its streams always carry the server's
own "vyx:" events, as the real server sends them to a client that asks with "vyx_events" (the web
interface always does); the fake ignores that field.

Each POST /v1/responses that passes the real checks (409 for a stale previous_response_id, 409 for
a turn already running, 400 for input that does not fit a pause, 409 for a "vyx:history" that is
not a prefix) takes the next turn script from the queue (an empty queue: a plain reply "ok"). A
script whose "status" is set answers that HTTP status instead, before any check. Turn script
fields (all optional):

  steps      ordered list: {"text": T, "chunks": N} | {"reasoning": T} | {"tool": NAME, "call_id",
             "input" (text or JSON value), "output", "status": completed|failed|denied, "err",
             "stored" (the history's tool message content, default the output)} |
             {"notice": KIND, "detail": D} | {"event": RAW_EVENT} | {"wait_ms": N} | {"hold": NAME}
  text, reasoning, chunks   shortcuts: a reasoning step, then a text step, after the steps
  pause      [{"call_id", "name", "kind": question|tool_approval|function, "arguments"}]: the turn
             ends paused (incomplete with "vyx:input_required" unless every call is a function)
  end        "completed" (default) | "failed" (with "error", default "scripted failure") |
             "incomplete" (max_tool_calls)
  usage      {"input_tokens", "output_tokens", "cached_tokens"}
  delay_ms   a wait before each step and each text piece
  hang       the turn is stored and the server idle, but the stream neither ends nor sends its
             terminal event until the client leaves
  cut        the connection breaks off after the steps; the turn is stored as it would have ended
  stubborn   cancel answers 409 "turn is still running 5s after cancel …" at once, and neither a
             cancel nor the client leaving ends the turn: only the release of its holds does
  status, body   an HTTP answer instead of a turn (body: JSON value or text; default an error body)

A hold waits until POST /_release {"name"} (or, unless stubborn, a cancel or the client leaving:
the turn then ends "cancelled"). Control routes (no token):

  POST /_script        a turn script or a list of them, appended to the queue
  POST /_conversation  a stored conversation: {"id"?, "history": [...], "responses": [resource...]
                       (ids given or numbered from 1; the last is the chain tail), "paused":
                       [requests], "workspace", "policy", "created_at", "archived"} -> {"id",
                       "last_response_id"}
  POST /_advance       {"id", "text"?}: another window ran a turn; the chain tail moves on ->
                       {"last_response_id"}
  POST /_route         {"method", "path" (fnmatch pattern), "status"?, "body"?, "delay_ms"?,
                       "count"? (default 1, -1 always)}: the next matching /v1 requests get that
                       status and body, or (without status) their real answer, made on arrival,
                       sent after the delay
  POST /_release       {"name"}: lets held turns go on
  POST /_wait          {"hold", "timeout_ms"?}: answers once a turn reached that hold
                       ({"reached": true|false})
  GET  /_requests      every /v1 request: {"method", "path", "query", "headers", "body", "raw_body"}
  GET  /_state         the conversations (history, stored responses, tail, running, paused)
  POST /_reset         empty state, queue, routes and log
  POST /_cluster       {"status"?: fields over the derived status record}: from now on the cluster
                       routes answer (GET and PUT /v1/agent/cluster, GET /v1/agent/cluster/status),
                       as a server offering them would; until then they are 404 like the real one's

See README.md beside this file for examples.
"""

import argparse
import copy
import datetime
import fnmatch
import json
import re
import secrets
import threading
import time
from urllib.parse import unquote, urlsplit

import fake_http

MAX_HANG_SECONDS = 120  # a hanging or held turn ends by itself so the fake never lingers
SETTLE_SECONDS = 5  # how long cancel and archive wait for a turn to end, as the real server
DEFAULT_MODEL = "fake/fake-model"
DEFAULT_SYSTEM = "You are the fake harness agent."
STILL_RUNNING = ("turn is still running 5s after cancel (blocked in a slow or non-interruptible operation); "
                 "it was NOT stopped — retry cancel after it settles, or wait for the turn to finish")


class ApiError(Exception):
    def __init__(self, status, type_, message, param=None):
        super().__init__(message)
        self.status, self.type, self.message, self.param = status, type_, message, param

    def body(self):
        return {"error": {"type": self.type, "code": None, "message": self.message, "param": self.param}}


def now_rfc3339():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


def new_stats():
    return {"llm": {"Rounds": 0, "LLMTime": 0, "FirstTokenAvg": 0, "GenerationTime": 0, "PromptTokens": 0,
                    "CompletionTokens": 0, "CachedTokens": 0, "UsageSeen": False, "CachePct": -1,
                    "LastPromptTokens": 0, "LastCompletionTokens": 0},
            "tools": {"calls": 0, "time_ms": 0}}


class Conv:
    def __init__(self, cid, settings=None):
        settings = settings or {}
        self.id = cid
        self.created_at = now_rfc3339()
        self.workspace = settings.get("workspace") or "/fake/conversations/%s/workspace" % cid
        self.policy = settings.get("policy") or "off"
        self.host_context = settings.get("host_context") or ""
        self.settings = settings
        self.archived = False
        self.history = [{"role": "system", "content": settings.get("system_prompt") or DEFAULT_SYSTEM}]
        self.responses = {}  # stored responses by id
        self.seq = 0
        self.tail = ""
        self.turn = None
        self.paused = []
        self.stats = new_stats()
        self.event_seq = 0
        self.model = DEFAULT_MODEL

    def resp_id(self, n):
        return "resp_%s_%04d" % (self.id, n)

    def newest_stored(self):
        return max(self.responses, default="")

    def dto(self):
        j = {"id": self.id, "object": "conversation", "created_at": self.created_at}
        if self.archived:
            j["archived"] = True
        if self.workspace:
            j["workspace"] = self.workspace
        if self.newest_stored():
            j["last_response_id"] = self.newest_stored()
        return j

    def detail(self):
        return {"created_at": self.created_at, "host_context": self.host_context, "id": self.id,
                "last_response_id": self.tail, "object": "conversation", "paused": bool(self.paused),
                "policy": self.policy, "running": self.turn is not None and not self.turn.settled,
                "stats": self.stats, "workspace": self.workspace}


class Turn:
    def __init__(self, conv, resp_id, script, request):
        self.conv = conv
        self.id = resp_id
        self.script = script
        self.request = request
        self.cancelled = False
        self.settled = False  # stored: the server is idle even when the stream stays open
        self.done = threading.Event()
        self.stubborn = bool(script.get("stubborn"))
        self.reset = False  # the fake was reset: even a stubborn turn ends


class State:
    def __init__(self):
        self.cond = threading.Condition()
        self.reset()

    def reset(self):
        self.convs = {}
        self.queue = []
        self.routes = []
        self.requests = []
        self.released = set()
        self.reached = set()
        self.agent = {"models": {"providers": {}, "default": "", "max_steps": None, "mouse": None, "policy": ""},
                      "plugins": None, "skills": {}}
        # None: no cluster routes (as vyxh server); else {"cluster": object, "status": overrides}
        self.cluster = None

    def conv(self, cid):
        c = self.convs.get(cid)
        if c is None:
            raise ApiError(404, "not_found", "unknown session %s" % cid)
        if c.archived:
            raise ApiError(404, "not_found", "session is archived")
        return c

    def conv_of_response(self, rid):
        m = re.fullmatch(r"resp_([0-9a-f]{16})_\+?(\d+)", rid)
        if not m or int(m.group(2)) <= 0:
            raise ApiError(400, "invalid_request", "malformed response id")
        return self.conv(m.group(1)), int(m.group(2))


STATE = State()


def new_conv_id():
    while True:
        cid = secrets.token_hex(8)
        if cid not in STATE.convs:
            return cid


def resource(conv, rid, status, request=None, model=DEFAULT_MODEL):
    """A response resource with every field of the real server, in its order."""
    request = request or {}
    return {"id": rid, "object": "response", "created_at": int(time.time()), "completed_at": None,
            "status": status, "incomplete_details": None, "error": None, "model": model,
            "previous_response_id": request.get("previous_response_id", ""), "instructions": None,
            "output": [], "tools": [], "tool_choice": "auto", "truncation": "auto", "parallel_tool_calls": True,
            "text": {"format": {"type": "text"}}, "temperature": None, "top_p": None, "reasoning": None, "usage": None,
            "max_output_tokens": None, "max_tool_calls": None, "store": True, "background": False,
            "service_tier": "", "metadata": None, "safety_identifier": "", "prompt_cache_key": "",
            "vyx:session_id": conv.id}


ITEM_KEYS = ("type", "id", "status", "role", "content", "call_id", "name", "arguments", "input", "output_text", "err",
             "agent_id", "label", "fc_output", "summary", "encrypted_content")


def item_json(item):
    """An output item with its fields in the server's order."""
    return {k: copy.deepcopy(item[k]) for k in ITEM_KEYS if k in item}


def usage_json(usage):
    inp, out = int(usage.get("input_tokens", 0)), int(usage.get("output_tokens", 0))
    return {"input_tokens": inp, "output_tokens": out, "total_tokens": inp + out,
            "input_tokens_details": {"cached_tokens": int(usage.get("cached_tokens", 0)), "cache_write_tokens": 0},
            "output_tokens_details": {"reasoning_tokens": 0}}


def text_part(text):
    """An answer's content part as the real server writes it."""
    return {"type": "output_text", "text": text, "annotations": []}


def add_stats(conv, usage, tool_calls):
    llm = conv.stats["llm"]
    inp, out, cached = int(usage.get("input_tokens", 0)), int(usage.get("output_tokens", 0)), int(usage.get("cached_tokens", 0))
    llm["Rounds"] += 1
    llm["PromptTokens"] += inp
    llm["CompletionTokens"] += out
    llm["CachedTokens"] += cached
    llm["LastPromptTokens"], llm["LastCompletionTokens"] = inp, out
    llm["UsageSeen"] = True
    llm["CachePct"] = int(100 * llm["CachedTokens"] / llm["PromptTokens"]) if llm["PromptTokens"] else -1
    llm["GenerationTime"] += 1000000
    llm["LLMTime"] += 1000000
    conv.stats["tools"]["calls"] += tool_calls


def as_text(v):
    return v if isinstance(v, str) else json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def script_steps(script):
    steps = list(script.get("steps", []))
    if script.get("reasoning"):
        steps.append({"reasoning": script["reasoning"], "chunks": script.get("chunks", 1)})
    if script.get("text"):
        steps.append({"text": script["text"], "chunks": script.get("chunks", 1)})
    return steps


def parse_input(raw):
    """The user text, images and resume answers of a request's input (a text or a list of items)."""
    text, images, resume = "", [], []
    if raw is None:
        return text, images, resume
    if isinstance(raw, str):
        return raw, images, resume
    if not isinstance(raw, list):
        raise ApiError(400, "invalid_request", "input must be a string or a list of items", "input")
    for item in raw:
        if not isinstance(item, dict):
            raise ApiError(400, "invalid_request", "input item is not an object", "input")
        kind = item.get("type", "message")
        if kind == "message":
            content = item.get("content")
            if isinstance(content, str):
                text += content
                continue
            for part in content or []:
                if part.get("type") in ("input_text", "text"):
                    text += part.get("text", "")
                elif part.get("type") == "input_image":
                    images.append(part.get("image_url", ""))
        elif kind in ("vyx:input_result", "function_call_output"):
            if not item.get("call_id"):
                raise ApiError(400, "invalid_request", "%s without call_id" % kind, "input")
            resume.append(item)
        else:
            raise ApiError(400, "invalid_request", "unsupported input item type %s" % kind, "input")
    return text, images, resume


def resume_content(item):
    if item["type"] == "function_call_output":
        return as_text(item.get("output", ""))
    if item.get("dismiss"):
        return "(用户跳过了该问题)"
    if "answers" in item:
        return as_text(item["answers"])
    if item.get("approved"):
        return "approved"
    return "denied: " + item.get("feedback", "")


class Handler(fake_http.FakeHandler):
    server_version = "fake-harness/1"

    @staticmethod
    def json_text(value):  # as the real server writes JSON: compact, one line
        return json.dumps(value, ensure_ascii=False, separators=(",", ":")) + "\n"

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        raw = self.read_body() if self.command in ("POST", "PUT", "DELETE") else b""
        url = urlsplit(self.path)
        path = url.path
        if path.startswith("/_"):
            return self.control(path, raw)
        if path == "/v1/health/proof" and self.command == "GET":
            # Not logged: the desktop asks before each request that carries the token.
            proof = fake_http.peer_proof(self, TOKEN)
            if proof is None:
                return self.send_bytes(400, ApiError(400, "invalid_request", "challenge must be 32 to 256 hex characters",
                                                     "challenge").body())
            return self.send_bytes(200, {"proof": proof})
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        with STATE.cond:
            STATE.requests.append({"method": self.command, "path": path, "query": url.query,
                                   "headers": dict(self.headers.items()), "body": body,
                                   "raw_body": raw.decode("utf-8", "replace")})
        route = ROUTES.find(self.command, path)
        if route is None:
            return self.send_bytes(404, "404 page not found\n", "text/plain; charset=utf-8")
        handler, args, allow = route
        if handler is None:
            return self.send_bytes(405, "Method Not Allowed\n", "text/plain; charset=utf-8", {"Allow": allow})
        if self.headers.get("Authorization", "") != "Bearer " + TOKEN:
            return self.send_bytes(401, ApiError(401, "invalid_request", "missing or invalid bearer token").body())
        override = take_override(self.command, path)
        if override and "status" in override:
            time.sleep(override.get("delay_ms", 0) / 1000.0)
            body = override.get("body", ApiError(override["status"], "server_error", "scripted status %d" % override["status"]).body())
            return self.send_bytes(override["status"], body, "application/json" if isinstance(body, (dict, list)) else "text/plain")
        try:
            if handler is create:
                return create(self, raw)
            status, answer = handler(raw, *args)
        except ApiError as e:
            status, answer = e.status, e.body()
        if override:
            time.sleep(override.get("delay_ms", 0) / 1000.0)
        self.send_bytes(status, answer, "application/json" if isinstance(answer, (dict, list)) else "text/plain; charset=utf-8")

    # ---- control -------------------------------------------------------------------------------

    def control(self, path, raw):
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return self.send_bytes(400, {"error": "control body is not JSON"})
        if path == "/_requests":
            with STATE.cond:
                return self.send_bytes(200, STATE.requests)
        if path == "/_state":
            with STATE.cond:
                return self.send_bytes(200, {cid: {"history": c.history, "responses": c.responses, "tail": c.tail,
                                                   "running": c.detail()["running"], "paused": c.paused,
                                                   "archived": c.archived} for cid, c in STATE.convs.items()})
        if path == "/_reset":
            with STATE.cond:
                for c in STATE.convs.values():
                    if c.turn:
                        c.turn.cancelled = c.turn.reset = True
                STATE.reset()
                STATE.cond.notify_all()
            return self.send_bytes(200, {})
        if path == "/_script":
            scripts = body if isinstance(body, list) else [body]
            with STATE.cond:
                STATE.queue.extend(scripts)
            return self.send_bytes(200, {"queued": len(scripts)})
        if path == "/_route":
            with STATE.cond:
                STATE.routes.append(dict(body, count=body.get("count", 1)))
            return self.send_bytes(200, {})
        if path == "/_release":
            with STATE.cond:
                STATE.released.add(body.get("name", ""))
                STATE.cond.notify_all()
            return self.send_bytes(200, {})
        if path == "/_wait":
            deadline = time.monotonic() + body.get("timeout_ms", 10000) / 1000.0
            with STATE.cond:
                while body.get("hold") not in STATE.reached and time.monotonic() < deadline:
                    STATE.cond.wait(0.05)
                return self.send_bytes(200, {"reached": body.get("hold") in STATE.reached})
        if path == "/_cluster":
            with STATE.cond:
                STATE.cluster = {"cluster": (STATE.cluster or {}).get("cluster", {}), "status": body.get("status", {})}
            return self.send_bytes(200, {})
        if path == "/_conversation":
            return self.send_bytes(200, seed_conversation(body))
        if path == "/_advance":
            try:
                return self.send_bytes(200, advance(body))
            except ApiError as e:
                return self.send_bytes(e.status, e.body())
        self.send_bytes(404, {"error": "unknown control route " + path})


def take_override(method, path):
    with STATE.cond:
        for r in STATE.routes:
            if r.get("method", method) == method and fnmatch.fnmatchcase(path, r.get("path", "*")):
                if r["count"] > 0:
                    r["count"] -= 1
                    if r["count"] == 0:
                        STATE.routes.remove(r)
                return r
    return None


def seed_conversation(body):
    with STATE.cond:
        conv = Conv(body.get("id") or new_conv_id(), {"workspace": body.get("workspace"), "policy": body.get("policy")})
        if body.get("created_at"):
            conv.created_at = body["created_at"]
        if "history" in body:
            conv.history = list(body["history"])
        for r in body.get("responses", []):
            conv.seq += 1
            rid = r.get("id") or conv.resp_id(conv.seq)
            conv.seq = max(conv.seq, int(rid.rsplit("_", 1)[1]))
            stored = resource(conv, rid, "completed")
            stored.update(r, id=rid)
            conv.responses[rid] = stored
            conv.tail = rid
        conv.paused = list(body.get("paused", []))
        conv.archived = bool(body.get("archived"))
        STATE.convs[conv.id] = conv
        return {"id": conv.id, "last_response_id": conv.tail}


def advance(body):
    with STATE.cond:
        conv = STATE.conv(body.get("id", ""))
        if conv.turn and not conv.turn.settled:
            raise ApiError(409, "invalid_request", "a turn is running in this session")
        text = body.get("text", "(another window)")
        conv.seq += 1
        rid = conv.resp_id(conv.seq)
        stored = resource(conv, rid, "completed", {"previous_response_id": conv.tail}, conv.model)
        stored["completed_at"] = stored["created_at"]
        stored["output"] = [{"type": "message", "id": "it_1", "status": "completed", "role": "assistant",
                             "content": [text_part("ok")]}]
        conv.history += [{"role": "user", "content": text}, {"role": "assistant", "content": "ok"}]
        conv.responses[rid] = stored
        conv.tail = rid
        conv.paused = []
        return {"last_response_id": rid}


# ---- routes ----------------------------------------------------------------------------------------


def health(_raw):
    return 200, {"status": "ok"}


def list_conversations(_raw):
    with STATE.cond:
        rows = sorted(STATE.convs.values(), key=lambda c: c.created_at, reverse=True)
        return 200, {"data": [c.dto() for c in rows], "object": "list"}


def get_conversation(_raw, cid):
    with STATE.cond:
        return 200, STATE.conv(cid).detail()


def set_policy(raw, cid):
    with STATE.cond:
        conv = STATE.conv(cid)
        body = decode(raw, "policy body")
        policy = body.get("policy", "")
        if policy not in ("off", "write-workspace"):
            raise ApiError(400, "invalid_request", "policy must be one of: write-workspace, off", "policy")
        conv.policy = policy
        return 200, {"policy": policy}


def conversation_items(_raw, cid):
    with STATE.cond:
        return 200, {"data": STATE.conv(cid).history, "object": "list"}


def archive(_raw, cid):
    with STATE.cond:
        conv = STATE.conv(cid)
        turn = conv.turn
        if turn and not turn.settled and not turn.stubborn:
            turn.cancelled = True
            STATE.cond.notify_all()
    if turn and not turn.stubborn:
        turn.done.wait(SETTLE_SECONDS)
    with STATE.cond:
        if conv.turn and not conv.turn.settled:
            raise ApiError(409, "invalid_request", "turn did not settle in time; cancel it and retry archive shortly")
        conv.archived = True
        return 204, ""


def retrieve(_raw, rid):
    with STATE.cond:
        conv, _ = STATE.conv_of_response(rid)
        if rid in conv.responses:
            return 200, conv.responses[rid]
        if conv.turn and not conv.turn.settled and conv.turn.id == rid:
            return 200, dict(resource(conv, rid, "in_progress", model=""), store=None, background=None, text=None,
                             truncation="")
        raise ApiError(404, "not_found", "response not found (it was not stored: answered with store false, never "
                                         "completed, or cut off by a restart of the server while it ran)")


def cancel(_raw, rid):
    with STATE.cond:
        conv, _ = STATE.conv_of_response(rid)
        if rid != conv.tail:
            raise ApiError(404, "not_found", "response id is not the current turn of this session")
        turn = conv.turn if conv.turn and not conv.turn.settled else None
        if turn and turn.stubborn:
            raise ApiError(409, "invalid_request", STILL_RUNNING)
        if turn:
            turn.cancelled = True
            STATE.cond.notify_all()
    if turn:
        turn.done.wait(SETTLE_SECONDS)
    with STATE.cond:
        if rid in conv.responses:
            return 200, conv.responses[rid]
        if conv.turn and not conv.turn.settled:
            raise ApiError(409, "invalid_request", STILL_RUNNING)
        bare = dict(resource(conv, rid, "cancelled", model=""), store=None, background=None, text=None, truncation="")
        bare["completed_at"] = bare["created_at"]
        return 200, bare


def decode(raw, what):
    try:
        body = json.loads(raw) if raw else {}
    except ValueError as e:
        raise ApiError(400, "invalid_request", "decode %s: %s" % (what, e))
    if not isinstance(body, dict):
        raise ApiError(400, "invalid_request", "decode %s: not an object" % what)
    return body


def semantically_equal(a, b):
    return json.dumps(a, sort_keys=True) == json.dumps(b, sort_keys=True)


def admit(request):
    """The real server's checks before a turn, in its order; answers (conv, turn, parsed input)."""
    prev = request.get("previous_response_id") or ""
    if prev:
        conv, _ = STATE.conv_of_response(prev) if re.fullmatch(r"resp_[0-9a-f]{16}_\d+", prev) else (None, 0)
        if conv is None:
            raise ApiError(400, "invalid_request", "malformed previous_response_id", "previous_response_id")
        if prev != conv.tail:
            raise ApiError(409, "invalid_request",
                           "previous_response_id %s is not the latest response (chain tail is %s); forking history "
                           "is not supported" % (prev, conv.tail), "previous_response_id")
    else:
        settings = request.get("vyx:session") or {}
        conv = Conv(new_conv_id(), settings)
    if conv.turn and not conv.turn.settled:
        raise ApiError(409, "invalid_request",
                       "a turn is already running in this session; cancel it (POST /v1/responses/{id}/cancel) or retry later")
    history = request.get("vyx:history") or []
    if history:
        if len(history) > len(conv.history):
            raise ApiError(409, "invalid_request", "vyx:history: 长度 %d 超过当前历史 %d 条" % (len(history), len(conv.history)), "vyx:history")
        for i, m in enumerate(history):
            if not semantically_equal(m, conv.history[i]):
                raise ApiError(409, "invalid_request", "vyx:history: 第 %d 条与当前历史不一致（必须是当前历史的前缀）" % (i + 1), "vyx:history")
        conv.history = list(history)
    text, images, resume = parse_input(request.get("input"))
    if not conv.paused and resume:
        raise ApiError(400, "invalid_request", "no paused tool calls in this session; vyx:input_result items are only valid "
                       "while paused (call_id %s answers no call of this conversation: function_call_output and "
                       "vyx:input_result answer the paused calls of the response named by previous_response_id)"
                       % json.dumps(resume[0]["call_id"]), "input")
    if conv.paused and not resume:
        raise ApiError(400, "invalid_request", "this session is paused awaiting interaction; submit vyx:input_result (or function_call_output) items as input", "input")
    if conv.paused and (text or images):
        raise ApiError(400, "invalid_request", "session is paused; new input must only contain vyx:input_result / function_call_output items", "input")
    if request.get("model"):
        conv.model = request["model"]
    STATE.convs[conv.id] = conv
    return conv, text, images, resume


def create(handler, raw):
    try:
        with STATE.cond:
            if STATE.queue and "status" in STATE.queue[0]:
                s = STATE.queue.pop(0)
                body = s.get("body", ApiError(s["status"], "server_error", "scripted status %d" % s["status"]).body())
                return handler.send_bytes(s["status"], body, "application/json" if isinstance(body, (dict, list)) else "text/plain")
            request = decode(raw, "create request")
            conv, text, images, resume = admit(request)
            if not request.get("stream"):
                raise ApiError(400, "invalid_request", "the fake harness serves streamed turns only", "stream")
            script = STATE.queue.pop(0) if STATE.queue else {"text": "ok"}
            conv.seq += 1
            turn = Turn(conv, conv.resp_id(conv.seq), script, request)
            conv.turn = turn
            conv.tail = turn.id
    except ApiError as e:
        return handler.send_bytes(e.status, e.body())
    TurnStream(handler, turn, text, images, resume).run()


class TurnStream:
    """Plays one turn script on the open event stream, as the server's bridge would."""

    def __init__(self, handler, turn, text, images, resume):
        self.h = handler
        self.turn = turn
        self.conv = turn.conv
        self.text, self.images, self.resume = text, images, resume
        self.items = []
        self.open = -1  # index of the open text item
        self.open_text = ""
        self.gone = False
        self.tool_calls = 0
        self.delay = turn.script.get("delay_ms", 0) / 1000.0

    # -- writing

    def write(self, data):
        if self.gone:
            return
        try:
            self.h.write_chunk(data)
        except OSError:
            self.gone = True

    def emit(self, type_, **fields):
        with STATE.cond:
            self.conv.event_seq += 1
            seq = self.conv.event_seq
        e = {"type": type_, "sequence_number": seq}
        for key in ("response", "output_index", "item", "item_id", "content_index", "part", "delta", "text",
                    "summary_index", "error", "kind", "detail", "vyx_input", "logprobs"):
            if key in fields and fields[key] not in ("", None):
                e[key] = fields[key]
            if key == "error" and type_ == "error" and key in fields:
                e.update({k: fields[key][k] for k in ("code", "message", "param")})
        self.write("event: %s\ndata: %s\n\n" % (type_, json.dumps(e, ensure_ascii=False, separators=(",", ":"))))

    def stopped(self):
        """Whether a cancel (or the client leaving) ends the turn now."""
        if self.h.client_gone():
            self.gone = True
        with STATE.cond:
            if self.gone and not self.turn.stubborn:
                self.turn.cancelled = True
            return (self.turn.cancelled and not self.turn.stubborn) or self.turn.reset

    def pause_for(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.stopped():
                return False
            time.sleep(min(0.02, max(0.0, deadline - time.monotonic())))
        return not self.stopped()

    def hold(self, name):
        with STATE.cond:
            STATE.reached.add(name)
            STATE.cond.notify_all()
        deadline = time.monotonic() + MAX_HANG_SECONDS
        while time.monotonic() < deadline:
            with STATE.cond:
                if name in STATE.released:
                    return True
                STATE.cond.wait(0.05)
            if self.stopped():
                return False
        return True

    # -- items

    def item_id(self):
        return "it_%d" % (len(self.items) + 1)

    def open_text_item(self, kind):
        if self.open >= 0 and self.items[self.open]["type"] == kind:
            return
        self.close_text()
        # Added without its part, which comes by an event of its own, as the real server does.
        if kind == "message":
            item = {"type": "message", "id": self.item_id(), "status": "in_progress", "role": "assistant",
                    "content": []}
        else:
            item = {"type": "reasoning", "id": self.item_id(), "status": "in_progress", "summary": []}
        self.items.append(item)
        self.open = len(self.items) - 1
        self.open_text = ""
        self.emit("response.output_item.added", output_index=self.open, item=item_json(item))
        if kind == "message":
            item["content"].append(text_part(""))
            self.emit("response.content_part.added", item_id=item["id"], output_index=self.open, content_index=0,
                      part=text_part(""))
        else:
            item["summary"].append({"type": "summary_text", "text": ""})
            self.emit("response.reasoning_summary_part.added", item_id=item["id"], output_index=self.open,
                      summary_index=0, part={"type": "summary_text", "text": ""})

    def close_text(self):
        if self.open < 0:
            return
        item = self.items[self.open]
        text = self.open_text
        if item["type"] == "message":
            item["content"] = [text_part(text)]
            self.emit("response.output_text.done", item_id=item["id"], output_index=self.open, content_index=0, text=text,
                      logprobs=[])
            self.emit("response.content_part.done", item_id=item["id"], output_index=self.open, content_index=0,
                      part=text_part(text))
            self.conv.history.append({"role": "assistant", "content": text})
        else:
            item["summary"] = [{"type": "summary_text", "text": text}]
            self.emit("response.reasoning_summary_text.done", item_id=item["id"], output_index=self.open,
                      summary_index=0, text=text)
            self.emit("response.reasoning_summary_part.done", item_id=item["id"], output_index=self.open,
                      summary_index=0, part={"type": "summary_text", "text": text})
        item["status"] = "completed"
        self.emit("response.output_item.done", output_index=self.open, item=item_json(item))
        self.open = -1
        self.open_text = ""

    def text_step(self, kind, text, chunks):
        for piece in fake_http.split_text(text, chunks):
            if self.delay and not self.pause_for(self.delay):
                return False
            self.open_text_item(kind)
            self.open_text += piece
            item = self.items[self.open]
            if kind == "message":
                self.emit("response.output_text.delta", output_index=self.open, item_id=item["id"], content_index=0, delta=piece,
                          logprobs=[])
            else:
                self.emit("response.reasoning_summary_text.delta", output_index=self.open, item_id=item["id"],
                          summary_index=0, delta=piece)
        return True

    def tool_item(self, name, call_id, arguments):
        """A tool call as the model streams it (its arguments, then the call starting), or, for a call
        approved in this turn's input, as the server announces a call the model did not stream."""
        self.close_text()
        item = {"type": "vyx:tool_call", "id": self.item_id(), "status": "in_progress", "call_id": call_id,
                "name": name, "input": arguments, "agent_id": "agent_root", "label": "main"}
        self.items.append(item)
        at = len(self.items) - 1
        if any(r["call_id"] == call_id for r in self.resume):
            self.emit("response.output_item.added", output_index=at, item=item_json(item))
            self.emit("vyx:tool_call.in_progress", output_index=at, item_id=item["id"], kind=name, detail=arguments)
            return at
        self.emit("vyx:tool_call.args_delta", output_index=at, item_id=item["id"], kind=name)
        self.emit("vyx:tool_call.args_delta", output_index=at, item_id=item["id"], delta=arguments, kind=name)
        self.emit("vyx:tool_call.in_progress", output_index=at, item=item_json(item), item_id=item["id"],
                  kind=name, detail=arguments)
        return at

    def tool_step(self, step):
        name = step["tool"]
        call_id = step.get("call_id") or "call_%s" % secrets.token_hex(4)
        arguments = as_text(step.get("input", {}))
        at = self.tool_item(name, call_id, arguments)
        self.tool_calls += 1
        if not any(r["call_id"] == call_id for r in self.resume):
            self.conv.history.append({"role": "assistant", "tool_calls": [
                {"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}]})
        if self.delay and not self.pause_for(self.delay):
            return False
        item = self.items[at]
        status = step.get("status", "completed")
        output = as_text(step.get("output", ""))
        item["status"] = status
        if output:
            item["output_text"] = output
        if step.get("err") or status == "failed":
            item["err"] = step.get("err", output)
        self.emit("vyx:tool_call." + status, output_index=at, item_id=item["id"], kind=name, detail=output)
        self.emit("response.output_item.done", output_index=at, item=item_json(item))
        stored = step.get("stored", output)  # the tool message as the history keeps it (images, …)
        self.conv.history.append({"role": "tool", "content": stored, "tool_call_id": call_id, "name": name})
        return True

    def pause_items(self, requests):
        needs_input = False
        calls = []
        for req in requests:
            req = {"call_id": req["call_id"], "name": req["name"], "kind": req.get("kind", "question"),
                   "arguments": as_text(req.get("arguments", "{}"))}
            calls.append({"id": req["call_id"], "type": "function",
                          "function": {"name": req["name"], "arguments": req["arguments"]}})
            if req["kind"] == "function":
                self.close_text()
                item = {"type": "function_call", "id": self.item_id(), "status": "completed", "call_id": req["call_id"],
                        "name": req["name"], "arguments": req["arguments"]}
                self.items.append(item)
                for type_ in ("response.output_item.added", "response.output_item.done"):
                    self.emit(type_, output_index=len(self.items) - 1, item=item_json(item))
                continue
            needs_input = True
            self.tool_item(req["name"], req["call_id"], req["arguments"])
        self.conv.history.append({"role": "assistant", "tool_calls": calls})
        normal = [dict(r, kind=r.get("kind", "question"), arguments=as_text(r.get("arguments", "{}"))) for r in requests]
        if needs_input:
            self.emit("vyx:input_required", vyx_input={"reason": "vyx:input_required", "vyx_requests": normal})
        return needs_input, normal

    # -- the turn

    def run(self):
        turn, conv, script = self.turn, self.conv, self.turn.script
        h = self.h
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        h.send_header("Cache-Control", "no-cache")
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()
        h.wfile.flush()
        model = conv.model
        fresh = resource(conv, turn.id, "in_progress", turn.request, model)
        self.emit("response.created", response=fresh)
        self.emit("response.in_progress", response=fresh)
        with STATE.cond:
            if self.resume:
                open_ids = {r["call_id"]: r for r in conv.paused}
                unknown = [r["call_id"] for r in self.resume if r["call_id"] not in open_ids]
                if unknown:
                    # The real server takes the response id back and ends the stream with an error event.
                    conv.turn = None
                    conv.seq -= 1
                    conv.tail = conv.newest_stored()
                    turn.settled = True
                    turn.done.set()
                    self.emit("error", error={"type": "invalid_request", "code": None,
                                              "message": "no paused tool call %s" % unknown[0], "param": "input"})
                    self.write("data: [DONE]\n\n")
                    self.write("")
                    return
                ran = {step.get("call_id") for step in script_steps(turn.script) if "tool" in step}
                for r in self.resume:
                    if r["call_id"] in ran:
                        continue  # an approved call the script runs: its output is the tool message
                    conv.history.append({"role": "tool", "content": resume_content(r), "tool_call_id": r["call_id"],
                                         "name": open_ids[r["call_id"]]["name"]})
                conv.paused = []
            elif self.text or self.images:
                if self.images:
                    parts = ([{"type": "text", "text": self.text}] if self.text else []) + \
                            [{"type": "image_url", "image_url": {"url": u}} for u in self.images]
                    conv.history.append({"role": "user", "content": parts})
                else:
                    conv.history.append({"role": "user", "content": self.text})

        ok = True
        for step in script_steps(script):
            if self.stopped():
                ok = False
                break
            if self.delay and not self.pause_for(self.delay):
                ok = False
                break
            if "text" in step:
                ok = self.text_step("message", step["text"], step.get("chunks", 1))
            elif "reasoning" in step:
                ok = self.text_step("reasoning", step["reasoning"], step.get("chunks", 1))
            elif "tool" in step:
                ok = self.tool_step(step)
            elif "notice" in step:
                self.emit("vyx:notice", kind=step["notice"], detail=step.get("detail", ""))
            elif "event" in step:
                self.write("event: %s\ndata: %s\n\n" % (step["event"].get("type", "message"), json.dumps(step["event"], ensure_ascii=False)))
            elif "wait_ms" in step:
                ok = self.pause_for(step["wait_ms"] / 1000.0)
            elif "hold" in step:
                ok = self.hold(step["hold"])
            if not ok:
                break
        if not ok and not self.stopped():
            ok = True  # a stubborn turn whose hold ran out simply goes on
        final = resource(conv, turn.id, "in_progress", turn.request, model)
        requests = []
        if not ok:
            self.close_text()
            final["status"] = "cancelled"
        elif script.get("end") == "failed":
            self.close_text()
            final["status"] = "failed"
            final["error"] = {"type": "model_error", "code": None, "message": script.get("error", "scripted failure"), "param": None}
        elif script.get("pause"):
            needs_input, requests = self.pause_items(script["pause"])
            self.close_text()
            final["status"] = "completed"
            if needs_input:
                final["status"] = "incomplete"
                final["incomplete_details"] = {"reason": "vyx:input_required", "vyx_requests": requests}
        elif script.get("end") == "incomplete":
            self.close_text()
            final["status"] = "incomplete"
            final["incomplete_details"] = {"reason": "max_tool_calls"}
        else:
            if self.open >= 0:
                self.emit("vyx:notice", kind="done")
            self.close_text()
            final["status"] = "completed"
        usage = script.get("usage", {"input_tokens": 100, "output_tokens": 10})
        final["completed_at"] = int(time.time())
        final["usage"] = usage_json(usage)
        final["output"] = [item_json(i) for i in self.items]
        with STATE.cond:
            conv.responses[turn.id] = final
            conv.paused = requests
            add_stats(conv, usage, self.tool_calls)
            turn.settled = True
            conv.turn = None
            STATE.cond.notify_all()
        turn.done.set()
        terminal = {"failed": "response.failed", "cancelled": "response.cancelled",
                    "incomplete": "response.incomplete"}.get(final["status"], "response.completed")
        if script.get("hang"):
            return h.hang(MAX_HANG_SECONDS)
        if script.get("cut"):
            return h.break_off()
        # Only the streamed terminal response carries the messages' text, as the real server's.
        text = "".join(p["text"] for o in final["output"] if o["type"] == "message" for p in o["content"] if p["type"] == "output_text")
        self.emit(terminal, response=dict(final, output_text=text))
        self.write("data: [DONE]\n\n")
        self.write("")  # the last chunk


# ---- the agent's settings routes (kept in memory) --------------------------------------------------

SKILL_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")


def skill_name(name):
    if not SKILL_NAME.fullmatch(name):
        raise ApiError(400, "invalid_request", "invalid skill name %r" % name, "name")
    return name


def models_get(_raw):
    with STATE.cond:
        m = STATE.agent["models"]
        providers = [{"name": n, "type": p.get("type", ""), "baseUrl": p.get("base_url", ""), "models": p.get("models", []),
                      "hasKey": bool(p.get("api_key")), "apiKey": ""} for n, p in sorted(m["providers"].items())]
        return 200, {"path": "/fake/settings.json", "providers": providers, "default": m["default"], "writable": True,
                     "maxSteps": m["max_steps"], "mouse": m["mouse"], "policy": m["policy"]}


def models_put(raw):
    body = decode(raw, "models body")
    if body.get("providers") is None:
        raise ApiError(400, "invalid_request",
                       'missing key "providers": the body replaces the whole model configuration', "providers")
    with STATE.cond:
        m = STATE.agent["models"]
        old = m["providers"]
        providers = {}
        for p in body.get("providers") or []:
            name = (p.get("name") or "").strip()
            models = [x.strip() for x in p.get("models") or [] if x.strip()]
            if not name and not models:
                continue
            key = p.get("apiKey") or old.get(p.get("keepKeyFrom") or name, {}).get("api_key", "")
            providers[name] = {"type": (p.get("type") or "").strip(), "base_url": (p.get("baseUrl") or "").strip(),
                               "api_key": key, "models": models}
        m["providers"] = providers
        m["default"] = (body.get("default") or "").strip()
        for src, dst in (("maxSteps", "max_steps"), ("mouse", "mouse")):
            if body.get(src) is not None:
                m[dst] = body[src]
        if body.get("policy"):
            m["policy"] = body["policy"]
        return 200, {"ok": True}


def models_detect(raw):
    body = decode(raw, "detect body")
    if not (body.get("baseUrl") or "").strip().rstrip("/"):
        raise ApiError(400, "invalid_request", "未配置 base_url", "baseUrl")
    return 200, {"models": ["fake-model"], "modelsRich": [{"id": "fake-model", "ctxLen": 8192}]}


def plugins_get(_raw):
    with STATE.cond:
        plugins = STATE.agent["plugins"]
        return 200, {"path": "/fake/settings.json", "dir": "/fake/plugins", "explicit": plugins is not None,
                     "plugins": [dict(p, token="", hasToken=bool(p.get("token"))) for p in plugins or []],
                     "discovered": [], "writable": True}


def plugins_put(raw):
    body = decode(raw, "plugins body")
    if body.get("plugins") is not None and body.get("explicit") is None:
        raise ApiError(400, "invalid_request",
                       'missing key "explicit": a body with "plugins" must say whether the list is explicit', "explicit")
    with STATE.cond:
        if not body.get("explicit"):
            STATE.agent["plugins"] = None
            return 200, {"ok": True}
        old = {p["name"]: p for p in STATE.agent["plugins"] or []}
        kept = []
        for p in body.get("plugins") or []:
            name, url = (p.get("name") or "").strip(), (p.get("url") or "").strip()
            command = [w.strip() for w in p.get("command") or [] if w.strip()]
            if not name and not url and not command:
                continue
            kept.append({"name": name, "command": command, "url": url, "timeout": p.get("timeout", 0),
                         "token": p.get("token") or old.get(name, {}).get("token", "")})
        STATE.agent["plugins"] = kept
        return 200, {"ok": True}


def skills_get(_raw):
    with STATE.cond:
        skills = [{"name": n, "description": s["content"].strip().split("\n")[0][:80],
                   "path": "/fake/skills/%s/SKILL.md%s" % (n, ".disabled" if s["disabled"] else ""),
                   "disabled": s["disabled"]} for n, s in sorted(STATE.agent["skills"].items())]
        return 200, {"path": "/fake/skills", "skills": skills, "writable": True}


def skill_of(name):
    s = STATE.agent["skills"].get(skill_name(name))
    if s is None:
        raise ApiError(404, "not_found", "技能不存在: " + name)
    return s


def skill_get(_raw, name):
    with STATE.cond:
        return 200, {"content": skill_of(name)["content"]}


def skill_put(raw, name):
    body = decode(raw, "skill body")
    with STATE.cond:
        old = STATE.agent["skills"].get(skill_name(name))
        STATE.agent["skills"][name] = {"content": body.get("content", ""), "disabled": bool(old and old["disabled"])}
        return 200, {"ok": True}


def skill_delete(_raw, name):
    with STATE.cond:
        skill_of(name)
        del STATE.agent["skills"][name]
        return 200, {"ok": True}


def skill_enabled(raw, name):
    body = decode(raw, "enabled body")
    with STATE.cond:
        skill_of(name)["disabled"] = not body.get("enabled")
        return 200, {"ok": True}


# ---- cluster routes (only after POST /_cluster; the real server has none) --------------------------

NOT_FOUND = (404, "404 page not found\n")


def cluster_answer():
    return {"path": "/fake/settings.json", "writable": True, "cluster": STATE.cluster["cluster"]}


def cluster_get(_raw):
    with STATE.cond:
        return (200, cluster_answer()) if STATE.cluster is not None else NOT_FOUND


def cluster_put(raw):
    body = decode(raw, "cluster body")
    with STATE.cond:
        if STATE.cluster is None:
            return NOT_FOUND
        STATE.cluster["cluster"] = body
        return 200, cluster_answer()


def cluster_status(_raw):
    """The status record the settings page reads: one online static member per configured peer."""
    with STATE.cond:
        if STATE.cluster is None:
            return NOT_FOUND
        c = STATE.cluster["cluster"]
        members = [{"name": p.get("name") or (p.get("addr") or "").split(":")[0], "addr": p.get("addr", ""),
                    "labels": p.get("labels") or [], "source": "static", "status": "online", "running_turns": 0,
                    "last_seen": int(time.time()),
                    "capabilities": {"version": "0.0.1-fake", "platform": "linux/amd64", "models": [DEFAULT_MODEL],
                                     "plugins": [{"name": "vyx-browser", "tools": 5}]}}
                   for p in c.get("peers") or [] if p.get("addr")]
        status = {"enabled": bool(c.get("enabled")),
                  "self": {"name": c.get("name") or "fake-harness", "version": "0.0.1-fake", "platform": "linux/amd64"},
                  "running_turns": 0, "invite_required": bool(c.get("invite_code")), "discover": c.get("discover", "off"),
                  "members": members, "inbox_connected": [], "remote_handles": [], "shared_memory": []}
        status.update(STATE.cluster["status"])
        return 200, status


class RouteTable:
    def __init__(self, table):
        self.table = [(m, p.split("/"), h) for m, p, h in table]

    def find(self, method, path):
        """(handler, path arguments, "") or (None, None, allowed methods) or None."""
        parts = path.split("/")
        allow = []
        for m, pattern, h in self.table:
            if len(pattern) != len(parts):
                continue
            args = []
            for want, got in zip(pattern, parts):
                if want.startswith("{"):
                    if not got:
                        break
                    args.append(unquote(got))
                elif want != got:
                    break
            else:
                if m == method:
                    return h, args, ""
                allow.append(m)
        if allow:
            return None, None, ", ".join(allow)
        return None


ROUTES = RouteTable([
    ("GET", "/v1/health", health),
    ("POST", "/v1/responses", create),
    ("GET", "/v1/responses/{id}", retrieve),
    ("POST", "/v1/responses/{id}/cancel", cancel),
    ("GET", "/v1/conversations", list_conversations),
    ("GET", "/v1/conversations/{id}", get_conversation),
    ("PUT", "/v1/conversations/{id}/policy", set_policy),
    ("DELETE", "/v1/conversations/{id}", archive),
    ("GET", "/v1/conversations/{id}/items", conversation_items),
    ("GET", "/v1/agent/models", models_get),
    ("PUT", "/v1/agent/models", models_put),
    ("POST", "/v1/agent/models/detect", models_detect),
    ("GET", "/v1/agent/plugins", plugins_get),
    ("PUT", "/v1/agent/plugins", plugins_put),
    ("GET", "/v1/agent/skills", skills_get),
    ("GET", "/v1/agent/skills/{name}", skill_get),
    ("PUT", "/v1/agent/skills/{name}", skill_put),
    ("DELETE", "/v1/agent/skills/{name}", skill_delete),
    ("POST", "/v1/agent/skills/{name}/enabled", skill_enabled),
    ("GET", "/v1/agent/cluster", cluster_get),
    ("PUT", "/v1/agent/cluster", cluster_put),
    ("GET", "/v1/agent/cluster/status", cluster_status),
])

TOKEN = "fake-harness-token"


def main():
    global TOKEN
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--token", default=TOKEN)
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    args = ap.parse_args()
    TOKEN = args.token
    fake_http.serve(Handler, args.port, args.exit_on_stdin_eof)


if __name__ == "__main__":
    main()

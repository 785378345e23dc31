#!/usr/bin/python3
"""A scriptable fake of an OpenAI-style chat-completions provider, for tests only.

Listens on 127.0.0.1 only. Prints "PORT N" as its first line on standard output once it listens
(and writes N to --ready-file when given); with --exit-on-stdin-eof it stops when its standard
input closes, so a test that dies does not leave it behind. Tests script its replies over HTTP:

  POST /_script    a JSON list of replies (or one reply object), appended to the queue
  POST /_models    the answer of GET .../models: {"status": 200, "body": ..., "delay_ms": 0}
  GET  /_requests  the JSON list of every request received so far
  POST /_reset     clears the queue, the request log and the /models answer

Every POST .../chat/completions takes the next reply from the queue (a plain "ok" when it is
empty). See README.md beside this file for the reply fields.
"""

import argparse
import json
import re
import threading
import time

import fake_http

DEFAULT_MODELS = {
    "status": 200,
    "body": {"object": "list", "data": [{"id": "fake-model", "context_length": 8192}]},
}
MAX_HANG_SECONDS = 120  # a hanging reply ends by itself so the fake never lingers


class State:
    def __init__(self):
        # A condition, so an awaiting reply wakes when the queue grows.
        self.lock = threading.Condition()
        self.queue = []
        self.requests = []
        self.models = DEFAULT_MODELS

    def reset(self):
        with self.lock:
            self.queue = []
            self.requests = []
            self.models = DEFAULT_MODELS

    def next_reply(self):
        with self.lock:
            if not self.queue:
                return {"content": "ok"}
            reply = self.queue[0]
            left = reply.get("repeat", 1) - 1
            if left > 0:
                reply = dict(reply)
                self.queue[0] = dict(reply, repeat=left)
            else:
                self.queue.pop(0)
            return reply

    def await_reply(self, timeout):
        """The next reply once one is queued; a plain "ok" after timeout seconds."""
        with self.lock:
            self.lock.wait_for(lambda: self.queue, timeout)
            return self.next_reply()


STATE = State()


# A byte of 0x80 or more in a piece cut by `split: "bytes"`: the private-use character U+E000 plus
# the byte, which json.dumps writes as the escape "\ue0XX"; raw_bytes() puts the byte itself there.
RAW_BYTE_BASE = 0xE000


def split_units(text, split):
    """text cut finer than characters: "bytes" gives one UTF-8 byte a piece, "utf16" one UTF-16 code
    unit a piece (a character beyond U+FFFF becomes two lone surrogates, which json.dumps writes
    escaped, "\ud83d" then "\ude00")."""
    if split == "bytes":
        return [chr(b) if b < 0x80 else chr(RAW_BYTE_BASE + b) for b in text.encode()]
    if split == "utf16":
        data = text.encode("utf-16-le")
        return [data[i:i + 2].decode("utf-16-le", "surrogatepass") for i in range(0, len(data), 2)]
    return [text] if text else []


def raw_bytes(event):
    """A data payload with the stand-ins of split_units("bytes") turned into the raw bytes: a
    character cut across deltas, as some providers send it."""
    return re.sub(rb"\\ue0([89a-f][0-9a-f])", lambda m: bytes([int(m.group(1), 16)]), event.encode())


def pieces(reply, key):
    """The delta pieces of a text field: KEY_deltas when given, else KEY split into `chunks`, or
    finer than characters by `split`."""
    if key + "_deltas" in reply:
        return list(reply[key + "_deltas"])
    if reply.get("split"):
        return split_units(reply.get(key, ""), reply["split"])
    return fake_http.split_text(reply.get(key, ""), reply.get("chunks", 1))


def usage_object(usage):
    if usage is None:
        return None
    out = {
        "prompt_tokens": usage.get("prompt_tokens", 0),
        "completion_tokens": usage.get("completion_tokens", 0),
    }
    out["total_tokens"] = usage.get("total_tokens", out["prompt_tokens"] + out["completion_tokens"])
    if "cached_tokens" in usage:
        out["prompt_tokens_details"] = {"cached_tokens": usage["cached_tokens"]}
    return out


def tool_call_deltas(reply):
    """Tool-call fragments: the first carries index, id, type and name, later ones argument pieces."""
    deltas = []
    for i, call in enumerate(reply.get("tool_calls", [])):
        index = call.get("index", i)
        first = {"index": index, "id": call.get("id", "call_%d" % index), "type": "function",
                 "function": {"name": call.get("name", ""), "arguments": ""}}
        if "arguments_parts" in call:
            parts = list(call["arguments_parts"])
        elif reply.get("split"):
            parts = split_units(call.get("arguments", ""), reply["split"])
        else:
            parts = fake_http.split_text(call.get("arguments", ""), call.get("chunks", 1))
        deltas.append([first])
        for p in parts:
            deltas.append([{"index": index, "function": {"arguments": p}}])
    return deltas


def default_finish(reply):
    if "finish_reason" in reply:
        return reply["finish_reason"]
    return "tool_calls" if reply.get("tool_calls") else "stop"


def chunk(model, delta=None, finish=None, usage=None, with_choice=True):
    obj = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 0, "model": model}
    obj["choices"] = [{"index": 0, "delta": delta or {}, "finish_reason": finish}] if with_choice else []
    if usage is not None:
        obj["usage"] = usage
    return obj


def stream_events(reply, model, include_usage):
    """The data payloads of a streamed reply, in order, before the end marker: texts, or bytes
    where `split` is "bytes"."""
    events = text_events(reply, model, include_usage)
    return [raw_bytes(e) for e in events] if reply.get("split") == "bytes" else events


def text_events(reply, model, include_usage):
    events = []
    if "raw_events" in reply:
        return [e if isinstance(e, str) else json.dumps(e) for e in reply["raw_events"]]
    if "deltas" in reply:  # raw delta objects, for full control
        for d in reply["deltas"]:
            events.append(json.dumps(chunk(model, d)))
    else:
        field = reply.get("reasoning_field", "reasoning_content")
        events.append(json.dumps(chunk(model, {"role": "assistant", "content": ""})))
        reasoning = pieces(reply, "reasoning")
        if reply.get("reasoning_runes"):
            reasoning += fake_http.split_text("思" * int(reply["reasoning_runes"]),
                                    max(1, int(reply["reasoning_runes"]) // 100))
        for p in reasoning:
            events.append(json.dumps(chunk(model, {field: p})))
        for p in pieces(reply, "content"):
            events.append(json.dumps(chunk(model, {"content": p})))
        for frags in tool_call_deltas(reply):
            events.append(json.dumps(chunk(model, {"tool_calls": frags})))
    if "error_event" in reply:
        # Providers end the stream after an error object: no finish reason, no usage.
        events.append(json.dumps({"error": reply["error_event"]}))
        return events
    if reply.get("cut"):
        return events
    finish = default_finish(reply)
    if finish:
        events.append(json.dumps(chunk(model, {}, finish)))
    usage = usage_object(reply.get("usage"))
    if usage is not None and (include_usage or reply.get("usage_always")):
        events.append(json.dumps(chunk(model, usage=usage, with_choice=False)))
    return events


def message_text(m):
    c = m.get("content")
    return c if isinstance(c, str) else " ".join(p.get("text", "") for p in c or [] if isinstance(p, dict))


def echoed(req, prefix, whole_turn=False):
    """prefix and the texts of the user messages after the request's last assistant message, one
    blank between them: an answer that shows what it answers. whole_turn: after the last assistant
    message without tool calls instead, the tool results included (a turn that asked something)."""
    texts = []
    for m in req.get("messages") or []:
        role = m.get("role")
        if role == "assistant" and not (whole_turn and m.get("tool_calls")):
            texts = []
        elif role == "user" or (whole_turn and role == "tool"):
            texts.append(message_text(m))
    return prefix + " ".join(texts)


def asks(req, marker):
    """Whether the request ends with user texts that hold marker."""
    messages = req.get("messages") or []
    return bool(messages) and messages[-1].get("role") == "user" and marker in echoed(req, "")


ASK_CALL = {"id": "call_ask", "name": "ask_user_question",
            "arguments": json.dumps({"questions": [{"id": "q1", "question": "哪一种?"}]})}


def whole_body(reply, model):
    message = {"role": "assistant", "content": reply.get("content", "")}
    calls = []
    for i, call in enumerate(reply.get("tool_calls", [])):
        calls.append({"id": call.get("id", "call_%d" % call.get("index", i)), "type": "function",
                      "function": {"name": call.get("name", ""),
                                   "arguments": call.get("arguments", "".join(call.get("arguments_parts", [])))}})
    if calls:
        message["tool_calls"] = calls
    body = {"id": "chatcmpl-fake", "object": "chat.completion", "created": 0, "model": model,
            "choices": [{"index": 0, "message": message, "finish_reason": default_finish(reply)}]}
    usage = usage_object(reply.get("usage"))
    if usage is not None:
        body["usage"] = usage
    if "error_event" in reply:
        body["error"] = reply["error_event"]
    return body


class Handler(fake_http.FakeHandler):
    server_version = "fake-provider/1"

    # ---- helpers -------------------------------------------------------------------------------

    def record(self, raw):
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = None
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                 "body": parsed, "raw_body": raw.decode("utf-8", "replace")}
        with STATE.lock:
            STATE.requests.append(entry)
        self.entry = entry

    def note_left(self, gone=False):
        """Marks the request's log entry when its client left before the answer ended."""
        if gone or self.client_gone():
            with STATE.lock:
                self.entry["client_left"] = True

    # ---- routes --------------------------------------------------------------------------------

    def do_GET(self):
        if self.path == "/_requests":
            with STATE.lock:
                body = json.dumps(STATE.requests)
            return self.send_bytes(200, body)
        self.record(b"")
        if self.path.split("?")[0].endswith("/models"):
            with STATE.lock:
                m = STATE.models
            if m.get("delay_ms"):
                time.sleep(m["delay_ms"] / 1000.0)
            body = m.get("body", "")
            return self.send_bytes(m.get("status", 200), body,
                                   m.get("content_type", "application/json"))
        self.send_bytes(404, {"error": {"message": "not found: " + self.path}})

    def do_POST(self):
        raw = self.read_body()
        if self.path == "/_script":
            replies = json.loads(raw)
            if isinstance(replies, dict):
                replies = [replies]
            with STATE.lock:
                STATE.queue.extend(replies)
                STATE.lock.notify_all()
            return self.send_bytes(200, {"queued": len(replies)})
        if self.path == "/_models":
            with STATE.lock:
                STATE.models = json.loads(raw)
            return self.send_bytes(200, {})
        if self.path == "/_reset":
            STATE.reset()
            return self.send_bytes(200, {})
        self.record(raw)
        if self.path.split("?")[0].endswith("/chat/completions"):
            return self.chat(raw)
        self.send_bytes(404, {"error": {"message": "not found: " + self.path}})

    def keep_alive(self, interval):
        """Sends only comments and blank lines, one every interval, until the client leaves (at
        most MAX_HANG_SECONDS): a stream that keeps its connection but never goes on."""
        deadline = time.monotonic() + MAX_HANG_SECONDS
        while time.monotonic() < deadline and not self.client_gone(interval):
            self.write_chunk(": keep-alive\n\n")
        self.close_connection = True

    def endless(self, model, channel, size):
        """Deltas of `size` bytes of one channel ("content", "reasoning_content" or "arguments" of
        one call) one after another until the client leaves (at most MAX_HANG_SECONDS): an answer
        without end."""
        piece = "x" * size
        if channel == "arguments":
            first = {"index": 0, "id": "call_endless", "type": "function",
                     "function": {"name": "bash", "arguments": ""}}
            self.write_chunk("data: " + json.dumps(chunk(model, {"tool_calls": [first]})) + "\n\n")
            delta = {"tool_calls": [{"index": 0, "function": {"arguments": piece}}]}
        else:
            delta = {channel: piece}
        event = ("data: " + json.dumps(chunk(model, delta)) + "\n\n").encode()
        deadline = time.monotonic() + MAX_HANG_SECONDS
        while time.monotonic() < deadline:
            self.write_chunk(event)
        self.close_connection = True

    def chat(self, raw):
        try:
            req = json.loads(raw)
        except ValueError:
            return self.send_bytes(400, {"error": {"message": "invalid JSON body"}})
        reply = STATE.next_reply()
        while reply.get("await"):
            reply = STATE.await_reply(MAX_HANG_SECONDS)
        if reply.get("ask_on") and asks(req, reply["ask_on"]):
            reply = dict(reply, content="", tool_calls=[ASK_CALL])
        elif "echo" in reply:
            reply = dict(reply, content=echoed(req, reply["echo"], reply.get("echo_turn", False)))
        model = req.get("model", "fake-model")
        if reply.get("headers_delay_ms"):
            if self.client_gone(reply["headers_delay_ms"] / 1000.0):
                return self.note_left(True)
        if reply.get("slow_on") and asks(req, reply["slow_on"]):
            if self.client_gone(reply.get("slow_ms", 0) / 1000.0):
                return self.note_left(True)
        status = reply.get("status", 200)
        if status != 200:
            body = reply.get("body", {"error": {"message": "scripted error %d" % status}})
            return self.send_bytes(status, body, reply.get("content_type", "application/json"))
        streamed = bool(req.get("stream")) and not reply.get("whole")
        if not streamed:
            return self.send_bytes(200, whole_body(reply, model))
        include_usage = bool((req.get("stream_options") or {}).get("include_usage"))
        events = stream_events(reply, model, include_usage)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        delay = reply.get("delay_ms", 0) / 1000.0
        try:
            for sent, e in enumerate(events, 1):
                if delay and self.client_gone(delay):
                    return self.note_left(True)
                self.write_chunk((b"data: " + e + b"\n\n") if isinstance(e, bytes) else "data: " + e + "\n\n")
                with STATE.lock:
                    self.entry["events_sent"] = sent
            if reply.get("endless"):
                return self.endless(model, reply["endless"], int(reply.get("delta_bytes", 65536)))
            filler = int(reply.get("filler_bytes", 0))
            while filler > 0:
                self.write_chunk(b"\n" * min(filler, 65536))
                filler -= 65536
            if reply.get("keepalive_ms"):
                self.keep_alive(reply["keepalive_ms"] / 1000.0)
                return self.note_left()
            if reply.get("hang"):
                self.hang(MAX_HANG_SECONDS)
                return self.note_left()
            if reply.get("cut"):
                return self.break_off()
            if reply.get("done", True):
                self.write_chunk("data: [DONE]\n\n")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            self.note_left(True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ready-file", default="")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    args = ap.parse_args()
    fake_http.serve(Handler, args.port, args.exit_on_stdin_eof, args.ready_file)


if __name__ == "__main__":
    main()

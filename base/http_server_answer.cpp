// A request's own thread: the handler runs and its answer is written; see http_server_internal.h.
#include "base/http_server_internal.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"

namespace base::http {
namespace server_internal {
namespace {

// Header lines of an answer: CR and LF would let a value start a header of its own.
std::string HeaderText(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

std::string AnswerHead(int status, const Headers& headers, std::string_view content_type,
                       bool keep_alive) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                std::string_view(reason.data(), reason.size()));
  if (!HasHeader(headers, "Content-Type") && !content_type.empty()) {
    out.append("Content-Type: ").append(content_type).append("\r\n");
  }
  for (const auto& [name, value] : headers) {
    out.append(HeaderText(name)).append(": ").append(HeaderText(value)).append("\r\n");
  }
  if (!keep_alive) out.append("Connection: close\r\n");
  return out;
}

}  // namespace

void RunRequest(RequestJob& job) {
  const ServerRequest& req = job.request;
  ServerResponse res;
  try {
    job.handler(req, res);
  } catch (const std::exception& e) {
    Log("http: {} {}: the handler failed: {}", req.method, req.path, e.what());
    res = ServerResponse{};
    res.status = 500;
    res.body = "internal server error";
  }
  Connection& conn = *job.conn;
  // The body and its share of the budget go before the answer ends, so that a client that has the
  // answer finds the room given back.
  auto drop_body = [&job] {
    (void)job.request.TakeBody();
    job.body_hold.Release();
  };
  bool keep_alive = job.keep_alive && !job.impl->stopping;
  bool head_only = req.method == "HEAD";
  if (!res.event_stream) {
    drop_body();
    // 204 and 304 carry no body, nor a type or length of one.
    bool bodiless = res.status == 204 || res.status == 304;
    std::string head = AnswerHead(res.status, res.headers, bodiless ? "" : res.content_type, keep_alive);
    if (!bodiless) head.append(fmt::format("Content-Length: {}\r\n", res.body.size()));
    head.append("\r\n");
    std::vector<net::const_buffer> out{net::buffer(head)};
    if (!head_only && !bodiless) out.push_back(net::buffer(res.body));
    conn.Write(out);
  } else {
    // A stream of known length goes out with its Content-Length; otherwise chunked, and HTTP/1.0
    // (no chunks) ends the stream with the connection. A 204 or 304 (a relayed one) has no body
    // at all: the stream still runs to its end, but none of it may go out.
    const bool bodiless = res.status == 204 || res.status == 304;
    const bool sized = res.stream_length.has_value() && !bodiless;
    bool chunked = job.http11 && !sized && !bodiless;
    keep_alive = keep_alive && (chunked || sized || bodiless);
    std::string head = AnswerHead(res.status, res.headers, bodiless ? "" : "text/event-stream", keep_alive);
    // An event stream (no type of its own) is never cached; other streams keep their own headers.
    if (!bodiless && !HasHeader(res.headers, "Content-Type") && !HasHeader(res.headers, "Cache-Control")) {
      head.append("Cache-Control: no-cache\r\n");
    }
    if (chunked) head.append("Transfer-Encoding: chunked\r\n");
    if (sized) head.append(fmt::format("Content-Length: {}\r\n", *res.stream_length));
    head.append("\r\n");
    bool ok = conn.Write({net::buffer(head)});
    uint64_t room = res.stream_length.value_or(0);
    EventStream events(
        [&conn, chunked, sized, bodiless, &room](std::string_view bytes) {
          if (bytes.empty()) return true;
          if (bodiless) return false;
          if (sized) {
            if (bytes.size() > room) return false;  // never more than the announced length
            room -= bytes.size();
          }
          if (!chunked) return conn.Write({net::buffer(bytes.data(), bytes.size())});
          std::string size = fmt::format("{:x}\r\n", bytes.size());
          return conn.Write({net::buffer(size), net::buffer(bytes.data(), bytes.size()),
                             net::buffer("\r\n", 2)});
        },
        req.ctx);
    if (ok && !head_only) {
      try {
        res.event_stream(events);
      } catch (const std::exception& e) {
        // The status is gone already: the stream is cut, so that it does not look complete.
        Log("http: {} {}: the stream failed: {}", req.method, req.path, e.what());
        events.Abort();
      }
    }
    drop_body();
    if (events.Aborted() || (sized && !head_only && room != 0)) {
      keep_alive = false;  // a short answer must not look complete: the connection closes
    } else if (ok && chunked && !head_only) {
      conn.Write({net::buffer("0\r\n\r\n", 5)});
    }
  }
  if (const auto& log = job.impl->options.access_log) {
    log(AccessLogEntry{req.method, req.path, std::string(req.RawPath()), req.remote_addr,
                       req.remote_port, res.status, Clock::now() - job.started});
  }
  conn.Finish(keep_alive);
}

}  // namespace server_internal

bool EventStream::Write(std::string_view bytes) {
  if (!ok_ || ctx_.IsDone()) return false;
  ok_ = write_(bytes);
  return ok_;
}

bool EventStream::Send(std::string_view data, std::string_view event, std::string_view id) {
  std::string out;
  out.reserve(data.size() + 32);
  if (!event.empty()) out.append("event: ").append(event).append("\n");
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  for (;;) {
    size_t nl = data.find('\n');
    out.append("data: ").append(data.substr(0, nl)).append("\n");
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out.append("\n");
  return Write(out);
}

bool EventStream::Comment(std::string_view text) {
  std::string out = ": ";
  out.append(text).append("\n\n");
  return Write(out);
}

bool EventStream::Alive() const { return ok_ && !ctx_.IsDone(); }

}  // namespace base::http

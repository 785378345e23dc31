/*
 * Exchanges JSON-RPC messages with a tool server by HTTP POST. The answer to a request is read
 * while it streams in: the headers choose between an event stream, a JSON body and an error body,
 * and the data callback feeds the matching reader until the answer is found or refused.
 * Notifications and replies to the server's own requests go through PostMessage, which looks at
 * the status alone. Concurrent calls share the session id under a mutex; it is learnt from the
 * answer to "initialize", so that call has to come first for later messages to carry it.
 */
#include "vyx-harness/mcp/http_transport.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/sse.h"
#include "base/text.h"
#include "base/http_client.h"
#include "vyx-harness/mcp/protocol.h"

namespace vyx::mcp {
namespace {

base::http::ClientOptions TransportOptions() {
  base::http::ClientOptions o;
  o.overall_timeout = std::chrono::milliseconds(0);  // the caller's context bounds each exchange
  return o;
}

}  // namespace

HttpTransport::HttpTransport(std::string endpoint, std::string token)
    : endpoint_(std::move(endpoint)), token_(std::move(token)), hc_(TransportOptions()) {}

std::string HttpTransport::SessionId() const {
  base::MutexLock lock(session_mu_);
  return session_id_;
}

bool HttpTransport::ForgetSession(const std::string& expired) {
  base::MutexLock lock(session_mu_);
  // Clears the id only while it is still the one that failed. When two calls fail on session A,
  // the first clears it and gets true; the second gets false, and a session B stored in between is
  // kept.
  if (expired.empty() || session_id_ != expired) return false;
  session_id_.clear();
  return true;
}

void HttpTransport::KeepSessionId(const base::http::Headers& headers) {
  std::string id = base::http::HeaderValue(headers, "Mcp-Session-Id");
  if (id.empty()) return;
  base::MutexLock lock(session_mu_);
  // The first id stays until ForgetSession clears it, so a new "initialize" can store its own id
  // only after that.
  if (session_id_.empty()) session_id_ = id;
}

base::http::Request HttpTransport::NewPost(std::string body, const std::string& session_id) const {
  base::http::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"},
                 {"MCP-Protocol-Version", kProtocolVersion}};
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (!session_id.empty()) req.headers.emplace_back("Mcp-Session-Id", session_id);
  return req;
}

base::Result<std::optional<base::Json>> HttpTransport::Call(const base::Context& ctx, const std::string& method,
                                                            const std::optional<base::OrderedJson>& params) {
  // Ids start at 1, so the 0 that DecodeResponse gives for a missing or null id matches no call.
  const int64_t id = ++next_id_;
  // A copy, because the 404 check below must name the session this request was sent with, even if
  // another call changes the stored id meanwhile.
  const std::string session_id = SessionId();
  auto req = NewPost(EncodeRequest(id, method, params), session_id);

  enum class Kind { kUnknown, kSse, kJson, kOther };
  Kind kind = Kind::kUnknown;
  int status = 0;
  std::string body;  // a JSON answer, or the start of an error body
  base::http::SseParser sse(kMaxLineBytes);
  std::optional<RpcResponse> answer;
  std::optional<base::Error> stream_err;

  auto take_event = [&](const base::http::SseEvent& ev) {
    // One chunk can hold several events, so those behind the answer or a failure may still arrive
    // here and are dropped.
    if (answer || stream_err || ev.data.empty()) return;
    auto r = DecodeResponse(ev.data);
    if (r && r->method.empty() && r->id == id) answer = std::move(*r);
    // An answer that cannot be read ends the wait; the stream may stay open long after it.
    if (!r && AnswerIdOf(ev.data) == id) stream_err = base::Wrap(r.error(), "mcp: 解析应答");
    // A request of the server's own within the stream (a ping) waits for its reply: given at
    // once, or the server holds back the answer until its own time-out.
    if ((r && !r->method.empty()) || (!r && AnswerIdOf(ev.data) != id)) {
      if (auto reply = AnswerServerRequest(ev.data)) (void)PostMessage(ctx, std::move(*reply), "应答");
    }
  };
  auto on_headers = [&](int st, const base::http::Headers& headers) {
    status = st;
    if (st == 202) return false;
    if (st != 200) {
      kind = Kind::kOther;
      return true;
    }
    if (method == "initialize") KeepSessionId(headers);
    kind = base::HasPrefix(base::http::HeaderValue(headers, "Content-Type"), "text/event-stream") ? Kind::kSse
                                                                                                  : Kind::kJson;
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    switch (kind) {
      case Kind::kSse:
        if (auto st = sse.Feed(chunk, take_event); !st) {
          stream_err = base::Wrap(st.error(), "mcp: 读取 SSE 流");
          return false;
        }
        return !answer && !stream_err;
      case Kind::kJson:
        // Checked before appending, so the collected body does not grow past the limit.
        if (body.size() + chunk.size() > kMaxLineBytes) {
          stream_err = base::Error(fmt::format("mcp: 应答超过 {} 字节上限", kMaxLineBytes));
          return false;
        }
        body.append(chunk);
        return true;
      case Kind::kOther:
        // Takes only what still fits the snippet: with 300 bytes held and a chunk of 300, 212 are
        // added, the body reaches 512 and reading stops.
        body.append(chunk.substr(0, kHttpErrorSnippetBytes - std::min(body.size(), kHttpErrorSnippetBytes)));
        return body.size() < kHttpErrorSnippetBytes;
      case Kind::kUnknown:
        return false;
    }
    return false;
  };

  auto resp = hc_.Stream(ctx, req, on_headers, on_data);
  if (!resp) return base::Err(base::Wrap(resp.error(), "请求 {}", base::http::RedactUrl(endpoint_)));
  if (status == 0) status = resp->status;
  if (status == 202) return base::Errf("mcp: 服务端对请求 {} 返回 202（未应答）", method);
  // Only a request that carried a session id can have lost its session; a 404 without one falls
  // through to the plain HTTP error. The payload holds the id that ForgetSession compares.
  if (status == 404 && !session_id.empty()) {
    return base::Err(base::Error(fmt::format("mcp: HTTP 404: 服务端已不认识会话 {}（重启过？）", session_id))
                         .WithPayload(SessionExpired{session_id}));
  }
  if (status != 200) return base::Errf("mcp: HTTP {} {}", status, base::TrimSpace(body));
  if (stream_err) return base::Err(*stream_err);

  if (kind == Kind::kSse) {
    // The stream may end with an event still held in the parser. Finish can deliver the answer or
    // set stream_err, hence the second check of both.
    if (!answer) sse.Finish(take_event);
    if (stream_err) return base::Err(*stream_err);
    if (!answer) return base::Errf("mcp: SSE 流在收到响应前结束");
  } else {
    auto r = DecodeResponse(body);
    if (!r) return base::Err(base::Wrap(r.error(), "mcp: 解析应答"));
    answer = std::move(*r);
  }
  if (answer->error) return base::Err(RpcErrorToError(*answer->error));
  return std::move(answer->result);
}

base::Status HttpTransport::Notify(const base::Context& ctx, const std::string& method,
                                   const std::optional<base::OrderedJson>& params) {
  return PostMessage(ctx, EncodeRequest(std::nullopt, method, params), "通知 " + method);
}

base::Status HttpTransport::PostMessage(const base::Context& ctx, std::string body, const std::string& what) {
  auto req = NewPost(std::move(body), SessionId());
  int status = 0;
  auto resp = hc_.Stream(
      ctx, req,
      [&](int st, const base::http::Headers&) {
        status = st;
        return false;  // the body is not read
      },
      [](std::string_view) { return false; });
  if (!resp) return base::Err(resp.error());
  if (status == 0) status = resp->status;
  // No answer is expected here, so 200 and 202 both count as delivered.
  if (status >= 300) return base::Errf("mcp: {} 被拒绝（HTTP {}）", what, status);
  return base::Ok();
}

}  // namespace vyx::mcp

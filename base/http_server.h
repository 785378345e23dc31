// HTTP server over cpp-httplib, wrapped once with the settings every server of the project needs:
// one thread per connection (long event streams never starve other clients), a listen backlog of
// 1024, TCP_NODELAY (events leave at once), event streams flushed per event that end when the
// server stops, a bearer-token check in constant time, an access-log hook, and a graceful stop
// with a drain time-out. Routes are registered before Start(); handlers run on connection threads,
// several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"  // Headers, HeaderValue

namespace base::http {

struct ServerRequest {
  std::string method;
  std::string path;  // without the query
  Headers headers;   // names as received
  Headers query;     // decoded query parameters, sorted by name
  std::string body;
  std::string remote_addr;
  std::vector<std::string> matches;  // [0] the whole path, then the route pattern's groups

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  // First value of a query parameter; "" when absent.
  std::string Query(std::string_view name) const;
};

// Writes one event stream ("text/event-stream"). Each call writes and flushes at once. Every
// writer returns false once the client has left or the server is stopping; the stream should then
// return. Ctx() is done when the server stops, for streams that wait on something between events.
class EventStream {
 public:
  // "event: NAME" (when not empty), "id: ID" (when not empty), one "data: " line per line of data,
  // and the blank line that ends the event.
  bool Send(std::string_view data, std::string_view event = "", std::string_view id = "");
  // A ": text" comment line: keeps proxies from closing a quiet stream and notices a gone client.
  bool Comment(std::string_view text);
  // Raw bytes, flushed.
  bool Write(std::string_view bytes);
  bool Alive() const;
  const Context& Ctx() const { return ctx_; }

  // For the server only.
  EventStream(std::function<bool(std::string_view)> write, Context ctx)
      : write_(std::move(write)), ctx_(std::move(ctx)) {}

 private:
  std::function<bool(std::string_view)> write_;
  Context ctx_;
  bool ok_ = true;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  // When set, the answer is an event stream: the status and headers go out, then this runs on the
  // connection's thread until it returns (body and content_type are ignored).
  std::function<void(EventStream&)> event_stream;

  void SetJson(std::string json, int status_code = 200) {
    status = status_code;
    body = std::move(json);
    content_type = "application/json";
  }
};

struct AccessLogEntry {
  std::string method;
  std::string path;
  std::string remote_addr;
  int status = 0;
};

struct ServerOptions {
  // Non-empty: every route not registered as public requires "Authorization: Bearer TOKEN" and
  // is answered 401 otherwise.
  std::string bearer_token;
  std::chrono::milliseconds drain_timeout{5000};  // Stop() waits this long for open requests
  size_t max_body_bytes = size_t(32) << 20;       // larger request bodies get 413
  // Runs after each request on its connection thread. Never given request headers or bodies.
  std::function<void(const AccessLogEntry&)> access_log;
};

class Server {
 public:
  using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

  explicit Server(ServerOptions options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a route: method ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS") and a regular
  // expression that must match the whole path. Public routes skip the bearer check.
  void Handle(std::string_view method, const std::string& pattern, Handler handler,
              bool is_public = false);

  // Binds host:port (port 0 picks a free one) and serves on a thread of its own. Returns the port.
  Result<int> Start(const std::string& host, int port);
  int Port() const { return port_; }

  // Stops accepting, ends event streams (their Ctx() is done), waits up to drain_timeout for
  // requests in progress, and returns. An idle keep-alive connection notices the stop within its
  // 2 s keep-alive time-out (httplib gives no way to close it sooner). Handlers still running after that keep the server's
  // internals alive until they return, so they must hold what they use by shared_ptr. Safe to call
  // twice.
  void Stop();

  // True when `header` is "Bearer TOKEN" for this token; compares in constant time.
  static bool BearerMatches(std::string_view header, std::string_view token);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace base::http

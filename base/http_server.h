// HTTP/1.1 server (plain or HTTPS), wrapped once with what every server of the project needs: each
// request's handler runs on a thread of its own (long event streams never starve other clients), a
// listen backlog of 1024, TCP_NODELAY (events leave at once), event streams flushed per write, a
// request context that ends when the client goes away, per-phase read time-outs and no write
// time-out, a bearer-token check in constant time, an access-log hook and a graceful stop with a
// drain time-out.
//
// Requests are routed either by the routes registered with Handle() (regular expressions over the
// decoded path, bearer check from the options) or, when ServerOptions::router is set, by that hook,
// which sees each request's head before its body is read and chooses the handler and the body
// limit. Configure before Start(); handlers run on request threads, several at once. The engine
// underneath is private to the server's own files (http_server*.cpp over http_server_internal.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"  // Headers, HeaderValue

namespace base::http {

// The body of a request whose route streams it (Route::stream_body): read piece by piece on the
// request's thread while the handler runs. The connection reads ahead at most about 1 MiB.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next piece of the body, waiting for it; "" once the body is complete; an error when the
  // client left, the body broke off or was malformed, or the request's read time ran out.
  virtual Result<std::string> Next() = 0;
  // The announced length, -1 for a chunked body.
  virtual int64_t Length() const = 0;
};

struct ServerRequest {
  std::string method;
  std::string target;  // as received: the path still percent-escaped, and the query
  std::string path;    // percent-decoded, without the query
  // The request's one set of header fields, in order, names as received and values as they
  // arrived but for the blanks before them. The blanks after a value are kept (HTTP would drop
  // them), so that a secret compared against a value matches only exactly the secret. Every path
  // into a handler (a connection, the window's scheme, a test) fills this and nothing else.
  Headers headers;
  Headers query;       // decoded query parameters, sorted by name
  // Empty while a router looks at the head, and for a streamed body. A handler may take it
  // (TakeBody) to let a large body go once read.
  mutable std::string body;
  // Set for a route with stream_body when the request has a body; the handler should read it
  // whole (an answer before the body's end closes the connection after it).
  std::shared_ptr<BodyReader> body_reader;
  std::string remote_addr;  // IP address of the client, without brackets
  int remote_port = 0;
  // This server's end of the connection: the address and port the client reached (without
  // brackets); empty and 0 for a request that came over no socket.
  std::string local_addr;
  int local_port = 0;
  std::vector<std::string> matches;  // [0] the whole path, then the route's groups
  // Done when the client goes away (its connection closes or resets), also while the handler or
  // stream writes nothing; with ServerOptions::end_streams_on_stop also when the server stops.
  Context ctx = Context::Background();

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  // The body, moved out; the request keeps an empty one.
  std::string TakeBody() const {
    std::string taken;
    taken.swap(body);
    return taken;
  }
  // First value of a query parameter; "" when absent.
  std::string Query(std::string_view name) const;
  // The target without the query, still percent-escaped.
  std::string_view RawPath() const;
};

// Writes one event stream. Each call writes and flushes at once and returns when the bytes are with
// the kernel (a client that does not read holds it up: there is no write time-out). Every writer
// returns false once the client has left (or the server ended the stream); the stream should then
// return.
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
  // Ends the answer as broken: the connection closes without the stream's proper end, so the
  // client sees a cut answer instead of a complete one (an upstream that broke off mid-body).
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  // The request's context (see ServerRequest::ctx), for streams that wait between events.
  const Context& Ctx() const { return ctx_; }

  // For the server only.
  EventStream(std::function<bool(std::string_view)> write, Context ctx)
      : write_(std::move(write)), ctx_(std::move(ctx)) {}

 private:
  std::function<bool(std::string_view)> write_;
  Context ctx_;
  bool ok_ = true;
  bool aborted_ = false;
};

struct ServerResponse {
  int status = 200;
  Headers headers;  // CR and LF in names or values are sent as spaces
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  // When set, the answer is a stream: the status and headers go out, then this runs on the
  // request's thread until it returns (body is ignored). It goes out as "text/event-stream" with
  // "Cache-Control: no-cache" unless `headers` hold a Content-Type (then only its own headers go
  // out) or a Cache-Control.
  // A HEAD request gets the status and headers only; the stream does not run. Any answer may be
  // a stream (a proxied body, a file): each write is flushed.
  std::function<void(EventStream&)> event_stream;
  // Set for a stream of known length: it goes out with this Content-Length instead of chunks (no
  // Cache-Control added); writes past it fail, and a stream that ends short closes the connection
  // so the client sees a cut answer.
  std::optional<uint64_t> stream_length;

  void SetJson(std::string json, int status_code = 200) {
    status = status_code;
    body = std::move(json);
    content_type = "application/json";
  }
};

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

// What a router decides from a request's head.
struct Route {
  Handler handler;  // empty: answered 404
  // Bytes of the body read for the handler. A longer body is cut there without an error (the
  // handler sees the first body_limit bytes) and the connection closes after the answer, so the
  // server never holds more. 0: the body is not read at all.
  size_t body_limit = 0;
  std::vector<std::string> matches;  // handed to the handler as ServerRequest::matches
  // true: the handler starts once the head is in and reads the body through
  // ServerRequest::body_reader, without a limit (body_limit does not apply).
  bool stream_body = false;
};

// Decides the route of a request from its head: the one handler interface of the desktop's doors
// (test-serve's server and the window's app:// scheme drive the same routers).
using Router = std::function<Route(const ServerRequest& head)>;

struct AccessLogEntry {
  std::string method;
  std::string path;      // percent-decoded
  std::string raw_path;  // as it arrived, still percent-escaped, without the query
  std::string remote_addr;
  int remote_port = 0;
  int status = 0;
  std::chrono::nanoseconds elapsed{0};  // from the request's first byte to the end of its answer
};

struct ServerOptions {
  // Registered routes only: when non-empty, every route not registered as public requires
  // "Authorization: Bearer TOKEN" and is answered 401 otherwise.
  std::string bearer_token;
  // Registered routes only: larger request bodies get 413.
  size_t max_body_bytes = size_t(32) << 20;
  // When set, decides every request from its head (on a network thread: keep it quick and
  // non-blocking); the routes registered with Handle() are not consulted.
  Router router;
  // Answers a request whose body could not be read whole (the client ended the connection before
  // the body's end, or sent malformed chunks: status 400, the error "read body: ...", and the
  // connection closes after it) or not kept (the bodies in memory reached body_memory_limit:
  // status 503, the error "server busy: ..."); the access hook sees the answer. Unset: a plain
  // answer with the status and the error.
  std::function<void(const ServerRequest& head, int status, const std::string& error, ServerResponse&)> body_error;
  // The bytes that the bodies of requests (their room, from the first byte read to the end of the
  // request) may hold at once across all connections: a request whose body finds no room is read
  // and dropped, and answered 503. Streamed bodies (Route::stream_body) are not counted.
  size_t body_memory_limit = size_t(256) << 20;
  // Runs once per answered request after its answer (a stream included) has ended, on the
  // request's thread. Never given request headers or bodies.
  std::function<void(const AccessLogEntry&)> access_log;

  // Reading a request's header, from its first byte (from the accept for a connection's first
  // request, TLS handshake included).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // Reading a whole request, header and body, from its start. Never limits the answer.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(600)};
  // A body read whole (not streamed) that brings no byte for this long: the connection closes and
  // the body's share of body_memory_limit goes back, so stalled uploads hold none for long.
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(60)};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Stop() waits this long for requests in progress (streams included).
  std::chrono::milliseconds drain_timeout{5000};
  // true: Stop() first ends every request context, so event streams end. false: running requests
  // and streams are left alone and go on after Stop() returns.
  bool end_streams_on_stop = true;

  // Both set: HTTPS with this certificate chain and private key (PEM files), read by Start().
  std::string tls_cert_file;
  std::string tls_key_file;
};

class Server {
 public:
  using Handler = http::Handler;

  explicit Server(ServerOptions options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a route: a method and a regular expression that must match the whole decoded path.
  // Public routes skip the bearer check. A path routed only for other methods gets 405 with
  // "Allow", an unrouted one 404.
  void Handle(std::string_view method, const std::string& pattern, Handler handler,
              bool is_public = false);

  // Binds host:port and serves on threads of its own; returns the bound port. host is an IP
  // address (IPv6 without brackets) or a name; empty means every interface. Port 0 picks a free
  // one. Errors name the address and the cause ("listen 127.0.0.1:80: bind: Permission denied").
  Result<int> Start(const std::string& host, int port);
  int Port() const { return port_; }

  // Closes the listener and the idle connections at once, ends request contexts when
  // end_streams_on_stop, waits up to drain_timeout for requests in progress, and returns. Requests
  // still running after that keep the server's internals alive until they end, so their handlers
  // must hold what they use by shared_ptr. Safe to call twice and from any thread.
  void Stop();

  // True when `header` is exactly "Bearer " followed by the token: the scheme case-sensitive with
  // one space, nothing trimmed. Lengths are compared first, then every byte in constant time.
  static bool BearerMatches(std::string_view header, std::string_view token);
  // True when value is exactly the secret (not empty), compared the same way.
  static bool SecretMatches(std::string_view value, std::string_view secret);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

struct HostPort {
  std::string host;  // without brackets; empty for every interface
  int port = 0;
};
// Splits "host:port", "[v6-address]:port" or ":port" (every interface) as a listening address;
// the port is a decimal number up to 65535. Errors read "address ADDR: REASON".
Result<HostPort> SplitHostPort(std::string_view addr);

// Decodes a query ("a=1&b=x%20y", without the "?") into its parameters sorted by name, as
// ServerRequest::query holds them.
Headers ParseQuery(std::string_view query);

// Decodes %XX escapes (and '+' as a space when plus_as_space); a malformed escape stays as it is.
std::string PercentDecode(std::string_view text, bool plus_as_space = false);

}  // namespace base::http

// HTTP client over libcurl. A Client holds its time-outs and limits and may be used from many
// threads at once; its requests share one pool of connections. Requests end at once when their
// Context is done, with the context's error. Proxies come from the environment (http_proxy,
// https_proxy, no_proxy) as curl reads them, unless the options turn that off. Only http and
// https URLs are followed. Error texts
// name the method and the URL (without any user:password@ part), never the request's headers or
// body. Bodies are decoded when the server compresses them (gzip, deflate, br, zstd) unless the
// request sets its own Accept-Encoding.
//
// libcurl is loaded when the first request starts (or WarmUp asks for it), not when the program
// starts: commands that never make a request do not pay for it. Without a usable libcurl.so.4
// every request fails with an error of kind kUnavailable that says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, matched without regard to case; "" when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);
// Whether a header is there, matched without regard to case.
bool HasHeader(const Headers& headers, std::string_view name);
// The length a response's Content-Length gives its body as it will be read: none when there is no
// valid one, or when the body is chunked or compressed (the length is then not what arrives).
std::optional<uint64_t> BodyLength(const Headers& headers);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

// A request body read while the request goes out, on the requesting thread (instead of
// Request::body). Each call of `read` fills at most n bytes of buf and returns how many, 0 at the
// body's end, or an error, which fails the request with its text.
struct BodySource {
  std::function<Result<size_t>(char* buf, size_t n)> read;
  int64_t length = -1;  // sent as Content-Length; -1: a chunked body
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty for streamed requests
  bool cut = false;  // DoCapped: the body went on past the cap and was cut there
};

// Time-outs fail the request with an error of kind ErrorKind::kTimeout and a TransportError
// payload whose `timeout` is true.
struct ClientOptions {
  using ms = std::chrono::milliseconds;
  ms connect_timeout{30000};
  ms tls_timeout{30000};          // TLS handshake, from the TCP connection to its end
  ms response_header_timeout{0};  // 0: no limit until the status line and headers arrive
  ms overall_timeout{0};          // 0: no overall limit
  // 0: no limit on a silent body (counted once headers are in; for StreamFlow, on a body that
  // makes no progress).
  ms idle_timeout{0};
  int max_redirects = 10;         // more fail the request; 0: a 3xx is returned as it is
  size_t max_body_bytes = 0;      // 0: unlimited; else a larger body fails the request
  std::string user_agent;         // "": curl's default
  bool proxy_from_env = true;     // false: always connect directly (loopback probes)
  // false: every request on a connection of its own, closed after it. curl sends a request again,
  // unasked, when a reused connection breaks before any answer, which a peer that took the request
  // and then dropped the connection applies twice.
  bool reuse_connections = true;
  // false: no compression asked for (beyond the request's own Accept-Encoding) and bodies handed
  // on exactly as they arrive (a forwarding proxy).
  bool decode_compression = true;
};

// Error payload of every failure of the transfer itself (time-outs, refused connections, TLS,
// broken streams, body cap). Statuses such as 404 are not errors: they come back in Response. A
// request that could not get a descriptor (EMFILE, ENFILE) fails with kind ErrorKind::kExhausted
// and "too many open files" in its text, whatever curl took it for.
struct TransportError {
  int curl_code = 0;  // the CURLcode (CURLE_OPERATION_TIMEDOUT for every time-out)
  bool timeout = false;
};

namespace internal {
struct SharedPool;
}

// The URL fit to show (errors, warnings, anything that reaches the model): any "user:password@"
// removed from the authority, and the values of query parameters named like secrets (token, key,
// secret, password, credential, signature, auth...) replaced by "REDACTED".
std::string RedactUrl(std::string_view url);

// Loads the HTTP stack (libcurl, and OpenSSL's tables of algorithms) on a task of its own and
// returns at once, so that the first request finds it ready. For a program that shows something
// before it talks to the network (call it once that is on the screen), or that has other work to do
// before its first request.
void WarmUp();

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();

  // Sends a request and reads the whole body.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  // Sends a request and hands the body to on_data as it arrives. on_headers (optional) runs once
  // with the status and headers before any body; returning false from either ends the transfer
  // with an ok result holding what arrived so far. The returned Response has no body.
  using HeadersFn = std::function<bool(int status, const Headers& headers)>;
  using DataFn = std::function<bool(std::string_view chunk)>;
  Result<Response> Stream(const Context& ctx, const Request& request, const HeadersFn& on_headers,
                          const DataFn& on_data) const;

  // What the reader of a StreamFlow body says of each chunk: it carried part of the answer, and
  // the idle time-out starts again; it carried only what a peer sends to keep a connection open
  // (blank lines, comments of an event stream), and the idle time-out runs on; or the transfer
  // ends, as when a DataFn returns false.
  enum class Flow { kProgress, kKeepAlive, kStop };
  using FlowFn = std::function<Flow(std::string_view chunk)>;
  // Stream, with idle_timeout counted from the last chunk that on_data calls progress: a peer
  // that stalls while it goes on sending filler fails as one that sends nothing.
  Result<Response> StreamFlow(const Context& ctx, const Request& request, const HeadersFn& on_headers,
                              const FlowFn& on_data) const;

  // Stream with the body taken from `body` as it goes out (a forwarding proxy's upload); the
  // request is not repeated after a redirect.
  Result<Response> StreamUpload(const Context& ctx, const Request& request, const BodySource& body,
                                const HeadersFn& on_headers, const DataFn& on_data) const;

  // Sends a request and reads at most `cap` bytes of the body: a longer body is cut there (the
  // transfer ends) and the response says so in `cut`, where max_body_bytes fails the request
  // instead. on_headers (optional) as for Stream, e.g. to tell a failed call from a failed read.
  Result<Response> DoCapped(const Context& ctx, const Request& request, size_t cap,
                            const HeadersFn& on_headers = nullptr) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
  std::shared_ptr<internal::SharedPool> pool_;
};

}  // namespace base::http

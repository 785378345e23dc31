// One curl easy handle per request, driven by its own multi handle on the caller's thread so that
// a context that ends wakes the poll at once (curl_multi_wakeup) instead of waiting for curl's
// progress callback. Connections, DNS results and TLS sessions are shared per Client.
#include "base/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "base/curl_lib.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"

namespace base::http {

namespace {

// libcurl's functions: only called once Perform has loaded the library.
const internal::CurlLib& Lib() { return *internal::Curl().value(); }

}  // namespace

namespace internal {

// What the requests of one Client share: DNS results and TLS sessions through a curl share (curl
// calls the lock functions from whichever thread uses it), and idle multi handles, each keeping its
// own cache of open connections (curl does not support sharing one connection cache between
// concurrent threads). Nothing of curl is made before the first request.
struct SharedPool {
  static constexpr size_t kMaxIdle = 16;
  SharedPool() = default;
  ~SharedPool() {
    for (CURLM* m : idle) Lib().multi_cleanup(m);
    if (share != nullptr) Lib().share_cleanup(share);
  }

  // Makes the share on the first request (libcurl is loaded by then); without it requests still
  // work, each with its own DNS and TLS sessions.
  void Start() {
    std::call_once(started, [this] {
      share = Lib().share_init();
      if (share == nullptr) return;
      Lib().share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
      Lib().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
      Lib().share_setopt(share, CURLSHOPT_USERDATA, this);
      Lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      Lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
  }

  // An idle multi handle (with its open connections), or a new one; nullptr when curl fails.
  CURLM* Acquire() {
    {
      base::MutexLock lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return Lib().multi_init();
  }
  void Release(CURLM* m) {
    {
      base::MutexLock lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    Lib().multi_cleanup(m);
  }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedPool*>(user)->locks[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedPool*>(user)->locks[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    return std::min<size_t>(static_cast<size_t>(data), CURL_LOCK_DATA_LAST);
  }

  std::once_flag started;
  CURLSH* share = nullptr;  // set once by Start()
  // Taken and let go by curl's callbacks, which the analysis cannot pair up: plain mutexes.
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks;
  base::Mutex mu;
  std::vector<CURLM*> idle VYX_GUARDED_BY(mu);
};

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Lets a context's OnDone callback, which may run on another thread at any moment, wake the poll
// without racing the multi handle's cleanup.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  base::Mutex mu;
  CURLM* multi VYX_GUARDED_BY(mu) = nullptr;
  void Wake() {
    base::MutexLock lock(mu);
    if (multi != nullptr) Lib().multi_wakeup(multi);
  }
  void Detach() {
    base::MutexLock lock(mu);
    multi = nullptr;
  }
};

// The state of one transfer, reached from curl's callbacks (all on the caller's thread).
struct Transfer {
  const ClientOptions* options = nullptr;
  const Context* ctx = nullptr;
  const Client::HeadersFn* on_headers = nullptr;
  const Client::FlowFn* on_data = nullptr;
  std::string* body = nullptr;  // Do() collects here; Stream() hands chunks to on_data

  int status = 0;
  Headers headers;
  bool saw_status = false;        // any status line arrived (TLS and connect are over)
  bool in_headers = false;        // between a status line and its blank line
  bool headers_complete = false;  // the final response's headers are in
  bool headers_delivered = false;
  Clock::time_point hop_start;  // start of the request or of the latest redirect hop
  Clock::time_point last_data;  // the last progress of the body (the idle time-out counts from it)
  bool only_filler = false;     // what came since then was all keep-alive filler
  size_t body_bytes = 0;

  // Sockets curl opened for this transfer: the TLS clock starts once one of them is connected.
  // (No close callback: curl keeps it on the pooled connection, past this transfer's life.)
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> tcp_connected;
  int socket_errno = 0;  // why the last socket could not be made (curl reports a refused connection)

  bool stopped = false;    // a callback asked to end the transfer
  bool too_large = false;  // the body passed max_body_bytes
  bool canceled = false;   // the context ended inside a callback
  std::exception_ptr thrown;
  const BodySource* upload = nullptr;
  std::optional<Error> body_error;  // the upload's source failed

  // Hands the final response's status and headers to on_headers once; false means stop.
  void DeliverHeaders() {
    if (headers_delivered) return;
    headers_delivered = true;
    if (on_headers != nullptr && *on_headers && !(*on_headers)(status, headers)) stopped = true;
  }

  void OnHeaderLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      status =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      headers.clear();
      saw_status = true;
      in_headers = true;
      headers_complete = false;
      return;
    }
    if (!in_headers) return;  // trailers of a chunked body
    if (line.empty()) {
      in_headers = false;
      if (status >= 100 && status < 200) return;  // an interim answer; the real one follows
      if (status >= 300 && status < 400 && options->max_redirects > 0 &&
          HasHeader(headers, "Location")) {
        hop_start = Clock::now();  // curl follows it; the next hop gets its own header time
        return;
      }
      headers_complete = true;
      last_data = Clock::now();
      DeliverHeaders();
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += ' ';
      headers.back().second += Trim(line);
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                         std::string(Trim(line.substr(colon + 1))));
  }

  // Returns false to end the transfer.
  bool OnBody(std::string_view chunk) {
    if (!headers_complete) last_data = Clock::now();
    headers_complete = true;  // only the final response's body reaches here
    if (ctx->IsDone()) {
      canceled = true;
      return false;
    }
    DeliverHeaders();
    if (stopped) return false;
    if (options->max_body_bytes > 0 && body_bytes + chunk.size() > options->max_body_bytes) {
      too_large = true;
      return false;
    }
    body_bytes += chunk.size();
    Client::Flow flow = Client::Flow::kProgress;
    if (body != nullptr) {
      body->append(chunk);
    } else if (on_data != nullptr && *on_data) {
      flow = (*on_data)(chunk);
    }
    if (flow == Client::Flow::kStop) {
      stopped = true;
      return false;
    }
    only_filler = flow == Client::Flow::kKeepAlive;
    if (!only_filler) last_data = Clock::now();
    return true;
  }
};

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->OnHeaderLine(std::string_view(data, size * n));
    if (t->stopped) return 0;
  } catch (...) {
    t->thrown = std::current_exception();
    return 0;
  }
  return size * n;
}

size_t ReadCallback(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    auto got = t->upload->read(buf, size * n);
    if (got) return std::min(*got, size * n);
    t->body_error = got.error();
  } catch (...) {
    t->thrown = std::current_exception();
  }
  return CURL_READFUNC_ABORT;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (!t->OnBody(std::string_view(data, size * n))) return CURL_WRITEFUNC_ERROR;
  } catch (...) {
    t->thrown = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) t->sockets.push_back(fd);
  if (fd == CURL_SOCKET_BAD) t->socket_errno = errno;
  return fd;
}

// libcurl reports its connect time only once TLS is done too, so the TCP connection is watched
// here.
bool AnySocketConnected(const std::vector<curl_socket_t>& sockets) {
  for (curl_socket_t fd : sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

std::string MillisText(std::chrono::milliseconds d) { return fmt::format("{}ms", d.count()); }

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

std::optional<uint64_t> BodyLength(const Headers& headers) {
  std::string encoding = HeaderValue(headers, "Content-Encoding");
  if (HasHeader(headers, "Transfer-Encoding") || !(encoding.empty() || EqualFold(encoding, "identity"))) {
    return std::nullopt;
  }
  std::string text = HeaderValue(headers, "Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

namespace {

// Query parameters whose values are secrets by their names (tokens, keys, signatures, ...).
bool SecretParamName(std::string_view name) {
  std::string n = ToLowerAscii(name);
  for (std::string_view word : {"token", "secret", "password", "passwd", "credential", "apikey", "api_key", "api-key"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return n == "key" || n == "sig" || n == "signature" || HasPrefix(n, "auth");
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string out(url.substr(0, authority));
  std::string_view host = url.substr(authority, authority_end - authority);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  out.append(host);

  std::string_view rest = url.substr(authority_end);
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return out.append(rest);
  out.append(rest.substr(0, q + 1));
  std::string_view query = rest.substr(q + 1), fragment;
  if (size_t h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  bool first = true;
  for (const auto& pair : Split(query, "&")) {
    if (!first) out += '&';
    first = false;
    size_t eq = pair.find('=');
    if (eq != std::string::npos && SecretParamName(std::string_view(pair).substr(0, eq))) {
      out.append(pair, 0, eq + 1).append("REDACTED");
    } else {
      out += pair;
    }
  }
  return out.append(fragment);
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<internal::SharedPool>()) {}

Client::~Client() = default;

namespace {

// A transport failure of the request named by where ("METHOD URL"), with curl's code as payload.
Error TransportFailure(const std::string& where, std::string_view why, int code, bool timeout) {
  Error e(fmt::format("{}: {}", where, why), timeout ? ErrorKind::kTimeout : ErrorKind::kNone);
  return e.WithPayload(TransportError{code, timeout});
}

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// A request that could not get a descriptor: said as such, never as a refused connection.
Error Exhausted(const std::string& where, std::string_view what, int err, int code) {
  Error e(fmt::format("{}: {}: {}", where, what, ErrnoText(err)), ErrorKind::kExhausted);
  return e.WithPayload(TransportError{code, false});
}

// The request's header lines in curl's list; freed with the object.
struct HeaderList {
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { Lib().slist_free_all(list); }
  void Append(const std::string& line) { list = Lib().slist_append(list, line.c_str()); }
  curl_slist* list = nullptr;
};

// Fills out with the request's headers; refuses a name or value that could smuggle in more.
Status BuildHeaderList(const Request& req, const std::string& where, HeaderList* out) {
  for (const auto& [name, value] : req.headers) {
    // A line break in a header would let a caller's value smuggle in more headers.
    if (name.empty() || name.find_first_of("\r\n: \t") != std::string::npos) {
      return Err(Error(fmt::format("{}: invalid header name", where), ErrorKind::kInvalidArgument));
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Err(Error(fmt::format("{}: invalid value of header {}", where, name),
                       ErrorKind::kInvalidArgument));
    }
    // "Name;" is curl's way of sending a header with an empty value.
    out->Append(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would otherwise wait for "100 Continue" on large bodies and invent a form content type.
  if (!HasHeader(req.headers, "Expect")) out->Append("Expect:");
  if (!HasHeader(req.headers, "Content-Type")) out->Append("Content-Type:");
  return Ok();
}

// Everything the easy handle needs before it joins a multi handle: the request, the callbacks into
// t, curl's own time-outs, redirects and proxies. headers and errbuf must outlive the transfer.
void SetRequestOptions(CURL* easy, const ClientOptions& opt, internal::SharedPool& pool,
                       const Request& req, curl_slist* headers, Transfer* t, char* errbuf) {
  Lib().easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  Lib().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  Lib().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Lib().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Lib().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Lib().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (pool.share != nullptr) Lib().easy_setopt(easy, CURLOPT_SHARE, pool.share);
  Lib().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  Lib().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  Lib().easy_setopt(easy, CURLOPT_HEADERDATA, t);
  Lib().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCallback);
  Lib().easy_setopt(easy, CURLOPT_WRITEDATA, t);
  Lib().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  Lib().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
  if (opt.decode_compression && !HasHeader(req.headers, "Accept-Encoding"))
    Lib().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (!opt.user_agent.empty()) Lib().easy_setopt(easy, CURLOPT_USERAGENT, opt.user_agent.c_str());
  if (opt.connect_timeout.count() > 0) {
    Lib().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(opt.connect_timeout.count()));
  }
  if (opt.overall_timeout.count() > 0) {
    Lib().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.overall_timeout.count()));
  }
  if (opt.max_redirects > 0) {
    Lib().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    Lib().easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(opt.max_redirects));
  }
  // Proxies: CURLOPT_PROXY stays unset so that curl takes them from the environment; an empty
  // proxy text turns every proxy off, the environment's included.
  if (!opt.proxy_from_env) Lib().easy_setopt(easy, CURLOPT_PROXY, "");
  if (!opt.reuse_connections) {
    Lib().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    Lib().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }

  const bool send_body = t->upload == nullptr && (!req.body.empty() || req.method == "POST" ||
                                                req.method == "PUT" || req.method == "PATCH");
  if (t->upload != nullptr) {
    Lib().easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    Lib().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    Lib().easy_setopt(easy, CURLOPT_READFUNCTION, &ReadCallback);
    Lib().easy_setopt(easy, CURLOPT_READDATA, t);
    Lib().easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->upload->length));
  } else if (req.method == "HEAD") {
    Lib().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !send_body) {
    Lib().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method != "POST") {
    // POST is left to curl so that a 303 (and 301/302) turns it into a GET as browsers do.
    Lib().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (send_body) {
    Lib().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    Lib().easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }
}

// Our own clocks, as curl has no header, idle or TLS-handshake time-out of its own: how long the
// next poll may wait (at most a second), or the time-out that ran out.
Result<Clock::duration> NextWait(const ClientOptions& opt, CURL* easy, Transfer& t, bool https,
                                 const std::string& where) {
  const Clock::time_point now = Clock::now();
  Clock::duration wait = std::chrono::seconds(1);
  if (!t.saw_status && https && opt.tls_timeout.count() > 0) {
    curl_off_t ready_us = 0;  // set once the connection, TLS included, is up
    Lib().easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready_us);
    if (ready_us == 0 && !t.tcp_connected && AnySocketConnected(t.sockets)) t.tcp_connected = now;
    if (ready_us == 0 && t.tcp_connected) {
      auto tls_deadline = *t.tcp_connected + opt.tls_timeout;
      if (now >= tls_deadline) {
        return Err(TransportFailure(
            where, fmt::format("TLS handshake timeout after {}", MillisText(opt.tls_timeout)),
            CURLE_OPERATION_TIMEDOUT, true));
      }
      wait = std::min(wait, tls_deadline - now);
    }
  }
  if (!t.headers_complete && opt.response_header_timeout.count() > 0) {
    auto deadline = t.hop_start + opt.response_header_timeout;
    if (now >= deadline) {
      return Err(TransportFailure(where,
                                  fmt::format("timeout awaiting response headers after {}",
                                              MillisText(opt.response_header_timeout)),
                                  CURLE_OPERATION_TIMEDOUT, true));
    }
    wait = std::min(wait, deadline - now);
  }
  if (t.headers_complete && opt.idle_timeout.count() > 0) {
    auto deadline = t.last_data + opt.idle_timeout;
    if (now >= deadline) {
      return Err(TransportFailure(where,
                                  fmt::format("idle timeout: {} for {}",
                                              t.only_filler ? "only keep-alive data received" : "no data received",
                                              MillisText(opt.idle_timeout)),
                                  CURLE_OPERATION_TIMEDOUT, true));
    }
    wait = std::min(wait, deadline - now);
  }
  return wait;
}

// Drives the transfer of easy (already in multi) on the caller's thread until curl reports it
// done; fails when the context ends or one of our clocks runs out. Rethrows what a callback threw.
Result<CURLcode> RunTransfer(const ClientOptions& opt, const Context& ctx, const Request& req,
                             CURLM* multi, CURL* easy, Transfer& t, const std::string& where) {
  const bool https =
      req.url.size() >= 8 && EqualFold(std::string_view(req.url).substr(0, 8), "https://");
  t.hop_start = Clock::now();
  for (;;) {
    int running = 0;
    CURLMcode mc = Lib().multi_perform(multi, &running);
    if (t.thrown) std::rethrow_exception(t.thrown);
    if (mc != CURLM_OK) {
      return Err(TransportFailure(where, Lib().multi_strerror(mc), CURLE_FAILED_INIT, false));
    }
    int queued = 0;
    std::optional<CURLcode> done;
    while (CURLMsg* msg = Lib().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) done = msg->data.result;
    }
    if (done) return *done;
    if (auto e = ctx.Err()) return Err(*e);

    VYX_ASSIGN_OR_RETURN(Clock::duration wait, NextWait(opt, easy, t, https, where));
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    mc = Lib().multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait_ms, 1)),
                         nullptr);
    if (mc != CURLM_OK) {
      return Err(TransportFailure(where, Lib().multi_strerror(mc), CURLE_FAILED_INIT, false));
    }
  }
}

// The response of a transfer curl ended with code: what a callback stopped early, or the error
// that ended it (the context's, the body limit's, curl's).
Result<Response> Outcome(const ClientOptions& opt, const Context& ctx, CURL* easy, CURLcode code,
                         const char* errbuf, Transfer& t, std::string* body,
                         const std::string& where) {
  auto finish = [&]() -> Result<Response> {
    Response response;
    response.status = t.status;
    response.headers = std::move(t.headers);
    if (body != nullptr) response.body = std::move(*body);
    return response;
  };
  if (t.stopped) return finish();
  if (t.canceled) {
    if (auto e = ctx.Err()) return Err(*e);
  }
  if (t.too_large) {
    return Err(TransportFailure(
        where, fmt::format("response body exceeds the limit of {} bytes", opt.max_body_bytes),
        CURLE_FILESIZE_EXCEEDED, false));
  }
  if (t.body_error) {
    return Err(TransportFailure(where, t.body_error->Message(), CURLE_ABORTED_BY_CALLBACK, false));
  }
  if (code == CURLE_COULDNT_CONNECT && OutOfDescriptors(t.socket_errno)) {
    return Err(Exhausted(where, "socket", t.socket_errno, code));
  }
  if (code != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : Lib().easy_strerror(code);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return Err(TransportFailure(where, why, code, code == CURLE_OPERATION_TIMEDOUT));
  }
  long status = 0;
  Lib().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) t.status = static_cast<int>(status);
  t.DeliverHeaders();  // a final answer curl took for an interim one; nothing left to stop
  return finish();
}

// One request on the caller's thread: the easy handle is set up, joins an idle multi handle of
// the pool (its connections reused), runs, and the multi goes back to the pool.
Result<Response> Perform(const ClientOptions& opt, internal::SharedPool& pool, const Context& ctx,
                         const Request& req, const Client::HeadersFn* on_headers,
                         const Client::FlowFn* on_data, std::string* body,
                         const BodySource* upload = nullptr) {
  const std::string where = fmt::format("{} {}", req.method, RedactUrl(req.url));
  if (auto e = ctx.Err()) return Err(*e);
  if (auto loaded = internal::Curl(); !loaded) {
    Error e(fmt::format("{}: {}", where, loaded.error().Message()), ErrorKind::kUnavailable);
    return Err(e.WithPayload(TransportError{CURLE_FAILED_INIT, false}));
  }
  pool.Start();

  CURL* easy = Lib().easy_init();
  if (easy == nullptr) {
    return Err(TransportFailure(where, "cannot create a curl handle", CURLE_FAILED_INIT, false));
  }
  ScopeExit easy_cleanup([easy] { Lib().easy_cleanup(easy); });
  HeaderList headers;
  VYX_RETURN_IF_ERROR(BuildHeaderList(req, where, &headers));

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.options = &opt;
  t.ctx = &ctx;
  t.on_headers = on_headers;
  t.on_data = on_data;
  t.body = body;
  t.upload = upload;
  SetRequestOptions(easy, opt, pool, req, headers.list, &t, errbuf);

  CURLM* multi = pool.Acquire();
  if (multi == nullptr && OutOfDescriptors(errno)) {
    return Err(Exhausted(where, "cannot create a curl multi handle", errno, CURLE_FAILED_INIT));
  }
  if (multi == nullptr) {
    return Err(
        TransportFailure(where, "cannot create a curl multi handle", CURLE_FAILED_INIT, false));
  }
  auto waker = std::make_shared<Waker>(multi);
  ScopeExit multi_cleanup([&] {
    waker->Detach();
    Lib().multi_remove_handle(multi, easy);  // an unfinished transfer's connection is closed here
    pool.Release(multi);
  });
  Lib().multi_add_handle(multi, easy);
  Context::Registration wake_on_done = ctx.OnDone([waker] { waker->Wake(); });

  VYX_ASSIGN_OR_RETURN(CURLcode code, RunTransfer(opt, ctx, req, multi, easy, t, where));
  return Outcome(opt, ctx, easy, code, errbuf, t, body, where);
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  std::string body;
  return Perform(options_, *pool_, ctx, request, nullptr, nullptr, &body);
}

Result<Response> Client::DoCapped(const Context& ctx, const Request& request, size_t cap,
                                  const HeadersFn& on_headers) const {
  Response got;
  auto res = Stream(
      ctx, request,
      [&](int status, const Headers& headers) {
        got.status = status;
        got.headers = headers;
        return !on_headers || on_headers(status, headers);
      },
      [&](std::string_view chunk) {
        size_t room = cap - got.body.size();
        got.body.append(chunk.substr(0, room));
        got.cut = chunk.size() > room;
        return !got.cut;
      });
  if (!res) return Err(res.error());
  return got;
}

namespace {

// Every chunk of a plain streamed body is progress.
Client::FlowFn AllProgress(const Client::DataFn& on_data) {
  return [&on_data](std::string_view chunk) {
    return !on_data || on_data(chunk) ? Client::Flow::kProgress : Client::Flow::kStop;
  };
}

}  // namespace

Result<Response> Client::Stream(const Context& ctx, const Request& request,
                                const HeadersFn& on_headers, const DataFn& on_data) const {
  const FlowFn flow = AllProgress(on_data);
  return Perform(options_, *pool_, ctx, request, &on_headers, &flow, nullptr);
}

Result<Response> Client::StreamFlow(const Context& ctx, const Request& request, const HeadersFn& on_headers,
                                    const FlowFn& on_data) const {
  return Perform(options_, *pool_, ctx, request, &on_headers, &on_data, nullptr);
}

Result<Response> Client::StreamUpload(const Context& ctx, const Request& request, const BodySource& body,
                                      const HeadersFn& on_headers, const DataFn& on_data) const {
  const FlowFn flow = AllProgress(on_data);
  return Perform(options_, *pool_, ctx, request, &on_headers, &flow, nullptr, &body);
}

}  // namespace base::http

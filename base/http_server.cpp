// The HTTP server over Boost.Beast and Asio; see http_server.h. Boost stays inside this file.
//
// Shape: a small pool of network threads runs every socket operation, each connection on a strand
// of its own. The connection parses requests with Beast's parser fed by its own reads, so that the
// router sees the head before the body is read and every phase has its own deadline. A parsed
// request runs on a thread of its own, which writes the answer through the connection (each write
// waits until the bytes are with the kernel; on a plain connection that thread sends them itself
// while the socket takes them). While it runs, the connection keeps reading: that read sees a
// client that leaves and ends the request's context.
#include "base/http_server.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <future>
#include <limits>
#include <optional>
#include <regex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/mutex.h"

namespace base::http {

Headers ParseQuery(std::string_view query) {
  Headers out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    out.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 1024;
constexpr int kNetworkThreads = 2;
constexpr size_t kHeaderLimit = size_t(64) << 10;
constexpr size_t kReadChunk = size_t(64) << 10;
// While a handler runs, bytes that arrive (a pipelined request) are kept up to this much; past it
// the connection stops reading and so stops noticing a client that leaves.
constexpr size_t kPendingLimit = size_t(64) << 10;
// Bodies of requests answered without reading them that are still read and dropped.
constexpr uint64_t kDiscardLimit = uint64_t(256) << 10;
constexpr auto kLinger = std::chrono::milliseconds(500);

// The fields of a request head as they came (the request line skipped), each value without the
// blanks before it but with any after it; a folded line joins the field above it.
Headers RawFields(std::string_view head) {
  Headers fields;
  bool first = true;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!fields.empty()) fields.back().second.append(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

// A request body that keeps at most `limit` bytes and notes whether more came.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t limit = 0;
    bool cut = false;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      size_t used = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = body_.limit - std::min(body_.limit, body_.data.size());
        size_t take = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), take);
        if (take < b.size()) body_.cut = true;
        used += b.size();
      }
      return used;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<CappedBody>;
using TlsStream = ssl::stream<tcp::socket>;

tcp::socket& Socket(tcp::socket& s) { return s; }
tcp::socket& Socket(TlsStream& s) { return s.next_layer(); }

// Header lines of an answer: CR and LF would let a value start a header of its own.
std::string HeaderText(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

std::string PlainAnswer(int status, std::string_view body) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, std::string_view(reason.data(), reason.size()), body.size(), body);
}

// The body of a streamed request between the connection's strand (Push, Finish, Fail) and the
// request's thread (Next). When more than kHigh bytes wait, the strand stops reading; `resume`
// (posted to the strand) starts it again once Next has taken the pending bytes below kLow.
class BodyPipe : public BodyReader {
 public:
  static constexpr size_t kHigh = size_t(1) << 20;
  static constexpr size_t kLow = size_t(256) << 10;

  BodyPipe(int64_t length, std::function<void()> resume, Context ctx)
      : length_(length), resume_(std::move(resume)), ctx_(std::move(ctx)) {}

  Result<std::string> Next() override {
    std::function<void()> resume;
    std::string out;
    {
      MutexLock lock(mu_);
      auto ready = [&]() VYX_REQUIRES(mu_) { return !pieces_.empty() || done_ || failed_; };
      while (!ready()) {
        if (ctx_.IsDone()) return Errf("read request body: {}", ctx_.Err()->Message());
        cv_.WaitFor(mu_, std::chrono::milliseconds(100), ready);
      }
      if (pieces_.empty()) {
        if (failed_) return Errf("read request body: {}", error_);
        return std::string();
      }
      out = std::move(pieces_.front());
      pieces_.pop_front();
      pending_ -= out.size();
      if (paused_ && pending_ <= kLow) {
        paused_ = false;
        resume = resume_;
      }
    }
    if (resume) resume();
    return out;
  }
  int64_t Length() const override { return length_; }

  // Strand.
  void Push(std::string piece) {
    MutexLock lock(mu_);
    if (piece.empty()) return;
    pending_ += piece.size();
    pieces_.push_back(std::move(piece));
    cv_.NotifyAll();
  }
  // Strand: true when the reader should stop reading until `resume` runs.
  bool Full() {
    MutexLock lock(mu_);
    if (pending_ > kHigh) paused_ = true;
    return paused_;
  }
  void Finish() {
    MutexLock lock(mu_);
    done_ = true;
    cv_.NotifyAll();
  }
  void Fail(std::string error) {
    MutexLock lock(mu_);
    if (done_ || failed_) return;
    failed_ = true;
    error_ = std::move(error);
    cv_.NotifyAll();
  }
  bool Complete() {
    MutexLock lock(mu_);
    return done_;
  }

 private:
  const int64_t length_;
  const std::function<void()> resume_;
  const Context ctx_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::string> pieces_ VYX_GUARDED_BY(mu_);
  size_t pending_ VYX_GUARDED_BY(mu_) = 0;
  bool paused_ VYX_GUARDED_BY(mu_) = false;  // the strand waits for `resume`
  bool done_ VYX_GUARDED_BY(mu_) = false;
  bool failed_ VYX_GUARDED_BY(mu_) = false;
  std::string error_ VYX_GUARDED_BY(mu_);
};

class Connection;

// What the server, its connections and its requests share.
struct ServerState {
  explicit ServerState(ServerOptions o) : options(std::move(o)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ctx = ctx;
    stop = cancel;
  }

  struct RegisteredRoute {
    std::string method;
    std::regex pattern;
    Handler handler;
    bool is_public;
  };

  Route Decide(const ServerRequest& head) const;

  // Constant after Start().
  ServerOptions options;
  std::vector<RegisteredRoute> routes;
  Context stop_ctx = Context::Background();
  CancelFunc stop;
  net::io_context io{kNetworkThreads};
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  // Keeps the network threads running until Stop() has handed them its last work: an io_context
  // that runs out of work stops, and handlers posted to it later would never run.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> running;
  std::atomic<bool> stopping{false};
  std::atomic<bool> started{false};

  // Open connections and requests in progress.
  Mutex mu;
  CondVar cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections VYX_GUARDED_BY(mu);
  int active VYX_GUARDED_BY(mu) = 0;
};

// One accepted connection. Everything but Write() and Finish() runs on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerState> impl, tcp::socket socket)
      : impl_(std::move(impl)), timer_(socket.get_executor()) {
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (!ec) {
      auto addr = remote.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      remote_addr_ = addr.to_string();
      remote_port_ = remote.port();
    }
    if (impl_->tls) {
      tls_.emplace(std::move(socket), *impl_->tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  ~Connection() {
    MutexLock lock(impl_->mu);
    impl_->connections.erase(this);
  }

  // Any thread, once: starts serving on the connection's strand.
  void Begin() {
    net::post(Executor(), [self = shared_from_this()] { self->Start(); });
  }

 private:
  // kStreaming: a handler runs while its body is still being read (a streamed body).
  enum class Phase { kHandshake, kIdle, kHeader, kBody, kStreaming, kHandling, kClosing, kClosed };

  void Start() {
    accepted_ = Clock::now();
    Arm(accepted_ + impl_->options.header_timeout);
    if (!tls_) {
      phase_ = Phase::kIdle;
      Read();
      return;
    }
    phase_ = Phase::kHandshake;
    tls_->async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec || self->phase_ == Phase::kClosed) return self->Close();
      self->phase_ = Phase::kIdle;
      self->Read();
    });
  }


 public:
  // Any thread: closes the connection when it waits for a request.
  void CloseIfIdle() {
    net::post(Executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::kHandshake ||
          (self->phase_ == Phase::kIdle && self->in_.size() == 0)) {
        self->Close();
      }
    });
  }

  // Any thread: closes the connection unless a request runs on it.
  void CloseUnlessActive() {
    net::post(Executor(), [self = shared_from_this()] {
      if (self->phase_ != Phase::kHandling && self->phase_ != Phase::kStreaming) self->Close();
    });
  }

  // Request thread: writes the buffers whole; false once the connection is broken.
  bool Write(std::vector<net::const_buffer> buffers) {
    if (broken_) return false;
    if (plain_ && SendNow(buffers)) return !broken_;
    std::promise<error_code> done;
    auto result = done.get_future();
    net::post(Executor(), [self = shared_from_this(), &buffers, &done] {
      if (self->phase_ == Phase::kClosed) return done.set_value(net::error::broken_pipe);
      auto on_written = [&done](error_code ec, size_t) { done.set_value(ec); };
      if (self->tls_) {
        net::async_write(*self->tls_, buffers, on_written);
      } else {
        net::async_write(*self->plain_, buffers, on_written);
      }
    });
    if (result.get()) broken_ = true;
    return !broken_;
  }

  // Request thread, plain connections: hands the bytes to the kernel from this thread, which
  // spares two thread switches per write (a stream of small events is bound by them). The socket
  // is only ever sent on here, so the strand's reading goes on undisturbed; the lock keeps Close()
  // from closing the descriptor under a send. True when all is written or the connection broke;
  // false leaves what the kernel did not take (a full send buffer) in buffers for the strand.
  bool SendNow(std::vector<net::const_buffer>& buffers) {
    std::vector<iovec> iov;
    MutexLock lock(send_mu_);
    if (send_closed_) {
      broken_ = true;
      return true;
    }
    int fd = plain_->native_handle();
    size_t first = 0;
    while (first < buffers.size()) {
      iov.clear();
      for (size_t i = first; i < buffers.size(); ++i) {
        iov.push_back(iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()});
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = iov.size();
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) {
        broken_ = true;
        return true;
      }
      for (size_t sent = static_cast<size_t>(n); first < buffers.size() && sent > 0;) {
        size_t take = std::min(sent, buffers[first].size());
        buffers[first] += take;
        sent -= take;
        if (buffers[first].size() == 0) ++first;
      }
      while (first < buffers.size() && buffers[first].size() == 0) ++first;
    }
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(first));
    return buffers.empty();
  }

  // Request thread: the answer is complete; the connection reads the next request or closes.
  void Finish(bool keep_alive) {
    net::post(Executor(), [self = shared_from_this(), keep_alive] {
      self->EndRequest();
      if (self->closed_) return;
      if (self->phase_ == Phase::kStreaming) {
        // Answered before the body's end: the rest is not read, so the connection cannot go on.
        self->pipe_->Fail("the answer came first");
        self->pipe_.reset();
        if (self->peer_gone_ || self->broken_) return self->Close();
        return self->LingerClose();
      }
      if (self->peer_gone_ || self->broken_) return self->Close();
      if (!keep_alive || self->impl_->stopping) return self->LingerClose();
      self->parser_.reset();
      self->phase_ = Phase::kIdle;
      if (self->in_.size() > 0) return self->BeginHeader(Clock::now());
      self->Arm(Clock::now() + self->impl_->options.idle_timeout);
      self->Read();
    });
  }

 private:
  net::any_io_executor Executor() { return timer_.get_executor(); }

  template <class Fn>
  void WithStream(Fn&& fn) {
    if (tls_) {
      fn(*tls_);
    } else {
      fn(*plain_);
    }
  }

  // The deadline of the phase; passing it closes the connection.
  void Arm(Clock::time_point deadline) {
    uint64_t generation = ++timer_generation_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || generation != self->timer_generation_) return;
      if (self->phase_ != Phase::kHandling) self->Close();
    });
  }

  void Disarm() {
    ++timer_generation_;
    timer_.cancel();
  }

  void Read() {
    if (reading_ || phase_ == Phase::kClosed) return;
    reading_ = true;
    auto on_read = [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); };
    WithStream([&](auto& s) { s.async_read_some(net::buffer(read_buf_), on_read); });
  }

  void OnRead(error_code ec, size_t n) {
    reading_ = false;
    if (ec) {
      peer_gone_ = true;
      if (phase_ == Phase::kBody) return BodyFailed("the connection ended before the body's end");
      if (phase_ == Phase::kHandling || phase_ == Phase::kStreaming) {
        if (pipe_) pipe_->Fail("client disconnected");
        if (cancel_request_) cancel_request_();
        return;  // the request thread finishes, then Finish() closes
      }
      return Close();
    }
    // Bytes land in read_buf_ first: in_ may be parsed and consumed while a read is pending.
    in_.commit(net::buffer_copy(in_.prepare(n), net::buffer(read_buf_.data(), n)));
    switch (phase_) {
      case Phase::kIdle:
        return BeginHeader(request_count_ == 0 ? accepted_ : Clock::now());
      case Phase::kHeader:
      case Phase::kBody:
        return Parse();
      case Phase::kStreaming:
        return StreamBody();
      case Phase::kHandling:
        if (in_.size() < kPendingLimit) Read();
        return;
      case Phase::kClosing:
        in_.consume(in_.size());
        return Read();
      default:
        return;
    }
  }

  void BeginHeader(Clock::time_point start) {
    phase_ = Phase::kHeader;
    started_ = start;
    discard_ = false;
    parser_.emplace();
    raw_head_.clear();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // the route's limit applies, by cutting
    Arm(start + impl_->options.header_timeout);
    Parse();
  }

  void Parse() {
    for (;;) {
      if (phase_ == Phase::kBody) {
        bool cut = parser_->get().body().cut && !discard_;
        if (continue_writing_) return;  // its completion parses on
        if (parser_->is_done() || cut) return Dispatch(cut);
      }
      if (in_.size() == 0) return Read();
      error_code ec;
      size_t used = parser_->put(in_.data(), ec);
      if (phase_ == Phase::kHeader) raw_head_.append(static_cast<const char*>(in_.data().data()), used);
      in_.consume(used);
      if (ec == bhttp::error::need_more) return Read();
      if (ec && phase_ == Phase::kBody) return BodyFailed("malformed body: " + ec.message());
      if (ec) {
        return Refuse(ec == bhttp::error::header_limit ? 431 : 400,
                      ec == bhttp::error::header_limit ? "header too large" : "bad request");
      }
      if (phase_ == Phase::kHeader && parser_->is_header_done()) {
        if (!OnHeader()) return;
      }
    }
  }

  // The head is in: asks the router. False when the request goes to its handler without a body.
  bool OnHeader() {
    const auto& msg = parser_->get();
    head_ = ServerRequest{};
    head_.method = std::string(msg.method_string());
    head_.target = std::string(msg.target());
    std::string_view raw_path = head_.RawPath();
    head_.path = PercentDecode(raw_path);
    if (raw_path.size() < head_.target.size()) {
      head_.query = ParseQuery(std::string_view(head_.target).substr(raw_path.size() + 1));
    }
    for (const auto& field : msg) {
      head_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    head_.raw_headers = RawFields(raw_head_);
    head_.remote_addr = remote_addr_;
    head_.remote_port = remote_port_;
    route_ = impl_->Decide(head_);
    bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    bool expects_continue = bhttp::token_list(msg[bhttp::field::expect]).exists("100-continue");
    if (has_body && route_.body_limit == 0 && !route_.stream_body) {
      // A small body nobody wants is read and dropped, which keeps the connection; a larger one
      // (or one the client holds back) is left unread and the connection closes after the answer.
      auto length = parser_->content_length();
      if (expects_continue || !length || *length > kDiscardLimit) {
        close_after_ = true;
        has_body = false;
      } else {
        discard_ = true;
      }
    }
    if (!has_body) {
      Dispatch(false);
      return false;
    }
    if (route_.stream_body) {
      BeginStream(expects_continue);
      return false;
    }
    parser_->get().body().limit = route_.body_limit;
    phase_ = Phase::kBody;
    Arm(started_ + impl_->options.request_timeout);
    if (expects_continue) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      continue_writing_ = true;
      auto written = [self = shared_from_this()](error_code, size_t) {
        self->continue_writing_ = false;
        if (self->phase_ == Phase::kBody) self->Parse();
      };
      WithStream([&](auto& s) { net::async_write(s, net::buffer(kContinue), written); });
    }
    return true;
  }

  // Hands the request to a thread of its own; reading goes on to notice a client that leaves.
  void Dispatch(bool cut);

  // The body could not be read: the request goes to the body-error answer instead of its
  // handler (so it is answered and logged like any other), and the connection closes after it.
  void BodyFailed(const std::string& why) {
    close_after_ = true;
    parser_->get().body().data.clear();
    route_.handler = [hook = impl_->options.body_error, error = "read body: " + why](const ServerRequest& req,
                                                                                    ServerResponse& res) {
      if (hook) return hook(req, error, res);
      res.status = 400;
      res.body = error + "\n";
    };
    Dispatch(false);
  }

  // A streamed body: the handler starts now (after "100 Continue" when asked for), and the body
  // is fed to its reader as it arrives, within the request's read time.
  void BeginStream(bool expects_continue) {
    auto length = parser_->content_length();
    auto resume = [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        net::post(self->Executor(), [self] {
          if (self->phase_ == Phase::kStreaming) self->StreamBody();
        });
      }
    };
    parser_->get().body().limit = std::numeric_limits<size_t>::max();
    auto start = [self = shared_from_this(), length, resume] {
      Context ctx = self->impl_->options.end_streams_on_stop ? self->impl_->stop_ctx : Context::Background();
      self->pipe_ = std::make_shared<BodyPipe>(length ? static_cast<int64_t>(*length) : -1, resume, ctx);
      self->Dispatch(false);
      self->phase_ = Phase::kStreaming;
      self->Arm(self->started_ + self->impl_->options.request_timeout);
      self->StreamBody();
    };
    if (!expects_continue) return start();
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    phase_ = Phase::kBody;
    continue_writing_ = true;
    WithStream([&](auto& s) {
      net::async_write(s, net::buffer(kContinue), [self = shared_from_this(), start](error_code ec, size_t) {
        self->continue_writing_ = false;
        if (ec || self->phase_ == Phase::kClosed) return self->Close();
        start();
      });
    });
  }

  // Parses what has arrived of a streamed body into its pipe; reads more unless the pipe is full.
  void StreamBody() {
    for (;;) {
      if (parser_->is_done()) {
        pipe_->Finish();
        pipe_.reset();
        phase_ = Phase::kHandling;
        Disarm();
        if (in_.size() < kPendingLimit) Read();
        return;
      }
      if (pipe_->Full()) return;  // the reader's resume parses on
      if (in_.size() == 0) return Read();
      error_code ec;
      size_t used = parser_->put(in_.data(), ec);
      in_.consume(used);
      auto& data = parser_->get().body().data;
      if (!data.empty()) {
        pipe_->Push(std::move(data));
        data.clear();
      }
      if (ec == bhttp::error::need_more) {
        if (!pipe_->Full()) Read();
        return;
      }
      if (ec) {
        pipe_->Fail("malformed body: " + ec.message());
        pipe_.reset();
        close_after_ = true;
        phase_ = Phase::kHandling;
        Disarm();
        return;
      }
    }
  }

  void EndRequest() {
    cancel_request_ = nullptr;
    {
      MutexLock lock(impl_->mu);
      --impl_->active;
    }
    impl_->cv.NotifyAll();
  }

  // Answers a request that never reaches a handler, then closes.
  void Refuse(int status, std::string_view text) {
    phase_ = Phase::kClosing;  // reads from now on are dropped
    Disarm();
    auto answer = std::make_shared<std::string>(PlainAnswer(status, text));
    auto on_written = [self = shared_from_this(), answer](error_code ec, size_t) {
      if (ec) return self->Close();
      self->LingerClose();
    };
    WithStream([&](auto& s) { net::async_write(s, net::buffer(*answer), on_written); });
  }

  // Ends the sending side, then drops what the client still sends until it closes (or a short
  // while passes): closing with unread bytes would reset the connection, and the client could lose
  // the answer.
  void LingerClose() {
    if (closed_) return;
    phase_ = Phase::kClosing;
    error_code ignored;
    (tls_ ? Socket(*tls_) : Socket(*plain_)).shutdown(tcp::socket::shutdown_send, ignored);
    Arm(Clock::now() + kLinger);
    in_.consume(in_.size());
    Read();
  }

  void Close() {
    if (closed_) return;
    phase_ = Phase::kClosed;
    closed_ = true;
    if (pipe_) {
      pipe_->Fail("connection closed before the body's end");
      pipe_.reset();
    }
    Disarm();
    error_code ignored;
    tcp::socket& socket = tls_ ? Socket(*tls_) : Socket(*plain_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    MutexLock lock(send_mu_);
    send_closed_ = true;
    socket.close(ignored);
  }

  std::shared_ptr<ServerState> impl_;
  net::steady_timer timer_;  // carries the strand
  std::optional<tcp::socket> plain_;
  std::optional<TlsStream> tls_;
  std::string remote_addr_;
  int remote_port_ = 0;
  Clock::time_point accepted_;

  // Strand only.
  Phase phase_ = Phase::kHandshake;
  bool closed_ = false;
  bool reading_ = false;
  bool peer_gone_ = false;
  bool close_after_ = false;
  bool discard_ = false;           // the body is read and dropped
  bool continue_writing_ = false;  // "100 Continue" is on its way
  uint64_t timer_generation_ = 0;
  int request_count_ = 0;
  beast::flat_buffer in_;  // received, not yet parsed
  std::string raw_head_;   // the bytes of the head being parsed, as they came
  std::array<char, kReadChunk> read_buf_;
  std::optional<Parser> parser_;
  std::shared_ptr<BodyPipe> pipe_;  // while a streamed body is read
  ServerRequest head_;
  Route route_;
  CancelFunc cancel_request_;
  Clock::time_point started_;  // of the current request

  std::atomic<bool> broken_{false};  // a write failed
  // Held by SendNow() while it sends on the descriptor and by Close() while it closes it.
  Mutex send_mu_;
  bool send_closed_ VYX_GUARDED_BY(send_mu_) = false;
};

// What a request's thread needs.
struct RequestJob {
  std::shared_ptr<ServerState> impl;
  std::shared_ptr<Connection> conn;
  ServerRequest request;
  Handler handler;
  bool keep_alive = true;
  bool http11 = true;
  Clock::time_point started;  // the request's first byte
  net::executor_work_guard<net::io_context::executor_type> work;
};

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

// Runs on the request's thread: the handler, the answer, the access hook.
void RunRequest(RequestJob& job) {
  const ServerRequest& req = job.request;
  ServerResponse res;
  try {
    job.handler(req, res);
  } catch (const std::exception&) {
    res = ServerResponse{};
    res.status = 500;
    res.body = "internal server error";
  }
  Connection& conn = *job.conn;
  bool keep_alive = job.keep_alive && !job.impl->stopping;
  bool head_only = req.method == "HEAD";
  if (!res.event_stream) {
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
    // (no chunks) ends the stream with the connection.
    const bool sized = res.stream_length.has_value();
    bool chunked = job.http11 && !sized;
    keep_alive = keep_alive && (chunked || sized);
    std::string head = AnswerHead(res.status, res.headers, "text/event-stream", keep_alive);
    // An event stream (no type of its own) is never cached; other streams keep their own headers.
    if (!HasHeader(res.headers, "Content-Type") && !HasHeader(res.headers, "Cache-Control")) {
      head.append("Cache-Control: no-cache\r\n");
    }
    if (chunked) head.append("Transfer-Encoding: chunked\r\n");
    if (sized) head.append(fmt::format("Content-Length: {}\r\n", *res.stream_length));
    head.append("\r\n");
    bool ok = conn.Write({net::buffer(head)});
    uint64_t room = res.stream_length.value_or(0);
    EventStream events(
        [&conn, chunked, sized, &room](std::string_view bytes) {
          if (bytes.empty()) return true;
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
      } catch (const std::exception&) {
        // The status is gone already; ending the stream is all that is left.
      }
    }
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

void Connection::Dispatch(bool cut) {
  phase_ = Phase::kHandling;
  ++request_count_;
  Disarm();
  if (cut) close_after_ = true;
  auto [ctx, cancel] = WithCancel(impl_->options.end_streams_on_stop ? impl_->stop_ctx
                                                                     : Context::Background());
  cancel_request_ = cancel;
  auto job = std::make_unique<RequestJob>(RequestJob{
      impl_, shared_from_this(), std::move(head_), std::move(route_.handler),
      parser_->get().keep_alive() && !close_after_, parser_->get().version() >= 11, started_,
      net::make_work_guard(impl_->io)});
  job->request.body = std::move(parser_->get().body().data);
  job->request.body_reader = pipe_;
  job->request.matches = std::move(route_.matches);
  job->request.ctx = ctx;
  if (!job->handler) {
    job->handler = [](const ServerRequest&, ServerResponse& res) {
      res.status = 404;
      res.body = "404 page not found\n";
    };
  }
  {
    MutexLock lock(impl_->mu);
    ++impl_->active;
  }
  try {
    std::thread([job = std::move(job)]() mutable {
      RunRequest(*job);
      job.reset();  // may drop the last reference to the server's internals, off the network threads
    }).detach();
  } catch (const std::system_error&) {
    EndRequest();
    return Refuse(503, "no thread for the request");
  }
  if (in_.size() < kPendingLimit) Read();
}

void Accept(const std::shared_ptr<ServerState>& impl) {
  impl->acceptor->async_accept(
      net::make_strand(impl->io), [impl](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !impl->acceptor->is_open()) return;
        if (ec) {
          // Out of descriptors and the like: try again shortly instead of spinning.
          auto timer = std::make_shared<net::steady_timer>(impl->acceptor->get_executor());
          timer->expires_after(std::chrono::milliseconds(50));
          timer->async_wait([impl, timer](error_code) { Accept(impl); });
          return;
        }
        if (impl->stopping) {
          error_code ignored;
          socket.close(ignored);
          return Accept(impl);
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Connection>(impl, std::move(socket));
        {
          MutexLock lock(impl->mu);
          impl->connections.emplace(conn.get(), conn);
        }
        conn->Begin();
        Accept(impl);
      });
}

}  // namespace

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

Route ServerState::Decide(const ServerRequest& head) const {
  if (options.router) return options.router(head);
  std::string allowed;
  for (const auto& r : routes) {
    std::smatch m;
    if (!std::regex_match(head.path, m, r.pattern)) continue;
    if (r.method != head.method) {
      if (allowed.find(r.method) == std::string::npos) {
        allowed.append(allowed.empty() ? "" : ", ").append(r.method);
      }
      continue;
    }
    if (!r.is_public && !options.bearer_token.empty() &&
        !Server::BearerMatches(head.RawHeader("Authorization"), options.bearer_token)) {
      return Route{[](const ServerRequest&, ServerResponse& res) {
                     res.headers.emplace_back("WWW-Authenticate", "Bearer");
                     res.SetJson(R"({"error":{"message":"unauthorized"}})", 401);
                   },
                   0, {}};
    }
    Route route;
    for (const auto& g : m) route.matches.push_back(g.str());
    size_t max = options.max_body_bytes;
    route.body_limit = max + 1;  // one byte more tells a body that is too large
    route.handler = [handler = r.handler, max](const ServerRequest& req, ServerResponse& res) {
      if (req.body.size() > max) {
        res.status = 413;
        res.body = "request body too large\n";
        return;
      }
      handler(req, res);
    };
    return route;
  }
  if (!allowed.empty()) {
    return Route{[allowed](const ServerRequest&, ServerResponse& res) {
                   res.status = 405;
                   res.headers.emplace_back("Allow", allowed);
                   res.body = "405 method not allowed\n";
                 },
                 0, {}};
  }
  return Route{};
}

std::string PercentDecode(std::string_view text, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<HostPort> SplitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Errf("address {}: missing ']' in address", addr);
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Errf("address {}: missing port in address", addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Errf("address {}: missing port in address", addr);
    host = addr.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) {
      return Errf("address {}: too many colons in address", addr);
    }
    port = addr.substr(colon + 1);
  }
  bool digits = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string_view::npos;
  int number = digits ? std::stoi(std::string(port)) : -1;
  if (number < 0 || number > 65535) return Errf("address {}: invalid port", addr);
  return HostPort{std::string(host), number};
}

std::string ServerRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

std::string_view ServerRequest::RawPath() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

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

bool Server::BearerMatches(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (header.substr(0, kScheme.size()) != kScheme) return false;
  return SecretMatches(header.substr(kScheme.size()), token);
}

bool Server::SecretMatches(std::string_view value, std::string_view secret) {
  if (secret.empty() || value.size() != secret.size()) return false;
  return CRYPTO_memcmp(value.data(), secret.data(), secret.size()) == 0;
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

void Server::Handle(std::string_view method, const std::string& pattern, Handler handler,
                    bool is_public) {
  impl_->routes.push_back(
      ServerState::RegisteredRoute{std::string(method), std::regex(pattern), std::move(handler), is_public});
}

Result<int> Server::Start(const std::string& host, int port) {
  ServerState& impl = *impl_;
  std::string where = host.find(':') != std::string::npos
                          ? fmt::format("[{}]:{}", host, port)
                          : fmt::format("{}:{}", host, port);
  if (impl.started || impl.stopping) {
    return Errf("listen {}: server already started", where);
  }
  if (port < 0 || port > 65535) return Errf("listen {}: invalid port", where);
  const auto& o = impl.options;
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
    ssl::context tls(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    error_code ec;
    tls.use_certificate_chain_file(o.tls_cert_file, ec);
    if (ec) return Errf("TLS certificate {}: {}", o.tls_cert_file, ec.message());
    tls.use_private_key_file(o.tls_key_file, ssl::context::pem, ec);
    if (ec) return Errf("TLS key {}: {}", o.tls_key_file, ec.message());
    impl.tls.emplace(std::move(tls));
  }

  error_code ec;
  tcp::endpoint endpoint;
  bool any = host.empty();
  if (any) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl.io);
      auto found = resolver.resolve(host, std::to_string(port), ec);
      if (ec || found.empty()) {
        return Errf("listen {}: lookup {}: {}", where, host,
                    ec ? ec.message() : "no address");
      }
      endpoint = found.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(addr, static_cast<unsigned short>(port));
    }
  }
  tcp::acceptor acceptor(net::make_strand(impl.io));
  auto open = [&](const tcp::endpoint& ep) -> Status {
    error_code e;
    if (acceptor.open(ep.protocol(), e)) return Errf("listen {}: socket: {}", where, e.message());
    acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (ep.protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(!any), e);
    if (acceptor.bind(ep, e)) return Errf("listen {}: bind: {}", where, e.message());
    if (acceptor.listen(kListenBacklog, e)) {
      return Errf("listen {}: listen: {}", where, e.message());
    }
    return {};
  };
  Status opened = open(endpoint);
  if (!opened && any) {
    // No IPv6 on this machine: every IPv4 interface then.
    error_code ignored;
    acceptor.close(ignored);
    opened = open(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
  }
  if (!opened) return tl::unexpected(opened.error());
  port_ = acceptor.local_endpoint().port();
  impl.acceptor.emplace(std::move(acceptor));
  impl.started = true;
  impl.running.emplace(impl.io.get_executor());
  Accept(impl_);
  for (int i = 0; i < kNetworkThreads; ++i) {
    impl.threads.emplace_back([keep = impl_] { keep->io.run(); });
  }
  return port_;
}

void Server::Stop() {
  ServerState& impl = *impl_;
  if (impl.stopping.exchange(true)) return;
  if (impl.options.end_streams_on_stop) impl.stop();
  if (!impl.started) return;
  net::post(impl.acceptor->get_executor(), [keep = impl_] {
    error_code ignored;
    keep->acceptor->close(ignored);
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    MutexLock lock(impl.mu);
    for (auto& [ptr, weak] : impl.connections) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  for (auto& conn : open) conn->CloseIfIdle();
  bool drained;
  {
    MutexLock lock(impl.mu);
    drained = impl.cv.WaitFor(impl.mu, impl.options.drain_timeout,
                              [&]() VYX_REQUIRES(impl.mu) { return impl.active == 0; });
  }
  if (!drained) {
    // Requests go on; the network threads end with the last of them.
    impl.running.reset();
    for (auto& t : impl.threads) t.detach();
    return;
  }
  // Nothing runs: connections still reading a request are closed too, and the threads end.
  for (auto& conn : open) conn->CloseUnlessActive();
  open.clear();
  impl.running.reset();
  for (auto& t : impl.threads) t.join();
}

}  // namespace base::http

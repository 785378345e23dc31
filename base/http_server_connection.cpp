// One connection of the HTTP server: see http_server_internal.h.
#include "base/http_server_internal.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace base::http::server_internal {
namespace {

// Given to the parser for each request. A head that grows past 65536 bytes ends in Refuse() with
// status 431.
constexpr size_t kHeaderLimit = size_t(64) << 10;
// While a handler runs, bytes that arrive (a pipelined request) are kept up to this much; past it
// the connection stops reading and so stops noticing a client that leaves.
constexpr size_t kPendingLimit = size_t(64) << 10;
// Bodies of requests answered without reading them that are still read and dropped.
constexpr uint64_t kDiscardLimit = uint64_t(256) << 10;
// How long LingerClose() goes on reading and dropping input once the sending side is shut. Closing
// with unread input could reset the connection and cost the client the end of its answer.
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
    // One CR goes with the LF, so lines ending in a bare LF are taken as well.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    // The fold's leading blank is kept as the separator: "X: a" followed by " b" gives the value
    // "a b". A fold before any field has nothing to join and is dropped.
    if (line.front() == ' ' || line.front() == '\t') {
      if (!fields.empty()) fields.back().second.append(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only leading blanks are stripped: "A:  b " gives "b ", with its last blank.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

// Both overloads give the TCP socket underneath, so that LingerClose() and Close() need no TLS
// case of their own.
tcp::socket& Socket(tcp::socket& s) { return s; }
tcp::socket& Socket(TlsStream& s) { return s.next_layer(); }

// A complete answer for requests refused before a handler runs. It announces the close because
// Refuse() never keeps the connection.
std::string PlainAnswer(int status, std::string_view body) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, std::string_view(reason.data(), reason.size()), body.size(), body);
}

}  // namespace

// The body of a streamed request between the connection's strand (Push, Finish, Fail) and the
// request's thread (Next). When more than kHigh bytes wait, the strand stops reading; `resume`
// (posted to the strand) starts it again once Next has taken the pending bytes below kLow.
class BodyPipe : public BodyReader {
 public:
  // The wide gap to kLow keeps reading from stopping and starting for each piece: it pauses above
  // 1048576 waiting bytes and resumes once 262144 or fewer are left.
  static constexpr size_t kHigh = size_t(1) << 20;
  static constexpr size_t kLow = size_t(256) << 10;

  BodyPipe(int64_t length, std::function<void()> resume, Context ctx)
      : length_(length), resume_(std::move(resume)), ctx_(std::move(ctx)) {}

  // Queued pieces are handed out in order before the end or a failure is reported, so what arrived
  // ahead of a broken body still reaches the handler.
  Result<std::string> Next() override {
    std::function<void()> resume;
    std::string out;
    {
      MutexLock lock(mu_);
      auto ready = [&]() VYX_REQUIRES(mu_) { return !pieces_.empty() || done_ || failed_; };
      while (!ready()) {
        if (ctx_.IsDone()) return Errf("read request body: {}", ctx_.Err()->Message());
        // Waits in slices of 100 ms because the end of ctx_ does not notify cv_; the loop looks at
        // it between slices.
        cv_.WaitFor(mu_, std::chrono::milliseconds(100), ready);
      }
      if (pieces_.empty()) {
        if (failed_) return Errf("read request body: {}", error_);
        // "" stands for the end of the body. Push() drops empty pieces, so a piece can never be
        // mistaken for it.
        return std::string();
      }
      out = std::move(pieces_.front());
      pieces_.pop_front();
      pending_ -= out.size();
      // Clearing paused_ here makes for one resume per pause, however many further pieces are
      // taken.
      if (paused_ && pending_ <= kLow) {
        paused_ = false;
        resume = resume_;
      }
    }
    // Called once mu_ is released, since the strand it wakes takes the same mutex in Full() and
    // Push().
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
    // The check and the request to be resumed are one step under mu_, so no wake-up is lost: more
    // than kHigh bytes are waiting at this moment, and a later Next() has to cross kLow. Until
    // then the answer stays true, even when pending_ is already below kHigh.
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
    // The first ending counts: a body already complete does not turn into a failure when the
    // connection closes later, and the first error text stays.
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
  // The sum of the sizes in pieces_; both change together under mu_.
  size_t pending_ VYX_GUARDED_BY(mu_) = 0;
  bool paused_ VYX_GUARDED_BY(mu_) = false;  // the strand waits for `resume`
  bool done_ VYX_GUARDED_BY(mu_) = false;
  bool failed_ VYX_GUARDED_BY(mu_) = false;
  std::string error_ VYX_GUARDED_BY(mu_);
};

// Reserves n bytes, or nothing at all. Testing n against limit_ first keeps limit_ - n from
// wrapping: with a limit of 100 and 70 used, 30 fits (70 > 70 is false) and 31 does not (70 > 69).
// When another thread changes the count in between, the failed exchange reloads `used` and the
// test runs again.
bool BodyBudget::Take(size_t n) {
  size_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

// The share held so far goes back before the other one is taken over, or the budget would count it
// for good. Without the self-check, a self-assignment would give away its own share.
BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this == &other) return *this;
  Release();
  budget_ = std::move(other.budget_);
  held_ = std::exchange(other.held_, 0);
  return *this;
}

// Raises the share to `total`, taking only the difference from the budget. It never lowers it, and
// a refusal leaves the present share as it was. A hold without a budget agrees to any size.
bool BodyHold::AtLeast(size_t total) {
  if (!budget_ || total <= held_) return true;
  if (!budget_->Take(total - held_)) return false;
  held_ = total;
  return true;
}

void BodyHold::Release() {
  if (budget_ && held_ > 0) budget_->Give(held_);
  // With the count at zero, a second Release() gives nothing back twice.
  held_ = 0;
}

// Makes sure `data` can hold `want` bytes in all, first in the budget and then in memory. With 64
// KiB held, a cap of 1 MiB and 65 KiB wanted, it asks for max(65, min(1024, 128)) = 128 KiB. When
// either is refused, the body is marked over_budget, which ParseSome() turns into a 503.
bool CappedBody::value_type::Room(size_t want) {
  const size_t cap = std::min(limit, announced);
  // The share doubles with what arrived, so that the budget is asked seldom.
  bool held = want <= hold.Held() || hold.AtLeast(std::max(want, std::min(cap, 2 * hold.Held())));
  if (held && want <= data.capacity()) return true;
  if (held) {
    try {
      // A body of known length gets its full buffer only once more than kWholeBufferAfter bytes
      // are wanted, so an announcement alone reserves nothing large. Before that, and for a body
      // of unknown length, the capacity doubles.
      const bool whole = announced != std::numeric_limits<size_t>::max() && want > kWholeBufferAfter;
      data.reserve(whole ? std::max(want, cap) : std::max(want, std::min(cap, 2 * data.capacity())));
      return true;
    } catch (const std::bad_alloc&) {
    }
  }
  // Dropped from here on: what was kept goes now, and so does its share.
  over_budget = true;
  // The swap frees the buffer, whereas clear() would keep its capacity.
  std::string().swap(data);
  hold.Release();
  return false;
}

Connection::Connection(std::shared_ptr<ServerState> impl, tcp::socket socket)
    : impl_(std::move(impl)), timer_(socket.get_executor()) {
  // Each end's address as text, an IPv4-mapped one as IPv4.
  auto text = [](net::ip::address addr) {
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    return addr.to_string();
  };
  // The addresses are read before the socket moves into its stream below. The error_code form does
  // not throw when the client has already gone; the fields then stay unset.
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (!ec) {
    remote_addr_ = text(remote.address());
    remote_port_ = remote.port();
  }
  auto local = socket.local_endpoint(ec);
  if (!ec) {
    local_addr_ = text(local.address());
    local_port_ = local.port();
  }
  // Exactly one of tls_ and plain_ is filled, and it stays so for the connection's life; the other
  // methods choose their path by it.
  if (impl_->tls) {
    tls_.emplace(std::move(socket), *impl_->tls);
  } else {
    plain_.emplace(std::move(socket));
  }
}

// The table is keyed by the raw pointer, so the entry has to go before the object does. The last
// reference may be dropped on a request thread, hence the mutex.
Connection::~Connection() {
  MutexLock lock(impl_->mu);
  impl_->connections.erase(this);
}

// Separate from the constructor because shared_from_this() needs an owning shared_ptr. Posting
// puts all further work on the connection's executor.
void Connection::Begin() {
  net::post(Executor(), [self = shared_from_this()] { self->Start(); });
}

void Connection::Start() {
  accepted_ = Clock::now();
  // One deadline covers the TLS handshake and the first request's head: OnRead() passes accepted_
  // on as that request's start.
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

// A connection in kIdle that already holds bytes has a request coming in and is spared.
void Connection::CloseIfIdle() {
  net::post(Executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::kHandshake ||
        (self->phase_ == Phase::kIdle && self->in_.size() == 0)) {
      self->Close();
    }
  });
}

// Harder than CloseIfIdle(): heads and bodies still being read and lingering closes end too, and
// only requests handed to a thread go on.
void Connection::CloseUnlessActive() {
  net::post(Executor(), [self = shared_from_this()] {
    if (self->phase_ != Phase::kHandling && self->phase_ != Phase::kStreaming) self->Close();
  });
}

// Called on the request's thread, which it blocks until the bytes are sent or the connection
// fails. The posted work uses `buffers` and `done` on this stack by reference, which holds only
// because result.get() waits for it. Calling it on the connection's own strand would wait forever.
// Once broken_ is set, each later call fails at once.
bool Connection::Write(std::vector<net::const_buffer> buffers) {
  if (broken_) return false;
  // A plain socket is tried directly, which saves the trip through the strand; only what the
  // kernel did not take goes on below. TLS always goes through the strand, because its stream must
  // not be used by two threads at once.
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

// Returns true when nothing is left to do, either because all is sent or because the connection
// broke (broken_ tells which). False leaves the unsent rest in `buffers`. send_mu_ is held
// throughout so that Close() cannot close the descriptor, whose number could then belong to
// another connection.
bool Connection::SendNow(std::vector<net::const_buffer>& buffers) {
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
    // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking under send_mu_.
    // MSG_NOSIGNAL turns a write to a departed client into an error instead of SIGPIPE.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      broken_ = true;
      return true;
    }
    // Takes a partial send off the front: with buffers of 5 and 10 bytes and 8 sent, the first is
    // used up and the second keeps its last 7.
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

void Connection::Finish(bool keep_alive) {
  net::post(Executor(), [self = shared_from_this(), keep_alive] {
    // Comes before the closed_ check, so that a request whose connection has already closed still
    // leaves the count of active ones.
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
    // A parser reads one message only; BeginHeader() makes the next one.
    self->parser_.reset();
    self->phase_ = Phase::kIdle;
    // Bytes of a pipelined request are already here, so it is parsed at once instead of waiting
    // for a read. Its time starts now, not when the bytes arrived.
    if (self->in_.size() > 0) return self->BeginHeader(Clock::now());
    self->Arm(Clock::now() + self->impl_->options.idle_timeout);
    self->Read();
  });
}

// The connection has one timer, and arming it replaces the previous deadline. Cancelling cannot
// recall a completion that is already queued, so each wait carries its generation and does nothing
// once a newer one exists.
void Connection::Arm(Clock::time_point deadline) {
  uint64_t generation = ++timer_generation_;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (ec || generation != self->timer_generation_) return;
    // A body that brought bytes since the timer was armed has its deadline moved on.
    if (self->phase_ == Phase::kBody && self->BodyDeadline() > Clock::now()) return self->ArmBody();
    if (self->phase_ != Phase::kHandling) self->Close();
  });
}

// The earlier of two limits. With 600 s for the request and 60 s idle, bytes last seen at 30 s
// give a deadline of 90 s; bytes last seen at 580 s give 600 s, not 640 s.
Clock::time_point Connection::BodyDeadline() const {
  return std::min(started_ + impl_->options.request_timeout, body_read_ + impl_->options.body_idle_timeout);
}

void Connection::ArmBody() { Arm(BodyDeadline()); }

void Connection::Disarm() {
  ++timer_generation_;
  timer_.cancel();
}

void Connection::Read() {
  // At most one read is pending, since read_buf_ is shared by all of them. Callers may therefore
  // ask for a read without checking first.
  if (reading_ || phase_ == Phase::kClosed) return;
  reading_ = true;
  auto on_read = [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); };
  WithStream([&](auto& s) { s.async_read_some(net::buffer(read_buf_), on_read); });
}

void Connection::OnRead(error_code ec, size_t n) {
  reading_ = false;
  if (ec) {
    peer_gone_ = true;
    // Still answered, because a client that only shut its sending side can read the error.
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
      return Parse();
    case Phase::kBody:
      body_read_ = Clock::now();
      return Parse();
    case Phase::kStreaming:
      return StreamBody();
    case Phase::kHandling:
      // Reading goes on during the handler mainly to see the client leave; the bytes themselves
      // wait in in_ for the next request.
      if (in_.size() < kPendingLimit) Read();
      return;
    case Phase::kClosing:
      in_.consume(in_.size());
      return Read();
    default:
      return;
  }
}

void Connection::BeginHeader(Clock::time_point start) {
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

void Connection::Parse() {
  try {
    ParseSome();
  } catch (const std::exception& e) {
    // Out of memory, most likely: this connection ends, the server and its other ones go on.
    Log("http: {}:{}: reading a request failed: {}", remote_addr_, remote_port_, e.what());
    Close();
  }
}

// Feeds in_ to the parser until more input is needed or the request moves on to Dispatch(),
// BeginStream(), Refuse() or BodyFailed(). The body's end is tested before in_ is, since the last
// bytes may already be consumed.
void Connection::ParseSome() {
  for (;;) {
    if (phase_ == Phase::kBody) {
      const auto& body = parser_->get().body();
      // A discarded body has a limit of 0 and would count as cut at once; it is read to its end
      // instead, so that the next request starts at the right byte.
      bool cut = body.cut && !discard_;
      if (continue_writing_) return;  // its completion parses on
      if (parser_->is_done() || cut) {
        if (body.over_budget) {
          AnswerBodyError(503, "server busy: the request bodies in memory reached the limit; retry later");
        }
        return Dispatch(cut);
      }
    }
    if (in_.size() == 0) return Read();
    error_code ec;
    size_t used = parser_->put(in_.data(), ec);
    // Copied before consume() frees the bytes; OnHeader() builds the handler's fields from this
    // copy.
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

// Turns the parsed head into head_, has the route decided and picks what happens to the body. True
// means that the caller goes on parsing a body to be kept or dropped; false means that the request
// has been handed on.
bool Connection::OnHeader() {
  const auto& msg = parser_->get();
  head_ = ServerRequest{};
  head_.method = std::string(msg.method_string());
  head_.target = std::string(msg.target());
  std::string_view raw_path = head_.RawPath();
  head_.path = PercentDecode(raw_path);
  // For "/a?b=1" the raw path has 2 characters, so the query starts at 3, past the "?".
  if (raw_path.size() < head_.target.size()) {
    head_.query = ParseQuery(std::string_view(head_.target).substr(raw_path.size() + 1));
  }
  // The head's own bytes, not the parser's fields: the values keep the blanks after them.
  head_.headers = RawFields(raw_head_);
  head_.remote_addr = remote_addr_;
  head_.remote_port = remote_port_;
  head_.local_addr = local_addr_;
  head_.local_port = local_port_;
  route_ = impl_->Decide(head_);
  bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  bool expects_continue = bhttp::token_list(msg[bhttp::field::expect]).exists("100-continue");
  if (has_body && route_.body_limit == 0 && !route_.stream_body) {
    // A small body nobody wants is read and dropped, which keeps the connection; a larger one
    // (or one the client holds back) is left unread and the connection closes after the answer.
    auto length = parser_->content_length();
    // A body of 200 KiB is read and dropped; one of 300 KiB, or a chunked one whose length is
    // unknown, is left unread.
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
  auto& body = parser_->get().body();
  body.limit = route_.body_limit;
  body.hold = BodyHold(impl_->body_budget);
  // An announced 10 MiB under a limit of 1 MiB counts as 1 MiB, so no room is planned for bytes
  // that will be cut.
  if (auto length = parser_->content_length()) body.announced = static_cast<size_t>(std::min<uint64_t>(*length, body.limit));
  phase_ = Phase::kBody;
  body_read_ = Clock::now();
  ArmBody();
  if (expects_continue) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // Reading goes on while this is written, but ParseSome() holds the request back until the flag
    // clears, or the answer could mix with the interim one.
    continue_writing_ = true;
    auto written = [self = shared_from_this()](error_code, size_t) {
      self->continue_writing_ = false;
      if (self->phase_ == Phase::kBody) self->Parse();
    };
    WithStream([&](auto& s) { net::async_write(s, net::buffer(kContinue), written); });
  }
  return true;
}

// Frees the partial body, then dispatches the request with an error handler in place of its own,
// so the failure is answered and logged like any other request.
void Connection::BodyFailed(const std::string& why) {
  close_after_ = true;
  std::string().swap(parser_->get().body().data);
  parser_->get().body().hold.Release();
  AnswerBodyError(400, "read body: " + why);
  Dispatch(false);
}

// Only replaces the route's handler; nothing is sent until Dispatch() runs it on the request's
// thread. `error` is copied into the handler because it outlives this call.
void Connection::AnswerBodyError(int status, std::string error) {
  route_.handler = [hook = impl_->options.body_error, status, error = std::move(error)](const ServerRequest& req,
                                                                                       ServerResponse& res) {
    if (hook) return hook(req, status, error, res);
    res.status = status;
    res.body = error + "\n";
  };
}

void Connection::BeginStream(bool expects_continue) {
  auto length = parser_->content_length();
  // The pipe keeps this callback and the connection keeps the pipe; a strong reference here would
  // make a cycle.
  auto resume = [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      net::post(self->Executor(), [self] {
        if (self->phase_ == Phase::kStreaming) self->StreamBody();
      });
    }
  };
  parser_->get().body().limit = std::numeric_limits<size_t>::max();
  // The order matters: the pipe must exist before Dispatch() hands it to the request, and
  // Dispatch() sets kHandling and stops the timer, so the streaming phase and its deadline come
  // after it.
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

// Moves decoded bytes from in_ into the pipe. When the pipe is full it returns without starting a
// read, so unread data stays in the socket and TCP slows the client down.
void Connection::StreamBody() {
  for (;;) {
    if (parser_->is_done()) {
      pipe_->Finish();
      pipe_.reset();
      // With the body complete, this is an ordinary running request: Finish() may keep the
      // connection, and the read time-out no longer applies. The handler's own reference keeps the
      // pipe alive.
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
    // Pushed before `ec` is looked at, so bytes decoded ahead of an error still reach the handler.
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

// The counterpart of the increment in Dispatch(), due once per dispatched request. Dropping the
// cancel function keeps a later disconnect from reaching a request that has ended.
void Connection::EndRequest() {
  cancel_request_ = nullptr;
  {
    MutexLock lock(impl_->mu);
    --impl_->active;
  }
  impl_->cv.NotifyAll();
}

void Connection::Refuse(int status, std::string_view text) {
  phase_ = Phase::kClosing;  // reads from now on are dropped
  Disarm();
  // async_write does not copy its data, so the completion handler shares ownership of the text
  // until it is written.
  auto answer = std::make_shared<std::string>(PlainAnswer(status, text));
  auto on_written = [self = shared_from_this(), answer](error_code ec, size_t) {
    if (ec) return self->Close();
    self->LingerClose();
  };
  WithStream([&](auto& s) { net::async_write(s, net::buffer(*answer), on_written); });
}

// Shuts the sending side and drops input until the client closes too or kLinger runs out; either
// way Close() follows.
void Connection::LingerClose() {
  if (closed_) return;
  phase_ = Phase::kClosing;
  error_code ignored;
  (tls_ ? Socket(*tls_) : Socket(*plain_)).shutdown(tcp::socket::shutdown_send, ignored);
  Arm(Clock::now() + kLinger);
  in_.consume(in_.size());
  Read();
}

// Safe to repeat: closed_ lets only the first call through. A handler waiting on the pipe is woken
// with an error.
void Connection::Close() {
  if (closed_) return;
  phase_ = Phase::kClosed;
  closed_ = true;
  if (pipe_) {
    pipe_->Fail("connection closed before the body's end");
    pipe_.reset();
  }
  if (parser_) {
    // A body cut off here gives its share of the budget back now, not when the last handler of
    // the connection has run.
    std::string().swap(parser_->get().body().data);
    parser_->get().body().hold.Release();
  }
  Disarm();
  error_code ignored;
  tcp::socket& socket = tls_ ? Socket(*tls_) : Socket(*plain_);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  // Waits for a SendNow() in progress; the next one finds send_closed_ and leaves the descriptor
  // alone.
  MutexLock lock(send_mu_);
  send_closed_ = true;
  socket.close(ignored);
}

// Hands the request to a detached thread of its own. The job owns the connection, the server state
// and the request's data, so they outlive a Close() or Stop() in the meantime. The thread comes
// back through Finish().
void Connection::Dispatch(bool cut) {
  phase_ = Phase::kHandling;
  ++request_count_;
  Disarm();
  if (cut) close_after_ = true;
  auto [ctx, cancel] = WithCancel(impl_->options.end_streams_on_stop ? impl_->stop_ctx
                                                                     : Context::Background());
  cancel_request_ = cancel;
  // The work guard keeps the io context running until the job is gone, since Write() may need it
  // to send the answer. The body's budget share moves along with the body.
  auto job = std::make_unique<RequestJob>(RequestJob{
      impl_, shared_from_this(), std::move(head_), std::move(route_.handler),
      parser_->get().keep_alive() && !close_after_, parser_->get().version() >= 11, started_,
      net::make_work_guard(impl_->io), std::move(parser_->get().body().hold)});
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
    // Counted before the thread exists, so a fast request cannot be subtracted before it was
    // added.
    MutexLock lock(impl_->mu);
    ++impl_->active;
  }
  try {
    std::thread([job = std::move(job)]() mutable {
      RunRequest(*job);
      job.reset();  // may drop the last reference to the server's internals, off the network threads
    }).detach();
  } catch (const std::system_error&) {
    // No thread will call Finish() for this request, so its count is taken back here.
    EndRequest();
    return Refuse(503, "no thread for the request");
  }
  if (in_.size() < kPendingLimit) Read();
}

}  // namespace base::http::server_internal

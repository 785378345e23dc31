// The HTTP server's parts as its files share them (for base/http_server*.cpp only: Boost stays in
// those files). The roles:
//   http_server.cpp             the listener and the router: Server, its start, stop and routes
//   http_server_connection.cpp  one connection: reads and parses requests, their bodies (whole,
//                               dropped or streamed to the handler), deadlines, writes and closing
//   http_server_answer.cpp      a request's own thread: runs the handler and writes its answer
//                               (whole, sized or chunked streams, event streams), the access log
//   http_server_request.cpp     the request's text: query, percent-decoding, raw fields, addresses,
//                               secret comparison
//
// Shape: a small pool of network threads runs every socket operation, each connection on a strand
// of its own. The connection parses requests with Beast's parser fed by its own reads, so that the
// router sees the head before the body is read and every phase has its own deadline. A parsed
// request runs on a thread of its own, which writes the answer through the connection (each write
// waits until the bytes are with the kernel; on a plain connection that thread sends them itself
// while the socket takes them). While it runs, the connection keeps reading: that read sees a
// client that leaves and ends the request's context.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"

namespace base::http::server_internal {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

constexpr int kNetworkThreads = 2;
constexpr size_t kReadChunk = size_t(64) << 10;
// What a body of known length brings before its buffer is allocated whole.
constexpr size_t kWholeBufferAfter = size_t(1) << 20;

// The bytes that the bodies of requests being read and handled hold at once, across the
// server's connections (ServerOptions::body_memory_limit). Any thread.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  // Takes n bytes; false, taking nothing, when they would pass the limit.
  bool Take(size_t n);
  void Give(size_t n) { used_ -= n; }
  size_t Used() const { return used_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// One body's share of the budget, given back when the hold goes (it moves with the body into the
// request's job). Without a budget it holds nothing and always has room. One thread at a time.
class BodyHold {
 public:
  BodyHold() = default;
  explicit BodyHold(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyHold(BodyHold&& other) noexcept { *this = std::move(other); }
  BodyHold& operator=(BodyHold&& other) noexcept;
  ~BodyHold() { Release(); }
  // Holds at least total bytes; false when the budget has no room for them.
  bool AtLeast(size_t total);
  void Release();
  size_t Held() const { return held_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  size_t held_ = 0;
};

// A request body that keeps at most `limit` bytes and notes whether more came. The room it keeps
// is held from the budget first, and grows with what has arrived (never from an announced length
// alone: a client that announces much and sends little holds little); a body that finds no room
// (or no memory) is dropped as it comes and marked over_budget, and the request is answered 503
// instead of handled. The buffer of a body whose length was announced is allocated whole once
// kWholeBufferAfter bytes have come (its pages are taken only as the rest arrives), so that it is
// not copied as it grows.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t limit = 0;
    size_t announced = std::numeric_limits<size_t>::max();  // Content-Length, when given
    bool cut = false;
    BodyHold hold;
    bool over_budget = false;
    size_t dropped = 0;  // bytes that came over budget

    // Room for `want` bytes, held first; false (the body then over budget) when there is none.
    bool Room(size_t want);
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
        used += b.size();
        if (body_.over_budget) {
          body_.dropped += b.size();
          if (body_.dropped > body_.limit) body_.cut = true;
          continue;
        }
        size_t room = body_.limit - std::min(body_.limit, body_.data.size());
        size_t take = std::min(room, b.size());
        if (take < b.size()) body_.cut = true;
        size_t want = body_.data.size() + take;
        if ((want > body_.data.capacity() || want > body_.hold.Held()) && !body_.Room(want)) {
          body_.dropped = want;
          continue;
        }
        body_.data.append(static_cast<const char*>(b.data()), take);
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

class BodyPipe;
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
  std::shared_ptr<BodyBudget> body_budget = std::make_shared<BodyBudget>(options.body_memory_limit);

  // Open connections and requests in progress.
  Mutex mu;
  CondVar cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections VYX_GUARDED_BY(mu);
  int active VYX_GUARDED_BY(mu) = 0;
};

// Accepts connections until the acceptor closes; each runs on a strand of its own.
void Accept(const std::shared_ptr<ServerState>& impl);

// One accepted connection. Everything but Write() and Finish() runs on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerState> impl, tcp::socket socket);
  ~Connection();

  // Any thread, once: starts serving on the connection's strand.
  void Begin();
  // Any thread: closes the connection when it waits for a request.
  void CloseIfIdle();
  // Any thread: closes the connection unless a request runs on it.
  void CloseUnlessActive();

  // Request thread: writes the buffers whole; false once the connection is broken.
  bool Write(std::vector<net::const_buffer> buffers);
  // Request thread: the answer is complete; the connection reads the next request or closes.
  void Finish(bool keep_alive);

 private:
  // kStreaming: a handler runs while its body is still being read (a streamed body).
  enum class Phase { kHandshake, kIdle, kHeader, kBody, kStreaming, kHandling, kClosing, kClosed };

  net::any_io_executor Executor() { return timer_.get_executor(); }

  template <class Fn>
  void WithStream(Fn&& fn) {
    if (tls_) {
      fn(*tls_);
    } else {
      fn(*plain_);
    }
  }

  void Start();

  // Request thread, plain connections: hands the bytes to the kernel from this thread, which
  // spares two thread switches per write (a stream of small events is bound by them). The socket
  // is only ever sent on here, so the strand's reading goes on undisturbed; the lock keeps Close()
  // from closing the descriptor under a send. True when all is written or the connection broke;
  // false leaves what the kernel did not take (a full send buffer) in buffers for the strand.
  bool SendNow(std::vector<net::const_buffer>& buffers);

  // The deadline of the phase; passing it closes the connection.
  void Arm(Clock::time_point deadline);
  // The deadline of reading a body: the request's read time, or the body's idle limit from its
  // last read. Reads only note their time: the timer, armed once, looks again when it fires.
  Clock::time_point BodyDeadline() const;
  void ArmBody();
  void Disarm();

  void Read();
  void OnRead(error_code ec, size_t n);
  void BeginHeader(Clock::time_point start);
  void Parse();
  // The head is in: asks the router. False when the request goes to its handler without a body.
  bool OnHeader();

  // Hands the request to a thread of its own; reading goes on to notice a client that leaves.
  void Dispatch(bool cut);
  // The body could not be read: the request goes to the body-error answer instead of its
  // handler (so it is answered and logged like any other), and the connection closes after it.
  void BodyFailed(const std::string& why);
  // Routes the request to the body-error answer with status and error instead of its handler.
  void AnswerBodyError(int status, std::string error);
  // Parse() without the catch that closes a connection whose parsing threw (out of memory).
  void ParseSome();
  // A streamed body: the handler starts now (after "100 Continue" when asked for), and the body
  // is fed to its reader as it arrives, within the request's read time.
  void BeginStream(bool expects_continue);
  // Parses what has arrived of a streamed body into its pipe; reads more unless the pipe is full.
  void StreamBody();
  void EndRequest();

  // Answers a request that never reaches a handler, then closes.
  void Refuse(int status, std::string_view text);
  // Ends the sending side, then drops what the client still sends until it closes (or a short
  // while passes): closing with unread bytes would reset the connection, and the client could lose
  // the answer.
  void LingerClose();
  void Close();

  std::shared_ptr<ServerState> impl_;
  net::steady_timer timer_;  // carries the strand
  std::optional<tcp::socket> plain_;
  std::optional<TlsStream> tls_;
  std::string remote_addr_;
  int remote_port_ = 0;
  std::string local_addr_;
  int local_port_ = 0;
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
  Clock::time_point body_read_;  // the last read of the current request's body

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
  BodyHold body_hold;  // the body's share of the budget, until the request ends
};

// Runs on the request's thread: the handler, the answer, the access hook.
void RunRequest(RequestJob& job);

}  // namespace base::http::server_internal

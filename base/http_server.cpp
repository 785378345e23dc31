// cpp-httplib with the fixes every server here needs; see http_server.h.
#include "base/http_server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base::http {

namespace {

constexpr int kListenBacklog = 1024;  // httplib hard-codes 5
// Idle keep-alive connections notice a stop only when this runs out, so it bounds Stop() too.
constexpr time_t kKeepAliveSeconds = 2;

// Counts connections in progress so that a stop can wait for them.
struct ConnectionCount {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // GUARDED_BY(mu)
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)), stop_ctx(Context::Background()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ctx = ctx;
    stop = cancel;
  }

  ServerOptions options;
  httplib::Server svr;
  Context stop_ctx;
  CancelFunc stop;
  std::shared_ptr<ConnectionCount> connections = std::make_shared<ConnectionCount>();
  std::atomic<int> listen_fd{-1};
  std::thread listener;
  std::atomic<bool> stopped{false};
};

namespace {

// One detached thread per connection: httplib's default pool of 8 would let eight long event
// streams block every other client. Each thread keeps the server's internals alive until it ends.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::weak_ptr<void> impl, std::shared_ptr<ConnectionCount> count,
                      std::chrono::milliseconds drain)
      : impl_(std::move(impl)), count_(std::move(count)), drain_(drain) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(count_->mu);
      ++count_->active;
    }
    auto done = [count = count_] {
      {
        std::lock_guard lock(count->mu);
        --count->active;
      }
      count->cv.notify_all();
    };
    try {
      std::thread([fn = std::move(fn), done, keep = impl_.lock()]() mutable {
        fn();
        done();
        keep.reset();  // may destroy the server here, after its last use
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve on the accepting thread rather than drop the connection.
      fn();
      done();
    }
  }

  void shutdown() override {
    std::unique_lock lock(count_->mu);
    count_->cv.wait_for(lock, drain_, [&] { return count_->active == 0; });
  }

 private:
  std::weak_ptr<void> impl_;  // the server's internals
  std::shared_ptr<ConnectionCount> count_;
  std::chrono::milliseconds drain_;
};

ServerRequest Convert(const httplib::Request& req) {
  ServerRequest out;
  out.method = req.method;
  out.path = req.path;
  for (const auto& [k, v] : req.headers) out.headers.emplace_back(k, v);
  for (const auto& [k, v] : req.params) out.query.emplace_back(k, v);  // sorted by name
  out.body = req.body;
  out.remote_addr = req.remote_addr;
  for (const auto& m : req.matches) out.matches.push_back(m.str());
  return out;
}

}  // namespace

std::string ServerRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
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
  constexpr std::string_view kScheme = "bearer ";
  if (token.empty() || header.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return false;
  }
  std::string_view given = header.substr(kScheme.size());
  // Compare the whole token even when the length differs, so timing says nothing about it.
  bool same_size = given.size() == token.size();
  std::string_view against = same_size ? given : token;
  return CRYPTO_memcmp(against.data(), token.data(), token.size()) == 0 && same_size;
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl* impl = impl_.get();
  std::weak_ptr<void> weak = impl_;
  auto count = impl_->connections;
  auto drain = impl_->options.drain_timeout;
  impl->svr.new_task_queue = [weak, count, drain] {
    return new ThreadPerConnection(weak, count, drain);
  };
  impl->svr.set_tcp_nodelay(true);
  impl->svr.set_keep_alive_timeout(kKeepAliveSeconds);
  impl->svr.set_payload_max_length(impl->options.max_body_bytes);
  impl->svr.set_socket_options([impl](socket_t sock) {
    httplib::default_socket_options(sock);
    impl->listen_fd = sock;
  });
  impl->svr.set_logger([impl](const httplib::Request& req, const httplib::Response& res) {
    if (impl->options.access_log) {
      impl->options.access_log(AccessLogEntry{req.method, req.path, req.remote_addr, res.status});
    }
  });
}

Server::~Server() { Stop(); }

void Server::Handle(std::string_view method, const std::string& pattern, Handler handler,
                    bool is_public) {
  Impl* impl = impl_.get();
  auto route = [impl, handler = std::move(handler), is_public](const httplib::Request& req,
                                                               httplib::Response& res) {
    const std::string& token = impl->options.bearer_token;
    if (!is_public && !token.empty() &&
        !BearerMatches(req.get_header_value("Authorization"), token)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      res.set_content(R"({"error":{"message":"unauthorized"}})", "application/json");
      return;
    }
    ServerRequest request = Convert(req);
    ServerResponse out;
    try {
      handler(request, out);
    } catch (const std::exception&) {
      out = ServerResponse{};
      out.status = 500;
      out.body = "internal server error";
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (!out.event_stream) {
      res.set_content(out.body, out.content_type);
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    auto stream = std::make_shared<std::function<void(EventStream&)>>(std::move(out.event_stream));
    Context ctx = impl->stop_ctx;
    res.set_chunked_content_provider(
        "text/event-stream", [stream, ctx](size_t, httplib::DataSink& sink) {
          EventStream events([&sink](std::string_view b) { return sink.write(b.data(), b.size()); },
                             ctx);
          try {
            (*stream)(events);
          } catch (const std::exception&) {
            // The status is gone already; ending the stream is all that is left.
          }
          if (events.Alive() || ctx.IsDone()) sink.done();
          return true;
        });
  };
  auto& s = impl->svr;
  if (method == "GET") {
    s.Get(pattern, route);
  } else if (method == "POST") {
    s.Post(pattern, route);
  } else if (method == "PUT") {
    s.Put(pattern, route);
  } else if (method == "DELETE") {
    s.Delete(pattern, route);
  } else if (method == "PATCH") {
    s.Patch(pattern, route);
  } else if (method == "OPTIONS") {
    s.Options(pattern, route);
  }
}

Result<int> Server::Start(const std::string& host, int port) {
  Impl* impl = impl_.get();
  if (impl->listener.joinable() || impl->stopped)
    return Errf("listen {}: server already started", host);
  int bound = port == 0 ? impl->svr.bind_to_any_port(host)
                        : (impl->svr.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return Errf("listen {}:{}: cannot bind", host, port);
  if (int fd = impl->listen_fd; fd >= 0) ::listen(fd, kListenBacklog);  // raises httplib's backlog
  impl->listener = std::thread([impl] { impl->svr.listen_after_bind(); });
  // stop() does nothing until the loop runs, so do not return before it does.
  for (int i = 0; i < 10000 && !impl->svr.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl->svr.is_running()) {
    Stop();
    return Errf("listen {}:{}: server did not start", host, port);
  }
  port_ = bound;
  return bound;
}

void Server::Stop() {
  Impl* impl = impl_.get();
  if (impl->stopped.exchange(true)) return;
  impl->stop();      // event streams end
  impl->svr.stop();  // no new connections; the listener drains the open ones
  if (impl->listener.joinable()) impl->listener.join();
}

}  // namespace base::http

// The HTTP server's listener and router; see http_server.h, and http_server_internal.h for its parts.
#include "base/http_server.h"

#include <openssl/ssl.h>

#include <fmt/format.h>

#include "base/http_server_internal.h"
#include "base/log.h"
#include "base/net_addr.h"

namespace base::http {
namespace server_internal {
namespace {

// Connections the kernel may hold ready until Accept takes them; the system can cap it lower.
constexpr int kListenBacklog = 1024;

}  // namespace

// Takes one connection and then calls itself for the next, so one accept is pending at a time. Its
// handlers and the retry timer run on the acceptor's strand, and each new socket gets a strand of
// its own, so one connection's handlers do not overlap although several threads run the io
// context.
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
        // Stop() sets the flag before its posted close runs; a client taken in between is dropped,
        // and the loop goes on until that close ends it.
        if (impl->stopping) {
          error_code ignored;
          socket.close(ignored);
          return Accept(impl);
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Connection>(impl, std::move(socket));
        {
          // Entered before Begin(), so a connection is listed by the time it starts work. Stop()
          // walks this map under the same lock and must lock each weak reference, as an entry does
          // not keep its connection alive.
          MutexLock lock(impl->mu);
          impl->connections.emplace(conn.get(), conn);
        }
        conn->Begin();
        Accept(impl);
      });
}

// Picks the handler from the request's head. A router in the options replaces the table entirely;
// otherwise the first route whose path and method both match wins, in the order of registration. A
// path that matches under other methods only gives 405, and no match at all gives an empty Route.
Route ServerState::Decide(const ServerRequest& head) const {
  if (options.router) return options.router(head);
  std::string allowed;
  for (const auto& r : routes) {
    std::smatch m;
    // regex_match needs the whole path to fit the pattern. For "/files/(.*)" and "/files/a.txt"
    // the matches are "/files/a.txt" and "a.txt".
    if (!std::regex_match(head.path, m, r.pattern)) continue;
    if (r.method != head.method) {
      if (allowed.find(r.method) == std::string::npos) {
        allowed.append(allowed.empty() ? "" : ", ").append(r.method);
      }
      continue;
    }
    if (!r.is_public && !options.bearer_token.empty() &&
        !Server::BearerMatches(head.Header("Authorization"), options.bearer_token)) {
      return Route{[](const ServerRequest&, ServerResponse& res) {
                     res.headers.emplace_back("WWW-Authenticate", "Bearer");
                     res.SetJson(R"({"error":{"message":"unauthorized"}})", 401);
                   },
                   0, {}};
    }
    Route route;
    for (const auto& g : m) route.matches.push_back(g.str());
    size_t max = options.max_body_bytes;
    // With a maximum of 100 the limit is 101: a body of 101 bytes shows that the maximum was
    // passed, and the wrapped handler answers 413.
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

}  // namespace server_internal

// Held by shared_ptr: network threads and pending handlers keep their own references, so the state
// can outlive the Server.
struct Server::Impl : server_internal::ServerState {
  using ServerState::ServerState;
};

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Can block for up to the drain timeout while requests finish.
Server::~Server() { Stop(); }

// Register before Start(): the network threads read the routes without a lock. A malformed pattern
// throws std::regex_error.
void Server::Handle(std::string_view method, const std::string& pattern, Handler handler,
                    bool is_public) {
  impl_->routes.push_back(
      server_internal::ServerState::RegisteredRoute{std::string(method), std::regex(pattern), std::move(handler), is_public});
}

Result<int> Server::Start(const std::string& host, int port) {
  using namespace server_internal;
  ServerState& impl = *impl_;
  std::string where = host.find(':') != std::string::npos
                          ? fmt::format("[{}]:{}", host, port)
                          : fmt::format("{}:{}", host, port);
  if (impl.started || impl.stopping) {
    return Errf("listen {}: server already started", where);
  }
  // Checked before the casts to unsigned short, which would turn 65536 into 0, meaning any free
  // port.
  if (port < 0 || port > 65535) return Errf("listen {}: invalid port", where);
  const auto& o = impl.options;
  // Either path leads here and both files must load, so with just one set Start() fails instead of
  // serving plain HTTP.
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
    // A name is looked up as every client of this project looks it up, so both use one number.
    auto ip = ResolveHost(host);
    if (!ip) return Errf("listen {}: {}", where, ip.error().Message());
    endpoint = tcp::endpoint(net::ip::make_address(*ip, ec), static_cast<unsigned short>(port));
    if (ec) return Errf("listen {}: address {}: {}", where, *ip, ec.message());
  }
  tcp::acceptor acceptor(net::make_strand(impl.io));
  auto open = [&](const tcp::endpoint& ep) -> Status {
    error_code e;
    if (acceptor.open(ep.protocol(), e)) return Errf("listen {}: socket: {}", where, e.message());
    acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    // Without a host the IPv6 socket takes IPv4 clients too; with an IPv6 host given it stays IPv6
    // only.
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
    // An acceptor that is already open cannot be opened again, so it is closed before the second
    // try.
    acceptor.close(ignored);
    opened = open(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
  }
  if (!opened) return tl::unexpected(opened.error());
  // Read back from the socket, because port 0 lets the system choose one.
  port_ = acceptor.local_endpoint().port();
  impl.acceptor.emplace(std::move(acceptor));
  impl.started = true;
  // Keeps io.run() from returning when nothing is pending; Stop() resets it to let the threads
  // end.
  impl.running.emplace(impl.io.get_executor());
  Accept(impl_);
  for (int i = 0; i < kNetworkThreads; ++i) {
    impl.threads.emplace_back([keep = impl_] {
      // What a connection's work throws (out of memory) must not end the process: the thread
      // logs it and serves on.
      for (;;) {
        try {
          keep->io.run();
          return;
        } catch (const std::exception& e) {
          Log("http: network thread: {}", e.what());
        }
      }
    });
  }
  return port_;
}

void Server::Stop() {
  using namespace server_internal;
  ServerState& impl = *impl_;
  // Only the first call does the work; a later one returns at once without waiting for the drain.
  // The flag also bars a later Start().
  if (impl.stopping.exchange(true)) return;
  if (impl.options.end_streams_on_stop) impl.stop();
  if (!impl.started) return;
  // The close is posted to the acceptor's strand so that it cannot overlap with Accept, which uses
  // the acceptor there.
  net::post(impl.acceptor->get_executor(), [keep = impl_] {
    error_code ignored;
    keep->acceptor->close(ignored);
  });
  // Strong references are gathered under the lock, and the connections are closed after it is
  // released. They are kept through the wait for the second pass below.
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
    // Each thread holds its own reference to the state, so detached threads can finish their
    // requests after the Server is gone.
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

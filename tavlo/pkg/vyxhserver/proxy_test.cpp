#include "tavlo/pkg/vyxhserver/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "testing/held_port.h"

namespace tavlo::vyxhserver {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

// The harness server's stand-in: records the last request and answers by path.
struct Upstream {
  base::Mutex mu;
  base::CondVar cv;
  // Overwritten by each handled request, a proof question included. Its path stays "" until the
  // first one, which is how a test shows that nothing arrived.
  http::ServerRequest last VYX_GUARDED_BY(mu);
  // Set once the "/stream" handler has left its sending loop, so a test can wait for the cancel to
  // reach the upstream.
  bool stream_left VYX_GUARDED_BY(mu) = false;
  bool release VYX_GUARDED_BY(mu) = false;
  int seen VYX_GUARDED_BY(mu) = 0;  // events the client has, for the lockstep stream
  // Declared after the lock and the fields its handlers use, so it is destroyed before them.
  http::Server server{[] {
    http::ServerOptions options;
    options.max_body_bytes = size_t(128) << 20;
    return options;
  }()};
  int port = 0;

  Upstream() {
    auto answer = [this](const http::ServerRequest& req, http::ServerResponse& res) {
      {
        // Recorded before the answer is made, so a client that has its answer finds its own
        // request in Last(). The lock ends with this block because the stream bodies below take
        // the same mutex.
        base::MutexLock lock(mu);
        last = req;
      }
      if (req.path == "/redirect") {
        res.status = 302;
        res.headers.emplace_back("Location", "/elsewhere");
      } else if (req.path == "/stream") {
        res.headers.emplace_back("Content-Type", "text/event-stream");
        // Sends one event, holds the rest until the test sets release, then keeps sending until a
        // send fails or the context is done. Without a cancel from the proxy the loop would run on
        // and stream_left would stay false.
        res.event_stream = [this](http::EventStream& s) {
          (void)s.Send("one");
          {
            base::MutexLock lock(mu);
            cv.Wait(mu, [&]() VYX_REQUIRES(mu) { return release || s.Ctx().IsDone(); });
          }
          while (s.Send("more") && !s.Ctx().IsDone()) std::this_thread::sleep_for(5ms);
          // Taken only after the loop, so no event is sent while the lock is held.
          base::MutexLock lock(mu);
          stream_left = true;
          cv.NotifyAll();
        };
      } else if (req.path == "/lockstep") {
        // Each event is written only once the client has the one before: an event the proxy
        // held until more came would stall the stream.
        res.headers.emplace_back("Content-Type", "text/event-stream");
        res.event_stream = [this](http::EventStream& s) {
          // Event i waits for seen > i: after "0" the client must report 1, after "19" it must
          // report 20. The lock is taken after the send and dropped at the end of each round,
          // since the client's callback needs it to raise seen.
          for (int i = 0; i < 20; ++i) {
            if (!s.Send(std::to_string(i))) return;
            base::MutexLock lock(mu);
            // On a timeout the stream ends early, so a proxy that holds events back fails the
            // final count instead of hanging the test.
            if (!cv.WaitFor(mu, 30s, [&]() VYX_REQUIRES(mu) { return seen > i || s.Ctx().IsDone(); })) return;
          }
        };
      } else if (req.path == "/same") {
        res.headers.emplace_back("ETag", "\"v1\"");
        // Only the exact tag gives the 304 without a body; a request without the header gets the
        // full list.
        if (req.Header("If-None-Match") == "\"v1\"") {
          res.status = 304;
        } else {
          res.body = "the list";
        }
      } else if (req.path == "/cut") {
        res.headers.emplace_back("Content-Type", "application/octet-stream");
        // Breaks the connection off after some bytes, with the answer's head already on its way,
        // so the proxy can no longer turn the failure into a 502.
        res.event_stream = [](http::EventStream& s) {
          (void)s.Write("partial");
          s.Abort();
        };
      } else {
        // A status and a header the proxy never makes itself, so finding them at the client shows
        // that the answer came from here. req.path is the decoded path: a target of "/a%2Fb" is
        // echoed as "/a/b".
        res.status = 201;
        res.headers.emplace_back("X-Up", "yes");
        res.body = "body of " + req.path;
      }
    };
    for (const char* method : {"GET", "POST", "HEAD"}) server.Handle(method, ".*", answer);
    // Port 0 lets the system choose a free port, and Start returns the one chosen. The handlers
    // are registered before this, so the first request already finds them.
    port = server.Start("127.0.0.1", 0).value();
  }
  http::ServerRequest Last() {
    base::MutexLock lock(mu);
    return last;
  }
};

// The desktop's door in front of it: the proxy as the router of a server of its own.
struct Door {
  http::Server server;
  int port = 0;
  // The last argument fills down_reason, not the down flag: the proxy still tries the target and
  // gives this text only when that fails. Tests that need down or prove set them on an Upstream
  // and use the other constructor.
  Door(std::string target, std::string token, size_t max_body = 0, std::string admin = "", std::string down = "")
      : Door(vyxhserver::Upstream{target, token, admin, down}, max_body) {}
  explicit Door(vyxhserver::Upstream up, size_t max_body = 0)
      : server([&] {
          http::ServerOptions options;
          // The resolver holds its own copy of up and gives the same upstream for each request, so
          // later changes to the caller's record have no effect. A max_body of 0 selects the
          // proxy's default of 64 MiB.
          options.router = NewProxy(ProxyOptions{
              "/tavlo-api", [up](const http::ServerRequest&) -> base::Result<vyxhserver::Upstream> { return up; },
              max_body});
          return options;
        }()) {
    port = server.Start("127.0.0.1", 0).value();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// A program that took the address and never answers: it accepts every connection and keeps what
// each one sent.
class SilentListener {
 public:
  // Binds to port 0 and reads the chosen port back with getsockname. When a step fails the port
  // stays 0 and no thread is started, so the test must check Port() before using it.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        // Blocks until a connection comes; the destructor's shutdown of the listening socket makes
        // it fail, which ends the thread.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        base::MutexLock lock(mu_);
        conns_.push_back(c);
        received_.emplace_back();
        // The reader keeps an index and not a reference, because a later connection can make
        // received_ grow and move its strings. The index is computed here, still under the lock,
        // so it names the entry just added.
        readers_.emplace_back([this, c, i = received_.size() - 1] {
          char buf[4096];
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
            // Held only to append, never during the blocking read, so Received() can look while
            // connections stay open.
            base::MutexLock lock(mu_);
            received_[i].append(buf, size_t(n));
          }
        });
      }
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    // Must come before the connections are shut down: once the accepter has ended, no new
    // connection or reader can be added behind the loops below.
    if (accepter_.joinable()) accepter_.join();
    std::vector<std::thread> readers;
    {
      base::MutexLock lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      // Moved out so that the joins run without the lock; a reader that still has bytes to append
      // needs it and would otherwise never finish.
      readers.swap(readers_);
    }
    for (auto& t : readers) t.join();
    // Closed only after the readers have ended, so none of them can read from a descriptor number
    // that has been given out again.
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // One string per accepted connection, in the order accepted and empty if it sent nothing, so the
  // size also counts the connections.
  std::vector<std::string> Received() {
    base::MutexLock lock(mu_);
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  base::Mutex mu_;
  std::vector<int> conns_ VYX_GUARDED_BY(mu_);
  std::vector<std::string> received_ VYX_GUARDED_BY(mu_);
  std::vector<std::thread> readers_ VYX_GUARDED_BY(mu_);
};

// A client that shows the door's answer as it is: following redirects would hide the 302 under
// test, and a proxy from the environment could come between the client and the loopback address.
http::Client Plain() {
  http::ClientOptions options;
  options.proxy_from_env = false;
  options.max_redirects = 0;
  options.decode_compression = false;
  return http::Client(options);
}

// Sends a request with a chunked body over a plain socket and returns the answer's status line.
std::string SendChunked(int port, size_t size) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connect";
  std::string out =
      "POST /tavlo-api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  std::string piece(size_t(1) << 20, 'x');
  // Sends pieces of at most 1 MiB, the first together with the request head. Send results are
  // ignored, as the door may refuse and close before the whole body is out; MSG_NOSIGNAL keeps
  // such a close from killing the test with SIGPIPE.
  for (size_t sent = 0; sent < size;) {
    size_t n = std::min(piece.size(), size - sent);
    // The chunk size is in hex: a full piece is announced as "100000", and the last byte of a 4
    // MiB + 1 body as "1".
    out += fmt::format("{:x}\r\n", n);
    out.append(piece.data(), n);
    out += "\r\n";
    sent += n;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    out.clear();
  }
  out = "0\r\n\r\n";
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fd);
  // If the peer closed before a full line came, find gives npos and whatever arrived is returned,
  // possibly "".
  return got.substr(0, got.find("\r\n"));
}

TEST(Proxy, TheUsersOwnTokenComesFromTheDesktopNeverFromThePage) {
  Upstream up;
  std::string target = "http://127.0.0.1:" + std::to_string(up.port);
  auto client = Plain();
  // With a token of the desktop's the upstream must see just that one; with none it must see no
  // such header at all, although the page sent two.
  for (std::string admin : {"users-own", ""}) {
    Door door(target, "secret", 0, admin);
    auto res = client.Do(base::Context::Background(),
                         {"POST", door.Url("/tavlo-api/v1/conversations/c/policy"),
                          {{"X-Vyx-Admin-Token", "forged"}, {"x-vyx-admin-token", "forged"}}, "{}"});
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 201);
    auto seen = up.Last();
    EXPECT_EQ(seen.Header("X-Vyx-Admin-Token"), admin);
    // Counted over the raw list without regard to case, since looking up one value would not
    // reveal a forged duplicate next to the right one.
    int copies = 0;
    for (const auto& [name, value] : seen.headers) copies += base::ToLowerAscii(name) == "x-vyx-admin-token";
    EXPECT_EQ(copies, admin.empty() ? 0 : 1);
  }
}

TEST(Proxy, StripsThePrefixAndSendsTheManagedToken) {
  Upstream up;
  // The target's path must not appear upstream: Origin keeps only the scheme, host and port.
  Door door("http://127.0.0.1:" + std::to_string(up.port) + "/ignored/path", "secret");
  auto client = Plain();
  struct Case {
    std::string path, upstream_path, upstream_target;
  };
  // The prefix is cut from the raw path and the query is added back untouched. "/tavlo-api" leaves
  // nothing and becomes "/"; "/tavlo-api/a%2Fb" goes on as "/a%2Fb", since decoding it first would
  // turn one path segment into two.
  for (const Case& c : {Case{"/tavlo-api", "/", "/"},
                        Case{"/tavlo-api/v1/health?x=%20y", "/v1/health", "/v1/health?x=%20y"},
                        Case{"/tavlo-api/a%2Fb", "/a/b", "/a%2Fb"}}) {
    auto res = client.Do(base::Context::Background(),
                         {"GET", door.Url(c.path),
                          {{"Authorization", "Bearer page"}, {"X-Forwarded-For", "6.6.6.6"},
                           {"Connection", "close, X-Hop"}, {"X-Hop", "1"}, {"X-Keep", "2"}},
                          ""});
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 201) << c.path;
    EXPECT_EQ(res->body, "body of " + c.upstream_path);
    EXPECT_EQ(http::HeaderValue(res->headers, "X-Up"), "yes");
    auto seen = up.Last();
    EXPECT_EQ(seen.target, c.upstream_target);
    EXPECT_EQ(seen.Header("Authorization"), "Bearer secret");
    EXPECT_EQ(seen.Header("X-Forwarded-For"), "127.0.0.1");
    EXPECT_EQ(seen.Header("X-Forwarded-Host"), "127.0.0.1:" + std::to_string(door.port));
    EXPECT_EQ(seen.Header("X-Forwarded-Proto"), "http");
    // Dropped because the page's Connection header names it; X-Keep, which is not named there,
    // passes.
    EXPECT_EQ(seen.Header("X-Hop"), "");
    EXPECT_EQ(seen.Header("X-Keep"), "2");
    EXPECT_EQ(seen.Header("Accept-Encoding"), "");  // no compression asked for the page
  }
}

TEST(Proxy, RemoteModePassesThePagesOwnAuthorizationAndRedirects) {
  Upstream up;
  // With no token of the desktop's and prove left false, the page's Authorization is forwarded
  // without a proof being asked.
  Door door("http://127.0.0.1:" + std::to_string(up.port) + "/", "");
  auto client = Plain();
  auto res = client.Do(base::Context::Background(),
                       {"GET", door.Url("/tavlo-api/redirect"), {{"Authorization", "Bearer page"}}, ""});
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(http::HeaderValue(res->headers, "Location"), "/elsewhere");
  EXPECT_EQ(up.Last().Header("Authorization"), "Bearer page");

  // HEAD: the upstream's status and headers, no body, and the connection still fit for more.
  for (int i = 0; i < 2; ++i) {
    auto head = client.Do(base::Context::Background(), {"HEAD", door.Url("/tavlo-api/h"), {}, ""});
    ASSERT_TRUE(head.has_value()) << head.error().Message();
    EXPECT_EQ(head->status, 201);
    EXPECT_EQ(http::HeaderValue(head->headers, "X-Up"), "yes");
    EXPECT_EQ(up.Last().method, "HEAD");
  }
}

TEST(Proxy, BodiesOfUnknownLengthAreCappedAndKnownOnesAreNot) {
  Upstream up;
  const size_t cap = size_t(4) << 20;
  Door door("http://127.0.0.1:" + std::to_string(up.port), "t", cap);
  EXPECT_EQ(SendChunked(door.port, size_t(3) << 20), "HTTP/1.1 201 Created");
  // The proxy reads a chunked body whole before it forwards, so the upstream gets a plain length,
  // 3145728 here, and no chunked framing.
  EXPECT_EQ(up.Last().Header("Content-Length"), std::to_string(size_t(3) << 20));
  EXPECT_EQ(up.Last().Header("Transfer-Encoding"), "");
  // The edge of the cap: the route reads up to cap + 1 bytes and Forward refuses only a size above
  // cap, so 4194304 bytes pass and 4194305 give 413.
  EXPECT_EQ(SendChunked(door.port, cap), "HTTP/1.1 201 Created");
  EXPECT_EQ(up.Last().body.size(), cap);
  EXPECT_EQ(SendChunked(door.port, cap + 1), "HTTP/1.1 413 Payload Too Large");

  auto client = Plain();
  auto res = client.Do(base::Context::Background(),
                       {"POST", door.Url("/tavlo-api/known"), {}, std::string(cap + 10, 'k')});
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(up.Last().body.size(), cap + 10);
}

TEST(Proxy, ChunkedDefaultCapIs64MiB) {
  Upstream up;
  Door door("http://127.0.0.1:" + std::to_string(up.port), "t");
  EXPECT_EQ(SendChunked(door.port, size_t(10) << 20), "HTTP/1.1 201 Created");
  EXPECT_EQ(up.Last().Header("Content-Length"), "10485760");
  EXPECT_EQ(SendChunked(door.port, size_t(64) << 20), "HTTP/1.1 201 Created");
  EXPECT_EQ(SendChunked(door.port, (size_t(64) << 20) + 1),
            "HTTP/1.1 413 Payload Too Large");
}

TEST(Proxy, StreamsAsWrittenAndALeavingClientCancelsTheUpstream) {
  Upstream up;
  Door door("http://127.0.0.1:" + std::to_string(up.port), "t");
  auto client = Plain();
  std::string got;
  auto res = client.Stream(
      base::Context::Background(), {"GET", door.Url("/tavlo-api/stream"), {}, ""},
      [](int status, const http::Headers& headers) {
        EXPECT_EQ(status, 200);
        EXPECT_EQ(http::HeaderValue(headers, "Content-Type"), "text/event-stream");
        return true;
      },
      [&](std::string_view chunk) {
        got += chunk;
        // The first event arrives while the upstream still holds the rest back.
        return got.find("data: one\n\n") == std::string::npos;
      });
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  // Exact equality holds because the upstream cannot send "more" before release is set below,
  // after the client has already left.
  EXPECT_EQ(got, "data: one\n\n");
  base::MutexLock lock(up.mu);
  // Set only now, so the upstream's next sends meet a client that is gone. The wait gives up the
  // mutex while it sleeps, which lets the handler take it and set stream_left.
  up.release = true;
  up.cv.NotifyAll();
  EXPECT_TRUE(up.cv.WaitFor(up.mu, 10s, [&]() VYX_REQUIRES(up.mu) { return up.stream_left; }));
}

TEST(Proxy, EachEventLeavesBeforeTheNextIsWritten) {
  Upstream up;
  Door door("http://127.0.0.1:" + std::to_string(up.port), "t");
  auto client = Plain();
  std::string got;
  auto res = client.Stream(base::Context::Background(), {"GET", door.Url("/tavlo-api/lockstep"), {}, ""}, nullptr,
                           [&](std::string_view chunk) {
                             got += chunk;
                             base::MutexLock lock(up.mu);
                             // Counts finished events, as a chunk may end in the middle of one:
                             // "data: 0\n\n" splits into two parts and gives 1, and adding "data:
                             // 1" without its blank line still gives 1.
                             up.seen = static_cast<int>(base::Split(got, "\n\n").size()) - 1;
                             up.cv.NotifyAll();
                             return true;
                           });
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  base::MutexLock lock(up.mu);
  EXPECT_EQ(up.seen, 20) << got;
}

// A "not modified" goes back as it came: its tag, no body and no framing of one, and the
// connection serves the next request.
TEST(Proxy, ANotModifiedAnswerPassesWithoutABody) {
  Upstream up;
  Door door("http://127.0.0.1:" + std::to_string(up.port), "t");
  auto client = Plain();
  for (int round = 0; round < 2; ++round) {
    auto same = client.Do(base::Context::Background(), {"GET", door.Url("/tavlo-api/same"), {{"If-None-Match", "\"v1\""}}, ""});
    ASSERT_TRUE(same.has_value()) << same.error().Message();
    EXPECT_EQ(same->status, 304);
    EXPECT_EQ(http::HeaderValue(same->headers, "ETag"), "\"v1\"");
    // Forward sets no stream length for a 304, even if the upstream announced one; a client told
    // to expect a body would wait for bytes that never come.
    EXPECT_EQ(http::HeaderValue(same->headers, "Transfer-Encoding"), "");
    EXPECT_EQ(http::HeaderValue(same->headers, "Content-Type"), "");
    EXPECT_EQ(same->body, "");
    auto next = client.Do(base::Context::Background(), {"GET", door.Url("/tavlo-api/same"), {}, ""});
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "the list");
  }
}

TEST(Proxy, AnUpstreamCutMidBodyArrivesCut) {
  Upstream up;
  Door door("http://127.0.0.1:" + std::to_string(up.port), "t");
  auto client = Plain();
  auto res = client.Do(base::Context::Background(), {"GET", door.Url("/tavlo-api/cut"), {}, ""});
  // The call must fail as a whole; a value holding just "partial" would pass a shortened answer
  // off as complete.
  EXPECT_FALSE(res.has_value());
}

TEST(Proxy, FailuresBeforeAnAnswerAre502) {
  testutil::RefusingPort refusing;
  const int refused_port = refusing.port();
  auto client = Plain();
  {
    Door door("http://127.0.0.1:" + std::to_string(refused_port), "t");
    auto res = client.Do(base::Context::Background(), {"GET", door.Url("/tavlo-api/x"), {}, ""});
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 502);
    // With no down_reason there is nothing to tell the page, so the 502 has no body.
    EXPECT_EQ(res->body, "");
  }
  {
    // A managed server that could not start: the page learns why, as an API error.
    const std::string why = "找不到 vyxh 二进制(未捆绑且未安装;请在 /x/config.json 的 vyxhBinary 一项填写它的路径)";
    Door door("http://127.0.0.1:" + std::to_string(refused_port), "t", 0, "", why);
    auto res = client.Do(base::Context::Background(), {"POST", door.Url("/tavlo-api/v1/responses"), {}, "{}"});
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(http::HeaderValue(res->headers, "Content-Type"), "application/json");
    auto body = base::ParseJson(res->body);
    ASSERT_TRUE(body) << res->body;
    EXPECT_EQ((*body)["error"].value("type", ""), "server_unavailable");
    EXPECT_EQ((*body)["error"].value("message", ""), why);
  }
  // These fail while the target is turned into an origin, before anything is dialed, so the answer
  // is the plain text and not the JSON error. Origin accepts only http and https, which rules out
  // the first.
  for (std::string target : {"ftp://127.0.0.1:1", "not a url", "http://"}) {
    Door door(target, "t");
    auto res = client.Do(base::Context::Background(), {"GET", door.Url("/tavlo-api"), {}, ""});
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 502) << target;
    EXPECT_EQ(res->body, "bad upstream\n") << target;
  }
}

// Nothing goes to an upstream that is down, and a request with a token goes to one that must prove
// it only after the proof: this stand-in cannot prove anything.
TEST(Proxy, NothingGoesWhileDownOrUnproven) {
  Upstream up;
  auto get = [](const Door& door, const std::string& path, const http::Headers& headers) {
    auto res = Plain().Do(base::Context::Background(), {"GET", door.Url("/tavlo-api" + path), headers, ""});
    EXPECT_TRUE(res.has_value()) << res.error().Message();
    // The EXPECT above does not stop the test, so a failed call yields an empty response and the
    // checks that follow fail instead of reading a missing value.
    return res.value_or(http::Response{});
  };
  const http::Headers with_token = {{"Authorization", "Bearer page"}};
  vyxhserver::Upstream down{"http://127.0.0.1:" + std::to_string(up.port), "t", "", "vyxh server 未运行"};
  down.down = true;
  auto refused = get(Door(down), "/v1/health", with_token);
  EXPECT_EQ(refused.status, 502);
  EXPECT_NE(refused.body.find("vyxh server 未运行"), std::string::npos) << refused.body;
  EXPECT_EQ(up.Last().path, "");

  vyxhserver::Upstream unproven{down.target, "", "", ""};
  unproven.prove = true;
  Door door(unproven);
  auto unanswered = get(door, "/v1/x", with_token);
  EXPECT_EQ(unanswered.status, 502);
  EXPECT_NE(unanswered.body.find("未能证明自己是这里的 vyxh server"), std::string::npos) << unanswered.body;
  EXPECT_EQ(up.Last().path, "/v1/health/proof");
  EXPECT_EQ(up.Last().Header("Authorization"), "");
  // Without a token there is nothing to prove.
  EXPECT_EQ(get(door, "/v1/x", {}).status, 201);
  EXPECT_EQ(up.Last().path, "/v1/x");

  // A token of the desktop's own (an adopted server whose process is unknown) is proven the same.
  vyxhserver::Upstream adopted{down.target, "t", "", ""};
  adopted.prove = true;
  // The page sends no Authorization here; the upstream's own token alone makes the proof
  // necessary.
  EXPECT_EQ(get(Door(adopted), "/v1/y", {}).status, 502);
  EXPECT_EQ(up.Last().path, "/v1/health/proof");
}

// A listener that takes the proof question and never answers proves nothing: the request is not
// sent after the proof gave up, with the page's token or the desktop's own.
TEST(Proxy, AListenerThatNeverAnswersTheProofGetsNothing) {
  SilentListener squatter;
  ASSERT_NE(squatter.Port(), 0);
  http::ClientOptions o;
  o.proxy_from_env = false;
  o.overall_timeout = 30s;  // the proof gives up after 5 s
  // With "" the page's bearer token is the one to prove, with the other value the desktop's own;
  // both runs use the same listener, so their connections add up.
  for (std::string token : {"", "desktops-own"}) {
    vyxhserver::Upstream up{"http://127.0.0.1:" + std::to_string(squatter.Port()), token, "", ""};
    up.prove = true;
    Door door(up);
    auto res = http::Client(o).Do(base::Context::Background(),
                                  {"GET", door.Url("/tavlo-api/v1/conversations"), {{"Authorization", "Bearer page"}}, ""});
    // A call that fails outright counts as 0, so the check reports its error message instead of
    // reading a missing response.
    EXPECT_EQ(res.has_value() ? res->status : 0, 502) << (res ? "" : res.error().Message());
  }
  std::vector<std::string> received = squatter.Received();
  // One connection per run, the proof question's; a third would mean that a request was sent on
  // after its proof had failed.
  EXPECT_EQ(received.size(), 2u);
  for (const std::string& bytes : received) {
    EXPECT_TRUE(bytes.starts_with("GET /v1/health/proof?challenge=")) << bytes;
    EXPECT_EQ(bytes.find("page"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("desktops-own"), std::string::npos) << bytes;
  }
}

}  // namespace
}  // namespace tavlo::vyxhserver

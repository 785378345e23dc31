/*
 * Runs the HTTP server on loopback ports and checks what clients, handlers and the access log see;
 * small tables cover the text helpers. Ordinary exchanges go through Client, while RawClient sends
 * hand-made bytes, stalls, half-closes or leaves. Handlers and hooks run on the server's threads,
 * so they report back through events, atomics or vectors under a mutex, and waits are bounded by a
 * guard. Tests that read the access log stop the server first. Declaration order matters: what a
 * handler still uses must outlive the server, and a keep-alive client should close before the
 * server stops.
 */
#include "base/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/event.h"
#include "base/mutex.h"
#include "base/http_client.h"
#include "base/sse.h"
#include "testing/descriptors.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitGuard = 20s;  // guards waits; never what a test measures

Request Req(std::string method, std::string url, Headers headers = {}, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Valid only after Start(): the tests bind port 0, so the system picks the port and Port() tells
  // which one.
  std::string Url(const Server& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
  }
};

// One handler echoes a capture group, a decoded query value, a header looked up in another case,
// and the body, so a single answer shows that every part of the request reached it. A path without
// a route and a body over the limit follow on the same client.
TEST_F(HttpServerTest, RoutesRequestsAndLogsAccess) {
  Mutex mu;
  std::vector<AccessLogEntry> log;
  ServerOptions options;
  options.max_body_bytes = 1000;
  // Called on the thread of the request, hence the lock around the shared vector.
  options.access_log = [&](const AccessLogEntry& e) {
    MutexLock lock(mu);
    log.push_back(e);
  };
  Server server(options);
  server.Handle("POST", R"(/items/(\w+))", [](const ServerRequest& req, ServerResponse& res) {
    res.headers.emplace_back("X-Item", req.matches.at(1));
    res.SetJson(R"({"q":")" + req.Query("q") + R"(","body":")" + req.body + R"(","h":")" +
                    req.Header("x-test") + R"("})",
                201);
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  {
    Client client_;  // closed before the stop, so no idle connection holds it up
    auto res = client_.Do(Context::Background(), Req("POST", Url(server, "/items/abc?q=a%20b"),
                                                     {{"X-Test", "t"}}, "payload"));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"({"q":"a b","body":"payload","h":"t"})");
    EXPECT_EQ(HeaderValue(res->headers, "x-item"), "abc");
    EXPECT_EQ(HeaderValue(res->headers, "content-type"), "application/json");

    res = client_.Do(Context::Background(), Req("GET", Url(server, "/nothing")));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 404);

    // 2000 bytes against a limit of 1000. The path matches the route, so a 201 here would mean
    // that the handler ran on an oversized body.
    res = client_.Do(Context::Background(),
                     Req("POST", Url(server, "/items/x"), {}, std::string(2000, 'x')));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 413);
  }
  server.Stop();
  // Stop() has to come before this: a request's thread calls the access hook after writing the
  // answer, so a client can hold its answer before the entry exists.
  MutexLock lock(mu);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/items/abc");
  EXPECT_EQ(log[0].status, 201);
  EXPECT_EQ(log[0].remote_addr, "127.0.0.1");
  EXPECT_EQ(log[1].status, 404);
}

// The token must match exactly, in length and in case, and a public route asks for none. The near
// misses are a prefix of the token, the token plus one character, and the token without its
// scheme.
TEST_F(HttpServerTest, BearerCheck) {
  ServerOptions options;
  options.bearer_token = "s3cret";
  Server server(options);
  auto ok = [](const ServerRequest&, ServerResponse& res) { res.body = "in"; };
  server.Handle("GET", "/private", ok);
  server.Handle("GET", "/health", ok, /*is_public=*/true);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  Client client_;  // declared after the server: closed before it stops

  struct Case {
    std::string path, auth;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {"/private", "", 401},
           {"/private", "Bearer wrong", 401},
           {"/private", "Bearer s3cre", 401},
           {"/private", "Bearer s3cret!", 401},
           {"/private", "Bearer s3cret ", 401},  // HTTP drops the blank; the check must not
           {"/private", "Bearer s3cret\t", 401},
           {"/private", "s3cret", 401},
           {"/private", "Bearer s3cret", 200},
           {"/private", "bearer s3cret", 401},
           {"/health", "", 200},
       }) {
    Headers h;
    // An empty auth sends no Authorization header at all, which is a different case from a header
    // with an empty value.
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto res = client_.Do(Context::Background(), Req("GET", Url(server, c.path), h));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.want) << c.path << " with '" << c.auth << "'";
  }
  EXPECT_FALSE(Server::BearerMatches("Bearer ", ""));  // an empty token never matches
}

// Proves that an event leaves the server when it is sent and not when the stream ends: the handler
// will not send its second event until the client has parsed the first.
TEST_F(HttpServerTest, EventStreamFlushesEachEvent) {
  Server server;
  Event first_seen;
  std::atomic<bool> second_after_first{false};
  server.Handle("GET", "/events", [&](const ServerRequest&, ServerResponse& res) {
    res.event_stream = [&](EventStream& s) {
      s.Send("one\ntwo", "greeting", "1");
      // If the first event were held in a buffer, neither side could go on; the wait then runs out
      // after the guard and stores false, which the last check reports, instead of hanging the
      // test.
      second_after_first = first_seen.WaitFor(kWaitGuard);
      s.Send("[DONE]");
    };
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  Client client_;  // declared after the server: closed before it stops

  std::vector<SseEvent> events;
  SseParser sse;
  // Signalled from the parser's callback, so the handler is released only once a whole event, not
  // just some bytes of it, has reached the client.
  auto on_event = [&](const SseEvent& e) {
    events.push_back(e);
    first_seen.Set();
  };
  // Returning false from the chunk callback ends the transfer, so bytes that the parser rejects
  // stop the stream at once.
  auto res =
      client_.Stream(Context::Background(), Req("GET", Url(server, "/events")), nullptr,
                     [&](std::string_view chunk) { return sse.Feed(chunk, on_event).has_value(); });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(HeaderValue(res->headers, "content-type"), "text/event-stream");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "greeting");
  EXPECT_EQ(events[0].id, "1");
  EXPECT_EQ(events[0].data, "one\ntwo");
  EXPECT_EQ(events[1].data, "[DONE]");
  EXPECT_TRUE(second_after_first) << "the first event was held back";
}

// Any answer can be a stream with its own headers; an aborted one must not look complete.
TEST_F(HttpServerTest, StreamKeepsItsOwnHeadersAndAnAbortedOrFailedOneArrivesCut) {
  Server server;
  server.Handle("GET", "/(whole|cut|thrown)", [&](const ServerRequest& req, ServerResponse& res) {
    res.headers = {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "max-age=5"}};
    // Copied out of the request and captured by value below: the stream function runs after this
    // handler has returned, when its locals are gone.
    std::string how = req.matches[1];
    res.event_stream = [how](EventStream& s) {
      s.Write("part");
      if (how == "cut") s.Abort();
      if (how == "thrown") throw std::bad_alloc();
    };
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  Client client_;
  auto whole = client_.Do(Context::Background(), Req("GET", Url(server, "/whole")));
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->body, "part");
  EXPECT_EQ(HeaderValue(whole->headers, "Cache-Control"), "max-age=5");
  EXPECT_EQ(HeaderValue(whole->headers, "Content-Type"), "application/octet-stream");
  // Both streams have already written "part" under a 200 status, so the client can learn of the
  // failure only from the missing end of the body. Do() must therefore return an error and not a
  // short answer that looks whole.
  EXPECT_FALSE(client_.Do(Context::Background(), Req("GET", Url(server, "/cut"))));
  EXPECT_FALSE(client_.Do(Context::Background(), Req("GET", Url(server, "/thrown"))));
}

TEST_F(HttpServerTest, StreamNoticesAClientThatLeft) {
  Event writes_failed;  // outlives the server, whose stop waits for the stream that sets it
  Server server;
  server.Handle("GET", "/ticks", [&](const ServerRequest&, ServerResponse& res) {
    res.event_stream = [&](EventStream& s) {
      // Bounded at 2000 ticks of 10 ms, about 20 s, so the handler ends even if no write ever
      // fails. Normally Send() returns false soon after the client has gone.
      for (int i = 0; i < 2000 && s.Send("tick"); ++i) std::this_thread::sleep_for(10ms);
      if (!s.Alive()) writes_failed.Set();
    };
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  Client client_;  // declared after the server: closed before it stops
  // The callback refuses the first chunk, which makes the client drop the connection in the middle
  // of the stream. Stopping this way counts as success, so the result still holds a value.
  auto res = client_.Stream(Context::Background(), Req("GET", Url(server, "/ticks")), nullptr,
                            [](std::string_view) { return false; });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(writes_failed.WaitFor(kWaitGuard));
}

// Twelve streams stay open at once while a short request must still get its answer. Stop() then
// has to end all twelve in such a way that each client sees a complete body.
TEST_F(HttpServerTest, ManyLongStreamsDoNotStarveOtherRequestsAndStopEndsThem) {
  ServerOptions options;
  // Stop() gets the full guard to wait for the streams, so that a slow machine does not turn a
  // clean end into a cut one.
  options.drain_timeout = kWaitGuard;
  auto server = std::make_unique<Server>(options);
  std::atomic<int> open{0};
  server->Handle("GET", "/wait", [&](const ServerRequest&, ServerResponse& res) {
    res.event_stream = [&](EventStream& s) {
      s.Send("open");
      ++open;
      // The stream's context ends when the server stops. Returning from here lets the server
      // finish the body, which is why the clients below expect success and not a broken transfer.
      s.Ctx().WaitFor(kWaitGuard);  // until the server stops
    };
  });
  server->Handle("GET", "/ping",
                 [](const ServerRequest&, ServerResponse& res) { res.body = "pong"; });
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  std::string wait_url = Url(*server, "/wait");

  constexpr int kStreams = 12;  // more than a small fixed pool of handler threads
  // Filled with errors first, so a stream that never ran fails the final check. Each thread writes
  // only its own element, and the threads are joined before the vector is read, so no lock is
  // needed.
  std::vector<Result<Response>> results(kStreams, Err(Error("not run")));
  Event all_open;
  {
    std::vector<std::jthread> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.emplace_back([&, i] {
        Client c;
        results[i] = c.Stream(Context::Background(), Req("GET", wait_url), nullptr,
                              [](std::string_view) { return true; });
      });
    }
    // Polls for up to 20 s until every handler has sent its first event; only then do the ping and
    // the stop meet all the streams at once.
    for (int i = 0; i < 2000 && open < kStreams; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(open, kStreams);
    {
      // This inner scope closes the client's kept-alive connection before Stop() is called.
      Client client_;
      auto ping = client_.Do(Context::Background(), Req("GET", Url(*server, "/ping")));
      ASSERT_TRUE(ping) << ping.error().Message();
      EXPECT_EQ(ping->body, "pong");
    }
    // Called inside the scope of the threads: their destructors join, and the clients return only
    // once their streams have ended.
    server->Stop();  // ends every stream cleanly
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Message();
  // A stopped server refuses new connections.
  auto after = Client().Do(Context::Background(), Req("GET", wait_url));
  EXPECT_FALSE(after);
}

// With the token "abc", a second blank after the scheme becomes part of the value (" abc", four
// bytes against three) and is refused. "Bearer" alone is shorter than the scheme with its blank,
// so it fails before any token is compared. "Bearer abd" has the right length and fails on its
// content.
TEST(BearerMatchesTest, Table) {
  struct Case {
    std::string_view header;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"Bearer abc", true},
           {"BEARER abc", false},
           {"bearer abc", false},
           {"Bearer  abc", false},
           {"Bearer abc ", false},
           {" Bearer abc", false},
           {"Bearer abcd", false},
           {"Bearer ab", false},
           {"Bearer abd", false},
           {"Basic abc", false},
           {"Bearer", false},
           {"", false},
       }) {
    EXPECT_EQ(Server::BearerMatches(c.header, "abc"), c.want) << "'" << c.header << "'";
  }
}

// A '+' turns into a space only when asked for, since it is an ordinary character in a path.
// Broken escapes pass through unchanged: "zz" is not hexadecimal, and "%4" ends before its second
// digit. Decoding works on bytes, so three escapes in mixed case join into one UTF-8 character.
TEST(PercentDecodeTest, Table) {
  EXPECT_EQ(PercentDecode("a%2Fb%20c"), "a/b c");
  EXPECT_EQ(PercentDecode("a+b"), "a+b");
  EXPECT_EQ(PercentDecode("a+b", true), "a b");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(PercentDecode("%e4%B8%AD"), "中");
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string_view addr, host;
    int port;
  };
  // An empty host and port 0 are valid: listeners use both.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:7400", "127.0.0.1", 7400},
                                         {"[::1]:80", "::1", 80},
                                         {":7400", "", 7400},
                                         {"localhost:0", "localhost", 0}}) {
    auto hp = SplitHostPort(c.addr);
    ASSERT_TRUE(hp) << c.addr << ": " << hp.error().Message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  // In order: no port, an IPv6 address without brackets, brackets without a port, a bracket left
  // open, a port that is a word, one past the range, an empty one and a signed one.
  for (std::string_view bad : {"127.0.0.1", "::1:80", "[::1]", "[::1:80", "host:http", "host:65536",
                               "host:", "host:-1"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
  EXPECT_EQ(SplitHostPort("127.0.0.1").error().Message(),
            "address 127.0.0.1: missing port in address");
}

// A plain socket to the server, for what an HTTP client library would hide: bytes sent one by one,
// requests without a length, a client that stops reading or closes while a handler runs.
class RawClient {
 public:
  explicit RawClient(int port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect(), because TCP settles its window scaling in the handshake. A small
    // buffer makes the server's writes block soon once this client stops reading.
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is not an error here; it is kept for Connected(), which a test uses to
    // show that the listener has gone.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  bool Connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
  // that would end the test process. A partial send counts as failure too.
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads until `text` has arrived (true), the peer closes or the guard passes (false).
  bool ReadUntil(std::string_view text, std::chrono::milliseconds guard = kWaitGuard) {
    auto until = std::chrono::steady_clock::now() + guard;
    while (received_.find(text) == std::string::npos) {
      if (!ReadSome(until)) return false;
    }
    return true;
  }
  // True when the server closes the connection (end of stream or reset) before the guard passes.
  bool ClosedByPeer(std::chrono::milliseconds guard = kWaitGuard) {
    auto until = std::chrono::steady_clock::now() + guard;
    while (ReadSome(until)) {
    }
    return eof_;
  }
  // May be called again: the descriptor is set to -1, so the destructor does not close a number
  // that the system may have given to another socket since.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends only the sending side: the server sees the end of the request's bytes, while its answer
  // can still be read here.
  void CloseSending() { ::shutdown(fd_, SHUT_WR); }
  const std::string& Received() const { return received_; }

 private:
  // One read, waiting no longer than until the deadline. False means either time ran out or the
  // connection ended; only the latter sets eof_.
  bool ReadSome(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is the peer's orderly end and a negative value an error such as a reset. Both mean that
    // nothing more will come, so they count alike as closed.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.append(buf, size_t(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// The router must get the target as it was sent, with its escapes, and before any body.
// "/skills/a%2Fb" and "/skills/a/b" decode to the same path, so only the raw form can tell one
// segment from two.
TEST(HttpServerRouterTest, SeesTheRawTargetBeforeTheBody) {
  Mutex mu;
  std::vector<std::string> targets;
  std::vector<AccessLogEntry> log;
  ServerOptions options;
  options.router = [&](const ServerRequest& head) {
    {
      MutexLock lock(mu);
      targets.push_back(head.target);
    }
    EXPECT_TRUE(head.body.empty());
    // A Route without a handler is answered 404.
    if (head.RawPath() != "/skills/a%2Fb") return Route{};
    // The router supplies the matches itself: index 0 stays empty and index 1 holds the decoded
    // segment "a/b", so the handler reads them as it would read the groups of a pattern route. The
    // 0 before them is the body limit.
    return Route{[](const ServerRequest& req, ServerResponse& res) {
                   res.body = req.matches.at(1) + "|" + req.path + "|" + req.Query("q");
                 },
                 0,
                 {"", PercentDecode("a%2Fb")}};
  };
  options.access_log = [&](const AccessLogEntry& e) {
    MutexLock lock(mu);
    log.push_back(e);
  };
  Server server(options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  {
    Client client;
    auto res = client.Do(Context::Background(),
                         Req("GET", "http://127.0.0.1:" + std::to_string(server.Port()) +
                                        "/skills/a%2Fb?q=x%20y"));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "a/b|/skills/a/b|x y");
    res = client.Do(Context::Background(),
                    Req("GET", "http://127.0.0.1:" + std::to_string(server.Port()) + "/skills/a/b"));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 404);
  }
  server.Stop();
  MutexLock lock(mu);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/skills/a%2Fb?q=x%20y");
  ASSERT_EQ(log.size(), 2u);
  // The log keeps both forms of the path: the raw one without its query, and the decoded one that
  // handlers see.
  EXPECT_EQ(log[0].raw_path, "/skills/a%2Fb");
  EXPECT_EQ(log[0].path, "/skills/a/b");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_GT(log[0].remote_port, 0);
  EXPECT_EQ(log[1].status, 404);
}

// A route's own limit cuts the body instead of refusing it: the handler runs on the bytes that
// were kept and decides what to answer. The size in each answer shows how many bytes it got.
TEST(HttpServerRouterTest, BodyLimitsCutTheBody) {
  ServerOptions options;
  std::atomic<int> handled{0};
  options.router = [&](const ServerRequest& head) {
    size_t limit = head.RawPath() == "/small" ? 10 : 0;
    return Route{[&](const ServerRequest& req, ServerResponse& res) {
                   ++handled;
                   // Parsing without exceptions gives a discarded value on bad input. An 11-byte
                   // object cut to 10 loses its closing brace, so the cut shows up as invalid
                   // JSON.
                   auto parsed = nlohmann::json::parse(req.body, nullptr, false);
                   if (parsed.is_discarded()) {
                     res.status = 400;
                     res.body = "invalid JSON body: " + std::to_string(req.body.size());
                     return;
                   }
                   res.body = "ok " + std::to_string(req.body.size());
                 },
                 limit,
                 {}};
  };
  Server server(options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    std::string path, body;
    int want;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {"/small", R"({"a":"bc"})", 200, "ok 10"},                    // exactly the limit
           {"/small", R"({"a":"bcd"})", 400, "invalid JSON body: 10"},   // one byte past it
           {"/small", std::string(3 << 20, 'x'), 400, "invalid JSON body: 10"},
           {"/none", R"({"a":1})", 400, "invalid JSON body: 0"},  // a route that reads no body
       }) {
    Client client;
    // The 3 MiB body also checks that the server reads and drops what it does not keep, so that
    // the client can finish sending and get its answer.
    auto res = client.Do(Context::Background(), Req("POST", url + c.path, {}, c.body));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.want) << c.path << " " << c.body.size();
    EXPECT_EQ(res->body, c.answer);
  }

  // Without a length or chunks the body is empty, and the answer comes at once.
  RawClient raw(server.Port());
  // With neither Content-Length nor chunks a request has no body. A server that waited for one
  // would hang here, hence the short 3 s guard instead of the usual one.
  ASSERT_TRUE(raw.Send("POST /small HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(raw.ReadUntil("invalid JSON body: 0", 3s)) << raw.Received();
  EXPECT_EQ(raw.Received().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw.Received();
}

// The budget is 1000 bytes for the whole server, far below the route's limit of 100000, so the 503
// answers can come only from the budget. It is tested at its edge, with a chunked body, and with
// two requests sharing it.
TEST(HttpServerRouterTest, BodiesInMemoryStayWithinTheBudgetAndTheRestAre503) {
  ServerOptions options;
  options.body_memory_limit = 1000;
  Event held, release;
  options.router = [&](const ServerRequest& head) {
    // The path is reduced to a flag, captured by value, because the head belongs to the router
    // call and the handler runs later.
    return Route{[&, hold = head.RawPath() == "/hold"](const ServerRequest& req, ServerResponse& res) {
                   if (hold) {
                     held.Set();
                     (void)release.WaitFor(kWaitGuard);
                   }
                   res.body = "ok " + std::to_string(req.body.size());
                 },
                 100000,
                 {}};
  };
  Server server(options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
  auto post = [&](const std::string& path, size_t size) {
    Client client;
    auto res = client.Do(Context::Background(), Req("POST", url + path, {}, std::string(size, 'x')));
    EXPECT_TRUE(res) << res.error().Message();
    return res ? std::to_string(res->status) + " " + res->body : std::string();
  };
  const std::string busy = "503 server busy: the request bodies in memory reached the limit; retry later\n";
  // Exactly the limit still fits; one byte more does not. That this succeeds and the later posts
  // do too shows that each body's share is given back.
  EXPECT_EQ(post("/x", 1000), "200 ok 1000");
  EXPECT_EQ(post("/x", 1001), busy);
  RawClient chunked(server.Port());  // no length to take the room from at once
  // Two chunks of 0x400 = 1024 bytes. The first alone passes the budget of 1000, so the refusal
  // has to come from counting what arrives, as no total was announced.
  ASSERT_TRUE(chunked.Send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                           std::string(0x400, 'x') + "\r\n400\r\n" + std::string(0x400, 'x') + "\r\n0\r\n\r\n"));
  EXPECT_TRUE(chunked.ReadUntil("retry later\n")) << chunked.Received();
  EXPECT_TRUE(chunked.Received().starts_with("HTTP/1.1 503 ")) << chunked.Received();
  // A request's body counts until the request ends.
  std::thread holder([&] { EXPECT_EQ(post("/hold", 600), "200 ok 600"); });
  // Waits until the holding handler runs, when its 600 bytes are certainly taken; posting earlier
  // would race with it.
  ASSERT_TRUE(held.WaitFor(kWaitGuard));
  // 600 + 600 = 1200 passes the limit of 1000, while the 400 below fills it exactly.
  EXPECT_EQ(post("/x", 600), busy);
  EXPECT_EQ(post("/x", 400), "200 ok 400");
  release.Set();
  // The holder's client has its answer by now, and the next post can fit only if the 600 bytes
  // have been given back.
  holder.join();
  EXPECT_EQ(post("/x", 600), "200 ok 600");
}

TEST(HttpServerRouterTest, AStalledBodyHoldsWhatArrivedAndGoesAfterItsIdleLimit) {
  // The same stalled client twice: first with the default idle limit, to show that it holds only
  // what it sent, then with a short one, to show that its connection is closed and its bytes are
  // returned.
  for (bool idle_limit : {false, true}) {
    SCOPED_TRACE(idle_limit ? "idle limit" : "announced length");
    ServerOptions options;
    options.body_memory_limit = 1000;
    if (idle_limit) options.body_idle_timeout = 300ms;
    Event stalled_head;
    options.router = [&](const ServerRequest& head) {
      // The router runs before the body is read, so this tells that the announced length of 900 is
      // known to the server by the time the second client posts.
      if (head.RawPath() == "/stalled") stalled_head.Set();
      return Route{[](const ServerRequest& req, ServerResponse& res) { res.body = "ok " + std::to_string(req.body.size()); },
                   100000,
                   {}};
    };
    Server server(options);
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    // Announces nearly the whole budget, sends a little, then nothing more.
    RawClient stalled(server.Port());
    ASSERT_TRUE(stalled.Send("POST /stalled HTTP/1.1\r\nHost: t\r\nContent-Length: 900\r\n\r\n" + std::string(10, 'x')));
    ASSERT_TRUE(stalled_head.WaitFor(kWaitGuard));
    if (idle_limit) {
      EXPECT_TRUE(stalled.ClosedByPeer()) << "the stalled body's connection closes";
    }
    Client client;
    // Without the short limit, 600 bytes fit beside the 10 that arrived; had the announced 900
    // been reserved, 1500 would pass the budget. After the idle close, 1000 bytes need the whole
    // budget, so even those 10 must be back.
    auto res = client.Do(Context::Background(),
                         Req("POST", "http://127.0.0.1:" + std::to_string(server.Port()) + "/x", {},
                             std::string(idle_limit ? 1000 : 600, 'x')));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(std::to_string(res->status) + " " + res->body, idle_limit ? "200 ok 1000" : "200 ok 600");
  }
}

TEST(HttpServerRouterTest, ABodyThatKeepsComingOutlastsItsIdleLimit) {
  // Pieces a third of the idle limit apart, twice the limit in all: read whole. The limit is long
  // enough that a sender descheduled on a loaded machine still sends within it.
  ServerOptions options;
  options.body_idle_timeout = 3s;
  options.router = [](const ServerRequest&) {
    return Route{[](const ServerRequest& req, ServerResponse& res) { res.body = "ok " + std::to_string(req.body.size()); },
                 100000,
                 {}};
  };
  Server server(options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  RawClient slow(server.Port());
  // Sends the head alone; the seven bytes follow one by one, so each must push the idle deadline
  // further for the last one to be accepted.
  ASSERT_TRUE(slow.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n"));
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(1s);  // the pace under test, not an ordering of steps
    ASSERT_TRUE(slow.Send("x"));
  }
  EXPECT_TRUE(slow.ReadUntil("ok 7"));
}

// With no descriptor left, accept() fails while a connection still waits in the queue, so an
// immediate retry would fail again and burn a processor. The test measures processor time during
// the shortage, then checks that the waiting connection is served.
TEST(HttpServerListenerTest, OutOfDescriptorsTheListenerWaitsWithoutSpinningAndServesAfter) {
  Server server;
  server.Handle("GET", "/ok", [](const ServerRequest&, ServerResponse& res) { res.body = "fine"; });
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Message();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made while descriptors are left
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // User and system time of the whole process, so it includes the server's network threads; this
  // thread only sleeps meanwhile.
  auto cpu_seconds = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double busy = 0;
  {
    // Holds the descriptors only for this scope. The client's socket was made before it, since
    // socket() would fail in here.
    testutil::DescriptorsUsedUp full;
    // The kernel completes the connection; every accept fails with EMFILE meanwhile.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    double before = cpu_seconds();
    std::this_thread::sleep_for(500ms);
    busy = cpu_seconds() - before;
  }
  // Half of the 0.5 s window: one thread spinning on accept would come close to 0.5, while a
  // listener that pauses stays near zero.
  EXPECT_LT(busy, 0.25) << "the listener retried accept without a pause";
  std::string request = "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  // The connection made during the shortage is used, not a new one, so an answer proves that the
  // listener took up the queued connection later.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string got;
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  while (got.find("fine") == std::string::npos && poll(&p, 1, int(std::chrono::milliseconds(kWaitGuard).count())) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  EXPECT_NE(got.find("fine"), std::string::npos) << "the listener accepts again once descriptors are back: " << got;
}

// The client closes while its handler only waits. Neither handler writes anything before that, so
// the server has to notice the departure by reading, not through a failed write.
TEST(HttpServerRouterTest, RequestContextEndsWhenTheClientLeaves) {
  ServerOptions options;
  Event plain_ended, stream_ended, plain_running, stream_running;
  options.router = [&](const ServerRequest& head) {
    bool stream = head.RawPath() == "/stream";
    return Route{[&, stream](const ServerRequest& req, ServerResponse& res) {
                   if (!stream) {
                     plain_running.Set();
                     // WaitFor() tells whether the context ended or the time ran out, so the event
                     // is set only for a real end.
                     if (req.ctx.WaitFor(kWaitGuard)) plain_ended.Set();
                     return;
                   }
                   res.event_stream = [&](EventStream& s) {
                     stream_running.Set();
                     if (s.Ctx().WaitFor(kWaitGuard)) stream_ended.Set();  // quiet: writes nothing
                   };
                 },
                 0,
                 {}};
  };
  Server server(options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  struct Case {
    const char* path;
    Event* running;
    Event* ended;
  };
  for (auto [path, running, ended] : {Case{"/plain", &plain_running, &plain_ended},
                                      Case{"/stream", &stream_running, &stream_ended}}) {
    SCOPED_TRACE(path);
    RawClient raw(server.Port());
    ASSERT_TRUE(raw.Send(Get(path)));
    ASSERT_TRUE(running->WaitFor(kWaitGuard));
    // Rules out a context that had ended already before the client left.
    EXPECT_FALSE(ended->IsSet());
    raw.Close();
    EXPECT_TRUE(ended->WaitFor(kWaitGuard));
  }
}

// With end_streams_on_stop off, Stop() closes the listener and the idle connection but lets a
// running stream go on past the drain limit. The stream must still deliver events and end
// properly, and its connection must close after it instead of waiting for another request.
TEST(HttpServerRouterTest, StopClosesIdleConnectionsAndLeavesStreamsRunning) {
  ServerOptions options;
  options.end_streams_on_stop = false;
  options.drain_timeout = 100ms;
  // Declared before the server, as is stream_done, because the stream goes on using both after
  // Stop() has returned. The room for four events lets TrySend() succeed without a receiver
  // waiting.
  Chan<std::string> events(4);
  Event stream_done;
  options.router = [&](const ServerRequest& head) {
    bool stream = head.RawPath() == "/stream";
    return Route{[&, stream](const ServerRequest&, ServerResponse& res) {
                   if (!stream) {
                     res.body = "pong";
                     return;
                   }
                   res.event_stream = [&](EventStream& s) {
                     // Ends when the channel is closed, which is how the test finishes the stream;
                     // the guard keeps an abandoned handler from waiting for good.
                     while (auto e = events.RecvFor(kWaitGuard)) {
                       if (!s.Send(*e)) break;
                     }
                     stream_done.Set();
                   };
                 },
                 0,
                 {}};
  };
  Server server(options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  RawClient idle(server.Port());
  ASSERT_TRUE(idle.Send(Get("/ping")));
  // Once the answer is complete the connection is kept alive and waits for a next request: the
  // idle state that Stop() has to close.
  ASSERT_TRUE(idle.ReadUntil("pong"));
  RawClient stream(server.Port());
  ASSERT_TRUE(stream.Send(Get("/stream")));
  ASSERT_TRUE(events.TrySend("one"));
  ASSERT_TRUE(stream.ReadUntil("data: one\n\n"));

  server.Stop();  // returns after the drain limit: the stream still runs
  EXPECT_TRUE(idle.ClosedByPeer(2s)) << "the idle keep-alive connection stays open";
  EXPECT_FALSE(RawClient(server.Port()).Connected()) << "the listener still accepts";
  EXPECT_FALSE(stream_done.IsSet());
  ASSERT_TRUE(events.TrySend("two"));
  EXPECT_TRUE(stream.ReadUntil("data: two\n\n")) << stream.Received();
  events.Close();
  // The zero-length chunk is what ends a chunked body, so seeing it proves that the stream was
  // completed and not cut.
  EXPECT_TRUE(stream.ReadUntil("0\r\n\r\n")) << "the stream did not end cleanly";
  EXPECT_TRUE(stream.ClosedByPeer()) << "a stopped server keeps the connection";
}

// The header limit covers the head as a whole. A client that keeps sending a byte now and then
// makes progress at every read, so a limit that started anew with each one would let it go on.
TEST(HttpServerRouterTest, HeaderTimeOutCutsASlowHeader) {
  ServerOptions options;
  options.header_timeout = 300ms;
  std::atomic<bool> handled{false};
  options.router = [&](const ServerRequest&) {
    return Route{[&](const ServerRequest&, ServerResponse&) { handled = true; }, 0, {}};
  };
  Server server(options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  RawClient raw(server.Port());
  std::string request = "GET /slow HTTP/1.1\r\nHost: t\r\nX-Padding: " + std::string(40, 'p') +
                        "\r\n\r\n";
  bool cut = false;
  for (char c : request) {  // about 1.5 s in all, if the server waited
    // Either sign of the cut will do: a send can fail because the server has closed already, or
    // the probe below sees the close first.
    if (!raw.Send(std::string_view(&c, 1))) {
      cut = true;
      break;
    }
    // Paces the bytes as well: an open connection takes the full 20 ms to give false. The 300 ms
    // limit so passes after about 15 of the 84 bytes, well before the blank line that ends the
    // head.
    if (raw.ClosedByPeer(20ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut || raw.ClosedByPeer(2s));
  EXPECT_FALSE(handled);
}

TEST(HttpServerRouterTest, RequestAndIdleTimeOutsCloseTheConnection) {
  ServerOptions options;
  options.request_timeout = 300ms;
  options.idle_timeout = 300ms;
  std::atomic<int> handled{0};
  options.router = [&](const ServerRequest&) {
    return Route{[&](const ServerRequest&, ServerResponse& res) {
                   ++handled;
                   res.body = "done";
                 },
                 1000,
                 {}};
  };
  Server server(options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));

  // A body that never completes: cut when the whole request's time is up.
  RawClient slow(server.Port());
  // Three of ten announced bytes, then silence. The handler must not run on the part that came,
  // which the unchanged count shows.
  ASSERT_TRUE(slow.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(slow.ClosedByPeer(5s));
  EXPECT_EQ(handled, 0);

  // A kept-alive connection without a next request: closed after the idle time.
  RawClient idle(server.Port());
  // A request that succeeds first, so that the close afterwards comes from the idle limit between
  // requests and not from the time given to a request.
  ASSERT_TRUE(idle.Send(Get("/x")));
  ASSERT_TRUE(idle.ReadUntil("done"));
  EXPECT_TRUE(idle.ClosedByPeer(5s));
  // Still one: only the complete request reached the handler.
  EXPECT_EQ(handled, 1);
}

// A body cut short or malformed reaches neither handler nor a silent close: it is answered (by
// the body-error hook when set) and logged, and the connection closes.
TEST(HttpServerRouterTest, BodiesThatCannotBeReadAreAnsweredAndLogged) {
  // Three ways for a body to fail: its announced length is not reached, a chunk size is not
  // hexadecimal, or a chunk announces five bytes and brings two. The bad size is noticed from the
  // bytes alone; the other two need the client to end its sending side.
  struct Case {
    std::string request;
    bool close_sending;
    std::string error;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", true,
       "read body: the connection ended before the body's end"},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false,
       "read body: malformed body: bad chunk"},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       "read body: the connection ended before the body's end"},
  };
  // Runs every case without and with the hook: the status, the closing and the log entry must be
  // the same, and only the text of the answer differs.
  for (bool hook : {false, true}) {
    ServerOptions options;
    std::atomic<int> handled{0};
    options.router = [&](const ServerRequest&) {
      return Route{[&](const ServerRequest&, ServerResponse&) { ++handled; }, 1000, {}};
    };
    Mutex mu;
    std::vector<int> logged;
    options.access_log = [&](const AccessLogEntry& e) {
      MutexLock lock(mu);
      logged.push_back(e.status);
    };
    if (hook) {
      // The hook gets the request's head, so it can name the path although the body was never read
      // whole.
      options.body_error = [](const ServerRequest& head, int status, const std::string& error, ServerResponse& res) {
        res.SetJson("{\"path\":\"" + head.path + "\",\"error\":\"" + error + "\"}", status);
      };
    }
    Server server(options);
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    for (const Case& c : cases) {
      RawClient client(server.Port());
      ASSERT_TRUE(client.Send(c.request));
      if (c.close_sending) client.CloseSending();
      // Waiting for the close does two things: it checks that the connection is not reused after a
      // broken body, and it collects the whole answer for the comparisons below.
      EXPECT_TRUE(client.ClosedByPeer()) << c.request;
      const std::string& got = client.Received();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
      // Without a hook the answer is the error text and a newline.
      std::string body = hook ? "{\"path\":\"/x\",\"error\":\"" + c.error + "\"}" : c.error + "\n";
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + body)) << got;
    }
    // Makes sure that the entries of all three requests are in before the log is read.
    server.Stop();
    EXPECT_EQ(handled, 0);
    MutexLock lock(mu);
    // One 400 for each case: a failed body is logged once, like any other answer.
    EXPECT_EQ(logged, std::vector<int>(3, 400));
  }
}

TEST(HttpServerRouterTest, AStreamWaitsForAClientThatPausesReading) {
  // Far more than the socket buffers hold, so that writes block while the client pauses.
  constexpr int kEvents = 400;
  // 400 events of 16 KiB make 6.25 MiB, all of which the server has to get through a client with a
  // tiny receive buffer.
  const std::string payload(16 << 10, 'e');
  ServerOptions options;
  options.router = [&](const ServerRequest&) {
    return Route{[&](const ServerRequest&, ServerResponse& res) {
                   res.event_stream = [&](EventStream& s) {
                     for (int i = 0; i < kEvents; ++i) {
                       if (!s.Send(payload, "", std::to_string(i))) return;
                     }
                     s.Send("[DONE]");
                   };
                 },
                 0,
                 {}};
  };
  Server server(options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  RawClient raw(server.Port(), 4096);
  ASSERT_TRUE(raw.Send(Get("/events")));
  // The stream is known to be running before the pause begins, so the pause falls in the middle of
  // its writes.
  ASSERT_TRUE(raw.ReadUntil("id: 0\n"));
  std::this_thread::sleep_for(5500ms);  // longer than the write time-out servers often have
  ASSERT_TRUE(raw.ReadUntil("data: [DONE]\n\n")) << raw.Received().size();
  // The number on each event shows that none was lost around the pause. The newline in the search
  // keeps "id: 1" from matching "id: 10".
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_NE(raw.Received().find("id: " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

// A second server on a port that is taken must fail in Start() with the address, the step and the
// system's reason, so that an operator can tell from the message alone what went wrong.
TEST(HttpServerRouterTest, BindErrorsNameTheirCause) {
  Server first;
  ASSERT_TRUE(first.Start("127.0.0.1", 0));
  Server second;
  auto res = second.Start("127.0.0.1", first.Port());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "listen 127.0.0.1:" + std::to_string(first.Port()) + ": bind: Address already in use");
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

// A route that streams its body: the handler reads it piece by piece while the client sends it.
class StreamedBodyTest : public HttpServerTest {
 protected:
  // The handler reads its body until an empty piece and answers with two numbers: the bytes
  // counted and the length the client announced. A read error is stored for the test, since the
  // client may be gone by the time an answer to it is written.
  void SetUp() override {
    ServerOptions o;
    o.router = [this](const ServerRequest&) {
      Route r;
      r.stream_body = true;
      r.handler = [this](const ServerRequest& req, ServerResponse& res) {
        // A request without a body gets no reader, so this has to be checked before the first
        // Next().
        if (!req.body_reader) {
          res.body = "no body";
          return;
        }
        size_t total = 0, pieces = 0;
        for (;;) {
          auto piece = req.body_reader->Next();
          if (!piece) {
            MutexLock lock(mu_);
            error_ = piece.error().Message();
            res.status = 400;
            return;
          }
          // An empty piece marks the end of the body; an error comes as a failed result above, so
          // a body cut short cannot be taken for a complete one.
          if (piece->empty()) break;
          total += piece->size();
          ++pieces;
          // Makes the handler slower than the sender, so that the body piles up and the server has
          // to hold back its reading.
          if (slow_) std::this_thread::sleep_for(2ms);
        }
        res.body = std::to_string(total) + " " + std::to_string(req.body_reader->Length());
      };
      return r;
    };
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->Start("127.0.0.1", 0));
  }
  std::string Error() {
    MutexLock lock(mu_);
    return error_;
  }

  std::unique_ptr<Server> server_;
  std::atomic<bool> slow_{false};
  Mutex mu_;
  std::string error_ VYX_GUARDED_BY(mu_);
};

// Uploads the same 10 MiB with a known length and then with -1, which makes the client send
// chunks.
TEST_F(StreamedBodyTest, KnownAndChunkedLengthsFromABodyReader) {
  Client client;
  for (int64_t announced : {int64_t(10) << 20, int64_t(-1)}) {
    // 10 MiB sent from a reader, read slowly: the server reads ahead only so far.
    size_t sent = 0;
    const size_t total = size_t(10) << 20;
    BodySource source;
    source.length = announced;
    // Fills as much as is asked for until the total is reached. After that take is 0, and the
    // empty read tells the client that the body is finished.
    source.read = [&](char* buf, size_t n) -> Result<size_t> {
      size_t take = std::min(n, total - sent);
      std::memset(buf, 'x', take);
      sent += take;
      return take;
    };
    // Only the upload of known length is read slowly; the chunked one runs at full speed.
    slow_ = announced > 0;
    std::string body;
    auto res = client.StreamUpload(Context::Background(), Req("PUT", Url(*server_, "/upload")), source, nullptr,
                                   [&](std::string_view chunk) {
                                     body.append(chunk);
                                     return true;
                                   });
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    // Length() gives back what was announced: the answers are "10485760 10485760" and then
    // "10485760 -1", so a chunked body is shown to the handler as one of unknown length.
    EXPECT_EQ(body, std::to_string(total) + " " + std::to_string(announced));
  }
  // Without a body the handler sees no reader; a plain body is streamed too.
  auto empty = client.Do(Context::Background(), Req("GET", Url(*server_, "/x")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "no body");
  auto small = client.Do(Context::Background(), Req("POST", Url(*server_, "/x"), {}, "hello"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "5 5");
}

// The upload's source fails midway. The client must report the source's own error, and the
// server's handler must get a read error and not an early end that looks like a whole body.
TEST_F(StreamedBodyTest, AReaderThatFailsEndsTheRequestAndTheServerSeesABrokenBody) {
  Client client;
  size_t sent = 0;
  BodySource source;
  // Announces 1 MiB although the source gives up at about 100000 bytes, so the server can tell
  // that the body is incomplete.
  source.length = 1 << 20;
  source.read = [&](char* buf, size_t n) -> Result<size_t> {
    if (sent >= 100000) return Errf("disk gone");
    size_t take = std::min<size_t>(n, 1000);
    std::memset(buf, 'y', take);
    sent += take;
    return take;
  };
  auto res = client.StreamUpload(Context::Background(), Req("POST", Url(*server_, "/upload")), source, nullptr,
                                 [](std::string_view) { return true; });
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("disk gone"), std::string::npos) << res.error().Message();
  // The client returns as soon as its source fails, while the handler learns of the broken
  // connection on its own thread some time later; so this polls for the stored error up to the
  // guard.
  for (auto t0 = std::chrono::steady_clock::now(); Error().empty() && std::chrono::steady_clock::now() - t0 < kWaitGuard;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(Error().find("read request body"), std::string::npos) << Error();
}

}  // namespace
}  // namespace base::http

#include "base/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/http_client.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 20s;  // guards waits; never what a test measures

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
  std::string Url(const Server& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
  }
};

TEST_F(HttpServerTest, RoutesRequestsAndLogsAccess) {
  std::mutex mu;
  std::vector<AccessLogEntry> log;
  ServerOptions options;
  options.max_body_bytes = 1000;
  options.access_log = [&](const AccessLogEntry& e) {
    std::lock_guard lock(mu);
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

    res = client_.Do(Context::Background(),
                     Req("POST", Url(server, "/items/x"), {}, std::string(2000, 'x')));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 413);
  }
  server.Stop();
  std::lock_guard lock(mu);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/items/abc");
  EXPECT_EQ(log[0].status, 201);
  EXPECT_EQ(log[0].remote_addr, "127.0.0.1");
  EXPECT_EQ(log[1].status, 404);
}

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
           {"/private", "s3cret", 401},
           {"/private", "Bearer s3cret", 200},
           {"/private", "bearer s3cret", 200},
           {"/health", "", 200},
       }) {
    Headers h;
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto res = client_.Do(Context::Background(), Req("GET", Url(server, c.path), h));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, c.want) << c.path << " with '" << c.auth << "'";
  }
  EXPECT_FALSE(Server::BearerMatches("Bearer ", ""));  // an empty token never matches
}

TEST_F(HttpServerTest, EventStreamFlushesEachEvent) {
  Server server;
  Event first_seen;
  std::atomic<bool> second_after_first{false};
  server.Handle("GET", "/events", [&](const ServerRequest&, ServerResponse& res) {
    res.event_stream = [&](EventStream& s) {
      s.Send("one\ntwo", "greeting", "1");
      second_after_first = first_seen.WaitFor(kGuard);
      s.Send("[DONE]");
    };
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  Client client_;  // declared after the server: closed before it stops

  std::vector<SseEvent> events;
  SseParser sse;
  auto on_event = [&](const SseEvent& e) {
    events.push_back(e);
    first_seen.Set();
  };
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

TEST_F(HttpServerTest, StreamNoticesAClientThatLeft) {
  Server server;
  Event writes_failed;
  server.Handle("GET", "/ticks", [&](const ServerRequest&, ServerResponse& res) {
    res.event_stream = [&](EventStream& s) {
      for (int i = 0; i < 2000 && s.Send("tick"); ++i) std::this_thread::sleep_for(10ms);
      if (!s.Alive()) writes_failed.Set();
    };
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  Client client_;  // declared after the server: closed before it stops
  auto res = client_.Stream(Context::Background(), Req("GET", Url(server, "/ticks")), nullptr,
                            [](std::string_view) { return false; });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(writes_failed.WaitFor(kGuard));
}

TEST_F(HttpServerTest, ManyLongStreamsDoNotStarveOtherRequestsAndStopEndsThem) {
  ServerOptions options;
  options.drain_timeout = kGuard;
  auto server = std::make_unique<Server>(options);
  std::atomic<int> open{0};
  server->Handle("GET", "/wait", [&](const ServerRequest&, ServerResponse& res) {
    res.event_stream = [&](EventStream& s) {
      s.Send("open");
      ++open;
      s.Ctx().WaitFor(kGuard);  // until the server stops
    };
  });
  server->Handle("GET", "/ping",
                 [](const ServerRequest&, ServerResponse& res) { res.body = "pong"; });
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  std::string wait_url = Url(*server, "/wait");

  constexpr int kStreams = 12;  // more than httplib's default pool of 8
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
    for (int i = 0; i < 2000 && open < kStreams; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(open, kStreams);
    {
      Client client_;
      auto ping = client_.Do(Context::Background(), Req("GET", Url(*server, "/ping")));
      ASSERT_TRUE(ping) << ping.error().Message();
      EXPECT_EQ(ping->body, "pong");
    }
    server->Stop();  // ends every stream cleanly
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Message();
  // A stopped server refuses new connections.
  auto after = Client().Do(Context::Background(), Req("GET", wait_url));
  EXPECT_FALSE(after);
}

TEST(BearerMatchesTest, Table) {
  EXPECT_TRUE(Server::BearerMatches("Bearer abc", "abc"));
  EXPECT_TRUE(Server::BearerMatches("BEARER abc", "abc"));
  EXPECT_FALSE(Server::BearerMatches("Bearer abcd", "abc"));
  EXPECT_FALSE(Server::BearerMatches("Bearer ab", "abc"));
  EXPECT_FALSE(Server::BearerMatches("Basic abc", "abc"));
  EXPECT_FALSE(Server::BearerMatches("", "abc"));
}

}  // namespace
}  // namespace base::http

// `tavlo test-serve` as a process: the token gate, the probe, the guide, the events and runtime
// routes, the quit route and the managed server's end, the port fallback and a bad flag.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tavlo/tests/support.h"
#include "testing/fakes/fake_provider.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::TestServe;

constexpr char kLongDenied[] = "test-serve: 令牌无效,请用启动时打印的 ?t=<token> URL 访问\n";

// Lines of standard error that the logger wrote ("2026/12/15 10:00:00 ...").
std::vector<std::string> LoggerLines(const std::string& err) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (const auto& line : base::Split(err, "\n")) {
    if (std::regex_search(line, kStamp)) out.push_back(line);
  }
  return out;
}

// The first bytes of a streamed answer (the stream is left after them).
std::string FirstBytes(const TestServe& serve, const std::string& path, size_t want) {
  base::http::ClientOptions o;
  o.proxy_from_env = false;
  o.overall_timeout = 10s;
  base::http::Client client(o);
  std::string got;
  base::http::Request req;
  req.url = serve.Url(path);
  (void)client.Stream(base::Context::Background(), req, nullptr, [&](std::string_view chunk) {
    got.append(chunk);
    return got.size() < want;
  });
  return got;
}

TEST(TestServeProcess, TokenGateRoutesAndQuit) {
  TestServe serve;
  ASSERT_TRUE(serve.Ready()) << serve.Stderr();
  EXPECT_EQ(serve.Token().size(), 32u);
  EXPECT_NE(serve.Stderr().find("  打开:       http://tavlo.localhost:"), std::string::npos) << serve.Stderr();

  // The probe needs no token.
  auto probe = serve.Do("HEAD", "/tavlo-host-probe", {}, "", false);
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_EQ(probe->status, 204);
  EXPECT_EQ(base::http::HeaderValue(probe->headers, "Cache-Control"), "no-store");

  // "/" without a token, with "?t=", then with the cookie alone; a wrong "t" beats a good cookie.
  auto bare = serve.Do("GET", "/", {}, "", false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
  EXPECT_EQ(bare->body, kLongDenied);
  auto with_t = serve.Do("GET", "/");
  ASSERT_TRUE(with_t);
  EXPECT_EQ(with_t->status, 200);
  EXPECT_NE(with_t->body.find("<html"), std::string::npos);
  std::string set_cookie = base::http::HeaderValue(with_t->headers, "Set-Cookie");
  EXPECT_EQ(set_cookie, "tavlo-test-token=" + serve.Token() + "; Path=/; HttpOnly; SameSite=Lax");
  base::http::Headers cookie = {{"Cookie", "other=1; tavlo-test-token=" + serve.Token()}};
  auto by_cookie = serve.Do("GET", "/", cookie, "", false);
  ASSERT_TRUE(by_cookie);
  EXPECT_EQ(by_cookie->status, 200);
  auto wrong = serve.Do("GET", "/?t=" + std::string(32, '0'), cookie, "", false);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto wrong_own = serve.Do("GET", "/test-serve/guide?t=x", cookie, "", false);
  ASSERT_TRUE(wrong_own);
  EXPECT_EQ(wrong_own->status, 403);
  EXPECT_EQ(wrong_own->body, "test-serve: 令牌无效\n");

  // The guide with its two headers.
  auto guide = serve.Do("GET", "/test-serve/guide");
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->status, 200);
  EXPECT_EQ(base::http::HeaderValue(guide->headers, "Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(base::http::HeaderValue(guide->headers, "X-Tavlo-Version"), "dev");
  EXPECT_EQ(base::http::HeaderValue(guide->headers, "X-Tavlo-Platform"), "linux/amd64");
  EXPECT_TRUE(guide->body.starts_with("# ")) << guide->body.substr(0, 100);

  // Events: POST refused after the token check; GET opens with ": connected".
  auto post_events = serve.Do("POST", "/test-serve/events");
  ASSERT_TRUE(post_events);
  EXPECT_EQ(post_events->status, 405);
  EXPECT_EQ(post_events->body, "method not allowed\n");
  const std::string connected = ": connected\n\n";
  EXPECT_EQ(FirstBytes(serve, "/test-serve/events", connected.size()), connected);

  // A bound call through the runtime path, and a failing one as its text.
  auto load = serve.Do("POST", "/tavlo-runtime/call", {{"Content-Type", "application/json"}},
                       R"({"name":"tavlo/internal/desktop.AppConfig.Load","args":[]})");
  ASSERT_TRUE(load);
  EXPECT_EQ(load->status, 200) << load->body;
  auto cfg = base::ParseJson(load->body);
  ASSERT_TRUE(cfg) << load->body;
  EXPECT_EQ((*cfg)["serverAddr"], serve.ServerAddr());
  auto unknown = serve.Do("POST", "/tavlo-runtime/call", {}, R"({"name":"tavlo/internal/desktop.No.Such","args":[]})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 500);
  EXPECT_NE(unknown->body.find("No.Such"), std::string::npos) << unknown->body;
  // The runtime and the loopback API refuse a host that is not local.
  auto foreign = serve.Do("POST", "/tavlo-runtime/call", {{"Host", "evil.example:80"}}, "{}");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "forbidden host\n");

  // The cold start brings the managed server up; the token route then reports it.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto tok = serve.Do("GET", "/tavlo-api/token");
        return tok && tok->body.find("\"running\":true") != std::string::npos;
      },
      30s))
      << serve.Stderr();
  ASSERT_TRUE(testing::Listening(serve.ServerAddr()));

  // Quit: only POST; 204 at once, status 0, and the managed server is gone.
  auto get_quit = serve.Do("GET", "/test-serve/quit");
  ASSERT_TRUE(get_quit);
  EXPECT_EQ(get_quit->status, 405);
  auto quit = serve.Do("POST", "/test-serve/quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 204);
  auto status = serve.WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << serve.Stderr();
  EXPECT_FALSE(testing::Listening(serve.ServerAddr()));
}

// Reads a streamed answer, noting when each chunk came; `leave` (optional) ends the reading early.
struct Streamed {
  std::string text;
  int status = 0;
};
Streamed StreamPost(const TestServe& serve, const std::string& path, const std::string& body,
                 const std::function<bool(const std::string&)>& leave = nullptr) {
  base::http::ClientOptions o;
  o.proxy_from_env = false;
  o.overall_timeout = 30s;
  base::http::Client client(o);
  base::http::Request req;
  req.method = "POST";
  req.url = serve.Url(path);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  Streamed out;
  auto res = client.Stream(
      base::Context::Background(), req,
      [&](int status, const base::http::Headers&) {
        out.status = status;
        return true;
      },
      [&](std::string_view chunk) {
        out.text.append(chunk);
        return !(leave && leave(out.text));
      });
  EXPECT_TRUE(res) << res.error().Message();
  return out;
}

// The harness proxy against the real vyxh server that test-serve manages, with the fake provider.
class ProxyThroughTestServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::RealVyxh().empty()) GTEST_SKIP() << "vyxh server is not in this build";
    ASSERT_TRUE(provider_.Ok()) << provider_.StartError();
    TestServe::Options o;
    o.vyx_settings = R"({"providers":{"fake":{"base_url":")" + provider_.BaseUrl() +
                     R"(","api_key":"k","models":["m"]}},"default":"fake/m"})";
    serve_ = std::make_unique<TestServe>(o);
    ASSERT_TRUE(serve_->Ready()) << serve_->Stderr();
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          auto health = serve_->Do("GET", "/tavlo-api/v1/health");
          return health && health->status == 200;
        },
        30s))
        << serve_->Stderr();
  }

  fakes::FakeProvider provider_;
  std::unique_ptr<TestServe> serve_;
};

TEST_F(ProxyThroughTestServe, PrefixStrippedWithTheBearer) {
  // The managed server's bearer is added by the proxy: the page sends none.
  auto bare = serve_->Do("GET", "/tavlo-api");
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->status, 401) << bare->body;
  auto health = serve_->Do("GET", "/tavlo-api/v1/health", {{"Authorization", "Bearer wrong"}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(base::ParseJson(health->body).value()["status"], "ok");
  auto missing = serve_->Do("GET", "/tavlo-api/v1/no-such-route");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(ProxyThroughTestServe, StreamedTurnArrivesAsWrittenAndLeavingCancelsIt) {
  provider_.Script({{"content", "one two three four five"}, {"chunks", 5}, {"delay_ms", 150}});
  Streamed turn = StreamPost(*serve_, "/tavlo-api/v1/responses", R"({"input":"hi","stream":true})");
  EXPECT_EQ(turn.status, 200);
  EXPECT_NE(turn.text.find("event: response.completed"), std::string::npos) << turn.text;
  EXPECT_NE(turn.text.find("response.output_text.delta"), std::string::npos) << turn.text;

  // Nothing is held back: the first delta reaches the page while the provider still holds the
  // stream open, and a page that leaves then cancels the turn.
  provider_.Script({{"content", "a slow answer"}, {"chunks", 2}, {"hang", true}});
  Streamed left = StreamPost(*serve_, "/tavlo-api/v1/responses", R"({"input":"go","stream":true})",
                          [](const std::string& text) { return text.find("response.output_text.delta") != std::string::npos; });
  static const std::regex kSession(R"re("vyx:session_id":"([^"]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(left.text, m, kSession)) << left.text;
  std::string rid = "resp_" + m[1].str() + "_0001";
  std::string status;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto snap = serve_->Do("GET", "/tavlo-api/v1/responses/" + rid);
        if (!snap || snap->status != 200) return false;
        status = base::ParseJson(snap->body).value()["status"];
        return status != "in_progress";
      },
      20s));
  EXPECT_EQ(status, "cancelled");
}

TEST_F(ProxyThroughTestServe, OnlyThePageWidensAConversationsPolicy) {
  provider_.Script({{"content", "ok"}});
  auto made = serve_->Do("POST", "/tavlo-api/v1/responses", {{"Content-Type", "application/json"}},
                         R"({"input":"hi","vyx:session":{"policy":"write-workspace"}})");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  std::string sid = base::ParseJson(made->body).value()["vyx:session_id"];
  std::string path = "/v1/conversations/" + sid + "/policy";

  // A command that read the bearer token from the data folder goes to the server itself: it may
  // narrow, never widen.
  auto token = base::ReadFile(serve_->ConfigDir() + "/server-data/token");
  ASSERT_TRUE(token);
  base::http::ClientOptions o;
  o.proxy_from_env = false;
  o.overall_timeout = 10s;
  base::http::Client direct(o);
  auto put = [&](const std::string& policy, base::http::Headers headers) {
    headers.emplace_back("Authorization", "Bearer " + base::TrimSpace(*token));
    auto res = direct.Do(base::Context::Background(),
                         {"PUT", "http://" + serve_->ServerAddr() + path, headers, R"({"policy":")" + policy + R"("})"});
    EXPECT_TRUE(res) << res.error().Message();
    return res ? res->status : 0;
  };
  EXPECT_EQ(put("off", {}), 403);
  EXPECT_EQ(put("off", {{"X-Vyx-Admin-Token", base::TrimSpace(*token)}}), 403);
  EXPECT_EQ(put("write-workspace", {}), 200);
  auto state = serve_->Do("GET", "/tavlo-api" + path.substr(0, path.size() - 7));
  ASSERT_TRUE(state);
  EXPECT_EQ(base::ParseJson(state->body).value()["policy"], "write-workspace") << state->body;

  // The page is the user: through the desktop's proxy the change takes effect.
  auto widened = serve_->Do("PUT", "/tavlo-api" + path, {{"Content-Type", "application/json"}}, R"({"policy":"off"})");
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->status, 200) << widened->body;
  EXPECT_EQ(base::ParseJson(widened->body).value()["policy"], "off");
}

TEST(TestServeProcess, TakenPortFallsBackWithAWarning) {
  // Hold a port on 127.0.0.1 so that test-serve cannot have it.
  base::UniqueFd held(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(held.get(), 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(held.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);

  TestServe::Options o;
  o.server_mode = "remote";  // no managed server needed here
  o.args = {"-port", std::to_string(port)};
  TestServe serve(o);
  ASSERT_TRUE(serve.Ready()) << serve.Stderr();
  EXPECT_NE(serve.Stderr().find("警告: 端口 " + std::to_string(port) + " 被占用,已回退随机端口"), std::string::npos)
      << serve.Stderr();
  EXPECT_EQ(serve.Base().find(":" + std::to_string(port) + "/"), std::string::npos) << serve.Base();
  EXPECT_EQ(serve.Quit(), 0);
}

TEST(TestServeProcess, InterruptAndTerminationQuitInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    TestServe serve;
    ASSERT_TRUE(serve.Ready()) << serve.Stderr();
    ASSERT_TRUE(testing::WaitFor([&] { return testing::Listening(serve.ServerAddr()); }, 60s)) << serve.Stderr();
    serve.Signal(sig);
    auto status = serve.WaitExit(15s);
    ASSERT_TRUE(status.has_value()) << sig;
    EXPECT_EQ(status->code, 0) << sig << serve.Stderr();
    EXPECT_FALSE(testing::Listening(serve.ServerAddr())) << "the managed server is stopped too";
  }
}

TEST(TestServeProcess, BadFlagIsOneLoggerLineAndStatusOne) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-bogus"},
                                               std::vector<std::string>{"-port", "x"},
                                               std::vector<std::string>{"-h"}}) {
    TestServe::Options o;
    o.args = args;
    o.wait_ready = false;
    TestServe serve(o);
    auto status = serve.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << args[0];
    EXPECT_EQ(status->code, 1) << args[0];
    std::string err = serve.Stderr();
    EXPECT_EQ(LoggerLines(err).size(), 1u) << err;
    EXPECT_NE(err.find("Usage of test-serve:"), std::string::npos) << err;
    EXPECT_NE(err.find("监听端口(仅 127.0.0.1;被占时回退随机端口)"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tavlo

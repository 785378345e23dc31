// `tavlo test-serve` as a process: the token gate, the probe, the guide, the events and runtime
// routes, the quit route and the managed server's end, the port fallback and a bad flag.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tavlo/tests/support.h"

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
  auto t0 = std::chrono::steady_clock::now();
  auto quit = serve.Do("POST", "/test-serve/quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 204);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto status = serve.WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << serve.Stderr();
  EXPECT_FALSE(testing::Listening(serve.ServerAddr()));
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

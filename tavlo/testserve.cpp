/*
 * Runs the application headless behind a local HTTP server and guards it with a random token. A
 * request passes the probe check, then the token check, and then reaches a test route or the
 * application's own router; a token given in the query is turned into a cookie on the answer, so
 * later requests need not repeat it. Desktop events flow from the headless application into a
 * shared transport, which the events route streams out. The quit route and the signals cancel one
 * context, and a waiting thread turns that into the application's quit.
 */
#include "tavlo/testserve.h"

#include <signal.h>

#include <thread>

#include "base/build_platform.h"
#include "base/crypto.h"
#include "base/flag.h"
#include "base/log.h"
#include "base/signal_watch.h"
#include "base/text.h"
#include "tavlo/app_handler.h"
#include "tavlo/internal/desktop/services.h"
#include "tavlo/internal/desktop/update/version.h"
#include "tavlo/localserv.h"
#include "tavlo/platform/headless.h"

namespace tavlo {

namespace http = base::http;

namespace {

constexpr char kShortDenied[] = "test-serve: 令牌无效\n";
constexpr char kLongDenied[] = "test-serve: 令牌无效,请用启动时打印的 ?t=<token> URL 访问\n";

http::Route Answer(http::Handler handler) { return http::Route{std::move(handler), 0, {}}; }

// The handler keeps the bare pointer and reads it when the request is answered, so text must have
// static storage, as the two constants above do.
http::Route Denied(const char* text) {
  return Answer([text](const http::ServerRequest&, http::ServerResponse& res) {
    res.status = 403;
    res.body = text;
  });
}

// The first cookie of that name over every Cookie header; nullopt when none.
std::optional<std::string> CookieValue(const http::ServerRequest& head, std::string_view name) {
  for (const auto& [key, value] : head.headers) {
    if (base::ToLowerAscii(key) != "cookie") continue;
    for (const std::string& part : base::Split(value, ";")) {
      std::string pair = base::TrimSpace(part);
      // The first '=' splits the pair, so a value may itself contain '='. A part without one is
      // skipped.
      size_t eq = pair.find('=');
      if (eq == std::string::npos || pair.substr(0, eq) != name) continue;
      std::string v = pair.substr(eq + 1);
      // One pair of surrounding quotes is dropped: tavlo-test-token="ab" yields ab. The size check
      // keeps a lone quote from counting as both ends.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

// Adds the cookie header to whatever the route answers.
http::Route WithCookie(http::Route route, std::string cookie) {
  // The cookie is empty when the request was admitted by its cookie instead of the query; the
  // route then passes through untouched.
  if (cookie.empty()) return route;
  http::Handler inner = route.handler;
  route.handler = [inner, cookie](const http::ServerRequest& req, http::ServerResponse& res) {
    // Once wrapped, the route has a handler, so a route that came without one has to get its 404
    // here.
    if (inner) {
      inner(req, res);
    } else {
      res.status = 404;
      res.body = "404 page not found\n";
    }
    // Added after the inner handler has run, because a handler may assign the whole header list,
    // as the event stream's does; a cookie set earlier would be lost.
    res.headers.emplace_back("Set-Cookie", cookie);
  };
  return route;
}

void ServeGuide(const http::ServerRequest&, http::ServerResponse& res) {
  res.content_type = "text/markdown; charset=utf-8";
  res.headers.emplace_back("Cache-Control", "no-store");
  res.headers.emplace_back("X-Tavlo-Version", std::string(desktop::AppVersion()));
  res.headers.emplace_back("X-Tavlo-Platform", fmt::format("{}/{}", base::BuildOS(), base::BuildArch()));
  res.body = std::string(TestGuide());
}

}  // namespace

std::string RandToken() { return base::RandomHex(16); }

bool TestTokenOK(const http::ServerRequest& head, std::string_view token, std::string* set_cookie) {
  std::string t = head.Query("t");
  if (!t.empty()) {
    // A wrong query token fails here without a look at the cookie, and set_cookie stays as it was.
    if (!base::ConstantTimeEqual(t, token)) return false;
    *set_cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kTestTokenCookie, token);
    return true;
  }
  auto cookie = CookieValue(head, kTestTokenCookie);
  return cookie && base::ConstantTimeEqual(*cookie, token);
}

// The inner router is built from parts.app before parts is moved into the returned closure. That
// closure keeps the raw application pointer, so the application must outlive the server that uses
// the router.
http::Router TestServeHandler(TestServeParts parts) {
  http::Router inner = AppHandler(parts.app);
  return [parts = std::move(parts), inner](const http::ServerRequest& head) -> http::Route {
    const std::string& path = head.path;
    // Answered ahead of the token check, so a caller can find out that the server is up without
    // knowing the token.
    if (path == "/tavlo-host-probe") {
      return Answer([](const http::ServerRequest&, http::ServerResponse& res) {
        res.status = 204;
        res.headers.emplace_back("Cache-Control", "no-store");
      });
    }
    // Picks the wording of the refusal: the test routes get the short text, other paths the one
    // that explains which URL to open.
    bool own = path == "/test-serve/guide" || path == "/test-serve/events" || path == "/test-serve/quit";
    std::string cookie;
    if (!TestTokenOK(head, parts.token, &cookie)) return Denied(own ? kShortDenied : kLongDenied);
    if (path == "/test-serve/guide") return WithCookie(Answer(ServeGuide), cookie);
    if (path == "/test-serve/events") {
      // The handler takes its own shared reference, so the transport stays alive while the route
      // does.
      auto transport = parts.transport;
      return WithCookie(Answer([transport](const http::ServerRequest& req, http::ServerResponse& res) {
                          transport->ServeEvents(req, res);
                        }),
                        cookie);
    }
    if (path == "/test-serve/quit") {
      auto quit = parts.quit;
      return WithCookie(Answer([quit](const http::ServerRequest& req, http::ServerResponse& res) {
                          // Only a POST quits: a link from another site cannot end a test run.
                          if (req.method != "POST") {
                            res.status = 405;
                            res.headers.emplace_back("Allow", "POST");
                            res.body = "method not allowed\n";
                            return;
                          }
                          res.status = 204;
                          res.headers.emplace_back("Cache-Control", "no-store");
                          quit();  // the quit task takes it from here
                        }),
                        cookie);
    }
    return WithCookie(inner(head), cookie);
  };
}

base::Status RunTestServe(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // The subcommand's name may lead the arguments or be left out; it is removed before the flags
  // are parsed.
  if (!args.empty() && args.front() == "test-serve") args.erase(args.begin());
  base::FlagSet flags("test-serve");
  int* port = flags.Int("port", kTestServeDefaultPort, "监听端口(仅 127.0.0.1;被占时回退随机端口)");
  auto parsed = flags.Parse(args);
  if (parsed.outcome == base::FlagSet::Outcome::kHelp) {
    std::fputs(flags.Usage().c_str(), stderr);
    return base::Errf("flag: help requested");
  }
  if (parsed.outcome == base::FlagSet::Outcome::kError) {
    std::fputs((parsed.message + "\n" + flags.Usage()).c_str(), stderr);
    return base::Errf("{}", parsed.message);
  }
  const std::string token = RandToken();

  desktop::ServerManager& manager = desktop::GetServerManager();
  (void)manager.ResolveVyxh();  // a failure is logged; the cold start meets it again

  auto transport = std::make_shared<TestTransport>();
  platform::AppOptions options = desktop::AppOptions();
  options.description = "vyx-harness 图形界面(test-serve 无头测试形态)";
  platform::HeadlessApp app(std::move(options), [transport](const std::string& name, const base::Json& datum) {
    transport->DispatchEvent(name, datum);
  });
  // Bound calls are answered from the ready lines on, before Run: an update started then reports
  // its progress too.
  app.MakeCurrent();

  // The quit route and SIGINT/SIGTERM end the run through one task, which quits the application.
  auto watch = base::SignalWatch::Start({SIGINT, SIGTERM});
  // Derived from the watch's context, so a signal cancels it as well as a call to request_quit.
  auto [quit_ctx, request_quit] = base::WithCancel(watch->Context());
  TestServeParts parts{token, transport, &app, request_quit};
  http::Router handler = TestServeHandler(std::move(parts));
  std::string base_url = ServeLocal(kTestServeHost, *port, handler);
  // An explicit port 0 is not tried again, since the second attempt asks for port 0 too.
  if (base_url.empty() && *port != 0) {
    base_url = ServeLocal(kTestServeHost, 0, handler);
    if (!base_url.empty()) base::Log("警告: 端口 {} 被占用,已回退随机端口", *port);
  }
  if (base_url.empty()) return base::Errf("无法监听 127.0.0.1:{}", *port);

  // The same address with the numeric host, for clients that do not resolve the .localhost name.
  // The log lines append paths directly, so they count on base_url ending in a slash.
  std::string direct = base::ReplaceAll(base_url, kTestServeHost, "127.0.0.1");
  base::Log("test-serve 就绪(仅 127.0.0.1,退出: Ctrl+C):");
  base::Log("  打开:       {}?t={}", base_url, token);
  base::Log("  直连形式:   {}?t={}", direct, token);
  base::Log("  探活:       HEAD {}tavlo-host-probe → 204", base_url);
  base::Log("  测试指导:   GET {}test-serve/guide?t={}", base_url, token);
  base::Log("  优雅退出:   POST {}test-serve/quit?t={}", base_url, token);

  // The thread holds app by reference, so it has to be joined before this function returns.
  std::thread quit_task([&app, ctx = quit_ctx] {
    ctx.Wait();
    app.Quit();
  });
  base::Status run = desktop::RunWithColdStart(app);
  request_quit();  // ends the quit task when the run ended otherwise
  quit_task.join();
  watch->Stop();
  // The router points at the local app, so the server is stopped before app goes out of scope.
  StopLocalServer();
  return run;
}

}  // namespace tavlo

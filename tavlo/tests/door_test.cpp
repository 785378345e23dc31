// The desktop's HTTP door in process, over a real server on 127.0.0.1: the host guard and the
// Origin check, the token route, the local-file route, and the event fan-out of test-serve.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/net_addr.h"
#include "base/peer_proof.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "tavlo/internal/desktop/files/local_file.h"
#include "tavlo/internal/desktop/server/proxy.h"
#include "tavlo/tests/snoop_listener.h"
#include "tavlo/tests/support.h"
#include "tavlo/testtransport.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;

// One process-wide set of folders: the desktop reads HOME and XDG_CONFIG_HOME on every request.
class DoorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    ASSERT_TRUE(base::MkdirAll(*dir_ / "home"));
    ASSERT_TRUE(base::MkdirAll(*dir_ / "xdg/tavlo"));
    ASSERT_TRUE(base::MkdirAll(*dir_ / "outside"));
    setenv("HOME", (*dir_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*dir_ / "xdg").c_str(), 1);
    setenv("VYX_HOME", (*dir_ / "vyx").c_str(), 1);
    // A managed server that is never started here: an address nothing listens on.
    refusing_ = new testutil::RefusingPort();
    std::string config = R"({"serverMode":"managed","vyxhBinary":"/nonexistent/vyxh","serverAddr":"127.0.0.1:)" +
                         std::to_string(refusing_->port()) + "\"}";
    ASSERT_TRUE(base::WriteFileAtomic(*dir_ / "xdg/tavlo/config.json", config, 0600));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    delete refusing_;
    refusing_ = nullptr;
  }

  void SetUp() override {
    http::ServerOptions o;
    o.router = desktop::RootHandler([](const http::ServerRequest&) {
      return http::Route{[](const http::ServerRequest&, http::ServerResponse& res) { res.body = "asset\n"; }, 0, {}};
    });
    server_ = std::make_unique<http::Server>(std::move(o));
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Message();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  http::Response Get(const std::string& path, const http::Headers& headers = {}, const std::string& method = "GET") {
    http::ClientOptions o;
    o.proxy_from_env = false;
    o.max_redirects = 0;
    o.overall_timeout = 60s;  // a safety net: a loaded machine reads the 64 MiB answer slowly
    http::Request req;
    req.method = method;
    req.url = base_ + path;
    req.headers = headers;
    auto res = http::Client(o).Do(base::Context::Background(), req);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : http::Response{};
  }

  static std::string Q(const std::string& path) { return "/tavlo-api/local-file?path=" + path; }

  static testing::TempDir* dir_;
  static testutil::RefusingPort* refusing_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

testing::TempDir* DoorTest::dir_ = nullptr;
testutil::RefusingPort* DoorTest::refusing_ = nullptr;

TEST_F(DoorTest, HostGuardAndOrigin) {
  struct Case {
    http::Headers headers;
    int want;
  };
  std::string port = base_.substr(base_.rfind(':') + 1);
  const Case cases[] = {
      {{}, 200},
      {{{"Host", "127.0.0.1:" + port}}, 200},
      {{{"Host", "localhost"}}, 200},
      {{{"Host", "LOCALHOST:9"}}, 200},
      {{{"Host", "tavlo.localhost:" + port}}, 200},
      {{{"Host", "[::1]:" + port}}, 403},
      {{{"Host", "192.168.1.20:" + port}}, 403},
      {{{"Host", "example.com"}}, 403},
      {{{"Host", "localhost.example.com"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Host", "tavlo.localhost:" + port}, {"Origin", "http://tavlo.localhost:" + port}}, 200},
      {{{"Host", "localhost:80"}, {"Origin", "http://localhost"}}, 200},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://localhost:" + port}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:1"}}, 403},
  };
  for (const auto& c : cases) {
    std::string label = c.headers.empty() ? "(none)" : c.headers[0].second + (c.headers.size() > 1 ? " " + c.headers[1].second : "");
    auto res = Get("/tavlo-api/token", c.headers);
    EXPECT_EQ(res.status, c.want) << label;
    if (c.want == 403) {
      EXPECT_EQ(res.body, "forbidden host\n") << label;
    }
  }
  // Paths outside the loopback API pass whatever the host (the page itself, behind its secret).
  EXPECT_EQ(Get("/", {{"Host", "example.com"}}).status, 200);
  EXPECT_EQ(Get("/tavlo-api/local-file?path=/x", {{"Host", "[::1]:1"}}).status, 403);
  EXPECT_EQ(Get("/tavlo-api", {{"Host", "example.com"}}).status, 403);
  EXPECT_EQ(Get("/tavlo-api/v1/health", {{"Origin", "null"}}).status, 403);
}

TEST_F(DoorTest, TokenRouteBeforeTheServerIsUpAndInRemoteMode) {
  auto res = Get("/tavlo-api/token", {}, "POST");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(http::HeaderValue(res.headers, "Content-Type"), "application/json");
  ASSERT_TRUE(res.body.ends_with("}\n")) << res.body;
  auto json = base::ParseJson(res.body);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->size(), 4u);
  EXPECT_EQ((*json)["mode"], "managed");
  EXPECT_EQ((*json)["running"], false);
  EXPECT_EQ((*json)["token"], "");
  EXPECT_TRUE(res.body.starts_with("{\"addr\":\"127.0.0.1:")) << res.body;

  std::string saved = base::ReadFile(*dir_ / "xdg/tavlo/config.json").value();
  ASSERT_TRUE(base::WriteFileAtomic(*dir_ / "xdg/tavlo/config.json",
                                    R"({"serverMode":"remote","remoteUrl":"http://10.0.0.2:7400/","remoteToken":"rt"})", 0600));
  res = Get("/tavlo-api/token");
  EXPECT_EQ(res.body, "{\"mode\":\"remote\",\"token\":\"rt\"}\n");
  ASSERT_TRUE(base::WriteFileAtomic(*dir_ / "xdg/tavlo/config.json", saved, 0600));
}

// A remote URL on this machine: the server there first proves the page's token at the address
// dialed, and its proof questions are not recorded below.
TEST_F(DoorTest, RemoteModeProxiesWithThePagesOwnAuthorization) {
  // A recording upstream: what arrived, answered with a redirect or the body's length.
  struct Seen {
    std::string method, target, auth, fwd_host, fwd_proto, length;
    size_t body = 0;
  };
  base::Mutex mu;
  std::vector<Seen> seen;
  http::ServerOptions uo;
  uo.router = [&](const http::ServerRequest& head) {
    http::Route r;
    if (head.path == "/v1/health/proof") {
      r.handler = [](const http::ServerRequest& req, http::ServerResponse& res) {
        res.SetJson(base::WriteJson(base::Json{{"proof", base::ProofFor(req, "page-token").value_or("")}}));
      };
      return r;
    }
    r.stream_body = true;
    r.handler = [&](const http::ServerRequest& req, http::ServerResponse& res) {
      Seen s{req.method, req.target, req.Header("Authorization"), req.Header("X-Forwarded-Host"),
             req.Header("X-Forwarded-Proto"), req.Header("Content-Length")};
      if (req.body_reader) {
        for (auto piece = req.body_reader->Next(); piece && !piece->empty(); piece = req.body_reader->Next()) {
          s.body += piece->size();
        }
      }
      {
        base::MutexLock lock(mu);
        seen.push_back(s);
      }
      if (req.path == "/moved") {
        res.status = 302;
        res.headers.emplace_back("Location", "/elsewhere");
        return;
      }
      res.body = std::to_string(s.body);
    };
    return r;
  };
  http::Server upstream(std::move(uo));
  auto port = upstream.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::string saved = base::ReadFile(*dir_ / "xdg/tavlo/config.json").value();
  base::ScopeExit restore([&] { (void)base::WriteFileAtomic(*dir_ / "xdg/tavlo/config.json", saved, 0600); });
  ASSERT_TRUE(base::WriteFileAtomic(*dir_ / "xdg/tavlo/config.json",
                                    R"({"serverMode":"remote","remoteUrl":"http://127.0.0.1:)" + std::to_string(*port) +
                                        R"(/base/","remoteToken":"rt"})",
                                    0600));

  auto health = Get("/tavlo-api/v1/health?x=1", {{"Authorization", "Bearer page-token"}});
  EXPECT_EQ(health.status, 200);
  auto moved = Get("/tavlo-api/moved");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(http::HeaderValue(moved.headers, "Location"), "/elsewhere");

  // A body of known length (10 MiB) is streamed on with its length.
  http::ClientOptions o;
  o.proxy_from_env = false;
  http::Request post;
  post.method = "POST";
  post.url = base_ + "/tavlo-api/v1/upload";
  post.body = std::string(size_t(10) << 20, 'z');
  auto up = http::Client(o).Do(base::Context::Background(), post);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->body, "10485760");

  base::MutexLock lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/health?x=1");  // the remote URL's own path is not used
  EXPECT_EQ(seen[0].auth, "Bearer page-token");
  EXPECT_EQ(seen[0].fwd_host, base_.substr(7));
  EXPECT_EQ(seen[0].fwd_proto, "http");
  EXPECT_EQ(seen[1].auth, "");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].length, "10485760");
  EXPECT_EQ(seen[2].body, size_t(10) << 20);
}

// Remote mode on this machine while the user's server is down: another program listening there is
// asked to prove the page's token and gets neither the token nor the request, by number or by name.
// An Authorization that no proof vouches for (another scheme, another spelling of the scheme, a
// second one behind a first) is not sent there at all.
TEST_F(DoorTest, RemoteModeOnThisMachineSendsNothingToAnUnprovenListener) {
  testing::SnoopListener other;
  ASSERT_TRUE(other.Ok());
  std::string saved = base::ReadFile(*dir_ / "xdg/tavlo/config.json").value();
  base::ScopeExit restore([&] { (void)base::WriteFileAtomic(*dir_ / "xdg/tavlo/config.json", saved, 0600); });
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    SCOPED_TRACE(host);
    ASSERT_TRUE(base::WriteFileAtomic(*dir_ / "xdg/tavlo/config.json",
                                      R"({"serverMode":"remote","remoteUrl":"http://)" + host + ":" +
                                          std::to_string(other.Port()) + R"(","remoteToken":"remote-token"})",
                                      0600));
    auto res = Get("/tavlo-api/v1/conversations", {{"Authorization", "Bearer remote-token"}});
    EXPECT_EQ(res.status, 502);
    EXPECT_NE(res.body.find("未能证明自己是这里的 vyxh server"), std::string::npos) << res.body;
  }
  ASSERT_FALSE(other.Received().empty());  // the proof questions
  const size_t proofs = other.Received().size();
  for (const http::Headers& credentials : std::vector<http::Headers>{
           {{"Authorization", "bearer remote-token"}},
           {{"Authorization", "Basic cmVtb3RlLXRva2Vu"}},
           {{"Authorization", "Token remote-token"}},
           {{"Authorization", "Bearer "}},
           {{"Authorization", "Bearer other"}, {"authorization", "Bearer remote-token"}},
       }) {
    auto res = Get("/tavlo-api/v1/conversations", credentials);
    EXPECT_EQ(res.status, 502) << credentials.back().second;
    EXPECT_NE(res.body.find("不是单个 Bearer 令牌"), std::string::npos) << res.body;
  }
  EXPECT_EQ(other.Received().size(), proofs);
  EXPECT_FALSE(other.Saw("remote-token"));
  EXPECT_FALSE(other.Saw("cmVtb3RlLXRva2Vu"));
  EXPECT_FALSE(other.Saw("/v1/conversations"));
}

// Which remote URLs are proven: an http URL on this machine's own address (a name looked up once,
// an unspecified address dialed as loopback) goes to that number after a proof; https (its
// certificate answers for the server) goes as it is; any other http host goes to the number its
// name was looked up as (a second lookup could lead elsewhere), the name kept as the Host.
TEST_F(DoorTest, RemoteUpstreams) {
  struct Case {
    std::string url, target, host;
    bool prove;
  };
  const std::string localhost = *base::AddrText(*base::ResolveHost("localhost"), 9);
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:9/base/", "http://127.0.0.1:9", "", true},
           {"http://localhost:9", "http://" + localhost, "localhost:9", true},
           {"http://0.0.0.0:9", "http://127.0.0.1:9", "", true},
           {"http://127.0.0.1", "http://127.0.0.1:80", "", true},
           {"https://127.0.0.1:9/", "https://127.0.0.1:9", "", false},
           {"http://192.0.2.7:9/", "http://192.0.2.7:9", "", false},
           // A name the resolver reads as a number, so that no name server is asked.
           {"http://3221225991:9/", "http://192.0.2.7:9", "3221225991:9", false},
       }) {
    auto up = desktop::RemoteUpstream(c.url);
    ASSERT_TRUE(up) << c.url << ": " << up.error().Message();
    EXPECT_EQ(up->target, c.target) << c.url;
    EXPECT_EQ(up->host, c.host) << c.url;
    EXPECT_EQ(up->prove, c.prove) << c.url;
    EXPECT_FALSE(up->down) << c.url;
    EXPECT_EQ(up->token, "") << c.url;
  }
}

TEST_F(DoorTest, LocalFileRoute) {
  const std::string home = *dir_ / "home";
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(home + "/pic.png", png, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/noext", png, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/page.HTML", "<p>hi</p>", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(*dir_ / "outside/secret.txt", "secret", 0644));
  ASSERT_EQ(symlink((*dir_ / "outside/secret.txt").c_str(), (home + "/link.txt").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(home + "/folder"));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/notes.txt", "<script>1</script>", 0644));

  struct Case {
    std::string method, path;
    int status;
    std::string body, type;
  };
  const Case cases[] = {
      {"GET", Q(home + "/pic.png"), 200, png, "image/png"},
      {"GET", Q(home + "/noext"), 200, png, "image/png"},  // sniffed
      {"GET", Q(home + "/page.HTML"), 200, "<p>hi</p>", "text/html; charset=utf-8"},
      {"HEAD", Q(home + "/pic.png"), 200, "", "image/png"},
      {"GET", Q(home + "/link.txt"), 403, "path not allowed\n", ""},
      {"GET", Q(*dir_ / "outside/secret.txt"), 403, "path not allowed\n", ""},
      {"GET", Q(*dir_ / "outside/missing.txt"), 404, "file not found\n", ""},
      {"GET", Q(home + "/folder"), 404, "file not found\n", ""},
      {"PUT", Q(home + "/pic.png"), 405, "method not allowed\n", ""},
      {"GET", "/tavlo-api/local-file", 400, "missing path\n", ""},
      {"GET", "/tavlo-api/local-file?path=", 400, "missing path\n", ""},
      // The file's name ends at the NUL; the type must not come from what follows it.
      {"GET", Q(home + "/notes.txt%00.html"), 400, "invalid path\n", ""},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path, {}, c.method);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(http::HeaderValue(res.headers, "Content-Security-Policy"), "sandbox allow-scripts") << c.path;
    if (c.status == 200) {
      EXPECT_EQ(http::HeaderValue(res.headers, "Content-Type"), c.type) << c.path;
      EXPECT_EQ(http::HeaderValue(res.headers, "X-Content-Type-Options"), "nosniff") << c.path;
      EXPECT_EQ(http::HeaderValue(res.headers, "Content-Length"), std::to_string(png.size() * (c.type == "image/png") + 9 * (c.type != "image/png")));
    }
  }

  // A range, and a conditional request.
  auto part = Get(Q(home + "/pic.png"), {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  EXPECT_EQ(http::HeaderValue(part.headers, "Content-Range"), "bytes 1-3/108");
  auto whole = Get(Q(home + "/pic.png"));
  std::string modified = http::HeaderValue(whole.headers, "Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(Get(Q(home + "/pic.png"), {{"If-Modified-Since", modified}}).status, 304);

  // Exactly 64 MiB is served, one byte more is too large (sparse files).
  for (uint64_t size : {desktop::kLocalFileMaxBytes, desktop::kLocalFileMaxBytes + 1}) {
    std::string big = home + "/big" + std::to_string(size);
    ASSERT_TRUE(base::WriteFileAtomic(big, "", 0644));
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(size)), 0);
    auto res = Get(Q(big), {}, "HEAD");
    if (size == desktop::kLocalFileMaxBytes) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(http::HeaderValue(res.headers, "Content-Length"), "67108864");
      auto body = Get(Q(big));
      EXPECT_EQ(body.body.size(), size);
    } else {
      EXPECT_EQ(res.status, 413);
      EXPECT_EQ(Get(Q(big)).body, "file too large\n");
    }
  }

  // A project folder saved in an index file is a root at once.
  ASSERT_EQ(Get(Q(*dir_ / "outside/secret.txt")).status, 403);
  ASSERT_TRUE(base::WriteFileAtomic(*dir_ / "xdg/tavlo/index-app.json",
                                    R"({"projects":[{"path":")" + *dir_ / "outside" + R"("},{"path":""}]})", 0600));
  auto now = Get(Q(*dir_ / "outside/secret.txt"));
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.body, "secret");
  ASSERT_TRUE(base::RemoveAll(*dir_ / "xdg/tavlo/index-app.json"));
}

// Event fan-out over a real server.
class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<TestTransport>();
    http::ServerOptions o;
    o.router = [t = transport_](const http::ServerRequest&) {
      return http::Route{[t](const http::ServerRequest& req, http::ServerResponse& res) { t->ServeEvents(req, res); }, 0, {}};
    };
    server_ = std::make_unique<http::Server>(std::move(o));
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port);
    url_ = "http://127.0.0.1:" + std::to_string(*port) + "/test-serve/events";
  }

  // What one stream has received, read from other threads.
  struct Received {
    std::string Text() {
      base::MutexLock lock(mu);
      return text;
    }
    base::Mutex mu;
    std::string text VYX_GUARDED_BY(mu);
    std::atomic<bool> connected{false};
  };

  // Reads one stream on a thread of its own into `got` until `stop` is done; `extra` runs after
  // each chunk was kept.
  std::thread Reader(Received* got, const base::Context& stop, std::function<void()> extra = nullptr) {
    return std::thread([=, this] {
      http::ClientOptions o;
      o.proxy_from_env = false;
      http::Request req;
      req.url = url_;
      (void)http::Client(o).Stream(stop, req, nullptr, [&](std::string_view chunk) {
        {
          base::MutexLock lock(got->mu);
          got->text.append(chunk);
          if (got->text.find(": connected\n\n") != std::string::npos) got->connected = true;
        }
        if (extra) extra();
        return true;
      });
    });
  }

  std::shared_ptr<TestTransport> transport_;
  std::unique_ptr<http::Server> server_;
  std::string url_;
};

TEST_F(FanOutTest, TwoStreamsEachGetTheEventAndLeaveTheirQueueBehind) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Received a, b;
  std::thread ta = Reader(&a, ctx), tb = Reader(&b, ctx);
  base::ScopeExit end([&] {
    cancel();
    ta.join();
    tb.join();
  });
  ASSERT_TRUE(testing::WaitFor([&] { return a.connected && b.connected; }, 60s));
  EXPECT_EQ(transport_->Subscribers(), 2u);
  transport_->DispatchEvent("tavlo:term-data:ab12", "aGk=");
  transport_->DispatchEvent("tavlo:console-ui", base::Json{{"action", "open"}}, "main");
  const std::string want =
      ": connected\n\ndata: {\"name\":\"tavlo:term-data:ab12\",\"data\":\"aGk=\"}\n\n"
      "data: {\"name\":\"tavlo:console-ui\",\"data\":{\"action\":\"open\"},\"sender\":\"main\"}\n\n";
  EXPECT_TRUE(testing::WaitFor([&] { return a.Text().size() >= want.size() && b.Text().size() >= want.size(); }, 60s));
  EXPECT_EQ(a.Text(), want);
  EXPECT_EQ(b.Text(), want);
  cancel();
  EXPECT_TRUE(testing::WaitFor([&] { return transport_->Subscribers() == 0; }, 60s));
}

TEST_F(FanOutTest, AFullQueueLosesMessagesWithoutHoldingTheSender) {
  // The reader stops reading after the opening comment; the socket fills, then the queue.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Received got;
  std::atomic<bool> hold{true};
  std::thread reader = Reader(&got, ctx, [&] {
    while (hold) std::this_thread::sleep_for(5ms);
  });
  base::ScopeExit end([&] {
    hold = false;
    cancel();
    reader.join();
  });
  ASSERT_TRUE(testing::WaitFor([&] { return got.connected.load(); }, 60s));
  const std::string pad(16 << 10, 'x');
  const int total = 4000;
  // Every message is sent while the reader still reads nothing: a sender that waited on the stream
  // would never finish before it is let go (a minute is a safety net, not a measure).
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    for (int i = 0; i < total; ++i) transport_->DispatchEvent("e", std::to_string(i) + ":" + pad);
    sent = true;
  });
  EXPECT_TRUE(testing::WaitFor([&] { return sent.load(); }, 60s)) << "the sender waited on the stream";
  hold = false;
  sender.join();
  // The messages that got through are in order, from the first on: those that found the queue
  // full were dropped (later ones get in again once the stream drained some). The reader drains a
  // full queue (16 MB) first, which takes a loaded machine a while.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        transport_->DispatchEvent("e", "last:");
        return got.Text().find("\"data\":\"last:\"") != std::string::npos;
      },
      60s));
  std::string text = got.Text();
  std::vector<int> ids;
  for (size_t at = 0; (at = text.find("\"data\":\"", at)) != std::string::npos;) {
    at += 8;
    if (std::isdigit(static_cast<unsigned char>(text[at]))) ids.push_back(std::stoi(text.substr(at, text.find(':', at) - at)));
  }
  ASSERT_GE(ids.size(), size_t(TestTransport::kQueueSize));
  EXPECT_LT(ids.size(), size_t(total)) << "nothing was dropped";
  ASSERT_EQ(ids[0], 0);
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
}

}  // namespace
}  // namespace tavlo

#include "base/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/http_server.h"
#include "testing/descriptors.h"
#include "testing/held_port.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// Generous guard for waits inside server handlers; never the thing a test measures.
constexpr auto kGuard = 20s;

// A listening socket on 127.0.0.1 that never accepts or answers: connects succeed, nothing else.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto get = [this](const std::string& pattern, Server::Handler h) {
      svr_.Handle("GET", pattern, std::move(h));
    };
    get("/hello", [](const ServerRequest&, ServerResponse& res) {
      res.headers.emplace_back("X-Custom", "Value");
      res.body = "hello world";
      res.content_type = "text/plain";
    });
    svr_.Handle("POST", "/echo", [](const ServerRequest& req, ServerResponse& res) {
      res.body = req.method + " " + req.Header("X-Test") + " " + req.body;
      res.content_type = "text/plain";
    });
    get("/gzip", [](const ServerRequest&, ServerResponse& res) {
      static const char kGz[] =
          "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x50\x28"
          "\xcf"
          "\x2f\xca\x49\x01\x00\x6b\x7d\xe8\xb7\x10\x00\x00\x00";
      res.headers.emplace_back("Content-Encoding", "gzip");
      res.body = std::string(kGz, sizeof kGz - 1);
      res.content_type = "application/octet-stream";
    });
    // Sends "first", then "second" only after the client has seen "first": proves streaming.
    get("/stream", [this](const ServerRequest&, ServerResponse& res) {
      res.headers.emplace_back("Content-Type", "application/octet-stream");
      res.event_stream = [this](EventStream& s) {
        s.Write("first");
        second_sent_after_first_ = got_first_.WaitFor(kGuard);
        s.Write("second");
      };
    });
    // Sends a little, then nothing until the test ends.
    get("/hang", [this](const ServerRequest&, ServerResponse& res) {
      res.event_stream = [this](EventStream& s) {
        s.Write("data: start\n\n");
        release_.WaitFor(kGuard);
      };
    });
    // Sends a little, then only keep-alive comments until the client leaves or the test ends.
    get("/filler", [this](const ServerRequest&, ServerResponse& res) {
      res.event_stream = [this](EventStream& s) {
        s.Write("data: start\n\n");
        while (!release_.WaitFor(20ms) && s.Comment("keep-alive")) {
        }
      };
    });
    // Headers at once, the body only when the test ends.
    get("/slow-body", [this](const ServerRequest&, ServerResponse& res) {
      res.event_stream = [this](EventStream&) { release_.WaitFor(kGuard); };
    });
    get("/slow-headers", [this](const ServerRequest&, ServerResponse& res) {
      release_.WaitFor(kGuard);
      res.body = "late";
    });
    get("/big", [](const ServerRequest&, ServerResponse& res) {
      res.body = std::string(100000, 'x');
      res.content_type = "application/octet-stream";
    });
    get(R"(/redirect/(\d+))", [](const ServerRequest& req, ServerResponse& res) {
      int n = std::stoi(req.matches.at(1));
      if (n == 0) {
        res.body = "landed";
      } else {
        res.status = 302;
        res.headers.emplace_back("Location", "/redirect/" + std::to_string(n - 1));
      }
    });
    get("/missing", [](const ServerRequest&, ServerResponse& res) {
      res.status = 404;
      res.body = "nope";
    });
    auto port = svr_.Start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Message();
    port_ = *port;
  }

  void TearDown() override {
    release_.Set();
    got_first_.Set();
    svr_.Stop();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  static Request Get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }

  Server svr_;
  int port_ = 0;
  Event release_;
  Event got_first_;
  std::atomic<bool> second_sent_after_first_{false};
};

TEST_F(HttpClientTest, DoReadsWholeBodyAndHeaders) {
  Client client;
  auto res = client.Do(Context::Background(), Get(Url("/hello")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello world");
  EXPECT_EQ(HeaderValue(res->headers, "x-custom"), "Value");
  EXPECT_EQ(HeaderValue(res->headers, "X-Absent"), "");
  bool exact_name = false;
  for (const auto& [k, v] : res->headers) exact_name |= (k == "X-Custom");
  EXPECT_TRUE(exact_name) << "header names keep their case";

  Request post{
      .method = "POST", .url = Url("/echo"), .headers = {{"X-Test", "t1"}}, .body = "payload"};
  res = client.Do(Context::Background(), post);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "POST t1 payload");

  res = client.Do(Context::Background(), Get(Url("/gzip")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "hello gzip world");
}

TEST_F(HttpClientTest, ProxyFromEnvironmentCanBeTurnedOff) {
  // A proxy that refuses every connection: only a client that ignores it gets through.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  Client via_env;
  auto refused = via_env.Do(Context::Background(), Get(Url("/hello")));
  ClientOptions direct_opts;
  direct_opts.proxy_from_env = false;
  Client direct(direct_opts);
  auto res = direct.Do(Context::Background(), Get(Url("/hello")));
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EXPECT_FALSE(refused.has_value());
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->body, "hello world");
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAnError) {
  Client client;
  auto res = client.Do(Context::Background(), Get(Url("/missing")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "nope");
}

TEST_F(HttpClientTest, StreamHandsOverChunksAsTheyArrive) {
  Client client;
  std::vector<std::string> chunks;
  int header_calls = 0;
  auto res = client.Stream(
      Context::Background(), Get(Url("/stream")),
      [&](int status, const Headers& headers) {
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(chunks.empty());
        EXPECT_EQ(HeaderValue(headers, "content-type"), "application/octet-stream");
        ++header_calls;
        return true;
      },
      [&](std::string_view chunk) {
        chunks.emplace_back(chunk);
        std::string all;
        for (const auto& c : chunks) all += c;
        if (all.find("first") != std::string::npos) got_first_.Set();
        return true;
      });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(header_calls, 1);
  std::string all;
  for (const auto& c : chunks) all += c;
  EXPECT_EQ(all, "firstsecond");
  EXPECT_TRUE(second_sent_after_first_) << "the body was not handed over before it ended";
}

TEST_F(HttpClientTest, CallbacksReturningFalseEndCleanly) {
  Client client;
  int data_calls = 0;
  auto res =
      client.Stream(Context::Background(), Get(Url("/hang")), nullptr, [&](std::string_view) {
        ++data_calls;
        return false;
      });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(data_calls, 1);

  data_calls = 0;
  res = client.Stream(
      Context::Background(), Get(Url("/hang")), [](int, const Headers&) { return false; },
      [&](std::string_view) {
        ++data_calls;
        return true;
      });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(data_calls, 0);

  // on_headers runs when the headers are in, not when the first body bytes come.
  int status = 0;
  res = client.Stream(
      Context::Background(), Get(Url("/slow-body")),
      [&](int s, const Headers&) {
        status = s;
        return false;
      },
      [](std::string_view) { return true; });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(release_.IsSet());
}

TEST_F(HttpClientTest, CancelMidStreamReturnsContextError) {
  Client client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    got_first_.WaitFor(kGuard);
    cancel();
  });
  std::string seen;
  auto res = client.Stream(ctx, Get(Url("/hang")), nullptr, [&](std::string_view chunk) {
    seen += chunk;
    got_first_.Set();
    return true;
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "context canceled");
  EXPECT_TRUE(res.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(seen, "data: start\n\n");
  EXPECT_FALSE(release_.IsSet()) << "the server let go first; the cancel was not what ended it";

  // An already cancelled context sends nothing.
  res = client.Do(ctx, Get(Url("/hello")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "context canceled");
}

// A body whose reader calls the filler keep-alive times out as a silent one, though bytes keep
// coming; its first chunk is progress.
TEST_F(HttpClientTest, IdleTimeOutCountsOnlyProgress) {
  ClientOptions idle;
  idle.idle_timeout = 1s;
  Client client(idle);
  int progress = 0, filler = 0;
  auto res = client.StreamFlow(Context::Background(), Get(Url("/filler")), nullptr, [&](std::string_view chunk) {
    bool data = chunk.find("data:") != std::string_view::npos;
    ++(data ? progress : filler);
    return data ? Client::Flow::kProgress : Client::Flow::kKeepAlive;
  });
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("idle timeout: only keep-alive data received for 1000ms"), std::string::npos)
      << res.error().Message();
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(progress, 1);
  EXPECT_GT(filler, 0);
  // A reader that stops the transfer ends it with what arrived, as with Stream.
  res = client.StreamFlow(Context::Background(), Get(Url("/filler")), nullptr,
                          [](std::string_view) { return Client::Flow::kStop; });
  EXPECT_TRUE(res) << res.error().Message();
}

TEST_F(HttpClientTest, DeadlineWhileWaitingForHeaders) {
  Client client;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto res = client.Do(ctx, Get(Url("/slow-headers")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(res.error().Is(ErrorKind::kDeadlineExceeded));
}

TEST_F(HttpClientTest, TimeOuts) {
  struct Case {
    const char* name;
    ClientOptions options;
    std::string path;
    std::string want;
  };
  ClientOptions idle;
  idle.idle_timeout = 200ms;
  ClientOptions header;
  header.response_header_timeout = 200ms;
  ClientOptions overall;
  overall.overall_timeout = 300ms;
  std::vector<Case> cases = {
      {"idle", idle, "/hang", "idle timeout: no data received for 200ms"},
      {"header", header, "/slow-headers", "timeout awaiting response headers after 200ms"},
      {"overall", overall, "/hang", "Operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.options);
    auto res = client.Do(Context::Background(), Get(Url(c.path)));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
    EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
    const auto* te = res.error().As<TransportError>();
    ASSERT_NE(te, nullptr);
    EXPECT_TRUE(te->timeout);
  }
  // A header time-out does not limit a body that keeps coming after the headers.
  Client header_only(header);
  auto res = header_only.Stream(Context::Background(), Get(Url("/stream")), nullptr,
                                [&](std::string_view) {
                                  got_first_.Set();
                                  return true;
                                });
  EXPECT_TRUE(res) << res.error().Message();
}

TEST_F(HttpClientTest, TlsHandshakeTimeout) {
  SilentListener silent;
  ClientOptions options;
  options.tls_timeout = 200ms;
  Client client(options);
  auto res = client.Do(Context::Background(),
                       Get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("TLS handshake timeout"), std::string::npos)
      << res.error().Message();
  ASSERT_NE(res.error().As<TransportError>(), nullptr);
  EXPECT_TRUE(res.error().As<TransportError>()->timeout);
}

TEST_F(HttpClientTest, BodyCap) {
  ClientOptions options;
  options.max_body_bytes = 1000;
  Client client(options);
  auto res = client.Do(Context::Background(), Get(Url("/big")));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("response body exceeds the limit of 1000 bytes"),
            std::string::npos)
      << res.error().Message();
  size_t streamed = 0;
  res = client.Stream(Context::Background(), Get(Url("/big")), nullptr, [&](std::string_view c) {
    streamed += c.size();
    return true;
  });
  ASSERT_FALSE(res);
  EXPECT_LE(streamed, 1000u);
  // At the limit exactly is fine.
  options.max_body_bytes = 100000;
  res = Client(options).Do(Context::Background(), Get(Url("/big")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body.size(), 100000u);
}

TEST_F(HttpClientTest, DoCappedCutsAndSaysSo) {
  Client client;
  struct Case {
    size_t cap;
    size_t want_size;
    bool want_cut;
  };
  for (const Case& c : {Case{1000, 1000, true}, Case{99999, 99999, true}, Case{100000, 100000, false},
                        Case{200000, 100000, false}}) {
    int seen_status = 0;
    auto res = client.DoCapped(Context::Background(), Get(Url("/big")), c.cap,
                               [&](int status, const Headers&) { return (seen_status = status) != 0; });
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(res->body.size(), c.want_size) << c.cap;
    EXPECT_EQ(res->cut, c.want_cut) << c.cap;
  }
}

TEST_F(HttpClientTest, RedirectLimit) {
  ClientOptions options;
  options.max_redirects = 3;
  Client client(options);
  auto res = client.Do(Context::Background(), Get(Url("/redirect/3")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "landed");

  res = client.Do(Context::Background(), Get(Url("/redirect/4")));
  ASSERT_FALSE(res);
  ASSERT_NE(res.error().As<TransportError>(), nullptr);
  EXPECT_NE(res.error().Message().find("redirects"), std::string::npos) << res.error().Message();

  options.max_redirects = 0;  // not followed: the 3xx comes back as it is
  res = Client(options).Do(Context::Background(), Get(Url("/redirect/1")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(HeaderValue(res->headers, "location"), "/redirect/0");
}

TEST_F(HttpClientTest, ConnectionRefusedErrorKeepsSecretsOut) {
  Client client;
  testutil::RefusingPort refusing;
  const int port = refusing.port();
  Request req{.method = "POST",
              .url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/v1/chat?x=1",
              .headers = {{"Authorization", "Bearer sk-topsecret"}},
              .body = "{}"};
  auto res = client.Do(Context::Background(), req);
  ASSERT_FALSE(res);
  const std::string& msg = res.error().Message();
  EXPECT_NE(msg.find("POST http://127.0.0.1:" + std::to_string(port) + "/v1/chat?x=1: "),
            std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("topsecret"), std::string::npos) << msg;
  const auto* te = res.error().As<TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->curl_code, 7);  // CURLE_COULDNT_CONNECT
  EXPECT_FALSE(te->timeout);
}

TEST_F(HttpClientTest, OutOfDescriptorsIsSaidAsSuchNotAsARefusal) {
  Client client;
  base::Result<Response> res;
  {
    testutil::DescriptorsUsedUp full;
    res = client.Do(Context::Background(), Get(Url("/hello")));
  }
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kExhausted)) << res.error().Message();
  EXPECT_NE(res.error().Message().find("too many open files"), std::string::npos) << res.error().Message();
  // With descriptors back, the same client works.
  res = client.Do(Context::Background(), Get(Url("/hello")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "hello world");
}

TEST_F(HttpClientTest, HeaderInjectionIsRefused) {
  Client client;
  Request req = Get(Url("/hello"));
  req.headers = {{"X-Test", "a\r\nX-Evil: 1"}};
  auto res = client.Do(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kInvalidArgument));
  EXPECT_EQ(res.error().Message().find("X-Evil"), std::string::npos);
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  Client client;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 10; ++j) {
          auto res = client.Do(Context::Background(), Get(Url("/hello")));
          if (res && res->body == "hello world") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok, 80);
}

TEST(RedactUrlTest, StripsUserInfoOnly) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://u:p@host/a@b", "https://host/a@b"},
           {"http://user@host:8080", "http://host:8080"},
           {"http://a:b@c@host/x?y=@", "http://host/x?y=@"},
           {"https://host/path?q=1", "https://host/path?q=1"},
           {"host/a", "host/a"},
       }) {
    EXPECT_EQ(RedactUrl(c.in), c.want) << c.in;
  }
}

TEST(RedactUrlTest, SecretQueryValues) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://host/mcp?api_key=1&page=2#frag", "http://host/mcp?api_key=REDACTED&page=2#frag"},
           {"http://h/x?key=1&sig=2&Authorization=3&monkey=4&access_token=", "http://h/x?key=REDACTED&sig=REDACTED&Authorization=REDACTED&monkey=4&access_token=REDACTED"},
           {"https://u:p@h?token=t", "https://h?token=REDACTED"},
           {"http://h/?flag&password", "http://h/?flag&password"},
       }) {
    EXPECT_EQ(RedactUrl(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace base::http

// Drives the fake provider through the project's HTTP client and event-stream parser, as the
// model client will.
#include "testing/fakes/fake_provider.h"
#include "base/sse.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fakes {
namespace {

using nlohmann::json;

// Covers one round through the fake: two queued replies are used up in order by two identical
// requests, then the log shows both and Reset() empties it.
TEST(FakeProviderTest, StreamsScriptedRepliesAndLogsRequests) {
  FakeProvider fake;
  ASSERT_TRUE(fake.Ok()) << fake.StartError();
  // The first reply is "hello" cut into two pieces with a usage count of 7; the second is a bare
  // 429.
  fake.Script(json::array({{{"content", "hello"}, {"chunks", 2}, {"usage", {{"prompt_tokens", 7}}}},
                           {{"status", 429}}}));

  base::http::Client client;
  base::http::Request req;
  req.method = "POST";
  req.url = fake.BaseUrl() + "/chat/completions";
  req.headers = {{"Authorization", "Bearer k"}, {"Accept", "text/event-stream"}};
  req.body = json{{"model", "m"},
                  {"messages", json::array()},
                  {"stream", true},
                  {"stream_options", {{"include_usage", true}}}}
                 .dump();

  base::http::SseParser sse;
  std::vector<std::string> payloads;
  auto on_event = [&](const base::http::SseEvent& e) { payloads.push_back(e.data); };
  // Network chunks need not end where events end, so one parser lives across all of them and
  // payloads gathers only whole events.
  auto res = client.Stream(base::Context::Background(), req, nullptr, [&](std::string_view chunk) {
    EXPECT_TRUE(sse.Feed(chunk, on_event));
    return true;
  });
  ASSERT_TRUE(res) << res.error().Message();
  // Finish() may still deliver an event, so payloads is read only after it.
  sse.Finish(on_event);
  EXPECT_EQ(base::http::HeaderValue(res->headers, "content-type"), "text/event-stream");
  // Two content pieces, the usage event and the end marker make four. The check also keeps the
  // index size() - 2 below in range.
  ASSERT_GE(payloads.size(), 4u);
  EXPECT_EQ(payloads.back(), "[DONE]");
  std::string content;
  // Stops before the last payload, since the end marker is not JSON.
  for (size_t i = 0; i + 1 < payloads.size(); ++i) {
    auto chunk = json::parse(payloads[i]);
    // The usage event may carry an empty choices list, where index 0 would be invalid; a delta
    // without content adds nothing.
    if (!chunk["choices"].empty()) content += chunk["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(content, "hello");
  EXPECT_EQ(json::parse(payloads[payloads.size() - 2])["usage"]["prompt_tokens"], 7);

  auto second = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->status, 429);

  json log = fake.Requests();
  // Only the two completions count: the Script() call before them and this log query are not in
  // the log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(log[0]["headers"]["Authorization"], "Bearer k");
  EXPECT_EQ(log[0]["body"]["stream_options"]["include_usage"], true);

  fake.Reset();
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(FakeProviderTest, CancelsASlowStream) {
  FakeProvider fake;
  ASSERT_TRUE(fake.Ok()) << fake.StartError();
  fake.Script(json::array({{{"content", "abcdef"}, {"chunks", 6}, {"delay_ms", 5000}}}));
  base::http::Client client;
  base::http::Request req;
  req.method = "POST";
  req.url = fake.BaseUrl() + "/chat/completions";
  req.body = R"({"model":"m","messages":[],"stream":true})";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture copies cancel into an ordinary variable, because C++17 lambdas cannot capture
  // a structured binding directly.
  auto res = client.Stream(
      ctx, req,
      [&, cancel = cancel](int, const base::http::Headers&) {
        cancel();  // the headers are in; the body would take 35 s
        return true;
      },
      [](std::string_view) { return true; });
  // Both callbacks return true, so the stream is not stopped by them and the error is the
  // context's own.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "context canceled");
}

// A test that aborts takes its fakes with it: they watch their standard input, a pipe that
// closes with the test process, and stop when it does.
TEST(FakeProviderTest, EndsWithTheProcessThatStartedIt) {
  // This style starts the test binary afresh for the child instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a new process, which finds the file's name here.
  const char* given = std::getenv("VYX_TEST_FAKE_PORT_FILE");
  // The name holds the process id, which differs in the child. Setting the variable before the
  // death test lets the child inherit the parent's name, so both use one file.
  std::string port_file = given ? given : ::testing::TempDir() + "fake-port-" + std::to_string(::getpid());
  ::setenv("VYX_TEST_FAKE_PORT_FILE", port_file.c_str(), 1);
  // abort() runs no destructors, so FakeProvider cannot stop its peer in the usual way. The
  // temporary ofstream ends with its own statement, so the port is on file before the abort.
  EXPECT_DEATH(
      {
        FakeProvider fake;
        std::ofstream(port_file) << fake.Port();
        std::abort();
      },
      "");
  // Stays 0 when the file is missing or holds no number; without the check below, failed
  // connections to port 0 would pass for a stopped fake.
  int port = 0;
  std::ifstream(port_file) >> port;
  std::remove(port_file.c_str());
  ASSERT_GT(port, 0);
  // A completed connect means that something still listens on the port.
  auto accepts = [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  // Nothing to wait on but the port itself.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Tries every 20 ms for up to 20 s. Running out of time only ends the loop; the last probe below
  // decides the result.
  while (accepts() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(accepts()) << "the fake outlived its test";
}

}  // namespace
}  // namespace fakes

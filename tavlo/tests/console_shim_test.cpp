// `tavlo console-shim` as the harness runs it: a real process between standard input and output
// and a tool server on 127.0.0.1.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/net_addr.h"
#include "base/peer_proof.h"
#include "tavlo/plugins/console/server.h"
#include "tavlo/tests/snoop_listener.h"
#include "tavlo/tests/support.h"
#include "testing/held_port.h"
#include "testing/relay_listener.h"

namespace tavlo {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

struct NoTerminals : console::TerminalAPI {
  base::Status KillTerm(const std::string&) override { return base::Ok(); }
  std::vector<console::TermInfo> ListTerms() override { return {}; }
  base::Result<std::string> NewTerm(const std::string&) override { return base::Errf("none"); }
  base::Result<console::TermRead> ReadTerm(const std::string&, int64_t) override { return base::Errf("none"); }
  base::Status WriteTerm(const std::string&, const std::string&) override { return base::Ok(); }
};

// The desktop's tool server on port (0: any free port, then port()).
struct ToolServer {
  explicit ToolServer(int port, const std::string& token) {
    console::Deps deps;
    deps.terminal = std::make_shared<NoTerminals>();
    server = console::Server::New(deps, token);
    base::http::ServerOptions o;
    o.router = server->Router();
    http = std::make_unique<base::http::Server>(o);
    auto started = http->Start("127.0.0.1", port);
    EXPECT_TRUE(started) << started.error().Message();
  }
  int port() const { return http->Port(); }
  std::shared_ptr<console::Server> server;
  std::unique_ptr<base::http::Server> http;
};

struct ShimRun {
  int status = -1;
  std::string out, err;
};

// Runs the shim with `input` on standard input; env is "K=V ..." put before the command.
ShimRun RunShim(const tavlo::testing::TempDir& dir, const std::string& args, const std::string& input, const std::string& env = "") {
  EXPECT_TRUE(base::WriteFileAtomic(dir / "in", input, 0600));
  std::string cmd = "env -u TAVLO_CONSOLE_TOKEN HOME=" + dir.path() + " XDG_CONFIG_HOME=" + dir.path() + "/config " + env +
                    " " + tavlo::testing::BuiltProgram("tavlo/tavlo") + " console-shim " + args + " <" + dir / "in" + " >" +
                    dir / "out" + " 2>" + dir / "err";
  ShimRun r;
  int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = base::ReadFile(dir / "out").value_or("");
  r.err = base::ReadFile(dir / "err").value_or("");
  return r;
}

std::vector<base::Json> Lines(const std::string& out) {
  std::vector<base::Json> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto doc = base::ParseJson(out.substr(start, nl - start));
    EXPECT_TRUE(doc) << out;
    if (doc) lines.push_back(*doc);
  }
  EXPECT_EQ(start, out.size());
  return lines;
}

const std::string kToken(48, 'c');
const std::string kConfinedToken(48, 'd');

const std::string kMarkedCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tavlo_terminal_new","arguments":{},"_meta":{"vyx/confined":true}}})";
const std::string kUnmarkedCall =
    R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"tavlo_terminal_new","arguments":{}}})";

// A desktop that proves the token and keeps the "Authorization" of every message it is sent.
struct RecordingDesktop {
  RecordingDesktop() {
    base::http::ServerOptions o;
    o.router = [this](const base::http::ServerRequest& head) -> base::http::Route {
      base::http::Route route;
      if (head.path == "/mcp/proof") {
        route.handler = [](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
          res.SetJson(base::WriteJson(base::Json{{"proof", base::ProofFor(req, kToken).value_or("")}}));
        };
        return route;
      }
      base::MutexLock lock(mu);
      seen.push_back(head.Header("Authorization"));
      route.handler = [](const base::http::ServerRequest&, base::http::ServerResponse& res) {
        res.SetJson(R"({"jsonrpc":"2.0","id":1,"result":{}})");
      };
      return route;
    };
    http = std::make_unique<base::http::Server>(o);
    auto started = http->Start("127.0.0.1", 0);
    EXPECT_TRUE(started) << started.error().Message();
    port = started.value_or(0);
  }
  std::vector<std::string> Seen() {
    base::MutexLock lock(mu);
    return seen;
  }
  base::Mutex mu;
  std::vector<std::string> seen VYX_GUARDED_BY(mu);
  std::unique_ptr<base::http::Server> http;
  int port = 0;
};

TEST(ConsoleShim, Usage) {
  tavlo::testing::TempDir dir;
  ShimRun r = RunShim(dir, "", "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "用法: tavlo console-shim <mcp-endpoint> [token]\n");
  EXPECT_EQ(r.out, "");
}

TEST(ConsoleShim, RelaysLinesInOrderAndSkipsBlanks) {
  tavlo::testing::TempDir dir;
  ToolServer server(0, kToken);
  const int port = server.port();
  ShimRun r = RunShim(dir, console::Endpoint(port) + " " + kToken,
                      "\n   \n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
                      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                      "  {\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}  ");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (base::Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", base::Json::object()}}));
  EXPECT_EQ(lines[1]["result"]["tools"].size(), 25u);
}

TEST(ConsoleShim, TokenFallbacks) {
  tavlo::testing::TempDir dir;
  ToolServer server(0, kToken);
  const int port = server.port();
  const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  // An empty argument falls through to the variable, then to console-mcp.json.
  EXPECT_THAT(RunShim(dir, console::Endpoint(port) + " ''", ping, "TAVLO_CONSOLE_TOKEN=" + kToken).out, HasSubstr("\"result\""));
  ASSERT_TRUE(console::SaveConfig(dir / "config/tavlo", {port, kToken, kConfinedToken}));
  EXPECT_THAT(RunShim(dir, console::Endpoint(port), ping).out, HasSubstr("\"result\""));
  // A wrong token: the desktop cannot prove it, and the token is not sent.
  auto lines = Lines(RunShim(dir, console::Endpoint(port) + " wrong", ping).out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[0]["error"]["code"], -32000);
  EXPECT_THAT(lines[0]["error"]["message"].get<std::string>(), EndsWith("令牌没有发给它"));
}

// Another program on the desktop's port (the desktop closed) is asked to prove itself and gets no
// token, whether it comes from console-mcp.json or from the command line.
TEST(ConsoleShim, AListenerOnTheDesktopsPortGetsNoToken) {
  tavlo::testing::TempDir dir;
  tavlo::testing::SnoopListener other;
  ASSERT_TRUE(other.Ok());
  ASSERT_TRUE(console::SaveConfig(dir / "config/tavlo", {other.Port(), kToken, kConfinedToken}));
  const std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n" +
                            kMarkedCall + "\n" + kUnmarkedCall + "\n";
  for (const std::string& token : {std::string(), kToken}) {
    SCOPED_TRACE(token);
    auto lines = Lines(RunShim(dir, console::Endpoint(other.Port()) + " " + token, input).out);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
      EXPECT_THAT(line["error"]["message"].get<std::string>(), HasSubstr("上的程序未能证明自己持有令牌(它不是桌面端,或令牌不对),令牌没有发给它"));
    }
  }
  EXPECT_GE(other.Received().size(), 6u);
  EXPECT_FALSE(other.Saw(kToken));
  EXPECT_FALSE(other.Saw(kConfinedToken));
}

// The desktop moved to another port (its saved one was taken) and a program on the old one passes
// every question on to it. A shim given the old endpoint and the token by hand asks the relay to
// prove the token: the desktop's answer names its own address, and the shim sends the relay
// nothing. On the other loopback family's address (where a name may lead) likewise.
TEST(ConsoleShim, ARelayToTheDesktopGetsNoToken) {
  tavlo::testing::TempDir dir;
  ToolServer desktop(0, kToken);
  const std::string desktop_url = "http://127.0.0.1:" + std::to_string(desktop.port());
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (base::OwnAddress("::1")) hosts.push_back("::1");
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    testutil::RelayListener relay(host, desktop_url);
    ASSERT_TRUE(relay.Ok());
    auto lines = Lines(RunShim(dir, relay.Url() + "/mcp " + kToken, kUnmarkedCall + "\n").out);
    EXPECT_FALSE(relay.Saw(kToken));
    EXPECT_EQ(relay.Received().size(), 1u);  // the question, passed on
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].contains("error")) << lines[0];
    EXPECT_THAT(lines[0]["error"].value("message", ""), EndsWith("令牌没有发给它"));
  }
}

// The wrapper's endpoint names the port the desktop had when it was written; the desktop now serves
// on another one, which console-mcp.json holds with its tokens: the shim goes there, and whatever
// took the old port hears nothing.
TEST(ConsoleShim, TheWrapperFollowsTheDesktopToItsPortOfNow) {
  tavlo::testing::TempDir dir;
  RecordingDesktop desktop;
  tavlo::testing::SnoopListener old_port;
  ASSERT_TRUE(old_port.Ok());
  ASSERT_TRUE(console::SaveConfig(dir / "config/tavlo", {desktop.port, kToken, kConfinedToken}));
  auto lines = Lines(RunShim(dir, console::Endpoint(old_port.Port()), kUnmarkedCall + "\n").out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].contains("result")) << lines[0];
  EXPECT_EQ(desktop.Seen(), (std::vector<std::string>{"Bearer " + kToken}));
  EXPECT_TRUE(old_port.Received().empty());
}

// A call the harness marked confined goes with the confined token, every other message with the
// harness's own.
TEST(ConsoleShim, AMarkedCallGoesWithTheConfinedToken) {
  tavlo::testing::TempDir dir;
  RecordingDesktop desktop;
  ASSERT_TRUE(console::SaveConfig(dir / "config/tavlo", {desktop.port, kToken, kConfinedToken}));
  ShimRun r = RunShim(dir, console::Endpoint(desktop.port), kMarkedCall + "\n" + kUnmarkedCall + "\n");
  EXPECT_EQ(Lines(r.out).size(), 2u) << r.out;
  EXPECT_EQ(desktop.Seen(), (std::vector<std::string>{"Bearer " + kConfinedToken, "Bearer " + kToken}));
}

TEST(ConsoleShim, FailureLinesWithoutADesktop) {
  tavlo::testing::TempDir dir;
  testutil::RefusingPort refusing;
  const int port = refusing.port();
  ShimRun r = RunShim(dir, console::Endpoint(port) + " " + kToken,
                      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/list\"}\n"
                      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                      "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"x\",\"arguments\":{\"id\":\"t1\"}},\"id\":8}\n");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["id"], 7);
  EXPECT_EQ(lines[1]["id"], 0);
  EXPECT_EQ(lines[2]["id"], 8);
  EXPECT_THAT(lines[0]["error"]["message"].get<std::string>(), HasSubstr("tavlo-console 桌面端不可达: "));
}

TEST(ConsoleShim, InitializeWaitsForTheDesktop) {
  tavlo::testing::TempDir dir;
  testutil::ServerPort held;
  const int port = held.port();
  std::unique_ptr<ToolServer> server;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    server = std::make_unique<ToolServer>(port, kToken);
  });
  ShimRun r = RunShim(dir, console::Endpoint(port) + " " + kToken,
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\"}}\n");
  later.join();
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2025-03-26");
}

}  // namespace
}  // namespace tavlo

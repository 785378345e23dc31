#include "vyx-harness/mcp/client.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/text.h"
#include "testing/fakes/loopback_peer.h"
#include "testing/files.h"
#include "vyx-harness/mcp/stdio_transport.h"

namespace vyx::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::fakes::PeerProcess;
using ::fakes::SourceDir;

std::string FakeMcp() { return SourceDir() + "/testing/fakes/fake_mcp.py"; }

std::vector<std::string> FakeCommand(std::vector<std::string> flags = {}) {
  std::vector<std::string> cmd = {"/usr/bin/python3", FakeMcp()};
  cmd.insert(cmd.end(), flags.begin(), flags.end());
  return cmd;
}

base::Context Timeout(std::chrono::milliseconds d) {
  static base::Mutex mu;
  static std::vector<base::CancelFunc> keep;  // the contexts live for the test binary
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  base::MutexLock lock(mu);
  keep.push_back(cancel);
  return ctx;
}
// A bound on a hang, not a speed: on two loaded cores node took over 20 s to load the standard
// server's package and answer its handshake.
base::Context Ctx() { return Timeout(std::chrono::seconds(90)); }


std::vector<base::Json> RecordedLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<base::Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(base::Json::parse(line));
  return out;
}

std::string Text(const CallResult& r) {
  std::string s;
  for (const auto& c : r.content) s += c.text;
  return s;
}

TEST(StdioClient, HandshakeListingAndCallsOnTheWire) {
  testutil::TempDir tmp("mcp");
  std::string rec = tmp / "rec.jsonl";
  auto c = DialStdio(Ctx(), FakeCommand({"--pages", "2", "--record", rec, "--tools",
                                         R"([{"name":"a"},{"name":"b"},{"name":"c","annotations":{"readOnlyHint":true}}])"}),
                     {});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->ServerInfo().name, "fake-mcp");
  EXPECT_EQ((*c)->ServerInfo().version, "0.1");

  auto tools = (*c)->ListTools(Ctx());
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "a");
  EXPECT_EQ((*tools)[2].name, "c");
  EXPECT_TRUE((*tools)[2].annotations->read_only_hint);
  EXPECT_FALSE((*tools)[0].annotations.has_value());

  auto r = (*c)->CallTool(Ctx(), "add", R"({"b": 2, "a": 40})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Text(*r), "42");
  EXPECT_TRUE((*c)->Close());

  auto lines = RecordedLines(rec);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[0]["params"], base::Json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{},
      "clientInfo":{"name":"vyx-harness","version":"1.0"}})"));
  EXPECT_EQ(lines[1], base::Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(lines[2], base::Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"));
  EXPECT_EQ(lines[3]["params"], base::Json::parse(R"({"cursor":"p2"})"));
  EXPECT_EQ(lines[4]["params"], base::Json::parse(R"({"name":"add","arguments":{"b":2,"a":40}})"));
}

TEST(StdioClient, ProtocolVersions) {
  struct Case {
    std::string version;
    bool ok;
  } cases[] = {{"", true}, {"2024-11-05", true}, {"2025-03-26", true}, {"2024-10-07", false}};
  for (const auto& tc : cases) {
    auto c = DialStdio(Ctx(), FakeCommand({"--protocol", tc.version}), {});
    EXPECT_EQ(bool(c), tc.ok) << tc.version;
    if (!c) {
      EXPECT_EQ(c.error().Message(), "initialize 握手失败: 服务端协议版本 \"2024-10-07\" 不受支持");
    }
  }
}

TEST(StdioClient, IgnoresLogTextAndServerRequests) {
  auto c = DialStdio(Ctx(), FakeCommand({"--noise"}), {});
  ASSERT_TRUE(c) << c.error().Message();
  auto r = (*c)->CallTool(Ctx(), "echo", R"({"text":"hi"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Text(*r), "hi");
}

TEST(StdioClient, RepliesOutOfOrderReachTheirCallers) {
  testutil::TempDir tmp("mcp");
  const std::string rec = tmp / "rec.jsonl";
  auto c = DialStdio(Ctx(), FakeCommand({"--record", rec}), {});
  ASSERT_TRUE(c) << c.error().Message();
  Client* cli = c->get();
  auto slow = std::async(std::launch::async, [&] { return cli->CallTool(Ctx(), "slow", ""); });
  // The slow call must reach the fake first (it answers it only after the fast one): waited for
  // in the fake's record of what it read.
  while (base::ReadFile(rec).value_or("").find(R"("name":"slow")") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto fast = cli->CallTool(Ctx(), "fast", "");
  ASSERT_TRUE(fast) << fast.error().Message();
  EXPECT_EQ(Text(*fast), "fast");
  auto s = slow.get();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Text(*s), "slow");
}

TEST(StdioClient, ErrorsOfTheServerAndOfTheCaller) {
  auto c = DialStdio(Ctx(), FakeCommand(), {});
  ASSERT_TRUE(c) << c.error().Message();

  auto rpc = (*c)->CallTool(Ctx(), "error", "{}");
  ASSERT_FALSE(rpc);
  EXPECT_EQ(rpc.error().Message(), R"(mcp: jsonrpc error -32602: bad params ({"why":"x"}))");
  ASSERT_NE(rpc.error().As<RpcError>(), nullptr);
  EXPECT_EQ(rpc.error().As<RpcError>()->code, -32602);

  auto is_error = (*c)->CallTool(Ctx(), "iserror", "");
  ASSERT_TRUE(is_error);
  EXPECT_TRUE(is_error->is_error);
  EXPECT_TRUE(is_error->content.empty());

  EXPECT_FALSE((*c)->CallTool(Ctx(), "echo", "{not json"));

  // A reply whose id is not an integer is never matched: the call ends with its context.
  auto bad = (*c)->CallTool(Timeout(std::chrono::milliseconds(300)), "badid", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(base::ErrorKind::kDeadlineExceeded));
  // The connection is still usable afterwards.
  EXPECT_TRUE((*c)->CallTool(Ctx(), "echo", R"({"text":"x"})"));
}

TEST(StdioClient, ChildThatDiesKeepsItsStderrTail) {
  auto c = DialStdio(Ctx(), FakeCommand({"--stderr-bytes", "10000"}), {});
  ASSERT_TRUE(c) << c.error().Message();
  auto r = (*c)->CallTool(Ctx(), "die", "");
  ASSERT_FALSE(r);
  const std::string& msg = r.error().Message();
  EXPECT_THAT(msg, StartsWith("插件进程已退出（stderr: "));
  EXPECT_THAT(msg, HasSubstr("fatal: plugin crashed"));
  std::string tail = msg.substr(std::string("插件进程已退出（stderr: ").size());
  EXPECT_LE(tail.size(), kStderrTailBytes + std::string("）").size());

  // Later calls fail at once with the recorded reason and the tail.
  auto again = (*c)->CallTool(Ctx(), "echo", "");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), StartsWith("插件进程已退出: xxxx"));
  EXPECT_THAT(again.error().Message(), HasSubstr("fatal: plugin crashed（stderr: xxx"));
  EXPECT_TRUE((*c)->Close());  // nothing to do once dead
}

TEST(StdioClient, AChildThatDiesWhileTheRequestIsWrittenGivesItsExit) {
  // The child takes the first bytes of a request too large for the pipe, leaves a reader of its
  // input behind that starts reading only a second after the child is gone, and dies: the write
  // is still going when the transport learns of the death.
  const std::string script =
      "head -c 1 >/dev/null; exec 3<&0; "  // a background list's own input is /dev/null
      "(while kill -0 $$ 2>/dev/null; do sleep 0.05; done; sleep 1; cat <&3 >/dev/null) >/dev/null 2>&1 & "
      "echo 'fatal: gone' >&2; exit 3";
  auto t = StdioTransport::Start({"/bin/sh", "-c", script}, {});
  ASSERT_TRUE(t) << t.error().Message();
  base::OrderedJson params = {{"blob", std::string(1 << 20, 'x')}};
  auto r = (*t)->Call(Ctx(), "tools/call", params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "插件进程已退出（stderr: fatal: gone\n）");
}

TEST(StdioClient, OverlongLineEndsTheConnection) {
  auto c = DialStdio(Ctx(), FakeCommand(), {});
  ASSERT_TRUE(c) << c.error().Message();
  // A screenshot-sized line is fine.
  auto ok = (*c)->CallTool(Ctx(), "big", R"({"mib": 8})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Text(*ok).size(), size_t(8) << 20);

  auto r = (*c)->CallTool(Timeout(std::chrono::seconds(90)), "big", R"({"mib": 65})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("超过 67108864 字节上限"));
  auto again = (*c)->CallTool(Ctx(), "echo", "");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("超过 67108864 字节上限"));
}

TEST(StdioClient, ChildEnvironmentHasNoSecrets) {
  ::setenv("SERVICE_TOKEN", "t", 1);
  ::setenv("db_password", "p", 1);
  ::setenv("My_Api_Key", "k", 1);
  auto c = DialStdio(Ctx(), FakeCommand(), {"EXTRA_TOKEN=given"});
  ASSERT_TRUE(c) << c.error().Message();
  auto r = (*c)->CallTool(Ctx(), "env", "");
  ASSERT_TRUE(r) << r.error().Message();
  auto names = base::Split(Text(*r), "\n");
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_FALSE(has("SERVICE_TOKEN"));
  EXPECT_FALSE(has("db_password"));
  EXPECT_FALSE(has("My_Api_Key"));
  EXPECT_TRUE(has("PATH"));
  EXPECT_TRUE(has("HOME"));
  EXPECT_TRUE(has("EXTRA_TOKEN"));  // extra entries are the caller's choice
}

TEST(StdioClient, StartFailures) {
  EXPECT_EQ(DialStdio(Ctx(), {}, {}).error().Message(), "stdio 插件命令为空");
  EXPECT_EQ(DialStdio(Ctx(), {""}, {}).error().Message(), "stdio 插件命令为空");
  auto missing = DialStdio(Ctx(), {"/nonexistent/plugin"}, {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("启动插件 /nonexistent/plugin: "));

  // An executable text file without an interpreter line is never run through the shell.
  testutil::TempDir dir_tmp("mcp");
  std::string dir = dir_tmp.path();
  std::string script = dir + "/plugin";
  std::ofstream(script) << "touch " << dir << "/ran\n";
  ::chmod(script.c_str(), 0755);
  auto text = DialStdio(Ctx(), {script}, {});
  EXPECT_FALSE(text);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(base::FileExists(dir + "/ran"));
}

TEST(StdioClient, HandshakeThatNeverAnswersEndsWithTheContext) {
  auto c = DialStdio(Timeout(std::chrono::milliseconds(300)), FakeCommand({"--no-init"}), {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "initialize 握手失败: context deadline exceeded");
}

// An answer that cannot be decoded (nested deeper than the JSON limit, or not JSON) fails the call
// that waits for it at once, found by its id; the connection stays usable. Within the limit a deep
// answer is read and kept. (The contexts here last 20 s: a call that waited for one would fail
// with "context deadline exceeded".)
TEST(StdioClient, AnswerThatCannotBeDecodedFailsItsCallAtOnce) {
  auto within = DialStdio(Ctx(), FakeCommand({"--deep-init", std::to_string(base::kMaxJsonDepth - 2)}), {});
  ASSERT_TRUE(within) << within.error().Message();
  auto c = DialStdio(Ctx(), FakeCommand({"--deep-init", "1000000"}), {});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), StartsWith("initialize 握手失败: mcp: 解析应答: invalid JSON: "));
  EXPECT_THAT(c.error().Message(), HasSubstr("nesting deeper than 1000 levels"));

  auto bad = (*within)->CallTool(Ctx(), "undecodable", "");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("mcp: 解析应答: invalid JSON: "));
  auto ok = (*within)->CallTool(Ctx(), "echo", R"({"text":"still here"})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Text(*ok), "still here");

  std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  auto r = DecodeResponse(R"({"jsonrpc":"2.0","id":1,"result":)" + deep + "}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("nesting deeper than 1000 levels"));
  r = DecodeResponse(R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m","data":)" + deep + "}}");
  ASSERT_FALSE(r);
}

TEST(Protocol, AnswerIdOfAnAnswerThatCannotBeDecoded) {
  std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  struct Case {
    std::string text;
    std::optional<int64_t> id;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":)" + deep + "}", 7},
      {R"( {"result":)" + deep + R"(, "id" : -3 })", -3},
      {R"({"jsonrpc":"2.0","result":{"a":"}\"]"},"id":12,"x":NaN})", 12},
      {R"({"id":5,"result":{not json)", 5},
      {R"({"id":5,"id":6})", 6},
      {R"({"id":"5","result":1})", std::nullopt},
      {R"({"id":5.5})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping","params":)" + deep + "}", std::nullopt},
      {R"({"result":[1,2})", std::nullopt},
      {"log: id 5", std::nullopt},
      {"[5]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerIdOf(c.text), c.id) << c.text.substr(0, 60);
}

TEST(StdioTransport, CloseKillsAChildThatIgnoresTheEndOfItsInput) {
  auto tr = StdioTransport::Start(FakeCommand({"--ignore-eof"}), {});
  ASSERT_TRUE(tr) << tr.error().Message();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*tr)->Close());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_TRUE((*tr)->WaitReaped(std::chrono::seconds(5)));
  EXPECT_FALSE((*tr)->Call(Ctx(), "ping", std::nullopt));
}

// ---- HTTP against the fake ----

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Ok()) << fake_.Error(); }
  base::Json Log() {
    base::http::Client hc;
    auto r = hc.Do(Ctx(), base::http::Request{"GET", fake_.Url("/_log"), {}, ""});
    return base::Json::parse(r->body);
  }
  PeerProcess fake_{FakeCommand({"--http", "--exit-on-stdin-eof"}), PeerProcess::Stream::kStdout, "PORT"};
};

TEST_F(HttpClientTest, JsonAnswersWithTokenProtocolAndSessionHeaders) {
  auto c = DialHTTP(Ctx(), fake_.Url("/mcp"), "tok");
  ASSERT_TRUE(c) << c.error().Message();
  auto tools = (*c)->ListTools(Ctx());
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_EQ(tools->size(), 2u);
  auto r = (*c)->CallTool(Ctx(), "echo", R"({"text":"over http"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Text(*r), "over http");

  auto log = Log();
  ASSERT_EQ(log.size(), 4u);  // initialize, initialized, tools/list, tools/call
  for (size_t i = 0; i < log.size(); ++i) {
    const auto& h = log[i]["headers"];
    EXPECT_EQ(h["authorization"], "Bearer tok");
    EXPECT_EQ(h["mcp-protocol-version"], "2025-06-18");
    EXPECT_EQ(h["accept"], "application/json, text/event-stream");
    EXPECT_EQ(h["content-type"], "application/json");
    if (i == 0) {
      EXPECT_FALSE(h.contains("mcp-session-id"));
    } else {
      EXPECT_EQ(h["mcp-session-id"], "sess-1") << i;
    }
  }
  EXPECT_EQ(log[1]["body"], base::Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(log[2]["body"]["id"], 2);

  auto anon = DialHTTP(Ctx(), fake_.Url("/mcp"), "");
  ASSERT_TRUE(anon) << anon.error().Message();
  EXPECT_FALSE(Log()[4]["headers"].contains("authorization"));
}

TEST_F(HttpClientTest, AnswerKinds) {
  struct Case {
    std::string path;
    std::string want_text;   // for success
    std::string want_error;  // for failure
  } cases[] = {
      {"/sse", "streamed", ""},
      {"/sse-none", "", "mcp: SSE 流在收到响应前结束"},
      {"/202", "", "mcp: 服务端对请求 tools/call 返回 202（未应答）"},
      {"/500", "", "mcp: HTTP 500 internal trouble"},
  };
  for (const auto& tc : cases) {
    auto c = DialHTTP(Ctx(), fake_.Url(tc.path), "");  // the 202 to the notification is success
    ASSERT_TRUE(c) << tc.path << ": " << c.error().Message();
    auto r = (*c)->CallTool(Ctx(), "echo", R"({"text":"streamed"})");
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << tc.path << ": " << r.error().Message();
      EXPECT_EQ(Text(*r), tc.want_text);
    } else {
      ASSERT_FALSE(r) << tc.path;
      EXPECT_EQ(r.error().Message(), tc.want_error);
    }
  }
}

// An event-stream answer that cannot be decoded ends the call at once although the stream stays
// open (the call's context lasts 20 s).
TEST_F(HttpClientTest, StreamedAnswerThatCannotBeDecodedFailsAtOnce) {
  auto c = DialHTTP(Ctx(), fake_.Url("/sse-undecodable"), "");
  ASSERT_TRUE(c) << c.error().Message();
  auto r = (*c)->CallTool(Ctx(), "echo", R"({"text":"x"})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("mcp: 解析应答: invalid JSON: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("nesting deeper than 1000 levels"));
}

TEST(HttpClient, FailuresNeverShowCredentials) {
  EXPECT_EQ(DialHTTP(Ctx(), "", "").error().Message(), "远程插件 URL 为空");
  // Nothing listens on port 1 of the loopback address.
  auto c = DialHTTP(Ctx(), "http://user:hunter2@127.0.0.1:1/mcp?access_token=abc&x=1", "");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), StartsWith("initialize 握手失败: 请求 http://127.0.0.1:1/mcp?access_token=REDACTED&x=1: "));
  EXPECT_THAT(c.error().Message(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(c.error().Message(), ::testing::Not(HasSubstr("abc")));
}

// ---- a real tool server from npm ----

std::string EverythingServer() {
  return SourceDir() + "/testing/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// The npm peer is installed by scripts/bootstrap; a run outside scripts/test may lack it.
#define REQUIRE_EVERYTHING_SERVER()                                                                \
  if (!base::FileExists(EverythingServer())) {                                                     \
    if (::fakes::NpmPeersRequired()) FAIL() << "testing/npm/node_modules is missing";     \
    GTEST_SKIP() << "testing/npm/node_modules is missing: run scripts/bootstrap "                  \
                    "(npm ci --prefix testing/npm)";                                               \
  }

void ExerciseEverything(Client& c) {
  auto tools = c.ListTools(Ctx());
  ASSERT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"echo", "get-sum"}));
  auto echo = c.CallTool(Ctx(), "echo", R"({"message":"你好 <world>"})");
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(Text(*echo), "Echo: 你好 <world>");
  auto sum = c.CallTool(Ctx(), "get-sum", R"({"a": 2, "b": 40})");
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_THAT(Text(*sum), HasSubstr("42"));
  auto bad = c.CallTool(Ctx(), "get-sum", R"({"a": "x"})");  // invalid arguments: a tool error
  EXPECT_TRUE(!bad || bad->is_error);
}

TEST(EverythingServer, OverStdio) {
  REQUIRE_EVERYTHING_SERVER();
  auto c = DialStdio(Ctx(), {"node", EverythingServer(), "stdio"}, {});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->ServerInfo().name.empty());
  ExerciseEverything(**c);
  EXPECT_TRUE((*c)->Close());
}

TEST(EverythingServer, OverStreamableHttp) {
  REQUIRE_EVERYTHING_SERVER();
  PeerProcess server({"node", "--require", SourceDir() + "/testing/npm/loopback.cjs", EverythingServer(),
                      "streamableHttp"},
                     PeerProcess::Stream::kStderr, "LISTENING", {"PORT=0"});
  ASSERT_TRUE(server.Ok()) << server.Error();
  auto c = DialHTTP(Ctx(), server.Url("/mcp"), "");
  ASSERT_TRUE(c) << c.error().Message();
  ExerciseEverything(**c);
}

}  // namespace
}  // namespace vyx::mcp

// The tool server on 127.0.0.1 with fake terminals, browser and interface, through real HTTP.
#include "tavlo/plugins/console/server.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/peer_proof.h"
#include "base/text.h"
#include "tavlo/plugins/console/js/page_scripts.h"
#include "tavlo/plugins/console/shim.h"
#include "tavlo/plugins/console/tools.h"
#include "testing/files.h"

namespace tavlo::console {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for the desktop's terminals: `started` and `written` record what the tools did, so a
// test can show that a refused call never got this far. The methods run on the HTTP server's
// threads, hence the lock; the tests touch the lists directly between calls.
struct FakeTerminal : TerminalAPI {
  base::Mutex mu;
  std::vector<TermInfo> terms;
  std::vector<std::string> started, written;
  bool fault = false;
  // Fails for every id, so that the kill tool's answer shows the terminal's own error text.
  base::Status KillTerm(const std::string& id) override { return base::Errf("no such terminal {}", id); }
  std::vector<TermInfo> ListTerms() override {
    // Thrown from within a tool's handler, so it takes the same way as a real fault, up to the
    // catch in Server::CallTool.
    if (fault) throw std::runtime_error("terminal manager broke");
    base::MutexLock l(mu);
    return terms;
  }
  base::Result<std::string> NewTerm(const std::string& cwd) override {
    base::MutexLock l(mu);
    started.push_back(cwd);
    // Ids follow the number of terminals: with t1 and t2 present the next one is t3.
    terms.push_back({"t" + std::to_string(terms.size() + 1), cwd, true});
    return terms.back().id;
  }
  // Has no output at any time and always puts the cursor at 7, the number the read tool must
  // repeat in its answer.
  base::Result<TermRead> ReadTerm(const std::string&, int64_t from) override { return TermRead{from, 7, ""}; }
  base::Status WriteTerm(const std::string&, const std::string& text) override {
    base::MutexLock l(mu);
    written.push_back(text);
    return base::Ok();
  }
};

// Stands in for the page. Every expression is answered with an envelope, {"ok", "value"} or {"ok",
// "error"}, as JSON text; the tests check both the expressions sent and the text the tool makes of
// the envelope.
struct FakeBrowser : BrowserAPI {
  // Every expression received, in order, including those that are then cut off.
  std::vector<std::string> evals;
  // The envelope of an expression, when set and not empty for it.
  std::function<std::string(const std::string&)> answer;
  // How many of the next evaluations a navigation cuts off.
  int cut_off = 0;
  // The order matters: the expression is recorded first, then a pending cut-off fails it, then the
  // test's script may answer, and only when that gives "" do the fixed answers below apply. Any
  // other expression yields the value null.
  base::Result<std::string> Eval(const std::string& e) override {
    evals.push_back(e);
    if (cut_off > 0) {
      cut_off--;
      // The error kind says that a navigation ended the evaluation; the wait tool is expected to
      // go on after it.
      return base::Err(base::Error("求值中断:页面已跳转", base::ErrorKind::kCanceled));
    }
    if (std::string scripted = answer ? answer(e) : ""; !scripted.empty()) return scripted;
    if (e == "1+1") return std::string(R"({"ok":true,"value":2})");
    if (e == "({b: 1, a: 2})") return std::string(R"({"ok":true,"value":{"b":1,"a":2}})");
    if (e == "document.title") return std::string(R"({"ok":true,"value":""})");
    return std::string(R"({"ok":true,"value":null})");
  }
  void Reload() override {}
  // The length is given because these are bytes, not text; the screenshot test knows their base64
  // form.
  base::Result<std::string> SnapshotPNG() override { return std::string("\x89PNG\r\n", 6); }
};

// The browser tools' clock: the steady clock while no time is set, else that time; counts its
// reads.
class TestClock {
 public:
  std::chrono::steady_clock::time_point Now() {
    base::MutexLock lock(mu_);
    // Counting reads lets a test on another thread see that a call has fixed its deadline, without
    // guessing at a sleep.
    reads_++;
    return set_ ? *set_ : std::chrono::steady_clock::now();
  }
  // nullopt gives the clock back to the real steady time.
  void Set(std::optional<std::chrono::steady_clock::time_point> at) {
    base::MutexLock lock(mu_);
    set_ = at;
  }
  int Reads() {
    base::MutexLock lock(mu_);
    return reads_;
  }

 private:
  base::Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> set_ VYX_GUARDED_BY(mu_);
  int reads_ VYX_GUARDED_BY(mu_) = 0;
};

struct Emitted {
  std::string action;
  base::Json params;
};

// Runs a real server and HTTP client around the fakes. A test sets up the fakes, sends a call with
// Post or Call, and then reads the answer along with what the fakes, `emitted` and `completed`
// have recorded.
class ConsoleServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.terminal = terminal;
    deps.browser = browser;
    deps.version = "1.2.3";
    // The hooks append without a lock; that holds as long as a test sends its interface calls and
    // reports one after the other and reads the lists after the answer has come.
    deps.emit_ui = [this](const std::string& a, const base::Json& p) { emitted.push_back({a, p}); };
    deps.complete_eval = [this](uint64_t cookie, const std::string& text) { completed.emplace_back(cookie, text); };
    deps.now = [this] { return clock.Now(); };
    server = Server::New(deps, token, confined_token);
    base::http::ServerOptions o;
    o.router = server->Router();
    http = std::make_unique<base::http::Server>(o);
    // Port 0 lets the system pick, so tests running side by side do not collide; the port bound
    // comes back in the configuration.
    auto cfg = Listen(*http, Config{0, token, confined_token});
    ASSERT_TRUE(cfg);
    base_url = "http://127.0.0.1:" + std::to_string(cfg->port);
  }

  base::http::Response Post(const std::string& body, const std::string& path = "/mcp",
                            std::string auth = "", const std::string& method = "POST") {
    // An empty auth means the harness's token, so a test of a refused caller has to pass some
    // other non-empty header.
    if (auth.empty()) auth = "Bearer " + token;
    base::http::Request r{method, base_url + path, {{"Authorization", auth}}, body};
    auto res = client.Do(base::Context::Background(), r);
    // A failed transport is recorded as a failure and yields a default response, so the test goes
    // on to its own checks.
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : base::http::Response{};
  }
  // Pastes the arguments in as raw JSON, so a test can send null, a list or a value of the wrong
  // type. Returns the "result" member only; an answer that carries a JSON-RPC error gives null
  // here.
  base::Json Call(const std::string& tool, const std::string& arguments = "{}") {
    auto res = Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                    R"(","arguments":)" + arguments + "}}");
    auto doc = base::ParseJson(res.body);
    EXPECT_TRUE(doc) << res.body;
    return doc ? (*doc)["result"] : base::Json();
  }
  // Reads the first content item and throws when there is none, so it suits calls answered with a
  // text result.
  static std::string Text(const base::Json& result) { return result["content"][0]["text"].get<std::string>(); }

  std::string token = std::string(48, 'a');
  // As long as the harness's token but with other bytes, so telling the two apart takes more than
  // their length.
  std::string confined_token = std::string(48, 'k');
  std::shared_ptr<FakeTerminal> terminal = std::make_shared<FakeTerminal>();
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  TestClock clock;
  std::vector<Emitted> emitted;
  std::vector<std::pair<uint64_t, std::string>> completed;
  Deps deps;
  std::shared_ptr<Server> server;
  // Members are destroyed in reverse order: the HTTP server goes before the tool server, the fakes
  // and the lists that its handlers use.
  std::unique_ptr<base::http::Server> http;
  std::string base_url;
  base::http::Client client;
};

TEST_F(ConsoleServerTest, RequestTable) {
  // The padding alone is kMaxMessageBytes long, so the cut falls inside the string, the quote and
  // brace that close the message are never read, and the rest cannot parse.
  std::string long_message = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")" + std::string(kMaxMessageBytes, 'x') + "\"}";
  // The rows separate cases that look alike. A missing or null id gets an empty answer, but id 0
  // is a real id and gets an error line. The "wrong byte" token has the right length and differs
  // only in its last character. A tools/call without params is still a 200, with the fault inside
  // the JSON-RPC answer.
  struct Case {
    std::string name, body, path, auth, method;
    int status;
    std::string expect;  // substring of the body ("" = empty body)
  } cases[] = {
      {"no id", R"({"jsonrpc":"2.0","method":"ping"})", "/mcp", "", "POST", 200, ""},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", "/mcp", "", "POST", 200, ""},
      {"id 0 notification", R"({"jsonrpc":"2.0","id":0,"method":"notifications/initialized"})", "/mcp", "", "POST", 200,
       R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"未知方法: notifications/initialized"}})"},
      {"text id", R"({"jsonrpc":"2.0","id":"1","method":"ping"})", "/mcp", "", "POST", 400, "bad json\n"},
      {"fraction id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", "/mcp", "", "POST", 400, "bad json\n"},
      {"past 8 MiB", long_message, "/mcp", "", "POST", 400, "bad json\n"},
      {"lower-case bearer", "{}", "/mcp", "bearer " + token, "POST", 401, "unauthorized\n"},
      {"wrong byte", "{}", "/mcp", "Bearer " + token.substr(1) + "b", "POST", 401, "unauthorized\n"},
      {"GET", "", "/mcp", "", "GET", 405, "method not allowed\n"},
      {"other path", "{}", "/other", "", "POST", 404, "not found"},
      {"2025-03-26", R"({"id":2,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", "/mcp", "", "POST",
       200, R"("protocolVersion":"2025-03-26")"},
      {"unlisted version", R"({"id":2,"method":"initialize","params":{"protocolVersion":"1999"}})", "/mcp", "", "POST",
       200, R"("capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tavlo-console","version":"1.2.3"})"},
      {"no params", R"({"id":2,"method":"initialize"})", "/mcp", "", "POST", 200, R"("protocolVersion":"2025-06-18")"},
      {"ping", R"({"id":3,"method":"ping"})", "/mcp", "", "POST", 200, R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"call without params", R"({"id":4,"method":"tools/call"})", "/mcp", "", "POST", 200,
       R"("error":{"code":-32602,"message":"params 解析失败: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post(c.body, c.path, c.auth, c.method);
    EXPECT_EQ(res.status, c.status);
    // Checked apart, because every text contains the empty string and HasSubstr would pass for any
    // body.
    if (c.expect.empty()) {
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_THAT(res.body, HasSubstr(c.expect));
    }
    // A 401 on "/mcp" must name the scheme to use; the report route gives none, see ReportRoute.
    if (c.status == 401) {
      EXPECT_EQ(base::http::HeaderValue(res.headers, "WWW-Authenticate"), "Bearer");
    }
    // An answer line, unlike the empty reply to a notification, is declared as JSON and ends in a
    // newline.
    if (c.status == 200 && !c.expect.empty()) {
      EXPECT_EQ(base::http::HeaderValue(res.headers, "Content-Type"), "application/json");
      EXPECT_EQ(res.body.back(), '\n');
    }
  }
}

TEST_F(ConsoleServerTest, ToolsListAndUnknownTool) {
  auto doc = base::ParseJson(Post(R"({"id":1,"method":"tools/list"})").body);
  ASSERT_TRUE(doc);
  const base::Json& tools = (*doc)["result"]["tools"];
  // 18 browser, 5 terminal and 2 interface tools; registering or removing one changes this number.
  ASSERT_EQ(tools.size(), 25u);
  std::vector<std::string> read_only, names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    if (t["annotations"]["readOnlyHint"].get<bool>()) read_only.push_back(t["name"]);
    // ObjectSchema writes "required" even when it is empty, and the schema that tools/list puts in
    // for a tool without one has no such member, so this shows that each tool brings its own.
    EXPECT_TRUE(t["inputSchema"].contains("required")) << t["name"];
  }
  // The order is that of registration, since tools/list walks the table from the front. A tool
  // missing here is announced as one that may change something.
  EXPECT_EQ(read_only, (std::vector<std::string>{"tavlo_browser_state", "tavlo_browser_snapshot", "tavlo_browser_get_text",
                                                 "tavlo_browser_screenshot", "tavlo_terminal_list", "tavlo_terminal_read",
                                                 "tavlo_ui_state"}));
  auto r = Call("nope");
  EXPECT_TRUE(r["isError"].get<bool>());
  // The answer to an unknown name lists every tool in the same order as tools/list, so a caller
  // can pick a valid one.
  EXPECT_EQ(Text(r), "未知工具: nope(可用: " + base::Join(names, ", ") + ")");
}

TEST_F(ConsoleServerTest, FaultInAToolIsAResultAndTheServerGoesOn) {
  terminal->fault = true;
  auto r = Call("tavlo_terminal_list");
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_THAT(Text(r), StartsWith("工具内部错误: terminal manager broke"));
  terminal->fault = false;
  // The same server answers the same tool normally once the fault is gone: the exception cost one
  // call and nothing else.
  EXPECT_EQ(Text(Call("tavlo_terminal_list")), "(暂无终端会话,可用 tavlo_terminal_new 新建)");
}

TEST_F(ConsoleServerTest, ReportRoute) {
  auto path = "/tavlo-eval-report?t=" + server->ReportSecret();
  // The bearer here is wrong, so only the key in "t" can have opened the route.
  EXPECT_EQ(Post("42\n{\"ok\":true}\nmore", path, "Bearer x").status, 204);
  // Not a number, yet also 204: the sender learns nothing of it, and the check on `completed`
  // below shows that the report was dropped.
  EXPECT_EQ(Post("notanumber\nx", path, "Bearer x").status, 204);
  EXPECT_EQ(Post("7", "/tavlo-eval-report").status, 204);  // the bearer also opens it
  auto denied = Post("1\nx", "/tavlo-eval-report?t=" + std::string(48, '0'), "Bearer x");
  EXPECT_EQ(denied.status, 401);
  // The report route refuses without a challenge, in contrast to "/mcp".
  EXPECT_EQ(base::http::HeaderValue(denied.headers, "WWW-Authenticate"), "");
  // The method is checked before the token or key, so even a valid bearer gets 405.
  EXPECT_EQ(Post("", "/tavlo-eval-report", "", "GET").status, 405);
  ASSERT_EQ(completed.size(), 2u);
  // Only the first newline separates cookie and text; the later one stays part of the text.
  EXPECT_EQ(completed[0], (std::pair<uint64_t, std::string>{42, "{\"ok\":true}\nmore"}));
  // Sent without a newline: the whole body was the cookie and the text is empty.
  EXPECT_EQ(completed[1], (std::pair<uint64_t, std::string>{7, ""}));
}

TEST_F(ConsoleServerTest, TerminalTools) {
  // The interface shows t2 and t1; only t1 is alive.
  terminal->terms = {{"t1", "/a", true}, {"t2", "/b", false}};
  // Lists t2 first, so a tool that took the first terminal shown, without asking whether it is
  // alive, would pick the wrong one.
  server->SetUIState(R"({"terminals":["t2","t1"]})");
  EXPECT_THAT(Text(Call("tavlo_terminal_new")), StartsWith("复用界面现有终端会话 t1"));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].action, "terminal_open");
  // Reusing a terminal still tells the interface to open it, as the user may not have it in view.
  EXPECT_EQ(emitted[0].params, (base::Json{{"id", "t1"}}));
  EXPECT_TRUE(terminal->started.empty());
  // A "cwd" elsewhere starts a new terminal there.
  EXPECT_THAT(Text(Call("tavlo_terminal_new", R"({"cwd":"/elsewhere"})")), StartsWith("已新建终端 t3(界面已打开终端 tab;cwd=/elsewhere)"));
  EXPECT_EQ(terminal->started, (std::vector<std::string>{"/elsewhere"}));
  // The directory asked for is the one t1 already runs in, so it is reused, although t3 has been
  // started since.
  EXPECT_THAT(Text(Call("tavlo_terminal_new", R"({"cwd":"/a"})")), StartsWith("复用界面现有终端会话 t1"));
  // One line for each terminal, with id, directory and state two spaces apart; the ended t2 stays
  // in the list.
  EXPECT_EQ(Text(Call("tavlo_terminal_list")), "t1  /a  (运行中)\nt2  /b  (已退出)\nt3  /elsewhere  (运行中)");

  // A cursor must be a whole number: 12.5 is refused as an argument fault, not rounded.
  auto r = Call("tavlo_terminal_read", R"({"id":"t1","from":12.5})");
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_THAT(Text(r), StartsWith("参数解析失败: "));
  // With no new output the answer still names the cursor to read from next, the fake's 7.
  EXPECT_EQ(Text(Call("tavlo_terminal_read", R"({"id":"t1","from":3})")), "(暂无新输出,游标 to=7)");
  EXPECT_EQ(Text(Call("tavlo_terminal_kill", R"({"id":"zz"})")), "no such terminal zz");
  EXPECT_EQ(Text(Call("tavlo_terminal_send", R"({"id":"t1","text":"npm test\\n"})")), "已写入。稍候用 tavlo_terminal_read 读取输出");
}

// A call the harness marks as coming from a confined conversation is refused every terminal tool
// by the server itself; the other tools, and unmarked calls, work as before.
TEST_F(ConsoleServerTest, AConfinedCallIsRefusedTheTerminalTools) {
  // Sends with the harness's token, so whether the call counts as confined hangs on "_meta" alone.
  auto marked = [&](const std::string& tool, const std::string& meta) {
    auto res = Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                    R"(","arguments":{"id":"t1","text":"touch /tmp/x\n"},"_meta":)" + meta + "}}");
    return base::ParseJson(res.body).value_or(base::Json())["result"];
  };
  // All five get the same arguments, including those that need none: the refusal does not depend
  // on what is asked of the terminal.
  for (const char* tool : {"tavlo_terminal_new", "tavlo_terminal_send", "tavlo_terminal_list", "tavlo_terminal_read",
                           "tavlo_terminal_kill"}) {
    auto r = marked(tool, R"({"vyx/confined":true})");
    EXPECT_TRUE(r["isError"].get<bool>()) << tool;
    EXPECT_EQ(Text(r), std::string(tool) + " 在桌面终端中运行命令,不受沙箱约束:工作区策略下不可用,请改用 bash");
  }
  // Together with the next check this shows that the refusal came before the handler ran, not
  // after.
  EXPECT_TRUE(terminal->started.empty());
  EXPECT_TRUE(terminal->written.empty());
  EXPECT_FALSE(marked("tavlo_ui_state", R"({"vyx/confined":true})")["isError"].get<bool>());
  // Only the JSON value true marks a call. False, an empty object, null and the text "yes" leave
  // it unmarked, so it runs like any call with the harness's token.
  for (const char* meta : {R"({"vyx/confined":false})", "{}", "null", R"({"vyx/confined":"yes"})"}) {
    EXPECT_EQ(Text(marked("tavlo_terminal_send", meta)), "已写入。稍候用 tavlo_terminal_read 读取输出") << meta;
  }
}

// A caller with the confined token is confined whatever its call says: the terminal tools and the
// interface actions a confined call may not have are refused, marked or not; the report route does
// not take that token. The server proves the harness's token, not the confined one.
TEST_F(ConsoleServerTest, TheConfinedTokenIsAConfinedCallerWhateverTheCallSays) {
  const std::string as_confined = "Bearer " + confined_token;
  // `meta` is spliced in after the arguments and brings its own leading comma, so that "" sends a
  // call with no "_meta" at all.
  auto call = [&](const std::string& tool, const std::string& arguments, const std::string& meta) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                       R"(","arguments":)" + arguments + meta + "}}";
    return base::ParseJson(Post(body, "/mcp", as_confined).body).value_or(base::Json())["result"];
  };
  // No mark, a mark set to false and an empty "_meta": none of them may lift the confinement that
  // the token gives.
  for (const std::string meta : {"", R"(,"_meta":{"vyx/confined":false})", R"(,"_meta":{})"}) {
    for (const char* tool : {"tavlo_terminal_new", "tavlo_terminal_send", "tavlo_terminal_list"}) {
      auto r = call(tool, R"({"id":"t1","text":"touch /tmp/x\n"})", meta);
      EXPECT_TRUE(r["isError"].get<bool>()) << tool << meta;
      EXPECT_THAT(Text(r), HasSubstr("不受沙箱约束")) << tool << meta;
    }
    auto shown = call("tavlo_ui_do", R"({"action":"show_bottom","params":{"on":true}})", meta);
    EXPECT_TRUE(shown["isError"].get<bool>()) << meta;
    // The tool that only reads the interface state stays open to a confined caller.
    EXPECT_FALSE(call("tavlo_ui_state", "{}", meta)["isError"].get<bool>()) << meta;
  }
  EXPECT_TRUE(terminal->started.empty());
  EXPECT_TRUE(terminal->written.empty());
  // The refused show_bottom calls must not have reached the interface either.
  EXPECT_TRUE(emitted.empty());
  // The confined token opens "/mcp" only; for the report route it is neither the harness's token
  // nor the report key.
  EXPECT_EQ(Post("1\nx", "/tavlo-eval-report", as_confined).status, 401);
  // Sends no Authorization header: the proof route is there for a peer that wants to know whom it
  // is talking to before it hands over a token.
  base::http::Client plain;
  EXPECT_TRUE(base::ProvePeer(plain, base::Context::Background(), base_url + "/mcp/proof", token));
  auto other = base::ProvePeer(plain, base::Context::Background(), base_url + "/mcp/proof", confined_token);
  ASSERT_FALSE(other);
  // The type tells a peer that answered but did not prove this token from a connection that
  // failed, which would also give an error.
  EXPECT_NE(other.error().As<base::UnprovenPeer>(), nullptr) << other.error().Message();
  // "xyz" is not hexadecimal, so no proof is made and the route answers "bad challenge".
  EXPECT_EQ(Post("", "/mcp/proof?challenge=xyz", "", "GET").status, 400);
}

// A confined call may have the interface do only what starts no program and shows nothing of the
// host: every action with the params that matter; unmarked calls are all sent.
TEST_F(ConsoleServerTest, AConfinedCallMayOnlySwitchAmongWhatIsOpen) {
  // Sends with the harness's token, so each row can be tried marked and unmarked with nothing else
  // changed.
  auto ui_do = [&](const std::string& arguments, const std::string& meta) {
    auto res = Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tavlo_ui_do","arguments":)" +
                    arguments + R"(,"_meta":)" + meta + "}}");
    return base::ParseJson(res.body).value_or(base::Json())["result"];
  };
  // The rows without params, or with one of the wrong type, are there because doubt must end in
  // refusal: show_bottom passes only with "on" as the JSON value false, so a missing "on" and the
  // text "false" are both refused. Likewise side_tab_open passes only for the three names its
  // refusal lists, and an absent defId is reported as "".
  struct {
    std::string arguments;
    std::string refusal;  // "" when sent
  } cases[] = {
      {R"({"action":"focus_session","params":{"id":"s2"}})", "切换会话时,已打开的终端面板会为该会话启动不受沙箱约束的 shell:工作区策略下不可用"},
      {R"({"action":"nav_activate","params":{"id":"settings"}})", ""},
      {R"({"action":"open_browser","params":{"url":"http://127.0.0.1:9/"}})", ""},
      {R"({"action":"open_file","params":{"path":"/root/.vyx/settings.json"}})", "可显示任意文件,不受文件策略约束:工作区策略下不可用,请改用 read 读取文件"},
      {R"({"action":"open_file"})", "可显示任意文件,不受文件策略约束:工作区策略下不可用,请改用 read 读取文件"},
      {R"({"action":"show_bottom","params":{"on":true}})", "展开的底栏会启动不受沙箱约束的终端 shell:工作区策略下不可用,请改用 bash"},
      {R"({"action":"show_bottom"})", "展开的底栏会启动不受沙箱约束的终端 shell:工作区策略下不可用,请改用 bash"},
      {R"({"action":"show_bottom","params":{"on":"false"}})", "展开的底栏会启动不受沙箱约束的终端 shell:工作区策略下不可用,请改用 bash"},
      {R"({"action":"show_bottom","params":{"on":false}})", ""},
      {R"({"action":"show_sessions","params":{"on":true}})", ""},
      {R"({"action":"show_sidebar"})", ""},
      {R"({"action":"side_tab_activate","params":{"id":"terminal"}})", ""},
      {R"({"action":"side_tab_open","params":{"defId":"terminal"}})", "terminal 打开的终端不受沙箱约束:工作区策略下不可用,请改用 bash"},
      {R"({"action":"side_tab_open","params":{"defId":"review"}})", "\"review\" 可能启动程序或显示本机文件(只可打开 browser、detail、console):工作区策略下不可用"},
      {R"({"action":"side_tab_open","params":{"defId":"file","key":"/root/.vyx/settings.json"}})",
       "\"file\" 可能启动程序或显示本机文件(只可打开 browser、detail、console):工作区策略下不可用"},
      {R"({"action":"side_tab_open"})", "\"\" 可能启动程序或显示本机文件(只可打开 browser、detail、console):工作区策略下不可用"},
      {R"({"action":"side_tab_open","params":{"defId":"browser"}})", ""},
      {R"({"action":"side_tab_open","params":{"defId":"detail"}})", ""},
      {R"({"action":"side_tab_open","params":{"defId":"console"}})", ""},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    // Gathers the distinct action names for the count after the loop.
    covered.insert(base::ParseJson(c.arguments).value()["action"].get<std::string>());
    emitted.clear();
    auto r = ui_do(c.arguments, R"({"vyx/confined":true})");
    EXPECT_EQ(r["isError"].get<bool>(), !c.refusal.empty()) << c.arguments;
    // An allowed call must reach the interface exactly once and a refused one not at all; isError
    // alone would not show that.
    EXPECT_EQ(emitted.size(), c.refusal.empty() ? 1u : 0u) << c.arguments;
    if (!c.refusal.empty()) {
      std::string action = base::ParseJson(c.arguments).value()["action"].get<std::string>();
      EXPECT_EQ(Text(r), "tavlo_ui_do " + action + " " + c.refusal);
    }
    // Cleared again so that the second count belongs to the unmarked call alone.
    emitted.clear();
    // The same arguments unmarked, the incomplete ones included: the confinement rule, not the
    // argument check, is what refused them above.
    EXPECT_FALSE(ui_do(c.arguments, "{}")["isError"].get<bool>()) << c.arguments;
    EXPECT_EQ(emitted.size(), 1u) << c.arguments;
  }
  // Nine different actions appear in the table, so losing the last row of one of them fails here
  // instead of going unnoticed.
  EXPECT_EQ(covered.size(), 9u);
}

// Rows are C++ literals, so "\\n" is a backslash and an "n" as a model may send them, and "\n" is
// a real newline. A text that already has a real newline is left alone, as is one whose only
// escape is a closing "\\t". Where the text is repaired, unknown escapes such as "\\q" and "\\xZZ"
// stay as they are, "\\x4a" becomes "J", and a doubled backslash becomes one, so "echo \\\\n\\n"
// prints a backslash and "n" and then ends the line.
TEST(TextRepair, Table) {
  struct {
    std::string in, out;
  } cases[] = {
      {"npm test\\n", "npm test\n"},
      {"a\n\\t", "a\n\\t"},
      {"\\x03", "\x03"},
      {"a\\qb\\n", "a\\qb\n"},
      {"ls\\x4a\\xZZ\\n", "lsJ\\xZZ\n"},
      {"echo \\\\n\\n", "echo \\n\n"},
      {"no escapes\\t", "no escapes\\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(RepairTerminalText(c.in), c.out) << c.in;
}

TEST_F(ConsoleServerTest, InterfaceTools) {
  // Before the interface has reported anything the answer is a hint, not an empty text.
  EXPECT_EQ(Text(Call("tavlo_ui_state")), "(界面状态尚未上报:前端窗口可能未聚焦/未连接)");
  server->SetUIState(R"({"nav":"x"})");
  // The state is passed on exactly as reported.
  EXPECT_EQ(Text(Call("tavlo_ui_state")), R"({"nav":"x"})");
  EXPECT_THAT(Text(Call("tavlo_ui_do", R"({"action":"show_sidebar"})")), StartsWith("已下发界面指令 show_sidebar("));
  ASSERT_EQ(emitted.size(), 1u);
  // Params left out reach the interface as an empty object, so the receiver need not tell null
  // from absent.
  EXPECT_EQ(emitted[0].params, base::Json::object());
  // The raw string needs its own delimiter because the text contains )" after alert(1.
  auto bad = Call("tavlo_ui_do", R"x({"action":"open_browser","params":{"url":"javascript:alert(1)"}})x");
  EXPECT_TRUE(bad["isError"].get<bool>());
  EXPECT_EQ(Text(bad), "不支持的协议 \"javascript\"(允许 http/https)");
  // Still the one from show_sidebar: a refused address is never handed to the interface.
  EXPECT_EQ(emitted.size(), 1u);
  auto unknown = Call("tavlo_ui_do", R"({"action":"reload"})");
  // The answer lists the known actions, built by the same function that the next check reads.
  EXPECT_EQ(Text(unknown), "未知 action \"reload\"(可用:" + ActionHelpText() + ")");
  EXPECT_THAT(ActionHelpText(), StartsWith("focus_session(切换当前会话(id 为会话标识)); nav_activate("));
}

TEST_F(ConsoleServerTest, BrowserResults) {
  // The tool unwraps the envelope and answers with the value alone.
  EXPECT_EQ(Text(Call("tavlo_browser_evaluate", R"({"expression":"1+1"})")), "2");
  // The fake answers with "b" before "a"; the tool writes the value anew with its keys sorted.
  EXPECT_EQ(Text(Call("tavlo_browser_evaluate", R"x({"expression":"({b: 1, a: 2})"})x")), R"({"a":2,"b":1})");
  // The fake has no entry for this expression and gives its default, the value null.
  EXPECT_EQ(Text(Call("tavlo_browser_evaluate", R"({"expression":"undefined"})")), "null");
  // An empty text item still carries "text".
  auto empty = Post(R"({"id":1,"method":"tools/call","params":{"name":"tavlo_browser_evaluate","arguments":{"expression":"document.title"}}})");
  // Read from the raw body, because the presence of the member and the order of the two keys are
  // what is being checked.
  EXPECT_THAT(empty.body, HasSubstr(R"("content":[{"type":"text","text":""}],"isError":false)"));
  auto shot = Call("tavlo_browser_screenshot");
  // The six bytes of the fake's picture make eight base64 characters without padding.
  EXPECT_EQ(shot["content"][0], (base::Json{{"type", "image"}, {"mimeType", "image/png"}, {"data", "iVBORw0K"}}));
  size_t before = browser->evals.size();
  auto blank = Call("tavlo_browser_evaluate", R"({"expression":"  "})");
  EXPECT_EQ(Text(blank), "expression 不能为空");
  // An expression of blanks alone is refused before the page is asked.
  EXPECT_EQ(browser->evals.size(), before);
  // The texts are those of CheckNavURL: a host before a colon reads as a scheme, and an address
  // without one does not count as a URL.
  for (auto [url, text] : {std::pair{"localhost:5173", "不支持的协议 \"localhost\"(允许 http/https)"},
                           std::pair{"ftp://x", "不支持的协议 \"ftp\"(允许 http/https)"},
                           std::pair{"example.com/a", "非法 URL \"example.com/a\"(需含协议,如 http://localhost:5173)"}}) {
    EXPECT_EQ(Text(Call("tavlo_browser_navigate", std::string(R"({"url":")") + url + "\"}")), text);
  }
  // None of the refused addresses became an interface action.
  EXPECT_TRUE(emitted.empty());
}

// Argument faults of the page-script tools end the call before the lock and any page work: they
// answer while another call holds the lock.
TEST_F(ConsoleServerTest, BrowserArgumentFaultsTakeNoLock) {
  // Two kinds of fault: a member of the wrong JSON type, whose message names the field and the
  // type it wants, and values that parse but make no usable request, such as a click with neither
  // ref nor selector, a blank key or an unknown modifier.
  struct Case {
    std::string tool, arguments, text;
  } cases[] = {
      {"tavlo_browser_click", "{}", "ref 与 selector 至少提供一个"},
      {"tavlo_browser_click", R"({"ref":5})", "参数解析失败: cannot unmarshal number into field ref of type string"},
      {"tavlo_browser_type", R"({"text":"x"})", "ref 与 selector 至少提供一个"},
      {"tavlo_browser_type", R"({"ref":"e1","submit":"yes"})", "参数解析失败: cannot unmarshal string into field submit of type bool"},
      {"tavlo_browser_hover", R"({"selector":"a"})", "需要 ref"},
      {"tavlo_browser_select_option", R"({"values":["a"]})", "需要 ref"},
      {"tavlo_browser_select_option", R"({"ref":"e1","values":"a"})", "参数解析失败: cannot unmarshal string into field values of type []string"},
      {"tavlo_browser_press_key", R"({"key":" "})", "按键为空"},
      {"tavlo_browser_press_key", R"({"key":"hyper+a"})", "未知修饰键 \"hyper\"(可用 ctrl/alt/shift/cmd)"},
      {"tavlo_browser_press_key", R"({"key":"ctrl+"})", "未知按键 \"ctrl\"(可用 enter/esc/tab/arrowdown 等或单字符)"},
      {"tavlo_browser_scroll", R"({"amount":"far"})", "参数解析失败: cannot unmarshal string into field amount of type float64"},
      {"tavlo_browser_console", R"({"limit":1.5})", "参数解析失败: cannot unmarshal number into field limit of type int64"},
      {"tavlo_browser_wait_for", R"({"timeout_ms":5})", "text 与 url 至少提供一个"},
      {"tavlo_browser_wait_for", "[1]", "参数解析失败: cannot unmarshal array into field arguments of type object"},
      {"tavlo_browser_evaluate", R"({"expression":" \n"})", "expression 不能为空"},
  };
  // Held by the test's own thread for the whole loop, while the calls run on the server's threads:
  // a tool that took the lock before checking its arguments would wait here.
  base::MutexLock held(server->browser_lock());
  base::http::ClientOptions o;
  // Turns such a wait into a failed request after ten seconds instead of a test that never ends.
  o.overall_timeout = std::chrono::seconds(10);
  base::http::Client quick(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    base::http::Request r{"POST", base_url + "/mcp", {{"Authorization", "Bearer " + token}},
                          R"({"id":1,"method":"tools/call","params":{"name":")" + c.tool + R"(","arguments":)" + c.arguments + "}}"};
    auto res = quick.Do(base::Context::Background(), r);
    ASSERT_TRUE(res) << res.error().Message();
    auto doc = base::ParseJson(res->body);
    ASSERT_TRUE(doc) << res->body;
    EXPECT_EQ((*doc)["result"]["isError"], true);
    EXPECT_EQ(Text((*doc)["result"]), c.text);
  }
  // No row reached the page.
  EXPECT_TRUE(browser->evals.empty());
}

// The page-script tools over a scripted page: the scripts they send and the texts they answer.
TEST_F(ConsoleServerTest, BrowserPageScriptTools) {
  std::map<std::string, std::string> page;
  // Answers only the script a row expects. Any other gets "", hence the fake's default null, so a
  // wrong script shows in both the recorded expression and the text.
  browser->answer = [&](const std::string& e) { return page.count(e) ? page[e] : ""; };
  const std::string ref = JsRefOrSelector("e1", "");
  // The result is a JavaScript string literal, ready to paste into a script: the quotes around the
  // ref belong to the selector and are therefore escaped.
  EXPECT_EQ(ref, R"("[data-tavlo-ref=\"e1\"]")");
  // `script` is the exact expression the tool must send and `envelope` what the page returns.
  // Success has two levels: the outer "ok" says that the script ran, the "ok" inside "value" that
  // the action took effect. Either one false gives an error result, and so does a value that is no
  // object. An amount of -3 falls back to 600, while 12.4 goes to the script unchanged and is
  // shown as 12.
  struct Case {
    std::string tool, arguments, script, envelope, text;
    bool is_error = false;
  } cases[] = {
      {"tavlo_browser_snapshot", "", std::string(kOutlineScript), R"({"ok":true,"value":"- button \"Go\" [ref=e1]"})",
       "- button \"Go\" [ref=e1]"},
      {"tavlo_browser_snapshot", "", std::string(kOutlineScript), R"({"ok":true,"value":" \n"})",
       "(页面无可见元素:body 未生成或全部被隐藏,可 tavlo_browser_state 查加载状态)"},
      {"tavlo_browser_snapshot", "", std::string(kOutlineScript), R"({"ok":false,"error":"执行异常: boom"})",
       "执行异常: boom", true},
      // A ref wins over a selector.
      {"tavlo_browser_click", R"({"ref":"e1","selector":"#go","double_click":true})", ClickExpr(ref, true),
       R"({"ok":true,"value":{"tag":"button","ok":true,"name":"Go"}})",
       "已点击:" + ref + "\n" + R"({"name":"Go","ok":true,"tag":"button"})"},
      {"tavlo_browser_click", R"({"selector":"#go"})", ClickExpr(R"("#go")", false),
       R"({"ok":true,"value":{"ok":false,"error":"元素不存在: #go"}})", "点击失败: 元素不存在: #go", true},
      {"tavlo_browser_click", R"({"selector":"#go"})", ClickExpr(R"("#go")", false), R"({"ok":true,"value":[1]})",
       "点击失败: 页面脚本返回了非对象结果", true},
      {"tavlo_browser_type", R"({"ref":"e1","text":"hi","submit":true})", TypeExpr(ref, "hi", true),
       R"({"ok":true,"value":{"ok":true}})", "已输入到 " + ref},
      {"tavlo_browser_type", R"({"selector":"#q","text":"hi"})", TypeExpr(R"("#q")", "hi", false),
       R"({"ok":true,"value":{"ok":false}})", "输入失败: 动作未生效(可重新 tavlo_browser_snapshot 获取新引用)", true},
      {"tavlo_browser_press_key", R"({"key":"Ctrl+A"})", PressKeyExpr("Ctrl+A").value(),
       R"({"ok":true,"value":{"target":"input","ok":true}})", R"(已按键 Ctrl+A({"ok":true,"target":"input"}))"},
      {"tavlo_browser_hover", R"({"ref":"e1"})", HoverExpr(ref), R"({"ok":true,"value":{"ok":true}})", "已悬停 e1"},
      {"tavlo_browser_hover", R"({"ref":"e9"})", HoverExpr(JsRefOrSelector("e9", "")),
       R"({"ok":true,"value":{"ok":false,"error":"元素不存在: [data-tavlo-ref=\"e9\"]"}})",
       R"(悬停失败: 元素不存在: [data-tavlo-ref="e9"])", true},
      {"tavlo_browser_select_option", R"({"ref":"e1","values":["a","<b>"]})", SelectExpr(ref, R"(["a","\u003cb\u003e"])"),
       R"({"ok":true,"value":{"ok":true,"matched":["a"]}})", R"(已选择:{"matched":["a"],"ok":true})"},
      {"tavlo_browser_select_option", R"({"ref":"e1"})", SelectExpr(ref, "null"),
       R"({"ok":false,"error":"执行异常: values is null"})", "选择失败: 执行异常: values is null", true},
      // No arguments: down by 600; the direction as given otherwise (the page script knows the rule).
      {"tavlo_browser_scroll", "", ScrollExpr("down", "", 600), R"({"ok":true,"value":{"ok":true,"win":600,"inner":0}})",
       "已滚动 down 600px\n" + std::string(R"({"inner":0,"ok":true,"win":600})")},
      {"tavlo_browser_scroll", R"({"direction":"Up","amount":-3})", ScrollExpr("Up", "", 600),
       R"({"ok":true,"value":{"ok":true,"win":1200,"inner":0}})", "已滚动 Up 600px\n" + std::string(R"({"inner":0,"ok":true,"win":1200})")},
      {"tavlo_browser_scroll", R"({"direction":"left","amount":12.4})", ScrollExpr("left", "", 12.4),
       R"({"ok":true,"value":{"ok":true,"win":0,"inner":0}})", "已滚动 left 12px\n" + std::string(R"({"inner":0,"ok":true,"win":0})")},
      {"tavlo_browser_scroll", R"({"ref":"e1","direction":"up"})", ScrollExpr("up", ref, 600),
       R"({"ok":true,"value":{"ok":true}})", "已把 e1 滚动到视口中央"},
      {"tavlo_browser_scroll", R"({"ref":"e1"})", ScrollExpr("down", ref, 600), R"({"ok":false,"error":"执行异常: x"})",
       "滚动失败: 执行异常: x", true},
      {"tavlo_browser_wait_for", R"({"text":"Done"})", WaitExpr("Done", ""),
       R"({"ok":true,"value":{"ok":true,"url":"http://127.0.0.1/x"}})", "条件满足: http://127.0.0.1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    page = {{c.script, c.envelope}};
    browser->evals.clear();
    // An empty column is sent as null, which the server hands to the tool as no arguments at all.
    auto r = Call(c.tool, c.arguments.empty() ? "null" : c.arguments);
    // Exactly one evaluation, with exactly this text: a second try or an extra probe would fail
    // the row.
    EXPECT_EQ(browser->evals, std::vector<std::string>{c.script});
    EXPECT_EQ(Text(r), c.text);
    EXPECT_EQ(r["isError"], c.is_error);
  }
}

TEST_F(ConsoleServerTest, BrowserDrains) {
  // Declares both lists: `console` with five lines and `network`, still empty, which the next line
  // fills with 60.
  std::vector<std::string> console = {"[log] 1", "[log] 2", "[warn] 3", "[error] 4", "[log] 5"}, network;
  for (int i = 1; i <= 60; i++) network.push_back("GET /r" + std::to_string(i) + " -> 200 (1ms, )");
  // Acts like the page's hook: a drain returns what was captured and empties it. Any other
  // expression gets "", which leads to the fake's defaults.
  browser->answer = [&](const std::string& e) {
    std::vector<std::string>* list = e == kDrainConsole ? &console : e == kDrainNetwork ? &network : nullptr;
    if (list == nullptr) return std::string();
    std::string envelope = base::WriteJson(base::Json{{"ok", true}, {"value", *list}});
    list->clear();
    return envelope;
  };
  // The limit keeps the newest lines, in the order they were written.
  EXPECT_EQ(Text(Call("tavlo_browser_console", R"({"limit":2})")), "[error] 4\n[log] 5");
  // The three older lines were drained by the call before, though not shown, so nothing is left
  // for this one.
  EXPECT_EQ(Text(Call("tavlo_browser_console")), "(暂无捕获的控制台输出;注意 Windows 下捕获自本工具首次调用起,更早的日志没有)");
  console = {"a", "b", "c"};
  // A limit of 0 does not mean "none": all three lines come back.
  EXPECT_EQ(Text(Call("tavlo_browser_console", R"({"limit":0})")), "a\nb\nc");
  // Without a limit the tool shows the newest 50, so of 60 requests the first 10 are left out.
  std::vector<std::string> newest(network.begin() + 10, network.end());
  EXPECT_EQ(Text(Call("tavlo_browser_network")), base::Join(newest, "\n"));
  // The ten left out are gone as well: the call before had emptied the list, and a higher limit
  // does not bring them back.
  EXPECT_EQ(Text(Call("tavlo_browser_network", R"({"limit":100})")), "(暂无捕获的网络请求)");
  // A page without the hook answers null: nothing captured.
  browser->answer = nullptr;
  EXPECT_EQ(Text(Call("tavlo_browser_network")), "(暂无捕获的网络请求)");
}

// The wait's deadline is fixed before the lock: time spent behind another browser call counts, and
// one evaluation still happens.
TEST_F(ConsoleServerTest, WaitDeadlineBeforeTheLock) {
  // A page that never meets the condition, so only the deadline can end the wait.
  browser->answer = [](const std::string&) { return std::string(R"({"ok":true,"value":{"ok":false,"url":"http://h/p"}})"); };
  constexpr auto kTimeout = std::chrono::milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  // Stops the tools' clock at `start`, so the deadline is exactly start + 100 ms however slow the
  // machine is.
  clock.Set(start);
  std::future<base::Json> call;  // (declared first: on a failed assertion the lock goes before the wait for it)
  {
    base::MutexLock held(server->browser_lock());
    // On a thread of its own, since the call blocks on the lock that this thread holds.
    call = std::async(std::launch::async, [&] {
      return Call("tavlo_browser_wait_for", R"({"url":"/never","timeout_ms":)" + std::to_string(kTimeout.count()) + "}");
    });
    // The call reads the clock for its deadline while the lock is held elsewhere; the time has
    // passed once the lock goes.
    auto until = start + std::chrono::minutes(1);
    bool fixed = true;
    // Waits until the call has read the clock. The assignment in the condition leaves `fixed`
    // false when a minute of real time runs out first.
    while (clock.Reads() == 0 && (fixed = std::chrono::steady_clock::now() < until)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // (A call that fixes its deadline only later meets the steady clock, so that it still ends.)
    clock.Set(fixed ? std::optional(start + kTimeout) : std::nullopt);
    // A failure returns from the test here: the lock is released first, and the future's
    // destructor then waits for the call to end.
    ASSERT_TRUE(fixed) << "the call fixed no deadline while it waited for the browser lock";
  }
  base::Json r = call.get();
  // By the time the call got the lock its clock stood at the deadline. It must still look at the
  // page once, or it could not name the current address.
  EXPECT_EQ(Text(r), "等待超时(100ms),当前 URL: http://h/p");
  EXPECT_EQ(r["isError"], true);
  // One evaluation only: with the time already up there is no second look.
  EXPECT_EQ(browser->evals, std::vector<std::string>{WaitExpr("", "/never")});
}

// A navigation cuts off the wait's evaluations: the wait goes on into the new page, and a time-out
// names the last address it read.
TEST_F(ConsoleServerTest, WaitGoesOnThroughNavigations) {
  // Counts only the evaluations that were answered; those cut off never reach the script.
  int reads = 0;
  browser->answer = [&](const std::string&) {
    return std::string(++reads < 3 ? R"({"ok":true,"value":{"ok":false,"url":"http://h/old"}})"
                                    : R"({"ok":true,"value":{"ok":true,"url":"http://h/new"}})");
  };
  // The first two evaluations fail as if a navigation had cut them off.
  browser->cut_off = 2;
  base::Json r = Call("tavlo_browser_wait_for", R"({"url":"/new"})");
  EXPECT_EQ(Text(r), "条件满足: http://h/new");
  // Two cut off, two that still read the old address, and a third answer that meets the condition.
  EXPECT_EQ(browser->evals.size(), 5u);

  // Every read after the first is cut off until the time is up.
  browser->evals.clear();
  browser->answer = [&](const std::string&) {
    // Set while the first evaluation is being answered, so that one still succeeds and gives the
    // address; the ones after it are cut off.
    browser->cut_off = 1000;
    return std::string(R"({"ok":true,"value":{"ok":false,"url":"http://h/old"}})");
  };
  r = Call("tavlo_browser_wait_for", R"({"url":"/new","timeout_ms":300})");
  // The later evaluations gave no address, so the text must come from the one that did.
  EXPECT_EQ(Text(r), "等待超时(300ms),当前 URL: http://h/old");
  // A second evaluation shows that the wait went on after a cut-off and did not end at the first.
  EXPECT_GE(browser->evals.size(), 2u);
}

TEST(ConsoleConfig, PortsAndFile) {
  testutil::TempDir dir("console");
  // The folder is empty: a missing file is no error, it just leaves the defaults.
  Config missing = LoadConfig(dir.path());
  EXPECT_EQ(missing.port, kDefaultPort);
  EXPECT_EQ(missing.token, "");
  EXPECT_EQ(missing.confined_token, "");
  // A taken port falls back to one the system picks; port 0 reports the port bound.
  base::http::Server taken;
  auto busy = taken.Start("127.0.0.1", 0);
  ASSERT_TRUE(busy);
  base::http::Server a, b;
  // `taken` still holds this port, so the first attempt has to fail and the second asks the
  // system.
  auto in_force = Listen(a, Config{*busy, "tok", "ctok"});
  ASSERT_TRUE(in_force);
  EXPECT_NE(in_force->port, *busy);
  EXPECT_NE(in_force->port, 0);
  auto zero = Listen(b, Config{0, "tok", "ctok"});
  ASSERT_TRUE(zero);
  EXPECT_NE(zero->port, 0);
  // The folder "sub" does not exist yet, so saving must create it.
  ASSERT_TRUE(SaveConfig(dir.path() + "/sub", *zero));
  auto bytes = base::ReadFile(dir.path() + "/sub/console-mcp.json");
  ASSERT_TRUE(bytes);
  // Compared byte for byte: order of members, indentation and the final newline are all part of
  // the format.
  EXPECT_EQ(*bytes, "{\n  \"port\": " + std::to_string(zero->port) +
                        ",\n  \"token\": \"tok\",\n  \"confined_token\": \"ctok\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/sub/console-mcp.json").c_str(), &st), 0);
  // The file holds both tokens, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two members of the wrong type around a good one: each is skipped by itself and the token
  // between them is still read.
  testutil::WriteFile(dir.path() + "/console-mcp.json", R"({"port":"x","token":"kept","confined_token":7})");
  Config wrong = LoadConfig(dir.path());
  EXPECT_EQ(wrong.port, kDefaultPort);
  EXPECT_EQ(wrong.token, "kept");
  EXPECT_EQ(wrong.confined_token, "");
  // Each run of the desktop: the port kept, both tokens new and apart.
  Config run = ConfigForThisRun(dir.path() + "/sub");
  // The port comes from the file saved above, so the address stays the same from run to run.
  EXPECT_EQ(run.port, zero->port);
  EXPECT_EQ(run.token.size(), 48u);
  EXPECT_EQ(run.confined_token.size(), 48u);
  EXPECT_NE(run.token, "tok");
  EXPECT_NE(run.confined_token, run.token);
  // A second call on the same folder makes another token: none is remembered between runs.
  EXPECT_NE(ConfigForThisRun(dir.path() + "/sub").token, run.token);
}

TEST(ConsoleInstall, WrapperAndEntry) {
  testutil::TempDir dir("console");
  std::string plugins = dir.path() + "/plugins", settings = dir.path() + "/settings.json";
  // A settings file without a plugin list, for the case in which Install must leave it alone.
  testutil::WriteFile(settings, "{\"model\": \"m\"}\n");
  ASSERT_TRUE(Install("/opt/tavlo", plugins, settings, "http://127.0.0.1:7450/mcp"));
  struct stat st {};
  ASSERT_EQ(::stat((plugins + "/tavlo-console").c_str(), &st), 0);
  // The wrapper is a program that the harness starts, so it must be executable, and only for its
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No token: the shim reads the desktop's run's tokens from console-mcp.json.
  EXPECT_THAT(*base::ReadFile(plugins + "/tavlo-console"), ::testing::Not(HasSubstr("TOKEN")));
  EXPECT_EQ(*base::ReadFile(settings), "{\"model\": \"m\"}\n");  // no plugin list: untouched
  // With a list present, even an empty one, the entry is added to it.
  testutil::WriteFile(settings, "{\"plugins\": []}\n");
  ASSERT_TRUE(Install("/opt/tavlo", plugins, settings, "http://127.0.0.1:7450/mcp"));
  std::string written = *base::ReadFile(settings);
  // The settings are searched for the plugin's name and the shim's command rather than compared
  // whole, which leaves the rest of the layout free.
  EXPECT_THAT(written, HasSubstr("\"tavlo-console\""));
  EXPECT_THAT(written, HasSubstr("\"console-shim\""));
}

// The line a caller gets when the desktop cannot be reached must carry the id of its request, or
// it could not match the two. Only an id at the top level counts: "inner" within the params is
// passed over and the 5 after it is found. In a message that is broken further on, a readable id
// is still used; without one the answer has id 0.
TEST(ShimFailureLine, Ids) {
  struct {
    std::string line, id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/list"})", "12"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "0"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"id":"inner"},"id":5})", "5"},
      {R"({"jsonrpc":"2.0","id":"a\"b","method":"x"})", R"("a\"b")"},
      {R"({"id": 9, broken)", "9"},
      {R"({"id": nope, broken)", "0"},
  };
  for (const auto& c : cases) {
    // The reason contains quotes and a newline, so the line parses only when the text has been
    // escaped as JSON.
    std::string out = ShimFailureLine(c.line, "boom \"q\"\nline");
    auto doc = base::ParseJson(out);
    ASSERT_TRUE(doc) << out;
    // Compared as written JSON, so that a number and a text id stay distinct and the escaped quote
    // must survive.
    EXPECT_EQ(base::WriteJson((*doc)["id"]), c.id) << c.line;
    EXPECT_EQ((*doc)["error"]["code"], -32000);
    EXPECT_EQ((*doc)["error"]["message"], "tavlo-console 桌面端不可达: boom \"q\"\nline");
  }
}

}  // namespace
}  // namespace tavlo::console

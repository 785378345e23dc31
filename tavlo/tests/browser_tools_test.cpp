// The agent's browser tools against the real panel view over a window (under with_display.sh): the
// tool server with the desktop's panel browser over browser::Manager, fixture pages from a server
// on 127.0.0.1. The test plays the web interface: "open_browser" loads the address into the view.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/browser_panel.h"
#include "testing/files.h"
#include "tavlo/internal/browser/manager.h"
#include "tavlo/internal/desktop/console/console_mcp.h"
#include "tavlo/plugins/console/js/page_scripts.h"
#include "tavlo/plugins/console/server.h"
#include "tavlo/tests/window_shell.h"
#include "testing/fakes/loopback_peer.h"

namespace tavlo::platform::gtk {
namespace {

constexpr char kForm[] = R"HTML(<!doctype html><html><head><title>Login</title><meta charset=utf-8></head>
<body style="margin:0;height:5000px">
<h1>Sign in</h1>
<form action="/done"><input name="q" aria-label="query"><button>Send</button></form>
<button id="count" onclick="this.textContent = 'Clicked ' + (++window.clicks)">Count</button>
<span id="tip" onmouseover="this.textContent = 'hovered'" aria-label="tip" role="button">tip</span>
<select aria-label="size"><option value="one">One</option><option value="two">Two</option></select>
<script>
window.clicks = 0;
window.keys = [];
addEventListener('keydown', (e) => window.keys.push([e.key, e.code, e.keyCode, e.ctrlKey]));
for (let i = 1; i <= 5; i++) console.log('line', i);
</script></body></html>)HTML";

// Fixture pages: "/" redirects to "/login?next=/", the form page, its target, a page whose text
// keeps changing, an untitled page, and a small JSON answer for requests.
class Site {
 public:
  Site() {
    server_.Handle("GET", "/", [](const http::ServerRequest&, http::ServerResponse& res) {
      res.status = 302;
      res.headers.push_back({"Location", "/login?next=/"});
    });
    server_.Handle("GET", "/login", Html(kForm));
    server_.Handle("GET", "/done", Html("<!doctype html><title>Done</title><p>Thanks</p>"));
    server_.Handle("GET", "/ticking", Html("<!doctype html><p id=t>tick 0</p><script>let n = 0; setInterval(() => "
                                           "{ document.getElementById('t').textContent = 'tick ' + (++n) }, 50)</script>"));
    server_.Handle("GET", "/untitled", Html("<!doctype html><p>no title here</p>"));
    server_.Handle("GET", "/api", [](const http::ServerRequest&, http::ServerResponse& res) { res.SetJson("{}"); });
    port_ = server_.Start("127.0.0.1", 0).value_or(0);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static http::Handler Html(std::string page) {
    return [page](const http::ServerRequest&, http::ServerResponse& res) {
      res.content_type = "text/html; charset=utf-8";
      res.body = page;
    };
  }
  http::Server server_;
  int port_ = 0;
};

// The tool server over the panel's manager, called in process: one tools/call, its result.
class Tools {
 public:
  explicit Tools(browser::Manager& m) {
    console::Deps deps;
    deps.browser = desktop::PanelBrowser([&m] { return &m; });
    deps.emit_ui = [this, &m](const std::string& action, const base::Json& params) {
      {
        base::MutexLock lock(mu_);
        emitted_.push_back({{"action", action}, {"params", params}});
      }
      if (action == "open_browser") {
        m.Navigate(params["url"]);
        m.Show();
      }
    };
    server_ = console::Server::New(deps, std::string(48, 't'));
  }
  base::Json Call(const std::string& tool, const base::Json& arguments = base::Json::object()) {
    base::Json msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
    auto answer = server_->HandleMessage(base::WriteJson(msg));
    if (!answer) return nullptr;
    return base::ParseJson(*answer).value_or(nullptr)["result"];
  }
  // The text of a successful call ("<error: …>" for a failed one).
  std::string Text(const std::string& tool, const base::Json& arguments = base::Json::object()) {
    base::Json r = Call(tool, arguments);
    std::string text = r["content"][0].value("text", "");
    return r["isError"] == false ? text : "<error: " + text + ">";
  }
  std::vector<base::Json> Emitted() {
    base::MutexLock lock(mu_);
    return emitted_;
  }
  console::Server& server() { return *server_; }

 private:
  std::shared_ptr<console::Server> server_;
  base::Mutex mu_;
  std::vector<base::Json> emitted_ VYX_GUARDED_BY(mu_);
};

// The line of an outline that names text, and its reference ("" when none).
std::string RefOf(const std::string& outline, const std::string& text) {
  for (const std::string& line : base::Split(outline, "\n")) {
    size_t at = line.find("[ref=");
    if (line.find(text) != std::string::npos && at != std::string::npos) {
      return line.substr(at + 5, line.find(']', at) - at - 5);
    }
  }
  return "";
}

// The panel's first page, opened as the user opens one, and the wait for its text.
std::string OpenFirstPage(browser::Manager& m, Tools& tools, const std::string& url, const std::string& text) {
  if (!m.Navigate(url)) return "<navigate refused>";
  return tools.Text("tavlo_browser_wait_for", testutil::FirstPageWait(text));
}

// Runs body with the panel's manager over a window (its view w x h) and the tool server over it.
void OverThePanel(int w, int h, const std::function<void(browser::Manager& m, Tools& tools)>& body) {
  Shell shell(Page("", "await report('ready', true);"));
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    browser::Manager m([](std::string_view, std::string_view) {}, &shell.app(), std::string(console::kConsoleHook));
    m.SetRect(0, 0, w, h);
    Tools tools(m);
    body(m, tools);
  });
}

TEST(BrowserTools, DriveThePanelView) {
  Site site;
  OverThePanel(800, 600, [&](browser::Manager& m, Tools& tools) {
    // The site's root redirects; the wait ends on the complete redirected page.
    std::string opened = tools.Text("tavlo_browser_navigate", {{"url", " " + site.Url("/") + " "}});
    EXPECT_EQ(opened, "已打开面板浏览器:\n" +
                          base::WriteJson(base::Json{{"readyState", "complete"}, {"title", "Login"}, {"url", site.Url("/login?next=/")}}) +
                          "\n\n下一步:tavlo_browser_snapshot 获取元素引用,或 tavlo_browser_console / tavlo_browser_network 查看报错。");
    EXPECT_EQ(tools.Emitted(), (std::vector<base::Json>{{{"action", "side_tab_open"}, {"params", {{"defId", "browser"}}}},
                                                        {{"action", "open_browser"}, {"params", {{"url", site.Url("/")}}}}}));

    std::string outline = tools.Text("tavlo_browser_snapshot");
    EXPECT_NE(outline.find("- heading \"Sign in\"\n"), std::string::npos) << outline;
    EXPECT_NE(outline.find("- textbox \"query\" [ref=e1]"), std::string::npos) << outline;
    std::string count = RefOf(outline, "\"Count\""), tip = RefOf(outline, "\"tip\""), size = RefOf(outline, "\"size\"");
    ASSERT_FALSE(count.empty() || tip.empty() || size.empty()) << outline;

    // Console: five lines captured at load; the newest two, then nothing.
    EXPECT_EQ(tools.Text("tavlo_browser_console", {{"limit", 2}}), "[log] line 4\n[log] line 5");
    EXPECT_EQ(tools.Text("tavlo_browser_console"),
              "(暂无捕获的控制台输出;注意 Windows 下捕获自本工具首次调用起,更早的日志没有)");

    EXPECT_EQ(tools.Text("tavlo_browser_click", {{"ref", count}}),
              "已点击:" + console::JsRefOrSelector(count, "") + "\n" + R"({"name":"Clicked 1","ok":true,"tag":"button"})");
    EXPECT_EQ(tools.Text("tavlo_browser_evaluate", {{"expression", "document.getElementById('count').textContent"}}), "Clicked 1");
    EXPECT_EQ(tools.Text("tavlo_browser_hover", {{"ref", tip}}), "已悬停 " + tip);
    EXPECT_EQ(tools.Text("tavlo_browser_evaluate", {{"expression", "document.getElementById('tip').textContent"}}), "hovered");
    EXPECT_EQ(tools.Text("tavlo_browser_select_option", {{"ref", size}, {"values", {"two", "three"}}}),
              R"(已选择:{"matched":["two"],"ok":true})");
    EXPECT_EQ(tools.Text("tavlo_browser_evaluate", {{"expression", "document.querySelector('select').value"}}), "two");

    // Keys go to the focused element.
    EXPECT_EQ(tools.Text("tavlo_browser_evaluate", {{"expression", "document.querySelector('input').focus()"}}), "null");
    EXPECT_EQ(tools.Text("tavlo_browser_press_key", {{"key", "ctrl+a"}}), R"(已按键 ctrl+a({"ok":true,"target":"input"}))");
    EXPECT_EQ(tools.Text("tavlo_browser_evaluate", {{"expression", "window.keys"}}), R"([["a","KeyA",65,true]])");

    // Scrolling: no arguments is down by 600; "Up" is no direction of the rule, so down again. (The
    // engine would bring a focused field back into view.)
    EXPECT_EQ(tools.Text("tavlo_browser_evaluate", {{"expression", "document.activeElement.blur()"}}), "null");
    EXPECT_EQ(tools.Text("tavlo_browser_scroll"), "已滚动 down 600px\n" + std::string(R"({"inner":0,"ok":true,"win":600})"));
    EXPECT_EQ(tools.Text("tavlo_browser_scroll", {{"direction", "Up"}}),
              "已滚动 Up 600px\n" + std::string(R"({"inner":0,"ok":true,"win":1200})"));
    EXPECT_EQ(tools.Text("tavlo_browser_scroll", {{"direction", "up"}, {"amount", 200}}),
              "已滚动 up 200px\n" + std::string(R"({"inner":0,"ok":true,"win":1000})"));

    struct Eval {
      std::string expression, text;
    };
    for (const Eval& e : std::vector<Eval>{{"1+1", "2"}, {"'a string'", "a string"}, {"({b: 1, a: 2})", R"({"a":2,"b":1})"},
                                           {"undefined", "null"}, {"(() => { throw new Error('boom') })()", "<error: 执行异常: boom>"}}) {
      EXPECT_EQ(tools.Text("tavlo_browser_evaluate", {{"expression", e.expression}}), e.text) << e.expression;
    }

    // Network: 55 requests, the newest 50 kept.
    EXPECT_EQ(tools.Text("tavlo_browser_evaluate",
                         {{"expression", "(async () => { for (let i = 1; i <= 55; i++) await fetch('/api?i=' + i); })()"}}),
              "null");
    std::vector<std::string> lines = base::Split(tools.Text("tavlo_browser_network"), "\n");
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_TRUE(lines.front().starts_with("GET /api?i=6 -> 200 (")) << lines.front();
    EXPECT_TRUE(lines.back().starts_with("GET /api?i=55 -> 200 (")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with("ms, application/json)")) << lines.back();
    EXPECT_EQ(tools.Text("tavlo_browser_network"), "(暂无捕获的网络请求)");

    // Type and submit: the form goes to its target.
    EXPECT_EQ(tools.Text("tavlo_browser_type", {{"ref", "e1"}, {"text", "hello"}, {"submit", true}}),
              "已输入到 " + console::JsRefOrSelector("e1", ""));
    EXPECT_EQ(tools.Text("tavlo_browser_wait_for", {{"url", "/done?q=hello"}, {"text", "Thanks"}}),
              "条件满足: " + site.Url("/done?q=hello"));
    // The old page's references are gone with it.
    EXPECT_EQ(tools.Text("tavlo_browser_click", {{"ref", count}}),
              "<error: 点击失败: 元素不存在: [data-tavlo-ref=\"" + count + "\"](页面已变化?请重新 tavlo_browser_snapshot)>");

    auto shot = tools.Call("tavlo_browser_screenshot");
    ASSERT_EQ(shot["content"][0]["type"], "image") << shot.dump();
    EXPECT_EQ(shot["content"][0]["mimeType"], "image/png");
    EXPECT_TRUE(base::Base64Decode(shot["content"][0]["data"].get<std::string>()).value_or("").starts_with("\x89PNG\r\n"));

    // A page whose text keeps changing: four reads, the last one's text.
    ASSERT_TRUE(m.Navigate(site.Url("/ticking")));
    EXPECT_EQ(tools.Text("tavlo_browser_wait_for", {{"text", "tick 2"}}), "条件满足: " + site.Url("/ticking"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(tools.Text("tavlo_browser_get_text").starts_with("tick "));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1600ms);

    // The longest wait is 30 s, whatever is asked.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tools.Text("tavlo_browser_wait_for", {{"text", "never there"}, {"timeout_ms", 60000}}),
              "<error: 等待超时(30000ms),当前 URL: " + site.Url("/ticking") + ">");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30s);
  });
}

// No local file reaches the agent through the panel: the tools open web addresses only, and a page
// (the user's own local one included) cannot take the panel to a file by itself. The user's own
// loads of local pages still work.
TEST(BrowserTools, NoLocalFileReachesTheAgent) {
  testutil::TempDir dir("panel");
  const std::string secret = dir.path() + "/settings.json", page = dir.path() + "/index.html";
  ASSERT_TRUE(base::WriteFileAtomic(secret, R"({"api_key":"sk-panel-secret-5b2e"})", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(page, "<!doctype html><title>Local</title><p>local page</p>", 0600));
  OverThePanel(800, 600, [&](browser::Manager& m, Tools& tools) {
    for (const std::string& url :
         std::vector<std::string>{"file://" + secret, "FILE://localhost" + secret, "data:text/html,<p>x", "about:blank"}) {
      std::string scheme = base::ToLowerAscii(url.substr(0, url.find(':')));
      EXPECT_EQ(tools.Text("tavlo_browser_navigate", {{"url", url}}),
                "<error: 不支持的协议 \"" + scheme + "\"(允许 http/https)>");
    }
    EXPECT_TRUE(tools.Emitted().empty());

    // The user opens a local page; a script in it is stopped on its way to another file.
    EXPECT_EQ(OpenFirstPage(m, tools, "file://" + page, "local page"), "条件满足: file://" + page);
    EXPECT_EQ(tools.Text("tavlo_browser_evaluate", {{"expression", "location.href = 'file://" + secret + "'"}}),
              "file://" + secret);
    EXPECT_EQ(tools.Text("tavlo_browser_wait_for", {{"url", "settings.json"}, {"timeout_ms", 3000}}),
              "<error: 等待超时(3000ms),当前 URL: file://" + page + ">");
    EXPECT_EQ(tools.Text("tavlo_browser_get_text"), "local page");
  });
}

// A text, an empty text and an image from the real view, as the standard client (the npm SDK)
// accepts them over HTTP.
TEST(BrowserTools, ResultsThroughTheStandardClient) {
  const std::string source = std::getenv("VYX_SOURCE_DIR") ? std::getenv("VYX_SOURCE_DIR") : "";
  const std::string sdk = source + "/testing/npm/node_modules/@modelcontextprotocol/sdk";
  if (!base::IsDir(sdk)) {
    if (::fakes::NpmPeersRequired()) FAIL() << "testing/npm/node_modules is missing";
    GTEST_SKIP() << "testing/npm/node_modules is missing: run scripts/bootstrap";
  }
  Site site;
  OverThePanel(640, 480, [&](browser::Manager& m, Tools& tools) {
    m.Show();
    EXPECT_EQ(OpenFirstPage(m, tools, site.Url("/untitled"), "no title"), "条件满足: " + site.Url("/untitled"));
    http::ServerOptions o;
    o.router = tools.server().Router();
    http::Server server(o);
    const std::string token(48, 't');
    auto cfg = console::Listen(server, console::Config{0, token, ""});
    ASSERT_TRUE(cfg);
    base::Json calls = {{{"name", "tavlo_browser_evaluate"}, {"arguments", {{"expression", "document.title"}}}},
                        {{"name", "tavlo_browser_evaluate"}, {"arguments", {{"expression", "document.body.innerText"}}}},
                        {{"name", "tavlo_browser_screenshot"}, {"arguments", base::Json::object()}}};
    std::string out = gtk::Run({"node", source + "/tavlo/tests/console_sdk_client.mjs", sdk, "calls", base::WriteJson(calls),
                                "http", "http://127.0.0.1:" + std::to_string(cfg->port) + "/mcp", token});
    auto results = base::ParseJson(out);
    ASSERT_TRUE(results.has_value() && results->size() == 3) << out;
    EXPECT_EQ((*results)[0], (base::Json{{"content", {{{"type", "text"}, {"text", ""}}}}, {"isError", false}}));
    EXPECT_EQ((*results)[1]["content"][0]["text"], "no title here");
    const base::Json& image = (*results)[2]["content"][0];
    EXPECT_EQ(image["type"], "image");
    EXPECT_EQ(image["mimeType"], "image/png");
    EXPECT_TRUE(base::Base64Decode(image.value("data", "")).value_or("").starts_with("\x89PNG\r\n"));
    server.Stop();
  });
}

}  // namespace
}  // namespace tavlo::platform::gtk

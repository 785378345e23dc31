// The harness's own tool-server client against the desktop in its window (under with_display.sh):
// the agent's road through the interface to the browser panel's real view. A navigation goes
// through the web interface, which opens its browser tab and loads the page; an empty text and an
// image come back over HTTP and through console-shim, to the harness's client and to the standard one.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/http_server.h"
#include "base/process.h"
#include "vyx-harness/mcp/client.h"
#include "testing/browser_panel.h"
#include "testing/fakes/loopback_peer.h"
#include "vyx-harness/tests/testing_util.h"

namespace vyx::mcp {
namespace {

using namespace std::chrono_literals;

// The one text item of a successful call ("<error: …>" for a failure).
std::string TextOf(const base::Result<CallResult>& r) {
  if (!r) return "<error: " + r.error().Message() + ">";
  std::string text = r->content.size() == 1 && r->content[0].type == "text" ? r->content[0].text : "<not one text item>";
  return r->is_error ? "<error: " + text + ">" : text;
}

// The screenshot's one image item, as PNG bytes ("" when it is something else).
std::string ShotOf(const base::Result<CallResult>& r) {
  if (!r || r->is_error || r->content.size() != 1) return "";
  const Content& c = r->content[0];
  if (c.type != "image" || c.mime_type != "image/png") return "";
  return base::Base64Decode(c.data).value_or("");
}

TEST(ConsoleView, TheHarnessClientDrivesThePanel) {
  base::http::Server site;
  site.Handle("GET", "/untitled", [](const base::http::ServerRequest&, base::http::ServerResponse& res) {
    res.content_type = "text/html; charset=utf-8";
    res.body = "<!doctype html><body style='background:#fff'><p>no title here</p></body>";
  });
  auto port = site.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  const std::string page = "http://127.0.0.1:" + std::to_string(*port) + "/untitled";

  Desktop desktop({});
  ASSERT_TRUE(desktop.Ready()) << desktop.Stderr();
  auto http = DialHTTP(Limit(), desktop.Endpoint(), desktop.Token());
  ASSERT_TRUE(http.has_value()) << http.error().Message();
  Client& c = **http;
  // The interface's state as it last reported it, once it names what is sought (after limit, as it is).
  auto ui_state = [&](const std::string& sought, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string state;
    while ((state = TextOf(c.CallTool(Limit(), "tavlo_ui_state", ""))).find(sought) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    return state;
  };
  // The interface reports its state once it runs; before that nothing would act on a navigation.
  ui_state(R"("nav")", 30s);
  // The navigation answers the page's state after a wait of its own, which the panel's first load
  // may outlast (then the state still names about:blank): the page is waited for as for a first one.
  const std::string opened = TextOf(c.CallTool(Limit(), "tavlo_browser_navigate", base::WriteJson(base::Json{{"url", page}})));
  EXPECT_TRUE(opened.starts_with("已打开面板浏览器:\n{\"readyState\":") &&
              opened.ends_with("}\n\n下一步:tavlo_browser_snapshot 获取元素引用,或 tavlo_browser_console / tavlo_browser_network 查看报错。"))
      << opened;
  EXPECT_EQ(TextOf(c.CallTool(Limit(), "tavlo_browser_wait_for", base::WriteJson(testutil::FirstPageWait("no title here")))),
            "条件满足: " + page)
      << desktop.Stderr();
  const std::string shown = ui_state(R"("activeSideTab":"browser")", 10s);
  EXPECT_NE(shown.find(R"("activeSideTab":"browser")"), std::string::npos) << shown;

  auto shim = DialStdio(Limit(), {Tavlo(), "console-shim", desktop.Endpoint()}, {desktop.XdgEntry()});
  ASSERT_TRUE(shim.has_value()) << shim.error().Message();
  for (Client* client : {&c, shim->get()}) {
    SCOPED_TRACE(client == &c ? "http" : "stdio");
    EXPECT_EQ(TextOf(client->CallTool(Limit(), "tavlo_browser_evaluate", R"({"expression":"document.title"})")), "");
    EXPECT_EQ(TextOf(client->CallTool(Limit(), "tavlo_browser_get_text", "")), "no title here");
    EXPECT_TRUE(ShotOf(client->CallTool(Limit(), "tavlo_browser_screenshot", "")).starts_with("\x89PNG\r\n\x1a\n"));
  }
  EXPECT_TRUE((*shim)->Close());
  EXPECT_TRUE(c.Close());

  // The standard client (the npm SDK) through the installed wrapper accepts the same results.
  const std::string source = std::getenv("VYX_SOURCE_DIR") ? std::getenv("VYX_SOURCE_DIR") : "";
  const std::string sdk = source + "/testing/npm/node_modules/@modelcontextprotocol/sdk";
  if (!base::IsDir(sdk)) {
    if (::fakes::NpmPeersRequired()) FAIL() << "testing/npm/node_modules is missing";
    GTEST_SKIP() << "testing/npm/node_modules is missing: run scripts/bootstrap";
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!base::FileExists(desktop.Wrapper()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  base::Json calls = {{{"name", "tavlo_browser_evaluate"}, {"arguments", {{"expression", "document.title"}}}},
                      {{"name", "tavlo_browser_screenshot"}, {"arguments", base::Json::object()}}};
  base::ProcessOptions o;
  o.argv = {"node", source + "/tavlo/tests/console_sdk_client.mjs", sdk, "calls", base::WriteJson(calls), "stdio",
            desktop.Wrapper()};
  // The wrapper reads the desktop's tool-server token from the desktop's folder, as when vyxh runs it.
  o.env = base::Environ();
  std::erase_if(*o.env, [](const std::string& e) { return e.starts_with("XDG_CONFIG_HOME="); });
  o.env->push_back(desktop.XdgEntry());
  auto run = base::RunCaptured(o);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  auto results = base::ParseJson(run->out);
  ASSERT_TRUE(results.has_value() && results->size() == 2) << run->out << run->err;
  EXPECT_EQ((*results)[0], (base::Json{{"content", {{{"type", "text"}, {"text", ""}}}}, {"isError", false}}));
  const base::Json& image = (*results)[1]["content"][0];
  EXPECT_EQ(image["type"], "image");
  EXPECT_EQ(image["mimeType"], "image/png");
  EXPECT_TRUE(base::Base64Decode(image.value("data", "")).value_or("").starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
}  // namespace vyx::mcp

// The tavlo program in its window on the test display, with a home of its own (HOME,
// XDG_CONFIG_HOME, VYX_HOME) and the real vyxh server: the shell shows, a message typed on the
// display's keyboard is answered by the fake model provider, the page's own window buttons act,
// the agent's browser tools reach the panel view through the desktop's tool server, what the
// views keep survives a restart, the window at rest draws nothing, keys scroll a streaming answer,
// and closing the window or a termination signal stops the services (the managed server with them)
// and ends with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "tavlo/tests/window_program.h"
#include "tavlo/tests/x_damage.h"
#include "testing/browser_panel.h"
#include "testing/fakes/fake_provider.h"

namespace tavlo::platform::gtk {
namespace {

TEST(WindowProgram, ShowsTheShellAndClosesWithItsServices) {
  testing::DesktopHome home;
  // A model to talk to: without one the page opens Settings > 模型 instead of the chat.
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  ASSERT_TRUE(UseProvider(home, provider));
  Program tavlo(home);
  tavlo.Window();
  // The launcher execed the window program in the same process; the window names the launcher to
  // the harness, and the plugin wrapper it wrote reaches its tool server through console-shim.
  const auto canonical = [](const std::string& path) { return std::filesystem::weakly_canonical(path).string(); };
  EXPECT_EQ(canonical("/proc/" + std::to_string(tavlo.Pid()) + "/exe"), canonical(testing::BuiltProgram("tavlo/tavlo-window")));
  const std::string wrapper = home / "vyx/plugins/tavlo-console";
  ASSERT_TRUE(testing::WaitFor([&] { return base::FileExists(wrapper); }, 60s)) << tavlo.Stderr();
  EXPECT_NE(base::ReadFile(wrapper)->find("\nexec '" + canonical(testing::BuiltProgram("tavlo/tavlo")) + "' 'console-shim' 'http://127.0.0.1:"),
            std::string::npos)
      << *base::ReadFile(wrapper);
  base::ProcessOptions shim;
  // In the user's environment: the shim reads the tokens of the desktop's run from its folder.
  shim.argv = {"env", "XDG_CONFIG_HOME=" + home / "xdg", "sh", "-c", "printf '%s\\n' \"$1\" | \"$0\"", wrapper,
               R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"};
  auto listed = base::RunCaptured(shim);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->status.code, 0) << listed->err;
  EXPECT_NE(listed->out.find(R"("id":7)"), std::string::npos) << listed->out << listed->err;
  EXPECT_NE(listed->out.find("tavlo_terminal_list"), std::string::npos) << listed->out;
  EXPECT_TRUE(testing::WaitFor([&] { return testing::Listening(tavlo.ServerAddr()); }, 60s)) << "the cold start brought up no server";
  // The page drew its shell with the chat in view, and the screen shows it: the workspace's
  // background at the middle of the screen, where the window is.
  ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
  std::string ui;
  EXPECT_TRUE(testing::WaitFor([&] { return (ui = tavlo.ToolText("tavlo_ui_state", base::Json::object())).find("\"nav\":\"sessions\"") != std::string::npos; }, 60s))
      << ui;
  EXPECT_TRUE(testing::WaitFor(
      [&] { return gtk::Run({"import", "-window", "root", "-crop", "1x1+800+500", "txt:-"}).find("srgb(23,24,29)") != std::string::npos; },
      60s))
      << tavlo.Stderr();
  Shot("tavlo-shell");
  auto status = tavlo.Close();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(testing::Listening(tavlo.ServerAddr())) << "the managed server outlived the window";
  EXPECT_NE(tavlo.Stderr().find("[servermanager] 退出:回收托管 vyxh server"), std::string::npos) << tavlo.Stderr();
}

// A live (not yet reaped or a zombie) process's state letter and parent, from /proc/PID/stat.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
};
std::optional<ProcStat> StatOf(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses.
  std::istringstream rest(stat->substr(stat->rfind(')') + 1));
  ProcStat st;
  rest >> st.state >> st.parent;
  return st;
}

// The child of parent running "vyxh server" (0 when there is none).
pid_t ServerChildOf(pid_t parent) {
  for (pid_t pid : Children(parent)) {
    auto argv = base::Split(base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or(""), std::string(1, '\0'));
    if (argv.size() > 1 && argv[1] == "server") return pid;
  }
  return 0;
}

TEST(WindowProgram, TerminationSignalsShutDownInOrder) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    testing::DesktopHome home;
    Program tavlo(home);
    tavlo.Window();
    ASSERT_TRUE(testing::WaitFor([&] { return testing::Listening(tavlo.ServerAddr()); }, 60s)) << tavlo.Stderr();
    const pid_t server = ServerChildOf(tavlo.Pid());
    ASSERT_NE(server, 0) << "no managed server among tavlo's children";
    tavlo.Signal(sig);
    auto status = tavlo.WaitExit(20s);
    ASSERT_TRUE(status) << sig;
    EXPECT_EQ(status->signal, 0) << sig << tavlo.Stderr();
    EXPECT_EQ(status->code, 0) << sig << tavlo.Stderr();
    // Stopped and reaped by tavlo, not left running (or orphaned) behind it.
    auto left = StatOf(server);
    EXPECT_FALSE(left && left->state != 'Z') << sig << ": the managed server " << server << " outlived tavlo";
    EXPECT_FALSE(testing::Listening(tavlo.ServerAddr())) << sig;
    EXPECT_NE(tavlo.Stderr().find("[servermanager] 退出:回收托管 vyxh server"), std::string::npos) << sig << tavlo.Stderr();
    if (left && left->state != 'Z') ::kill(server, SIGKILL);
  }
}

// A closed window leaves the screen at once, although stopping the services takes a while: here
// the managed server outlives TERM (a stand-in that runs the real server and ignores TERM itself),
// so only the KILL 10 s later ends it, and the window must be gone before that.
TEST(WindowProgram, TheClosedWindowGoesBeforeASlowServerStops) {
  testing::DesktopHome home;
  const std::string addr = home.ServerAddr();
  const std::string slow = home / "slow-vyxh", pid_file = home / "server.pid";
  ASSERT_TRUE(base::WriteFileAtomic(slow,
                                    "#!/bin/sh\n'" + testing::VyxhForTests() + "' \"$@\" &\ntrap '' TERM\necho $$ > '" +
                                        pid_file + "'\nwait $!\nsleep 60\n",
                                    0755));
  const std::string config = home / "xdg/tavlo";
  ASSERT_TRUE(base::MkdirAll(config, 0755));
  ASSERT_TRUE(base::MkdirAll(home / "home", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      config + "/config.json",
      base::WriteJson(base::Json{{"serverMode", "managed"}, {"vyxhBinary", slow}, {"serverAddr", addr}}), 0600));
  ASSERT_TRUE(base::WriteFileAtomic(config + "/console-mcp.json", R"({"port":0})", 0600));
  Program tavlo(home, /*again=*/true);
  const std::string wid = tavlo.Window();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::Listening(addr); }, 60s)) << tavlo.Stderr();
  pid_t server = 0;
  ASSERT_TRUE(testing::WaitFor([&] { return (server = std::atoi(base::ReadFile(pid_file).value_or("0").c_str())) > 0; }, 10s));
  gtk::Run({"xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4"});
  const bool gone = testing::WaitFor(
      [&] { return gtk::Run({"xdotool", "search", "--onlyvisible", "--name", "^Tavlo$"}).find(wid) == std::string::npos; }, 30s);
  auto server_then = StatOf(server);
  EXPECT_TRUE(gone) << "the window stayed";
  EXPECT_TRUE(server_then && server_then->state != 'Z') << "the window went only once the server had ended";
  auto status = tavlo.WaitExit(30s);
  ASSERT_TRUE(status) << tavlo.Stderr();
  EXPECT_EQ(status->code, 0) << tavlo.Stderr();
  auto left = StatOf(server);
  EXPECT_FALSE(left && left->state != 'Z') << "the slow server outlived tavlo";
  EXPECT_FALSE(testing::Listening(addr));
}

// A run the test has to kill (a failed wait) takes its managed server with it.
TEST(WindowProgram, AKilledRunLeavesNoServerBehind) {
  testing::DesktopHome home;
  std::string addr;
  {
    Program tavlo(home);
    addr = tavlo.ServerAddr();
    ASSERT_TRUE(testing::WaitFor([&] { return testing::Listening(addr); }, 60s)) << tavlo.Stderr();
  }
  EXPECT_TRUE(testing::WaitFor([&] { return !testing::Listening(addr); }, 60s)) << "the managed server outlived the killed run";
}

// A site that sets a lasting cookie on /set and records the cookies it is sent.
class CookieSite {
 public:
  CookieSite() {
    server_.Handle("GET", "/(set|read)", [this](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
      if (req.matches[1] == "set") res.headers.push_back({"Set-Cookie", "kept=yes; Max-Age=86400; Path=/"});
      {
        base::MutexLock lock(mu_);
        seen_.push_back(req.path + " " + req.Header("Cookie"));
      }
      res.content_type = "text/html; charset=utf-8";
      res.body = "<!doctype html><title>" + req.matches[1] + "</title><body>" + req.matches[1] + "</body>";
    });
    port_ = server_.Start("127.0.0.1", 0).value_or(0);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Seen() {
    base::MutexLock lock(mu_);
    return seen_;
  }

 private:
  base::http::Server server_;
  int port_ = 0;
  base::Mutex mu_;
  std::vector<std::string> seen_ VYX_GUARDED_BY(mu_);
};

TEST(WindowProgram, PanelCookiesSurviveARestart) {
  testing::DesktopHome home;
  CookieSite site;
  const std::string evaluate = "tavlo_browser_evaluate";
  // Waits until the panel's page answers want to expression.
  auto panel_shows = [](Program& p, const std::string& expression, const std::string& want) {
    std::string got;
    bool ok = testing::WaitFor([&] { return (got = p.ToolText("tavlo_browser_evaluate", {{"expression", expression}})) == want; }, 60s);
    EXPECT_TRUE(ok) << expression << " -> " << got;
    return ok;
  };
  {
    Program tavlo(home);
    tavlo.Window();
    // An evaluation before any navigation makes the (hidden) view; the page then goes to the site.
    EXPECT_EQ(tavlo.ToolText(evaluate, {{"expression", "location.href = " + base::JsonQuote(site.Url("/set")) + ", 'going'"}}), "going");
    panel_shows(tavlo, "document.title + ' ' + document.cookie", "set kept=yes");
    auto status = tavlo.Close();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
  {
    Program tavlo(home);
    tavlo.Window();
    EXPECT_EQ(tavlo.ToolText(evaluate, {{"expression", "location.href = " + base::JsonQuote(site.Url("/read")) + ", 'going'"}}), "going");
    panel_shows(tavlo, "document.title + ' ' + document.cookie", "read kept=yes");
    auto status = tavlo.Close();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << tavlo.Stderr();
  }
  EXPECT_EQ(site.Seen(), (std::vector<std::string>{"/set ", "/read kept=yes"}));
}

// A page in the browser panel downloads a file named like ones the user has, twice: without a
// download folder set up, the first lands in "Downloads" of the home (made for it), the second
// beside it under a fresh name; nothing of the user's is replaced, nothing stays in staging.
TEST(WindowProgram, APanelDownloadNeverReplacesAFile) {
  testing::DesktopHome home;
  base::http::Server site;
  site.Handle("GET", "/a5-dl.sh", [](const base::http::ServerRequest&, base::http::ServerResponse& res) {
    res.headers.push_back({"Content-Disposition", R"(attachment; filename="a5-dl.sh")"});
    res.content_type = "application/octet-stream";
    res.body = "echo downloaded\n";
  });
  const int port = site.Start("127.0.0.1", 0).value_or(0);
  ASSERT_NE(port, 0);
  const std::string mine = home / "home/a5-dl.sh", downloads = home / "home/Downloads";
  ASSERT_TRUE(base::MkdirAll(home / "home", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(mine, "echo mine\n", 0644));
  Program tavlo(home);
  tavlo.Window();
  const std::string go = "location.href = " + base::JsonQuote("http://127.0.0.1:" + std::to_string(port) + "/a5-dl.sh") + ", 'going'";
  for (const char* name : {"a5-dl.sh", "a5-dl (1).sh"}) {
    EXPECT_EQ(tavlo.ToolText("tavlo_browser_evaluate", {{"expression", go}}), "going");
    EXPECT_TRUE(testing::WaitFor([&] { return base::ReadFile(downloads + "/" + name).value_or("") == "echo downloaded\n"; }, 60s))
        << name << "\n" << tavlo.Stderr();
  }
  EXPECT_EQ(base::ReadFile(mine).value_or(""), "echo mine\n");
  std::vector<std::string> named;
  for (const auto& e : std::filesystem::directory_iterator(home / "home")) {
    if (base::HasPrefix(e.path().filename().string(), "a5-dl")) named.push_back(e.path().filename().string());
  }
  EXPECT_EQ(named, std::vector<std::string>{"a5-dl.sh"});
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        std::error_code ec;
        return std::filesystem::is_empty(tavlo.Config() + "/browser/downloads-staging", ec) && !ec;
      },
      20s));
  auto status = tavlo.Close();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(WindowProgram, ThePagesWindowButtonsAct) {
  testing::DesktopHome home;
  Program tavlo(home);
  const std::string wid = tavlo.Window();
  ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
  auto state = [&] { return gtk::Run({"xprop", "-id", wid, "_NET_WM_STATE"}); };
  // The shell's buttons sit at the top right: 30 px wide, 2 px apart, 6 px from the edge, in a
  // bar 40 px high; counted from the right: close, maximise or restore, minimise.
  auto click = [&](int from_right) {
    Geometry g = WindowGeometry(wid);
    ClickAt(wid, g.w - 6 - 15 - from_right * 32, 20);
    PointerAt(wid, g.w / 2, g.h / 2);
  };
  click(1);
  EXPECT_TRUE(testing::WaitFor([&] { return state().find("MAXIMIZED_VERT") != std::string::npos; }, 60s)) << state();
  Shot("tavlo-maximised");
  click(1);
  EXPECT_TRUE(testing::WaitFor([&] { return state().find("MAXIMIZED") == std::string::npos; }, 60s)) << state();
  click(2);
  EXPECT_TRUE(testing::WaitFor([&] { return state().find("_NET_WM_STATE_HIDDEN") != std::string::npos; }, 60s)) << state();
  gtk::Run({"xdotool", "windowactivate", "--sync", wid});
  EXPECT_TRUE(testing::WaitFor([&] { return state().find("_NET_WM_STATE_HIDDEN") == std::string::npos; }, 60s)) << state();
  click(0);
  auto status = tavlo.WaitExit(20s);
  ASSERT_TRUE(status) << "the close button left tavlo running";
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(testing::Listening(tavlo.ServerAddr())) << "the managed server outlived the window";
}

TEST(WindowProgram, InterfaceStorageSurvivesARestart) {
  testing::DesktopHome home;
  CookieSite site;
  {
    Program tavlo(home);
    tavlo.Window();
    ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
    // The agent's navigation: the interface opens its browser tab, which loads the page in the
    // panel view and keeps the address in the page's storage.
    std::string opened = tavlo.ToolText("tavlo_browser_navigate", {{"url", site.Url("/read")}});
    EXPECT_NE(opened.find("已打开面板浏览器"), std::string::npos) << opened;
    EXPECT_EQ(tavlo.ToolText("tavlo_browser_wait_for", testutil::FirstPageWait("read")), "条件满足: " + site.Url("/read"));
    Shot("tavlo-browser-tab");
    auto status = tavlo.Close();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
  ASSERT_EQ(site.Seen().size(), 1u);
  {
    Program tavlo(home);
    tavlo.Window();
    ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
    // The browser tab again: it finds the address in storage and loads it by itself.
    EXPECT_NE(tavlo.ToolText("tavlo_ui_do", {{"action", "side_tab_open"}, {"params", {{"defId", "browser"}}}}), "");
    EXPECT_TRUE(testing::WaitFor([&] { return site.Seen().size() == 2; }, 60s)) << tavlo.Stderr();
    std::string state;
    EXPECT_TRUE(testing::WaitFor(
        [&] { return (state = tavlo.ToolText("tavlo_browser_state", base::Json::object())).find(site.Url("/read")) != std::string::npos; },
        20s))
        << state;
    auto status = tavlo.Close();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
}

TEST(WindowProgram, AMessageTypedIsAnswered) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  provider.Script(nlohmann::json{{"content", "来自假模型的回答"}});
  ASSERT_TRUE(UseProvider(home, provider));
  Program tavlo(home);
  const std::string wid = tavlo.Window();
  ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
  // Nothing is picked in a fresh interface, but the settings name a default: the first Enter
  // sends with it (no model picker in between).
  TypeAndSend(wid, "hello from the keyboard");
  auto sent = [&] { return provider.Requests().dump().find("hello from the keyboard") != std::string::npos; };
  EXPECT_TRUE(testing::WaitFor(sent, 60s)) << tavlo.Stderr();
  EXPECT_NE(provider.Requests().dump().find(R"("model":"m")"), std::string::npos) << provider.Requests().dump();
  // The answer is stored with the conversation by the managed server.
  auto get = [&](const std::string& path) { return tavlo.ServerGet(path); };
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        base::Json list = get("/v1/conversations");
        for (const base::Json& c : list.value("data", base::Json::array())) {
          if (get("/v1/conversations/" + c.value("id", "") + "/items").dump().find("来自假模型的回答") != std::string::npos) return true;
        }
        return false;
      },
      30s));
  // The page shows the new session once it holds it (the interface state it reports names it).
  std::string ui;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        ui = tavlo.ToolText("tavlo_ui_state", base::Json::object());
        return ui.find("\"activeSessionId\":\"") != std::string::npos;
      },
      20s))
      << ui;
  Shot("tavlo-chat-answered");
  auto status = tavlo.Close();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// Two starts on one profile: the second hands over to the first, whose window comes up again,
// and ends; the first keeps its tool server (and the file naming it) and its managed server.
TEST(WindowProgram, ASecondStartShowsTheFirstWindow) {
  testing::DesktopHome home;
  Program first(home);
  const std::string wid = first.Window();
  ASSERT_TRUE(ShellReady(first)) << first.Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::Listening(first.ServerAddr()); }, 60s)) << first.Stderr();
  const std::string mcp = base::ReadFile(first.Config() + "/console-mcp.json").value_or("");
  auto state = [&] { return gtk::Run({"xprop", "-id", wid, "_NET_WM_STATE"}); };
  gtk::Run({"xdotool", "windowminimize", "--sync", wid});
  ASSERT_TRUE(testing::WaitFor([&] { return state().find("_NET_WM_STATE_HIDDEN") != std::string::npos; }, 60s)) << state();

  Program second(home, /*again=*/true);
  auto ended = second.WaitExit(30s);
  ASSERT_TRUE(ended) << "the second start kept running: " << second.Stderr();
  EXPECT_EQ(ended->code, 0) << second.Stderr();
  EXPECT_NE(second.Stderr().find("Tavlo 已在运行:已切换到它的窗口"), std::string::npos) << second.Stderr();
  EXPECT_TRUE(testing::WaitFor([&] { return state().find("_NET_WM_STATE_HIDDEN") == std::string::npos; }, 60s))
      << "the first window stayed minimised: " << state();
  Shot("tavlo-second-start-shows-the-first");
  EXPECT_EQ(base::ReadFile(first.Config() + "/console-mcp.json").value_or(""), mcp) << "the tool server's file was rewritten";
  EXPECT_NE(first.ToolText("tavlo_ui_state", base::Json::object()).find("\"nav\""), std::string::npos) << "the first's tool server";
  EXPECT_TRUE(testing::Listening(first.ServerAddr()));
  auto status = first.Close();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);

  // The first gone, a new start is the first again.
  Program third(home, /*again=*/true);
  third.Window();
  ASSERT_TRUE(ShellReady(third)) << third.Stderr();
  auto closed = third.Close();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 0);
}

// The mean brightness (0-255) of a rectangle of the screen.
double Brightness(int x, int y, int w, int h) {
  std::string out = gtk::Run({"convert", "x:root", "-crop", fmt::format("{}x{}+{}+{}", w, h, x, y), "-colorspace", "Gray",
                              "-format", "%[fx:255*mean]", "info:"});
  return std::atof(out.c_str());
}

// The window at its least size with the terminal and the browser panels open: the window is no
// smaller than 880 x 560, no light frame surrounds it, and the browser panel without a page shows
// the page's own hint (no native view over it, which would be black or white).
TEST(WindowProgram, LeastSizeWithPanelsOpen) {
  testing::DesktopHome home;
  Program tavlo(home);
  const std::string wid = tavlo.Window();
  ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
  // A home without models opens the models page once the page has read the settings: a full view
  // that puts the docks away, so panels opened before it would be closed again.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return tavlo.ToolText("tavlo_ui_state", base::Json::object()).find("\"nav\":\"settings\"") != std::string::npos; },
      60s));
  gtk::Run({"xdotool", "windowsize", "--sync", wid, "700", "400"});
  Geometry g;
  ASSERT_TRUE(testing::WaitFor([&] { return (g = WindowGeometry(wid)).w > 0 && g.w <= 900; }, 60s));
  EXPECT_GE(g.w, 880);
  EXPECT_GE(g.h, 560);
  gtk::Run({"xdotool", "windowsize", "--sync", wid, "880", "560"});
  EXPECT_NE(tavlo.ToolText("tavlo_ui_do", {{"action", "show_bottom"}, {"params", {{"on", true}}}}), "");
  EXPECT_NE(tavlo.ToolText("tavlo_ui_do", {{"action", "side_tab_open"}, {"params", {{"defId", "browser"}}}}), "");
  std::string ui;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        ui = tavlo.ToolText("tavlo_ui_state", base::Json::object());
        return ui.find("\"bottom\":true") != std::string::npos && ui.find("browser") != std::string::npos;
      },
      20s))
      << ui;
  g = WindowGeometry(wid);
  // The frame: the window's outermost pixels are the interface's dark background, not a light
  // border. The browser panel's page area (the right dock below its tab row and address bar): the
  // dark card with the hint, no native view over it. Nothing outside the page tells when the
  // panels are drawn, so the screen is read until it shows them (or the limit passes).
  struct Area {
    const char* what;
    int x, y, w, h;
  };
  const Area areas[] = {{"left edge", g.x, g.y + g.h / 2, 2, 40},
                        {"right edge", g.x + g.w - 2, g.y + g.h / 2, 2, 40},
                        {"bottom edge", g.x + g.w / 2, g.y + g.h - 2, 40, 2},
                        {"the empty browser panel", g.x + g.w - 200, g.y + 100, 150, 60}};
  auto dark = [](const Area& a) { return Brightness(a.x, a.y, a.w, a.h) < 60; };
  testing::WaitFor([&] { return std::all_of(std::begin(areas), std::end(areas), dark); }, 60s);
  Shot("tavlo-least-size-panels");
  for (const Area& a : areas) EXPECT_LT(Brightness(a.x, a.y, a.w, a.h), 60) << a.what;
  auto status = tavlo.Close();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// Until a period of `window` in which the window draws at most once (a state the page has settled
// in), or never within `limit`: a blinking caret or cursor, a running animation or a poll that
// draws again keeps drawing in every such period.
bool Settles(tavlo::testing::Drawings& drawings, std::chrono::milliseconds window, std::chrono::milliseconds limit, int* last) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    *last = drawings.Count(window);
    if (*last >= 0 && *last <= 1) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// The window at rest draws nothing: with the composer focused after a message was sent, with the
// terminal panel open, and with the terminal focused (the drawings counted from the X server).
TEST(WindowProgram, IdleStatesDrawNothing) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  provider.Script(nlohmann::json{{"content", "好的"}});
  ASSERT_TRUE(UseProvider(home, provider));
  Program tavlo(home);
  const std::string wid = tavlo.Window();
  ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
  tavlo::testing::Drawings drawings(std::stoul(wid));
  ASSERT_TRUE(drawings.Ok());
  Geometry g = WindowGeometry(wid);
  int last = -1;
  // The composer keeps the focus after Enter sent the message.
  ClickAt(wid, g.w / 2 + 100, g.h - 65);
  gtk::Run({"xdotool", "type", "--delay", "15", "hello"});
  gtk::Run({"xdotool", "key", "Return"});
  ASSERT_TRUE(testing::WaitFor([&] { return provider.Requests().dump().find("hello") != std::string::npos; }, 60s));
  EXPECT_TRUE(Settles(drawings, 3s, 60s, &last)) << "the focused composer: " << last << " drawings in 3 s";
  Shot("tavlo-idle-composer-focused");
  // The terminal panel in the right dock, the focus elsewhere (the empty chat area).
  EXPECT_NE(tavlo.ToolText("tavlo_ui_do", {{"action", "side_tab_open"}, {"params", {{"defId", "terminal"}}}}), "");
  ASSERT_TRUE(testing::WaitFor([&] { return tavlo.ToolText("tavlo_ui_state", base::Json::object()).find("\"terminals\":[\"") != std::string::npos; },
                               60s));
  ClickAt(wid, g.w / 3, g.h / 3);
  EXPECT_TRUE(Settles(drawings, 3s, 60s, &last)) << "the terminal panel open: " << last << " drawings in 3 s";
  Shot("tavlo-idle-terminal-open");
  // Into the terminal: it takes the focus.
  ClickAt(wid, g.w - 150, g.h / 2);
  EXPECT_TRUE(Settles(drawings, 3s, 60s, &last)) << "the terminal focused: " << last << " drawings in 3 s";
  Shot("tavlo-idle-terminal-focused");
  auto status = tavlo.Close();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}


// The median area of a run of drawings, as a share of the window's.
double MedianShare(std::vector<tavlo::testing::Drawings::Box> boxes, const Geometry& g) {
  if (boxes.empty() || g.w <= 0 || g.h <= 0) return 1.0;
  std::sort(boxes.begin(), boxes.end(), [](const auto& a, const auto& b) { return a.Area() < b.Area(); });
  return double(boxes[boxes.size() / 2].Area()) / (double(g.w) * g.h);
}

// A window that paints without a compositor draws, per frame, the box around everything that
// changed in it. A typed key draws the composer's line, not the chat column above it; while an
// answer streams and the view follows it, a frame draws the chat list, not the session list beside
// it (its group folded here, so that no running mark of its own turns there). A few drawings of
// their own may reach there meanwhile (the fold itself on a slow machine, a time shown anew), never
// most of them.
TEST(WindowProgram, TypingAndAStreamDrawOnlyWhatChanged) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  // Longer than the test needs (a minute at the provider's pace): its drawings are counted while
  // the answer still grows.
  std::string answer;
  for (int i = 0; i < 600; i++) answer += "第 " + std::to_string(i) + " 段:一段较长的回答文字,带 *强调* 与 `code`。\n\n";
  provider.Script(nlohmann::json{{"content", answer}, {"chunks", 6000}, {"delay_ms", 10}});
  ASSERT_TRUE(UseProvider(home, provider));
  Program tavlo(home);
  const std::string wid = tavlo.Window();
  ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
  tavlo::testing::Drawings drawings(std::stoul(wid));
  ASSERT_TRUE(drawings.Ok());
  const Geometry g = WindowGeometry(wid);
  ClickAt(wid, g.w / 2 + 100, g.h - 65);
  gtk::Run({"xdotool", "type", "--delay", "50", "ab"});
  int last = -1;
  Settles(drawings, 1s, 30s, &last);
  std::atomic<bool> keys_typed = false;
  std::thread keys([&] {
    gtk::Run({"xdotool", "type", "--delay", "150", "cdefgh"});
    keys_typed = true;
  });
  auto typed = drawings.BoxesUntil([&](const auto&) { return keys_typed.load(); }, 60s);
  keys.join();
  EXPECT_GE(typed.size(), 3u);
  EXPECT_LT(MedianShare(typed, g), 0.1) << "a typed key drew " << typed.size() << " times, the middle one "
                                        << MedianShare(typed, g) * 100 << " % of the window";

  gtk::Run({"xdotool", "key", "ctrl+a", "BackSpace"});
  gtk::Run({"xdotool", "type", "--delay", "15", "a long answer"});
  gtk::Run({"xdotool", "key", "Return"});
  ASSERT_TRUE(testing::WaitFor([&] { return EventsSentTo(provider, "a long answer") > 0; }, 60s)) << tavlo.Stderr();
  // The page holds the new session, so the session list shows it in its group.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return tavlo.ToolText("tavlo_ui_state", base::Json::object()).find("\"activeSessionId\":\"") != std::string::npos; },
      60s));
  ClickAt(wid, 65, 175);  // the session list's group row: folded
  // The session list is the window's left column (248 px wide by default); a frame of the streamed
  // answer draws across the chat column beside it (the answer's own running mark, small, is not one).
  auto into_list = [](const tavlo::testing::Drawings::Box& b) { return b.x < 200; };
  auto a_frame = [](const tavlo::testing::Drawings::Box& b) { return b.x + b.w > 248 && b.w >= 300; };
  // Until the fold is drawn and the running mark gone: a while in which nothing draws into the list
  // (never, when each streamed piece draws it: the count below then shows it).
  testing::WaitFor(
      [&] {
        auto boxes = drawings.Boxes(600ms);
        return std::none_of(boxes.begin(), boxes.end(), into_list);
      },
      30s);
  constexpr size_t kCounted = 16;
  auto streamed = drawings.BoxesUntil(
      [&](const auto& boxes) { return size_t(std::count_if(boxes.begin(), boxes.end(), a_frame)) >= kCounted; }, 60s);
  Shot("tavlo-stream-followed");
  const auto frames = std::count_if(streamed.begin(), streamed.end(), a_frame);
  const auto list = std::count_if(streamed.begin(), streamed.end(), into_list);
  ASSERT_GE(size_t(frames), kCounted) << "the answer did not stream: " << frames << " frames in 60 s ("
                                      << EventsSentTo(provider, "a long answer") << " of its 6000 pieces sent)";
  EXPECT_LE(list * 4, frames) << list << " drawings reached into the session list while the answer streamed "
                              << frames << " frames";
  auto status = tavlo.Close();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// While a long answer without blank lines streams, the keys that scroll up move the view (the
// answer is one block drawn anew with every piece).
TEST(WindowProgram, PageUpMovesTheViewWhileAnAnswerWithoutBlankLinesStreams) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  // Longer than the test needs: its checks are made while the answer still grows.
  std::string answer;
  for (int i = 0; i < 3000; i++) answer += "第 " + std::to_string(i) + " 行\n";
  provider.Script(nlohmann::json{{"content", answer}, {"chunks", 3000}, {"delay_ms", 50}});
  ASSERT_TRUE(UseProvider(home, provider));
  Program tavlo(home);
  const std::string wid = tavlo.Window();
  ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
  TypeAndSend(wid, "no blank lines");
  auto sent = [&] { return EventsSentTo(provider, "no blank lines"); };
  // More lines than the view holds.
  // Once in about thirty runs on two loaded cores the message never came: what the provider was
  // asked, what the page kept unsent and what the window showed tell which step lost it.
  ASSERT_TRUE(testing::WaitFor([&] { return sent() > 100; }, 60s))
      << "asked: " << AskedTexts(provider) << "\nui: " << tavlo.ToolText("tavlo_ui_state", base::Json::object())
      << "\nindex (drafts included): " << base::ReadFile(tavlo.Config() + "/index-app.json").value_or("(none)")
      << "\nshot: " << Shot("tavlo-no-blank-lines-unsent") << "\n" << tavlo.Stderr();
  const Geometry g = WindowGeometry(wid);
  // Over the answer's short lines at the left of the chat column (the session list before it is
  // 248 px wide), half-way down once the answer fills the view.
  const int x = g.x + 340, y = g.y + g.h / 2;
  auto view = [&] { return gtk::Run({"convert", "x:root", "-crop", fmt::format("300x300+{}+{}", x - 60, y - 150), "-format", "%#", "info:"}); };
  for (const char* key : {"Prior", "Up"}) {
    std::string before;
    // The view stays while the answer grows by forty more lines: it no longer follows.
    auto steady = [&] {
      const std::string a = view();
      const int from = sent();
      return testing::WaitFor([&] { return sent() >= from + 40; }, 10s) && (before = view()) == a;
    };
    // On a loaded machine the first press can come before the answer overflows the view (nothing to
    // scroll yet): press again.
    bool stopped = false;
    for (int attempt = 0; attempt < 3 && !stopped; attempt++) {
      ClickAt(wid, x - g.x, y - g.y);
      gtk::Run({"xdotool", "key", key});
      stopped = testing::WaitFor(steady, 20s);
    }
    ASSERT_TRUE(stopped) << key << ": the view did not stay while the answer grew (" << sent() << " of its 3000 lines sent)";
    gtk::Run({"xdotool", "key", key});
    EXPECT_TRUE(testing::WaitFor([&] { return view() != before; }, 10s)) << key << " did not move the view";
    Shot(std::string("tavlo-long-answer-after-") + key);
  }
  auto status = tavlo.Close();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace tavlo::platform::gtk

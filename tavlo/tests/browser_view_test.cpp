// The browser panel's native view over a real window (under with_display.sh): browser::Manager as
// the page and the agent drive it, pages from a server on 127.0.0.1.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <set>

#include "base/http_server.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "tavlo/internal/browser/manager.h"
#include "tavlo/plugins/console/js/page_scripts.h"
#include "tavlo/tests/window_shell.h"

namespace tavlo::platform::gtk {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;

const std::string kHook(console::kConsoleHook);

class Pages {
 public:
  Pages() {
    server_.Handle("GET", "/page", [](const http::ServerRequest&, http::ServerResponse& res) {
      res.content_type = "text/html; charset=utf-8";
      res.body =
          "<!doctype html><body style='margin:0;background:#c33'><h2>panel</h2>"
          "<script>console.log('inline ' + (1 + 1)); fetch('/blank')</script>"
          "<input id='in' onkeydown='window.keys = [event.key, event.code, event.keyCode, event.which, event.shiftKey]'>"
          "</body>";
    });
    server_.Handle("GET", "/blank", [](const http::ServerRequest&, http::ServerResponse& res) {
      res.content_type = "text/html";
      res.body = "<!doctype html><body style='background:#33c'></body>";
    });
    // A page that paints no background of its own; its first answer waits for Release.
    server_.Handle("GET", "/unstyled", [this](const http::ServerRequest&, http::ServerResponse& res) {
      asked_ = true;
      (void)released_.wait_for(10s);
      res.content_type = "text/html";
      res.body = "<!doctype html><p>no background of its own</p>";
    });
    port_ = server_.Start("127.0.0.1", 0).value_or(0);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool Asked() const { return asked_; }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> asked_{false};
  http::Server server_;  // last: its handlers use the members above until it stops
  int port_ = 0;
};

// The panel's widget in the window's overlay (the one child besides the main view), or nullptr.
GtkWidget* PanelWidget(Shell& shell) {
  GtkWidget* found = nullptr;
  shell.OnMain([&] {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(shell.window().Overlay()));
    for (GList* k = kids; k; k = k->next) {
      if (k->data != shell.window().View()) found = GTK_WIDGET(k->data);
    }
    g_list_free(kids);
  });
  return found;
}

struct Box {
  bool visible = false;
  int x = 0, y = 0, w = 0, h = 0;
  GdkRGBA bg{};
};
Box PanelBox(Shell& shell) {
  Box b;
  GtkWidget* w = PanelWidget(shell);
  if (!w) return b;
  shell.OnMain([&] {
    b.visible = gtk_widget_get_visible(w);
    // Overlay children sit in windows of their own: the place is measured against the main view.
    gtk_widget_translate_coordinates(w, GTK_WIDGET(shell.window().View()), 0, 0, &b.x, &b.y);
    b.w = gtk_widget_get_allocated_width(w);
    b.h = gtk_widget_get_allocated_height(w);
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(w), &b.bg);
  });
  return b;
}

// The image of PNG bytes (the caller unrefs it), or nullptr.
GdkPixbuf* DecodePng(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool decoded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                 gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image) g_object_ref(image);
  g_object_unref(loader);
  return image;
}

// The share of an image's pixels that are white-ish (every channel at least 235).
double WhiteShare(GdkPixbuf* image) {
  int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image), n = gdk_pixbuf_get_n_channels(image);
  int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* px = gdk_pixbuf_read_pixels(image);
  long white = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * n;
      white += p[0] >= 235 && p[1] >= 235 && p[2] >= 235;
    }
  }
  return w > 0 && h > 0 ? double(white) / (double(w) * h) : 0;
}

bool SameColour(const GdkRGBA& a, const GdkRGBA& b) {
  return std::abs(a.red - b.red) <= 1.0 / 255 && std::abs(a.green - b.green) <= 1.0 / 255 &&
         std::abs(a.blue - b.blue) <= 1.0 / 255 && std::abs(a.alpha - b.alpha) <= 1.0 / 255;
}

std::vector<std::string> logs;
browser::Logger Recorder() {
  return [](std::string_view level, std::string_view message) { logs.push_back(std::string(level) + " " + std::string(message)); };
}

TEST(BrowserView, PlacedShownHiddenAndColoured) {
  Pages pages;
  Shell shell(Page("<h1>interface</h1>", "await report('ready', true);"));
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    browser::Manager m(Recorder(), &shell.app(), kHook);
    EXPECT_EQ(m.SnapshotPNG().error().Message(), browser::kUnsupportedPanel);

    // Shown before any page: stays hidden until the next Navigate.
    m.SetRect(10, 20, 300, 400);
    m.Show();
    EXPECT_FALSE(PanelBox(shell).visible);
    // The view holds no page yet, so it shows the theme colour as given.
    struct Case {
      std::string text;
      double r, g, b, a;  // read back afterwards, 8 bits a channel (unchanged for a text that is no colour)
    };
    const double k30 = 30 / 255.0;
    for (const Case& c : std::vector<Case>{{"#fff", 1, 1, 1, 1},
                                           {"#1E1E1E", k30, k30, k30, 1},
                                           {"white", k30, k30, k30, 1},
                                           {"rgb(30, 30, 30)", k30, k30, k30, 1},
                                           {"rgba(30, 30, 30, 0.5)", k30, k30, k30, 0.5},
                                           {"rgb(30,30,30)", k30, k30, k30, 0.5},
                                           {"rgb(30 , 30, 30)", k30, k30, k30, 0.5},
                                           {"", k30, k30, k30, 0.5}}) {
      m.SetBackground(c.text);
      GdkRGBA got = PanelBox(shell).bg;
      EXPECT_NEAR(got.red, c.r, 1.0 / 255) << c.text;
      EXPECT_NEAR(got.green, c.g, 1.0 / 255) << c.text;
      EXPECT_NEAR(got.blue, c.b, 1.0 / 255) << c.text;
      EXPECT_NEAR(got.alpha, c.a, 1.0 / 255) << c.text;
    }

    ASSERT_TRUE(m.Navigate(pages.Url("/page")));
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          Box b = PanelBox(shell);
          return b.visible && b.x == 10 && b.y == 20 && b.w == 300 && b.h == 400;
        },
        10s));
    // The inline script's console line and its request reached the hook.
    EXPECT_TRUE(testing::WaitFor([&] { return m.Eval("window.__tavloNet.length").value_or("") == R"({"ok":true,"value":1})"; }, 60s));
    EXPECT_EQ(m.Eval(std::string(console::kDrainConsole)).value_or(""), R"({"ok":true,"value":["[log] inline 2"]})");
    // The page scripts run in this engine too: outline, type into a ref, keys.
    EXPECT_EQ(m.Eval(std::string(console::kOutlineScript)).value_or(""), R"({"ok":true,"value":"- heading \"panel\"\n- textbox [ref=e1]"})");
    EXPECT_EQ(m.Eval(console::TypeExpr(console::JsRefOrSelector("e1", ""), "typed", false)).value_or(""), R"({"ok":true,"value":{"ok":true}})");
    EXPECT_EQ(m.Eval(console::PressKeyExpr("shift+é").value()).value_or(""), R"({"ok":true,"value":{"ok":true,"target":"input"}})");
    EXPECT_EQ(m.Eval("[document.getElementById('in').value, window.keys]").value_or(""),
              R"({"ok":true,"value":["typed",["é","Unidentified",201,201,true]]})");

    // A hidden view's rectangle is only stored; Show lays it out.
    m.Hide();
    EXPECT_FALSE(PanelBox(shell).visible);
    m.SetRect(50, 60, 200, 100);
    EXPECT_FALSE(PanelBox(shell).visible);
    m.Show();
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          Box b = PanelBox(shell);
          return b.visible && b.x == 50 && b.y == 60 && b.w == 200 && b.h == 100;
        },
        10s));

    auto png = m.SnapshotPNG();
    ASSERT_TRUE(png) << png.error().Message();
    ASSERT_TRUE(base::WriteFileAtomic(ShotDir() + "/panel-snapshot.png", *png, 0644));
    Shot("panel-at-rect");
    GdkPixbuf* image = DecodePng(*png);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(image), 200);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 100);
    g_object_unref(image);
    m.Close();
    EXPECT_EQ(PanelWidget(shell), nullptr);
  });
}

// The theme colour is the view's own while it holds no page; a page that paints no background of
// its own gets the browser's white canvas, however dark the theme.
TEST(BrowserView, ThemeColourOnlyWithoutAPage) {
  Pages pages;
  Shell shell(Page("<h1>interface</h1>", "await report('ready', true);"));
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    browser::Manager m(Recorder(), &shell.app(), kHook);
    const GdkRGBA dark{30 / 255.0, 30 / 255.0, 30 / 255.0, 1}, white{1, 1, 1, 1};
    m.SetBackground("#1E1E1E");  // before there is a view: the view gets it when made
    m.SetRect(10, 20, 300, 200);
    m.Show();
    EXPECT_TRUE(SameColour(PanelBox(shell).bg, dark));

    // Shown while the first load waits for its answer: nothing committed, the theme shows.
    ASSERT_TRUE(m.Navigate(pages.Url("/unstyled")));
    ASSERT_TRUE(testing::WaitFor([&] { return pages.Asked() && PanelBox(shell).visible; }, 60s));
    EXPECT_TRUE(SameColour(PanelBox(shell).bg, dark));
    Shot("panel-theme-before-page");
    pages.Release();
    // (The empty document before the commit is "complete" too.)
    ASSERT_TRUE(testing::WaitFor(
        [&] { return m.Eval("location.pathname + ' ' + document.readyState").value_or("") == R"({"ok":true,"value":"/unstyled complete"})"; },
        10s));
    EXPECT_TRUE(SameColour(PanelBox(shell).bg, white));
    // The theme reported again while the page is there stays the empty view's colour.
    m.SetBackground("rgb(30, 30, 30)");
    EXPECT_TRUE(SameColour(PanelBox(shell).bg, white));
    auto png = m.SnapshotPNG();
    ASSERT_TRUE(png) << png.error().Message();
    ASSERT_TRUE(base::WriteFileAtomic(ShotDir() + "/panel-unstyled-snapshot.png", *png, 0644));
    Shot("panel-unstyled-page");
    GdkPixbuf* image = DecodePng(*png);
    ASSERT_NE(image, nullptr);
    EXPECT_GT(WhiteShare(image), 0.9);
    g_object_unref(image);

    // The page's process ends: no page again until the reload commits one.
    WebKitWebView* view = WEBKIT_WEB_VIEW(PanelWidget(shell));
    shell.OnMain([view] { webkit_web_view_terminate_web_process(view); });
    EXPECT_TRUE(testing::WaitFor([&] { return SameColour(PanelBox(shell).bg, dark); }, 60s));
    m.Reload();
    EXPECT_TRUE(testing::WaitFor([&] { return SameColour(PanelBox(shell).bg, white); }, 60s));
  });
}

TEST(BrowserView, Evaluations) {
  Pages pages;
  Shell shell(Page("", "await report('ready', true);"));
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    browser::Manager m(Recorder(), &shell.app(), kHook);
    // Before any navigation: a hidden view with an empty page.
    EXPECT_EQ(m.Eval("1 + 1").value_or(""), R"({"ok":true,"value":2})");
    EXPECT_FALSE(PanelBox(shell).visible);
    ASSERT_TRUE(m.Navigate(pages.Url("/blank")));
    // (The empty page is complete too: the new one must be.)
    EXPECT_TRUE(testing::WaitFor(
        [&] { return m.Eval("location.pathname + ' ' + document.readyState").value_or("") == R"({"ok":true,"value":"/blank complete"})"; }, 60s));
    struct Case {
      std::string expression, want;
    };
    for (const Case& c : std::vector<Case>{
             {"undefined", R"({"ok":true,"value":null})"},
             {"(() => { throw new Error('boom') })()", R"({"ok":false,"error":"执行异常: boom"})"},
             {"(() => { throw 'plain' })()", R"({"ok":false,"error":"执行异常: plain"})"},
             {"Promise.resolve({a: [1, 'x']})", R"({"ok":true,"value":{"a":[1,"x"]}})"},
             {"typeof window.webkit", R"({"ok":true,"value":"undefined"})"},
             {"navigator.userAgent.endsWith(' Version/26.0 Safari/605.1.15')", R"({"ok":true,"value":true})"},
         }) {
      auto got = m.Eval(c.expression);
      ASSERT_TRUE(got) << c.expression << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.expression;
    }
    auto cycle = m.Eval("(() => { const a = {}; a.a = a; return a })()");
    ASSERT_TRUE(cycle);
    EXPECT_NE(cycle->find(R"("ok":false,"error":"结果无法序列化: )"), std::string::npos) << *cycle;
    auto syntax = m.Eval("1 +");
    EXPECT_FALSE(syntax);
    // Settles only after the limit: the caller hears the limit's own text, also when WebKitGTK
    // gives up on the pending call by itself earlier (a collection finds the completion
    // unreachable and answers in English). The page makes garbage meanwhile, so that collection
    // comes within the limit and not by chance.
    auto never = m.Eval(
        "new Promise((resolve) => { setTimeout(resolve, 30000); const churn = () => { const a = []; "
        "for (let i = 0; i < 200000; i++) a.push({i}); setTimeout(churn, 20); }; churn(); })");
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().Message(), "求值超时(25s)");
    EXPECT_EQ(m.Eval("2 * 3").value_or(""), R"({"ok":true,"value":6})") << "the view stays usable";
  });
}

// A page replaced under an evaluation: WebKit may never complete it (one that ran in the old page
// while the new one loaded), so the caller hears at once that it was cut off, and the view goes on.
TEST(BrowserView, EvaluationsCutOffByANewPage) {
  Pages pages;
  Shell shell(Page("", "await report('ready', true);"));
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    browser::Manager m(Recorder(), &shell.app(), kHook);
    ASSERT_TRUE(m.Navigate(pages.Url("/blank")));
    EXPECT_TRUE(testing::WaitFor([&] { return m.Eval("location.pathname").value_or("") == R"({"ok":true,"value":"/blank"})"; }, 60s));
    // The page leaves while its answer is still pending.
    auto pending = m.Eval("(setTimeout(() => location.assign('/page'), 50), new Promise(() => {}))");
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().Message(), platform::kEvalCutOff);
    EXPECT_TRUE(pending.error().Is(base::ErrorKind::kCanceled));
    // The desktop loads a page while the agent reads the old one: every read is answered, by one of
    // the two pages or as cut off, never by the time limit.
    for (int i = 0; i < 100; i++) {
      std::string path = i % 2 ? "/blank" : "/page";
      ASSERT_TRUE(m.Navigate(pages.Url(path)));
      for (bool there = false; !there;) {
        auto read = m.Eval("location.pathname");
        ASSERT_TRUE(read || read.error().Message() == platform::kEvalCutOff) << read.error().Message();
        there = read && *read == R"({"ok":true,"value":")" + path + R"("})";
      }
    }
  });
}

// Both views paint without composited layers, so the window's process loads no GL driver (GTK's
// display probe and WebKit's first view would each load one; Mesa's brings LLVM, about 55 MB),
// also once a panel page is shown; what it starts afterwards is not told to go without GL.
TEST(BrowserView, TheWindowProcessLoadsNoGlDriver) {
  Pages pages;
  Shell shell(Page("", "await report('ready', true);"));
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    browser::Manager m(Recorder(), &shell.app(), kHook);
    ASSERT_TRUE(m.Navigate(pages.Url("/page")));
    EXPECT_TRUE(testing::WaitFor([&] { return m.Eval("document.readyState").value_or("") == R"({"ok":true,"value":"complete"})"; }, 60s));

    std::set<std::string> drivers;
    for (const std::string& line : base::Split(base::ReadFile("/proc/self/maps").value_or(""), "\n")) {
      size_t slash = line.find('/');
      if (slash == std::string::npos) continue;
      std::string path = line.substr(slash);
      std::string name = path.substr(path.rfind('/') + 1);
      if (base::HasPrefix(name, "libGLX_") || base::HasPrefix(name, "libEGL_") || base::HasPrefix(name, "libLLVM") ||
          path.find("/dri/") != std::string::npos) {
        drivers.insert(path);
      }
    }
    EXPECT_TRUE(drivers.empty()) << base::Join(std::vector<std::string>(drivers.begin(), drivers.end()), ", ");

    // A child's environment: each setting absent or with the value that means the same.
    struct Setting {
      std::string name, neutral;
    };
    std::string env = tavlo::platform::gtk::Run({"env"});
    ASSERT_NE(env, "");
    for (const Setting& s : std::vector<Setting>{{"GDK_GL", ""}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", ""}}) {
      for (const std::string& line : base::Split(env, "\n")) {
        if (base::HasPrefix(line, s.name + "=")) {
          EXPECT_EQ(line, s.name + "=" + s.neutral);
        }
      }
    }
  });
}

// Once the main loop has ended (the desktop quitting), an evaluation or a snapshot is answered
// at once: the view would never complete it, and the tool server must still answer its caller.
TEST(BrowserView, AfterTheLoopEndedAnsweredAtOnce) {
  Shell shell(Page("", "await report('ready', true);"));
  std::unique_ptr<browser::Manager> m;
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    m = std::make_unique<browser::Manager>(Recorder(), &shell.app(), kHook);
    EXPECT_EQ(m->Eval("1 + 1").value_or(""), R"({"ok":true,"value":2})");
  });
  ASSERT_TRUE(m);
  std::thread([&] {
    auto eval = m->Eval("1");
    ASSERT_FALSE(eval);
    EXPECT_EQ(eval.error().Message(), browser::kLoopEnded);
    auto png = m->SnapshotPNG();
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().Message(), browser::kLoopEnded);
    m.reset();
  }).join();
}

TEST(BrowserView, WithoutAWindow) {
  logs.clear();
  browser::Manager m(Recorder(), nullptr, "");
  EXPECT_FALSE(m.Navigate("http://127.0.0.1:1/"));
  EXPECT_EQ(logs, std::vector<std::string>{std::string("WARN ") + browser::kNoMainWindow});
  EXPECT_EQ(m.Eval("1").error().Message(), browser::kUnsupportedPanel);
  EXPECT_EQ(m.SnapshotPNG().error().Message(), browser::kUnsupportedPanel);
  m.Show();
  m.SetRect(1, 2, 3, 4);
  m.Reload();
  m.Close();
}

TEST(BrowserView, EvalWaiters) {
  // A report with a cookie that is no decimal number, or that nobody waits for, changes nothing.
  browser::CompleteEvalWaiter("abc", "x");
  browser::CompleteEvalWaiter("", "x");
  browser::CompleteEvalWaiter(std::to_string(browser::NewEvalCookie()), "x");
  for (int i = 0; i < 100; ++i) EXPECT_GT(browser::NewEvalCookie(), 1u);
  EXPECT_LT(browser::NewEvalCookie(), uint64_t(1) << 63);
}

}  // namespace
}  // namespace tavlo::platform::gtk

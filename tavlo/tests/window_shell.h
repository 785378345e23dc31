// The window tests' fixture: a GTK application with a window over an in-process router, the page's
// reports, and screenshots of the virtual display (build/tavlo/window-shots).
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "base/event.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/text.h"
#include "tavlo/platform/gtk/gtk_app.h"
#include "tavlo/platform/gtk/main_window.h"
#include "tavlo/tests/support.h"

// Last: X11's macros (Status, None, Bool) would break the headers above.
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool
#undef Success

namespace tavlo::platform::gtk {

using namespace std::chrono_literals;
namespace http = base::http;

// What the page reports through its bound call Report(key, value).
class Reports {
 public:
  void Put(const std::string& key, base::Json value) {
    base::MutexLock lock(mu_);
    values_[key] = std::move(value);
    cv_.NotifyAll();
  }
  base::Json Wait(const std::string& key, std::chrono::milliseconds limit = 20s) {
    base::MutexLock lock(mu_);
    cv_.WaitFor(mu_, limit, [&]() VYX_REQUIRES(mu_) { return values_.count(key) > 0; });
    auto it = values_.find(key);
    return it == values_.end() ? base::Json("<no report " + key + ">") : it->second;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, base::Json> values_ VYX_GUARDED_BY(mu_);
};

// The page's helpers: bound calls with the run's key, reports, and the events it receives.
constexpr char kPrelude[] = R"JS(
const K = window.__tavloRuntimeKey;
const post = (m) => webkit.messageHandlers.tavlo.postMessage(m);
const call = (name, ...args) => post({key: K, call: "fix.Fix." + name, args});
const report = (k, v) => call("Report", k, v === undefined ? null : v);
const events = [];
window.__tavloRuntimeDispatch = (e) => {
  events.push([performance.now(), e.name, e.data]);
  if (e.name === "fix:tick") report("tick " + e.data.i, true);
  if (events.length === 20) report("events", events);
};
window.onerror = (m) => report("error", String(m));
)JS";

inline std::string Page(const std::string& body, const std::string& script) {
  return "<!doctype html><html><head><meta charset=utf-8></head><body style='background:#2a6;color:#fff'>" + body +
         "<script>" + kPrelude + "\n(async () => {" + script + "})().catch(e => report('error', String(e)));</script></body></html>";
}

inline http::Route Plain(std::string type, std::string body) {
  return {[type, body](const http::ServerRequest&, http::ServerResponse& res) {
            res.content_type = type;
            res.body = body;
          },
          0,
          {}};
}

// Runs a program to its end; its standard output, "" when it failed. The program gets a UTF-8
// locale whatever the caller's (none in a minimal environment: C): xdotool can neither type nor
// search window names beyond ASCII in the C locale.
inline std::string Run(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = base::Environ();
  std::erase_if(*o.env, [](const std::string& e) { return e.starts_with("LC_ALL="); });
  o.env->push_back("LC_ALL=C.UTF-8");
  o.stderr_mode = base::ProcessOptions::Output::kInherit;
  auto p = base::Process::Start(std::move(o));
  if (!p) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read((*p)->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return (*p)->Wait().Success() ? out : "";
}

// The children of a process, from every one of its threads.
inline std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    for (const std::string& id : base::Fields(base::ReadFile((task.path() / "children").string()).value_or(""))) {
      out.push_back(pid_t(std::atoi(id.c_str())));
    }
  }
  return out;
}

// The WebKit web processes started below pid (inside their sandbox's own processes).
inline std::vector<pid_t> WebProcesses(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t child : Children(pid)) {
    if (base::TrimSpace(base::ReadFile("/proc/" + std::to_string(child) + "/comm").value_or("")) == "WebKitWebProces") {
      out.push_back(child);
    }
    for (pid_t p : WebProcesses(child)) out.push_back(p);
  }
  return out;
}

// A window's place and size on the screen (its client area), from xdotool.
struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};
inline Geometry WindowGeometry(const std::string& wid) {
  Geometry g;
  for (const std::string& line : base::Split(Run({"xdotool", "getwindowgeometry", "--shell", wid}), "\n")) {
    auto value = [&](const char* key) { return std::atoi(line.c_str() + std::strlen(key)); };
    if (base::HasPrefix(line, "X=")) g.x = value("X=");
    if (base::HasPrefix(line, "Y=")) g.y = value("Y=");
    if (base::HasPrefix(line, "WIDTH=")) g.w = value("WIDTH=");
    if (base::HasPrefix(line, "HEIGHT=")) g.h = value("HEIGHT=");
  }
  return g;
}

// Brings the pointer to x, y of the window, then does there what xdotool's words in `then` say
// ({"mousedown", "1"}; none: the pointer rests there). xdotool's --sync waits for the pointer to
// move and, when it is there already, waits out all its tries (15 s on a quiet machine, 17-20 s on
// a busy one): the pointer comes from beside the point.
inline void PointerAt(const std::string& wid, int x, int y, const std::vector<std::string>& then = {}) {
  std::vector<std::string> argv = {"xdotool", "mousemove", "--window", wid, std::to_string(x + 1), std::to_string(y),
                                   "mousemove", "--window", wid, "--sync", std::to_string(x), std::to_string(y)};
  argv.insert(argv.end(), then.begin(), then.end());
  Run(std::move(argv));
}

// A click at x, y of the window; clicks 2 is a double click (80 ms apart).
inline void ClickAt(const std::string& wid, int x, int y, int clicks = 1) {
  PointerAt(wid, x, y, {"click", "--repeat", std::to_string(clicks), "--delay", "80", "1"});
}

// The panel views' website data: one folder for the whole test program (WebKit keeps the first).
inline const std::string& PanelDir() {
  static testing::TempDir* dir = new testing::TempDir;
  static std::string path = *dir / "browser";
  return path;
}

// An application with the fixture service Fix (Report, Echo, Slow, Fail), two services that record
// their shutdowns, and a window whose app:// router serves page at "/" and the fixture routes.
class Shell {
 public:
  explicit Shell(std::string page) : page_(std::move(page)) {
    AppOptions o;
    o.name = "Tavlo";
    o.binding_package = "fix";
    Service fix{"Fix", nullptr, nullptr, {}};
    fix.methods.push_back({"Report", [this](const base::Json& a) -> base::Result<base::OrderedJson> {
                             reports.Put(a.at(0).get<std::string>(), a.size() > 1 ? a[1] : base::Json());
                             return base::OrderedJson();
                           }});
    fix.methods.push_back({"Echo", [this](const base::Json& a) -> base::Result<base::OrderedJson> {
                             echoed_.Set();
                             return base::OrderedJson::parse(a.at(0).dump());
                           }});
    // Answers only once an Echo was answered, so it is "slow" only when the calls run side by
    // side (a minute is a safety net).
    fix.methods.push_back({"Slow", [this](const base::Json&) -> base::Result<base::OrderedJson> {
                             return base::OrderedJson(echoed_.WaitFor(60s) ? "slow" : "held back the echo");
                           }});
    fix.methods.push_back({"Fail", [](const base::Json&) -> base::Result<base::OrderedJson> {
                             return base::Errf("失败了 \"quoted\"");
                           }});
    o.services.push_back(fix);
    for (std::string name : {"First", "Second"}) {
      o.services.push_back({name, nullptr, [this, name] {
                              base::MutexLock lock(mu_);
                              shutdowns_.push_back(name);
                              return base::Ok();
                            },
                            {}});
    }
    auto app = GtkApp::New(std::move(o));
    EXPECT_TRUE(app) << (app ? "" : app.error().Message());
    app_ = std::move(*app);
    WindowOptions w;
    w.router = [this](const http::ServerRequest& head) { return Route(head); };
    w.data_dir = dir_ / "webview";
    w.panel_data_dir = PanelDir();
    w.test_devices = true;
    window_ = app_->OpenWindow(std::move(w));
  }

  // Runs the application on this (the main) thread with driver beside it; the driver's end quits.
  void Run(const std::function<void()>& driver) {
    std::thread t([&] {
      driver();
      app_->Quit();
    });
    base::Status run = app_->Run();
    t.join();
    EXPECT_TRUE(run);
  }

  // Runs fn on the main thread.
  void OnMain(const std::function<void()>& fn) { app_->InvokeSync(fn); }
  void Script(const std::string& js) {
    OnMain([&] { window_->RunScript(js); });
  }
  // The X window of "main" (0 once closed).
  unsigned long Xid() {
    unsigned long xid = 0;
    OnMain([&] {
      if (!window_->Closed()) xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window_->Gtk())));
    });
    return xid;
  }
  std::string WindowState() { return tavlo::platform::gtk::Run({"xprop", "-id", std::to_string(Xid()), "_NET_WM_STATE"}); }
  std::vector<std::string> Shutdowns() {
    base::MutexLock lock(mu_);
    return shutdowns_;
  }

  Reports reports;
  std::atomic<int> uploads{0};
  std::atomic<int> holds_ended{0};
  GtkApp& app() { return *app_; }
  MainWindow& window() { return *window_; }

 private:
  http::Route Route(const http::ServerRequest& head) {
    if (head.path == "/") return Plain("text/html; charset=utf-8", page_);
    if (head.path == "/hello") return Plain("text/plain", "hello");
    if (head.path == "/upload") {
      return {[this](const http::ServerRequest& req, http::ServerResponse& res) {
                ++uploads;
                uint64_t sum = 0;
                for (unsigned char c : req.body) sum += c;
                res.SetJson(base::WriteJson(base::Json{{"size", req.body.size()}, {"sum", sum}, {"method", req.method}}));
              },
              size_t(4) << 20,
              {}};
    }
    if (head.path == "/stream") {
      // Each event is sent once the page has read the one before: it arrives as written.
      return {[this](const http::ServerRequest&, http::ServerResponse& res) {
                res.event_stream = [this](http::EventStream& s) {
                  for (int i = 0; i < 5 && s.Send(std::to_string(i)); ++i) (void)reports.Wait("read " + std::to_string(i));
                };
              },
              0,
              {}};
    }
    if (head.path == "/hold") {
      return {[this](const http::ServerRequest&, http::ServerResponse& res) {
                res.event_stream = [this](http::EventStream& s) {
                  (void)s.Send("first");
                  s.Ctx().Wait();  // until the page lets go
                  ++holds_ended;
                };
              },
              0,
              {}};
    }
    return {};
  }

  std::string page_;
  base::Event echoed_;
  testing::TempDir dir_;
  std::unique_ptr<GtkApp> app_;
  MainWindow* window_ = nullptr;
  base::Mutex mu_;
  std::vector<std::string> shutdowns_ VYX_GUARDED_BY(mu_);
};

inline std::string ShotDir() {
  std::string dir = (std::filesystem::path(VYX_BUILD_DIR) / "tavlo" / "window-shots").string();
  std::filesystem::create_directories(dir);
  return dir;
}

// A screenshot of the whole virtual display.
inline std::string Shot(const std::string& name) {
  std::string path = (std::filesystem::path(ShotDir()) / (name + ".png")).string();
  Run({"import", "-window", "root", path});
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  return path;
}

}  // namespace tavlo::platform::gtk

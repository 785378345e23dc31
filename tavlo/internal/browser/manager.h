// The desktop's one native browser view: the browser panel laid over the right dock of the main
// window. The page places, shows, hides, colours, navigates and reloads it (through the
// BrowserManager service); the agent's browser tools evaluate script expressions in it and take
// PNG snapshots, whose completions come back from the main thread and are paired with their
// callers by eval cookies through the waiter table. Call Manager from any thread but the main
// one: every operation holds the lock across its synchronous main-thread work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "tavlo/platform/application.h"

namespace tavlo::browser {

// The error of every operation that finds no view to work with.
inline constexpr char kUnsupportedPanel[] = "当前平台不支持面板浏览器控制";
inline constexpr char kNoMainWindow[] = "[browser] 主窗口未就绪,导航被丢弃";
inline constexpr char kViewFailed[] = "[browser] 原生 webview 创建失败,面板回退 iframe";
// Eval and SnapshotPNG once the main loop has ended (the desktop is quitting): answered at once,
// since the view would never complete them.
inline constexpr char kLoopEnded[] = "桌面正在退出,面板浏览器不可用";

// A plain-line logger: level ("WARN", "ERROR") and message.
using Logger = std::function<void(std::string_view level, std::string_view message)>;

struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
};
// "#rgb", "#rrggbb", "rgb(r, g, b)" and "rgba(r, g, b, a)" (lower-cased and trimmed first; the
// separators are a comma and at least one space, as browsers write computed colours); nullopt for
// any other text.
std::optional<Rgba> ParseColour(std::string_view text);

// The expression wrapped into an awaited async function whose value is the evaluation envelope:
// {"ok":true,"value":…} (undefined as null), or {"ok":false,"error":"执行异常: …"} /
// {"ok":false,"error":"结果无法序列化: …"}.
std::string WrapEval(std::string_view expression);

class Manager {
 public:
  // The hook is the document-start script of every view (the console hook of the page scripts).
  Manager(Logger log, platform::Application* app, std::string hook);
  ~Manager();

  // Loads url (none when empty) into the view, made when missing; false (logged) without a main
  // window or a view. Lays the view out and unhides it when it is wanted and a rectangle is known.
  bool Navigate(const std::string& url);
  void Show();
  void Hide();
  void SetRect(int x, int y, int w, int h);
  void SetBackground(const std::string& colour);
  void Reload();
  // Releases the view; a later Navigate or Show makes a new one.
  void Close();

  // The evaluation envelope of expression (a view is made, hidden, when missing). Waits at most
  // 25 s ("求值超时(25s)"); a syntax error is WebKit's own text; kLoopEnded at once after the
  // main loop ended; platform::kEvalCutOff, of kind kCanceled, when a new page replaced the one it
  // was evaluated in before its result came.
  base::Result<std::string> Eval(const std::string& expression);
  // PNG of the view's visible region; kUnsupportedPanel before any view exists.
  base::Result<std::string> SnapshotPNG();

 private:
  struct View;
  bool FindWindow() VYX_REQUIRES(mu_);
  bool EnsureView() VYX_REQUIRES(mu_);
  void Place() VYX_REQUIRES(mu_);
  void OnMain(const std::function<void()>& fn);

  const Logger log_;
  platform::Application* const app_;
  const std::string hook_;

  base::Mutex mu_;
  platform::Window* main_win_ VYX_GUARDED_BY(mu_) = nullptr;
  std::shared_ptr<View> v_ VYX_GUARDED_BY(mu_);
  int x_ VYX_GUARDED_BY(mu_) = 0, y_ VYX_GUARDED_BY(mu_) = 0, w_ VYX_GUARDED_BY(mu_) = 0, h_ VYX_GUARDED_BY(mu_) = 0;
  bool has_rect_ VYX_GUARDED_BY(mu_) = false;
  std::string bg_ VYX_GUARDED_BY(mu_);
};

// Where a page reports completions over HTTP (the tool server's base URL and report key). The
// views of this platform complete natively and never read it.
void SetReportChannel(std::string base_url, std::string key);
std::pair<std::string, std::string> ReportChannel();

// Delivers text as the successful completion of the evaluation with this cookie (decimal); a
// cookie that does not parse, or whose caller gave up, is ignored.
void CompleteEvalWaiter(std::string_view cookie, std::string text);

// For tests: a fresh eval cookie (never 0 or 1).
uint64_t NewEvalCookie();

}  // namespace tavlo::browser

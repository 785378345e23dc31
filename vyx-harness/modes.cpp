#include "vyx-harness/modes.h"

#include <unistd.h>

#include "base/text.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/app/interrupt.h"
#include "vyx-harness/cli.h"
#include "vyx-harness/tools/sandbox.h"

namespace vyx::cli {
namespace {

std::unique_ptr<app::App> BootApp() {
  app::Options options;
  options.default_skill = "vyx-usage";
  auto made = app::App::New(std::move(options));
  if (!made) Fatal(made.error());
  return std::move(*made);
}

// Puts the newest saved session of the workspace in place. The full screen replays the history
// itself, so only line mode confirms; only the full screen says that there was nothing.
void TryResume(app::App& a, bool full_screen) {
  auto latest = a.LatestSession();
  if (latest && !latest->messages.empty()) {
    a.Restore(latest->messages, latest->system, latest->cache_key);
    if (!full_screen) app::Out("已恢复上一次会话的上下文\n");
    return;
  }
  // A session file that exists but cannot be read is worth knowing about: the conversation would
  // otherwise silently start empty.
  if (!latest) app::ErrOut("读取上一次会话失败: " + app::Neutralize(latest.error().Message()) + "\n");
  if (full_screen) app::Out("没有可恢复的历史会话\n");
}

// A workspace policy promises limits that shell commands only keep under a sandbox; say so once
// when this machine has none.
void WarnIfUnconfined(app::App& a) {
  std::string policy = a.harness().Policy();
  if (policy.empty() || policy == "off") return;
  if (std::string notice = tools::SandboxNotice(); !notice.empty()) app::ErrOut(notice + "\n");
}

// Grants that came with the repository count only once this machine's user approved them; the user
// learns which ones were set aside.
void ShowIgnoredGrants(app::App& a) {
  std::string notice = a.harness().Fs()->IgnoredGrantsNotice();
  if (!notice.empty()) app::ErrOut(app::Neutralize(notice) + "\n");
}

// A booted App for one console mode. The modes end the same way: the interrupt watch first, then
// the background work, and only then the artifacts folder that background work may still be
// writing into.
class ConsoleSession {
 public:
  ConsoleSession() : app_(BootApp()) {
    WarnIfUnconfined(*app_);
    ShowIgnoredGrants(*app_);
  }
  ~ConsoleSession() {
    if (watch_) watch_->Stop();
    app_->StopBackground();
    app_->Close();
  }
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  app::App& App() { return *app_; }
  // Until this is called, an interrupt ends the process in the ordinary way.
  app::InterruptWatch& StartWatch() {
    watch_ = app::InterruptWatch::Start();
    return *watch_;
  }

 private:
  std::unique_ptr<app::App> app_;
  std::unique_ptr<app::InterruptWatch> watch_;
};

void RunConsole(bool resume, bool plan) {
  ConsoleSession session;
  app::App& a = session.App();
  if (resume) TryResume(a, false);
  if (plan) a.Root()->SetPlanMode(true);
  app::InterruptWatch& watch = session.StartWatch();
  a.PlainREPL(watch.Context(), &watch);
}

}  // namespace

std::string Version() { return app::Version(); }

void RunChat(bool resume, bool plan) {
  // The full-screen interface is not part of this build: a terminal gets the line mode.
  app::ErrOut("全屏界面尚未包含在此版本中，改用行模式。\n");
  RunConsole(resume, plan);
}

void RunPlain(bool resume) { RunConsole(resume, false); }

void RunTaskCmd(const std::vector<std::string>& words) {
  std::string task = base::TrimSpace(base::Join(words, " "));
  ConsoleSession session;
  app::App& a = session.App();
  base::Context ctx = session.StartWatch().Context();
  if (base::HasPrefix(task, "!")) {
    auto out = a.RunBang(ctx, base::TrimSpace(task.substr(1)));
    if (!out) Fatal(out.error());
    // The command's bytes go unchanged into a pipe or file; a terminal gets them neutralised.
    if (!out->empty()) app::Out((::isatty(1) == 1 ? app::Neutralize(*out) : *out) + "\n");
    return;
  }
  auto status = a.RunTask(ctx, task);
  if (!status) Fatal(status.error());
}

}  // namespace vyx::cli

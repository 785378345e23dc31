#include "vyx-harness/modes.h"

#include <signal.h>
#include <unistd.h>

#include "base/http_client.h"
#include "base/text.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/app/interrupt.h"
#include "vyx-harness/cli.h"
#include "vyx-harness/plugin/manager.h"
#include "vyx-harness/tools/bash.h"
#include "vyx-harness/tui/chat.h"
#include "vyx-harness/tui/loop.h"
#include "vyx-harness/term/tty.h"

namespace vyx::cli {

std::unique_ptr<app::App> BootApp(const base::Context& start) {
  app::Options options;
  options.default_skill = "vyx-usage";
  options.start = start;
  auto made = app::App::New(std::move(options));
  if (!made) Fatal(made.error());
  return std::move(*made);
}

namespace {

// Puts the session written last of the workspace in place; it goes on in its own file. The full
// screen replays the history itself, so only line mode confirms; only the full screen says that
// there was nothing, on its own screen (chat given), where the words are not painted over; what
// the user must know of the resumed session it shows below the replayed history. A session that
// cannot be read (nor which one was written last) is the error: nothing is started then.
base::Status TryResume(app::App& a, tui::Chat* chat) {
  auto latest = a.LatestSession();
  if (!latest) return base::Err(base::Wrap(latest.error(), "读取上一次会话失败"));
  if (latest->messages.empty()) {
    if (chat != nullptr) chat->notes.push_back(tui::LineBlock(tui::BlockKind::kInfo, "没有可恢复的历史会话"));
    return base::Ok();
  }
  bool own = a.Restore(*latest);
  if (chat == nullptr) app::Out("已恢复上一次会话的上下文\n");
  if (!own) {
    std::string text = "上一次会话正由另一个 vyxh 写入，本次在新的会话文件中继续";
    if (chat != nullptr) chat->notes.push_back(tui::LineBlock(tui::BlockKind::kInfo, text));
    else app::ErrOut(text + "\n");
  }
  return base::Ok();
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

// The signals that end a console session in order, as "/exit" does: termination, the terminal
// going away, and the reader of its output going away (delivered by the console, SIGPIPE itself
// being ignored).
const std::vector<int> kEndSignals = {SIGTERM, SIGHUP, SIGPIPE};

// The session's signal watch, which the console also tells when the reader of the output is gone.
std::unique_ptr<app::InterruptWatch> StartWatch() {
  auto watch = app::InterruptWatch::Start({SIGINT, SIGTERM, SIGHUP});
  app::OnOutputGone([w = watch.get()] { w->Deliver(SIGPIPE); });
  return watch;
}

// A booted App for one console mode. The modes end the same way, also on a fatal error and on a
// termination signal: the signal watch first, then the background work, then the artifacts
// folder that background work may still be writing into, the session store's hold of its file,
// then the plugins.
class ConsoleSession {
 public:
  // The watch runs from before the boot: a signal while the plugins start cuts their start short,
  // and the session then ends in order, with no plugin process left behind.
  // The full screen shows the session's notices on its own screen; the other modes print them.
  explicit ConsoleSession(bool full_screen = false)
      : watch_(StartWatch()), app_(BootApp(watch_->Context())) {
    if (int sig = watch_->First(); sig != 0) {
      End();
      cli::Exit(128 + sig);
    }
    if (full_screen) return;
    WarnIfUnconfined(*app_);
    ShowIgnoredGrants(*app_);
  }
  ~ConsoleSession() { End(); }
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  app::App& App() { return *app_; }
  app::InterruptWatch& Watch() { return *watch_; }
  // Cancelled by a termination signal (SIGINT only stops the current work).
  base::Context Ending() { return watch_->ContextOf(kEndSignals); }

  // Ends in order and exits with `status`, or with 128 + N after termination signal N.
  [[noreturn]] void Exit(int status) {
    int sig = EndSignal();
    End();
    cli::Exit(sig != 0 ? 128 + sig : status);
  }
  // Ends in order, then the fatal exit; after a termination signal the error is only its echo,
  // so the signal's status is given instead.
  [[noreturn]] void Fail(const base::Error& err) {
    if (EndSignal() != 0) Exit(1);
    End();
    Fatal(err);
  }

 private:
  int EndSignal() const { return watch_->FirstOf(kEndSignals); }

  void End() {
    if (ended_) return;
    ended_ = true;
    app::OnOutputGone(nullptr);
    watch_->Stop();
    app_->StopBackground();
    app_->Close();
    // An older vyxh (which takes no lock) wrote over the session file since its last save: the
    // session's history goes to a file of its own, or its last turn would be lost.
    if (app_->harness().Store()->ChangedSince()) (void)app_->AutoSave();
    // The process ends without destructors: the session file's spare and lock go now.
    app_->harness().Store()->ResetCurrent();
    if (const auto& plugins = app_->harness().Plugins()) plugins->Close();
  }

  std::unique_ptr<app::InterruptWatch> watch_;
  std::unique_ptr<app::App> app_;
  bool ended_ = false;
};

}  // namespace

std::string Version() { return app::Version(); }

void RunChat(bool resume, bool plan) {
  ConsoleSession session(true);
  app::App& a = session.App();
  // Ctrl+C is a key on the full screen; a signal from outside (interrupt or termination) ends it as
  // a quit does. The chat lives until the process ends, after the harness has stopped.
  std::unique_ptr<tui::Chat> chat = tui::NewChat(&a);
  if (resume) {
    if (auto resumed = TryResume(a, chat.get()); !resumed) session.Fail(resumed.error());
  }
  if (plan) a.Root()->SetPlanMode(true);
  if (auto ran = tui::Run(*chat, session.Watch().Context()); !ran) session.Fail(ran.error());
  app::Out("再见！\n");
  session.Exit(0);
}

void RunPlain(bool resume) {
  ConsoleSession session;
  app::App& a = session.App();
  if (resume) {
    if (auto resumed = TryResume(a, nullptr); !resumed) session.Fail(resumed.error());
  }
  if (auto ended = a.PlainREPL(session.Ending(), &session.Watch()); !ended) session.Fail(ended.error());
  session.Exit(0);
}

void RunTaskCmd(const std::vector<std::string>& words) {
  std::string task = base::TrimSpace(base::Join(words, " "));
  // Nothing to do is a mistake of the command line, not a question for the model.
  if (task.empty()) {
    app::ErrOut("用法: vyxh <任务描述>\n");
    Exit(2);
  }
  // A task's first request comes after the harness is built: libcurl loads beside that meanwhile.
  if (!base::HasPrefix(task, "!")) base::http::WarmUp();
  ConsoleSession session;
  app::App& a = session.App();
  base::Context ctx = session.Watch().Context();
  if (base::HasPrefix(task, "!")) {
    int code = 0;
    auto out = a.RunBang(ctx, base::TrimSpace(task.substr(1)), &code);
    if (!out) session.Fail(out.error());
    // The command's bytes go unchanged into a pipe or file; a terminal gets them neutralised.
    if (!out->empty()) app::Out((term::IsTTY(1) ? app::Neutralize(*out) : *out) + "\n");
    // The mode ends with the command's own status; one outside 0..255 (a command that could not
    // start) is a plain failure.
    session.Exit(code >= 0 && code <= 255 ? code : 1);
  }
  auto status = a.RunTask(ctx, task);
  if (!status) session.Fail(status.error());
  session.Exit(0);
}

}  // namespace vyx::cli

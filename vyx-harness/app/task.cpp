// The single-task mode and the pieces it shares with the line mode.
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/app/printer.h"
#include "vyx-harness/app/task_host.h"
#include "vyx-harness/term/clip.h"
#include "vyx-harness/term/tty.h"

namespace vyx::app {

namespace {

constexpr std::string_view kFollowUp =
    "Collect the settled background results above and give the user your final consolidated answer "
    "now.";

// The follow-up message: the settled results themselves, then the request. The notices were taken
// out of the agent's queue, so the model sees them only here.
std::string FollowUpText(const std::vector<std::string>& notices) {
  std::string text = "Background results that settled after your answer:\n";
  for (const std::string& notice : notices) {
    text += "\n[system notice] ";
    text += notice;
    text += '\n';
  }
  text += '\n';
  text += kFollowUp;
  return text;
}

}  // namespace

base::Status App::SaveCheckpoint(bool report) {
  if (Root()->History().size() < 2) return base::Ok();
  auto saved = SaveSession();
  if (saved) return base::Ok();
  base::Error failed = base::Wrap(saved.error(), "保存会话失败");
  if (report) ErrOut(failed.Message() + "\n");
  return base::Err(std::move(failed));
}

base::Status App::CollectBackground(const base::Context& ctx, std::chrono::milliseconds wait,
                                    const std::function<void(const std::string&)>& line,
                                    const std::function<void()>& after) {
  std::vector<std::string> notices = Root()->RunAndWaitBackground(ctx, wait);
  VYX_RETURN_IF_ERROR(ctx.Check());
  if (notices.empty()) return base::Ok();
  for (const std::string& notice : notices) {
    if (line) line(term::FirstLine(notice, 0));
  }
  if (after) after();
  auto answer = Root()->RunAutoGoal(ctx, FollowUpText(notices));
  if (!answer) return base::Err(answer.error());
  return base::Ok();
}

base::Status App::RunTask(const base::Context& ctx, const std::string& task) {
  if (opts_.verbose_events) {
    base::LogLine(
        "警告: RunTask 挂载自带 stdout 渲染，app.Options.VerboseEvents 回调将被覆盖；需要自定义回调请直接用 "
        "Root().Run / RunAutoGoal 驱动");
  }
  // A file or the null device gets plain lines, not live line rewriting.
  auto ui = std::make_shared<StdoutUI>(term::IsTTY(1), Out, ErrOut);
  StdoutUI::Attach(ui, *Root());
  ui->SetOnDone([this] { (void)SaveCheckpoint(); });  // reported; the last save decides the outcome
  if (!opts_.host) {
    bool auto_approve = harness_->Settings() && harness_->Settings()->auto_approve;
    // The interrupt context also ends a prompt that waits for an answer.
    harness_->SetHost(NewTaskHost(auto_approve, ctx));
  }

  auto answer = Root()->RunAutoGoal(ctx, task);
  if (!answer) {
    (void)SaveCheckpoint();  // reported; the turn's error is the outcome
    return base::Err(answer.error());
  }
  auto collected = CollectBackground(
      ctx, std::chrono::seconds(10), [&](const std::string& line) { ui->PrintEvent("notice", line); },
      [&] {
        if (!ui->BodyOpen()) Out("\n");
      });
  if (!collected) {
    (void)SaveCheckpoint();  // reported; the collection's error is the outcome
    return collected;
  }
  // Background work is stopped before its artifacts folder goes away.
  harness_->Close();
  // A task whose work could not be kept did not succeed, however well it went.
  return SaveCheckpoint(false);
}

}  // namespace vyx::app

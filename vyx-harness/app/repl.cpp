// The line mode and the "/model" command of the front ends.
#include <time.h>


#include <fmt/format.h>

#include "base/sse.h"
#include "base/text.h"
#include "vyx-harness/agent/goal.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/app/interrupt.h"
#include "vyx-harness/app/printer.h"
#include "vyx-harness/app/slash.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/store/store.h"
#include "vyx-harness/term/clip.h"

namespace vyx::app {

namespace {

// Formats a session's time in the local zone as month-day hour:minute; a session without a time
// gets a fixed word for "earlier".
std::string SessionTime(const store::SessionInfo& info) {
  if (!info.when) return "更早";
  time_t t = std::chrono::system_clock::to_time_t(*info.when);
  struct tm local {};
  localtime_r(&t, &local);
  // tm_mon counts from zero, so March is 2 and prints as "03".
  return fmt::format("{:02d}-{:02d} {:02d}:{:02d}", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min);
}

bool IsCanceled(const base::Context& ctx) { return ctx.IsDone(); }

}  // namespace

// Runs one input as a goal, then gathers background results and saves. The caller receives two
// outcomes: the returned status tells how the work went, and *saved tells whether it could be
// kept. When the goal fails or is interrupted, *saved is left as it was.
base::Status App::RunInput(const base::Context& ctx, const std::string& text,
                           const base::Context& interrupt, base::Status* saved) {
  auto answer = Root()->RunAutoGoal(ctx, text);
  if (!answer) {
    // An interrupt is the user's choice, so it is not passed on as an error.
    if (IsCanceled(interrupt)) return base::Ok();
    return base::Err(answer.error());
  }
  auto collected = CollectBackground(
      ctx, std::chrono::seconds(3),
      [](const std::string& line) { Out(fmt::format("[info] {}\n", Neutralize(line))); }, nullptr);
  // As the single-task mode does: a turn that could not be saved is said, not dropped.
  *saved = SaveCheckpoint();
  // The save above runs even if collecting failed; its outcome does not replace this status.
  return collected;
}

// Reads a line, runs it as a command or as a message to the agent, and repeats until an exit
// command, the end of input or the end of the session. watch may be null: inputs then run under
// ctx itself, and waiting for a line uses the background context, which does not end.
base::Status App::PlainREPL(const base::Context& ctx, InterruptWatch* watch) {
  auto ui = std::make_shared<StdoutUI>(false, Out, ErrOut);
  StdoutUI::Attach(ui, *Root());
  Out(fmt::format("vyx-harness {} - 输入消息开始对话，/help 查看命令\n", Version()));
  // The outcome of the session's last save; one that failed is tried again at the end, and the
  // mode fails when the session's work cannot be kept.
  base::Status saved = base::Ok();
  // Saves again only if the last save failed. saved starts as Ok, so leaving before any message
  // does no extra save here.
  auto finish = [&]() -> base::Status {
    if (!saved) saved = SaveCheckpoint(false);
    return saved;
  };

  LineReader& in = Stdin();
  for (;;) {
    if (watch && ctx.IsDone()) {
      // Ended from outside (a termination signal): what the interrupted turn did is kept.
      saved = SaveCheckpoint();
      Out("\n再见！\n");
      return saved;
    }
    Out("\n> ");
    // Reading the next line is not interrupted: an interrupt only stops work. The end of the
    // session does end it.
    auto read = in.ReadLine(watch ? ctx : base::Context::Background());
    // The reader has already dropped the long line, so the loop can simply prompt again. The shift
    // turns the byte limit back into MiB: (4 << 20) >> 20 is 4.
    if (!read && read.error().Is(base::ErrorKind::kInvalidArgument)) {
      ErrOut(fmt::format("输入行过长（超过 {} MiB），已忽略\n", kMaxInputLine >> 20));
      continue;
    }
    if (!read) {
      // The session ended while waiting for input. Going back to the top takes the branch that
      // saves unconditionally, whereas finish would save only after an earlier failure.
      if (watch && ctx.IsDone()) continue;
      Out("\n再见！\n");
      return finish();
    }
    std::string line = base::TrimSpace(*read);
    // Blank input only brings up the prompt again and does not reach the agent.
    if (line.empty()) continue;
    // Each input gets its own context, so one interrupt does not end every later turn.
    base::Context input = watch ? watch->Fresh() : ctx;

    if (line == "/new" || line == "/clear") {
      NewSession();
      Out("已保存当前会话并开启新会话\n");
    } else if (line == "/help") {
      Out(SlashHelp());
    } else if (line == "/plan") {
      bool on = !Root()->InPlanMode();
      Root()->SetPlanMode(on);
      Out(fmt::format("计划模式: {}\n", on));
    } else if (line == "/exit" || line == "/quit") {
      Out("再见！\n");
      return finish();
    } else if (line == "/goal") {
      std::string goal = harness_->Goals()->Marshal();
      // The goal text is neutralised before printing; an empty one is replaced by a notice.
      Out(goal.empty() ? std::string("（当前无 goal）\n") : Neutralize(goal) + "\n");
    } else if (line == "/compact") {
      // Its own time limit, inside the input's context so that an interrupt ends it too.
      auto [cctx, cancel] = base::WithTimeout(input, std::chrono::seconds(120));
      auto summary = Root()->Compact(cctx);
      // Called as soon as the work is over, so the timeout's context does not linger for the rest
      // of its 120 seconds.
      cancel();
      if (!summary) {
        Out(fmt::format("压缩失败: {}\n", Neutralize(summary.error().Message())));
      } else {
        Out(fmt::format("已压缩会话: {}\n", Neutralize(term::FirstLine(*summary, 0))));
      }
    } else if (line.starts_with("/model")) {
      // 6 is the length of "/model": "/model a/b" leaves "a/b" after trimming, and a bare "/model"
      // leaves an empty argument, which asks for the list.
      auto result = ModelCmd(base::TrimSpace(std::string_view(line).substr(6)));
      if (!result) {
        ErrOut(fmt::format("错误: {}\n", Neutralize(result.error().Message())));
      } else {
        Out(*result + "\n");
      }
    } else if (line.starts_with("/resume")) {
      std::string rest = base::TrimSpace(std::string_view(line).substr(7));
      if (!rest.empty()) {
        // 0 means the argument is not a usable number. The list below counts from 1, so 0 cannot
        // be one of its entries.
        int n = ParseSessionIndex(rest);
        if (n == 0) {
          ErrOut("用法: /resume N\n");
          continue;
        }
        auto resumed = ResumeByIndex(n);
        if (!resumed) {
          ErrOut(fmt::format("错误: {}\n", Neutralize(resumed.error().Message())));
        } else {
          Out(fmt::format("已恢复会话: {}\n", Neutralize(resumed->title)));
          if (resumed->own_file) ErrOut(std::string(kOwnFileNotice) + "\n");
        }
      } else {
        std::string listing;
        int i = 0;
        for (const store::SessionInfo& info : harness_->Store()->ListSessions(20)) {
          // ++i numbers the first session 1, right-aligned to two columns so that 9 and 10 line
          // up.
          listing += fmt::format("{:2d}. {} · {}\n", ++i, SessionTime(info), Neutralize(info.title));
        }
        listing += "恢复: /resume N\n";
        Out(listing);
      }
    } else if (line.starts_with("!")) {
      std::string command = base::TrimSpace(std::string_view(line).substr(1));
      if (command.empty()) {
        ErrOut("用法: !<命令>\n");
        continue;
      }
      int code = 0;
      // A command that ran but ended with a non-zero status is not an error here: its output is
      // printed first, then the code. The error branch is for a command that gave no result.
      auto output = RunBang(input, command, &code);
      if (!output) {
        ErrOut(fmt::format("错误: {}\n", Neutralize(output.error().Message())));
      } else {
        if (!output->empty()) Out(Neutralize(*output) + "\n");
        if (code != 0) Out(fmt::format("[exit code: {}]\n", code));
      }
    } else {
      // input serves both as the context of the work and as the sign of an interrupt. saved is
      // updated in place for finish to check later.
      auto status = RunInput(input, line, input, &saved);
      if (!status) {
        // A failure after the input's context has ended is shown as an interruption instead of an
        // error.
        if (IsCanceled(input)) {
          Out("(已中断)\n");
        } else {
          ErrOut(fmt::format("错误: {}\n", Neutralize(status.error().Message())));
        }
      }
    }
  }
}

// Reads the current configuration and passes it to the overload below. A failed read is returned
// as it is for a listing, but gets a prefix when a switch was asked for.
base::Result<std::string> App::ModelCmd(const std::string& argument) {
  auto view = ReadModelView();
  // A switch words a failed read as SwitchModel does.
  if (!view) return base::Err(argument.empty() ? view.error() : base::Wrap(view.error(), "读取配置"));
  return ModelCmd(*view, argument);
}

// With an argument, switches the model and names the result; without one, builds the list of
// configured models. A failed switch returns before the success text is made.
base::Result<std::string> App::ModelCmd(const ModelView& view, const std::string& argument) {
  if (!argument.empty()) {
    config::ProviderModel ref = config::SplitDefault(argument);
    VYX_RETURN_IF_ERROR(SwitchModel(view, ref.provider, ref.model));
    // The model name is read back from the agent after the switch, so the message shows what is in
    // effect, not just what was typed.
    return fmt::format("{}{}/{}", kModelSwitched, ref.provider, Root()->Model());
  }
  const config::Settings& settings = view.settings;
  if (settings.providers.empty()) return std::string("（尚未配置任何提供商）\n添加: vyxh model");
  std::string text;
  std::string current = Root()->Model();
  if (!current.empty()) text += fmt::format("当前模型: {}\n", current);
  for (const config::ModelEntry& entry : settings.ListModels()) {
    // The default entry starts with "* " and the others with two spaces, which keeps the names in
    // one column.
    text += fmt::format("{}{}/{}\n", entry.is_default ? "* " : "  ", entry.provider, entry.model);
  }
  // A listing error is added below the entries and does not replace them, so the models that are
  // known can still be chosen.
  if (!view.list_err.empty()) text += fmt::format("{}{}\n", kModelListFailed, view.list_err);
  text += "切换: /model <提供商/模型>";
  return text;
}

// Gives the same models as plain "provider/model" strings for a caller that shows its own chooser.
ModelChoices ListModelChoices(const ModelView& view) {
  ModelChoices out;
  config::ActiveModel active = view.settings.Active();
  // Both halves are required; with one missing, current stays unset instead of holding a partial
  // name such as "provider/".
  if (!active.name.empty() && !active.model.empty()) out.current = active.name + "/" + active.model;
  for (const config::ModelEntry& entry : view.settings.ListModels()) {
    out.choices.push_back(entry.provider + "/" + entry.model);
  }
  return out;
}

}  // namespace vyx::app

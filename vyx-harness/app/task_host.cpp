/*
 * Turns approval requests and questions into console prompts and maps the typed line back to a
 * decision. An approval first checks whether it can ask at all, then takes the process-wide prompt
 * lock, checks that neither context has ended, prints and reads one line. Text from the agent is
 * neutralized before it is printed, while decisions carry the raw values. Anything but an explicit
 * yes is a refusal, so a failed read can never approve.
 */
#include "vyx-harness/app/task_host.h"

#include <unistd.h>


#include <fmt/format.h>

#include "base/mutex.h"
#include "base/sse.h"
#include "base/text.h"
#include "vyx-harness/term/tty.h"

namespace vyx::app {

namespace {

// One prompt and its answer at a time, whichever host or task asks.
base::Mutex& PromptMu() {
  // Never freed, so a thread still prompting while the process exits does not meet a destroyed
  // mutex.
  static base::Mutex* mu = new base::Mutex;
  return *mu;
}

// Works on the text alone, without touching the file system: "/w/sub/a.txt" gives "/w/sub",
// "/a.txt" gives "/", and "a.txt" gives ".".
std::string ParentDir(std::string_view target) {
  size_t slash = target.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(target.substr(0, slash));
}

// Decides both whether the directory choice is offered and whether it is accepted, so the prompt
// and the parsing of its answer agree.
bool IsWriteTool(std::string_view tool) { return tool == "write" || tool == "edit"; }

}  // namespace

TaskHost::TaskHost(bool auto_approve, bool tty_out, base::Context interrupt, Console console)
    : auto_approve_(auto_approve),
      tty_out_(tty_out),
      interrupt_(std::move(interrupt)),
      console_(std::move(console)) {}

std::shared_ptr<TaskHost> NewTaskHost(bool auto_approve, base::Context interrupt) {
  return std::make_shared<TaskHost>(auto_approve, term::IsTTY(1), std::move(interrupt));
}

// Asked anew on each call, unlike tty_out_, which is fixed when the host is made.
bool TaskHost::InIsTTY() const {
  if (console_.in_is_tty) return console_.in_is_tty();
  return term::IsTTY(0);
}

bool TaskHost::CanAsk() const { return !auto_approve_ && tty_out_ && InIsTTY(); }

void TaskHost::Print(std::string_view text) const {
  if (console_.out) {
    console_.out(text);
  } else {
    Out(text);
  }
}

bool TaskHost::Ended(const base::Context& ctx) const { return ctx.IsDone() || interrupt_.IsDone(); }

base::Result<std::string> TaskHost::Read(const base::Context& ctx) const {
  // The read must end with either of two contexts: read_ctx is derived from the interrupt context,
  // and the end of the call's context is forwarded to the same cancel.
  auto [read_ctx, cancel] = base::WithCancel(interrupt_);
  auto registration = ctx.OnDone(cancel);
  LineReader& in = console_.in ? *console_.in : Stdin();
  auto line = in.ReadLine(read_ctx);
  cancel();
  // Closed input is left out here, so an ordinary end of input prints no extra line feed.
  if (!line && !line.error().Is(base::ErrorKind::kClosed)) {
    Print("\n");  // the prompt was cut short: the next output starts on a line of its own
  }
  return line;
}

tools::EscalationDecision TaskHost::ApproveEscalation(const base::Context& ctx, std::string_view tool,
                                                      std::string_view target, std::string_view mode,
                                                      std::string_view reason) {
  // An automatic approval grants no directory: the second field stays empty.
  if (!CanAsk()) return {auto_approve_, ""};
  base::MutexLock lock(PromptMu());
  // Checked only once the lock is held, because another prompt may have kept this call waiting for
  // a long time.
  if (Ended(ctx)) return {false, ""};
  std::string choice = "\n批准? [y]仅此一次  [N]拒绝: ";
  if (IsWriteTool(tool)) {
    choice = fmt::format("\n批准? [y]仅此一次  [d]批准并授权目录 {}  [N]拒绝: ",
                         Neutralize(ParentDir(target)));
  }
  Print(fmt::format("\n⚠ 沙箱升级请求 [{} → {}]\n资源: {}\n理由: {}{}", Neutralize(tool),
                    Neutralize(mode), Neutralize(target), Neutralize(reason), choice));
  auto line = Read(ctx);
  if (!line) return {false, ""};
  std::string answer = base::ToLowerAscii(base::TrimSpace(*line));
  if (answer == "y" || answer == "yes") return {true, ""};
  // For a tool that is not a write tool, "d" falls through to the refusal below. The grant is the
  // directory itself, not its neutralized form, which is for display.
  if ((answer == "d" || answer == "dir") && IsWriteTool(tool)) return {true, ParentDir(target)};
  return {false, ""};
}

tools::ApproveDecision TaskHost::ApproveTool(const base::Context& ctx, std::string_view tool,
                                             std::string_view arguments) {
  if (!CanAsk()) return {auto_approve_, ""};
  base::MutexLock lock(PromptMu());
  if (Ended(ctx)) return {false, ""};
  Print(fmt::format("\n⚠ 工具调用审批 [{}]\n参数: {}\n批准? [y/N]（其他输入作为反馈拒绝并回给模型）> ",
                    Neutralize(tool), Neutralize(arguments)));
  auto line = Read(ctx);
  if (!line) return {false, ""};
  std::string answer = base::TrimSpace(*line);
  std::string lower = base::ToLowerAscii(answer);
  if (lower == "y" || lower == "yes") return {true, ""};
  // The text goes back with its case intact, since only the comparison uses the lowered copy. An
  // empty line refuses with empty feedback, and "n" is itself passed on as feedback.
  return {false, answer};
}

tools::ApproveDecision TaskHost::ApprovePlan(const base::Context& ctx, std::string_view plan) {
  // Stands in for the feedback when the user gave none: an empty line, "2", an ended input or an
  // ended context.
  static constexpr std::string_view kNoFeedback = "（用户未批准且无反馈）";
  if (!CanAsk()) return {auto_approve_, ""};
  base::MutexLock lock(PromptMu());
  if (Ended(ctx)) return {false, std::string(kNoFeedback)};
  Print(fmt::format(
      "\n【计划审批】\n{}\n  1. 批准，按计划执行 — 退出计划模式并开始执行\n  2. 继续计划 — 不批准，重新提交\n"
      "序号，或其他输入作为反馈拒绝 > ",
      Neutralize(plan)));
  auto line = Read(ctx);
  if (!line) return {false, std::string(kNoFeedback)};
  std::string answer = base::TrimSpace(*line);
  std::string lower = base::ToLowerAscii(answer);
  if (answer == "1" || lower == "y" || lower == "yes") return {true, ""};
  if (answer.empty() || answer == "2") return {false, std::string(kNoFeedback)};
  return {false, answer};
}

base::Result<tools::Answers> TaskHost::AskUser(const base::Context& ctx,
                                               const std::vector<tools::Question>& questions) {
  // Only the input matters here. Automatic approval cannot make up an answer, so unlike the
  // approvals this neither consults the flag nor requires a terminal on output.
  if (!InIsTTY()) return base::Errf("stdin is not interactive");
  // Held for the whole list, so the questions of one call are not mixed with prompts from other
  // tasks.
  base::MutexLock lock(PromptMu());
  if (Ended(ctx)) return base::Errf("user input ended");
  tools::Answers answers;
  for (const tools::Question& q : questions) {
    std::string text = "\n";
    if (!q.header.empty()) text += fmt::format("【{}】\n", Neutralize(q.header));
    text += Neutralize(q.question) + "\n";
    if (!q.options.empty()) {
      for (size_t i = 0; i < q.options.size(); ++i) {
        const tools::Option& o = q.options[i];
        text += fmt::format("  {}. {}{}\n", i + 1, Neutralize(o.label),
                            o.description.empty() ? "" : " — " + Neutralize(o.description));
      }
      text += q.multi_select ? "多选（逗号分隔序号，可附自定义文字）> " : "序号或自定义文字 > ";
    } else {
      text += "> ";
    }
    Print(text);
    auto line = Read(ctx);
    // One failed read fails the whole call, and the answers gathered so far are dropped.
    if (!line) return base::Errf("user input ended");
    if (q.options.empty()) {
      answers[q.id] = base::TrimSpace(*line);
    } else {
      answers[q.id] = OptionAnswer(q, *line);
    }
  }
  return answers;
}

// Events are ignored: this host prints only prompts.
void TaskHost::NotifyEvent(std::string_view, std::string_view) {}

base::Json OptionAnswer(const tools::Question& question, std::string_view line) {
  const auto& options = question.options;
  std::string first = options.empty() ? "" : options.front().label;
  if (!question.multi_select) {
    std::string trimmed = base::TrimSpace(line);
    std::string picked = tools::OptionByIndex(options, trimmed);
    // A valid number wins over free text. With three options "2" gives the second label, while "7"
    // matches none and is returned as typed.
    if (!picked.empty()) return picked;
    if (!trimmed.empty()) return trimmed;
    return first;
  }
  std::vector<std::string> parts = tools::SplitOptionParts(line);
  // A line without parts takes the first label, as for a single choice, but still as a list.
  if (parts.empty()) return base::Json::array({first});
  std::vector<std::string> out;
  bool any_picked = false;
  for (const std::string& part : parts) {
    std::string picked = tools::OptionByIndex(options, part);
    if (!picked.empty()) {
      any_picked = true;
      out.push_back(picked);
    } else {
      std::string trimmed = base::TrimSpace(part);
      if (!trimmed.empty()) out.push_back(trimmed);
    }
  }
  // When no part is a valid number the line is taken as prose and kept whole, so "first, then
  // second" stays one entry instead of being split at its comma. With at least one pick, the other
  // parts are kept as separate texts.
  if (!any_picked) return base::Json::array({base::TrimSpace(line)});
  return base::Json(out);
}

}  // namespace vyx::app

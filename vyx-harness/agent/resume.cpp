// Resumption of a paused turn: the caller's answers become the waiting calls' tool messages.
#include <map>

#include "base/text.h"
#include "vyx-harness/agent/agent.h"

namespace vyx::agent {
namespace {

constexpr std::string_view kDismissedClientTool =
    "[client tool] the caller dismissed this call without executing it; proceed without it or offer "
    "an alternative";
constexpr std::string_view kDismissedQuestion =
    "error: the user could not answer: dismissed by the caller; proceed with reasonable assumptions "
    "and state them";

}  // namespace

// A running turn counts as not paused, whatever PausedCalls would list at that moment.
bool Agent::HasPausedCalls() const {
  if (IsRunning()) return false;
  return !PausedCalls().empty();
}

// Works in two passes: first every waiting call is matched to an input, then each call is finished
// in the order it waits. A missing answer is therefore reported before any result is written.
// Inputs whose id matches no waiting call are ignored.
base::Status Agent::ApplyResume(const base::Context& ctx, const std::vector<ResumeInput>& inputs) {
  std::vector<llm::ToolCall> waiting = PausedCalls();
  if (waiting.empty()) {
    return base::Err(base::Error::WithCause(
        ResumeInputError().Message() + ": no paused tool calls to resume", ResumeInputError()));
  }
  std::map<std::string, const ResumeInput*> by_id;
  // The map points into inputs, which outlives it. When two inputs share an id, the later one
  // wins.
  for (const auto& input : inputs) by_id[input.call_id] = &input;
  // With one waiting call and one input there is no doubt what is answered, so the id may be left
  // out.
  if (inputs.size() == 1 && inputs[0].call_id.empty() && waiting.size() == 1) {
    by_id[waiting[0].id] = &inputs[0];
  }
  std::vector<std::string> missing;
  for (const auto& call : waiting) {
    if (!by_id.contains(call.id)) missing.push_back(call.Name());
  }
  if (!missing.empty()) {
    return base::Err(base::Error::WithCause(ResumeInputError().Message() +
                                                ": missing results for paused calls: " +
                                                base::Join(missing, ", "),
                                            ResumeInputError()));
  }

  // The check above guarantees an entry for each id, so at() cannot fail here.
  for (const auto& call : waiting) {
    const ResumeInput& input = *by_id.at(call.id);
    const std::string kind = PauseKindOf(call.Name());
    if (kind == "function") {
      std::string text = input.dismiss ? std::string(kDismissedClientTool) : input.output;
      FinishCall(call, CallOutcome{call.id, tools::TextResult(std::move(text)), "done", true});
    } else if (kind == "question") {
      if (input.dismiss) {
        tools::Result r{std::string(kDismissedQuestion), {}, std::string(kDismissedQuestion)};
        FinishCall(call, CallOutcome{call.id, r, "error", false});
        continue;
      }
      std::string text = "null";
      if (input.answers) {
        auto marshalled = tools::MarshalAnswers(*input.answers);
        if (!marshalled) return base::Err(base::Wrap(marshalled.error(), "marshal answers"));
        text = std::move(*marshalled);
      }
      // What remains is a tool approval. approved is false by default, so an input that says
      // nothing denies the call, and dismiss overrides an approval.
      FinishCall(call, CallOutcome{call.id, tools::TextResult(std::move(text)), "done", false});
    } else if (!input.approved || input.dismiss) {
      // The caller's approval does not lift plan mode: a call that planning blocks is still
      // denied.
      FinishCall(call, CallOutcome{call.id, tools::TextResult(DeniedResultText(input.feedback)),
                                   "denied", true});
    } else if (InPlan() && PlanBlocked(call.Name())) {
      std::string text = "[plan mode] " + call.Name() +
                         " is blocked while planning; the plan must be approved via exit_plan_mode "
                         "before executing changes";
      FinishCall(call, CallOutcome{call.id, tools::TextResult(std::move(text)), "denied", true});
    } else {
      // Only now does an approved tool run, under the context of the resuming caller.
      ExecToolCall(ctx, call.id, call);
    }
  }
  return base::Ok();
}

}  // namespace vyx::agent

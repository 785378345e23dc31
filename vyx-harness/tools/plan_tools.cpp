/*
 * Implements three tools that put a decision about the session to the user through the current
 * Host and turn the answer into text for the model. Each handler decodes and checks its arguments
 * first, so bad input never reaches the user. The policy handler asks the question and applies the
 * choice itself, while the two plan-mode handlers delegate to interfaces that PlanControl
 * implements over one shared flag. State changes only after a positive answer: an exact label
 * match for policy and for entering plan mode, or an approved decision for leaving it. Without a
 * host, nothing changes.
 */
#include "vyx-harness/tools/plan_tools.h"

#include "base/text.h"

namespace vyx::tools {
namespace {

// Shared by set_policy and enter_plan_mode, which both refuse a reason that is blank after
// trimming.
struct ReasonArgs {
  std::string reason;
};

base::Status FromJson(const base::Json& json, ReasonArgs* out) { return ReadField(json, "reason", &out->reason); }

struct PlanArgs {
  std::string plan;
};

base::Status FromJson(const base::Json& json, PlanArgs* out) { return ReadField(json, "plan", &out->plan); }

// The label is both what the user sees and what the answer is compared with, while policy is the
// text handed to the setter. The views point at string literals or constants, so they stay valid
// for the whole run.
struct Preset {
  std::string_view policy;
  std::string_view label;
  std::string_view description;
};

// A row added here becomes an option and is matched without further code, provided its label
// differs from the others and from kKeepPolicyLabel, which is tested first.
constexpr Preset kPresets[] = {
    {"write-workspace", kWriteWorkspaceLabel, "文件工具与 bash 沙箱限制在工作区内（写前须先 read；读边界沿用当前）"},
    {"off", kOffLabel, "本会话内解除沙箱与读写限制"},
};

}  // namespace

// An unbound flag function counts as not being in plan mode.
bool PlanControl::InPlanMode() { return in_plan_mode_ && in_plan_mode_(); }

ApproveDecision PlanControl::SubmitPlan(const base::Context& ctx, std::string_view plan) {
  // The host is fetched anew for each request, and the local shared_ptr keeps it alive while the
  // call waits for the user.
  std::shared_ptr<Host> host = host_ ? host_() : nullptr;
  if (!host) return ApproveDecision{};
  ApproveDecision decision = host->ApprovePlan(ctx, plan);
  // The flag is cleared only after approval, so a refused plan leaves the agent in plan mode. With
  // no setter bound the approval is still returned, but no flag changes.
  if (decision.approved && set_plan_mode_) set_plan_mode_(false);
  return decision;
}

ApproveDecision PlanControl::RequestEnterPlanMode(const base::Context& ctx, std::string_view reason) {
  std::shared_ptr<Host> host = host_ ? host_() : nullptr;
  if (!host) return ApproveDecision{false, "no host available for approval"};
  Question q;
  q.id = "enter_plan_mode";
  q.header = "计划模式";
  q.question = "模型请求进入计划模式，先只读调研再呈交实施计划供你审批。理由：\n" + std::string(reason);
  q.options = {Option{std::string(kEnterPlanLabel), "切换到计划模式：改动类工具被硬拦截，直到计划批准"},
               Option{std::string(kDirectLabel), "不进入计划模式，按当前方式继续执行"}};
  auto answers = host->AskUser(ctx, {q});
  // A failed question becomes a refusal with the error in its feedback, because this return type
  // has no error channel.
  if (!answers) return ApproveDecision{false, "no interactive user available (" + answers.error().Message() + ")"};
  std::string answer = base::TrimSpace(AnswerText(*answers, q.id));
  // No answer is treated like the direct label: both give a refusal with empty feedback, which the
  // handler later words as "no reason given".
  if (answer.empty() || answer == kDirectLabel) return ApproveDecision{};
  if (answer == kEnterPlanLabel) {
    if (set_plan_mode_) set_plan_mode_(true);
    return ApproveDecision{true, ""};
  }
  // Free text counts as a refusal and is passed on, so a user can type an objection instead of
  // choosing a label.
  return ApproveDecision{false, answer};
}

Handler SetPolicyHandler(HostGetter host_getter, PolicySetter set_policy) {
  return [host_getter = std::move(host_getter), set_policy = std::move(set_policy)](
             const base::Context& ctx, std::string_view arguments) -> base::Result<Result> {
    ReasonArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    if (base::TrimSpace(args.reason).empty()) {
      return base::Errf("reason is required: one sentence for the user explaining why this session needs a policy change");
    }
    std::shared_ptr<Host> host = host_getter ? host_getter() : nullptr;
    // The setter is checked before asking, so the user is never offered a choice that could not be
    // applied.
    if (!host || !set_policy) {
      return base::Errf("no interactive user is available in this session; the policy cannot be changed");
    }
    Question q;
    q.id = "set_policy";
    q.header = "策略变更";
    q.question =
        "模型请求变更本会话的 policy 规则，请选择要采用的规则（仅本会话生效，重启后恢复原配置）。\n模型理由：" + args.reason;
    // The option that changes nothing comes first, followed by the presets in table order.
    q.options.push_back(Option{std::string(kKeepPolicyLabel), "维持当前 policy 不变（默认）"});
    for (const Preset& p : kPresets) q.options.push_back(Option{std::string(p.label), std::string(p.description)});
    auto answers = host->AskUser(ctx, {q});
    // Unlike a refusal, a failure to get an answer is returned as an error.
    if (!answers) return base::Errf("the user could not answer: {}", answers.error().Message());
    std::string answer = base::TrimSpace(AnswerText(*answers, q.id));
    // An empty answer keeps the policy, so silence can never loosen it.
    if (answer.empty() || answer == kKeepPolicyLabel) {
      return TextResult(
          "The user kept the current policy — the request was declined. Continue working under the existing "
          "policy; do not try other ways around it.");
    }
    for (const Preset& p : kPresets) {
      // Only the full label matches. Typing just "off" differs from "完全访问（off）", so it falls
      // through the loop and is returned as feedback with the policy untouched.
      if (answer == p.label) {
        set_policy(std::string(p.policy));
        return TextResult(fmt::format(
            "The user selected `{}` for this session (effective immediately, this session only).", p.policy));
      }
    }
    return TextResult("The user did not pick a policy — the request was declined. User feedback: " + answer);
  };
}

Handler EnterPlanModeHandler(std::shared_ptr<PlanController> controller, std::shared_ptr<PlanModeEnterer> enterer) {
  return [controller = std::move(controller), enterer = std::move(enterer)](
             const base::Context& ctx, std::string_view arguments) -> base::Result<Result> {
    ReasonArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    if (base::TrimSpace(args.reason).empty()) {
      return base::Errf("reason is required: one or two sentences on why this task warrants a plan first");
    }
    // Checked before asking, so a repeated call does not bother the user again. Without a
    // controller the check is skipped and the question is asked.
    if (controller && controller->InPlanMode()) {
      return TextResult(
          "Already in plan mode. Investigate with read-only tools and present your plan with exit_plan_mode.");
    }
    ApproveDecision decision = enterer ? enterer->RequestEnterPlanMode(ctx, args.reason)
                                       : ApproveDecision{false, "no host available for approval"};
    if (decision.approved) {
      return TextResult(
          "The user approved entering plan mode. From now on investigate freely but change nothing — mutating "
          "tools (write/edit/bash/ralph/workflow) are rejected outright. Present your implementation plan with "
          "exit_plan_mode and wait for approval before executing it.");
    }
    // Trimming only decides whether there is feedback; the text itself is passed on as received.
    std::string feedback = base::TrimSpace(decision.feedback).empty() ? "no reason given" : decision.feedback;
    return TextResult("The user declined plan mode. Feedback: " + feedback + "\n\nContinue executing the task directly.");
  };
}

Handler ExitPlanModeHandler(std::shared_ptr<PlanController> controller, HostGetter host_getter) {
  return [controller = std::move(controller), host_getter = std::move(host_getter)](
             const base::Context& ctx, std::string_view arguments) -> base::Result<Result> {
    PlanArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    // The trimmed copy serves only the checks below; the user is shown args.plan unchanged.
    std::string trimmed = base::TrimSpace(args.plan);
    if (trimmed.empty()) {
      return base::Errf("plan is required (the COMPLETE plan as markdown, starting with a # heading)");
    }
    // The empty check above guarantees that index 0 exists. Leading blank lines are accepted
    // because the trimmed text is tested.
    if (trimmed[0] != '#') return base::Errf("the plan must be markdown starting with a # heading that names it");
    if (!controller || !controller->InPlanMode()) {
      return base::Errf("not in plan mode; exit_plan_mode is only usable in plan mode");
    }
    // SubmitPlan would answer a missing host with an empty refusal, which the model would read as
    // the user's decision, so this case is reported as an error first.
    if (!host_getter || !host_getter()) return base::Errf("no host available to review the plan");
    // On approval PlanControl has already cleared the flag when this returns, so the text below
    // can say that plan mode is over.
    ApproveDecision decision = controller->SubmitPlan(ctx, args.plan);
    if (decision.approved) {
      return TextResult("The user approved the plan. You are now out of plan mode — carry out the plan from your next step.");
    }
    std::string feedback = base::TrimSpace(decision.feedback).empty()
                               ? "The user kept planning without written feedback. Ask what to adjust or revise the plan."
                               : decision.feedback;
    return TextResult("The plan was NOT approved. The user's feedback:\n\n" + feedback +
                      "\n\nRevise the plan and present it again with exit_plan_mode.");
  };
}

base::Status RegisterSetPolicy(Registry& registry, HostGetter host, PolicySetter set_policy) {
  return registry.Register("set_policy", SetPolicyHandler(std::move(host), std::move(set_policy)));
}

base::Status RegisterEnterPlanMode(Registry& registry, std::shared_ptr<PlanController> controller,
                                   std::shared_ptr<PlanModeEnterer> enterer) {
  return registry.Register("enter_plan_mode", EnterPlanModeHandler(std::move(controller), std::move(enterer)));
}

base::Status RegisterExitPlanMode(Registry& registry, std::shared_ptr<PlanController> controller, HostGetter host) {
  return registry.Register("exit_plan_mode", ExitPlanModeHandler(std::move(controller), std::move(host)));
}

}  // namespace vyx::tools

// The tools through which the model reaches the user about the session itself: set_policy (asks to
// change the session's file policy), enter_plan_mode (asks to switch into plan mode) and
// exit_plan_mode (presents a plan for approval). They need the agent only through the small
// interfaces and function objects below, which the harness binds to an agent; a refusal by the
// user is a normal result text, never an error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "vyx-harness/tools/host.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::tools {

// Returns the agent's host as it is at the moment of the call (may be null).
using HostGetter = std::function<std::shared_ptr<Host>()>;
// Replaces the session's policy with a policy text ("write-workspace", "off"), in memory only.
using PolicySetter = std::function<void(const std::string& policy)>;

// The plan mode of one agent, as exit_plan_mode (and enter_plan_mode) see it.
class PlanController {
 public:
  virtual ~PlanController() = default;
  // The agent's own plan-mode flag.
  virtual bool InPlanMode() = 0;
  // Asks the host to approve the plan; on approval the agent leaves plan mode.
  virtual ApproveDecision SubmitPlan(const base::Context& ctx, std::string_view plan) = 0;
};

// The request to enter plan mode, as enter_plan_mode makes it.
class PlanModeEnterer {
 public:
  virtual ~PlanModeEnterer() = default;
  // Asks the user; on approval the agent enters plan mode.
  virtual ApproveDecision RequestEnterPlanMode(const base::Context& ctx, std::string_view reason) = 0;
};

// Both interfaces over function objects bound to one agent: in_plan_mode reads its flag,
// set_plan_mode changes it (and emits the "plan" event), host reads its current host. The harness
// makes one per agent; it holds no reference that keeps the agent alive unless the functions do.
class PlanControl : public PlanController, public PlanModeEnterer {
 public:
  PlanControl(std::function<bool()> in_plan_mode, std::function<void(bool)> set_plan_mode, HostGetter host)
      : in_plan_mode_(std::move(in_plan_mode)), set_plan_mode_(std::move(set_plan_mode)), host_(std::move(host)) {}

  bool InPlanMode() override;
  // Without a host: not approved, no feedback. Otherwise ApprovePlan; approval ends plan mode.
  ApproveDecision SubmitPlan(const base::Context& ctx, std::string_view plan) override;
  // Asks the "enter_plan_mode" question; "进入计划模式" enters plan mode, "直接执行" or no answer
  // declines, any other text declines with that text as feedback.
  ApproveDecision RequestEnterPlanMode(const base::Context& ctx, std::string_view reason) override;

 private:
  std::function<bool()> in_plan_mode_;
  std::function<void(bool)> set_plan_mode_;
  HostGetter host_;
};

// The labels the plan-mode question offers.
inline constexpr std::string_view kEnterPlanLabel = "进入计划模式";
inline constexpr std::string_view kDirectLabel = "直接执行";
// The labels set_policy offers.
inline constexpr std::string_view kKeepPolicyLabel = "保持当前 policy";
inline constexpr std::string_view kWriteWorkspaceLabel = "工作区访问（write-workspace）";
inline constexpr std::string_view kOffLabel = "完全访问（off）";

Handler SetPolicyHandler(HostGetter host, PolicySetter set_policy);
Handler EnterPlanModeHandler(std::shared_ptr<PlanController> controller, std::shared_ptr<PlanModeEnterer> enterer);
Handler ExitPlanModeHandler(std::shared_ptr<PlanController> controller, HostGetter host);

// Root agent only.
base::Status RegisterSetPolicy(Registry& registry, HostGetter host, PolicySetter set_policy);
// Root agent only; controller and enterer are usually one PlanControl.
base::Status RegisterEnterPlanMode(Registry& registry, std::shared_ptr<PlanController> controller,
                                   std::shared_ptr<PlanModeEnterer> enterer);
// Every agent (a sub-agent's own plan flag is never set, so it always refuses there).
base::Status RegisterExitPlanMode(Registry& registry, std::shared_ptr<PlanController> controller, HostGetter host);

}  // namespace vyx::tools

/*
 * Passes every approval, question and event unchanged to answers_, the NoopHost built with the
 * conversation's automatic approval, and hands its result straight back. The rule for granting or
 * refusing thus lives in one place, and a change made there reaches every conversation.
 */
#include "vyx-harness/server/deferred_host.h"

namespace vyx::server {

tools::EscalationDecision DeferredHost::ApproveEscalation(const base::Context& ctx, std::string_view tool,
                                                          std::string_view target, std::string_view mode,
                                                          std::string_view reason) {
  return answers_.ApproveEscalation(ctx, tool, target, mode, reason);
}

tools::ApproveDecision DeferredHost::ApprovePlan(const base::Context& ctx, std::string_view plan) {
  return answers_.ApprovePlan(ctx, plan);
}

tools::ApproveDecision DeferredHost::ApproveTool(const base::Context& ctx, std::string_view tool,
                                                 std::string_view arguments) {
  return answers_.ApproveTool(ctx, tool, arguments);
}

// A fallback: DeferInteractions has questions pause the turn, so a caller that asks here
// regardless gets an error.
base::Result<tools::Answers> DeferredHost::AskUser(const base::Context& ctx,
                                                   const std::vector<tools::Question>& questions) {
  return answers_.AskUser(ctx, questions);
}

void DeferredHost::NotifyEvent(std::string_view kind, std::string_view text) { answers_.NotifyEvent(kind, text); }

}  // namespace vyx::server

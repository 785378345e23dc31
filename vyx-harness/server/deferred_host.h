// The tool host of every conversation's harness. Nobody sits at a terminal behind the server:
// approvals are answered at once from the conversation's automatic approval, exactly as the
// harness's default host would, and questions of the ask_user_question tool are never asked but
// deferred, so that the turn pauses and its caller answers them in a later request. The host keeps
// no state that changes; any task may call it, several at once.
#pragma once

#include <string_view>
#include <vector>

#include "vyx-harness/tools/host.h"

namespace vyx::server {

class DeferredHost : public tools::DeferredHost {
 public:
  explicit DeferredHost(bool auto_approve) : answers_(auto_approve) {}

  bool AutoApprove() const { return answers_.auto_approve(); }

  // The NoopHost's answers: approved exactly with automatic approval (no folder granted), else
  // the fixed refusals; AskUser always fails with the no-user text.
  tools::EscalationDecision ApproveEscalation(const base::Context& ctx, std::string_view tool,
                                              std::string_view target, std::string_view mode,
                                              std::string_view reason) override;
  tools::ApproveDecision ApprovePlan(const base::Context& ctx, std::string_view plan) override;
  tools::ApproveDecision ApproveTool(const base::Context& ctx, std::string_view tool,
                                     std::string_view arguments) override;
  base::Result<tools::Answers> AskUser(const base::Context& ctx,
                                       const std::vector<tools::Question>& questions) override;
  // Events reach the HTTP caller through the turn's callbacks, not the host.
  void NotifyEvent(std::string_view kind, std::string_view text) override;
  // True without automatic approval: a sandbox denial is nobody's refusal.
  bool RefusesUnasked() const override { return answers_.RefusesUnasked(); }
  // Always: questions pause the turn for the caller.
  bool DeferInteractions() override { return true; }

 private:
  tools::NoopHost answers_;
};

}  // namespace vyx::server

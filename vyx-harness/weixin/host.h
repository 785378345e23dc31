// The tool host of one WeChat sender's agent: approvals and questions go to the sender as chat
// messages, and the sender's next message with text is the answer. Approvals are questions with
// the options "批准" and "拒绝"; any other reply refuses and reaches the agent as feedback.
//
// Questions of one sender are asked one at a time (a second waits until the first has ended), so
// no answer is lost to a replaced registration. A message without text (an image, a file) is no
// answer: it goes on to the sender's next turn once the question has ended. A question ends with its answer, its 15 minutes,
// the caller's context or the daemon's. "/new" as the answer stops the sender's harness at once;
// the turn closes it after it has returned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "vyx-harness/tools/host.h"
#include "vyx-harness/weixin/client.h"

namespace vyx::weixin {

class UserMux;
class AgentPool;
struct Piece;

// The question as sent: "❓ " and the question, the numbered options, and the closing line.
std::string FormatQuestion(const std::string& question, const std::vector<tools::Option>& options, bool multi);
// The label that text names (by number, by label without regard to case, or, when by_contains,
// by a label that contains it or is contained in it); "" when none.
std::string MatchOption(const std::vector<tools::Option>& options, std::string_view text, bool by_contains = true);
// The answer of a reply: the text without options; for multiple choice the matched labels of its
// parts (or a list of the whole reply); for single choice the matched label or the reply.
base::Json MatchAnswer(const std::string& reply, const std::vector<tools::Option>& options, bool multi);

class WeixinHost : public tools::NoopHost {
 public:
  // bot, mux and pool outlive the host (the daemon owns them all). daemon: the daemon's context.
  WeixinHost(std::shared_ptr<Client> bot, UserMux* mux, AgentPool* pool, std::string from_id, base::Context daemon);
  ~WeixinHost() override;

  void SetTurnToken(std::string token);
  // The messages that answered questions since the last call: they are settled with the reply of
  // the turn that asked (a kill before it gets them delivered again), never on their own.
  std::vector<Piece> TakeAnswers();
  // What the running turn does with each steering text a step of it takes (empty between turns);
  // the agent's steering callback calls SteerTaken.
  void SetOnSteerTaken(std::function<void(const std::string&)> f);
  void SteerTaken(const std::string& text);

  tools::EscalationDecision ApproveEscalation(const base::Context& ctx, std::string_view tool,
                                              std::string_view target, std::string_view mode,
                                              std::string_view reason) override;
  tools::ApproveDecision ApprovePlan(const base::Context& ctx, std::string_view plan) override;
  tools::ApproveDecision ApproveTool(const base::Context& ctx, std::string_view tool,
                                     std::string_view arguments) override;
  base::Result<tools::Answers> AskUser(const base::Context& ctx, const std::vector<tools::Question>& questions) override;
  // The sender is asked.
  bool RefusesUnasked() const override { return false; }

 private:
  // One question and its answer (a text, or a list of texts for multiple choice). An approval is
  // matched only by number or by its exact label.
  base::Result<base::Json> AskOne(const base::Context& ctx, const std::string& question,
                                  const std::vector<tools::Option>& options, bool multi, bool approval);
  tools::ApproveDecision Confirm(const base::Context& ctx, const std::string& title, std::string_view detail);

  const std::shared_ptr<Client> bot_;
  UserMux* const mux_;
  AgentPool* const pool_;
  const std::string from_id_;
  const base::Context daemon_;
  // Holds one token while a question of this sender is out.
  base::Chan<int> asking_{1};
  mutable base::Mutex mu_;
  std::string token_ VYX_GUARDED_BY(mu_);
  std::vector<Piece> answers_ VYX_GUARDED_BY(mu_);
  std::function<void(const std::string&)> on_steer_taken_ VYX_GUARDED_BY(mu_);
};

}  // namespace vyx::weixin

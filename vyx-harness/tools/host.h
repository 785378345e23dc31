// The tool host: how the agent and its tools reach a person. Every front end supplies its own Host
// (console, full-screen dialogs, the responses server, chat channels); NoopHost serves sessions and
// sub-agents that have nobody to ask. Hosts are called from any task, several at once: an
// implementation that shows dialogs serialises them itself, and NotifyEvent must return quickly.
// Refusals travel in the decision records, never as errors; only AskUser has an error result.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vyx::tools {

// One answer option of a question. JSON: "label", "description" (left out when empty).
struct Option {
  std::string label;
  std::string description;

  bool operator==(const Option&) const = default;
};

// A question to the user; also the JSON form of a question in ask_user_question arguments:
// "id", "question", "header" (left out when empty), "options" (left out when empty),
// "multi_select" (left out when false).
struct Question {
  std::string id;
  std::string question;
  std::string header;
  std::vector<Option> options;
  bool multi_select = false;

  bool operator==(const Question&) const = default;
};

base::OrderedJson ToJson(const Option& option);
base::OrderedJson ToJson(const Question& question);
// Reads the keys above, ignoring others; null reads as empty. Fails on a value of the wrong type.
base::Status FromJson(const base::Json& json, Option* out);
base::Status FromJson(const base::Json& json, Question* out);

// Answers by question id: a text (an option's exact label or free text) or, for a multiple-choice
// question, a list of texts. Values of other kinds may arrive from outside callers; readers treat
// them as no answer.
using Answers = std::map<std::string, base::Json>;

// A tool approval or a plan approval. Feedback may be empty.
struct ApproveDecision {
  bool approved = false;
  std::string feedback;
};

// An approval of access beyond the current policy for one call. grant_dir, when approved and not
// empty, is a folder the file policy grants for the rest of the session (the shell ignores it).
struct EscalationDecision {
  bool approved = false;
  std::string grant_dir;
};

class Host {
 public:
  virtual ~Host() = default;

  // One call needs wider access. tool is "bash", "write" or "edit"; target the command or path;
  // mode the wider mode ("danger-full-access" or "write-workspace"); reason the model's
  // justification or a short description of the operation. ctx may never be cancelled.
  virtual EscalationDecision ApproveEscalation(const base::Context& ctx, std::string_view tool,
                                               std::string_view target, std::string_view mode,
                                               std::string_view reason) = 0;
  // The model presents a plan (markdown) in plan mode. Approved ends plan mode.
  virtual ApproveDecision ApprovePlan(const base::Context& ctx, std::string_view plan) = 0;
  // Approve-each mode: may this call run? arguments is the call's JSON argument text.
  virtual ApproveDecision ApproveTool(const base::Context& ctx, std::string_view tool,
                                      std::string_view arguments) = 0;
  // Asks the questions; the answers hold an entry per question id. An error means no answer can
  // be had; callers quote its message to the model.
  virtual base::Result<Answers> AskUser(const base::Context& ctx,
                                        const std::vector<Question>& questions) = 0;
  // Every agent event (kind, text), after the agent's own callback. Concurrent calls; be quick.
  virtual void NotifyEvent(std::string_view kind, std::string_view text) = 0;
  // True when ApproveEscalation refuses at once, without anybody being asked (no person to ask and
  // no automatic approval). The shell then does not report a refusal as the user's decision.
  virtual bool RefusesUnasked() const { return false; }
};

// A host that cannot answer synchronously: when DeferInteractions() is true, questions of
// ask_user_question and approve-each tool approvals pause the turn for the harness's caller.
// Escalations, plans and the questions of set_policy and enter_plan_mode are still asked directly.
class DeferredHost : public Host {
 public:
  virtual bool DeferInteractions() = 0;
};

// True when host is a DeferredHost that defers now. The agent asks before every tool call.
bool Defers(Host* host);

using EventFunc = std::function<void(std::string_view kind, std::string_view text)>;

// Answers without a user: approves everything when auto_approve is set, refuses otherwise with
// fixed feedback for the model; never grants a folder; never answers questions. NotifyEvent
// forwards to on_event when it is set. Safe for concurrent use (its fields are fixed at birth).
class NoopHost : public Host {
 public:
  explicit NoopHost(bool auto_approve = false, EventFunc on_event = nullptr)
      : auto_approve_(auto_approve), on_event_(std::move(on_event)) {}

  static constexpr std::string_view kPlanRefusal =
      "plan approval is unavailable without an interactive user; continue planning or finish with a "
      "summary";
  static constexpr std::string_view kToolRefusal =
      "no interactive user is available in this session to approve tool calls; do what can be done "
      "without this call, and state in your final answer what needs approval";
  static constexpr std::string_view kNoUser =
      "no interactive user is available in this session; proceed without asking, state assumptions "
      "in the final answer";

  bool auto_approve() const { return auto_approve_; }

  EscalationDecision ApproveEscalation(const base::Context& ctx, std::string_view tool,
                                       std::string_view target, std::string_view mode,
                                       std::string_view reason) override;
  ApproveDecision ApprovePlan(const base::Context& ctx, std::string_view plan) override;
  ApproveDecision ApproveTool(const base::Context& ctx, std::string_view tool,
                              std::string_view arguments) override;
  base::Result<Answers> AskUser(const base::Context& ctx, const std::vector<Question>& questions) override;
  void NotifyEvent(std::string_view kind, std::string_view text) override;
  bool RefusesUnasked() const override { return !auto_approve_; }

 private:
  const bool auto_approve_;
  const EventFunc on_event_;
};

// The label of the option numbered by answer (counted from 1, blank space trimmed, optional sign),
// or "" when answer is not such a number. Lets users answer with an option's number.
std::string OptionByIndex(const std::vector<Option>& options, std::string_view answer);

// answer split at spaces, ",", ";", "、", "，", "；" and line feeds (runs count as one separator,
// tabs do not separate), empty pieces dropped: the parts of a multiple-choice answer.
std::vector<std::string> SplitOptionParts(std::string_view answer);

// The answer for id: a text as it is, the first element of a list of texts ("" for an empty list),
// "" for a missing entry or any other kind of value.
std::string AnswerText(const Answers& answers, const std::string& id);

// The answers as one JSON object text, keys sorted. This is what the model reads.
base::Result<std::string> MarshalAnswers(const Answers& answers);

}  // namespace vyx::tools

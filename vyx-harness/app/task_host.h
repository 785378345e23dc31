// The console host of the single-task mode: answers the agent's approval requests and questions by
// printing a prompt on standard output and reading one line from standard input. When the console
// cannot ask (automatic approval, or standard input or output not a terminal), approvals are
// answered at once from the automatic-approval flag and questions fail.
//
// Prompts of several tasks are serialised: one prompt and its answer at a time, process-wide.
// A prompt ends when input ends, when the call's context ends, or when the host's interrupt context
// ends (Ctrl+C): approvals then count as refused and questions fail. Input is read through the
// process-wide line reader, so text typed ahead of a prompt is kept for the next one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/sse.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/tools/host.h"

namespace vyx::app {

// Where a TaskHost reads and writes; the defaults are the process's console.
struct Console {
  LineReader* in = nullptr;                    // null = Stdin()
  std::function<bool()> in_is_tty;             // null = standard input is a terminal (IsTTY)
  std::function<void(std::string_view)> out;  // null = Out()
};

class TaskHost : public tools::Host {
 public:
  // tty_out: standard output was a terminal when the host was made.
  TaskHost(bool auto_approve, bool tty_out, base::Context interrupt = base::Context::Background(),
           Console console = {});

  bool auto_approve() const { return auto_approve_; }

  tools::EscalationDecision ApproveEscalation(const base::Context& ctx, std::string_view tool,
                                              std::string_view target, std::string_view mode,
                                              std::string_view reason) override;
  tools::ApproveDecision ApprovePlan(const base::Context& ctx, std::string_view plan) override;
  tools::ApproveDecision ApproveTool(const base::Context& ctx, std::string_view tool,
                                     std::string_view arguments) override;
  base::Result<tools::Answers> AskUser(const base::Context& ctx,
                                       const std::vector<tools::Question>& questions) override;
  void NotifyEvent(std::string_view kind, std::string_view text) override;
  // Without a console to ask on and without automatic approval, escalations are refused unasked.
  bool RefusesUnasked() const override { return !auto_approve_ && !CanAsk(); }

 private:
  bool CanAsk() const;
  bool InIsTTY() const;
  void Print(std::string_view text) const;
  // The call or the whole run was cancelled while the prompt waited its turn: ask nothing.
  bool Ended(const base::Context& ctx) const;
  // One line under the prompt lock's holder; ends with ctx or the interrupt context.
  base::Result<std::string> Read(const base::Context& ctx) const;

  const bool auto_approve_;
  const bool tty_out_;
  const base::Context interrupt_;
  const Console console_;
};

// A console host with tty_out = standard output is a terminal (IsTTY) and the given interrupt
// context.
std::shared_ptr<TaskHost> NewTaskHost(bool auto_approve,
                                      base::Context interrupt = base::Context::Background());

// The answer of a question with options: a label picked by number, free text, or the first label
// for an empty line; a list of texts for a multi-select question.
base::Json OptionAnswer(const tools::Question& question, std::string_view line);

}  // namespace vyx::app

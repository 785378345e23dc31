// The forms through which the agent asks the user (questions, tool, plan and escalation
// approvals), the list popups, and the host that turns the agent's calls into requests on the
// chat's event queue.
//
// TuiHost's operations run on agent tasks and touch nothing of Chat but its event queue; every
// other function here runs on the event-loop task. Every text of a form or popup that the
// interface did not write itself is drawn through Display/DisplayLine, and rows are cut by display
// columns, so no request can hide part of an approval or reach the terminal's controls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vyx-harness/tools/host.h"
#include "vyx-harness/tui/chat.h"
#include "vyx-harness/tui/editor.h"

namespace vyx::tui {

inline constexpr std::string_view kDismissed = "the user dismissed the questions";
inline constexpr int kFormTextCut = 2000;

// One open question or approval form.
struct AskForm {
  // answers and picked, or the dismissal error.
  using Done = std::function<void(const tools::Answers& answers, const std::map<std::string, int>& picked,
                                   const std::optional<base::Error>& err)>;

  AskForm();

  std::vector<tools::Question> qs;
  int cur = 0;
  int sel = 0;  // == options of the current question: the free-text row
  std::map<int, bool> checked;
  bool custom = false;
  Editor text;  // prompt "答: "
  tools::Answers answers;
  std::map<std::string, int> picked;
  std::string head;  // empty: "ask_user_question"
  Done done;

  // The current question has no options, or its free text is being edited.
  bool FreeTextActive() const;
  std::vector<std::string> Render(int width) const;
  // Records the current question's answer and moves on; true when that was the last question.
  bool FinishQuestion();
  // A paste: into the free text when active (line feeds as blanks), else dropped.
  void Insert(std::string_view text);
  // Calls done with the dismissal.
  void Dismiss() const;
};

// The form for a request on the event queue (one of the four request records). Its done callback
// sends the request's one reply.
std::unique_ptr<AskForm> FormFor(const Message& request);

struct Popup {
  std::string title;
  std::vector<std::string> items;
  int sel = 0;
  int top = 0;       // first item shown; kept by Render
  std::string mark;  // the item shown with " ✓"
  std::function<void(int)> on_done;

  std::vector<std::string> Render(int width, int rows);
};

// A request from the event queue: opens its form at once, or, while a form is open, waits in
// arrival order behind it.
void HostRequest(Chat& chat, Message request);
// A key while a form is open. A finished or dismissed form replies and the next waiting request
// whose requester is still waiting opens.
void AskKey(Chat& chat, const term::KeyEv& key);
// A key while a popup is open (and no form).
void PopKey(Chat& chat, const term::KeyEv& key);
// The interface has closed: closes the event queue and answers the open form, the waiting
// requests and those still on the queue as dismissed. Later requests are dismissed at once.
void CloseHost(Chat& chat);

// The agent's host in the full-screen interface. Safe from any task.
class TuiHost : public tools::Host {
 public:
  // wake: the loop's wake-up, knocked after each request is queued (none in tests that read the
  // queue themselves).
  explicit TuiHost(std::shared_ptr<Events> events, std::shared_ptr<base::Chan<char>> wake = nullptr)
      : events_(std::move(events)), wake_(std::move(wake)) {}

  tools::EscalationDecision ApproveEscalation(const base::Context& ctx, std::string_view tool,
                                              std::string_view target, std::string_view mode,
                                              std::string_view reason) override;
  tools::ApproveDecision ApprovePlan(const base::Context& ctx, std::string_view plan) override;
  tools::ApproveDecision ApproveTool(const base::Context& ctx, std::string_view tool,
                                     std::string_view arguments) override;
  base::Result<tools::Answers> AskUser(const base::Context& ctx,
                                       const std::vector<tools::Question>& questions) override;
  void NotifyEvent(std::string_view, std::string_view) override {}

 private:
  template <typename Req>
  bool Deliver(const base::Context& ctx, const std::shared_ptr<Req>& req);

  const std::shared_ptr<Events> events_;
  const std::shared_ptr<base::Chan<char>> wake_;
};

}  // namespace vyx::tui

// Steering texts, queued notices and events.
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/manager.h"
#include "vyx-harness/term/clip.h"

namespace vyx::agent {

// Moves text into and out of an agent and shortens it for display. Steering texts and notices wait
// in two queues under mu_; a drain swaps its queue with an empty vector, so each entry is handed
// out once. Emit and EmitToolEvent send the other way, to callbacks and the host, without taking
// that lock themselves.
std::string OneLine(std::string_view text, int n) {
  std::string line = base::TrimSpace(base::ReplaceAll(text, "\n", " "));
  // A negative n means no limit. The ellipsis comes on top of n, so a limit of 80 can give 81
  // characters.
  if (n >= 0 && base::utf8::RuneCount(line) > static_cast<size_t>(n)) {
    return base::utf8::FirstRunes(line, static_cast<size_t>(n)) + "…";
  }
  return line;
}

std::string FirstLineOf(std::string_view text) {
  std::string line = term::FirstLine(text, 120);
  return line.empty() ? "(empty)" : line;
}

void Agent::Steer(const std::string& text) {
  std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return;
  base::MutexLock lock(mu_);
  steer_.push_back(std::move(trimmed));
}

std::vector<std::string> Agent::DrainSteer() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.swap(steer_);
  return out;
}

void Agent::EnqueueNotice(const std::string& text) {
  bool running;
  {
    base::MutexLock lock(mu_);
    notices_.push_back(text);
    running = running_;
  }
  // A running agent leaves the notice queued for a later drain. The detached thread owns copies of
  // the callback and text, so it does not depend on this agent staying alive.
  if (!running && wiring_.on_idle_notice) {
    std::thread([cb = wiring_.on_idle_notice, text] { cb(text); }).detach();
  }
}

std::vector<std::string> Agent::DrainNotices() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.swap(notices_);
  return out;
}

bool Agent::HasBusyBackground() const {
  if (wiring_.jobs && wiring_.jobs->ActiveCount() > 0) return true;
  if (auto mgr = LockManager()) return mgr->HasRunningDescendants(wiring_.id);
  return false;
}

// Polls about every 100 ms until nothing is busy, the limit passes or WaitFor returns true; the
// notices are drained in all three cases.
std::vector<std::string> Agent::RunAndWaitBackground(const base::Context& ctx,
                                                     std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && HasBusyBackground()) {
    if (ctx.WaitFor(std::chrono::milliseconds(100))) break;
  }
  return DrainNotices();
}

void Agent::Emit(const std::string& kind, const std::string& text) const {
  if (on_event_) on_event_(kind, text);
  if (auto host = Host()) host->NotifyEvent(kind, text);
}

void Agent::EmitToolEvent(ToolEvent event) const {
  event.agent_id = wiring_.id;
  event.label = wiring_.label;
  if (on_tool_event_) {
    on_tool_event_(event);
    return;
  }
  auto mgr = LockManager();
  if (!mgr) return;
  auto root = mgr->Root();
  // An agent without its own listener reports through the root's. The root itself stops here,
  // having already found that it has none.
  if (!root || root.get() == this) return;
  if (const auto& listener = root->ToolEventListener()) listener(event);
}

}  // namespace vyx::agent

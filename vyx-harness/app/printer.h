// The console printer of the single-task and line modes: turns the root agent's streamed answer
// text, reasoning text and events into plain lines. A "thinking" line with a timer folds into a
// one-line summary when the answer starts; line ends at the end of the answer are held back until
// more text follows; events print as tagged lines. Model and tool text is neutralised before it is
// printed (see Neutralize), so only the printer's own styling reaches the terminal.
//
// Thread-safe: the agent calls it from the turn's task, parallel tool tasks and background
// sub-agents; every operation changes the state and writes its output as one step under one lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace vyx::agent {
class Agent;
}

namespace vyx::app {

class StdoutUI {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;

  // tty: render for a terminal (live line rewriting, dim text). out receives the answer and event
  // lines, err the heartbeat lines of non-terminal rendering. now defaults to the steady clock.
  StdoutUI(bool tty, Writer out, Writer err, std::function<Clock::time_point()> now = nullptr);

  // Run when the "done" event arrives (after the printer closed the answer).
  void SetOnDone(std::function<void()> on_done);

  void Reasoning(std::string_view text);
  void Content(std::string_view text);
  void PrintEvent(std::string_view kind, std::string_view text);
  void Done();
  // Whether answer text was printed since the last event line or end of answer.
  bool BodyOpen() const;

  // Routes the agent's content, reasoning and event callbacks to this printer ("done" to Done;
  // "goal", "tool", "phase", "todos", "notice", "result" to PrintEvent; other kinds are dropped).
  // The printer must outlive the agent's use of the callbacks: attach a shared_ptr.
  static void Attach(const std::shared_ptr<StdoutUI>& ui, agent::Agent& agent);

 private:
  void FoldLocked() VYX_REQUIRES(mu_);
  int ElapsedLocked() const VYX_REQUIRES(mu_);

  const bool tty_;
  const Writer out_;
  const Writer err_;
  const std::function<Clock::time_point()> now_;

  mutable base::Mutex mu_;
  Clock::time_point start_ VYX_GUARDED_BY(mu_);
  int64_t chars_ VYX_GUARDED_BY(mu_) = 0;
  bool active_ VYX_GUARDED_BY(mu_) = false;
  bool body_open_ VYX_GUARDED_BY(mu_) = false;
  int pending_ VYX_GUARDED_BY(mu_) = 0;
  int64_t beats_ VYX_GUARDED_BY(mu_) = 0;
  std::function<void()> on_done_ VYX_GUARDED_BY(mu_);
};

// The six-character tag of an event kind, "" for kinds the printer does not show.
std::string_view EventTag(std::string_view kind);

}  // namespace vyx::app

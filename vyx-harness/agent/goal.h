// The session's goal: a long-running objective that the root agent keeps working on over automatic
// continuation rounds (RunAutoGoal of Agent) until the model marks it complete or blocked.
//
// GoalState holds at most one current goal under its own lock; every method may be called from any
// task. No callback (the event function of Update included) is ever called while the lock is held,
// so an event receiver may read the goal (Marshal) from inside its callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace vyx::tools {
class Registry;
}

namespace vyx::agent {

class Agent;

inline constexpr int kDefaultGoalRounds = 10;
inline constexpr int kMaxGoalRoundsAtCreate = 50;
inline constexpr int kMinRoundsForBlocked = 3;

// The goal record. JSON keys (Marshal): goal_id, objective, revision, phase,
// completed_continuation_rounds, round_limit, blocked_reason (left out when empty),
// another_continuation_armed, created_at.
struct Goal {
  std::string id;
  std::string objective;
  int64_t revision = 0;
  std::string phase;  // "working", "paused", "complete" or "blocked"
  int64_t rounds_completed = 0;
  int64_t round_limit = 0;
  std::string blocked_reason;
  bool armed = false;
  std::string created_at;  // RFC 3339 with the local offset

  base::OrderedJson ToJson() const;
};

// Receives the texts of "goal" events.
using GoalEventFunc = std::function<void(const std::string& text)>;

class GoalState {
 public:
  GoalState() = default;
  GoalState(const GoalState&) = delete;
  GoalState& operator=(const GoalState&) = delete;

  // A copy of the current goal, or none.
  std::optional<Goal> Snapshot() const;
  // The current goal as JSON indented by two blanks; "" when there is none.
  std::string Marshal() const;
  // A working goal stops continuing by itself (its armed flag is cleared); nothing else changes.
  void DisarmAfterResume();

  // Makes a new working, armed goal. Fails with "objective is required" for a blank objective and
  // with the active-goal error while a working or paused goal exists. round_limit <= 0 gives 10;
  // above 50 gives 50.
  base::Result<Goal> Create(std::string_view objective, int64_t round_limit);

  // Applies one action (edit, pause, resume, complete, blocked) to the goal named by id and
  // revision; returns the result text for the model. An accepted action raises the revision and
  // calls on_event once with the "goal" event text, after the lock is released.
  base::Result<std::string> Update(const GoalEventFunc& on_event, std::string_view goal_id,
                                   int64_t revision, std::string_view action, std::string_view objective,
                                   int64_t round_limit, std::string_view blocked_reason);

  struct Round {
    int64_t count = 0;
    int64_t limit = 0;
    std::string objective;
  };
  // Counts one more continuation round of the current goal (there must be one).
  Round BumpRound();

 private:
  mutable base::Mutex mu_;
  std::optional<Goal> cur_ VYX_GUARDED_BY(mu_);
  int64_t seq_ VYX_GUARDED_BY(mu_) = 0;
};

// Registers create_goal, get_goal and update_goal, bound to the root agent (held weakly) and the
// session's goal state.
base::Status RegisterGoalTools(tools::Registry& registry, const std::shared_ptr<Agent>& agent,
                               std::shared_ptr<GoalState> goals);

}  // namespace vyx::agent

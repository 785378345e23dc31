// The session's goal, its three tools and the automatic continuation rounds.
#include "vyx-harness/agent/goal.h"

#include <fmt/format.h>

#include <ctime>

#include "base/mutex.h"
#include "base/text.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/manager.h"
#include "vyx-harness/tools/args.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::agent {
namespace {

// RFC 3339 with seconds and the local offset ("Z" in UTC).
std::string NowRfc3339() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct, so concurrent calls do not overwrite each other as they
  // could with the static buffer of localtime.
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(buf) + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first, because dividing a negative offset would put a minus in both
  // fields. An offset of -12600 seconds becomes "-03:30".
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, offset / 3600, (offset % 3600) / 60);
}

std::string MarshalGoal(const Goal& goal) { return base::WriteJson(goal.ToJson(), base::JsonStyle{.indent = 2}); }

}  // namespace

// The model reads these keys and copies goal_id and revision back into update_goal, so they must
// agree with the names that tool reads.
base::OrderedJson Goal::ToJson() const {
  base::OrderedJson j;
  j["goal_id"] = id;
  j["objective"] = objective;
  j["revision"] = revision;
  j["phase"] = phase;
  j["completed_continuation_rounds"] = rounds_completed;
  j["round_limit"] = round_limit;
  if (!blocked_reason.empty()) j["blocked_reason"] = blocked_reason;
  j["another_continuation_armed"] = armed;
  j["created_at"] = created_at;
  return j;
}

std::optional<Goal> GoalState::Snapshot() const {
  base::MutexLock lock(mu_);
  return cur_;
}

// Works on the copy from Snapshot, so the JSON is written after the lock is released.
std::string GoalState::Marshal() const {
  auto goal = Snapshot();
  return goal ? MarshalGoal(*goal) : "";
}

// The revision stays the same, so an id and revision read earlier remain usable. Action resume
// arms the goal again, even though its phase is already "working".
void GoalState::DisarmAfterResume() {
  base::MutexLock lock(mu_);
  if (cur_ && cur_->phase == "working") cur_->armed = false;
}

base::Result<Goal> GoalState::Create(std::string_view objective, int64_t round_limit) {
  std::string trimmed = base::TrimSpace(objective);
  if (trimmed.empty()) return base::Errf("objective is required");
  base::MutexLock lock(mu_);
  // Only a working or paused goal stands in the way; a complete or blocked one is replaced, and
  // its record is lost.
  if (cur_ && (cur_->phase == "working" || cur_->phase == "paused")) {
    return base::Errf(
        "an active goal already exists (goal_id={}, phase={}); use update_goal to edit or complete it first",
        cur_->id, cur_->phase);
  }
  seq_++;
  Goal goal;
  // Joins this session's goal count and a shared id in hexadecimal: count 2 with id 255 gives
  // goal_2_ff.
  goal.id = fmt::format("goal_{}_{:x}", seq_, NextSharedId());
  goal.objective = std::move(trimmed);
  goal.revision = 1;
  goal.phase = "working";
  // 0 gives 10 rounds, 30 stays 30 and 200 becomes 50. The cap applies only at creation; an edit
  // in Update stores any positive limit as given.
  goal.round_limit = round_limit > 0 ? std::min<int64_t>(round_limit, kMaxGoalRoundsAtCreate) : kDefaultGoalRounds;
  goal.armed = true;
  goal.created_at = NowRfc3339();
  cur_ = goal;
  return goal;
}

// The id and revision guard against updates based on an old reading: after an edit takes revision
// 1 to 2, a second update that still names 1 is rejected. Each branch makes its checks before its
// first write, so a rejected action leaves the goal unchanged.
base::Result<std::string> GoalState::Update(const GoalEventFunc& on_event, std::string_view goal_id,
                                            int64_t revision, std::string_view action,
                                            std::string_view objective, int64_t round_limit,
                                            std::string_view blocked_reason) {
  std::string event;
  std::string result;
  {
    base::MutexLock lock(mu_);
    if (!cur_) return base::Errf("no goal exists in this session");
    // This reference is valid only while the lock is held, so the event and result texts are built
    // inside the block and kept in strings declared outside it.
    Goal& g = *cur_;
    if (goal_id != g.id) {
      return base::Errf("goal_id {} does not match the current goal {}; call get_goal and copy the exact id",
                        base::Quote(goal_id), base::Quote(g.id));
    }
    if (revision != g.revision) {
      return base::Errf("revision {} does not match the current revision {}; call get_goal and copy the exact revision",
                        revision, g.revision);
    }
    // An edit is accepted in any phase and changes neither phase nor armed. Rounds already counted
    // are kept, so raising the limit from 10 to 20 after 10 rounds leaves 10 more for a working,
    // armed goal.
    if (action == "edit") {
      std::string obj = base::TrimSpace(objective);
      if (obj.empty() && round_limit <= 0) return base::Errf("edit requires objective and/or max_goal_rounds");
      if (!obj.empty()) g.objective = std::move(obj);
      if (round_limit > 0) g.round_limit = round_limit;
      g.revision++;
      event = fmt::format("edited (r{})", g.revision);
      result = "goal updated; the objective now reads:\n" + MarshalGoal(g);
    } else if (action == "pause") {
      if (g.phase != "working") return base::Errf("cannot pause a goal in phase {}", base::Quote(g.phase));
      g.phase = "paused";
      g.armed = false;
      g.revision++;
      event = "paused";
      result = "goal paused; automatic continuation is disarmed until update_goal action resume";
    } else if (action == "resume") {
      // A working goal passes too, which is how one disarmed by DisarmAfterResume is armed again.
      // The completed rounds are not reset.
      if (g.phase == "complete" || g.phase == "blocked") {
        return base::Errf("cannot resume a goal in phase {}", base::Quote(g.phase));
      }
      g.phase = "working";
      g.armed = true;
      g.revision++;
      event = "resumed/armed";
      result = "goal rearmed; automatic continuation will proceed toward the objective";
    } else if (action == "complete") {
      // Completion is accepted from working, paused or blocked; only a repeat is refused.
      if (g.phase == "complete") return base::Errf("goal is already complete");
      g.phase = "complete";
      g.armed = false;
      g.revision++;
      event = "complete";
      result = "goal marked complete; no further automatic continuation";
    } else if (action == "blocked") {
      std::string reason = base::TrimSpace(blocked_reason);
      if (reason.empty()) return base::Errf("blocked_reason is required with action blocked");
      // With the minimum at 3, a goal with 2 completed rounds is refused and one with 3 is
      // accepted. Only automatic rounds counted by BumpRound matter here.
      if (g.rounds_completed < kMinRoundsForBlocked) {
        return base::Errf(
            "blocked is rejected before the minimum of {} completed goal rounds (now {}); the same blocking "
            "condition must persist across rounds — keep working other angles meanwhile",
            kMinRoundsForBlocked, g.rounds_completed);
      }
      g.phase = "blocked";
      g.armed = false;
      g.blocked_reason = reason;
      g.revision++;
      // The event gets a single shortened line, while the goal keeps the whole trimmed reason.
      event = "blocked: " + OneLine(reason, 80);
      result = "goal marked blocked; report the concrete blocking condition to the user in your final answer";
    } else {
      return base::Errf("unknown action {} (use edit|pause|resume|complete|blocked)", base::Quote(action));
    }
  }
  // Outside the lock: a receiver may read the goal from inside its callback.
  if (on_event) on_event(event);
  return result;
}

// Copies count, limit and objective under the same lock as the increment, so the three belong
// together. It checks neither phase nor limit, which is left to the caller; without a goal it
// returns zeros and an empty objective.
GoalState::Round GoalState::BumpRound() {
  base::MutexLock lock(mu_);
  if (!cur_) return {};
  cur_->rounds_completed++;
  return Round{cur_->rounds_completed, cur_->round_limit, cur_->objective};
}

// ---- Agent ----

bool Agent::IsHumanTurn() const {
  bool is_root = false;
  // The manager is asked before mu_ is taken, so no call into it is made with this agent's lock
  // held. Without a manager the answer is false.
  if (auto mgr = LockManager()) is_root = mgr->Root().get() == this;
  base::MutexLock lock(mu_);
  return human_turn_ && is_root;
}

void Agent::SetHumanTurn(bool on) {
  base::MutexLock lock(mu_);
  human_turn_ = on;
}

// Runs the given text once, then keeps starting continuation rounds while the goal allows it, and
// returns the answer of the last run. A failure of the first run is returned before any goal is
// looked at.
base::Result<std::string> Agent::RunAutoGoal(const base::Context& ctx, const std::string& text) {
  VYX_ASSIGN_OR_RETURN(std::string last, RunAs(ctx, text, true));
  const std::shared_ptr<GoalState>& goals = wiring_.goals;
  if (!goals) return last;
  for (;;) {
    if (auto err = ctx.Err()) return base::Err(*err);
    // A fresh copy is needed each time, because update_goal may have paused, edited or finished
    // the goal during the previous run. With a limit of 10, rounds 1 to 10 run and the next check
    // stops; the goal then still counts as working and armed.
    auto goal = goals->Snapshot();
    if (!goal || !goal->armed || goal->phase != "working" || goal->rounds_completed >= goal->round_limit) {
      return last;
    }
    // The round is counted before it runs, so one that fails still uses up part of the limit.
    GoalState::Round round = goals->BumpRound();
    Emit("goal", fmt::format("continuation round {}/{}", round.count, round.limit));
    std::string message = fmt::format(
        "(automatic goal continuation, round {} of {} — this is not a new human message)\n"
        "Continue working toward the goal objective: {}\n"
        "Call get_goal first to refresh the exact id/revision; keep working autonomously, then complete the "
        "goal with update_goal action complete when achieved, or blocked after the condition persisted "
        "across rounds.",
        round.count, round.limit, round.objective);
    auto answer = RunAs(ctx, message, false);
    if (!answer) {
      // A round that fails after cancellation gives an empty answer, whereas any other failure is
      // passed on as an error.
      if (ctx.IsDone()) return std::string();
      return base::Err(answer.error());
    }
    last = std::move(*answer);
  }
}

// ---- Tools ----

namespace {

// A max_goal_rounds of 0 means that no limit was chosen, and Create turns it into the default.
struct CreateArgs {
  std::string objective;
  int64_t max_goal_rounds = 0;
};

base::Status FromJson(const base::Json& json, CreateArgs* out) {
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "objective", &out->objective));
  return tools::ReadField(json, "max_goal_rounds", &out->max_goal_rounds);
}

// The defaults carry meaning for Update: an empty objective or a limit of 0 leaves that part alone
// in an edit, and revision 0 matches no goal, since Create starts at 1 and revisions only rise.
struct UpdateArgs {
  std::string goal_id;
  int64_t revision = 0;
  std::string action;
  std::string objective;
  int64_t max_goal_rounds = 0;
  std::string blocked_reason;
};

base::Status FromJson(const base::Json& json, UpdateArgs* out) {
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "goal_id", &out->goal_id));
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "revision", &out->revision));
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "action", &out->action));
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "objective", &out->objective));
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "max_goal_rounds", &out->max_goal_rounds));
  return tools::ReadField(json, "blocked_reason", &out->blocked_reason);
}

}  // namespace

base::Status RegisterGoalTools(tools::Registry& registry, const std::shared_ptr<Agent>& agent,
                               std::shared_ptr<GoalState> goals) {
  // The handlers are stored in the registry, so a strong pointer there would keep the agent alive
  // for as long as they stay registered. The goal state is shared strongly and remains usable
  // without the agent.
  std::weak_ptr<Agent> weak = agent;
  VYX_RETURN_IF_ERROR(registry.Register(
      "create_goal", [weak, goals](const base::Context&, std::string_view arguments) -> base::Result<tools::Result> {
        CreateArgs args;
        VYX_RETURN_IF_ERROR(tools::DecodeJSON(arguments, &args));
        if (base::TrimSpace(args.objective).empty()) return base::Errf("objective is required");
        auto self = weak.lock();
        // An agent that is gone is treated like one without human authority. Only creation has
        // this check; get_goal and update_goal must also work during automatic rounds.
        if (!self || !self->IsHumanTurn()) {
          return base::Errf(
              "create_goal is rejected for non-human or subagent authority; goals belong to the direct human "
              "conversation");
        }
        VYX_ASSIGN_OR_RETURN(Goal goal, goals->Create(args.objective, args.max_goal_rounds));
        self->Emit("goal", "created: " + OneLine(goal.objective, 80));
        return tools::TextResult(fmt::format(
            "goal created:\n\n{{goal_id: {}, revision: {}, objective: {}, phase: {}, round_limit: {}}}\n\n"
            "use get_goal before update_goal and copy the exact goal_id and revision; mark complete only when "
            "the objective is actually achieved",
            base::Quote(goal.id), goal.revision, base::Quote(goal.objective), base::Quote(goal.phase),
            goal.round_limit));
      }));
  VYX_RETURN_IF_ERROR(registry.Register(
      "get_goal", [goals](const base::Context&, std::string_view) -> base::Result<tools::Result> {
        std::string text = goals->Marshal();
        // Having no goal is an ordinary answer with advice for the model, not an error.
        if (text.empty()) {
          text =
              "no goal exists in this session; create one with create_goal when the direct human request is a "
              "long-running objective";
        }
        return tools::TextResult(std::move(text));
      }));
  VYX_RETURN_IF_ERROR(registry.Register(
      "update_goal", [weak, goals](const base::Context&, std::string_view arguments) -> base::Result<tools::Result> {
        UpdateArgs args;
        VYX_RETURN_IF_ERROR(tools::DecodeJSON(arguments, &args));
        // The agent is looked up when the event fires. If it is gone, the event is dropped but the
        // update still stands.
        auto emit = [weak](const std::string& text) {
          if (auto self = weak.lock()) self->Emit("goal", text);
        };
        VYX_ASSIGN_OR_RETURN(std::string result, goals->Update(emit, args.goal_id, args.revision, args.action,
                                                              args.objective, args.max_goal_rounds,
                                                              args.blocked_reason));
        return tools::TextResult(std::move(result));
      }));
  return base::Ok();
}

}  // namespace vyx::agent

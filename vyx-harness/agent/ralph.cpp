// The ralph loop: rounds of fresh foreground sub-agents that report COMPLETE, BLOCKER or PROGRESS.
#include "vyx-harness/agent/ralph.h"

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/manager.h"
#include "vyx-harness/tools/args.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::agent {
namespace {

// The COMPLETE: and BLOCKER: markers asked for here are the prefixes that ParseRalphReport looks
// for, so change both together. PROGRESS: is not parsed; it has the same effect as no marker at
// all.
constexpr std::string_view kWorkerRules =
    "You are a Ralph round worker. Rules:\n"
    "- The workspace is your only long-term memory: write progress notes, partial results and findings to "
    "files under the workspace so later rounds can build on them.\n"
    "- Read what earlier rounds left behind before redoing work.\n"
    "- When the objective is fully achieved, end your final message with a line exactly: COMPLETE: "
    "<one-line summary>\n"
    "- When you hit a concrete blocker you cannot work around, end with: BLOCKER: <the concrete blocking "
    "condition>\n"
    "- Otherwise end with: PROGRESS: <what got done and what remains>\n"
    "Do not ask questions; make reasonable assumptions and keep working.";

struct RalphArgs {
  std::string objective;
  // Zero or less selects kDefaultRalphRounds.
  int64_t max_rounds = 0;
};

base::Status FromJson(const base::Json& json, RalphArgs* out) {
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "objective", &out->objective));
  return tools::ReadField(json, "maxRounds", &out->max_rounds);
}

}  // namespace

// Scans from the top and stops at the first marker, so "BLOCKER: no disk" followed by "COMPLETE:
// done" gives {"BLOCKER", "no disk"}.
std::pair<std::string, std::string> ParseRalphReport(std::string_view text) {
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line = base::TrimSpace(raw);
    // 9 is the length of "COMPLETE:" and 8 below that of "BLOCKER:"; both must follow any change
    // of the marker.
    if (base::HasPrefix(line, "COMPLETE:")) return {"COMPLETE", base::TrimSpace(line.substr(9))};
    if (base::HasPrefix(line, "BLOCKER:")) return {"BLOCKER", base::TrimSpace(line.substr(8))};
  }
  return {"PROGRESS", ""};
}

base::Status RegisterRalph(tools::Registry& registry, const std::shared_ptr<Agent>& agent,
                           const std::shared_ptr<Manager>& manager) {
  // The registered closure holds weak references, so a registry that keeps the tool does not
  // prolong the life of the agent or the manager.
  std::weak_ptr<Agent> weak_agent = agent;
  std::weak_ptr<Manager> weak_manager = manager;
  return registry.Register(
      "ralph",
      [weak_agent, weak_manager](const base::Context& ctx, std::string_view arguments) -> base::Result<tools::Result> {
        RalphArgs args;
        VYX_RETURN_IF_ERROR(tools::DecodeJSON(arguments, &args));
        std::string objective = base::TrimSpace(args.objective);
        if (objective.empty()) return base::Errf("objective is required");
        auto bound = LockSession(weak_agent, weak_manager);
        // bound is tested first because it may hold an error. An ended session and a turn not
        // started by a human get the same refusal.
        if (!bound || !bound->first->IsHumanTurn()) {
          return base::Errf(
              "ralph is reserved for the direct human conversation (explicitly requested fresh-agent iteration)");
        }
        // From here the call owns strong references, which keep both objects alive until the loop
        // ends.
        std::shared_ptr<Agent> self = std::move(bound->first);
        std::shared_ptr<Manager> mgr = std::move(bound->second);
        if (!self->ClaimRalph()) {
          return base::Errf("a ralph loop is already running in this session");
        }
        // Frees the claim on every way out, including cancellation and a failed round. It is set
        // up only after the claim succeeds, so a refused second call cannot release the claim of
        // the loop that is running.
        base::ScopeExit clear([&self] { self->ReleaseRalph(); });

        // The range is 1 to kMaxRalphRounds: 0 gives 5, 7 stays 7 and 50 becomes 20.
        int64_t rounds = args.max_rounds <= 0 ? kDefaultRalphRounds : std::min<int64_t>(args.max_rounds, kMaxRalphRounds);
        std::string last;
        for (int64_t i = 1; i <= rounds; i++) {
          // Cancellation is looked at before each round, so that no further worker starts once the
          // caller has given up.
          if (auto err = ctx.Err()) return base::Err(*err);
          self->Emit("phase", fmt::format("ralph round {}/{}", i, rounds));
          std::string prompt = fmt::format("Ralph round {} of {}.\nObjective (immutable): {}\n\n{}", i, rounds,
                                           objective, kWorkerRules);
          // The final false means foreground: the call returns when the worker is done, with its
          // final text. Subagent rather than Fork gives each worker an empty past.
          auto round = mgr->Subagent(ctx, self, fmt::format("ralph-r{}", i), prompt, false);
          if (!round) return base::Err(base::Wrap(round.error(), "ralph round {} failed to start", i));
          last = round->text;
          auto [status, detail] = ParseRalphReport(last);
          if (status == "BLOCKER") {
            return tools::TextResult(fmt::format(
                "Ralph loop stopped: a worker reported a concrete blocker at round {}/{}.\n\nBlocker: {}\n\n"
                "Worker report:\n\n{}",
                i, rounds, detail, last));
          }
          if (status == "COMPLETE") {
            return tools::TextResult(fmt::format(
                "Ralph loop finished: a worker reported completion at round {}/{}.\n\nWorker report:\n\n{}", i,
                rounds, last));
          }
        }
        // Reached when no round reported COMPLETE or BLOCKER. At least one round has run by now,
        // so last holds the report of the final one.
        return tools::TextResult(fmt::format(
            "Ralph loop reached its round limit ({}) without COMPLETE or BLOCKER. Last worker report:\n\n{}",
            rounds, last));
      });
}

}  // namespace vyx::agent

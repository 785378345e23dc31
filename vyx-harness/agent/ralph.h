// The ralph tool: a foreground loop of fresh sub-agents toward one fixed objective. Each round's
// worker sees only its round prompt; the workspace is the only memory between rounds. The loop
// stops at the first COMPLETE or BLOCKER report, or at the round limit.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vyx::tools {
class Registry;
}

namespace vyx::agent {

class Agent;
class Manager;

inline constexpr int kDefaultRalphRounds = 5;
inline constexpr int kMaxRalphRounds = 20;

// The status of a worker's final text ("COMPLETE", "BLOCKER" or "PROGRESS") and its detail: the
// first trimmed line that begins with "COMPLETE:" or "BLOCKER:" decides; otherwise PROGRESS.
std::pair<std::string, std::string> ParseRalphReport(std::string_view text);

// Registers ralph for the root agent, bound (weakly) to the agent and the session's manager.
base::Status RegisterRalph(tools::Registry& registry, const std::shared_ptr<Agent>& agent,
                           const std::shared_ptr<Manager>& manager);

}  // namespace vyx::agent

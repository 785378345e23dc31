// The workflow tool: the model writes its orchestration as a small script (the js package's
// language) that starts sub-agents through the host functions agent, pipeline, parallel, phase and
// log, reads the call's input from the global `args` and returns a JSON value, the tool's result.
// The script only coordinates; sub-agents do the work. Each call allows at most 8 sub-agents
// running at once and 64 agent() calls in total.
//
// The call returns only when nothing it started still runs: work the script left unawaited is
// cancelled and waited for, so no sub-agent keeps changing the workspace after the answer. A
// budget of the script (steps, memory, computing time) spent anywhere fails the call and cancels
// at once everything the call started.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/json.h"
#include "vyx-harness/js/value.h"

namespace vyx::tools {
class Registry;
}

namespace vyx::agent {

class Agent;
class Manager;

inline constexpr int kWorkflowMaxRunning = 8;
inline constexpr int kWorkflowMaxAgents = 64;

// Registers `workflow` bound (weakly) to the calling agent, parent of every sub-agent it starts,
// and the session's manager.
base::Status RegisterWorkflow(tools::Registry& registry, const std::shared_ptr<Agent>& agent,
                              const std::shared_ptr<Manager>& manager);

// Ok for an object with non-blank text members name (without a blank) and description. Errors:
// "meta is required (name + description)" (absent or null), "meta requires non-empty name and
// description strings", "meta.name must be short kebab-case (no spaces)".
base::Status ValidateWorkflowMeta(const base::Json* meta);

// JSON to script value: arrays and objects copied, texts, numbers and booleans kept, null (and
// anything else) the empty value.
js::Value ToJSValue(const base::Json& json);
// Script value to JSON: booleans, numbers and texts kept (whole numbers as integers), arrays and
// objects copied, functions, futures and the empty value null.
base::Json FromJSValue(const js::Value& value);

}  // namespace vyx::agent

// Context-pressure hooks of the turn loop. Compaction and the delegation nudges fill these in;
// until then a turn runs without them.
#include "vyx-harness/agent/agent.h"

namespace vyx::agent {

void Agent::MaybeAutoCompact(const base::Context& /*ctx*/) {}
void Agent::NoteFanout(const std::vector<llm::ToolCall>& /*calls*/) {}
void Agent::TrackDelegateNudge(const llm::ToolCall& /*call*/) {}

}  // namespace vyx::agent

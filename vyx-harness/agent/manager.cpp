#include "vyx-harness/agent/manager.h"

#include "vyx-harness/agent/agent.h"

namespace vyx::agent {

Manager::Manager(std::shared_ptr<Agent> root, int max_depth)
    : root_(std::move(root)), max_depth_(max_depth > 0 ? max_depth : kDefaultMaxDepth) {}

bool Manager::HasRunningDescendants(const std::string& /*agent_id*/) const {
  std::lock_guard lock(mu_);
  return false;
}

}  // namespace vyx::agent

// The session's sub-agent manager: the tree of agents below the root. Lock order: the manager's
// lock before an agent's lock and before a file policy's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace vyx::agent {

class Agent;

class Manager {
 public:
  static constexpr int kDefaultMaxDepth = 3;
  explicit Manager(std::shared_ptr<Agent> root, int max_depth = kDefaultMaxDepth);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::shared_ptr<Agent> Root() const { return root_; }
  int MaxDepth() const { return max_depth_; }
  // A sub-agent somewhere below the agent with this id is running.
  bool HasRunningDescendants(const std::string& agent_id) const;

 private:
  const std::shared_ptr<Agent> root_;
  const int max_depth_;
  mutable std::mutex mu_;
};

}  // namespace vyx::agent

// The session's sub-agent manager: the tree of agents below the root. It registers sub-agents,
// gives them ids, runs them in the foreground (the caller waits) or in the background (a task of
// their own, which tells the parent with a settle notice when it ends), delivers follow-up
// messages, interrupts turns and lists the tree. Handles are never removed while the manager lives.
//
// Thread safety: every method may be called from any task. Lock order: the manager's lock before an
// agent's lock and before a file policy's lock; the child factory runs under the manager's lock and
// must not call the manager. Make managers with std::make_shared (background runs keep it alive).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "vyx-harness/llm/message.h"

namespace vyx::tools {
class FsPolicy;
class Registry;
}  // namespace vyx::tools

namespace vyx::agent {

class Agent;

// One registered sub-agent.
struct Handle {
  std::string id;
  std::string label;
  std::string parent;  // id of the agent that started it ("agent_root" for children of the root)
  int depth = 0;       // 1 for a child of the root
  std::shared_ptr<Agent> ag;
  int64_t seq = 0;  // creation number within the manager; orders listings
};

// Makes a new sub-agent for a parent: its registry, host (one that never asks a person), tools and
// system text. With seed messages (a fork) the child's history is its own system message followed
// by the seed less its first message. The manager then sets the child's id, label and manager.
using ChildFactory = std::function<std::shared_ptr<Agent>(
    const std::shared_ptr<Agent>& parent, const std::string& label, const std::vector<llm::Message>& seed)>;

// What a started sub-agent gives back: its id, and its final text for a foreground run.
struct StartResult {
  std::string id;
  std::string text;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static constexpr int kDefaultMaxDepth = 3;
  // depth_limit <= 0 gives 3.
  explicit Manager(std::shared_ptr<Agent> root, int depth_limit = kDefaultMaxDepth);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::shared_ptr<Agent> Root() const { return root_; }
  int DepthLimit() const { return depth_limit_; }
  int MaxDepth() const { return depth_limit_; }
  // Installs the child factory (the harness does so once it is built).
  void SetFactory(ChildFactory factory);

  // Registers a new child of parent (no turn runs yet). Fails with the depth-limit error, when the
  // parent is unknown, or without a factory.
  base::Result<Handle> Register(const std::shared_ptr<Agent>& parent, const std::string& label,
                                const std::vector<llm::Message>& seed);
  // Registers a child and runs the prompt: in the background (returns the id at once; the parent
  // gets a settle notice when it ends) or in the foreground on the caller's task and context.
  base::Result<StartResult> Start(const base::Context& ctx, const std::shared_ptr<Agent>& parent,
                                  const std::string& label, const std::string& prompt, bool background,
                                  const std::vector<llm::Message>& seed);
  // A fresh child.
  base::Result<StartResult> Subagent(const base::Context& ctx, const std::shared_ptr<Agent>& parent,
                                     const std::string& label, const std::string& prompt, bool background);
  // A child that starts with the parent's completed turns.
  base::Result<StartResult> Fork(const base::Context& ctx, const std::shared_ptr<Agent>& parent,
                                 const std::string& label, const std::string& prompt, bool background);

  // The root, or the registered agent with this id, or nullptr.
  std::shared_ptr<Agent> Find(const std::string& id) const;
  // Cancels the running turn of the target, which must be the caller itself or below it.
  base::Status Interrupt(const Agent& caller, const std::string& id);
  // Cancels the running turn of every agent of the tree.
  void InterruptAll();
  // The root first, then every registered sub-agent.
  std::vector<std::shared_ptr<Agent>> TreeAgents() const;
  // Delivers a message to a direct child: it becomes the child's next turn (queued while it works)
  // and ends with a settle notice to the caller.
  base::Status SendMessage(const Agent& caller, const std::string& id, const std::string& message);
  // The caller's children ("children", the default) or whole subtree ("descendants") as text.
  std::string ListAgents(const Agent& caller, std::string_view scope) const;
  // A sub-agent somewhere below the agent with this id is running or claimed.
  bool HasRunningDescendants(const std::string& agent_id) const;
  // Applies a policy change to the file policy record of every sub-agent that has one.
  void SetPolicyAll(const std::function<void(tools::FsPolicy&)>& apply);

  // Everything before the last user message that starts a turn (notices do not), system message
  // included; empty when there is none.
  static std::vector<llm::Message> CompletedTurns(const Agent& agent);
  // A non-human turn of a sub-agent.
  static base::Result<std::string> RunOne(const base::Context& ctx, Agent& agent, const std::string& text);

 private:
  // Runs text and every message queued meanwhile, settling after each turn. Own task.
  void RunAndSettle(const Handle& handle, std::string text);
  void Settle(const Handle& handle, const base::Result<std::string>& outcome);
  void StartBackground(const Handle& handle, std::string text);
  std::vector<Handle> ChildrenOfLocked(const std::string& id) const VYX_REQUIRES(mu_);
  void ListLocked(const std::string& id, bool deep, std::vector<std::string>& lines) const VYX_REQUIRES(mu_);

  const std::shared_ptr<Agent> root_;
  const int depth_limit_;
  mutable base::Mutex mu_;
  int64_t seq_ VYX_GUARDED_BY(mu_) = 0;
  std::map<std::string, Handle> agents_ VYX_GUARDED_BY(mu_);
  ChildFactory new_child_ VYX_GUARDED_BY(mu_);
};

// "your background subagent settled — ..." as the parent reads it.
std::string SettleNotice(const std::string& id, const std::string& label, const std::string& outcome,
                         const std::string& final_message);

// The agent and manager that a tool holds weakly, or "the agent's session has ended" once either is
// gone.
using BoundSession = std::pair<std::shared_ptr<Agent>, std::shared_ptr<Manager>>;
base::Result<BoundSession> LockSession(const std::weak_ptr<Agent>& agent, const std::weak_ptr<Manager>& manager);

// Registers subagent, subagent_fork, send_message, interrupt_agent and list_agents, bound to the
// agent and the manager (held weakly: the tools fail once either is gone).
base::Status RegisterAgentTools(tools::Registry& registry, const std::shared_ptr<Agent>& agent,
                                const std::shared_ptr<Manager>& manager);

// The next value of the process-wide counter shared by sub-agent and goal ids (starts at 1).
uint64_t NextSharedId();

}  // namespace vyx::agent

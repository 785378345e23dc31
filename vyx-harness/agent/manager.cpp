// The sub-agent tree: registration, foreground and background runs, settle notices, messages,
// interruptions and listings.
#include "vyx-harness/agent/manager.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "vyx-harness/agent/agent.h"

namespace vyx::agent {

namespace {
// Runs child agents as a tree: agents_ maps ids to handles that name their parent, while the root
// is held apart. Start registers a child and runs its first turn, either in the caller or on a
// detached thread. That thread runs a turn, reports the outcome to the parent, and goes on while
// messages are pending; SendMessage can start such a thread again for an idle child. mu_ guards
// the table, but turns and interrupts run on copied pointers after it is released.
std::atomic<uint64_t> shared_id_counter{0};
}  // namespace

// fetch_add returns the old value, so numbers start at 1 and are distinct across the managers in
// the process.
uint64_t NextSharedId() { return shared_id_counter.fetch_add(1) + 1; }

std::string SettleNotice(const std::string& id, const std::string& label, const std::string& outcome,
                         const std::string& final_message) {
  // Trimming only decides whether the message is blank; a message with text is shown untrimmed.
  std::string shown = base::TrimSpace(final_message).empty() ? "(no final message)" : final_message;
  return fmt::format(
      "your background subagent settled — id: {}, label: {}, outcome: {}\nfinal assistant message:\n{}\n"
      "Use send_message(subagent_id={}, ...) to give it more work on the same conversation.",
      id, label, outcome, shown, id);
}

// A zero or negative limit selects the default.
Manager::Manager(std::shared_ptr<Agent> root, int depth_limit)
    : root_(std::move(root)), depth_limit_(depth_limit > 0 ? depth_limit : kDefaultMaxDepth) {}

void Manager::SetFactory(ChildFactory factory) {
  base::MutexLock lock(mu_);
  new_child_ = std::move(factory);
}

// mu_ is held throughout, including the factory call, so the factory must not call manager methods
// that lock it. The root's children have depth 1; with a limit of 2 their children are still
// accepted and the next level is refused.
base::Result<Handle> Manager::Register(const std::shared_ptr<Agent>& parent, const std::string& label,
                                       const std::vector<llm::Message>& seed) {
  base::MutexLock lock(mu_);
  int depth = 1;
  if (parent.get() != root_.get()) {
    auto it = agents_.find(parent->ID());
    // Comparing the pointer as well as the id keeps a different agent that carries the same id
    // from passing as the parent.
    if (it == agents_.end() || it->second.ag.get() != parent.get()) {
      return base::Errf("parent {} not registered", parent->ID());
    }
    depth = it->second.depth + 1;
  }
  if (depth > depth_limit_) {
    return base::Errf("subagent depth limit reached ({}); delegate from a shallower agent instead",
                      depth_limit_);
  }
  if (!new_child_) return base::Errf("no sub-agent factory installed");
  seq_++;
  Handle handle;
  // With seq_ at 10 and a shared number of 31 the id is agent_10_1f. seq_ counts within this
  // manager, and the shared number keeps ids of different managers apart. A factory that returns
  // nothing still uses up a number.
  handle.id = fmt::format("agent_{}_{:x}", seq_, NextSharedId());
  handle.label = label;
  handle.parent = parent->ID();
  handle.depth = depth;
  handle.seq = seq_;
  handle.ag = new_child_(parent, label, seed);
  if (!handle.ag) return base::Errf("sub-agent factory made no agent");
  handle.ag->SetID(handle.id);
  handle.ag->SetLabel(label);
  // The table owns the agent, so it is given a weak pointer back; a strong one would form a cycle.
  handle.ag->SetManager(weak_from_this());
  // Stored last, so lookups only find a child whose id, label and manager are set.
  agents_[handle.id] = handle;
  return handle;
}

// A background start returns the id at once with an empty text, and the outcome arrives later as a
// notice. A foreground start blocks, obeys ctx and returns the text without a notice; if its run
// fails, the child stays registered.
base::Result<StartResult> Manager::Start(const base::Context& ctx, const std::shared_ptr<Agent>& parent,
                                         const std::string& label, const std::string& prompt,
                                         bool background, const std::vector<llm::Message>& seed) {
  VYX_ASSIGN_OR_RETURN(Handle handle, Register(parent, label, seed));
  if (background) {
    // Claim the child now, so that a message sent before the task starts waits for this turn.
    auto text = handle.ag->QueueOrClaim(prompt);
    // A returned text means this call has claimed the child and must start its thread. Without
    // one, no thread is started here.
    if (text) StartBackground(handle, std::move(*text));
    return StartResult{handle.id, ""};
  }
  VYX_ASSIGN_OR_RETURN(std::string text, RunOne(ctx, *handle.ag, prompt));
  return StartResult{handle.id, std::move(text)};
}

base::Result<StartResult> Manager::Subagent(const base::Context& ctx, const std::shared_ptr<Agent>& parent,
                                            const std::string& label, const std::string& prompt,
                                            bool background) {
  return Start(ctx, parent, label, prompt, background, {});
}

base::Result<StartResult> Manager::Fork(const base::Context& ctx, const std::shared_ptr<Agent>& parent,
                                        const std::string& label, const std::string& prompt, bool background) {
  return Start(ctx, parent, label, prompt, background, CompletedTurns(*parent));
}

// Cuts the history just before the last user message that does not begin with the notice prefix.
// From system, user A, answer, user B, the first three remain.
std::vector<llm::Message> Manager::CompletedTurns(const Agent& agent) {
  std::vector<llm::Message> history = agent.History();
  // The test comes before the decrement, so index 1 is the last one examined and the front message
  // is never the cut. An empty history ends the loop at once.
  for (size_t i = history.size(); i-- > 1;) {
    const auto& m = history[i];
    if (m.role == "user" && !base::HasPrefix(m.content, "[system notice]")) {
      return std::vector<llm::Message>(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return {};
}

base::Result<std::string> Manager::RunOne(const base::Context& ctx, Agent& agent, const std::string& text) {
  agent.SetHumanTurn(false);
  return agent.Run(ctx, text);
}

void Manager::StartBackground(const Handle& handle, std::string text) {
  // The task holds the manager and the agent, so neither goes away under a running turn.
  std::thread([self = shared_from_this(), handle, text = std::move(text)]() mutable {
    self->RunAndSettle(handle, std::move(text));
  }).detach();
}

void Manager::RunAndSettle(const Handle& handle, std::string text) {
  for (;;) {
    // A background run belongs to no caller: only Interrupt and InterruptAll stop it.
    auto outcome = RunOne(base::Context::Background(), *handle.ag, text);
    // Reported before pending messages are taken, so the parent gets one notice per turn and gets
    // it before the next turn starts.
    Settle(handle, outcome);
    // Only a cancellation ends the loop here; after any other failure the pending messages still
    // run.
    if (!outcome && outcome.error().Is(base::ErrorKind::kCanceled)) return;  // queued messages wait
    auto next = handle.ag->DrainPending();
    if (!next) return;
    text = std::move(*next);
  }
}

// Cancellation is told apart from failure, and only a completed turn carries a final text. If the
// parent can't be found, the notice is dropped.
void Manager::Settle(const Handle& handle, const base::Result<std::string>& outcome) {
  std::string result;
  std::string final_text;
  if (outcome) {
    result = "completed";
    final_text = *outcome;
  } else if (outcome.error().Is(base::ErrorKind::kCanceled)) {
    result = "interrupted";
  } else {
    result = "failed: " + outcome.error().Message();
  }
  if (auto parent = Find(handle.parent)) {
    parent->EnqueueNotice(SettleNotice(handle.id, handle.label, result, OneLine(final_text, 400)));
  }
}

std::shared_ptr<Agent> Manager::Find(const std::string& id) const {
  // The root is not in agents_, so it is checked first. An unknown id gives null.
  if (root_ && id == root_->ID()) return root_;
  base::MutexLock lock(mu_);
  auto it = agents_.find(id);
  if (it == agents_.end()) return nullptr;
  return it->second.ag;
}

// An agent may interrupt itself or anything below it. In a chain root, A, B, the agents root, A
// and B may interrupt B, but A's sibling may not. The root's own id is not in the table and is
// reported as unknown.
base::Status Manager::Interrupt(const Agent& caller, const std::string& id) {
  std::shared_ptr<Agent> target;
  {
    base::MutexLock lock(mu_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return base::Errf("unknown agent id {}", base::Quote(id));
    bool allowed = id == caller.ID();
    const Handle* cur = &it->second;
    while (!allowed) {
      if (cur->parent == caller.ID()) {
        allowed = true;
        break;
      }
      // The climb ends at the root, which has no entry. A root caller is still recognised, because
      // the parent id is compared before this lookup.
      auto up = agents_.find(cur->parent);
      if (up == agents_.end()) break;
      cur = &up->second;
    }
    if (!allowed) {
      return base::Errf(
          "agent {} is not your descendant; you may only interrupt your direct child or deeper agents "
          "under you",
          base::Quote(id));
    }
    // The pointer is copied so that the agent can be interrupted after mu_ is released.
    target = it->second.ag;
  }
  if (!target) return base::Errf("agent {} not found", base::Quote(id));
  target->Interrupt();
  return base::Ok();
}

void Manager::InterruptAll() {
  // TreeAgents returns a copy that includes the root, so mu_ is free while the agents are
  // interrupted.
  for (const auto& agent : TreeAgents()) agent->Interrupt();
}

std::vector<std::shared_ptr<Agent>> Manager::TreeAgents() const {
  base::MutexLock lock(mu_);
  std::vector<std::shared_ptr<Agent>> out;
  if (root_) out.push_back(root_);
  for (const auto& [id, handle] : agents_) {
    if (handle.ag) out.push_back(handle.ag);
  }
  return out;
}

// Grandchildren are refused along with unknown ids. Success covers both a message that starts a
// turn and one left waiting behind a running turn, so it does not mean the child has read it.
base::Status Manager::SendMessage(const Agent& caller, const std::string& id, const std::string& message) {
  Handle handle;
  {
    base::MutexLock lock(mu_);
    auto it = agents_.find(id);
    if (it == agents_.end() || it->second.parent != caller.ID()) {
      return base::Errf(
          "subagent {} is not your direct child (send_message works on depth-1 children only; use "
          "list_agents to recall them)",
          base::Quote(id));
    }
    handle = it->second;
  }
  if (!handle.ag) return base::Errf("subagent {} not found", base::Quote(id));
  if (auto text = handle.ag->QueueOrClaim(message)) StartBackground(handle, std::move(*text));
  return base::Ok();
}

std::vector<Handle> Manager::ChildrenOfLocked(const std::string& id) const {
  std::vector<Handle> out;
  for (const auto& [key, handle] : agents_) {
    if (handle.parent == id) out.push_back(handle);
  }
  // Sorted by creation number, because ids compared as text would put agent_10 before agent_2.
  std::sort(out.begin(), out.end(), [](const Handle& a, const Handle& b) { return a.seq < b.seq; });
  return out;
}

// The caller holds mu_ through the whole recursion. Each child's line comes before those of its
// own descendants, and the depth limit bounds the recursion.
void Manager::ListLocked(const std::string& id, bool deep, std::vector<std::string>& lines) const {
  for (const auto& child : ChildrenOfLocked(id)) {
    std::string status = child.ag && child.ag->IsRunning() ? "running" : "idle";
    if (deep) {
      lines.push_back(fmt::format("{}  depth={} parent={} status={} label={}", child.id, child.depth,
                                  child.parent, status, base::Quote(child.label)));
      ListLocked(child.id, true, lines);
    } else {
      lines.push_back(fmt::format("{}  status={} label={}", child.id, status, base::Quote(child.label)));
    }
  }
}

std::string Manager::ListAgents(const Agent& caller, std::string_view scope) const {
  base::MutexLock lock(mu_);
  std::vector<std::string> lines;
  // Any scope other than the exact word descendants lists direct children only.
  ListLocked(caller.ID(), scope == "descendants", lines);
  if (lines.empty()) return "no continuable background subagents; start one with subagent or subagent_fork";
  return base::Join(lines, "\n") +
         "\n(send_message works on these entries; the snapshot is not a delivery promise — send_message "
         "performs the authoritative check)";
}

// Climbs from each running agent towards the root and stops at the first that has agent_id above
// it. The agent itself does not count, since the comparison starts with the parent.
bool Manager::HasRunningDescendants(const std::string& agent_id) const {
  base::MutexLock lock(mu_);
  for (const auto& [id, handle] : agents_) {
    if (!handle.ag || !handle.ag->IsRunning()) continue;
    const Handle* cur = &handle;
    for (;;) {
      if (cur->parent == agent_id) return true;
      auto up = agents_.find(cur->parent);
      if (up == agents_.end()) break;
      cur = &up->second;
    }
  }
  return false;
}

// The root's policy is not touched, as it is not in agents_, and children registered later are not
// covered by this call. The callback runs with mu_ held.
void Manager::SetPolicyAll(const std::function<void(tools::FsPolicy&)>& apply) {
  base::MutexLock lock(mu_);
  for (const auto& [id, handle] : agents_) {
    if (handle.ag && handle.ag->Fs()) apply(*handle.ag->Fs());
  }
}

}  // namespace vyx::agent

// A Harness is one session of the agent: the root agent that talks to the human, the sub-agent
// manager, the session's goal state and to-do list, the workspace file policy, the artifacts
// folder, the skills, the plugins, the session store, the model client and the settings. Every
// front end builds one with Build, drives its root agent, may switch its model client and its file
// policy, and at the end calls StopBackground and then Close.
//
// Ownership: the harness owns every object Build makes (agents, registries, job managers, the file
// policy, the to-do list, the store, the artifacts folder). The model client and the settings record
// are shared with the front end that passed them; the plugin manager is process-wide and outlives
// every harness. Tools hold the harness weakly, so dropping the last shared_ptr ends it.
//
// Thread safety: every method may be called from any task. SetCacheKey and SetHost are meant for
// the time before the first turn (restoring a session, a front end installing its host).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/opened_dir.h"
#include "base/mutex.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/goal.h"
#include "vyx-harness/agent/manager.h"
#include "vyx-harness/config/settings.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/store/store.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/host.h"
#include "vyx-harness/tools/memory.h"
#include "vyx-harness/tools/registry.h"
#include "vyx-harness/tools/skills.h"
#include "vyx-harness/tools/todo.h"

namespace vyx::plugin {
class Manager;
}

namespace vyx::agent {

// What a front end passes to Build. Every field may be left empty.
struct Options {
  // Workspace root; "" is the process's current folder. One in the harness's hidden folders is
  // refused (tools::CheckWorkspace) unless it lies within own_workspace.
  std::string workspace;
  // A folder made inside a hidden folder for this session alone (a server conversation's default
  // workspace), or "".
  std::string own_workspace;
  // Model client; null gives an empty model name in the system prompt and the shell environment.
  std::shared_ptr<llm::Client> client;
  // The settings record, shared with the front end (SetPolicy changes its policy in memory);
  // null loads it with config::LoadFileForUpdate.
  std::shared_ptr<config::Settings> settings;
  // Tool host of the root agent; null gives a NoopHost with the settings' auto_approve.
  std::shared_ptr<tools::Host> host;
  // Step limit of the root's turns; <= 0 takes the settings' max_steps when above 0, else 100.
  int max_steps = 0;
  // Custom body of the system prompt; "" gives the default body.
  std::string system_prompt;
  // Host briefing added to the system prompt; "" gives none.
  std::string host_context;
  // Deepest sub-agent level; <= 0 gives 3.
  int depth_limit = 0;
  // Tool names switched off in every agent of the session (they stay off whatever is registered
  // under them later, until a registry's EnableAll).
  std::vector<std::string> disabled_tools;
  // Skill catalog; null loads the skills of the settings home and the workspace.
  std::shared_ptr<const tools::SkillCatalog> skills;
  // A skill whose whole text goes into the system prompt; "" for none.
  std::string default_skill;
  // True: the session has no plugin manager.
  bool no_plugins = false;
  // Its end cuts the plugins' start short (an interrupt while they connect).
  base::Context start = base::Context::Background();
  // Root of the session store; "" is the workspace.
  std::string store_root;
  // A folder of the caller's for the saved outputs (Artifacts::At), kept when the harness closes;
  // "" is a private folder in the settings home, removed when the harness closes.
  std::string artifacts_dir;
};

class Harness : public std::enable_shared_from_this<Harness> {
 public:
  // Builds a session (see Build below).
  static base::Result<std::shared_ptr<Harness>> Build(Options options);

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness();

  // ---- The session's parts (fixed after Build) ----
  const std::shared_ptr<Agent>& Root() const { return root_; }
  const std::shared_ptr<agent::Manager>& Manager() const { return manager_; }
  const std::shared_ptr<GoalState>& Goals() const { return goals_; }
  const std::shared_ptr<tools::TodoState>& Todos() const { return todos_; }
  const std::shared_ptr<tools::FsPolicy>& Fs() const { return fs_; }
  const std::shared_ptr<tools::Artifacts>& Artifacts() const { return artifacts_; }
  const std::shared_ptr<const tools::SkillCatalog>& Skills() const { return skills_; }
  // Null when the session was built with no_plugins.
  const std::shared_ptr<plugin::Manager>& Plugins() const { return plugins_; }
  const std::shared_ptr<store::Store>& Store() const { return store_; }
  // The settings record (the front end's, or the one Build loaded). Its policy is written under the
  // harness's policy lock; read the policy through Policy().
  const std::shared_ptr<config::Settings>& Settings() const { return settings_; }
  // The workspace root as given (or the current folder).
  const std::string& Workspace() const { return root_dir_; }
  // The workspace as opened at the start of the session: the harness reads and writes its own
  // files there (memory, grants, skills, sessions) and the file tools walk from it, never from
  // the path again, which commands may swap for a link.
  const std::shared_ptr<base::OpenedDir>& WorkspaceDir() const { return ws_dir_; }
  // The plugin warnings and workspace trust notices that went into the system prompt.
  const std::vector<std::string>& PluginWarnings() const { return plug_warn_; }
  const std::vector<std::string>& TrustNotices() const { return trust_warn_; }
  // The root runs as an orchestrator (read, grep, glob, web_search switched off).
  bool Orchestrated() const { return orchestrated_; }
  // The tool names the root leaves out: the session's disabled tools and, for an orchestrator, the
  // four it gives to its sub-agents. A registry's EnableAll turns them back on; a caller that uses
  // it disables these again right after.
  std::vector<std::string> RootLeavesOut() const;

  // ---- Model client ----
  // The current model client (may be null).
  std::shared_ptr<llm::Client> Client() const;
  // Makes client (never null) the session's client: it gets the settings' reasoning effort (when
  // set) and the session's cache key; the root agent switches to it and its system text names the
  // new model. Existing sub-agents keep their client; later ones take the new one.
  void SwitchClient(std::shared_ptr<llm::Client> client);

  // ---- Prompt cache key ----
  // "vyx-" and 32 lower-case hexadecimal digits, made by Build.
  std::string CacheKey() const;
  // An empty key is ignored; otherwise the harness keeps it and hands it to the current client.
  void SetCacheKey(const std::string& key);

  // ---- File policy ----
  // The settings' policy text in normal form ("off", "read-workspace", "write-workspace",
  // "write-workspace|read-workspace").
  std::string Policy() const;
  // Normalises text, makes it the settings record's policy (in memory only), applies its switches
  // to the file policy of the session and of every sub-agent, and returns the normal form.
  std::string SetPolicy(std::string_view text);
  // SetPolicy, unless the change lifts a limit of the policy in effect and may_widen is false:
  // then nothing changes and the answer is empty. The look and the change are one step.
  std::optional<std::string> ChangePolicy(std::string_view text, bool may_widen);

  // ---- Host ----
  // Replaces the root agent's host and the escalation host of the session's file policy. Call
  // before the first turn. Sub-agents keep their own non-interactive hosts.
  void SetHost(std::shared_ptr<tools::Host> host);

  // ---- Environment and memory wiring (also used by the tools) ----
  // "QVZ_WORKSPACE=<root>", "QVZ_MODEL=<model>", "VYX_WORKSPACE=<root>", "VYX_MODEL=<model>";
  // the model name of the current client ("" without one).
  std::vector<std::string> ManagedEnv() const;
  // The memory files: <workspace>/.vyx/memory.json, <settings home>/memory.json, no cluster file.
  tools::MemoryDeps MemoryFiles() const;
  // The system text for an agent with this registry (see the system prompt): a sub-agent's tool
  // list leaves out ask_user_question and never carries the orchestrator section.
  std::string SystemPromptFor(const tools::Registry& registry, bool subagent, const std::string& label,
                              const std::string& custom_body) const;

  // ---- End of the session ----
  // Interrupts the current turn of every agent of the session, then kills the background jobs of
  // every agent of the tree, root included, with the reason "session closed". Returns at once.
  void StopBackground();
  // Ends the session's writers and removes the artifacts folder (unless it is the caller's, see
  // Options::artifacts_dir): stops what is still running
  // (StopBackground), cancels and waits for workflow agents nobody awaited, waits (bounded) until
  // no agent turn and no job is still running, then removes the folder. Idempotent.
  void Close();

 private:
  Harness() = default;
  struct Internal;  // build and registration steps (harness.cpp)
  friend struct Internal;

  std::shared_ptr<Agent> root_;
  std::shared_ptr<agent::Manager> manager_;
  std::shared_ptr<GoalState> goals_;
  std::shared_ptr<tools::TodoState> todos_;
  std::shared_ptr<tools::FsPolicy> fs_;
  std::shared_ptr<tools::Artifacts> artifacts_;
  bool keep_artifacts_ = false;  // the folder is the caller's (Options::artifacts_dir)
  std::shared_ptr<const tools::SkillCatalog> skills_;
  std::shared_ptr<plugin::Manager> plugins_;
  std::shared_ptr<store::Store> store_;

  mutable base::Mutex client_mu_;
  std::shared_ptr<llm::Client> client_ VYX_GUARDED_BY(client_mu_);
  mutable base::Mutex policy_mu_;         // guards settings_->policy
  base::Mutex change_mu_;                 // one policy change at a time, taken before policy_mu_
  std::shared_ptr<config::Settings> settings_;

  std::string root_dir_;
  std::shared_ptr<base::OpenedDir> ws_dir_;
  std::string settings_home_;
  std::string cache_key_;
  std::vector<std::string> disabled_;
  std::string def_skill_;
  std::string host_ctx_;
  std::vector<std::string> plug_warn_;
  std::vector<std::string> trust_warn_;
  bool orchestrated_ = false;
  std::once_flag closed_;
};

// Builds a harness for one session, in this order: workspace, settings (errors "加载配置: cause"),
// host, artifacts folder, skills, plugins (the process-wide manager; the first build of a process
// waits while the plugins connect), session store, prompt cache key, the harness, the file policy,
// plugin warnings and trust notices, the root agent ("agent_root", "main"), step limit, compaction
// threshold, reasoning effort, sub-agent manager, the root's tools (all 28 built-in tools and the
// plugin tools), the system text, the sub-agent factory and the to-do change hook ("todos" events
// on the root). Fails only when the current folder cannot be found, the settings cannot be loaded
// or the artifacts folder cannot be made.
base::Result<std::shared_ptr<Harness>> Build(Options options);

// A new prompt cache key: "vyx-" and 32 lower-case hexadecimal digits from the system's random
// source (without one the process ends, as for every other random name it makes).
std::string NewCacheKey();

}  // namespace vyx::agent

/*
 * Assembles one agent session from options and settings, then switches its client and policy and
 * finally shuts it down. Build settles workspace, settings and host first, then makes the root
 * agent, the sub-agent manager and the root's tools, because tool registration and the system text
 * read state set by earlier steps. Sub-agents come later through the factory handed to the
 * manager, which runs the same registration with a host and file policy of their own. Callbacks
 * hold harness and agents by weak pointer, so stored tools do not keep the session alive. Close
 * stops turns and jobs before it removes the artifacts folder.
 */
#include "vyx-harness/agent/harness.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "vyx-harness/agent/ralph.h"
#include "vyx-harness/agent/system_prompt.h"
#include "vyx-harness/agent/workflow.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/config/policy.h"
#include "vyx-harness/config/runtime.h"
#include "vyx-harness/plugin/manager.h"
#include "vyx-harness/tools/bash.h"
#include "vyx-harness/tools/file_tools.h"
#include "vyx-harness/tools/hidden_paths.h"
#include "vyx-harness/tools/jobs.h"
#include "vyx-harness/tools/plan_tools.h"
#include "vyx-harness/tools/question_tool.h"
#include "vyx-harness/tools/read_image.h"
#include "vyx-harness/tools/web_search.h"

namespace vyx::agent {
namespace {

// The tools an orchestrating root gives to its sub-agents.
const std::vector<std::string> kOrchestratorLeavesOut = {"read", "grep", "glob", "web_search"};

}  // namespace

namespace {

constexpr std::string_view kSessionClosed = "session closed";
// Close waits this long at most for turns and jobs to wind down after they were stopped.
constexpr auto kCloseGuard = std::chrono::seconds(10);

// Reads the agent's host at the moment of the call; the front end may replace it after Build.
tools::HostGetter HostOf(const std::shared_ptr<Agent>& agent) {
  // The tools that keep this getter sit in the agent's own registry, so a strong pointer here
  // would close a cycle and the agent would never be freed. Once the agent is gone the getter
  // answers null.
  return [weak = std::weak_ptr<Agent>(agent)]() -> std::shared_ptr<tools::Host> {
    auto a = weak.lock();
    return a ? a->Host() : nullptr;
  };
}

// The plan-mode controller of one agent: its own flag, its host at call time.
std::shared_ptr<tools::PlanControl> PlanCtl(const std::shared_ptr<Agent>& agent) {
  std::weak_ptr<Agent> weak = agent;
  // Both callbacks lock the agent at call time: after its end the query reports false and the
  // switch does nothing.
  return std::make_shared<tools::PlanControl>(
      [weak] {
        auto a = weak.lock();
        return a && a->InPlanMode();
      },
      [weak](bool on) {
        if (auto a = weak.lock()) a->SetPlanMode(on);
      },
      HostOf(agent));
}

base::Result<std::string> CurrentDir() {
  std::string buf(4096, '\0');
  // getcwd fails with ERANGE when the path and its terminator need more than the 4096 bytes; like
  // other failures this comes back as an error carrying errno.
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return base::Err(base::PathError("getwd", ".", errno));
  }
  // The buffer is still 4096 characters long here, so the path is cut at its terminator. For
  // "/tmp/w" 6 characters remain; without the cut, NUL padding would end up inside every path
  // joined to it.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

std::vector<std::string> Harness::RootLeavesOut() const {
  std::vector<std::string> names = disabled_;
  // With disabled_ = {"bash"} an orchestrating root gives bash, read, grep, glob, web_search. A
  // name that is in both lists appears twice.
  if (orchestrated_) names.insert(names.end(), kOrchestratorLeavesOut.begin(), kOrchestratorLeavesOut.end());
  return names;
}

// 16 random bytes become 32 hexadecimal digits, so the key has 36 characters with its prefix.
std::string NewCacheKey() { return "vyx-" + base::RandomHex(16); }

// The steps of Build, tool registration and the sub-agent factory, with access to the harness.
struct Harness::Internal {
  static config::PolicyFlags Limit(const Harness& h) {
    // A sub-agent can be created while another task runs ChangePolicy, which replaces this string
    // under the same lock.
    base::MutexLock lock(h.policy_mu_);
    return config::ParsePolicy(h.settings_->policy);
  }

  static std::shared_ptr<tools::FsPolicy> NewFsPolicy(const Harness& h, std::shared_ptr<tools::Host> host) {
    // The flags are a snapshot taken at creation. Later changes reach the record through
    // ChangePolicy, which pushes them into the session's policy and those of the sub-agents.
    auto flags = Limit(h);
    auto fs = tools::NewFsPolicy(h.root_dir_, flags.write, flags.read, std::move(host), h.settings_home_, h.ws_dir_);
    // Saved outputs may lie in the hidden settings home, which the file tools otherwise refuse;
    // the policy must know this session's folder to let them read its own outputs.
    fs->SetArtifacts(h.artifacts_);
    return fs;
  }

  // Fills the agent's registry. fs is the file policy its file tools work under: the session's for
  // the root, the sub-agent's own record (whose escalations reach its own non-interactive host, so
  // a sub-agent never asks a person) for every sub-agent.
  static void RegisterTools(Harness& h, const std::shared_ptr<Agent>& agent, bool human,
                            const std::shared_ptr<tools::FsPolicy>& fs) {
    tools::Registry& reg = agent->Reg();
    // Registration of built-in names only fails for names that are not built in; the names below
    // all are, so the statuses carry nothing to act on.
    if (!h.disabled_.empty()) reg.Disable(h.disabled_);
    (void)tools::RegisterFs(reg, h.root_dir_, fs, h.artifacts_);
    (void)tools::RegisterReadImage(reg, fs);
    {
      tools::BashDeps deps;
      deps.workspace = h.root_dir_;
      deps.workspace_dir = h.ws_dir_;
      deps.host = HostOf(agent);
      // Shell and file tools share one policy record, so a single SetPolicy on it changes both.
      deps.policy = fs;
      deps.jobs = agent->Jobs();
      deps.artifacts = h.artifacts_;
      // A function rather than a finished list, so that an evaluation after SwitchClient names the
      // new model. With the harness gone it yields no variables.
      deps.env = [weak = h.weak_from_this()]() -> std::vector<std::string> {
        auto hh = weak.lock();
        return hh ? hh->ManagedEnv() : std::vector<std::string>{};
      };
      (void)tools::RegisterBash(reg, std::move(deps));
    }
    (void)tools::RegisterJobTools(reg, agent->Jobs());
    (void)tools::RegisterWebSearch(reg);
    (void)tools::RegisterSkill(reg, h.skills_);
    (void)tools::RegisterTodoWrite(reg, h.todos_);
    (void)tools::RegisterMemory(reg, h.MemoryFiles());
    (void)RegisterAgentTools(reg, agent, h.manager_);
    (void)RegisterWorkflow(reg, agent, h.manager_);
    // Tools that talk to the person or steer the whole session go to the root. A sub-agent gets a
    // refusing form of the question tool instead, so such a call ends in an error and not in front
    // of a person.
    if (human) {
      (void)tools::RegisterAskUser(reg, HostOf(agent));
      (void)tools::RegisterSetPolicy(reg, HostOf(agent), [weak = h.weak_from_this()](const std::string& p) {
        // The harness owns the root, whose registry stores this callback, so a strong capture
        // would keep the harness alive for good.
        if (auto hh = weak.lock()) hh->SetPolicy(p);
      });
      (void)RegisterGoalTools(reg, agent, h.goals_);
      (void)RegisterRalph(reg, agent, h.manager_);
      auto ctl = PlanCtl(agent);
      (void)tools::RegisterEnterPlanMode(reg, ctl, ctl);
      // The root gives up its gathering tools only if it can delegate: when "subagent" is among
      // the disabled tools, Has is false and the root keeps read, grep, glob and web_search. The
      // test therefore has to follow the registrations above.
      if (config::OrchestratorRuntime(h.settings_.get()) && reg.Has("subagent")) {
        reg.Disable(kOrchestratorLeavesOut);
        // SystemPromptFor and RootLeavesOut read this flag, so the root's system text must be made
        // after its tools are registered.
        h.orchestrated_ = true;
      }
    } else {
      (void)tools::RegisterAskUserDenied(reg);
    }
    (void)tools::RegisterExitPlanMode(reg, PlanCtl(agent), HostOf(agent));
    if (h.plugins_) {
      // The predicate asks the policy for its limits at the time of the call, so a later SetPolicy
      // counts without registering the plugin tools again. It is true as soon as one of the two
      // limits is on.
      agent->SetPlanExtra(h.plugins_->RegisterInto(reg, [fs] {
        tools::PolicyLimits limits = fs->Limits();
        return limits.observe || limits.read_limit;
      }));
    }
  }

  static std::shared_ptr<Agent> NewChild(Harness& h, const std::shared_ptr<Agent>& parent,
                                         const std::string& label, const std::vector<llm::Message>& seed) {
    // Client() gives the client current at this moment: a child made after SwitchClient gets the
    // new one, and those made before keep theirs.
    auto child = Agent::New("", h.Client(), std::make_shared<tools::Registry>());
    // One host object serves both the child and its file policy, so escalations are settled by
    // auto_approve without a person.
    auto host = std::make_shared<tools::NoopHost>(h.settings_->auto_approve);
    child->SetHost(host);
    child->SetTodos(std::make_shared<tools::TodoState>());
    child->SetFs(NewFsPolicy(h, host));
    child->SetMaxSteps(parent->MaxSteps());
    // Needs the file policy set above, and must run before the system text, which lists the
    // registered tools.
    RegisterTools(h, child, /*human=*/false, child->Fs());
    child->SetSystemText(h.SystemPromptFor(child->Reg(), /*subagent=*/true, label, ""));
    // The seed's first message is dropped as the system message, and the child's own system text
    // takes its place: a seed of 5 messages gives a history of 5, one new and four copied. The
    // test for empty also keeps seed.begin() + 1 valid.
    if (!seed.empty()) {
      std::vector<llm::Message> history;
      history.reserve(seed.size());
      llm::Message system;
      system.role = "system";
      system.content = child->SystemText();
      history.push_back(std::move(system));
      history.insert(history.end(), seed.begin() + 1, seed.end());
      child->ReplaceHistory(std::move(history));
    }
    // The guard looks at the root's flag even for a child of a child, so plan mode on the root
    // holds for the whole tree. Once the root is gone it answers false.
    child->SetPlanGuard([weak = std::weak_ptr<Agent>(h.root_)] {
      auto root = weak.lock();
      return root && root->InPlanMode();
    });
    return child;
  }
};

Harness::~Harness() = default;

base::Result<std::shared_ptr<Harness>> Build(Options options) { return Harness::Build(std::move(options)); }

// The early returns lie in steps 1 and 2, before a harness object exists, so a failed build has no
// session to tear down.
base::Result<std::shared_ptr<Harness>> Harness::Build(Options options) {
  // 1. Workspace.
  std::string workspace = options.workspace;
  if (workspace.empty()) {
    VYX_ASSIGN_OR_RETURN(workspace, CurrentDir());
  }
  // Checks the resolved path, so a workspace taken from the current folder has to pass as well.
  VYX_RETURN_IF_ERROR(tools::CheckWorkspace(workspace, options.own_workspace));
  // Opened before anything of the session runs; from here on the session reaches it by this
  // descriptor only.
  auto ws_dir = std::make_shared<base::OpenedDir>(workspace);
  // 2. Settings.
  std::shared_ptr<config::Settings> settings = options.settings;
  if (!settings) {
    auto loaded = config::LoadFileForUpdate();
    if (!loaded) return base::Err(base::Wrap(loaded.error(), "加载配置"));
    settings = std::make_shared<config::Settings>(std::move(*loaded));
  }
  // 3. Host.
  std::shared_ptr<tools::Host> host = options.host;
  if (!host) host = std::make_shared<tools::NoopHost>(settings->auto_approve);
  // 4. Artifacts.
  std::string settings_home = config::Home();
  std::shared_ptr<tools::Artifacts> artifacts = options.artifacts_dir.empty()
                                                    ? tools::Artifacts::Create(tools::ArtifactsParent(settings_home))
                                                    : tools::Artifacts::At(options.artifacts_dir);
  // 5. Skills.
  std::shared_ptr<const tools::SkillCatalog> skills = options.skills;
  if (!skills) skills = tools::LoadSkills(*ws_dir);
  // 6. Plugins.
  std::shared_ptr<plugin::Manager> plugins;
  if (!options.no_plugins) plugins = plugin::Shared(settings.get(), options.start);
  // 7. Session store.
  auto store = options.store_root.empty() ? std::make_shared<store::Store>(ws_dir)
                                          : std::make_shared<store::Store>(options.store_root);
  // 8. Prompt cache key.
  std::string cache_key = NewCacheKey();

  // 9. The harness.
  std::shared_ptr<Harness> h(new Harness());
  h->goals_ = std::make_shared<GoalState>();
  h->todos_ = std::make_shared<tools::TodoState>();
  h->artifacts_ = std::move(artifacts);
  h->keep_artifacts_ = !options.artifacts_dir.empty();
  h->skills_ = std::move(skills);
  h->plugins_ = std::move(plugins);
  h->store_ = std::move(store);
  const std::shared_ptr<llm::Client>& client = options.client;
  {
    // No other task can hold the harness yet; the lock meets the VYX_GUARDED_BY rule on client_.
    base::MutexLock lock(h->client_mu_);
    h->client_ = client;
  }
  h->settings_ = std::move(settings);
  h->root_dir_ = workspace;
  h->ws_dir_ = std::move(ws_dir);
  h->settings_home_ = std::move(settings_home);
  h->cache_key_ = std::move(cache_key);
  // Has to be in place before step 19, where RegisterTools switches these names off.
  h->disabled_ = std::move(options.disabled_tools);
  h->def_skill_ = std::move(options.default_skill);
  h->host_ctx_ = std::move(options.host_context);
  // 10. The client learns the cache key.
  if (client) client->SetCacheKey(h->cache_key_);
  // 11. File policy.
  h->fs_ = Internal::NewFsPolicy(*h, host);
  // 12. Plugin warnings.
  if (h->plugins_) h->plug_warn_ = h->plugins_->Warnings();
  // 13. Trust notices.
  if (std::string n = h->fs_->GrantsNotice(); !n.empty()) h->trust_warn_.push_back(std::move(n));
  // Notices must be gathered before step 21: the system text copies the list, so later entries
  // would not show up in the root's text.
  if (std::string n = tools::ProjectMemoryNotice(*h->ws_dir_); !n.empty()) h->trust_warn_.push_back(std::move(n));
  // 14. The root agent.
  auto root = Agent::New(std::string(kRootID), client, std::make_shared<tools::Registry>());
  root->SetLabel(std::string(kMainLabel));
  root->SetHost(host);
  root->SetTodos(h->todos_);
  root->SetFs(h->fs_);
  // NewChild takes the plan guard from root_, so it must be set before the factory can make a
  // child.
  h->root_ = root;
  // 15. Step limit.
  if (options.max_steps > 0) {
    root->SetMaxSteps(options.max_steps);
  } else if (h->settings_->max_steps > 0) {
    // Reached when the option is 0 or negative. The 64-bit setting is capped before narrowing: 50
    // stays 50, while 5000000000 becomes 2147483647. If neither value is positive, the agent's own
    // default stands.
    root->SetMaxSteps(static_cast<int>(std::min<int64_t>(h->settings_->max_steps, INT32_MAX)));
  }
  // 16. Compaction threshold, as it stands (0 default, negative off).
  root->SetCompactThreshold(static_cast<int>(
      std::clamp<int64_t>(h->settings_->compact_threshold, INT32_MIN, INT32_MAX)));
  // 17. Reasoning effort.
  if (!h->settings_->reasoning_effort.empty()) root->SetReasoningEffort(h->settings_->reasoning_effort);
  // 18. Sub-agent manager.
  h->manager_ = std::make_shared<agent::Manager>(root, options.depth_limit);
  // The agent and workflow tools registered in step 19 take the manager, so it is made and
  // attached first.
  root->SetManager(h->manager_);
  root->SetGoals(h->goals_);
  // 19. The root's tools.
  Internal::RegisterTools(*h, root, /*human=*/true, h->fs_);
  // 20. The root agent.
  root->SetRoot(true);
  // 21. System text.
  root->SetSystemText(h->SystemPromptFor(root->Reg(), /*subagent=*/false, "", options.system_prompt));
  // 22. Sub-agent factory. The manager lives inside the harness, so the factory holds it weakly.
  h->manager_->SetFactory([weak = std::weak_ptr<Harness>(h)](const std::shared_ptr<Agent>& parent,
                                                             const std::string& label,
                                                             const std::vector<llm::Message>& seed)
                              -> std::shared_ptr<Agent> {
    auto hh = weak.lock();
    if (!hh) return nullptr;
    return Internal::NewChild(*hh, parent, label, seed);
  });
  // 23. To-do changes become "todos" events on the root.
  h->todos_->SetOnChange([weak = std::weak_ptr<Agent>(root)](const tools::TodoList& items) {
    if (auto r = weak.lock()) r->Emit("todos", tools::TodosJson(items));
  });
  return h;
}

std::shared_ptr<llm::Client> Harness::Client() const {
  // Returns a copy of the pointer made under the lock, so the caller's client stays alive even if
  // SwitchClient replaces it meanwhile.
  base::MutexLock lock(client_mu_);
  return client_;
}

void Harness::SwitchClient(std::shared_ptr<llm::Client> client) {
  if (!client) return;
  // Effort and cache key are set before the client is published, so a task that picks it up does
  // not send a request without them.
  if (!settings_->reasoning_effort.empty()) client->SetReasoningEffort(settings_->reasoning_effort);
  client->SetCacheKey(CacheKey());
  {
    // The lock covers the assignment alone; the root is called after its release, so that agent
    // code may call Client() without deadlock.
    base::MutexLock lock(client_mu_);
    client_ = client;
  }
  root_->SetClient(client);
  root_->UpdateModelIdentity(client->Model());
}

std::string Harness::CacheKey() const {
  base::MutexLock lock(client_mu_);
  return cache_key_;
}

void Harness::SetCacheKey(const std::string& key) {
  if (key.empty()) return;
  std::shared_ptr<llm::Client> client;
  {
    base::MutexLock lock(client_mu_);
    cache_key_ = key;
    client = client_;
  }
  if (client) client->SetCacheKey(key);
}

std::string Harness::Policy() const {
  base::MutexLock lock(policy_mu_);
  // The record may hold the text as someone typed it in the settings file, so it is normalised on
  // reading too.
  return config::NormalizePolicy(settings_->policy);
}

// The dereference holds because ChangePolicy returns empty only when may_widen is false.
std::string Harness::SetPolicy(std::string_view text) { return *ChangePolicy(text, true); }

std::optional<std::string> Harness::ChangePolicy(std::string_view text, bool may_widen) {
  // Held from the comparison to the last sub-agent. Without it two changes could interleave and
  // leave the settings on one policy and the file policies on the other. Policy() takes policy_mu_
  // itself, so that lock must not be held yet.
  base::MutexLock change(change_mu_);
  // Going from "write-workspace" to "off" lifts a limit: with may_widen false the call ends here
  // and nothing has been touched.
  if (!may_widen && config::PolicyWidens(Policy(), text)) return std::nullopt;
  std::string normal = config::NormalizePolicy(text);
  config::PolicyFlags flags;
  {
    base::MutexLock lock(policy_mu_);
    settings_->policy = normal;
    flags = config::ParsePolicy(normal);
  }
  fs_->SetPolicy(flags.write, flags.read);
  manager_->SetPolicyAll([flags](tools::FsPolicy& p) { p.SetPolicy(flags.write, flags.read); });
  return normal;
}

void Harness::SetHost(std::shared_ptr<tools::Host> host) {
  // The host is kept in two places: tools reach it through the agent, escalations through the file
  // policy. Changing one alone would split questions and escalations between two front ends.
  root_->SetHost(host);
  fs_->SetHost(std::move(host));
}

std::vector<std::string> Harness::ManagedEnv() const {
  auto client = Client();
  std::string model = client ? client->Model() : std::string();
  return {"QVZ_WORKSPACE=" + root_dir_, "QVZ_MODEL=" + model, "VYX_WORKSPACE=" + root_dir_,
          "VYX_MODEL=" + model};
}

tools::MemoryDeps Harness::MemoryFiles() const {
  return tools::MemoryDeps{base::JoinPath(root_dir_, ".vyx/memory.json"),
                           base::JoinPath(settings_home_, "memory.json"), "", ws_dir_};
}

std::string Harness::SystemPromptFor(const tools::Registry& registry, bool subagent, const std::string& label,
                                     const std::string& custom_body) const {
  SystemPromptInputs in;
  in.workspace = root_dir_;
  auto client = Client();
  in.model = client ? client->Model() : std::string();
  for (auto& name : registry.Registered()) {
    // A sub-agent's registry does hold this name, in its refusing form; leaving it out of the
    // prompt keeps the model from being offered it.
    if (subagent && name == "ask_user_question") continue;
    in.tool_names.push_back(std::move(name));
  }
  in.skills = skills_;
  in.subagent = subagent;
  in.subagent_label = label;
  // orchestrated_ describes the root, while sub-agents keep their gathering tools, so the flag is
  // masked for them.
  in.orchestrator = !subagent && orchestrated_;
  in.plugin_warnings = plug_warn_;
  in.trust_notices = trust_warn_;
  in.default_skill = def_skill_;
  in.host_briefing = host_ctx_;
  return BuildSystemPrompt(custom_body, in);
}

void Harness::StopBackground() {
  // Turns are interrupted before jobs are killed, since a running turn could start further jobs.
  manager_->InterruptAll();
  for (const auto& a : manager_->TreeAgents()) {
    if (a->Jobs()) a->Jobs()->KillAll(std::string(kSessionClosed));
  }
}

void Harness::Close() {
  // A second caller that arrives during the first call waits for it to finish; later calls return
  // at once.
  std::call_once(closed_, [this] {
    // Whatever still runs may save into the artifacts folder (a command's full output, a search
    // list), so the folder goes only once every turn and job of the tree has ended.
    auto deadline = std::chrono::steady_clock::now() + kCloseGuard;
    for (;;) {
      // Repeated in each round, so that a job started between two passes is stopped as well.
      StopBackground();
      bool busy = false;
      for (const auto& a : manager_->TreeAgents()) {
        // Jobs are checked apart from turns because a background job can outlive the turn that
        // started it.
        if (a->IsRunning() || (a->Jobs() && a->Jobs()->ActiveCount() > 0)) {
          busy = true;
          break;
        }
      }
      // Tested after a full pass, so at least one stop is made. Past the deadline the loop ends
      // even if something is still busy, and the cleanup below goes ahead.
      if (!busy || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!keep_artifacts_) artifacts_->Cleanup();
  });
}

}  // namespace vyx::agent

// Harness assembly: what Build makes from options and settings, the tool sets of the root and of
// sub-agents, the policy and client switches, and the end of a session. Real temporary folders for
// the workspace and the settings home; the model provider is the project's fake on loopback.
#include "vyx-harness/agent/harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>

#include "base/fs.h"
#include "base/mutex.h"
#include "testing/fakes/fake_provider.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::agent {
namespace {

using tools::testing::ReadText;
using tools::testing::TempDir;
using tools::testing::WriteText;
using namespace std::chrono_literals;

// These 22 names are what a sub-agent registers without plugins. ask_user_question is among them
// because its refusing form is registered under the same name; tools such as enter_plan_mode are
// absent because they go to the root.
const std::vector<std::string> kSubagentTools = {
    "read",      "write",    "edit",          "glob",          "grep",         "read_image",
    "bash",      "job_output", "job_kill",    "job_list",      "web_search",   "skill",
    "todo_write", "memory",  "subagent",      "subagent_fork", "send_message", "interrupt_agent",
    "list_agents", "workflow", "ask_user_question", "exit_plan_mode"};

// Sets make the comparisons independent of registration order.
std::set<std::string> Names(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// Read from the tools' own table, so a newly added built-in is expected on the root without a
// change here.
std::set<std::string> BuiltinNames() {
  std::vector<std::string> names;
  for (const auto& t : tools::BuiltinTools()) names.push_back(t.name);
  return Names(names);
}

class HarnessTest : public ::testing::Test {
 protected:
  // Points the settings home at a temporary folder, so that settings, memory and artifacts of the
  // person running the tests stay untouched. The switch is cleared because an inherited value
  // would override the orchestrator setting that some tests rely on.
  void SetUp() override {
    ::setenv("VYX_HOME", home_.path().c_str(), 1);
    ::unsetenv("VYX_ORCHESTRATOR");
  }

  // Passing a settings record keeps Build from loading the settings file, and no_plugins keeps it
  // away from the process-wide plugin manager. Tests change single fields of the result before
  // they build.
  Options Opts() {
    Options o;
    o.workspace = ws_.path();
    o.settings = std::make_shared<config::Settings>();
    o.settings->policy = "off";
    o.no_plugins = true;
    return o;
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the
  // caller gets null and stops at its own ASSERT_TRUE.
  std::shared_ptr<Harness> MustBuild(Options o) {
    auto h = Build(std::move(o));
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Message());
    return h ? *h : nullptr;
  }

  // gtest makes a new fixture object per test, so both folders are fresh for each one.
  TempDir home_;
  TempDir ws_;
};

TEST_F(HarnessTest, BuildFromWorkspaceAloneLoadsSettingsAndMakesTheRoot) {
  // The plugin list is empty but no_plugins stays false, so a plugin manager must exist even with
  // nothing to start.
  WriteText(home_ / "settings.json", R"({"auto_approve": true, "policy": "write-workspace", "plugins": []})");
  Options o;
  o.workspace = ws_.path();
  auto h = MustBuild(o);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Root()->ID(), "agent_root");
  EXPECT_EQ(h->Root()->Label(), "main");
  EXPECT_TRUE(h->Root()->IsRoot());
  EXPECT_EQ(h->Store()->Root(), ws_.path());
  EXPECT_EQ(h->Policy(), "write-workspace");
  // Neither the options nor the file gives a limit, so the defaults 100 and 3 apply.
  EXPECT_EQ(h->Root()->MaxSteps(), 100);
  EXPECT_EQ(h->Manager()->DepthLimit(), 3);
  // No host was passed, so Build must make a NoopHost and carry auto_approve over from the file.
  auto* host = dynamic_cast<tools::NoopHost*>(h->Root()->Host().get());
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->auto_approve());
  EXPECT_TRUE(h->TrustNotices().empty());
  EXPECT_NE(h->Plugins(), nullptr);
  EXPECT_EQ(h->Artifacts()->Dir(), "");  // made by the first save
  // The root offers every built-in tool; its system text is in place.
  EXPECT_EQ(Names(h->Root()->Reg().Registered()), BuiltinNames());
  EXPECT_NE(h->Root()->SystemText().find(ws_.path()), std::string::npos);
  // The system text has to be the first message of the history as well, since the history is what
  // a turn starts from.
  EXPECT_EQ(h->Root()->History().at(0).content, h->Root()->SystemText());
  h->Close();
}

TEST_F(HarnessTest, BuildFailsOnUnreadableSettings) {
  WriteText(home_ / "settings.json", "{not json");
  Options o;
  o.workspace = ws_.path();
  auto h = Build(o);
  ASSERT_FALSE(h.has_value());
  // The expected text shows the wrapping: Build's own prefix comes first, then the cause from the
  // loader.
  EXPECT_TRUE(h.error().Message().starts_with("加载配置: parse ")) << h.error().Message();
}

TEST_F(HarnessTest, StepAndDepthLimits) {
  struct Case {
    int option;
    int64_t setting;
    int want;
  };
  // A positive option wins (7 over 50), a zero option falls back to the setting (50), and with no
  // positive value the default of 100 holds; -3 counts as not given. The depth limit of -1 becomes
  // 3 in the same way.
  for (const Case& c : {Case{0, 0, 100}, Case{7, 50, 7}, Case{0, 50, 50}, Case{-3, 0, 100}}) {
    auto o = Opts();
    o.max_steps = c.option;
    o.settings->max_steps = c.setting;
    o.depth_limit = -1;
    auto h = MustBuild(o);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Root()->MaxSteps(), c.want) << c.option << " " << c.setting;
    EXPECT_EQ(h->Manager()->DepthLimit(), 3);
    h->Close();
  }
}

TEST_F(HarnessTest, CacheKeysDifferAndReachTheClient) {
  auto a = MustBuild(Opts());
  // Both sessions share the workspace and the settings home, so the difference between the keys
  // can only come from the random part.
  auto b = MustBuild(Opts());
  ASSERT_TRUE(a && b);
  std::regex form("vyx-[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(a->CacheKey(), form)) << a->CacheKey();
  EXPECT_TRUE(std::regex_match(b->CacheKey(), form)) << b->CacheKey();
  EXPECT_NE(a->CacheKey(), b->CacheKey());
  // An empty key must leave the generated one in place.
  a->SetCacheKey("");
  EXPECT_TRUE(std::regex_match(a->CacheKey(), form));
  // A restored key is taken as it is; the "vyx-" form binds generated keys only. There is no
  // client here, so the call also covers the null case.
  a->SetCacheKey("restored");
  EXPECT_EQ(a->CacheKey(), "restored");
  a->Close();
  b->Close();
}

TEST_F(HarnessTest, PolicySwitchReachesEveryFilePolicy) {
  auto h = MustBuild(Opts());
  ASSERT_TRUE(h);
  // Registered before the change on purpose: its file policy was made from the "off" flags and can
  // only learn the new ones through SetPolicyAll.
  auto child = h->Manager()->Register(h->Root(), "helper", {});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // Blanks and the reversed order in the input show that the returned text is the normal form and
  // not an echo.
  EXPECT_EQ(h->SetPolicy(" read-workspace | write-workspace "), "write-workspace|read-workspace");
  EXPECT_EQ(h->Policy(), "write-workspace|read-workspace");
  EXPECT_EQ(h->Settings()->policy, "write-workspace|read-workspace");
  // The two records belong to the session and to the sub-agent; with both words in the policy each
  // must report both limits.
  for (const auto& fs : {h->Fs(), child->ag->Fs()}) {
    EXPECT_TRUE(fs->Limits().observe);
    EXPECT_TRUE(fs->Limits().read_limit);
  }
  // Lifting the limits must work through SetPolicy, which calls ChangePolicy with permission to
  // widen.
  EXPECT_EQ(h->SetPolicy("off"), "off");
  EXPECT_FALSE(child->ag->Fs()->Limits().observe);
  h->Close();
}

// A host that records escalations: a sub-agent must never reach it.
class RecordingHost : public tools::testing::ScriptedHost {};

TEST_F(HarnessTest, SubagentsHaveTheirOwnToolsHostAndPlanGuard) {
  auto o = Opts();
  auto human = std::make_shared<RecordingHost>();
  o.host = human;
  auto h = MustBuild(o);
  ASSERT_TRUE(h);
  auto child = h->Manager()->Register(h->Root(), "helper", {});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto ag = child->ag;
  // Equality of sets, so both a missing tool and one that should belong to the root alone fail
  // here.
  EXPECT_EQ(Names(ag->Reg().Registered()), Names(kSubagentTools));
  EXPECT_EQ(ag->MaxSteps(), h->Root()->MaxSteps());
  EXPECT_NE(ag->Host(), h->Root()->Host());
  EXPECT_NE(dynamic_cast<tools::NoopHost*>(ag->Host().get()), nullptr);
  // NewChild gives the same host object to the agent and to its file policy. If the policy had
  // kept the root's host, escalations would reach the person.
  EXPECT_EQ(ag->Fs()->GetHost(), ag->Host());
  // ask_user_question refuses, and the system text does not offer it.
  auto asked = ag->Reg().Execute(base::Context::Background(), "ask_user_question",
                                 R"({"questions":[{"id":"a","question":"q?"}]})");
  // The call must come back as an error from the refusing form; the root's host has no part in it.
  EXPECT_TRUE(asked.text.starts_with("error: ")) << asked.text;
  EXPECT_NE(ag->SystemText().find("helper"), std::string::npos);

  // A write outside the workspace is refused without asking the person.
  TempDir outside;
  auto wrote = ag->Reg().Execute(base::Context::Background(), "write",
                                 base::Json{{"file_path", outside / "x.txt"}, {"content", "hi"}}.dump());
  EXPECT_TRUE(wrote.text.starts_with("error: ")) << wrote.text;
  EXPECT_FALSE(base::FileExists(outside / "x.txt"));
  // The recording host would hold an entry if the child's write had been escalated to the person,
  // so an empty list proves the refusal came from elsewhere.
  EXPECT_TRUE(human->escalations.empty());

  // The root enters plan mode through its host; that blocks the sub-agent's mutating tools, while
  // the sub-agent's own exit_plan_mode knows no plan mode of its own.
  EXPECT_FALSE(ag->InPlan());
  // The answer has blanks at both ends, which the tool must tolerate for plan mode to switch on.
  human->answers = tools::Answers{{"enter_plan_mode", " 进入计划模式 "}};
  auto entered = h->Root()->Reg().Execute(base::Context::Background(), "enter_plan_mode", R"({"reason":"big"})");
  EXPECT_TRUE(h->Root()->InPlanMode()) << entered.text;
  // The child's own flag is still off; InPlan turns true through the guard that reads the root's
  // flag.
  EXPECT_TRUE(ag->InPlan());
  EXPECT_TRUE(ag->PlanBlocked("write"));
  // exit_plan_mode goes by the child's own flag through PlanCtl, not by the guard, so a sub-agent
  // cannot end the root's plan mode.
  auto sub_exit = ag->Reg().Execute(base::Context::Background(), "exit_plan_mode", R"({"plan":"# P"})");
  EXPECT_TRUE(sub_exit.text.starts_with("error: not in plan mode")) << sub_exit.text;
  // With this scripted reply the root leaves plan mode. The child follows without a message of its
  // own, because its guard asks the root at each check.
  human->plan = {true, ""};
  auto exited = h->Root()->Reg().Execute(base::Context::Background(), "exit_plan_mode", R"({"plan":"# P"})");
  EXPECT_FALSE(h->Root()->InPlanMode()) << exited.text;
  EXPECT_FALSE(ag->InPlan());
  h->Close();
}

TEST_F(HarnessTest, DisabledToolsAndOrchestratorMode) {
  {
    auto o = Opts();
    // The name is switched off before the tools are registered, so this also shows that a later
    // registration under it does not bring it back, neither on the root nor on a child.
    o.disabled_tools = {"read"};
    auto h = MustBuild(o);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->Root()->Reg().Has("read"));
    auto child = h->Manager()->Register(h->Root(), "c", {});
    ASSERT_TRUE(child.has_value());
    EXPECT_FALSE(child->ag->Reg().Has("read"));
    EXPECT_TRUE(child->ag->Reg().Has("write"));
    h->Close();
  }
  {
    // The environment switch overrides the settings' flag.
    ::setenv("VYX_ORCHESTRATOR", "off", 1);
    auto o = Opts();
    o.settings->orchestrator = true;
    auto h = MustBuild(o);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->Orchestrated());
    // The section heading stands for the orchestrator part of the prompt; its absence shows that
    // tools and text agree.
    EXPECT_EQ(h->Root()->SystemText().find("## 编排者模式"), std::string::npos);
    ::unsetenv("VYX_ORCHESTRATOR");
    h->Close();
  }
  {
    auto o = Opts();
    o.settings->orchestrator = true;
    // Without "subagent" the root could not hand work on, so it must keep its gathering tools
    // although the setting asks for orchestrator mode.
    o.disabled_tools = {"subagent"};
    auto h = MustBuild(o);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->Orchestrated());
    for (const char* name : {"read", "grep", "glob", "web_search"}) EXPECT_TRUE(h->Root()->Reg().Has(name)) << name;
    h->Close();
  }
  {
    auto o = Opts();
    o.settings->orchestrator = true;
    auto h = MustBuild(o);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Orchestrated());
    // The counterpart of the case above: with "subagent" available the same setting takes the four
    // tools away from the root.
    for (const char* name : {"read", "grep", "glob", "web_search"}) EXPECT_FALSE(h->Root()->Reg().Has(name)) << name;
    EXPECT_NE(h->Root()->SystemText().find("## 编排者模式"), std::string::npos);
    // Sub-agents keep their gathering tools and never get the orchestrator section.
    auto child = h->Manager()->Register(h->Root(), "c", {});
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(child->ag->Reg().Has("read"));
    EXPECT_EQ(child->ag->SystemText().find("## 编排者模式"), std::string::npos);
    // EnableAll brings the four tools back, which is why a caller that uses it has to disable the
    // names from RootLeavesOut again.
    h->Root()->Reg().EnableAll();
    EXPECT_TRUE(h->Root()->Reg().Has("read"));
    h->Close();
  }
}

TEST_F(HarnessTest, SwitchClientRenamesTheModelForTheRootAndLaterSubagents) {
  fakes::FakeProvider fake;
  ASSERT_TRUE(fake.Ok()) << fake.StartError();
  auto o = Opts();
  o.client = std::make_shared<llm::Client>(llm::Config{"", fake.BaseUrl(), "k", "model-one"});
  o.settings->reasoning_effort = "high";
  auto h = MustBuild(o);
  ASSERT_TRUE(h);
  EXPECT_NE(h->Root()->SystemText().find("model-one"), std::string::npos);
  // Made before the switch, to show later that an existing sub-agent keeps its client.
  auto before = h->Manager()->Register(h->Root(), "before", {});
  ASSERT_TRUE(before.has_value());

  auto second = std::make_shared<llm::Client>(llm::Config{"", fake.BaseUrl(), "k", "model-two"});
  h->SwitchClient(second);
  EXPECT_EQ(h->Client(), second);
  EXPECT_EQ(h->Root()->Client(), second);
  EXPECT_NE(h->Root()->SystemText().find("model-two"), std::string::npos);
  // The old name must be gone: a text that merely gained the new one would tell the model two
  // different identities.
  EXPECT_EQ(h->Root()->SystemText().find("model-one"), std::string::npos);
  auto after = h->Manager()->Register(h->Root(), "after", {});
  ASSERT_TRUE(after.has_value());
  // The factory asks the harness for its client at creation time, so this child starts with the
  // second one.
  EXPECT_EQ(after->ag->Client(), second);
  EXPECT_EQ(before->ag->Client(), o.client);
  auto env = h->ManagedEnv();
  // Compared as a whole vector, so order matters here: the two QVZ entries come before the two VYX
  // ones, and both model entries follow the switch.
  EXPECT_EQ(env, (std::vector<std::string>{"QVZ_WORKSPACE=" + ws_.path(), "QVZ_MODEL=model-two",
                                           "VYX_WORKSPACE=" + ws_.path(), "VYX_MODEL=model-two"}));

  // The request carries the session's cache key and the reasoning effort.
  fake.Script(base::Json::array({{{"content", "hi"}}}));
  // The turn runs on the second client, so the key and the effort checked below can only have been
  // set by SwitchClient.
  ASSERT_TRUE(h->Root()->Run(base::Context::Background(), "hello").has_value());
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  auto body = reqs.back()["body"];
  EXPECT_EQ(body["prompt_cache_key"], h->CacheKey()) << body.dump();
  EXPECT_EQ(body["reasoning_effort"], "high") << body.dump();
  h->Close();
}

TEST_F(HarnessTest, TodoChangesAreRootEventsAndTrustNoticesAreCollected) {
  // A memory file that is already in the workspace is what produces the single notice expected
  // below; the policy is "off" and plugins are left out.
  WriteText(ws_ / ".vyx/memory.json", R"({"entries":[{"key":"k","content":"c"}]})");
  auto h = MustBuild(Opts());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->TrustNotices().size(), 1u);
  std::vector<std::string> events;
  base::Mutex mu;
  h->Root()->SetOnEvent([&](const std::string& kind, const std::string& text) {
    // The listener may be called from whichever task changes the list, so the vector is guarded.
    base::MutexLock lock(mu);
    if (kind == "todos") events.push_back(text);
  });
  auto child = h->Manager()->Register(h->Root(), "c", {});
  ASSERT_TRUE(child.has_value());
  auto r = child->ag->Reg().Execute(base::Context::Background(), "todo_write",
                                    R"({"todos":[{"content":"a","status":"pending"}]})");
  EXPECT_TRUE(r.err.empty()) << r.text;
  base::MutexLock lock(mu);
  ASSERT_EQ(events.size(), 1u);
  // The event text is the whole list as compact JSON, not just the changed entry.
  EXPECT_EQ(events[0], R"([{"content":"a","status":"pending"}])");
  h->Close();
}

TEST_F(HarnessTest, MemoryFilesAreTheWorkspacesAndTheSettingsHomes) {
  auto h = MustBuild(Opts());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->MemoryFiles().project_path, ws_ / ".vyx/memory.json");
  EXPECT_EQ(h->MemoryFiles().user_path, home_ / "memory.json");
  EXPECT_EQ(h->MemoryFiles().cluster_path, "");
  auto& reg = h->Root()->Reg();
  for (const char* scope : {"project", "user"}) {
    // The scope name doubles as the content, so each file can be searched for its own word:
    // "project" must land in the workspace file and "user" in the one of the settings home.
    auto r = reg.Execute(base::Context::Background(), "memory",
                         base::Json{{"action", "add"}, {"scope", scope}, {"key", "k"}, {"content", scope}}.dump());
    EXPECT_TRUE(r.err.empty()) << r.text;
  }
  EXPECT_NE(ReadText(ws_ / ".vyx/memory.json").find("\"project\""), std::string::npos);
  EXPECT_NE(ReadText(home_ / "memory.json").find("\"user\""), std::string::npos);
  h->Close();
}

// Saved outputs lie in the hidden settings home: the file tools of the session that saved them
// (its sub-agents included) read them; another session's are refused like the settings.
TEST_F(HarnessTest, TheFileToolsReadOnlyTheSessionsOwnSavedOutputs) {
  // Two sessions over the same workspace and settings home differ in their artifacts folder, which
  // is the one thing the read checks below depend on.
  auto h = MustBuild(Opts());
  auto other = MustBuild(Opts());
  ASSERT_TRUE(h && other);
  auto own = h->Artifacts()->Save("bash", "own output\n");
  auto theirs = other->Artifacts()->Save("bash", "their output\n");
  ASSERT_TRUE(own && theirs);
  // No artifacts_dir was given, so the output must lie under the settings home, a place the file
  // tools otherwise refuse.
  EXPECT_TRUE(own->starts_with(home_.path() + "/artifacts/")) << *own;
  auto child = h->Manager()->Register(h->Root(), "helper", {});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto ctx = base::Context::Background();
  // Root and child have separate file policies, so each needs its own proof that it knows the
  // session's artifacts folder.
  for (const auto& ag : {h->Root(), child->ag}) {
    auto read = ag->Reg().Execute(ctx, "read", base::Json{{"file_path", *own}}.dump());
    EXPECT_NE(read.text.find("own output"), std::string::npos) << read.text;
    auto refused = ag->Reg().Execute(ctx, "read", base::Json{{"file_path", *theirs}}.dump());
    EXPECT_TRUE(refused.text.starts_with("error: access to ")) << refused.text;
  }
  h->Close();
  other->Close();
}

TEST_F(HarnessTest, StopKillsJobsAndCloseRemovesTheArtifacts) {
  auto h = MustBuild(Opts());
  ASSERT_TRUE(h);
  // Held in an optional so that it can be dropped before the lifetime checks at the end. The block
  // below also lets go of the result, which has a handle of its own.
  std::optional<Handle> child;
  {
    auto made = h->Manager()->Register(h->Root(), "c", {});
    ASSERT_TRUE(made.has_value());
    child = *made;
  }
  std::vector<std::string> ids;
  for (const auto& a : {h->Root(), child->ag}) {
    // The job blocks until its context ends, so it can finish only by being stopped.
    ids.push_back(a->Jobs()->StartStream("stream", "waits", [](const base::Context& ctx, const tools::EmitFunc&) {
      ctx.Wait();
      return base::Status(base::Ok());
    }));
  }
  // The folder is made by the first save; without one, Dir() would be empty and the removal check
  // would show nothing.
  auto saved = h->Artifacts()->Save("bash", "full output");
  ASSERT_TRUE(saved.has_value());
  h->StopBackground();
  for (const auto& a : {h->Root(), child->ag}) {
    auto out = a->Jobs()->Output(base::Context::Background(), ids.front(), true, 0ms);
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(out->find("[killed: session closed]"), std::string::npos) << *out;
    EXPECT_EQ(a->Jobs()->ActiveCount(), 0);
  }
  std::string dir = h->Artifacts()->Dir();
  h->Close();
  // Build made this folder itself, so Close has to remove it; a folder given through artifacts_dir
  // would stay.
  EXPECT_FALSE(base::FileExists(dir));
  h->Close();  // harmless when repeated

  // Close alone also ends what still runs, and removes the folder only after the work's last save.
  auto late = MustBuild(Opts());
  ASSERT_TRUE(late);
  std::string saved_late;
  // The job saves after it has been told to stop. If Close removed the folder right after the
  // kill, this save would recreate it or fail, and one of the checks below would notice.
  late->Root()->Jobs()->StartStream(
      "stream", "saves when stopped",
      [store = late->Artifacts(), &saved_late](const base::Context& ctx, const tools::EmitFunc&) {
        ctx.Wait();
        saved_late = store->Save("bash", "output at the end").value_or("");
        return base::Status(base::Ok());
      });
  late->Close();
  // Reading the string without a lock relies on Close having waited for the job to end.
  ASSERT_NE(saved_late, "");
  std::string late_dir = late->Artifacts()->Dir();
  // It is this session's first save, hence number 1.
  EXPECT_EQ(saved_late, late_dir + "/bash-1.txt");
  EXPECT_EQ(late->Root()->Jobs()->ActiveCount(), 0);
  EXPECT_FALSE(base::FileExists(late_dir));

  // Nothing the harness made keeps it or its agents alive once the front end lets go.
  std::weak_ptr<Harness> weak_h = h;
  std::weak_ptr<Agent> weak_root = h->Root();
  std::weak_ptr<Agent> weak_child = child->ag;
  // The handle holds the child by shared pointer, so it must be released or weak_child could not
  // expire.
  child.reset();
  h.reset();
  // These checks guard the weak captures in Build and RegisterTools: a callback that held the
  // harness or an agent by shared pointer would form a cycle and keep one of them alive.
  EXPECT_TRUE(weak_h.expired());
  EXPECT_TRUE(weak_root.expired());
  EXPECT_TRUE(weak_child.expired());
}

}  // namespace
}  // namespace vyx::agent

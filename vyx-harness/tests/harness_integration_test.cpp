// A whole session: a harness built from a settings home and a workspace in temporary folders, the
// fake model provider on loopback, and the npm tool server as a plugin. One scripted task calls
// read, grep, bash, a plugin tool, subagent and workflow; the request log shows what the model was
// offered. Stopping and closing the session leaves no command running and no artifacts folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "testing/fakes/fake_provider.h"
#include "testing/fakes/loopback_peer.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/plugin/manager.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::agent {
namespace {

using base::Json;
using tools::testing::ReadText;
using tools::testing::TempDir;
using tools::testing::WriteText;
using namespace std::chrono_literals;

std::string SourceDir() {
  const char* dir = std::getenv("VYX_SOURCE_DIR");
  return dir ? dir : ".";
}

std::string EverythingServer() {
  return SourceDir() + "/testing/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

Json Call(const std::string& id, const std::string& name, const Json& args) {
  return Json{{"id", id}, {"name", name}, {"arguments", args.dump()}};
}

Json Calls(std::vector<Json> calls) { return Json{{"tool_calls", calls}}; }

std::set<std::string> ToolNames(const Json& body) {
  std::set<std::string> out;
  for (const auto& t : body["tools"]) out.insert(t["function"]["name"].get<std::string>());
  return out;
}

// The tool message answering the call id in a request body.
std::string ToolResult(const Json& body, const std::string& id) {
  for (const auto& m : body["messages"]) {
    if (m["role"] == "tool" && m["tool_call_id"] == id) return m["content"].get<std::string>();
  }
  return "<missing " + id + ">";
}

// Processes whose command line holds the marker, found through /proc: a command run in a process
// namespace cannot tell its own number as the host sees it.
std::vector<pid_t> MarkedProcesses(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadText(entry.path() / "cmdline").find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Waits until the marked processes exist (or are gone): starting a sandboxed command and tearing
// down its namespace both take a moment after the harness has moved on.
bool AwaitMarked(const std::string& marker, bool present) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (MarkedProcesses(marker).empty() == present) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(HarnessIntegration, ScriptedTaskThroughEveryKindOfTool) {
  if (!base::FileExists(EverythingServer())) {
    if (::fakes::NpmPeersRequired()) FAIL() << "testing/npm/node_modules is missing";
    GTEST_SKIP() << "testing/npm/node_modules is missing: run scripts/bootstrap (npm ci --prefix testing/npm)";
  }
  // As in the program: a sandbox's inner process orphaned by a stop that came while it was being
  // set up comes back to this process, which ends it, instead of running on under init.
  base::BecomeChildSubreaper();
  fakes::FakeProvider fake;
  ASSERT_TRUE(fake.Ok()) << fake.StartError();
  TempDir home;
  TempDir ws;
  const std::string bg_marker = "vyx-bg-" + std::filesystem::path(ws.path()).filename().string();
  ::setenv("VYX_HOME", home.path().c_str(), 1);
  ::unsetenv("VYX_ORCHESTRATOR");
  // Node takes 3 s to start the tool server on a quiet machine and more than the default 15 s of
  // the handshake beside a dozen busy programs on two cores: the entry's own timeout, which is also
  // its connect limit, waits for that start (the call limit stays the default 120 s).
  Json settings{{"policy", "off"},
                {"plugins",
                 {{{"name", "everything"}, {"command", {"node", EverythingServer(), "stdio"}}, {"timeout", 120}},
                  {{"name", "broken"}, {"command", {ws.path() + "/no-such-server"}}}}}};
  WriteText(home / "settings.json", settings.dump(2));
  WriteText(ws / "notes/a.txt", "alpha\nthe needle is here\nomega\n");
  WriteText(ws / ".vyx/skills/demo/SKILL.md", "# Demo skill\nDoes a demo.\n");
  WriteText(ws / ".vyx/memory.json", R"({"entries":[{"key":"style","content":"tabs"}]})");

  fake.Script(Json::array({
      Calls({Call("c_read", "read", {{"file_path", "notes/a.txt"}}),
             Call("c_grep", "grep", {{"pattern", "needle"}})}),
      Calls({Call("c_bash", "bash",
                  {{"command",
                    "printf made > made.txt && wc -l < notes/a.txt && echo \"model=$VYX_MODEL ws=$VYX_WORKSPACE\""}})}),
      Calls({Call("c_bg", "bash",
                  {{"command", "exec -a " + bg_marker + " sleep 300"}, {"run_in_background", true}})}),
      Calls({Call("c_echo", "echo", {{"message", "你好"}})}),
      Calls({Call("c_sub", "subagent",
                  {{"description", "look"}, {"prompt", "check the notes"}, {"run_in_background", false}})}),
      Json{{"content", "sub-agent report"}},
      Calls({Call("c_wf", "workflow",
                  {{"script", "const r = await agent('summarise', {label: 'wf-child'}); return {r: r}"},
                   {"meta", {{"name", "one-step"}, {"description", "one agent"}}}})}),
      Json{{"content", "workflow child report"}},
      Json{{"content", "all done"}},
  }));

  Options o;
  o.workspace = ws.path();
  o.client = std::make_shared<llm::Client>(llm::Config{"", fake.BaseUrl(), "k", "fake-model"});
  o.host_context = "Test briefing.";
  auto built = Build(o);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  auto h = *built;
  ASSERT_TRUE(h->Plugins());
  auto plugin_tools = h->Plugins()->Tools();
  ASSERT_TRUE(plugin_tools.count("echo")) << "plugin tools missing";

  auto answer = h->Root()->Run(base::Context::Background(), "do the task");
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(*answer, "all done");

  std::vector<Json> bodies;
  for (const auto& r : fake.Requests()) {
    if (r["path"].get<std::string>().ends_with("/chat/completions")) bodies.push_back(r["body"]);
  }
  ASSERT_EQ(bodies.size(), 9u);

  // The root is offered the 28 built-in tools and every plugin tool.
  std::set<std::string> want;
  for (const auto& t : tools::BuiltinTools()) want.insert(t.name);
  EXPECT_EQ(want.size(), 28u);
  for (const auto& [name, info] : plugin_tools) want.insert(name);
  EXPECT_EQ(ToolNames(bodies[0]), want);

  // The system prompt's sections.
  std::string system = bodies[0]["messages"][0]["content"].get<std::string>();
  for (const char* section : {"## 内置工具使用说明", "## 宿主环境简报", "Test briefing.", "## 可用技能", "demo",
                              "## 运行环境", "## 插件状态", "broken", "## 工作区信任提示", "fake-model"}) {
    EXPECT_NE(system.find(section), std::string::npos) << section;
  }

  // Tool results as the model saw them.
  const Json& last = bodies.back();
  EXPECT_NE(ToolResult(last, "c_read").find("the needle is here"), std::string::npos) << ToolResult(last, "c_read");
  EXPECT_NE(ToolResult(last, "c_grep").find("notes/a.txt"), std::string::npos) << ToolResult(last, "c_grep");
  EXPECT_NE(ToolResult(last, "c_bash").find("3"), std::string::npos) << ToolResult(last, "c_bash");
  EXPECT_EQ(ReadText(ws / "made.txt"), "made");
  EXPECT_NE(ToolResult(last, "c_bash").find("model=fake-model ws=" + ws.path()), std::string::npos);
  EXPECT_NE(ToolResult(last, "c_bg").find("job_1"), std::string::npos) << ToolResult(last, "c_bg");
  EXPECT_NE(ToolResult(last, "c_echo").find("Echo: 你好"), std::string::npos) << ToolResult(last, "c_echo");
  EXPECT_NE(ToolResult(last, "c_sub").find("sub-agent report"), std::string::npos) << ToolResult(last, "c_sub");
  EXPECT_EQ(ToolResult(last, "c_wf"), R"({"r":"workflow child report"})");

  // The sub-agents got their own prompt and the sub-agent tool set plus the plugin tools.
  for (size_t i : {5u, 7u}) {
    std::string sub_system = bodies[i]["messages"][0]["content"].get<std::string>();
    EXPECT_NE(sub_system.find("## 子代理身份"), std::string::npos);
    auto names = ToolNames(bodies[i]);
    EXPECT_EQ(names.size(), 22 + plugin_tools.size());
    EXPECT_TRUE(names.count("echo"));
    EXPECT_FALSE(names.count("set_policy"));
  }

  // Plan mode lets the read-only plugin tool through and blocks the others, in every agent.
  for (const auto& agent : h->Manager()->TreeAgents()) {
    EXPECT_FALSE(agent->PlanBlocked("echo"));
    for (const auto& [name, info] : plugin_tools) {
      EXPECT_EQ(agent->PlanBlocked(name), !info.read_only) << name;
    }
  }

  // The background command runs until the session stops.
  EXPECT_TRUE(AwaitMarked(bg_marker, true));
  // The artifacts folder is made by the first save.
  ASSERT_TRUE(h->Artifacts()->Save("bash", "full output"));
  std::string artifacts = h->Artifacts()->Dir();
  ASSERT_TRUE(base::IsDir(artifacts));

  h->StopBackground();
  h->Close();
  EXPECT_TRUE(AwaitMarked(bg_marker, false));
  EXPECT_FALSE(base::FileExists(artifacts));
  auto job = h->Root()->Jobs()->Output(base::Context::Background(), "job_1", false, 0ms);
  ASSERT_TRUE(job.has_value());
  EXPECT_NE(job->find("[killed: session closed]"), std::string::npos) << *job;
}

}  // namespace
}  // namespace vyx::agent

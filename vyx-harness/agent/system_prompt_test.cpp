/*
 * Pins the exact text of the prompt. Two tests compare whole prompts with golden files, and the
 * others use literal strings for spacing, missing sections, note selection and model renaming. The
 * golden prompts take their tool names from the built-in tools, so adding a tool that has a note,
 * or editing a note they include, changes the expected files.
 */
#include "vyx-harness/agent/system_prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::agent {
namespace {

// Compares text with testdata/NAME; VYX_UPDATE_GOLDEN=1 rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& text) {
  const char* src = std::getenv("VYX_SOURCE_DIR");
  // A failed ASSERT leaves only this helper; the test that called it goes on with its next check.
  ASSERT_NE(src, nullptr);
  std::string path = std::string(src) + "/vyx-harness/agent/testdata/" + name;
  // Only the exact value "1" rewrites the file. The temporary stream is closed at the end of its
  // statement, so the read below sees the complete file, and a path that could not be written
  // still fails if no file is there.
  if (const char* up = std::getenv("VYX_UPDATE_GOLDEN"); up != nullptr && std::string(up) == "1") {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Binary mode on both sides keeps the platform from translating newlines, so the comparison is
  // byte for byte.
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(text, ss.str()) << "golden " << path;
}

std::vector<std::string> AllBuiltins() {
  std::vector<std::string> names;
  for (const auto& t : tools::BuiltinTools()) names.push_back(t.name);
  return names;
}

// The two skills get their summaries in different ways: "release" has a description in its front
// matter, while "deploy" has none and is expected to show its first heading. They are put in
// reverse order, so the expected list also shows that names come out sorted.
std::shared_ptr<tools::SkillCatalog> TwoSkills() {
  auto c = std::make_shared<tools::SkillCatalog>();
  c->Put("release", "---\ndescription: Cut and publish a release\n---\n# Release\nSteps.\n");
  c->Put("deploy", "# Deploy to staging\nRun make deploy.\n");
  return c;
}

TEST(SystemPromptTest, RootPromptWithEverySectionMatchesGolden) {
  SystemPromptInputs in;
  in.workspace = "/work/project";
  in.model = "gpt-test";
  // The two trailing newlines make the golden cover the trimming of the briefing.
  in.host_briefing = "You are reached through the desktop window.\n\n";
  in.skills = TwoSkills();
  in.orchestrator = true;
  in.plugin_warnings = {"browser: connect failed", "db: timed out"};
  in.trust_notices = {"The workspace carries .vyx/memory.json."};
  in.default_skill = "deploy";
  for (const auto& n : AllBuiltins()) {
    // Leaves out the four tools that the orchestrator section calls unavailable, so their notes do
    // not contradict it.
    if (n != "read" && n != "grep" && n != "glob" && n != "web_search") in.tool_names.push_back(n);
  }
  ExpectGolden("system_prompt_root.golden", BuildSystemPrompt("", in));
}

TEST(SystemPromptTest, SubagentPromptMatchesGolden) {
  SystemPromptInputs in;
  in.workspace = "/w";
  in.model = "m1";
  in.subagent = true;
  in.subagent_label = "say \"hi\"";
  in.orchestrator = true;  // never honoured for a sub-agent
  for (const auto& n : AllBuiltins()) {
    // All three goal tools must go, because any one of them would bring back the shared goal note.
    if (n != "ask_user_question" && n != "set_policy" && n != "enter_plan_mode" && n != "ralph" &&
        n != "create_goal" && n != "get_goal" && n != "update_goal") {
      in.tool_names.push_back(n);
    }
  }
  std::string text = BuildSystemPrompt("Custom body.\n\n\n", in);
  ExpectGolden("system_prompt_subagent.golden", text);
  // Searches for the start of the note and not for the bare tool name, because the plan mode note,
  // which is present here, also mentions `ask_user_question`.
  EXPECT_EQ(text.find("ask_user_question`: concise"), std::string::npos);
  EXPECT_NE(text.find("Plan mode: while it is on"), std::string::npos);
  EXPECT_EQ(text.find("编排者模式"), std::string::npos);
}

TEST(SystemPromptTest, BodiesAndOptionalSections) {
  SystemPromptInputs bare;
  bare.workspace = "/w";
  // A tool without a note, so InnerPromptBody returns "" and the notes section is missing.
  bare.tool_names = {"some_plugin_tool"};
  const std::string tail =
      "\n\n## 运行环境\nYour working directory is /w. Use pwd via the bash tool to confirm the current working "
      "directory when path precision matters.\n\nYou are a coding agent powered by the  model.\n";
  // No notes: only step 4's newline follows the body; no model: two blanks in a row.
  EXPECT_EQ(BuildSystemPrompt("Body\n\n", bare), "Body" + tail);
  EXPECT_EQ(BuildSystemPrompt("\n\n\n", bare), tail);
  std::string def = DefaultCustomBody();
  ASSERT_EQ(def.back(), '\n');
  // The default body ends with a single newline, so dropping one character equals the trimming
  // that the builder does.
  EXPECT_EQ(BuildSystemPrompt("", bare), def.substr(0, def.size() - 1) + tail);

  // A catalog without skills gives no skills section even with a default skill; a default skill the
  // catalog lacks gives only the list.
  bare.skills = std::make_shared<tools::SkillCatalog>();
  bare.default_skill = "deploy";
  EXPECT_EQ(BuildSystemPrompt("B", bare), "B" + tail);
  bare.skills = TwoSkills();
  bare.default_skill = "missing";
  std::string with_list = BuildSystemPrompt("B", bare);
  EXPECT_EQ(with_list.find("默认技能"), std::string::npos);
  // The searched text runs from the list's heading to the next section's heading, so it checks the
  // order, both summaries and the single blank line in between.
  EXPECT_NE(with_list.find("\n## 可用技能（skill 工具加载全文）\n- deploy: Deploy to staging\n- release: Cut and "
                           "publish a release\n\n## 运行环境\n"),
            std::string::npos);
}

TEST(SystemPromptTest, NotesFollowTheToolNames) {
  EXPECT_EQ(InnerPromptBody({}), "");
  EXPECT_EQ(InnerPromptBody({"bash"}),
            "## 内置工具使用说明\n\nCheck the [exit code: N] marker on every bash result; investigate failures "
            "before moving on.");
  // One note for a group, included once, in the fixed order.
  std::string jobs = InnerPromptBody({"job_list", "job_kill", "bash"});
  // The first blank line ends the heading, so the first note must start two characters after it,
  // although "bash" was given last.
  EXPECT_EQ(jobs.find("Check the"), jobs.find("\n\n") + 2);
  // The first and the last position agree only if the note is not repeated for the second job
  // tool.
  EXPECT_EQ(jobs.find("Keep track of every background job"), jobs.rfind("Keep track of every background job"));
  EXPECT_LT(jobs.find("Check the"), jobs.find("Keep track"));
}

TEST(SystemPromptTest, RewriteModelIdentity) {
  SystemPromptInputs in;
  in.workspace = "/w";
  in.model = "old-model";
  std::string text = BuildSystemPrompt("B", in);
  std::string rewritten = RewriteModelIdentity(text, "new-model");
  EXPECT_TRUE(base::HasSuffix(rewritten, "\nYou are a coding agent powered by the new-model model.\n"));
  // Writing the same name back must reproduce the text byte for byte.
  EXPECT_EQ(RewriteModelIdentity(text, "old-model"), text);
  EXPECT_EQ(RewriteModelIdentity("no identity here", "x"), "no identity here");
  EXPECT_EQ(RewriteModelIdentity("You are a coding agent powered by the x", "y"),
            "You are a coding agent powered by the x");
  // A custom body that itself carries the prefix: its first occurrence changes, not the last line.
  std::string custom = BuildSystemPrompt("You are a coding agent powered by the body model.\nMore.", in);
  std::string r = RewriteModelIdentity(custom, "z");
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(r.rfind("You are a coding agent powered by the z model.\nMore.", 0), 0u);
  EXPECT_NE(r.find("powered by the old-model model.\n"), std::string::npos);
}

}  // namespace
}  // namespace vyx::agent

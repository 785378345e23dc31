#include "vyx-harness/tools/skills.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vyx::tools {
namespace {

namespace fs = std::filesystem;

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyx-skills-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    ws_ = root_ / "ws";
  }
  void TearDown() override { fs::remove_all(root_); }
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path root_, home_, ws_;
};

TEST_F(SkillsTest, WorkspaceCopyWinsAndOnlyRealSkillFoldersCount) {
  Write(home_ / "skills/deploy/SKILL.md", "# Deploy from home\n");
  Write(home_ / "skills/review/SKILL.md", "---\ndescription: \"Review code carefully\"\n---\nbody");
  Write(home_ / "skills/off/SKILL.md.disabled", "# Off\n");
  Write(home_ / "skills/README.md", "# not a skill\n");
  fs::create_directories(home_ / "skills/empty");
  Write(ws_ / ".vyx/skills/deploy/SKILL.md", "# Deploy from workspace\n");
  Write(ws_ / ".vyx/skills/Alpha/SKILL.md", "Alpha text");
  fs::create_directory_symlink(home_ / "skills/review", ws_ / ".vyx/skills/linked");

  auto catalog = LoadSkillsFrom(home_.string(), ws_.string());
  EXPECT_EQ(catalog->Names(), (std::vector<std::string>{"Alpha", "deploy", "review"}));
  EXPECT_EQ(catalog->Load("deploy"), "# Deploy from workspace\n");
  EXPECT_EQ(catalog->Load("Deploy"), std::nullopt);
  EXPECT_EQ(catalog->Summary("review"), "Review code carefully");

  auto none = LoadSkillsFrom((root_ / "missing").string(), (root_ / "missing2").string());
  EXPECT_TRUE(none->Names().empty());
}

TEST(SkillSummaryTest, Cases) {
  std::string hundred(100, 'a');
  auto check = [](const std::string& text, const std::string& want) { EXPECT_EQ(SkillSummary(text), want) << text; };
  check("---\nname: x\ndescription: \"Ship the release\"\n---\n# Title\n", "Ship the release");
  check("\n\n## Deploy\nsteps", "Deploy");
  check("---\ndescription: ''\n---\n\n# Heading after\n", "Heading after");
  check("---\r\ndescription:   'quoted'  \r\n...\r\n", "quoted");
  check("   \n\t\n  \n", "");
  check("---\nname: only\n", "");
  check("Description: upper case is not a key\n", "Description: upper case is not a key");
  std::string clipped(80, 'a');
  clipped.append("…");
  check(hundred, clipped);
  check(std::string(80, 'b'), std::string(80, 'b'));
}

TEST(SkillToolTest, AnswersFromTheCatalog) {
  auto ctx = base::Context::Background();
  Registry empty_reg;
  ASSERT_TRUE(RegisterSkill(empty_reg, std::make_shared<SkillCatalog>()));
  EXPECT_EQ(empty_reg.Execute(ctx, "skill", R"({"name":"anything"})").text,
            "no skills are available in this session");

  auto catalog = std::make_shared<SkillCatalog>();
  catalog->Put("deploy", "Deploy steps");
  catalog->Put("build", "Build steps");
  Registry r;
  ASSERT_TRUE(RegisterSkill(r, catalog));
  EXPECT_EQ(r.Execute(ctx, "skill", R"({"name":"deploy"})").text,
            "skill \"deploy\" loaded; follow its instructions for the task at hand:\n\nDeploy steps");
  EXPECT_EQ(r.Execute(ctx, "skill", R"({"name":"deplyo"})").text,
            "error: unknown skill \"deplyo\"; available skills: [build deploy]");
  EXPECT_EQ(r.Execute(ctx, "skill", "").text, "error: name is required; available skills: [build deploy]");
  EXPECT_EQ(r.Execute(ctx, "skill", R"({"name":" deploy"})").text.rfind("error: unknown skill", 0), 0u);
}

}  // namespace
}  // namespace vyx::tools

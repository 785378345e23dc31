/*
 * Covers skills from disk to tool answer. The fixture tests build a settings home and a workspace
 * in a temporary folder and load them with LoadSkillsFrom; the others feed texts straight to
 * SkillSummary or fill a catalog with Put. The tool is called through Registry::Execute, so what
 * is compared is the text it returns, with errors prefixed by "error: ".
 */
#include "vyx-harness/tools/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/files.h"

namespace vyx::tools {
namespace {

namespace fs = std::filesystem;

class SkillsTest : public ::testing::Test {
 protected:
  // Has to stay the first member: the paths below are initialised from it in the order of
  // declaration.
  testutil::TempDir tmp_{"skills"};
  fs::path root_ = tmp_.path();
  fs::path home_ = root_ / "home";
  fs::path ws_ = root_ / "ws";
};

TEST_F(SkillsTest, WorkspaceCopyWinsAndOnlyRealSkillFoldersCount) {
  testutil::WriteFile(home_ / "skills/deploy/SKILL.md", "# Deploy from home\n");
  testutil::WriteFile(home_ / "skills/review/SKILL.md", "---\ndescription: \"Review code carefully\"\n---\nbody");
  // This file, the loose README.md and the empty folder are the near misses: none may show up as a
  // skill or stop the loading.
  testutil::WriteFile(home_ / "skills/off/SKILL.md.disabled", "# Off\n");
  testutil::WriteFile(home_ / "skills/README.md", "# not a skill\n");
  fs::create_directories(home_ / "skills/empty");
  testutil::WriteFile(ws_ / ".vyx/skills/deploy/SKILL.md", "# Deploy from workspace\n");
  testutil::WriteFile(ws_ / ".vyx/skills/Alpha/SKILL.md", "Alpha text");
  // The link leads to a valid skill folder, so if it were followed "linked" would appear among the
  // names.
  fs::create_directory_symlink(home_ / "skills/review", ws_ / ".vyx/skills/linked");

  auto catalog = LoadSkillsFrom(home_.string(), base::OpenedDir(ws_.string()));
  // Sorting by bytes puts the capital "A" before the lower-case names, and "deploy" appears once
  // although both folders have it.
  EXPECT_EQ(catalog->Names(), (std::vector<std::string>{"Alpha", "deploy", "review"}));
  EXPECT_EQ(catalog->Load("deploy"), "# Deploy from workspace\n");
  EXPECT_EQ(catalog->Load("Deploy"), std::nullopt);
  EXPECT_EQ(catalog->Summary("review"), "Review code carefully");

  // Missing folders still give a catalog, an empty one, and not a null pointer.
  auto none = LoadSkillsFrom((root_ / "missing").string(), base::OpenedDir((root_ / "missing2").string()));
  EXPECT_TRUE(none->Names().empty());
}

// Skills planted by a command as links (to a private file, to the harness's own environment) or
// as a pipe are never read: they are refused by name, and the skill tool says why.
TEST_F(SkillsTest, PlantedLinksAndPipesAreRefusedUnread) {
  testutil::WriteFile(root_ / "private.txt", "private words\n");
  testutil::WriteFile(home_ / "skills/kept/SKILL.md", "# Kept\n");
  fs::create_directories(ws_ / ".vyx/skills/x");
  fs::create_directories(ws_ / ".vyx/skills/y");
  fs::create_directories(ws_ / ".vyx/skills/p");
  fs::create_directories(home_ / "skills/h");
  // Three of the four plants are links at SKILL.md inside real folders, so the refusal has to come
  // from opening the file and not from listing the folder. One sits in the settings home, which is
  // held to the same rule.
  fs::create_symlink(root_ / "private.txt", ws_ / ".vyx/skills/x/SKILL.md");
  fs::create_symlink("/proc/self/environ", ws_ / ".vyx/skills/y/SKILL.md");
  fs::create_symlink("/proc/self/environ", home_ / "skills/h/SKILL.md");
  // The pipe has no writer, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((ws_ / ".vyx/skills/p/SKILL.md").c_str(), 0600), 0);

  auto catalog = LoadSkillsFrom(home_.string(), base::OpenedDir(ws_.string()));
  EXPECT_EQ(catalog->Names(), (std::vector<std::string>{"kept"}));
  const struct {
    std::string name, file, why;
  } cases[] = {
      {"x", (ws_ / ".vyx/skills/x/SKILL.md").string(), "is a symbolic link"},
      {"y", (ws_ / ".vyx/skills/y/SKILL.md").string(), "is a symbolic link"},
      {"h", (home_ / "skills/h/SKILL.md").string(), "is a symbolic link"},
      {"p", (ws_ / ".vyx/skills/p/SKILL.md").string(), "is not a regular file"},
  };
  Registry r;
  ASSERT_TRUE(RegisterSkill(r, catalog));
  for (const auto& c : cases) {
    auto why = catalog->Refusal(c.name);
    ASSERT_TRUE(why.has_value()) << c.name;
    // rfind with position 0 tests for a prefix: the message must begin with the full path and the
    // reason, and may go on after that.
    EXPECT_EQ(why->rfind(c.file + " " + c.why, 0), 0u) << *why;
    std::string text = r.Execute(base::Context::Background(), "skill", "{\"name\":\"" + c.name + "\"}").text;
    EXPECT_EQ(text, "error: skill \"" + c.name + "\" was not loaded: " + *why);
  }
  // A skill that was loaded has no refusal.
  EXPECT_EQ(catalog->Refusal("kept"), std::nullopt);
}

// Each check is one text and the summary wanted from it; the text is printed when they differ.
TEST(SkillSummaryTest, Cases) {
  std::string hundred(100, 'a');
  auto check = [](const std::string& text, const std::string& want) { EXPECT_EQ(SkillSummary(text), want) << text; };
  check("---\nname: x\ndescription: \"Ship the release\"\n---\n# Title\n", "Ship the release");
  check("\n\n## Deploy\nsteps", "Deploy");
  // A description of nothing but quotes counts as empty, so the heading after the front matter is
  // used.
  check("---\ndescription: ''\n---\n\n# Heading after\n", "Heading after");
  // Trimming each line also removes the carriage return, so the markers match in files with CRLF
  // endings; "..." closes front matter just as "---" does.
  check("---\r\ndescription:   'quoted'  \r\n...\r\n", "quoted");
  check("   \n\t\n  \n", "");
  // Front matter that is never closed and has no description leaves nothing to show.
  check("---\nname: only\n", "");
  check("Description: upper case is not a key\n", "Description: upper case is not a key");
  std::string clipped(80, 'a');
  clipped.append("…");
  check(hundred, clipped);
  // Exactly 80 characters fit uncut; only a longer text gets the "…".
  check(std::string(80, 'b'), std::string(80, 'b'));
}

TEST(SkillToolTest, AnswersFromTheCatalog) {
  auto ctx = base::Context::Background();
  Registry empty_reg;
  // An empty catalog answers with a plain text, without the "error: " prefix, whatever name is
  // asked for.
  ASSERT_TRUE(RegisterSkill(empty_reg, std::make_shared<SkillCatalog>()));
  EXPECT_EQ(empty_reg.Execute(ctx, "skill", R"({"name":"anything"})").text,
            "no skills are available in this session");

  auto catalog = std::make_shared<SkillCatalog>();
  // Put in the reverse of sorted order, so the list "[build deploy]" below shows that the names
  // are sorted.
  catalog->Put("deploy", "Deploy steps");
  catalog->Put("build", "Build steps");
  Registry r;
  ASSERT_TRUE(RegisterSkill(r, catalog));
  EXPECT_EQ(r.Execute(ctx, "skill", R"({"name":"deploy"})").text,
            "skill \"deploy\" loaded; follow its instructions for the task at hand:\n\nDeploy steps");
  EXPECT_EQ(r.Execute(ctx, "skill", R"({"name":"deplyo"})").text,
            "error: unknown skill \"deplyo\"; available skills: [build deploy]");
  // Empty arguments get as far as the check for a missing name instead of failing to decode.
  EXPECT_EQ(r.Execute(ctx, "skill", "").text, "error: name is required; available skills: [build deploy]");
  // Names are matched exactly: a leading space is not trimmed away.
  EXPECT_EQ(r.Execute(ctx, "skill", R"({"name":" deploy"})").text.rfind("error: unknown skill", 0), 0u);
}

}  // namespace
}  // namespace vyx::tools

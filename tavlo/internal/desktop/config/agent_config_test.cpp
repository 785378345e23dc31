/*
 * Runs AgentConfig against a fake download server and a temporary settings home, both reached
 * through environment variables. The tests publish files under the fake's release folders, call
 * the service directly, and then check the returned release, the error texts and the files left on
 * disk. They cover the choice of release, plugin installs and deletions, skill installs and the
 * built-in skill written at start-up.
 */
#include "tavlo/internal/desktop/config/agent_config.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/release_index.h"
#include "tavlo/internal/desktop/config/builtin_skills.h"
#include "testing/fakes/fake_download.h"
#include "testing/files.h"

namespace tavlo::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testutil::FolderNames;
using ::testutil::TempDir;

using testutil::ReadOrMissing;

// A settings home of its own; plugin and skill lists from a fake through TAVLO_DOWNLOAD_BASE.
class AgentConfigTest : public ::testing::Test {
 protected:
  // The server must have started before its address goes into the environment. Both variables are
  // process-wide; TearDown clears the download base, while VYX_HOME stays until the next SetUp
  // overwrites it.
  void SetUp() override {
    ASSERT_TRUE(tree_.Ok()) << tree_.StartError();
    ::setenv("VYX_HOME", home_.path().c_str(), 1);
    ::setenv("TAVLO_DOWNLOAD_BASE", (tree_.Url("/mirror") + "/").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TAVLO_DOWNLOAD_BASE"); }

  std::string Rel(const std::string& version, const std::string& file) const {
    return "mirror/" + std::string(base::release::kPlatformDir) + "/" + version + "/" + file;
  }
  // With sha false the file has no checksum beside it, which PluginInstall must refuse.
  void Publish(const std::string& rel, const std::string& data, bool sha = true) {
    tree_.Add(rel, data);
    if (sha) tree_.Add(rel + ".sha256", base::Sha256Hex(data) + "\n");
  }
  // 0.3.3: plugins folder with checksums only; 0.3.2: none; 0.3.1: two plugins.
  void PublishPlugins() {
    tree_.Add(Rel("0.3.3", "plugins/SHA256SUMS"), "");
    // This file makes version 0.3.2 appear in the listing while it has no plugins folder.
    tree_.Add(Rel("0.3.2", "vyxh"), "x");
    Publish(Rel("0.3.1", "plugins/vyx-browser"), "browser");
    Publish(Rel("0.3.1", "plugins/Tool.EXE"), "tool");
    tree_.Add(Rel("0.3.1", "plugins/SHA256SUMS"), "");
  }
  std::string Plugins() const { return home_ / "plugins"; }

  fakes::FakeDownload tree_;
  TempDir home_{"vyxhome"};
  AgentConfig svc_;
};

TEST_F(AgentConfigTest, PluginListTakesTheNewestReleaseWithPlugins) {
  // With nothing published the call still succeeds and returns the empty release.
  auto none = svc_.PluginRemoteList();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(base::WriteJson(none->ToJson()), "{\"version\":\"\",\"files\":[]}");
  PublishPlugins();
  auto rel = svc_.PluginRemoteList();
  ASSERT_TRUE(rel) << rel.error().Message();
  // 0.3.3 drops out once its checksum file is filtered, and 0.3.2 has no folder to list, so the
  // search ends at 0.3.1.
  EXPECT_EQ(rel->version, "0.3.1");
  // Byte order puts the capital "T" before the small "v".
  EXPECT_THAT(rel->files, ElementsAre("Tool.EXE", "vyx-browser"));
}

TEST_F(AgentConfigTest, PluginInstallMatchesNamesAndUpsertsTheEntry) {
  PublishPlugins();
  // The list is present, though empty, because an install adds its entry only to an explicit
  // plugin list.
  testutil::WriteFile(home_ / "settings.json", "{\"plugins\": []}");
  // Both spellings normalise to "browser", so the second install must update the first one's
  // entry; the settings checked below hold vyx-browser once.
  for (const char* name : {"Browser", "vyx-browser.exe"}) {
    auto st = svc_.PluginInstall(name);
    ASSERT_TRUE(st) << name << ": " << st.error().Message();
  }
  ASSERT_TRUE(svc_.PluginInstall("Tool.EXE"));
  EXPECT_EQ(ReadOrMissing(Plugins() + "/vyx-browser"), "browser");
  EXPECT_EQ(ReadOrMissing(Plugins() + "/Tool.EXE"), "tool");
  auto settings = base::ParseJson(ReadOrMissing(home_ / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["plugins"],
            base::Json::parse("[{\"command\":[\"" + Plugins() + "/vyx-browser\"],\"name\":\"vyx-browser\"},"
                              "{\"command\":[\"" + Plugins() + "/Tool.EXE\"],\"name\":\"Tool.EXE\"}]"));

  auto unknown = svc_.PluginInstall("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "找不到插件 nope(可用:Tool.EXE、vyx-browser)");

  // 0.3.4 is now the newest release with plugins, so "bare" is looked up there and not in 0.3.1.
  Publish(Rel("0.3.4", "plugins/bare"), "unchecked", false);
  auto bare = svc_.PluginInstall("bare");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "bare 同目录无校验文件(.sha256/SHA256SUMS),拒绝安装");
  EXPECT_FALSE(base::FileExists(Plugins() + "/bare"));
}

TEST_F(AgentConfigTest, PluginInstallWithoutAnyRelease) {
  auto st = svc_.PluginInstall("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "下载服务器上没有当前平台的插件产物");
}

TEST_F(AgentConfigTest, PluginDeleteRemovesEntriesAndFilesOnly) {
  // "tool" has both an entry and a file, "solo" has a file alone, and "folder" is a directory that
  // must survive.
  testutil::WriteFile(home_ / "settings.json", "{\"plugins\": [{\"name\": \"tool\", \"command\": [\"x\"]}]}");
  testutil::WriteFile(Plugins() + "/tool.exe", "t", 0755);
  testutil::WriteFile(Plugins() + "/solo", "s", 0755);
  ASSERT_TRUE(base::MkdirAll(Plugins() + "/folder"));

  // The refusal comes before any change and names the plugin in its reduced form, lower case and
  // without ".exe".
  auto builtin = svc_.PluginDelete("VYX-BROWSER.exe");
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().Message(), "内置插件 vyx-browser 不可删除");

  // The file is found through the second candidate, "tool" + ".exe".
  ASSERT_TRUE(svc_.PluginDelete("tool"));
  EXPECT_EQ(ReadOrMissing(home_ / "settings.json"), "{\n  \"plugins\": []\n}\n");
  ASSERT_TRUE(svc_.PluginDelete("solo"));
  // None of these has anything to remove: "ghost" does not exist, "folder" is a directory, and the
  // last three are not plain file names, so no path is made from them.
  for (const char* name : {"ghost", "folder", "", ".", ".."}) {
    auto st = svc_.PluginDelete(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), std::string("插件 ") + name + " 不存在");
  }
  EXPECT_THAT(FolderNames(Plugins()), ElementsAre("folder"));
  // The parent of the plugins folder is the settings home, which is where ".." would have led.
  EXPECT_TRUE(base::IsDir(home_.path()));
}

TEST_F(AgentConfigTest, Skills) {
  tree_.Add(Rel("0.3.1", "skills/review.md"), "# review");
  tree_.Add(Rel("0.3.2", "skills/README.txt"), "not a skill");
  auto list = svc_.SkillRemoteList();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->version, "");  // the newest skills folder decides, even without skills
  EXPECT_TRUE(list->files.empty());
  // With this folder gone, 0.3.1 has the newest skills folder.
  ASSERT_TRUE(base::RemoveAll(tree_.Root() + "/" + Rel("0.3.2", "skills")));
  list = svc_.SkillRemoteList();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->version, "0.3.1");
  EXPECT_THAT(list->files, ElementsAre("review.md"));

  ::testing::internal::CaptureStderr();
  // review.md was added without a checksum. A skill is installed all the same, with a line on
  // standard error, where a plugin would be refused.
  ASSERT_TRUE(svc_.SkillInstall("review.md"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[download] review.md 同目录无校验文件"));
  EXPECT_EQ(ReadOrMissing(home_ / "skills/review/SKILL.md"), "# review");

  struct Case {
    std::function<base::Status()> call;
    std::string want;
  } cases[] = {
      {[&] { return svc_.SkillInstall("review.txt"); }, "技能产物应为 .md 文件"},
      {[&] { return svc_.SkillInstall("other.md"); }, "找不到技能 other.md"},
      {[&] { return svc_.SkillInstallFromURL("a/b", tree_.Url("/x.md")); }, "非法技能名:a/b"},
      {[&] { return svc_.SkillInstallFromURL("..", tree_.Url("/x.md")); }, "非法技能名:.."},
      {[&] { return svc_.SkillInstallFromURL("ok", "ftp://host/x.md"); }, "非法 URL"},
  };
  // x.md is published only after this loop; the expected texts show that the URL rows fail on the
  // skill name or the URL, not on a download.
  for (const auto& tc : cases) {
    auto st = tc.call();
    ASSERT_FALSE(st) << tc.want;
    EXPECT_EQ(st.error().Message(), tc.want);
  }
  tree_.Add("x.md", "# from url");
  ASSERT_TRUE(svc_.SkillInstallFromURL("mine", tree_.Url("/x.md")));
  EXPECT_EQ(ReadOrMissing(home_ / "skills/mine/SKILL.md"), "# from url");
}

TEST_F(AgentConfigTest, StartupWritesTheBuiltinSkillUnlessDisabled) {
  // The test looks at the first entry alone, so the count is pinned here; adding a built-in skill
  // means extending the test.
  ASSERT_EQ(BuiltinSkills().size(), 1u);
  const std::string text(BuiltinSkills()[0].second);
  const std::string skill = home_ / "skills/tavlo-auto/SKILL.md";
  // The folder of the old skill, which start-up must remove along with its content.
  testutil::WriteFile(home_ / "skills/vyx-auto/SKILL.md", "old");
  svc_.ServiceStartup();
  EXPECT_EQ(ReadOrMissing(skill), text);
  EXPECT_FALSE(base::FileExists(home_ / "skills/vyx-auto"));

  // A local edit does not last: the text differs from the built-in one, so the next start-up
  // writes it back.
  testutil::WriteFile(skill, "edited");
  svc_.ServiceStartup();
  EXPECT_EQ(ReadOrMissing(skill), text);

  // Renaming the file to SKILL.md.disabled switches the skill off, and start-up must not put a new
  // SKILL.md beside it.
  ASSERT_EQ(::rename(skill.c_str(), (skill + ".disabled").c_str()), 0);
  svc_.ServiceStartup();
  EXPECT_FALSE(base::FileExists(skill));
}

}  // namespace
}  // namespace tavlo::desktop

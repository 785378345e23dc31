/*
 * Runs release probing, name matching and plugin installs end to end against a fake download
 * server, with a settings folder private to the fixture. The fixture points two environment
 * variables at these, and the tests write release folders under the server's root, probe for a
 * release, and then download from the record they get back. Files go through the real installer,
 * so a release needs a SHA256SUMS that matches its contents unless the test is about a refusal.
 * Environment and running version belong to the whole process, which is why the fixture puts them
 * back after each test.
 */
#include "vyx-harness/plugin/release.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "testing/fakes/fake_download.h"
#include "testing/files.h"
#include "vyx-harness/plugin/manager.h"
#include "vyx-harness/selfupdate/selfupdate.h"

namespace vyx::plugin {
namespace {

using ::testing::ElementsAre;
using ::testutil::FolderNames;
using ::testutil::WriteFile;

// One deadline of 60 seconds, started by the first call and shared by the later ones, so it bounds
// the tests together and not each by itself. The pair is deliberately not freed: its cancel
// function stays alive for the life of the process.
base::Context Ctx() {
  static auto* pair = new auto(base::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  return pair->first;
}

// A download tree on 127.0.0.1 and a settings home of its own.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops here when the server did not start, before the variables below are set from its
    // address.
    ASSERT_TRUE(server_.Ok()) << server_.StartError();
    home_ = home_dir_.path();
    ::setenv("VYX_HOME", home_.c_str(), 1);
    ::setenv("VYX_DOWNLOAD_BASE", (server_.Url("/vyx") + "/").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VYX_HOME");
    ::unsetenv("VYX_DOWNLOAD_BASE");
    // The version is kept for the whole process; left at "0.0.1" it would change which release a
    // later probe tries first.
    selfupdate::SetRunningVersion("dev");
  }
  // A plugins folder of a release: each file with its manifest line.
  void AddRelease(const std::string& version, const std::vector<std::string>& files) {
    std::string dir = root_ + "/vyx/" + selfupdate::kPlatformDir + "/" + version + "/plugins/";
    std::string sums;
    // The content is derived from the name, so each file has its own digest. Each manifest line is
    // digest, two spaces, name: the two fields the installer looks for.
    for (const auto& f : files) {
      WriteFile(dir + f, "plugin " + f);
      sums += base::Sha256Hex("plugin " + f) + "  " + f + "\n";
    }
    WriteFile(dir + "SHA256SUMS", sums);
  }
  std::string PluginsDir(const std::string& version) const {
    return root_ + "/vyx/" + selfupdate::kPlatformDir + "/" + version + "/plugins/";
  }

  fakes::FakeDownload server_;
  // A reference into server_, so server_ has to be declared before it: members are initialised in
  // the order of declaration.
  const std::string& root_ = server_.Root();
  testutil::TempDir home_dir_{"prel"};
  std::string home_;
};

// Asks for "v0.0.1-alpha.41" and gets the folder "0.0.1-alpha.41", which shows that the leading
// "v" is dropped.
TEST_F(ReleaseTest, ProbeWithAVersion) {
  AddRelease("0.0.1-alpha.41", {"vyx-browser", "vyx-computer"});
  ASSERT_TRUE(base::MkdirAll(PluginsDir("0.0.1-alpha.41") + "docs"));  // a sub-folder is no release file
  auto r = ProbePlugins(Ctx(), "", "v0.0.1-alpha.41");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "0.0.1-alpha.41");
  EXPECT_EQ((*r)->dir, selfupdate::kPlatformDir);
  // SetUp sets the base with a trailing "/"; the record has it without one, or URL() would give a
  // double slash.
  EXPECT_EQ((*r)->base, server_.Url("/vyx"));
  EXPECT_THAT((*r)->files, ElementsAre("vyx-browser", "vyx-computer"));  // no SHA256SUMS, no docs
  EXPECT_EQ((*r)->URL("vyx-browser"), server_.Url("/vyx/") + selfupdate::kPlatformDir +
                                          "/0.0.1-alpha.41/plugins/vyx-browser");

  WriteFile(PluginsDir("0.0.2") + "SHA256SUMS", "");  // only the manifest: nothing to offer
  // A folder that offers nothing and a folder that does not exist end in the same error, so
  // callers need not tell them apart.
  for (std::string v : {"0.0.2", "9.9.9"}) {
    auto none = ProbePlugins(Ctx(), "", v);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "版本 " + v + " 没有插件产物");
  }
}

// Newest first means 0.0.3, which has no plugins folder and is passed over, then 0.0.2-beta. The
// beta beats 0.0.1 because the numbers are compared before the pre-release part.
TEST_F(ReleaseTest, ProbeWithoutAVersion) {
  AddRelease("0.0.1", {"vyx-old"});
  AddRelease("0.0.2-beta", {"vyx-new"});
  WriteFile(root_ + "/vyx/" + selfupdate::kPlatformDir + "/0.0.3/vyxh", "x");  // newest, no plugins
  auto r = ProbePlugins(Ctx());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->version, "0.0.2-beta");

  // The running version comes first when it is a release.
  selfupdate::SetRunningVersion("0.0.1");
  // Now the older 0.0.1 wins over 0.0.2-beta: plugins of the running version are preferred to
  // newer ones.
  r = ProbePlugins(Ctx());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->version, "0.0.1");

  // The given base takes the place of VYX_DOWNLOAD_BASE. Nothing exists there, and that is a
  // successful result holding no release, so both layers have to be checked.
  auto empty = ProbePlugins(Ctx(), server_.Url("/absent"));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_FALSE(empty->has_value());
}

TEST(Resolve, Names) {
  // The cases rest on these two names: "browser" equals a normalised name, "comp" is contained in
  // one of them, and "o" is contained in both and so is ambiguous.
  PluginRelease rel{"b", "d", "1", {"vyx-browser", "vyx-computer"}};
  struct Case {
    std::string name;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"vyx-Browser.exe", {"vyx-browser"}, ""},
      {"browser", {"vyx-browser"}, ""},
      {"comp", {"vyx-computer"}, ""},
      {"", {"vyx-browser", "vyx-computer"}, ""},
      {"o", {}, "\"o\" 匹配到多个插件：vyx-browser、vyx-computer，请用完整名称"},
      {"foo", {}, "没有名为 \"foo\" 的插件（可下载: vyx-browser、vyx-computer）"},
  };
  for (const auto& tc : cases) {
    auto got = rel.Resolve(tc.name);
    // An empty error text marks a case that must succeed.
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
      EXPECT_EQ(*got, tc.want) << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().Message(), tc.error);
    }
  }
}

TEST_F(ReleaseTest, DownloadAllInstallsOnlyCheckedReleaseFiles) {
  AddRelease("1.0.0", {"vyx-browser", "vyx-computer"});
  auto rel = ProbePlugins(Ctx(), "", "1.0.0");
  ASSERT_TRUE(rel && rel->has_value());
  std::vector<std::string> seen;
  // Progress can be reported several times for one file; recording only changes of name leaves the
  // order in which the files were fetched.
  auto paths = (*rel)->Download(Ctx(), {}, [&](const std::string& f, int64_t, int64_t) {
    if (seen.empty() || seen.back() != f) seen.push_back(f);
  });
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_THAT(*paths, ElementsAre(PluginDir() + "/vyx-browser", PluginDir() + "/vyx-computer"));
  EXPECT_THAT(seen, ElementsAre("vyx-browser", "vyx-computer"));
  // The exact listing also shows that neither a temporary file nor the manifest was left in the
  // folder.
  EXPECT_THAT(FolderNames(PluginDir()), ElementsAre("vyx-browser", "vyx-computer"));
  struct stat st;
  ASSERT_EQ(::stat((PluginDir() + "/vyx-browser").c_str(), &st), 0);
  // There was no earlier file to take the mode from, so the installer's default of 0755 applies.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*base::ReadFile(PluginDir() + "/vyx-browser"), "plugin vyx-browser");

  // Even a release record that names the manifest never installs it.
  PluginRelease raw = **rel;
  raw.files.push_back("SHA256SUMS");
  // The manifest's name is skipped and does not count as a failure. This run also installs over
  // the files of the first one.
  ASSERT_TRUE(raw.Download(Ctx(), {}));
  EXPECT_THAT(FolderNames(PluginDir()), ElementsAre("vyx-browser", "vyx-computer"));
}

TEST_F(ReleaseTest, DownloadStops) {
  AddRelease("1.0.0", {"vyx-a", "vyx-b"});
  // An index that lists an unsafe name after a good one.
  WriteFile(PluginsDir("1.0.0") + "index.html", "<a href=\"vyx-a\">a</a> <a href=\"x\\y\">b</a>");
  auto rel = ProbePlugins(Ctx(), "", "1.0.0");
  ASSERT_TRUE(rel && rel->has_value());
  std::vector<std::string> installed;
  // The probe lets the odd name through and Download stops at it. Files are handled in order, so
  // vyx-a is already installed by then and is reported through the last argument.
  auto r = (*rel)->Download(Ctx(), {}, nullptr, &installed);
  ASSERT_FALSE(r);
  // The name holds one backslash; the quoted form in the message doubles it, and the C++ literal
  // doubles each again.
  EXPECT_EQ(r.error().Message(), "远端插件清单含非法文件名 \"x\\\\y\"，已中止下载");
  EXPECT_THAT(installed, ElementsAre(PluginDir() + "/vyx-a"));

  // A file that does not match its manifest is refused and leaves nothing behind.
  WriteFile(PluginsDir("1.0.0") + "vyx-b", "tampered");
  PluginRelease only_b = **rel;
  // Leaves vyx-b as the only candidate, so that vyx-a is not fetched again and the mismatch is the
  // first thing met.
  only_b.files = {"vyx-b"};
  auto bad = only_b.Download(Ctx(), {"b"});
  ASSERT_FALSE(bad);
  // Compares the start of the message only, since the two digests follow.
  EXPECT_EQ(bad.error().Message().rfind("下载 vyx-b 失败: checksum mismatch for vyx-b: manifest ", 0), 0u)
      << bad.error().Message();
  // vyx-a is the file of the first download; the refused vyx-b left no temporary beside it.
  EXPECT_THAT(FolderNames(PluginDir()), ElementsAre("vyx-a"));

  // A name that resolves to nothing fails before anything is installed.
  auto unknown = only_b.Download(Ctx(), {"b", "zzz"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "没有名为 \"zzz\" 的插件（可下载: vyx-b）");
}

}  // namespace
}  // namespace vyx::plugin

// Where the browser panel's downloads land: names, the download folder, and the move that never
// replaces a file nor writes through a link.
#include "tavlo/platform/panel_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/scope_exit.h"
#include "testing/files.h"

namespace tavlo::platform {
namespace {

TEST(PanelDownload, NamesAndFolder) {
  struct {
    std::string suggested, name;
  } names[] = {
      {"a5-dl.sh", "a5-dl.sh"},
      {"../../.bashrc", "bashrc"},
      {"dir\\..\\x.txt", "x.txt"},
      {" .. .profile", "profile"},
      {"a\nb\x7f.txt", "a_b_.txt"},
      {"...", "download"},
      {"", "download"},
      {std::string(300, 'x'), std::string(200, 'x')},
  };
  for (const auto& c : names) EXPECT_EQ(DownloadName(c.suggested), c.name) << c.suggested;
  EXPECT_EQ(NumberedName("a5-dl.sh", 1), "a5-dl (1).sh");
  EXPECT_EQ(NumberedName("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(NumberedName("README", 3), "README (3)");
  EXPECT_EQ(DownloadFolder("", "/home/u"), "/home/u/Downloads");
  EXPECT_EQ(DownloadFolder("/home/u/", "/home/u"), "/home/u/Downloads");
  EXPECT_EQ(DownloadFolder("/home/u/下载", "/home/u"), "/home/u/下载");
}

// A download staged at `staged` lands in tmp's home/Downloads beside a file, a link to a file
// elsewhere and a dangling link, each keeping its name and what it points at.
void PlacesBesideWhatIsThere(const testutil::TempDir& tmp, const std::string& staged) {
  const std::string folder = tmp / "home/Downloads";
  auto stage = [&](const std::string& text) { testutil::WriteFile(staged, text); };
  // Missing: the folder is made.
  stage("one");
  EXPECT_EQ(PlaceDownload(staged, folder, "a5-dl.sh", {}).value_or("?"), folder + "/a5-dl.sh");
  // Taken by a file and by a link to a file elsewhere (which stays as it was).
  testutil::WriteFile(tmp / "outside", "mine");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (folder + "/a5-dl (1).sh").c_str()), 0);
  stage("two");
  EXPECT_EQ(PlaceDownload(staged, folder, "a5-dl.sh", {}).value_or("?"), folder + "/a5-dl (2).sh");
  // A dangling link is taken too: nothing is made where it points.
  ASSERT_EQ(::symlink((tmp / "planted").c_str(), (folder + "/a5-dl (3).sh").c_str()), 0);
  stage("three");
  EXPECT_EQ(PlaceDownload(staged, folder, "a5-dl.sh", {}).value_or("?"), folder + "/a5-dl (4).sh");
  EXPECT_EQ(testutil::ReadOrMissing(folder + "/a5-dl.sh"), "one");
  EXPECT_EQ(testutil::ReadOrMissing(folder + "/a5-dl (2).sh"), "two");
  EXPECT_EQ(testutil::ReadOrMissing(folder + "/a5-dl (4).sh"), "three");
  EXPECT_EQ(testutil::ReadOrMissing(tmp / "outside"), "mine");
  EXPECT_FALSE(base::FileExists(tmp / "planted"));
  EXPECT_FALSE(base::FileExists(staged));
}

TEST(PanelDownload, AFreshNameBesideWhatIsThere) {
  testutil::TempDir tmp("panel-dl");
  PlacesBesideWhatIsThere(tmp, tmp / "staging/x");
}

// Staged on another file system, the download is copied, not renamed: the copy keeps the same rules.
TEST(PanelDownload, AFreshNameBesideWhatIsThereFromAnotherFileSystem) {
  testutil::TempDir tmp("panel-dl");
  std::string tmpl = "/dev/shm/vyx-panel-dl-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) GTEST_SKIP() << "no folder can be made in /dev/shm";
  base::ScopeExit cleanup([&] { (void)base::RemoveAll(tmpl); });
  struct stat shm {}, home {};
  ASSERT_EQ(::stat(tmpl.c_str(), &shm), 0);
  ASSERT_EQ(::stat(tmp.path().c_str(), &home), 0);
  if (shm.st_dev == home.st_dev) GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
  PlacesBesideWhatIsThere(tmp, tmpl + "/x");
}

TEST(PanelDownload, NeverIntoThePrivateFolders) {
  testutil::TempDir tmp("panel-dl");
  const std::string vyx = tmp / "home/.vyx", staged = tmp / "staging/x";
  testutil::WriteFile(staged, "key");
  ASSERT_TRUE(base::MkdirAll(vyx + "/plugins"));
  // Named directly, or through a link planted as the download folder.
  ASSERT_EQ(::symlink((vyx + "/plugins").c_str(), (tmp / "home/Downloads").c_str()), 0);
  for (const std::string& folder : {vyx, vyx + "/plugins", tmp / "home/Downloads"}) {
    auto placed = PlaceDownload(staged, folder, "server-admin-token", {vyx, tmp / "home/.config/tavlo"});
    ASSERT_FALSE(placed) << folder;
    EXPECT_NE(placed.error().Message().find("不保存下载"), std::string::npos) << placed.error().Message();
  }
  EXPECT_EQ(testutil::FolderNames(vyx), std::vector<std::string>{"plugins"});
  EXPECT_TRUE(testutil::FolderNames(vyx + "/plugins").empty());
  EXPECT_TRUE(base::FileExists(staged));
}

}  // namespace
}  // namespace tavlo::platform

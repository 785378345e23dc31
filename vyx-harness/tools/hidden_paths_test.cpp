#include "vyx-harness/tools/hidden_paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/folder_records.h"
#include "base/fs.h"
#include "testing/files.h"

namespace vyx::tools {
namespace {

using ::testutil::TempDir;

TEST(HiddenPathsTest, ServerDataFoldersRecordedByAnyProcessAreHiddenFromTheNextCheck) {
  TempDir dir;
  const std::string root = base::RealPathWalkUp(dir.path()).value_or(dir.path());
  const std::string vyx = root + "/vyx", records = vyx + "/" + std::string(base::kServerDataRecords);
  ::setenv("VYX_HOME", vyx.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
  // A server makes its folder before it records it: a record whose folder is gone goes.
  for (const char* data : {"/data-a", "/data-b", "/data-c"}) ASSERT_TRUE(base::MkdirAll(root + data));
  // Servers of other processes record their folders one after the other, within one tick of a
  // coarse clock: the records' folder keeps the time it had (set back here).
  for (const char* data : {"/data-a", "/data-b"}) {
    EXPECT_FALSE(IsHiddenPath(root + data + "/token")) << data;
    struct stat before {};
    const bool existed = ::stat(records.c_str(), &before) == 0;
    ASSERT_TRUE(base::RecordFolder(records, root + data));
    if (existed) {
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, records.c_str(), times, 0), 0);
    }
    EXPECT_TRUE(IsHiddenPath(root + data + "/token")) << data;
  }
  // This process's own server: hidden, and recorded only where no hidden folder holds it.
  ASSERT_TRUE(HideFolder(vyx + "/server"));
  ASSERT_TRUE(HideFolder(root + "/data-c"));
  EXPECT_TRUE(IsHiddenPath(root + "/data-c/token"));
  EXPECT_EQ(base::RecordedFolders(records).size(), 3u);
  ::unsetenv("VYX_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

// The desktop's configuration folder is hidden under its name and its former one (which a desktop
// of an earlier version still uses until it renames it), in $XDG_CONFIG_HOME, else ~/.config.
TEST(HiddenPathsTest, TheDesktopsFolderIsHiddenUnderItsNameAndItsFormerOne) {
  TempDir dir;
  const std::string root = base::RealPathWalkUp(dir.path()).value_or(dir.path());
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  ::setenv("VYX_HOME", (root + "/vyx").c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  for (const std::string& conf : {root + "/xdg", root + "/home/.config"}) {
    if (conf.starts_with(root + "/xdg")) {
      ::setenv("XDG_CONFIG_HOME", conf.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    for (const char* name : {"/tavlo", "/vyx-harness-ui"}) {
      ASSERT_TRUE(base::MkdirAll(conf + name));
      EXPECT_TRUE(IsHiddenPath(conf + name + "/config.json")) << conf << name;
      EXPECT_TRUE(IsHiddenPath(conf + name + "/server-data/token")) << conf << name;
    }
    EXPECT_FALSE(IsHiddenPath(conf + "/other/config.json")) << conf;
  }
  ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("VYX_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vyx::tools

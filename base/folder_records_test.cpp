#include "base/folder_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/text.h"
#include "testing/files.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testutil::TempDir;

TEST(FolderRecordsTest, EachFolderOnceAndOnlyAbsolutePaths) {
  TempDir dir;
  const std::string records = dir / "home/records";
  ASSERT_TRUE(MkdirAll(dir / "srv/data-a"));
  ASSERT_TRUE(MkdirAll(dir / "srv/data-b"));
  EXPECT_TRUE(RecordedFolders(records).empty());
  ASSERT_TRUE(RecordFolder(records, dir / "srv/data-a"));
  ASSERT_TRUE(RecordFolder(records, dir / "srv/./data-b/"));
  ASSERT_TRUE(RecordFolder(records, dir / "srv/data-a"));
  EXPECT_FALSE(RecordFolder(records, "relative/data"));
  testutil::WriteFile(records + "/hand.path", "not/absolute");
  EXPECT_THAT(RecordedFolders(records), UnorderedElementsAre(dir / "srv/data-a", dir / "srv/data-b"));
  struct stat st;
  ASSERT_EQ(::stat(records.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Each data folder ever served left its record for good, and every command's start read them all.
TEST(FolderRecordsTest, TheRecordsOfFoldersThatAreGoneGo) {
  TempDir dir;
  const std::string records = dir / "records";
  ASSERT_TRUE(MkdirAll(dir / "kept"));
  ASSERT_TRUE(RecordFolder(records, dir / "kept"));
  for (const char* gone : {"gone-a", "gone-b", "way/gone-c"}) {
    ASSERT_TRUE(MkdirAll(dir / gone));
    ASSERT_TRUE(RecordFolder(records, dir / gone));
  }
  ASSERT_TRUE(RemoveAll(dir / "gone-a"));
  // A file in its place, or in place of a folder on its way: the folder is gone just the same.
  ASSERT_TRUE(RemoveAll(dir / "gone-b"));
  testutil::WriteFile(dir / "gone-b", "");
  ASSERT_TRUE(RemoveAll(dir / "way"));
  testutil::WriteFile(dir / "way", "");
  auto record_count = [&] {
    int n = 0;
    for (const std::string& name : testutil::FolderNames(records)) n += HasSuffix(name, ".path");
    return n;
  };
  {
    // While a writer holds the records, a reader only leaves them out.
    auto writer = LockFile(records + "/.lock", false);
    ASSERT_TRUE(writer);
    EXPECT_THAT(RecordedFolders(records), ElementsAre(dir / "kept"));
    EXPECT_EQ(record_count(), 4);
  }
  EXPECT_THAT(RecordedFolders(records), ElementsAre(dir / "kept"));
  EXPECT_EQ(record_count(), 1);
  // A writer removes them too; a folder made again is recorded again.
  ASSERT_TRUE(MkdirAll(dir / "again"));
  ASSERT_TRUE(RecordFolder(records, dir / "again"));
  ASSERT_TRUE(RemoveAll(dir / "again"));
  ASSERT_TRUE(MkdirAll(dir / "other"));
  ASSERT_TRUE(RecordFolder(records, dir / "other"));
  EXPECT_EQ(record_count(), 2);
  EXPECT_THAT(RecordedFolders(records), UnorderedElementsAre(dir / "kept", dir / "other"));
}

}  // namespace
}  // namespace base

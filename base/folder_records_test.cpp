#include "base/folder_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "testing/files.h"

namespace base {
namespace {

using ::testing::UnorderedElementsAre;
using ::testutil::TempDir;

TEST(FolderRecordsTest, EachFolderOnceAndOnlyAbsolutePaths) {
  TempDir dir;
  const std::string records = dir / "home/records";
  EXPECT_TRUE(RecordedFolders(records).empty());
  ASSERT_TRUE(RecordFolder(records, "/srv/data-a"));
  ASSERT_TRUE(RecordFolder(records, "/srv/./data-b/"));
  ASSERT_TRUE(RecordFolder(records, "/srv/data-a"));
  EXPECT_FALSE(RecordFolder(records, "relative/data"));
  testutil::WriteFile(records + "/hand.path", "not/absolute");
  EXPECT_THAT(RecordedFolders(records), UnorderedElementsAre("/srv/data-a", "/srv/data-b"));
  struct stat st;
  ASSERT_EQ(::stat(records.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace base

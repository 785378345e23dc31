/*
 * Runs the atomic write against real files in a temporary folder, checking content, mode and
 * leftovers after a success and after a failure.
 */
#include "vyx-harness/config/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "testing/files.h"

namespace vyx::config {
namespace {

class AtomicWriteTest : public ::testing::Test {
 protected:
  // Declared before dir_, whose initialiser reads its path.
  testutil::TempDir tmp_{"atomic"};
  std::string dir_ = tmp_.path();
};

TEST_F(AtomicWriteTest, ReplacesContentAndSetsExactMode) {
  std::string path = dir_ + "/f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0644).has_value());
  // Fixes the old mode at 0644, so the 0600 found later must come from the second write.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).has_value());
  EXPECT_EQ(base::ReadFile(path).value_or(""), "new");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The full listing would also show a leftover temporary.
  EXPECT_EQ(testutil::FolderNames(dir_), std::vector<std::string>{"f.json"});
}

TEST_F(AtomicWriteTest, FailureLeavesTargetAndNoTemporary) {
  // A non-empty folder at the target: the rename fails after the temporary was written.
  std::string path = dir_ + "/target";
  // The inner folder keeps the target non-empty, so rename cannot replace it.
  ASSERT_TRUE(base::MkdirAll(path + "/keep").has_value());
  auto st = WriteFileAtomic(path, "data", 0600);
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(base::IsDir(path + "/keep"));
  EXPECT_EQ(testutil::FolderNames(dir_), std::vector<std::string>{"target"});

  // A missing folder: nothing can be created.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/f", "x", 0600).has_value());
}

}  // namespace
}  // namespace vyx::config

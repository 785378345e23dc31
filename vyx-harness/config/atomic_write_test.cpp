#include "vyx-harness/config/atomic_write.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"

namespace vyx::config {
namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyx-atomic-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(AtomicWriteTest, ReplacesContentAndSetsExactMode) {
  std::string path = dir_ + "/f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0644).has_value());
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).has_value());
  EXPECT_EQ(base::ReadFile(path).value_or(""), "new");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"f.json"});
}

TEST_F(AtomicWriteTest, FailureLeavesTargetAndNoTemporary) {
  // A non-empty folder at the target: the rename fails after the temporary was written.
  std::string path = dir_ + "/target";
  ASSERT_TRUE(base::MkdirAll(path + "/keep").has_value());
  auto st = WriteFileAtomic(path, "data", 0600);
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(base::IsDir(path + "/keep"));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"target"});

  // A missing folder: nothing can be created.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/f", "x", 0600).has_value());
}

}  // namespace
}  // namespace vyx::config

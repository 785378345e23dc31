/*
 * Exercises the input history against a real file in a temporary directory: where its path points,
 * what loading keeps, what adding appends, and how stepping up and down moves. The fixture
 * redirects HOME and VYX_HOME before each test and puts them back afterwards, because the path is
 * worked out from the environment at each load and add.
 */
#include "vyx-harness/tui/history.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "testing/files.h"

namespace vyx::tui {
namespace {

class HistoryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = getenv("HOME")) old_home_ = h;
    if (const char* v = getenv("VYX_HOME")) old_vyx_home_ = v;
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("VYX_HOME", (dir_ + "/vyx").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    // Unset and empty were both remembered as an empty string, so both come back as unset; Path()
    // treats the two alike.
    if (old_vyx_home_.empty()) unsetenv("VYX_HOME");
    else setenv("VYX_HOME", old_vyx_home_.c_str(), 1);
  }
  testutil::TempDir tmp_{"history"};
  std::string dir_ = tmp_.path();
  std::string old_home_, old_vyx_home_;
};

TEST_F(HistoryTest, PathFollowsVyxHomeElseTheHomeFolder) {
  EXPECT_EQ(LineHistory::Path(), dir_ + "/vyx/history");
  setenv("VYX_HOME", "", 1);
  EXPECT_EQ(LineHistory::Path(), dir_ + "/home/history");
  unsetenv("VYX_HOME");
  EXPECT_EQ(LineHistory::Path(), dir_ + "/home/history");
}

TEST_F(HistoryTest, LoadsTheLast500NonEmptyLines) {
  std::string content;
  for (int i = 0; i < 600; ++i) content += "line " + std::to_string(i) + "\n\n";
  ASSERT_TRUE(base::MkdirAll(dir_ + "/vyx"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/vyx/history", content, 0600));
  LineHistory h = LineHistory::Load();
  ASSERT_EQ(h.Items().size(), 500u);
  EXPECT_EQ(h.Items().front(), "line 100");
  EXPECT_EQ(h.Items().back(), "line 599");
}

TEST_F(HistoryTest, AppendsARepeatOnceWithMode0600) {
  LineHistory h = LineHistory::Load();
  EXPECT_TRUE(h.Items().empty());
  h.Add("one");
  h.Add("one");
  h.Add("");
  h.Add("two");
  EXPECT_EQ(h.Items(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(base::ReadFile(dir_ + "/vyx/history").value_or(""), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/vyx/history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LineHistory::Load().Items(), h.Items());
}

TEST_F(HistoryTest, Navigation) {
  unsetenv("VYX_HOME");
  LineHistory h = LineHistory::Load();
  h.Add("a");
  h.Add("b");
  // Two entries put the position at 2; this step keeps "typed" and returns entry 1.
  EXPECT_EQ(h.Up("typed"), "b");
  EXPECT_EQ(h.Up("b"), "a");
  EXPECT_EQ(h.Up("a"), "a");  // at the oldest
  EXPECT_EQ(h.Down("a"), "b");
  EXPECT_EQ(h.Down("b"), "typed");
  EXPECT_EQ(h.Down("typed"), "typed");
  EXPECT_EQ(base::ReadFile(dir_ + "/home/history").value_or(""), "a\nb\n");
}

}  // namespace
}  // namespace vyx::tui

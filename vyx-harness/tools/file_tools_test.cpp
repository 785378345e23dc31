#include "vyx-harness/tools/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::tools {
namespace {

using testing::TempDir;
using testing::WriteText;

class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    policy_ = NewFsPolicy(ws_.path(), true, false, nullptr, "");
    ASSERT_TRUE(RegisterFs(registry_, ws_.path(), policy_, nullptr));
  }
  // The result text as the model reads it.
  std::string Call(const std::string& tool, const std::string& args) {
    return registry_.Execute(base::Context::Background(), tool, args).text;
  }
  TempDir ws_;
  std::shared_ptr<FsPolicy> policy_;
  Registry registry_;
};

TEST_F(FileToolsTest, RegistersInOrder) {
  EXPECT_EQ(registry_.Registered(), (std::vector<std::string>{"edit", "glob", "grep", "read", "write"}));
}

TEST_F(FileToolsTest, ReadWindows) {
  WriteText(ws_ / "three.txt", "one\ntwo\r\nthree\n");
  WriteText(ws_ / "empty.txt", "");
  std::string many;
  for (int i = 1; i <= 6000; ++i) many += std::to_string(i) + "\n";
  WriteText(ws_ / "many.txt", many);
  WriteText(ws_ / "long.txt", fmt::format("{}\n{}", std::string(2001, 'x'), std::string(2000, 'y')));
  struct Case {
    std::string args, want;
  };
  const std::vector<Case> cases = {
      {R"({"file_path":"three.txt"})", "three.txt (3 lines total, showing 1-3):\n1\tone\n2\ttwo\r\n3\tthree\n"},
      {R"({"file_path":"three.txt","offset":2,"limit":1})",
       "three.txt (3 lines total, showing 2-2):\n2\ttwo\r\n(1 more lines below; continue with offset=3)"},
      {R"({"file_path":"three.txt","offset":-5,"limit":0})",
       "three.txt (3 lines total, showing 1-3):\n1\tone\n2\ttwo\r\n3\tthree\n"},
      {R"({"file_path":"three.txt","offset":4})", "(offset 4 beyond end of file, 3 lines total)"},
      {R"({"file_path":"empty.txt"})", "(offset 1 beyond end of file, 0 lines total)"},
      {R"({"file_path":"long.txt"})", fmt::format("long.txt (2 lines total, showing 1-2):\n1\t{}\u2026\n2\t{}\n",
                                                  std::string(2000, 'x'), std::string(2000, 'y'))},
      {R"({"file_path":"sub"})", "error: \"sub\" is a directory; use glob to discover files"},
      {R"({"file_path":""})", "error: file_path is required"},
      {R"({"file_path":"missing.txt"})", "error: stat " + (ws_ / "missing.txt") + ": no such file or directory"},
  };
  (void)base::MkdirAll(ws_ / "sub");
  for (const auto& c : cases) EXPECT_EQ(Call("read", c.args), c.want) << c.args;

  std::string big = Call("read", R"({"file_path":"many.txt","limit":10000})");
  EXPECT_TRUE(base::HasPrefix(big, "many.txt (6000 lines total, showing 1-5000):\n1\t1\n"));
  EXPECT_TRUE(base::HasSuffix(big, "5000\t5000\n(1000 more lines below; continue with offset=5001)"));
}

TEST_F(FileToolsTest, ReadRefusesWhatIsNotARegularFileAndHonoursCancellation) {
  ASSERT_EQ(::mkfifo((ws_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(Call("read", R"({"file_path":"fifo"})"),
            "error: \"fifo\" is not a regular file; read only opens regular files");
  EXPECT_EQ(Call("read", R"({"file_path":"/dev/zero"})"),
            "error: \"/dev/zero\" is not a regular file; read only opens regular files");

  WriteText(ws_ / "f.txt", "x\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(registry_.Execute(ctx, "read", R"({"file_path":"f.txt"})").text, "error: context canceled");
}

TEST_F(FileToolsTest, ReadBeforeModifyThroughTheTools) {
  WriteText(ws_ / "e.txt", "a\nb\nc\n");
  EXPECT_TRUE(base::HasPrefix(Call("edit", R"({"file_path":"e.txt","old_string":"b","new_string":"B"})"),
                              "error: refusing to modify \"e.txt\": read it first"));
  // An empty read window does not count as reading; a partial one does.
  EXPECT_EQ(Call("read", R"({"file_path":"e.txt","offset":9})"), "(offset 9 beyond end of file, 3 lines total)");
  EXPECT_TRUE(base::HasPrefix(Call("edit", R"({"file_path":"e.txt","old_string":"b","new_string":"B"})"), "error: "));
  Call("read", R"({"file_path":"e.txt","limit":1})");
  EXPECT_EQ(Call("edit", R"({"file_path":"e.txt","old_string":"b","new_string":"B"})"),
            "edited e.txt (1 replacement)");
  // A file made with write may be edited at once.
  EXPECT_EQ(Call("write", R"({"file_path":"new/deep/n.txt","content":"héllo"})"),
            "wrote 6 bytes to new/deep/n.txt");
  EXPECT_EQ(Call("edit", R"({"file_path":"new/deep/n.txt","old_string":"é","new_string":"e"})"),
            "edited new/deep/n.txt (1 replacement)");
  EXPECT_EQ(testing::ReadText(ws_ / "new/deep/n.txt"), "hello");
}

TEST_F(FileToolsTest, EditCases) {
  policy_->SetPolicy(false, false);
  WriteText(ws_ / "e.txt", "x = 1\nx = 1\ny = 2\n");
  struct Case {
    std::string args, want;
  };
  const std::vector<Case> cases = {
      {R"({"file_path":"e.txt","old_string":"zzz","new_string":"a"})", "error: old_string not found in e.txt"},
      {R"({"file_path":"e.txt","old_string":"x = 1","new_string":"x = 3"})",
       "error: old_string appears 2 times in e.txt; provide a more specific old_string or set replace_all=true"},
      {R"({"file_path":"e.txt","old_string":"","new_string":"a"})",
       "error: old_string is required (use new_string=\"\" deletion with a non-empty old_string)"},
      {R"({"file_path":"missing.txt","old_string":"a","new_string":"b"})",
       "error: open " + (ws_ / "missing.txt") + ": no such file or directory"},
      {R"({"file_path":"e.txt","old_string":"x = 1","new_string":"x = 3","replace_all":true})",
       "edited e.txt (2 replacements)"},
      {R"({"file_path":"e.txt","old_string":"y = 2\n","new_string":""})", "edited e.txt (1 replacement)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("edit", c.args), c.want) << c.args;
  EXPECT_EQ(testing::ReadText(ws_ / "e.txt"), "x = 3\nx = 3\n");
}

TEST_F(FileToolsTest, WritesKeepModesAndReplaceLinks) {
  WriteText(ws_ / "script.sh", "old");
  ::chmod((ws_ / "script.sh").c_str(), 0751);
  policy_->SetPolicy(false, false);
  EXPECT_EQ(Call("write", R"({"file_path":"script.sh","content":"new"})"), "wrote 3 bytes to script.sh");
  struct stat st;
  ASSERT_EQ(::stat((ws_ / "script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  Call("write", R"({"file_path":"fresh.txt","content":""})");
  ASSERT_EQ(::stat((ws_ / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An edit through a link replaces the link with a regular file and leaves the target alone.
  WriteText(ws_ / "target.txt", "keep me");
  ASSERT_EQ(::symlink((ws_ / "target.txt").c_str(), (ws_ / "link.txt").c_str()), 0);
  EXPECT_EQ(Call("edit", R"({"file_path":"link.txt","old_string":"keep","new_string":"changed"})"),
            "edited link.txt (1 replacement)");
  ASSERT_EQ(::lstat((ws_ / "link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing::ReadText(ws_ / "link.txt"), "changed me");
  EXPECT_EQ(testing::ReadText(ws_ / "target.txt"), "keep me");
}

TEST_F(FileToolsTest, OutsideWritesAreRefusedAndChangeNothing) {
  TempDir out;
  std::string target = out / "o.txt";
  std::string text = Call("write", fmt::format(R"({{"file_path":{},"content":"x"}})", base::JsonQuote(target)));
  EXPECT_TRUE(base::HasPrefix(text, "error: [sandbox: file access denied under write-workspace mode]")) << text;
  EXPECT_FALSE(base::FileExists(target));
}

}  // namespace
}  // namespace vyx::tools

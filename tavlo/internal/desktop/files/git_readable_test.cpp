#include "tavlo/internal/desktop/files/git_readable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/fs.h"
#include "base/process.h"
#include "testing/files.h"

namespace tavlo::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testutil::TempDir;

// Runs git in dir; fails the test where it fails.
void Git(const std::string& dir, std::vector<std::string> args) {
  base::ProcessOptions o;
  o.argv = {"git", "-C", dir, "-c", "user.name=T", "-c", "user.email=t@example.com",
            "-c", "protocol.file.allow=always"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto run = base::RunCaptured(std::move(o));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->status.Success()) << run->err;
}

class GitReadableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (base::LookPath("git").value_or("").empty()) GTEST_SKIP() << "needs git";
    root_ = base::RealPathWalkUp(dir_.path()).value_or(dir_.path());
    main_ = root_ + "/main";
    ASSERT_TRUE(base::MkdirAll(main_));
    Git(main_, {"init", "-q", "-b", "main"});
    testutil::WriteFile(main_ + "/a.txt", "one\n");
    Git(main_, {"add", "."});
    Git(main_, {"commit", "-q", "-m", "first"});
  }
  TempDir dir_;
  std::string root_, main_;
};

TEST_F(GitReadableTest, LinkedWorktreeAndSubmoduleGetTheirRepositorysFolders) {
  Git(main_, {"worktree", "add", "-q", root_ + "/linked"});
  EXPECT_THAT(OutsideGitFolders(root_ + "/linked"), ElementsAre(main_ + "/.git"));

  const std::string super = root_ + "/super";
  ASSERT_TRUE(base::MkdirAll(super));
  Git(super, {"init", "-q", "-b", "main"});
  Git(super, {"submodule", "add", "-q", main_, "sub"});
  EXPECT_THAT(OutsideGitFolders(super + "/sub"), ElementsAre(super + "/.git/modules/sub"));
  // A repository of its own, and the superproject (whose submodule folder lies inside it), need
  // nothing more.
  EXPECT_THAT(OutsideGitFolders(main_), IsEmpty());
  EXPECT_THAT(OutsideGitFolders(super), IsEmpty());
}

TEST_F(GitReadableTest, APackageOfARepositoryGetsTheRepositorysTopAndGitFolders) {
  ASSERT_TRUE(base::MkdirAll(main_ + "/pkg/deep"));
  EXPECT_THAT(OutsideGitFolders(main_ + "/pkg/deep"), ElementsAre(main_));
  Git(main_, {"worktree", "add", "-q", root_ + "/linked"});
  ASSERT_TRUE(base::MkdirAll(root_ + "/linked/pkg"));
  EXPECT_THAT(OutsideGitFolders(root_ + "/linked/pkg"), ElementsAre(root_ + "/linked", main_ + "/.git"));
  // A ".git" folder that is no repository's is passed by, as git passes it; no repository above
  // the temporary folder's, none at all.
  ASSERT_TRUE(base::MkdirAll(main_ + "/pkg/.git"));
  EXPECT_THAT(OutsideGitFolders(main_ + "/pkg/deep"), ElementsAre(main_));
  ASSERT_TRUE(base::MkdirAll(root_ + "/plain/sub"));
  EXPECT_THAT(OutsideGitFolders(root_ + "/plain/sub"), IsEmpty());
}

TEST_F(GitReadableTest, AGitFileWrittenInTheProjectPointsNowhereElse) {
  // What the model can write: the project, and a temporary folder (here root_/tmp).
  const std::string project = root_ + "/project", forged = root_ + "/tmp/worktrees/p";
  ASSERT_TRUE(base::MkdirAll(project));
  ASSERT_TRUE(base::MkdirAll(forged));
  struct Case {
    const char* name;
    std::string dot_git;             // the project's ".git" file
    std::vector<std::pair<std::string, std::string>> files;  // written before (path, text)
  };
  const std::vector<Case> cases = {
      // The main repository's own folder, which names no worktree back.
      {"a repository's folder", "gitdir: " + main_ + "/.git\n", {}},
      // A worktree folder of the model's that names the project back and the main repository as
      // its common folder: that folder does not hold it.
      {"a forged common folder", "gitdir: " + forged + "\n",
       {{forged + "/commondir", main_ + "/.git\n"}, {forged + "/gitdir", project + "/.git\n"}}},
      // A real worktree's folder that names another worktree.
      {"another worktree's folder", "gitdir: " + main_ + "/.git/worktrees/other\n", {}},
      // A submodule-like folder whose core.worktree names another folder.
      {"a folder that names another work tree", "gitdir: " + root_ + "/tmp/sub\n",
       {{root_ + "/tmp/sub/config", "[core]\n\tworktree = " + main_ + "\n"}}},
      // A git folder inside the project names a common folder outside.
      {"a git folder inside the project", "gitdir: inner\n",
       {{project + "/inner/commondir", main_ + "/.git\n"}, {project + "/inner/gitdir", project + "/.git\n"}}},
  };
  Git(main_, {"worktree", "add", "-q", root_ + "/other"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, text] : c.files) testutil::WriteFile(path, text);
    testutil::WriteFile(project + "/.git", c.dot_git);
    EXPECT_THAT(OutsideGitFolders(project), IsEmpty());
  }
  // A ".git" that is a link to a real worktree's ".git" file is not the project's own.
  ASSERT_TRUE(base::RemoveAll(project + "/.git"));
  ASSERT_EQ(::symlink((root_ + "/other/.git").c_str(), (project + "/.git").c_str()), 0);
  EXPECT_THAT(OutsideGitFolders(project), IsEmpty());
}

}  // namespace
}  // namespace tavlo::desktop

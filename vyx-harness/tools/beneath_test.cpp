/*
 * Runs the beneath-root openers against a real temporary tree: a workspace with one file and six
 * links, beside a sibling folder that must stay out of reach. The fixture builds the tree before
 * each test and only then opens the workspace, since the descriptor needs the folder to exist.
 * Read flattens an open into one string, so a table can compare content, refusals and error texts
 * alike.
 */
#include "vyx-harness/tools/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "vyx-harness/tools/testing_util.h"

namespace vyx::tools {
namespace {

using testing::TempDir;
using testing::WriteText;

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_ / "ws";
    WriteText(ws_ + "/sub/f.txt", "inside");
    WriteText(tmp_ / "out/secret.txt", "outside");
    Link("sub", "rel-in");                       // relative, stays inside
    Link(ws_ + "/sub", "abs-in");                // absolute, into the workspace
    Link("../out", "rel-out");                   // relative, leads out
    Link(tmp_ / "out", "abs-out");               // absolute, elsewhere
    Link("sub/../../out/secret.txt", "dotdot");  // through ".." above the root
    Link("loop", "loop");
    fd_.Reset(::open(ws_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd_.valid());
  }
  // ASSERT_EQ returns from this helper alone, so SetUp carries on after a failed link, with the
  // test already marked failed.
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (ws_ + "/" + name).c_str()), 0);
  }
  // Borrows fd_, so the result must not outlive the fixture. The ws_ alias is what lets abs-in
  // resolve: its target minus the alias leaves "/sub", walked from the root.
  BeneathRoot Root() const { return BeneathRoot{fd_.get(), {ws_}}; }
  // "ok:" and the content, "outside", or the error text.
  std::string Read(const std::string& rel) {
    auto fd = OpenBeneath(Root(), rel, O_RDONLY, "open", rel);
    if (!fd) return fd.error().As<OutsideRoot>() ? "outside" : fd.error().Message();
    char buf[64];
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    return "ok:" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }

  TempDir tmp_;
  std::string ws_;
  base::UniqueFd fd_;
};

TEST_F(BeneathTest, LinksAreFollowedOnlyWhileTheyStayBeneath) {
  struct Case {
    std::string rel, want;
  };
  // For "dotdot", the walk enters sub, the first ".." leaves it, and the second finds no folder
  // left to leave, hence "outside".
  const Case cases[] = {
      {"sub/f.txt", "ok:inside"},
      {"rel-in/f.txt", "ok:inside"},
      {"abs-in/f.txt", "ok:inside"},
      {"rel-out/secret.txt", "outside"},
      {"abs-out/secret.txt", "outside"},
      {"dotdot", "outside"},
      {"../out/secret.txt", "outside"},
      {"sub/missing", "open sub/missing: no such file or directory"},
      {"sub/f.txt/x", "open sub/f.txt/x: not a directory"},
      {"loop", "open loop: too many levels of symbolic links"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.rel), c.want) << c.rel;
}

TEST_F(BeneathTest, ParentIsMadeBeneathAndNeverThroughALinkOut) {
  auto parent = OpenParentBeneath(Root(), "new/deep/f.txt", true, "new/deep/f.txt");
  ASSERT_TRUE(parent) << parent.error().Message();
  EXPECT_EQ(parent->name, "f.txt");
  EXPECT_TRUE(base::IsDir(ws_ + "/new/deep"));
  // The link's leading ".." is refused before any mkdirat runs, so nothing may appear in the outer
  // folder.
  auto out = OpenParentBeneath(Root(), "rel-out/made/f.txt", true, "x");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().As<OutsideRoot>(), nullptr);
  EXPECT_FALSE(base::FileExists(tmp_ / "out/made"));
}

TEST_F(BeneathTest, TheWalkFormFollowsNoLinkAtAll) {
  int fd = OpenNoLinksBeneath(fd_.get(), "sub/f.txt", O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  // Even links that stay inside must fail here, whether on the way or, like loop, as the last
  // component.
  for (const char* rel : {"rel-in/f.txt", "abs-in/f.txt", "rel-out/secret.txt", "loop"}) {
    fd = OpenNoLinksBeneath(fd_.get(), rel, O_RDONLY);
    EXPECT_LT(fd, 0) << rel;
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace vyx::tools

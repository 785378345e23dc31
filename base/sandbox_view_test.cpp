/*
 * Checks a planned view against a file system that changes between planning and start. Each test
 * builds a tree in a temporary folder, plans a view in the test process and then runs bash with
 * the view entered in the child, judging by its output and by what is left on disk outside. Three
 * of the tests alter the tree after planning, so that the set-up meets something other than what
 * was planned.
 */
#include "base/sandbox_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "testing/files.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testutil::TempDir;
using ::testutil::WriteFile;

// The machine goes on changing between the plan (in the harness) and the set-up (in the child):
// other programs remove and make folders all the time.

ProcessOptions InView(const std::shared_ptr<const View>& view, const std::string& dir, const std::string& command) {
  ProcessOptions options;
  options.argv = {"/bin/bash", "-c", command};
  options.cwd = dir;
  options.merge_stderr = true;
  // The callback holds its own share of the view, so the plan lives as long as any copy of the
  // options. A nonzero errno from Enter stops the start before bash runs.
  options.child_setup = [view]() { return view->Enter(); };
  return options;
}

// Its output, or the start's error.
std::string RunInView(const std::shared_ptr<const View>& view, const std::string& dir, const std::string& command) {
  // A failed start comes back as text beginning "start: ", so a test can compare it just as it
  // does a command's output.
  auto run = RunCaptured(InView(view, dir, command));
  return run ? run->out + run->err : "start: " + run.error().Message();
}

TEST(ViewTest, AHiddenFolderGoneBeforeTheProgramStartsHidesNothingThere) {
  ASSERT_TRUE(ViewsWork());
  TempDir dir;
  // Another server's data folder, removed as it stops.
  WriteFile(dir / "data/conversations/c/state", "tok-server");
  ViewRules rules;
  rules.hidden = {dir / "data"};
  auto view = View::Plan(rules);
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_TRUE(RemoveAll(dir / "data"));
  EXPECT_EQ(RunInView(*view, dir.path(), "ls -a data 2>/dev/null; echo done"), "done\n");
  // Nothing was made in its place.
  EXPECT_NE(::access((dir / "data").c_str(), F_OK), 0);
}

TEST(ViewTest, AnOwnHiddenFolderGoneBeforeTheProgramStartsIsMadeAgainAndStaysHidden) {
  ASSERT_TRUE(ViewsWork());
  TempDir dir;
  const std::string own = dir / "home/.config/tavlo";
  WriteFile(own + "/token", "tok-old");
  ViewRules rules;
  rules.hidden = {own};
  rules.remade = {own};
  auto view = View::Plan(rules);
  ASSERT_TRUE(view) << view.error().Message();
  // The parent goes too, so the set-up has to make .config again before tavlo.
  ASSERT_TRUE(RemoveAll(dir / "home/.config"));
  // The desktop's first start makes its folder anew while the program waits.
  auto started = Process::Start(InView(*view, dir.path(),
                                       "while [ ! -e go ]; do sleep 0.02; done; cat " + own + "/token; echo done"));
  ASSERT_TRUE(started) << started.error().Message();
  struct stat st {};
  // The folder must exist as soon as Start returns, while bash still waits for go.
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  WriteFile(own + "/token", "tok-new");
  // Written last: the loop ends on go, so cat runs only once the new token is in place outside.
  WriteFile(dir / "go", "");
  std::string out;
  char buf[256];
  // Reads to the end of the output before waiting, so the program cannot block on a full pipe.
  for (ssize_t n; (n = ::read((*started)->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE((*started)->Wait().Success());
  EXPECT_THAT(out, HasSubstr("done"));
  EXPECT_THAT(out, Not(HasSubstr("tok-")));
}

// The home and ~/.config hold hidden folders: a command may save into ~/.config by a rename from
// the home and link back (one mount, as outside), but moves none of them, nor the home.
TEST(ViewTest, TheFoldersOnTheWayToHiddenOnesStayPutAndTakeRenamesAsOutside) {
  ASSERT_TRUE(ViewsWork());
  TempDir dir;
  const std::string home = dir / "home";
  WriteFile(home + "/.config/tavlo/token", "tok-desktop");
  WriteFile(home + "/.vyx/token", "tok-harness");
  ASSERT_TRUE(MkdirAll(home + "/.config/app"));
  ViewRules rules;
  rules.hidden = {home + "/.config/tavlo", home + "/.vyx"};
  rules.ways = {home + "/.config", home, dir.path()};
  auto view = View::Plan(rules);
  ASSERT_TRUE(view) << view.error().Message();
  // Hard links cannot cross mounts, so ln would fail and "saved" would be missing if .config were
  // a mount apart from the home; mv alone would hide that by copying.
  const std::string out = RunInView(*view, home,
                                    "echo '{}' > new.json && mv new.json .config/app/s.json && ln .config/app/s.json hard "
                                    "&& mkdir d && mv d .config/app/d && echo saved; "
                                    "for p in .config .vyx .config/tavlo ../home; do mv $p $p-moved 2>/dev/null || echo kept $p; "
                                    "done; rmdir .vyx 2>/dev/null || echo kept; ls -a .config/tavlo/..; cat .config/tavlo/token .vyx/token");
  // A substring match, since the merged output goes on with cat's complaints about the two tokens.
  EXPECT_THAT(out, HasSubstr("saved\nkept .config\nkept .vyx\nkept .config/tavlo\nkept ../home\nkept\n.\n..\napp\ntavlo\n"));
  EXPECT_THAT(out, Not(HasSubstr("tok-")));
  EXPECT_EQ(ReadFile(home + "/hard").value_or(""), "{}\n");
  struct stat st {};
  EXPECT_EQ(::stat((home + "/.config/app/d").c_str(), &st), 0);
  // Hiding touches only the view: outside, the token is still there.
  EXPECT_EQ(ReadFile(home + "/.config/tavlo/token").value_or(""), "tok-desktop");
}

TEST(ViewTest, AHiddenFolderReplacedBeforeTheProgramStartsStopsIt) {
  ASSERT_TRUE(ViewsWork());
  for (bool remade : {false, true}) {
    for (const char* by : {"another folder", "a link"}) {
      SCOPED_TRACE(std::string(by) + (remade ? ", made again where gone" : ""));
      TempDir dir;
      const std::string data = dir / "data";
      WriteFile(data + "/token", "tok-server");
      ViewRules rules;
      rules.hidden = {data};
      if (remade) rules.remade = {data};
      auto view = View::Plan(rules);
      ASSERT_TRUE(view) << view.error().Message();
      // Renamed rather than removed, so the planned folder keeps its inode and the replacement
      // cannot be given the same number.
      ASSERT_EQ(::rename(data.c_str(), (dir / "moved").c_str()), 0);
      if (std::string(by) == "a link") {
        // The link leads to the very folder that was planned, and the start is still refused.
        ASSERT_EQ(::symlink((dir / "moved").c_str(), data.c_str()), 0);
      } else {
        WriteFile(data + "/token", "tok-planted");
      }
      // No "done" in the result: the command never ran.
      EXPECT_EQ(RunInView(*view, dir.path(), "cat data/token; echo done"),
                "start: fork/exec /bin/bash: child setup: permission denied");
    }
  }
}

}  // namespace
}  // namespace base

// The Desktop service on temporary folders and temporary git repositories (the real git).
#include "tavlo/internal/desktop/files/desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "tavlo/tests/app_runner.h"
#include "testing/files.h"

namespace tavlo::desktop {
namespace {

using testutil::WriteFile;

// Members are built before SetUp runs, so desktop_ exists before HOME is set. The tests on the
// home folder therefore hold only if the service reads HOME when called, not when constructed.
class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.c_str(), 1);
    // git reads no configuration of this machine's user.
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // Only the allowed root is made here. The tests create whatever else they need below it.
    ASSERT_TRUE(base::MkdirAll(allowed_));
  }

  // Runs git in dir; its standard output.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    base::ProcessOptions o;
    // The identity is given on the command line because SetUp hides the user's configuration, and
    // a commit needs a name and an address. These options must come before the subcommand, so args
    // is appended last.
    o.argv = {"git", "-C", dir, "-c", "user.name=T", "-c", "user.email=t@example.com"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = base::RunCaptured(o);
    EXPECT_TRUE(r.has_value());
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed run marks the test as failed and the caller carries on with whatever output there is.
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : "");
    return r ? r->out : "";
  }
  std::string Repo() {
    std::string repo = allowed_ + "/repo";
    EXPECT_TRUE(base::MkdirAll(repo));
    // Naming the branch keeps the tests independent of git's own default, as they expect "main".
    Git(repo, {"init", "-q", "-b", "main"});
    return repo;
  }

  // Must stay first: home_ and allowed_ are initialised from it in declaration order, and it is
  // destroyed after everything that uses its paths.
  testutil::TempDir tmp_{"files"};
  std::string home_ = tmp_ / "home";
  std::string allowed_ = tmp_ / "allowed";
  // A plain prefix test that resolves no links: what a link leads to is the service's to check.
  Desktop desktop_{[this](std::string_view p) { return p == allowed_ || p.starts_with(allowed_ + "/"); }};
};

TEST_F(FileServiceTest, ListingPutsFoldersFirstAndHidesDotNames) {
  for (const char* d : {".git", "src"}) ASSERT_TRUE(base::MkdirAll(allowed_ + "/" + d));
  WriteFile(allowed_ + "/notes.txt", "hello");
  // A known modification time, to the millisecond.
  constexpr int64_t kNotesTime = 1609556645678;
  // The access time is left alone. The modification time becomes 1609556645 s and 678000999 ns;
  // the extra 999 ns must be dropped for the result to equal kNotesTime.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {kNotesTime / 1000, (kNotesTime % 1000) * 1000000 + 999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (allowed_ + "/notes.txt").c_str(), times, 0), 0);
  WriteFile(allowed_ + "/Makefile", "all:");
  WriteFile(allowed_ + "/.env", "x");
  // The target is relative to the link's own folder, so zlink leads to the src folder beside it.
  ASSERT_EQ(::symlink("src", (allowed_ + "/zlink").c_str()), 0);
  auto list = desktop_.ListDir(allowed_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  // zlink comes after the files although it leads to a folder, so links sort with the files. Both
  // dot names, the folder and the file, are absent.
  EXPECT_EQ(names, (std::vector<std::string>{"src", "Makefile", "notes.txt", "zlink"}));
  EXPECT_TRUE((*list)[0].is_dir);
  EXPECT_FALSE((*list)[3].is_dir);  // the link itself, not its folder
  EXPECT_EQ((*list)[2].size, 5);
  EXPECT_EQ((*list)[2].mod_time, kNotesTime);
  // The first 43 characters end right after the size, which pins the key names and their order
  // without fixing the fields that follow.
  EXPECT_EQ(base::WriteJson(ToJson((*list)[2])).substr(0, 43), R"({"name":"notes.txt","isDir":false,"size":5,)");

  auto missing = desktop_.ListDir(allowed_ + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + allowed_ + "/none: no such file or directory");
}

TEST_F(FileServiceTest, OnlyAllowedRootsAndNoLinkOutOfThem) {
  WriteFile(tmp_ / "outside/secret.txt", "secret");
  WriteFile(tmp_ / "outside/pic.png", "png");
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (allowed_ + "/out").c_str()), 0);
  // The first path already fails the prefix test. The second passes it, so only resolving the link
  // can refuse it; both must give the same error.
  for (const std::string& p : {tmp_ / "outside", allowed_ + "/out"}) {
    auto list = desktop_.ListDir(p);
    ASSERT_FALSE(list.has_value()) << p;
    EXPECT_EQ(list.error().Message(), kPathNotAllowed);
  }
  // Here the link is in the middle of the path and the last part is an ordinary file, so checking
  // only the last part for a link would let it through.
  for (const std::string& p : {tmp_ / "outside/secret.txt", allowed_ + "/out/secret.txt"}) {
    auto r = desktop_.ReadFile(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().Message(), kPathNotAllowed);
  }
  // The extension is a supported one, so the refusal comes from the path and not from the image
  // format.
  for (const std::string& p : {tmp_ / "outside/pic.png", allowed_ + "/out/pic.png"}) {
    auto r = desktop_.ReadImage(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().Message(), kPathNotAllowed);
  }
}

TEST_F(FileServiceTest, TextPreviewLimits) {
  // 2097152 is 2 * 1024 * 1024, exactly the limit, and is still shown. The extra byte in over.txt
  // is what tips it over.
  std::string text(2097152, 'a');
  WriteFile(allowed_ + "/max.txt", text);
  WriteFile(allowed_ + "/over.txt", text + "a");
  // Only the first 8192 bytes decide whether a file is binary. A zero at index 8191 is the last
  // one seen; at index 8192 it is just past them, and the file comes back whole as text.
  std::string zero_8191(9000, 'b'), zero_8192(9000, 'b');
  zero_8191[8191] = '\0';
  zero_8192[8192] = '\0';
  WriteFile(allowed_ + "/z8191", zero_8191);
  WriteFile(allowed_ + "/z8192", zero_8192);
  ASSERT_TRUE(base::MkdirAll(allowed_ + "/dir"));
  EXPECT_EQ(desktop_.ReadFile(allowed_ + "/max.txt").value_or(""), text);
  EXPECT_EQ(desktop_.ReadFile(allowed_ + "/z8192").value_or(""), zero_8192);
  struct Case {
    std::string path, error;
  };
  // A missing file is reported from "stat" here, while ListDir reports it from "open".
  for (const Case& c : {Case{allowed_ + "/over.txt", "文件超过 2MB,不支持预览"},
                        Case{allowed_ + "/z8191", "二进制文件,不支持预览"},
                        Case{allowed_ + "/dir", allowed_ + "/dir 是目录"},
                        Case{allowed_ + "/none", "stat " + allowed_ + "/none: no such file or directory"}}) {
    auto r = desktop_.ReadFile(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST_F(FileServiceTest, ImagePreviewByExtension) {
  // The upper-case extension must still give image/png. The hex escape ends before P, which is no
  // hex digit, so the content starts with the single byte 0x89.
  WriteFile(allowed_ + "/shot.PNG", "\x89PNG-data");
  WriteFile(allowed_ + "/scan.tiff", "tiff");
  WriteFile(allowed_ + "/noext", "x");
  // One byte more than 10 * 1024 * 1024.
  WriteFile(allowed_ + "/big.gif", std::string(10485761, 'g'));
  // A folder with an image extension gets past the format check, so it shows that folders are
  // refused by a check of their own.
  ASSERT_TRUE(base::MkdirAll(allowed_ + "/album.jpg"));
  EXPECT_EQ(desktop_.ReadImage(allowed_ + "/shot.PNG").value_or(""),
            "data:image/png;base64," + base::Base64Encode("\x89PNG-data"));
  struct Case {
    std::string path, error;
  };
  for (const Case& c : {Case{allowed_ + "/scan.tiff", "不支持的图片格式:.tiff"}, Case{allowed_ + "/noext", "不支持的图片格式:"},
                        Case{allowed_ + "/big.gif", "图片超过 10MB,不支持预览"},
                        Case{allowed_ + "/album.jpg", allowed_ + "/album.jpg 是目录"}}) {
    auto r = desktop_.ReadImage(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST_F(FileServiceTest, EnsureHomeDirKeepsToHome) {
  // The surrounding blanks are trimmed before the name is used, so the folder is "work".
  EXPECT_EQ(desktop_.EnsureHomeDir(" work ").value_or(""), home_ + "/work");
  EXPECT_TRUE(base::IsDir(home_ + "/work"));
  EXPECT_EQ(desktop_.EnsureHomeDir("work").value_or(""), home_ + "/work");  // already there
  // ".." is refused anywhere in the name, as in "x..y", and the backslash counts as a separator
  // too. "." holds neither, but would name the home folder itself.
  for (const char* name : {"a/b", "..", "x..y", "a\\b", "."}) {
    auto r = desktop_.EnsureHomeDir(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Message(), "目录名不能包含路径分隔符或 ..") << name;
  }
  // Blanks alone are trimmed to nothing, which has its own message.
  auto empty = desktop_.EnsureHomeDir(" \t");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "目录名不能为空");
}

TEST(BranchLineTest, BranchUpstreamAndCounts) {
  struct Case {
    std::string line, branch, upstream;
    int64_t ahead, behind;
  };
  // The lines are given without the "## " that git prints before them. A missing count is 0, and
  // "[gone]" keeps the upstream name although there is nothing to count against.
  const Case cases[] = {
      {"dev...origin/dev [ahead 2, behind 1]", "dev", "origin/dev", 2, 1},
      {"No commits yet on dev", "dev", "", 0, 0},
      {"HEAD (no branch)", "HEAD", "", 0, 0},
      {"main...origin/main [behind 7]", "main", "origin/main", 0, 7},
      {"main...origin/main [gone]", "main", "origin/main", 0, 0},
      {"main", "main", "", 0, 0},
  };
  for (const Case& c : cases) {
    // A new status for each case, so no count or upstream carries over from the line before.
    GitStatusDTO st;
    ParseBranchLine(c.line, st);
    EXPECT_EQ(st.branch, c.branch) << c.line;
    EXPECT_EQ(st.upstream, c.upstream) << c.line;
    EXPECT_EQ(st.ahead, c.ahead) << c.line;
    EXPECT_EQ(st.behind, c.behind) << c.line;
  }
}

TEST_F(FileServiceTest, GitStatusOfARepository) {
  std::string repo = Repo();
  // A repository without commits is not an error: the branch name is already known and the lists
  // and counts are empty.
  auto fresh = desktop_.GitStatus(repo);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_EQ(fresh->branch, "main");
  EXPECT_TRUE(fresh->entries.empty());
  EXPECT_EQ(base::WriteJson(ToJson(*fresh)),
            R"({"branch":"main","upstream":"","ahead":0,"behind":0,"entries":[],"additions":0,"deletions":0})");

  WriteFile(repo + "/old.txt", "1\n2\n3\n");
  WriteFile(repo + "/keep.txt", "a\nb\n");
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "first"});
  // The content stays the same and git mv stages the move, so git reports one rename instead of a
  // deletion and an addition.
  Git(repo, {"mv", "old.txt", "new.txt"});
  WriteFile(repo + "/keep.txt", "a\nc\nd\n");
  WriteFile(repo + "/fresh.txt", "x\n");
  auto st = desktop_.GitStatus(repo);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->branch, "main");
  ASSERT_EQ(st->entries.size(), 3u);
  // git lists tracked changes by path, keep.txt before new.txt, and untracked files after them.
  // The size check above must be fatal, as these indexes rely on it.
  const GitEntryDTO& renamed = st->entries[1];
  EXPECT_EQ(renamed.index, "R");
  EXPECT_EQ(renamed.work, " ");
  EXPECT_EQ(renamed.orig_path, "old.txt");
  EXPECT_EQ(renamed.path, "new.txt");
  EXPECT_EQ(st->entries[0].path, "keep.txt");
  EXPECT_EQ(st->entries[0].work, "M");
  EXPECT_EQ(st->entries[2].path, "fresh.txt");
  EXPECT_EQ(st->entries[2].index, "?");
  // keep.txt: one line changed and one added; the rename changes no line.
  EXPECT_EQ(st->additions, 2);
  // The line "b" is the one deleted; "c" and "d" are the two added. The line in fresh.txt is not
  // counted, because the file is untracked.
  EXPECT_EQ(st->deletions, 1);

  auto unstaged = desktop_.GitDiff(repo, "keep.txt", false);
  ASSERT_TRUE(unstaged.has_value());
  EXPECT_NE(unstaged->find("+c\n+d\n"), std::string::npos) << *unstaged;
  // With true the staged changes are compared, and keep.txt has none. The "x" tells an empty diff
  // from a failed call.
  EXPECT_EQ(desktop_.GitDiff(repo, "keep.txt", true).value_or("x"), "");
  EXPECT_NE(desktop_.GitDiff(repo, "new.txt", true).value_or("").find("+++ b/new.txt"), std::string::npos);

  // git searches the parent folders too, so this needs a temporary folder that is not inside any
  // repository.
  auto none = desktop_.GitStatus(tmp_.path());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Message().starts_with("fatal: not a git repository")) << none.error().Message();
}

TEST_F(FileServiceTest, BeforeTheFirstCommit) {
  std::string repo = Repo();
  WriteFile(repo + "/a.txt", "a\n");
  Git(repo, {"add", "a.txt"});
  // Comparing with HEAD fails in git before the first commit, yet the status as a whole must
  // succeed and still list the staged file.
  auto st = desktop_.GitStatus(repo);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->branch, "main");
  ASSERT_EQ(st->entries.size(), 1u);
  EXPECT_EQ(st->entries[0].index, "A");
  EXPECT_EQ(st->additions, 0);  // no HEAD to compare with
}

TEST_F(FileServiceTest, RepositoryConfigurationRunsNoProgram) {
  std::string repo = Repo();
  std::string marker = tmp_ / "ran";
  // The script notes each run in the marker file and then prints the file it was given, so it
  // works as a real text converter for git.
  WriteFile(tmp_ / "trap.sh", "#!/bin/sh\necho \"$0 $*\" >>" + marker + "\ncat \"$1\" 2>/dev/null\n", 0755);
  // git runs this program when it looks for changed files, as status does; the textconv program
  // below runs when a diff is made.
  Git(repo, {"config", "core.fsmonitor", tmp_ / "trap.sh"});
  Git(repo, {"config", "diff.trap.textconv", tmp_ / "trap.sh"});
  // The converter applies only to files whose attributes name its driver, so without this line the
  // second trap would never be set off.
  WriteFile(repo + "/.gitattributes", "*.txt diff=trap\n");
  WriteFile(repo + "/a.txt", "a\n");
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "first"});
  // The file ends up as "a" in HEAD, "b" in the index and "c" in the working folder. Both the
  // staged and the unstaged diff then have content and give the converter a chance to run.
  WriteFile(repo + "/a.txt", "b\n");
  Git(repo, {"add", "a.txt"});
  WriteFile(repo + "/a.txt", "c\n");
  // The trap is live: git left to itself runs it.
  ASSERT_TRUE(base::RemoveAll(marker));
  Git(repo, {"diff", "HEAD"});
  ASSERT_TRUE(base::FileExists(marker));
  // Cleared again, so that whatever is in the marker at the end was written during the service's
  // calls.
  ASSERT_TRUE(base::RemoveAll(marker));

  auto st = desktop_.GitStatus(repo);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(st->entries.size(), 1u);
  EXPECT_EQ(st->entries[0].index + st->entries[0].work, "MM");
  // Counted from HEAD straight to the working folder, "a" to "c" is one added line; the staged "b"
  // in between does not count.
  EXPECT_EQ(st->additions, 1);
  EXPECT_NE(desktop_.GitDiff(repo, "a.txt", false).value_or("").find("+c"), std::string::npos);
  EXPECT_NE(desktop_.GitDiff(repo, "a.txt", true).value_or("").find("+b"), std::string::npos);
  // On failure the marker's content shows which program ran and with which arguments.
  EXPECT_FALSE(base::FileExists(marker)) << base::ReadFile(marker).value_or("");
}

TEST_F(FileServiceTest, PickFolderAsksTheShell) {
  // The "x" would show an error, so this asserts a successful call with an empty answer.
  EXPECT_EQ(desktop_.PickFolder().value_or("x"), "");  // no application
  tavlo::testing::RunningApp app({desktop_.AsService()});
  ::unsetenv("TAVLO_PICK_FOLDER");
  EXPECT_EQ(app.Call("Desktop.PickFolder", base::Json::array()).value(), "");
  ::setenv("TAVLO_PICK_FOLDER", allowed_.c_str(), 1);
  EXPECT_EQ(app.Call("Desktop.PickFolder", base::Json::array()).value(), allowed_);
  // The other bound methods by their binding names, with their arguments.
  WriteFile(allowed_ + "/f.txt", "text");
  EXPECT_EQ(app.Call("Desktop.ReadFile", base::Json::array({allowed_ + "/f.txt"})).value(), "text");
  // f.txt is the only entry in the allowed folder, so it is the first.
  EXPECT_EQ(app.Call("Desktop.ListDir", base::Json::array({allowed_})).value()[0]["name"], "f.txt");
  EXPECT_EQ(app.Call("Desktop.HomeDir", base::Json::array()).value(), home_);
  // A missing argument must be an error and not be taken as false.
  EXPECT_FALSE(app.Call("Desktop.GitDiff", base::Json::array({allowed_, "f.txt"})).has_value());  // no flag
}

TEST_F(FileServiceTest, UserNameFallsBackToUser) {
  EXPECT_NE(desktop_.UserName(), "");
  // Only root may switch to an arbitrary user id. The check above has already run for everyone.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become a user without an entry";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // setuid cannot be undone by the process, so it happens in a child that sends the name back
  // through the pipe. The child leaves with _exit, which skips destructors and exit handlers;
  // otherwise it could clean up what the parent still uses.
  pid_t pid = ::fork();
  if (pid == 0) {
    // A user id that the password database does not know.
    std::string name = ::setuid(54321) == 0 ? desktop_.UserName() : "setuid failed";
    (void)!::write(fds[1], name.data(), name.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64];
  // The parent has closed its own write end, so a child that dies without writing gives end of
  // file here instead of blocking the test.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // A failed or empty read becomes an empty string and fails the comparison, as does the child's
  // "setuid failed".
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "user");
}

}  // namespace
}  // namespace tavlo::desktop

/*
 * Runs the path and file functions against real files, the file tests each in a temporary folder
 * of their own. Path tests are tables of input and wanted result; the write tests check content,
 * mode and often the full list of names in the folder, where a leftover temporary would show up as
 * an extra entry. ASSERT is used where later lines depend on the step, EXPECT where the test can
 * go on. The HOME and umask tests change state of the whole process.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/files.h"

namespace base {
namespace {

using testutil::FolderNames;
using testutil::TempDir;

// Uses lstat, so a link would be judged by itself and not by its target. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FsTest, CleanPath) {
  // The long row with "mno" goes to "abc/def", back to nothing, then "..", "../ghi/jkl", "..",
  // "../.." and finally "../../mno". In the last row "..." and "..a" are ordinary names, since
  // only exactly "." and ".." are special.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".../..a/...", ".../..a/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(FsTest, DirBaseJoinAbs) {
  // The two results do not always join back to the input: "x/" gives "x" for both, because DirName
  // takes all up to the last slash while BaseName strips trailing slashes first.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // path, DirName, BaseName
      {"", ".", "."},         {".", ".", "."},         {"/.", "/", "."},
      {"/", "/", "/"},        {"////", "/", "/"},      {"/foo", "/", "foo"},
      {"x/", "x", "x"},       {"abc", ".", "abc"},     {"abc/def", "abc", "def"},
      {"a/b/.x", "a/b", ".x"}, {"a//b/../c", "a", "c"},
  };
  for (const auto& [in, dir, base] : cases) {
    EXPECT_EQ(DirName(in), dir) << in;
    EXPECT_EQ(BaseName(in), base) << in;
  }
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  // The text joined is "a//../b", and cleaning it lets ".." cancel "a".
  EXPECT_EQ(JoinPath("a/", "../b"), "b");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "b/"), "b");
  // Differs from CleanPath(""), which gives ".".
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x"));
  EXPECT_FALSE(IsAbsPath(""));

  char* cwd = ::getcwd(nullptr, 0);
  // The wanted value is built with JoinPath so that it also holds when the working folder is the
  // root.
  EXPECT_EQ(*AbsPath("a/./b/.."), JoinPath(cwd, "a"));
  EXPECT_EQ(*AbsPath("/x/../y/"), "/y");
  ::free(cwd);
}

TEST(FsTest, RealPathWalkUp) {
  TempDir tmp;
  // Both links have relative targets, so they are resolved inside the temporary folder. "dangling"
  // points at a name that is never made.
  ASSERT_TRUE(MkdirAll(tmp / "real/sub"));
  ASSERT_EQ(::symlink("real", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (tmp / "dangling").c_str()), 0);
  // The wanted paths start with tmp.path(), so they hold only if that path has no link in it.
  // "link/sub/.." resolves as a whole; "link/missing/deeper/../x/" does not, so it is cleaned to
  // "link/missing/x" first and then only "link" is resolved. The dangling link is kept by name
  // below its resolved folder.
  const std::pair<std::string, std::string> cases[] = {
      {tmp / "link", tmp.path() + "/real"},
      {tmp / "link/sub", tmp.path() + "/real/sub"},
      {tmp / "link/sub/..", tmp.path() + "/real"},
      {tmp / "link/missing", tmp.path() + "/real/missing"},
      {tmp / "link/missing/deeper/../x/", tmp.path() + "/real/missing/x"},
      {tmp / "dangling", tmp.path() + "/dangling"},
      {"/no-such-root-folder-x/a/b", "/no-such-root-folder-x/a/b"},
  };
  for (const auto& [in, want] : cases) {
    auto got = RealPathWalkUp(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(FsTest, WriteFileAtomicReplacesWholeWithExactMode) {
  TempDir tmp;
  const std::string path = tmp / "state.json";
  // This umask would cut 0644 down to 0600 if the mode were only passed to open.
  mode_t old_umask = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0644));
  ::umask(old_umask);
  EXPECT_EQ(*ReadFile(path), "one");
  EXPECT_EQ(ModeOf(path), 0644u);  // the umask does not narrow the mode asked for

  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Empty data makes no write call, yet the old content must still be replaced.
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600));
  EXPECT_EQ(*ReadFile(path), "");

  // A symbolic link is replaced by a file; what it pointed at is left alone.
  ASSERT_TRUE(WriteFileAtomic(tmp / "target", "target", 0644));
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(tmp / "link", "new", 0600));
  EXPECT_EQ(*ReadFile(tmp / "target"), "target");
  struct stat st;
  // lstat looks at the name itself; stat could not tell a link to a file from a file.
  ASSERT_EQ(::lstat((tmp / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*ReadFile(tmp / "link"), "new");
  // Five writes were made in this folder, and none may leave a temporary beside the three files.
  EXPECT_EQ(FolderNames(tmp.path()), (std::vector<std::string>{"link", "state.json", "target"}));
}

TEST(FsTest, WriteFileAtomicFailuresLeaveNothingBehind) {
  TempDir tmp;
  // Creating the temporary is the first step to fail, so the error names ".file.new-" and not
  // "file".
  auto missing_dir = WriteFileAtomic(tmp / "no/such/file", "x", 0600);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_TRUE(missing_dir.error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(missing_dir.error().Message().starts_with("open " + tmp.path() + "/no/such/.file.new-"))
      << missing_dir.error().Message();
  EXPECT_TRUE(missing_dir.error().Message().ends_with(": no such file or directory"));

  // The rename fails over a non-empty folder: the folder and its content stay, no temporary.
  ASSERT_TRUE(MkdirAll(tmp / "dir"));
  ASSERT_TRUE(WriteFileAtomic(tmp / "dir/keep", "keep", 0600));
  // The temporary is already written beside "dir" when the rename is refused, so the list of names
  // below shows that it was removed.
  auto over_dir = WriteFileAtomic(tmp / "dir", "x", 0600);
  ASSERT_FALSE(over_dir.has_value());
  EXPECT_TRUE(over_dir.error().Message().starts_with("rename ")) << over_dir.error().Message();
  EXPECT_EQ(FolderNames(tmp.path()), (std::vector<std::string>{"dir"}));
  EXPECT_EQ(*ReadFile(tmp / "dir/keep"), "keep");
}

TEST(FsTest, AStagedFileAppearsOnlyWhenCommittedAndLeavesNothingWhenDropped) {
  TempDir tmp;
  const std::string path = tmp / "record.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  {
    // Goes out of scope uncommitted at the end of this block, and its destructor removes the
    // temporary.
    auto staged = StagedFile::Stage(path, "dropped", 0600);
    ASSERT_TRUE(staged) << staged.error().Message();
    EXPECT_EQ(*ReadFile(path), "old");
  }
  EXPECT_EQ(FolderNames(tmp.path()), (std::vector<std::string>{"record.json"}));

  auto staged = StagedFile::Stage(path, "new", 0640);
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(*ReadFile(path), "old");
  // The temporary now belongs to moved alone; the emptied original must neither remove it nor
  // commit it.
  StagedFile moved = std::move(*staged);
  ASSERT_TRUE(moved.Commit());
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);
  // A second commit finds nothing staged and has to fail without touching the file.
  EXPECT_FALSE(moved.Commit());
  EXPECT_EQ(FolderNames(tmp.path()), (std::vector<std::string>{"record.json"}));

  // A commit that cannot rename (a folder in the way) removes its temporary.
  ASSERT_TRUE(MkdirAll(tmp / "dir/inside"));
  // Staging succeeds because the temporary is only a sibling of the folder; the conflict appears
  // at Commit.
  auto blocked = StagedFile::Stage(tmp / "dir", "x", 0600);
  ASSERT_TRUE(blocked) << blocked.error().Message();
  auto committed = blocked->Commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().Message().starts_with("rename ")) << committed.error().Message();
  EXPECT_EQ(FolderNames(tmp.path()), (std::vector<std::string>{"dir", "record.json"}));
}

TEST(FsTest, WriteFileAtomicTemporaryName) {
  TempDir tmp;
  // A failing rename names the temporary: base name cut to its first characters, infix, suffix.
  const TempName name{3, "-", ".tmp"};
  ASSERT_TRUE(MkdirAll(tmp / "目录dir"));
  ASSERT_TRUE(WriteFileAtomic(tmp / "目录dir/keep", "keep", 0600));
  auto failed = WriteFileAtomic(tmp / "目录dir", "x", 0600, name);
  ASSERT_FALSE(failed.has_value());
  const std::string prefix = "rename " + tmp.path() + "/.目录d-";
  const std::string& text = failed.error().Message();
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // Skips the 16 hex digits of the 8 random bytes, then expects the suffix and the space before
  // the second name.
  EXPECT_EQ(text.substr(prefix.size() + 16, 5), ".tmp ") << text;
  // Only the temporary's name is cut, to "sho"; the finished file keeps its full name.
  ASSERT_TRUE(WriteFileAtomic(tmp / "short", "data", 0600, name));
  EXPECT_EQ(*ReadFile(tmp / "short"), "data");
  EXPECT_EQ(FolderNames(tmp.path()), (std::vector<std::string>{"short", "目录dir"}));
}

// A replacement that need only outlast a kill of the process ends as one that must last a crash
// does: the new file whole in place with its mode, the old one gone, no temporary left, a link
// replaced rather than followed, a folder left where it is.
TEST(FsTest, ReplaceFileAtLastingAKillReplacesAsARenameDoes) {
  TempDir tmp;
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  auto replace = [&](const std::string& name, const std::string& data, Lasts lasts) {
    // The fill function captures data by reference, which works because it runs before
    // ReplaceFileAt returns.
    return ReplaceFileAt(dir.get(), tmp.path(), name, [&](int fd, const std::string& shown) { return WriteAll(fd, data, shown); },
                         0640, lasts);
  };
  ASSERT_TRUE(WriteFileAtomic(tmp / "target", "target", 0644));
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  ASSERT_TRUE(MkdirAll(tmp / "dir"));
  for (Lasts lasts : {Lasts::kProcessKill, Lasts::kMachineCrash}) {
    // "new" comes twice on purpose. In the first round nothing is there yet, so the swap fails and
    // a rename finishes the job; the second time there is a file to swap with. "link" checks that
    // the link itself is replaced.
    for (const char* name : {"new", "new", "link"}) {
      auto version = replace(name, std::string(name) + " data", lasts);
      ASSERT_TRUE(version.has_value()) << name << ": " << version.error().Message();
      EXPECT_EQ(*ReadFile(tmp / name), std::string(name) + " data");
      EXPECT_EQ(ModeOf(tmp / name), 0640u);
      UniqueFd file(::open((tmp / name).c_str(), O_RDONLY | O_CLOEXEC));
      // Reading the version afresh from the finished file shows that moving it into place did not
      // change it.
      EXPECT_EQ(VersionOf(file.get(), name), *version) << name;
    }
    EXPECT_EQ(*ReadFile(tmp / "target"), "target");
    // For kProcessKill the folder is first swapped out and then swapped back, after which the
    // rename is refused; for kMachineCrash only the rename is tried.
    auto over_dir = replace("dir", "x", lasts);
    EXPECT_FALSE(over_dir.has_value());
    EXPECT_TRUE(IsDir(tmp / "dir"));
    EXPECT_EQ(FolderNames(tmp.path()), (std::vector<std::string>{"dir", "link", "new", "target"}));
    // The replacement turned the link into a regular file, so it is made a link again for the next
    // round.
    ASSERT_EQ(::unlink((tmp / "link").c_str()), 0);
    ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  }
}

// A replacement that keeps the file it replaced leaves it whole under the name it returns, beside
// the new file; with nothing there to keep (no file yet) no temporary stays either, and a folder
// in the file's place is left where it is.
TEST(FsTest, ReplaceFileKeepingOldAtKeepsTheReplacedFileWhole) {
  TempDir tmp;
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  auto replace = [&](const std::string& name, const std::string& data) {
    return ReplaceFileKeepingOldAt(dir.get(), tmp.path(), name,
                                   [&](int fd, const std::string& shown) { return WriteAll(fd, data, shown); }, 0640);
  };
  // With no file to swap with, the write falls back to a rename and has nothing to keep.
  auto first = replace("file", "one");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->kept, "");
  EXPECT_EQ(FolderNames(tmp.path()), (std::vector<std::string>{"file"}));
  auto second = replace("file", "two");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*ReadFile(tmp / "file"), "two");
  EXPECT_EQ(ModeOf(tmp / "file"), 0640u);
  // The kept file has a default temporary name, so RemoveStaleTemporaries could later recognise it
  // as a leftover of "file".
  EXPECT_EQ(TemporaryTarget(second->kept), "file");
  EXPECT_EQ(*ReadFile(tmp / second->kept), "one");
  UniqueFd file(::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(VersionOf(file.get(), "file"), second->version);
  ASSERT_TRUE(MkdirAll(tmp / "dir"));
  EXPECT_FALSE(replace("dir", "x").has_value());
  EXPECT_TRUE(IsDir(tmp / "dir"));
  // The three are the file, its kept old version and the folder; the failed replacement added
  // none.
  EXPECT_EQ(FolderNames(tmp.path()).size(), 3u);
}

TEST(FsTest, CopyFirstBytes) {
  TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp / "from", "0123456789", 0600));
  UniqueFd from(::open((tmp / "from").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd to(::open((tmp / "to").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Moves the offset of "to" to 2, so the copy must land after these bytes and not at the start.
  ASSERT_TRUE(WriteAll(to.get(), "ab", "to"));
  ASSERT_TRUE(CopyFirstBytes(from.get(), to.get(), 4, "from"));
  EXPECT_EQ(*ReadFile(tmp / "to"), "ab0123");
  // Each copy starts at byte 0 of the source, whatever was copied before. Here all ten bytes are
  // copied before the end is noticed.
  auto short_file = CopyFirstBytes(from.get(), to.get(), 11, "from");
  ASSERT_FALSE(short_file.has_value());
  EXPECT_EQ(short_file.error().Message(), "copy from: the file ended after 10 of 11 bytes");
}

TEST(FsTest, WriteFileExclusiveNeverReplaces) {
  TempDir tmp;
  const std::string path = tmp / "once";
  ASSERT_TRUE(WriteFileExclusive(path, "first", 0640));
  EXPECT_EQ(ModeOf(path), 0640u);
  // The second write prepares its whole temporary, then fails to link it because the name is
  // taken.
  auto again = WriteFileExclusive(path, "second", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorKind::kAlreadyExists)) << again.error().Message();
  EXPECT_EQ(*ReadFile(path), "first");
  EXPECT_EQ(FolderNames(tmp.path()), (std::vector<std::string>{"once"}));

  // Racing writers: exactly one wins, and the file holds one writer's whole content.
  std::atomic<int> wins = 0;
  std::vector<std::thread> writers;
  // Each writer uses its own letter, from 'a' to 'h', so content mixed from two writers would not
  // consist of one repeated letter.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      if (WriteFileExclusive(tmp / "race", std::string(10000, char('a' + i)), 0600)) ++wins;
    });
  }
  // Joining first makes sure that each writer has finished and removed its temporary before the
  // results are read.
  for (auto& t : writers) t.join();
  EXPECT_EQ(wins, 1);
  std::string content = *ReadFile(tmp / "race");
  EXPECT_EQ(content, std::string(10000, content[0]));
  // Only "once" and "race" remain, so the seven losers left no temporaries.
  EXPECT_EQ(FolderNames(tmp.path()).size(), 2u);
}

TEST(FsTest, TemporaryTargetReadsOnlyTheWritersPattern) {
  // The row for "a" is the shortest name accepted, at 23 characters; "..new-" with its digits has
  // 22 and so no room for a target. In the row with 15 digits the last 16 characters begin with
  // the dash, which is not a hex digit.
  struct Case {
    std::string name, want;
  } cases[] = {
      {".session-1.json.new-0123456789abcdef", "session-1.json"},
      {".a.new-ffffffffffffffff", "a"},
      {".session-1.json.new-0123456789ABCDEF", ""},  // upper case: not ours
      {".session-1.json.new-0123456789abcde", ""},    // too short
      {"session-1.json.new-0123456789abcdef", ""},    // no leading dot
      {"..new-0123456789abcdef", ""},                 // no target
      {".x.old-0123456789abcdef", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TemporaryTarget(c.name), c.want) << c.name;
}

TEST(FsTest, RemoveStaleTemporariesTakesOnlyOldOwnedFiles) {
  TempDir tmp;
  auto age = [&](const std::string& name, int seconds) {
    // The first entry is the access time, the second the modification time, which is the one the
    // cleanup reads.
    struct timespec times[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    // Without AT_SYMLINK_NOFOLLOW the link's target would be dated instead of the link. A failing
    // ASSERT here leaves only the lambda, not the test.
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  // Each name but the first breaks one condition for removal: too young, not accepted by `ours`, a
  // link, a folder.
  const std::string old_ours = ".s-1.json.new-00000000000000aa";
  const std::string young_ours = ".s-2.json.new-00000000000000bb";
  const std::string old_other = ".notes.md.new-00000000000000cc";
  const std::string old_link = ".s-3.json.new-00000000000000dd";
  const std::string old_dir = ".s-4.json.new-00000000000000ee";
  for (const std::string& name : {old_ours, young_ours, old_other, std::string("s-1.json")}) {
    ASSERT_TRUE(WriteFileAtomic(tmp / name, "x", 0600));
  }
  ASSERT_EQ(symlink("s-1.json", (tmp / old_link).c_str()), 0);
  ASSERT_EQ(mkdir((tmp / old_dir).c_str(), 0700), 0);
  // At 120 seconds these are twice as old as the default limit of 60, so age alone does not
  // protect any of them.
  for (const std::string& name : {old_ours, old_other, old_link, old_dir, std::string("s-1.json")}) age(name, 120);
  age(young_ours, 10);
  auto ours = [](std::string_view target) { return target.starts_with("s-") && target.ends_with(".json"); };
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Only old_ours meets all the conditions.
  EXPECT_EQ(RemoveStaleTemporaries(dir, ours), 1);
  ::close(dir);
  EXPECT_EQ(FolderNames(tmp.path()), (std::vector<std::string>{old_other, young_ours, old_link, old_dir, "s-1.json"}));
  // A folder that cannot be opened gives 0, not an error, through both overloads.
  EXPECT_EQ(RemoveStaleTemporaries(-1, ours), 0);
  EXPECT_EQ(RemoveStaleTemporaries(tmp / "missing", ours), 0);
}

TEST(FsTest, ReadFileMkdirRemove) {
  TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp / "f", "12345", 0600));
  // A file of exactly the limit is still read; one byte over it is refused.
  EXPECT_EQ(*ReadFile(tmp / "f", 5), "12345");
  auto too_big = ReadFile(tmp / "f", 4);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().Message(), "read " + (tmp / "f") + ": file larger than 4 bytes");
  auto missing = ReadFile(tmp / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().Message(), "open " + (tmp / "nope") + ": no such file or directory");

  ASSERT_TRUE(MkdirAll(tmp / "a/b/c", 0700));
  EXPECT_TRUE(IsDir(tmp / "a/b/c"));
  // An existing folder is accepted as it is, even though the default mode differs from the 0700 it
  // was made with.
  EXPECT_TRUE(MkdirAll(tmp / "a/b"));
  // The recursion reaches "f", finds a file there and stops with an error before trying to make
  // "x".
  EXPECT_FALSE(MkdirAll(tmp / "f/x").has_value());  // a file in the way
  EXPECT_FALSE(MkdirAll(tmp / "f").has_value());
  EXPECT_TRUE(FileExists(tmp / "f"));
  EXPECT_FALSE(IsDir(tmp / "f"));
  EXPECT_FALSE(FileExists(tmp / "nope"));

  // RemoveAll does not follow a link out of the tree.
  TempDir outside;
  ASSERT_TRUE(WriteFileAtomic(outside / "precious", "p", 0600));
  // Places a link to another folder inside the tree, so that following it during the removal would
  // delete "precious".
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp / "a/b/out").c_str()), 0);
  EXPECT_TRUE(RemoveAll(tmp / "a"));
  EXPECT_FALSE(FileExists(tmp / "a"));
  EXPECT_TRUE(FileExists(outside / "precious"));
  EXPECT_TRUE(RemoveAll(tmp / "a"));  // already gone
}

TEST(FsTest, HomeDirPrefersHome) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv may change or free the text that getenv returned; afterwards only the
  // null test of saved is used.
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(HomeDir(), "/some/home");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset, so this expects the user running the test to have a home folder
  // in the password database.
  EXPECT_FALSE(HomeDir().empty());  // from the password database
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace base

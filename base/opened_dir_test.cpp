#include "base/opened_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/files.h"

namespace base {
namespace {

using testutil::FolderNames;
using testutil::TempDir;

// Own files in folders others may write: no link is taken on the way or at the end, and a pipe
// planted in place of a file is refused without waiting for a writer.
TEST(OpenedDirTest, OwnFilesAreNeverReachedThroughALink) {
  TempDir tmp;
  TempDir outside;
  ASSERT_TRUE(WriteFileAtomic(outside / "secret", "private", 0600));
  ASSERT_TRUE(MkdirAll(tmp / "a/b"));
  ASSERT_TRUE(WriteFileAtomic(tmp / "a/b/own", "mine", 0600));
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (tmp / "a/b/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp / "a/out").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "a/b/pipe").c_str(), 0600), 0);
  UniqueFd root(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  auto b = OpenOwnDirsAt(root.get(), "a/b", tmp / "a/b", 0755, false);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(*ReadOwnFileAt(b->get(), "own", tmp / "a/b/own"), "mine");
  auto link = ReadOwnFileAt(b->get(), "link", tmp / "a/b/link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Message(), (tmp / "a/b/link") + " is a symbolic link; a link there is never followed, nothing was read");
  auto pipe = ReadOwnFileAt(b->get(), "pipe", tmp / "a/b/pipe");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().Message(), (tmp / "a/b/pipe") + " is not a regular file; nothing was read");
  auto missing = ReadOwnFileAt(b->get(), "nope", tmp / "a/b/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  auto big = ReadOwnFileAt(b->get(), "own", "own", 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "read own: file larger than 3 bytes");

  auto out = OpenOwnDirsAt(root.get(), "a/out/x", tmp / "a/out/x", 0755, true);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), (tmp / "a/out") + " is not a folder of its own (a symbolic link there is never followed); "
                                   "nothing is read or written there");
  auto made = OpenOwnDirsAt(root.get(), "c/d", tmp / "c/d", 0700, true);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(IsDir(tmp / "c/d"));
  EXPECT_FALSE(OpenOwnDirsAt(root.get(), "a/../..", "x", 0755, false).has_value());
  EXPECT_EQ(FolderNames(outside.path()), std::vector<std::string>{"secret"});
}

// A folder swapped for a link after it was opened: the descriptor still reaches the folder.
TEST(OpenedDirTest, KeepsToTheFolderItOpened) {
  TempDir tmp;
  TempDir outside;
  ASSERT_TRUE(MkdirAll(tmp / "ws"));
  OpenedDir ws(tmp / "ws");
  OpenedDir later(tmp / "later");  // missing now: opened (and made) at its first use
  ASSERT_EQ(::rename((tmp / "ws").c_str(), (tmp / "moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp / "ws").c_str()), 0);
  auto fd = ws.Fd(true);
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(WriteFileAtomicAt(*fd, ws.Path(), "f", "x", 0600));
  EXPECT_TRUE(FileExists(tmp / "moved/f"));
  EXPECT_EQ(FolderNames(outside.path()), std::vector<std::string>{});
  EXPECT_FALSE(later.Fd().has_value());
  EXPECT_TRUE(later.Fd(true).has_value());
  EXPECT_TRUE(IsDir(tmp / "later"));
}

}  // namespace
}  // namespace base

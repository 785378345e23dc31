/*
 * Checks the guard that keeps file tools out of the kernel's /proc and /sys at three levels: a
 * path before it is opened, a descriptor already held, and an open that combines the two. The
 * cases run against the live /proc, /sys and /dev of the machine, with links made in a temporary
 * folder to lead into them. A refusal is recognised by its KernelView payload, which sets it apart
 * from ordinary open failures.
 */
#include "vyx-harness/tools/kernel_views.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/unique_fd.h"
#include "testing/files.h"

namespace vyx::tools {
namespace {

TEST(KernelViewsTest, PathsByNameAndByWhereTheyLead) {
  testutil::TempDir tmp("kernel-views");
  // These links give the table paths whose text names neither /proc nor /sys, so only following
  // them can lead to a refusal.
  ASSERT_EQ(::symlink("/proc/self", (tmp / "self").c_str()), 0);
  ASSERT_EQ(::symlink("/sys", (tmp / "sys").c_str()), 0);
  const struct {
    std::string path;
    bool refused;
  } cases[] = {
      {"/proc", true},
      {"/proc/self/environ", true},
      {"/proc/../proc/1/mem", true},
      {"/sys/kernel", true},
      {"/dev/fd/../environ", true},   // /dev/fd leads into /proc/self
      {tmp / "self/environ", true},    // a link on the way
      {tmp / "sys/not-there", true},   // a missing tail below a link into /sys
      {tmp / "self", true},
      {"/procfs", false},
      {"/system", false},
      {tmp / "plain.txt", false},
      {"/etc/hostname", false},
  };
  for (const auto& c : cases) {
    auto st = RefuseKernelPath(c.path, c.path);
    // A value means the path is allowed, so its absence has to equal refused; "/procfs" and
    // "/system" show that a shared text prefix is not enough.
    EXPECT_EQ(!st.has_value(), c.refused) << c.path;
    if (!st) {
      EXPECT_NE(st.error().As<KernelView>(), nullptr);
      EXPECT_EQ(st.error().Message(), "access to \"" + c.path +
                                           "\" is refused: it lies in the kernel's /proc or /sys, which the file "
                                           "tools never open, whatever the policy");
    }
  }
}

TEST(KernelViewsTest, DescriptorsByTheirFileSystem) {
  testutil::TempDir tmp("kernel-views");
  for (const char* path : {"/proc", "/proc/self", "/sys"}) {
    // O_PATH yields a descriptor that only identifies the object, which is all the file system
    // check needs, and it works on folders too.
    base::UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << path;
    EXPECT_TRUE(OnKernelView(fd.get())) << path;
    EXPECT_FALSE(RefuseKernelFd(path, fd.get()).has_value()) << path;
  }
  base::UniqueFd plain(::open(tmp.path().c_str(), O_PATH | O_CLOEXEC));
  EXPECT_FALSE(OnKernelView(plain.get()));
  EXPECT_TRUE(RefuseKernelFd("x", plain.get()).has_value());
}

TEST(KernelViewsTest, OpeningNeverReachesThemNorTakesAProcessLink) {
  testutil::TempDir tmp("kernel-views");
  testutil::WriteFile(tmp / "plain.txt", "words\n");
  // held must stay open through the loop below, since the paths built from its number exist only
  // while the descriptor does.
  base::UniqueFd held(::open((tmp / "plain.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  // A file this process holds open, reached through its descriptor's link under /proc.
  std::string by_fd = "/dev/fd/" + std::to_string(held.get());
  for (const std::string& path : {std::string("/proc/self/environ"), by_fd,
                                  "/proc/self/fd/" + std::to_string(held.get())}) {
    auto opened = OpenOutsideKernelViews(path, path, O_RDONLY, "open");
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_NE(opened.error().As<KernelView>(), nullptr) << path << ": " << opened.error().Message();
  }
  auto plain = OpenOutsideKernelViews("plain.txt", tmp / "plain.txt", O_RDONLY, "open");
  EXPECT_TRUE(plain.has_value());
  // The link names itself, so resolving it can never end; the failure must come back as a plain
  // open error, without the KernelView payload.
  ASSERT_EQ(::symlink("loop", (tmp / "loop").c_str()), 0);
  auto loop = OpenOutsideKernelViews("loop", tmp / "loop", O_RDONLY, "open");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().As<KernelView>(), nullptr);
  EXPECT_EQ(loop.error().Message(), "open " + (tmp / "loop") + ": too many levels of symbolic links");
}

}  // namespace
}  // namespace vyx::tools

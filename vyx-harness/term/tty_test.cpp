/*
 * Checks IsTTY against a pty's follower end, then against descriptors that are no terminal: the
 * null device, a pipe, a regular file, a closed number and -1.
 */
#include "vyx-harness/term/tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vyx::term {
namespace {

TEST(IsTTYTest, OnlyTerminals) {
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(grantpt(pty), 0);
  ASSERT_EQ(unlockpt(pty), 0);
  int tty = open(ptsname(pty), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  EXPECT_TRUE(IsTTY(tty));
  close(tty);
  close(pty);

  int null_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  EXPECT_FALSE(IsTTY(null_fd));  // a character device, but no terminal

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(IsTTY(pipe_fds[0]));
  EXPECT_FALSE(IsTTY(pipe_fds[1]));

  char tmpl[] = "/tmp/vyx-tty-XXXXXX";
  int file_fd = mkstemp(tmpl);
  ASSERT_GE(file_fd, 0);
  // Drops the name at once; the open descriptor keeps the file usable until closed.
  unlink(tmpl);
  EXPECT_FALSE(IsTTY(file_fd));

  close(null_fd);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(file_fd);
  // Holds because nothing has been opened since the close, which could reuse the number.
  EXPECT_FALSE(IsTTY(null_fd));  // closed
  EXPECT_FALSE(IsTTY(-1));
}

}  // namespace
}  // namespace vyx::term

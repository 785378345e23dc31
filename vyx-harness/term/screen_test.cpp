/*
 * Drives a Screen over a pseudo-terminal and compares the escape sequences it writes byte for
 * byte, along with terminal attributes and the stored size. The Screen writes to the follower end,
 * and Drain collects that output from the leader end up to a marker, so a check sees just the
 * bytes since the previous one. The Pty is declared ahead of the Screen because destruction runs
 * in reverse and the Screen's destructor still needs an open descriptor to stop.
 */
#include "vyx-harness/term/screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace vyx::term {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the Screen writes to the follower side, the test reads the leader side.
class Pty {
 public:
  Pty() {
    // grantpt and unlockpt must both come before the follower is opened; O_NOCTTY keeps the pair
    // from becoming the test's controlling terminal.
    leader_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(leader_, 0);
    EXPECT_EQ(grantpt(leader_), 0);
    EXPECT_EQ(unlockpt(leader_), 0);
    follower_ = open(ptsname(leader_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(follower_, 0);
  }
  ~Pty() {
    close(follower_);
    close(leader_);
  }
  int follower() const { return follower_; }

  // Exactly n bytes as they arrive (the pty hands them over asynchronously).
  std::string Read(size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd pfd{leader_, POLLIN, 0};
      if (poll(&pfd, 1, 5000) <= 0) break;
      char buf[4096];
      // Asking for no more than is still missing leaves later bytes for the next call; a
      // five-second silence gives a short result instead of a hang.
      ssize_t r = read(leader_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    return got;
  }
  // Sends a marker through the follower and reads until it: the bytes written before it.
  std::string Drain(Screen&) {
    (void)!write(follower_, "#", 1);
    std::string got;
    for (;;) {
      // Reading byte by byte stops right at the marker, so expected output must hold no "#" of its
      // own.
      std::string c = Read(1);
      if (c.empty() || c == "#") return got;
      got += c;
    }
  }
  void SetSize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    EXPECT_EQ(ioctl(follower_, TIOCSWINSZ, &ws), 0);
  }

 private:
  int leader_ = -1;
  int follower_ = -1;
};

const std::string E = "\x1b";
const std::string kEnter = E + "[?1049h" + E + "[?25l" + E + "[2J" + E + "[H" + E + "[?2004h";
// The clear comes while the alternate screen is still showing; leaving that screen last brings
// back the earlier contents untouched.
const std::string kLeave = E + "[?2004l" + E + "[?25h" + E + "[2J" + E + "[H" + E + "[?1049l";

TEST(Screen, StartPaintStopBytesAndAttributes) {
  Pty pty;
  pty.SetSize(40, 3);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.follower(), &before), 0);
  Screen s(pty.follower());
  s.Paint({"x"}, 0, 0);  // stopped: nothing
  ASSERT_TRUE(s.Start(false));
  EXPECT_EQ(s.Size(), std::make_pair(40, 3));
  termios raw{};
  ASSERT_EQ(tcgetattr(pty.follower(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  // Nothing was drained before, so this also shows that the Paint ahead of Start wrote no bytes.
  EXPECT_EQ(pty.Drain(s), kEnter);

  s.Paint({"a", E + "[1mb" + E + "[0m"}, 1, 3);
  // Cursor (1, 3) counts from 0 and the terminal from 1, hence "2;4"; two lines on a height of 3
  // bring the clear-below.
  EXPECT_EQ(pty.Drain(s), E + "[Ha" + E + "[K\r\n" + E + "[1mb" + E + "[0m" + E + "[K" + E + "[J" + E + "[2;4H" + E + "[?25h");
  s.Paint({"1", "2", "3", "4"}, -1, 0);  // cut to the height, no clear-below
  EXPECT_EQ(pty.Drain(s), E + "[H1" + E + "[K\r\n2" + E + "[K\r\n3" + E + "[K" + E + "[?25l");
  s.Paint({}, 3, 0);  // row past the frame: hidden
  EXPECT_EQ(pty.Drain(s), E + "[H" + E + "[J" + E + "[?25l");

  s.SetMouse(true);
  s.SetMouse(true);
  EXPECT_EQ(pty.Drain(s), E + "[?1002h" + E + "[?1006h");
  s.SetMouse(false);
  EXPECT_EQ(pty.Drain(s), E + "[?1002l" + E + "[?1006l");
  s.WriteRaw(E + "]52;c;aGk=\x07");
  EXPECT_EQ(pty.Drain(s), E + "]52;c;aGk=\x07");
  s.Stop();
  EXPECT_EQ(pty.Drain(s), kLeave);
  termios after{};
  ASSERT_EQ(tcgetattr(pty.follower(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  s.Stop();
  s.SetMouse(true);
  s.Paint({"x"}, 0, 0);
  s.WriteRaw("y");
  EXPECT_EQ(pty.Drain(s), "");
}

TEST(Screen, MouseOnAtStartIsTurnedOffAtStop) {
  Pty pty;
  Screen s(pty.follower());
  ASSERT_TRUE(s.Start(true));
  EXPECT_EQ(pty.Drain(s), kEnter + E + "[?1002h" + E + "[?1006h");
  s.Stop();
  EXPECT_EQ(pty.Drain(s), E + "[?1002l" + E + "[?1006l" + kLeave);
}

TEST(Screen, StartOnANonTerminalFailsAndWritesNothing) {
  int fds[2];
  // With O_NONBLOCK, reading the empty pipe below returns -1 at once; a blocking read would hang,
  // since the write end is still open.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Screen s(fds[1]);
  EXPECT_FALSE(s.Start(false));
  EXPECT_EQ(s.Size(), std::make_pair(80, 24));
  s.Paint({"x"}, 0, 0);
  s.Stop();
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), -1);
  close(fds[0]);
  close(fds[1]);
}

TEST(Screen, WindowChangeStoresTheSizeThenWakesOnce) {
  Pty pty;
  pty.SetSize(100, 30);
  // Declared before the Screen so it outlives the callback that refers to it.
  std::atomic<int> woken{0};
  Screen s(pty.follower());
  s.SetOnResize([&] { ++woken; });
  ASSERT_TRUE(s.Start(false));
  EXPECT_EQ(s.Size(), std::make_pair(100, 30));
  pty.SetSize(60, 20);
  // The pty is not this process's controlling terminal, so resizing it sends no signal here and
  // the test raises SIGWINCH itself.
  ASSERT_EQ(raise(SIGWINCH), 0);
  ASSERT_TRUE(s.ResizeCh().RecvFor(10s).has_value());
  EXPECT_EQ(s.Size(), std::make_pair(60, 20));
  pty.SetSize(0, 0);  // a zero answer keeps the size
  s.SyncSize();
  EXPECT_EQ(s.Size(), std::make_pair(60, 20));
  s.Stop();
  EXPECT_GE(woken, 1);
  EXPECT_EQ(Size(-1), std::make_pair(0, 0));
}

}  // namespace
}  // namespace vyx::term

/*
 * Drives the line reader over real pipes and the neutraliser over a table of strings. A test
 * writes bytes to the pipe's write end, reads lines from a LineReader on the read end, and closes
 * the write end to bring about the end of input. The pipe is declared before the reader, so the
 * reader is destroyed while its descriptor is still open.
 */
#include "vyx-harness/app/console.h"
#include "base/sse.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace vyx::app {
namespace {

struct Pipe {
  int r = -1, w = -1;
  // If pipe2 fails, the test is marked failed but goes on, since EXPECT does not return from the
  // constructor.
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    CloseWrite();
  }
  void Write(std::string_view s) { ASSERT_EQ(write(w, s.data(), s.size()), ssize_t(s.size())); }
  // Setting w to -1 lets a test close the write end early without the destructor closing the same
  // number again.
  void CloseWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

TEST(LineReader, KeepsTypeAheadAcrossReadsAndEndsCleanly) {
  Pipe p;
  LineReader in(p.r, 64);
  // Two answers typed at once: the second must still be there for the next prompt.
  p.Write("yes\r\nsecond\nlast without newline");
  auto bg = base::Context::Background();
  EXPECT_EQ(in.ReadLine(bg).value(), "yes");
  EXPECT_EQ(in.ReadLine(bg).value(), "second");
  p.CloseWrite();
  EXPECT_EQ(in.ReadLine(bg).value(), "last without newline");
  auto end = in.ReadLine(bg);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(base::ErrorKind::kClosed));
}

TEST(LineReader, OverlongLineIsRefusedWholeAndTheNextLineIsRead) {
  auto bg = base::Context::Background();
  // A long line that arrives whole, and one whose rest arrives after the refusal.
  for (bool split : {false, true}) {
    Pipe p;
    LineReader in(p.r, 8);
    // 20 bytes against a limit of 8. In the split case the error must come before any line feed
    // has arrived, and the later "yyyy" must be dropped as the rest of the same line.
    p.Write("xxxxxxxxxxxxxxxxxxxx");
    if (!split) p.Write("yyyy\nnext\n");
    auto line = in.ReadLine(bg);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().Message(), "line too long");
    EXPECT_TRUE(line.error().Is(base::ErrorKind::kInvalidArgument));
    if (split) p.Write("yyyy\nnext\n");
    EXPECT_EQ(in.ReadLine(bg).value(), "next") << split;
    // Four bytes fit the limit, so this last line must come back whole although input ends without
    // a line feed.
    p.Write("yyyy");
    p.CloseWrite();
    EXPECT_EQ(in.ReadLine(bg).value(), "yyyy");
  }
}

TEST(LineReader, CancelEndsAWaitingReadAndKeepsLaterInput) {
  Pipe p;
  LineReader in(p.r);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  auto line = in.ReadLine(ctx);
  // Joined before the assertions, because an ASSERT that returned with the thread still joinable
  // would terminate the process.
  canceller.join();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(base::ErrorKind::kCanceled));
  p.Write("after\n");
  EXPECT_EQ(in.ReadLine(base::Context::Background()).value(), "after");
}

// The "^X" form flips bit 0x40 of the control byte: 0x1b becomes "[", 0x07 becomes "G" and 0x7f
// becomes "?". U+202E, a direction override outside C0 and C1, must be made visible too.
TEST(Neutralize, KeepsTextAndShowsControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain 中文\ttab\nline", "plain 中文\ttab\nline"},
      {"\x1b[31mred\x1b[0m", "^[[31mred^[[0m"},
      {"a\rb\r\n", "ab\n"},
      {"\x1b]52;c;Zm9v\x07", "^[]52;c;Zm9v^G"},
      {"del\x7f", "del^?"},
      {"c1 \xc2\x9b" "2J", "c1 <U+009B>2J"},
      {"rlo \xe2\x80\xae" "txt", "rlo <U+202E>txt"},
      {"bad \xff", "bad \xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(Neutralize(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vyx::app

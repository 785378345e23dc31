#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "vyx-harness/term/input.h"

namespace vyx::term {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWrite();
    close(fds[0]);
  }
  void Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = write(fds[1], s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(size_t(n));
    }
  }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

Event Next(Reader& r) {
  auto ev = r.Events().Recv(base::Context::Background());
  EXPECT_TRUE(ev.has_value());
  return ev ? *ev : Event{};
}

TEST(Reader, DecodesAPipeAndClosesTheQueueAtItsEnd) {
  Pipe p;
  std::atomic<int> notified{0};
  auto r = Reader::ReadInput(p.fds[0], [&] { ++notified; });
  p.Write("a\x1b[A");
  EXPECT_EQ(Next(*r), Event(KeyEv{Key::kRune, U'a'}));
  EXPECT_EQ(Next(*r), Event(KeyEv{Key::kUp, 0}));
  p.CloseWrite();
  auto end = r->Events().Recv(base::Context::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::ErrorKind::kClosed));
  bool ended = false;
  EXPECT_FALSE(r->TryNext(&ended).has_value());
  EXPECT_TRUE(ended);
  // Two events and the end. The end's wake-up must follow the queue's close (a woken loop that
  // found the queue open and empty would wait for ever), so it may come a little later; a loaded
  // machine can make that "later" long: a minute is only a safety net.
  for (int i = 0; i < 12000 && notified.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(notified.load(), 3);
}

TEST(Reader, CloseEndsATaskWaitingOnAnIdlePipeAndTakesNoLaterInput) {
  Pipe p;
  auto r = Reader::ReadInput(p.fds[0]);
  p.Write("x");
  EXPECT_EQ(Next(*r), Event(KeyEv{Key::kRune, U'x'}));
  r->Close();
  r->Close();  // idempotent
  auto end = r->Events().Recv(base::Context::Background());
  ASSERT_FALSE(end.has_value());
  // What is typed after Close stays for the next reader of the terminal.
  p.Write("later");
  char buf[16];
  EXPECT_EQ(read(p.fds[0], buf, sizeof buf), 5);
}

TEST(Reader, WaitsForRoomInTheQueueAndCloseReleasesIt) {
  Pipe p;
  auto r = Reader::ReadInput(p.fds[0]);
  p.Write(std::string(100, 'k'));
  while (r->Events().Size() < 64) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(r->Events().Size(), 64u);
  r->Close();
  while (!r->Events().Closed()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(r->Events().Size(), 64u);  // what was queued stays receivable
}

TEST(Reader, ACutPasteDropsItsRestUpToTheMarker) {
  Pipe p;
  auto r = Reader::ReadInput(p.fds[0]);
  std::thread writer([&] {
    p.Write("\x1b[200~" + std::string(kMaxPaste, 'p') + "\r\rrest of paste" + "\x1b[201~" + "z");
  });
  Event first = Next(*r);
  ASSERT_TRUE(std::holds_alternative<PasteEv>(first));
  const std::string& text = std::get<PasteEv>(first).text;
  EXPECT_EQ(text.size(), kMaxPaste);
  EXPECT_EQ(text.find_first_not_of('p'), std::string::npos);
  EXPECT_EQ(Next(*r), Event(KeyEv{Key::kRune, U'z'}));  // no "enter" or letters of the dropped rest
  writer.join();
}

}  // namespace
}  // namespace vyx::term

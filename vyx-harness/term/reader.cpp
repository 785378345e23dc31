// The input task of a Reader: waits for input (or Close), reads up to 4096 bytes, decodes what is
// complete and queues the events, waiting for room when the front end falls behind.
#include <errno.h>
#include <unistd.h>

#include <thread>

#include "base/context.h"
#include "base/fd_wait.h"
#include "vyx-harness/term/input.h"

namespace vyx::term {

struct Reader::State {
  State(int fd, Notify notify, std::pair<base::Context, base::CancelFunc> cancel)
      : fd(fd), notify(std::move(notify)), done(std::move(cancel.first)), stop(std::move(cancel.second)) {}

  const int fd;
  const Notify notify;
  base::Chan<Event> ch{64};
  base::Context done;
  base::CancelFunc stop;
  base::FdWaker waker;
  Decoder decoder;  // input task only

  void Wake() const {
    if (notify) notify();
  }
  void Loop();
};

void Reader::State::Loop() {
  char buf[4096];
  auto queue = [this](Event ev) {
    if (!ch.Send(done, std::move(ev))) return false;
    Wake();
    return true;
  };
  while (!done.IsDone()) {
    auto ready = waker.WaitReadable(fd);
    if (!ready || !*ready || done.IsDone()) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    decoder.Feed(std::string_view(buf, size_t(n)), queue);
  }
  ch.Close();
  Wake();
}

std::unique_ptr<Reader> Reader::ReadInput(int fd, Notify notify) {
  auto state = std::make_shared<State>(fd, std::move(notify), base::WithCancel(base::Context::Background()));
  // Detached: the task holds the state, so it may end after the Reader is gone.
  std::thread([state] { state->Loop(); }).detach();
  return std::unique_ptr<Reader>(new Reader(state));
}

Reader::~Reader() { Close(); }

base::Chan<Event>& Reader::Events() { return state_->ch; }

std::optional<Event> Reader::TryNext(bool* ended) {
  *ended = false;
  if (auto ev = state_->ch.TryRecv()) return ev;
  // Closed after the last event was queued: drain once more before calling it the end.
  if (!state_->ch.Closed()) return std::nullopt;
  if (auto ev = state_->ch.TryRecv()) return ev;
  *ended = true;
  return std::nullopt;
}

void Reader::Close() {
  state_->stop();
  state_->waker.Wake();
}

}  // namespace vyx::term

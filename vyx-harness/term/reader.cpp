// The input task of a Reader: waits for input (or Close), reads up to 4096 bytes, decodes what is
// complete and queues the events, waiting for room when the front end falls behind.
#include <errno.h>
#include <unistd.h>

#include <thread>

#include "base/context.h"
#include "base/fd_wait.h"
#include "vyx-harness/term/input.h"

namespace vyx::term {
namespace {
constexpr std::string_view kPasteEnd = "\x1b[201~";
}  // namespace

struct Reader::State {
  State(int fd, Notify notify, std::pair<base::Context, base::CancelFunc> cancel)
      : fd(fd), notify(std::move(notify)), done(std::move(cancel.first)), stop(std::move(cancel.second)) {}

  const int fd;
  const Notify notify;
  base::Chan<Event> ch{64};
  base::Context done;
  base::CancelFunc stop;
  base::FdWaker waker;
  // Set after a paste was cut: the bytes up to the next end marker are dropped.
  bool skipping_paste = false;  // input task only
  // Bytes of the pending paste already searched for its end marker.
  size_t searched = 0;  // input task only

  void Wake() const {
    if (notify) notify();
  }
  // Decodes and queues what is complete; leaves the undecoded rest in pending.
  void Dispatch(std::string& pending);
  void Loop();
};

void Reader::State::Dispatch(std::string& pending) {
  size_t at = 0;
  while (at < pending.size()) {
    std::string_view rest = std::string_view(pending).substr(at);
    if (skipping_paste) {
      size_t end = rest.find(kPasteEnd);
      if (end == std::string_view::npos) {
        // Keep only a tail that may be the start of the marker.
        at = pending.size() - std::min(rest.size(), kPasteEnd.size() - 1);
        break;
      }
      at += end + kPasteEnd.size();
      skipping_paste = false;
      continue;
    }
    Parsed p = ParseEvent(rest, searched);
    if (p.consumed == 0) {
      searched = rest.size();
      break;
    }
    searched = 0;
    if (p.event) {
      if (!ch.Send(done, std::move(*p.event))) {
        pending.clear();
        return;
      }
      Wake();
    }
    skipping_paste = p.paste_cut;
    at += p.consumed;
  }
  pending.erase(0, at);
}

void Reader::State::Loop() {
  char buf[4096];
  std::string pending;
  while (!done.IsDone()) {
    auto ready = waker.WaitReadable(fd);
    if (!ready || !*ready || done.IsDone()) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    Dispatch(pending);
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

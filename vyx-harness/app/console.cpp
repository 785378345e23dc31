#include "vyx-harness/app/console.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/sse.h"
#include "base/utf8.h"

namespace vyx::app {

const base::Error& ErrEOF() {
  static const base::Error* err = new base::Error("EOF", base::ErrorKind::kClosed);
  return *err;
}

const base::Error& ErrLineTooLong() {
  static const base::Error* err = new base::Error("line too long", base::ErrorKind::kInvalidArgument);
  return *err;
}

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}

LineReader::~LineReader() = default;

base::Result<std::string> LineReader::ReadLine(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  waker_.Clear();
  auto registration = ctx.OnDone([this] { waker_.Wake(); });
  size_t scanned = 0;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (skipping_) {
      // The rest of a line already refused: dropped as it arrives, so it never counts as a line.
      if (nl == std::string::npos) {
        buf_.clear();
      } else {
        buf_.erase(0, nl + 1);
        skipping_ = false;
        scanned = 0;
        continue;
      }
    } else if (nl != std::string::npos) {
      if (nl > max_line_) {
        buf_.erase(0, nl + 1);
        return base::Err(ErrLineTooLong());
      }
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    } else {
      scanned = buf_.size();
      if (buf_.size() > max_line_) {
        buf_.clear();
        skipping_ = true;
        return base::Err(ErrLineTooLong());
      }
    }
    if (eof_) {
      if (buf_.empty()) return base::Err(ErrEOF());
      std::string line = std::move(buf_);
      buf_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (auto err = ctx.Err()) return base::Err(*err);
    auto ready = waker_.WaitReadable(fd_);
    if (!ready) return base::Err(base::Wrap(ready.error(), "read stdin"));
    if (!*ready) continue;  // woken: the context is checked at the top of the loop
    char chunk[65536];
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int e = errno;
      if (e == EIO || e == EBADF) {
        eof_ = true;
        continue;
      }
      return base::Errf("read stdin: {}", std::strerror(e));
    }
    if (got == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, size_t(got));
  }
}

LineReader& Stdin() {
  static LineReader* reader = new LineReader(0);
  return *reader;
}

namespace {
base::Mutex& OutMu() {
  static base::Mutex* mu = new base::Mutex;
  return *mu;
}
std::atomic<int> g_stdout_error{0};
std::function<void()>& OutputGone() VYX_REQUIRES(OutMu()) {
  static auto* end = new std::function<void()>();
  return *end;
}

void WriteAll(FILE* f, std::string_view text) {
  base::MutexLock lock(OutMu());
  std::fwrite(text.data(), 1, text.size(), f);
  if (std::fflush(f) == 0 || f != stdout) return;
  int err = errno;
  int none = 0;
  const bool first = g_stdout_error.compare_exchange_strong(none, err != 0 ? err : EIO);
  if (err != EPIPE) return;
  // The reader of our output has gone (vyxh ... | head): the session ends in order (its files
  // left whole, nothing of its own left behind) and then as SIGPIPE ends a program; without a
  // session it ends at once, instead of working on with nobody to read the result.
  if (!OutputGone()) {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
  if (first) OutputGone()();
}
}  // namespace

void Out(std::string_view text) { WriteAll(stdout, text); }

void OnOutputGone(std::function<void()> end) {
  base::MutexLock lock(OutMu());
  OutputGone() = std::move(end);
}

void Fatal(const std::string& text) {
  std::fflush(stdout);
  // Error texts can carry a peer's words (a provider's error body, a server's file names): no
  // control sequence of theirs reaches the terminal.
  std::string line = "错误: " + Neutralize(text) + "\n";
  (void)!::write(2, line.data(), line.size());
  std::_Exit(1);
}

void Fatal(const base::Error& err) { Fatal(err.Message()); }
int StdoutError() { return g_stdout_error.load(); }
void ErrOut(std::string_view text) { WriteAll(stderr, text); }

std::string Neutralize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    char32_t r = d.rune;
    text.remove_prefix(d.size);
    if (r == '\n' || r == '\t') {
      out.push_back(char(r));
    } else if (r == '\r') {
      // Dropped: a lone carriage return would let text overwrite what is already on the line.
    } else if (r < 0x20) {
      out.push_back('^');
      out.push_back(char(r + 0x40));
    } else if (r == 0x7f) {
      out += "^?";
    } else if ((r >= 0x80 && r < 0xa0) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069)) {
      // C1 controls and bidirectional overrides, which can hide or reorder what a prompt shows.
      out += fmt::format("<U+{:04X}>", uint32_t(r));
    } else {
      base::utf8::AppendRune(out, r);
    }
  }
  return out;
}

}  // namespace vyx::app

/*
 * Switches a terminal to raw mode and a full-screen display, paints frames on it and puts it back
 * as it was. Start saves the old attributes, arms the signal handlers that restore them, then
 * writes the opening sequences and starts a watcher thread. A size change travels from the
 * SIGWINCH handler through a pipe to that thread, which refreshes the stored size and wakes the
 * front end. Stop undoes this, and a screen that was started cannot be started again. The mutex
 * mu_ keeps painting, mode changes and the stored size consistent between threads.
 */
#include "vyx-harness/term/screen.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/mutex.h"

namespace vyx::term {
namespace {

constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H\x1b[?2004h";
constexpr std::string_view kMouseOn = "\x1b[?1002h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1006l";
// The clear comes before leaving the alternate screen, so it wipes that one and not what the user
// had before.
constexpr std::string_view kLeave = "\x1b[?2004l\x1b[?25h\x1b[2J\x1b[H\x1b[?1049l";

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored: the terminal has gone
    bytes.remove_prefix(size_t(n));
  }
}

// ---- window-size signal: the handler only writes one byte to the watcher's pipe ----------------

std::atomic<int> g_winch_fd{-1};

void OnWinch(int) {
  // The handler may interrupt code that is about to read errno, so its own write must not change
  // it.
  int saved = errno;
  if (int fd = g_winch_fd.load(); fd >= 0) {
    char one = 1;
    (void)!write(fd, &one, 1);
  }
  errno = saved;
}

// ---- termination while started: restore the terminal, then end as the signal would -------------

std::atomic<int> g_restore_fd{-1};
std::atomic<bool> g_restore_mouse{false};
termios g_restore_attrs{};  // written before g_restore_fd is set

// Takes no lock and allocates nothing: the signal may land on a thread that holds mu_.
void OnFatalSignal(int sig) {
  int fd = g_restore_fd.load();
  if (fd >= 0) {
    if (g_restore_mouse.load()) (void)!write(fd, kMouseOff.data(), kMouseOff.size());
    (void)!write(fd, kLeave.data(), kLeave.size());
    tcsetattr(fd, TCSANOW, &g_restore_attrs);
  }
  // Blocked while this handler runs: delivered with the default action when it returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

constexpr int kFatalSignals[] = {SIGINT, SIGTERM};

void SetHandler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

bool HandlerIs(int sig, void (*handler)(int)) {
  struct sigaction cur {};
  if (sigaction(sig, nullptr, &cur) != 0) return false;
  // With SA_SIGINFO the handler sits in sa_sigaction, so sa_handler is compared only without that
  // flag.
  return (cur.sa_flags & SA_SIGINFO) == 0 && cur.sa_handler == handler;
}

void ArmRestore(int fd, const termios& attrs, bool mouse) {
  g_restore_attrs = attrs;
  g_restore_mouse.store(mouse);
  // Stored last, because OnFatalSignal takes fd >= 0 as the sign that the other two values are
  // ready.
  g_restore_fd.store(fd);
  // Only where nobody else listens: an interrupt watch that took a signal stays in charge of it.
  for (int sig : kFatalSignals) {
    if (HandlerIs(sig, SIG_DFL)) SetHandler(sig, OnFatalSignal);
  }
}

void DisarmRestore() {
  // Cleared first: a signal that still reaches OnFatalSignal then ends the process without
  // touching the terminal.
  g_restore_fd.store(-1);
  for (int sig : kFatalSignals) {
    if (HandlerIs(sig, OnFatalSignal)) SetHandler(sig, SIG_DFL);
  }
}

}  // namespace

Raw& Raw::operator=(Raw&& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  old_ = other.old_;
  return *this;
}

void Raw::Close() {
  if (fd_ < 0) return;
  tcsetattr(fd_, TCSANOW, &old_);
  fd_ = -1;
}

base::Result<Raw> OpenRaw(int fd) {
  termios old{};
  if (tcgetattr(fd, &old) != 0) return base::Err(base::Error(base::ErrnoText(errno)));
  termios t = old;
  // Without ICRNL, Enter stays byte 13 and is distinct from ctrl+J (10). Without ISIG below,
  // ctrl+C arrives as byte 3 for the decoder instead of raising SIGINT.
  t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~tcflag_t(OPOST);
  t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return base::Err(base::Error(base::ErrnoText(errno)));
  return Raw(fd, old);
}

std::pair<int, int> Size(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return {0, 0};
  return {ws.ws_col, ws.ws_row};
}

Screen::Screen(int fd) : fd_(fd) {}

Screen::~Screen() { Stop(); }

base::Status Screen::Start(bool mouse) {
  base::MutexLock lock(mu_);
  if (used_) return base::Errf("screen already used");
  VYX_ASSIGN_OR_RETURN(raw_, OpenRaw(fd_));
  // Set only after OpenRaw succeeded, so a failed Start may be tried again.
  used_ = true;
  mouse_ = mouse;
  enabled_ = true;
  if (auto [w, h] = term::Size(fd_); w > 0 && h > 0) {
    width_ = w;
    height_ = h;
  }
  // Armed before the first byte goes out, so a signal during the write already finds what to undo.
  ArmRestore(fd_, raw_.saved(), mouse);
  std::string bytes(kEnter);
  if (mouse) bytes += kMouseOn;
  WriteLocked(bytes);

  int fds[2];
  // Non-blocking at both ends: the handler must not hang on a full pipe, and the watcher's drain
  // loop ends when the pipe is empty. If no pipe can be made, Start still succeeds but size
  // changes go unnoticed.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_winch_fd.store(fds[1]);
    SetHandler(SIGWINCH, OnWinch);
    watcher_ = std::thread([this, rfd = fds[0]] {
      WatchResize(rfd);
      close(rfd);
    });
  }
  return base::Ok();
}

void Screen::WatchResize(int rfd) {
  for (;;) {
    auto ready = sig_close_.WaitReadable(rfd);
    if (!ready || !*ready) return;
    char drained[64];
    while (read(rfd, drained, sizeof drained) > 0) {
    }
    // Refreshed before the wake-ups, so a woken front end reads the new size.
    SyncSize();
    // Several changes before the front end wakes give one wake-up.
    (void)resize_ch_.TrySend(true);
    // Runs on the watcher thread without mu_, so it may call Size or Paint, but not Stop, which
    // would join its own thread.
    if (on_resize_) on_resize_();
  }
}

// A later call, such as the destructor's, finds enabled_ false and does nothing.
void Screen::Stop() {
  {
    base::MutexLock lock(mu_);
    if (!enabled_) return;
    enabled_ = false;
    if (mouse_) WriteLocked(std::string(kMouseOff) + std::string(kLeave));
    else WriteLocked(kLeave);
    raw_.Close();  // after the bytes above are out
    DisarmRestore();
  }
  // The size watcher ends outside the lock: it may be waiting for it in SyncSize.
  SetHandler(SIGWINCH, SIG_DFL);
  int wfd = g_winch_fd.exchange(-1);
  sig_close_.Wake();
  if (watcher_.joinable()) watcher_.join();
  if (wfd >= 0) close(wfd);
}

void Screen::SetMouse(bool on) {
  base::MutexLock lock(mu_);
  if (!enabled_ || on == mouse_) return;
  mouse_ = on;
  g_restore_mouse.store(on);
  WriteLocked(on ? kMouseOn : kMouseOff);
}

void Screen::WriteRaw(std::string_view bytes) {
  base::MutexLock lock(mu_);
  if (enabled_) WriteLocked(bytes);
}

void Screen::SyncSize() {
  auto [w, h] = term::Size(fd_);
  // An unknown size (0, 0) keeps the last known one.
  if (w <= 0 || h <= 0) return;
  base::MutexLock lock(mu_);
  width_ = w;
  height_ = h;
}

std::pair<int, int> Screen::Size() const {
  base::MutexLock lock(mu_);
  return {width_, height_};
}

// Overwrites in place instead of clearing first, which avoids flicker. With height 24, 30 lines
// are cut to 24, while 10 lines leave the rows below to be erased. Lines must fit the width, since
// a wrapped one would shift those after it.
void Screen::Paint(const std::vector<std::string>& lines, int cursor_row, int cursor_col) {
  base::MutexLock lock(mu_);
  if (!enabled_) return;
  std::string frame = "\x1b[H";
  size_t n = std::min(lines.size(), size_t(std::max(height_, 0)));
  for (size_t i = 0; i < n; ++i) {
    // Put between lines, not after the last, where it would scroll a full screen. The CR is needed
    // because raw mode turns off OPOST.
    if (i > 0) frame += "\r\n";
    frame += lines[i];
    frame += "\x1b[K";
  }
  if (lines.size() < size_t(std::max(height_, 0))) frame += "\x1b[J";
  if (cursor_row < 0 || cursor_row >= height_) {
    frame += "\x1b[?25l";
  } else {
    // Terminal positions count from 1: row 0, column 4 becomes "1;5".
    frame += fmt::format("\x1b[{};{}H\x1b[?25h", cursor_row + 1, cursor_col + 1);
  }
  WriteLocked(frame);
}

void Screen::WriteLocked(std::string_view bytes) { WriteAll(fd_, bytes); }

}  // namespace vyx::term

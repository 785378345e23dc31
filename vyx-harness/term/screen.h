// The output half of the terminal layer: raw mode (Raw, OpenRaw), the window size (Size), and the
// Screen that a full-screen front end owns for its lifetime. A started Screen has the terminal in
// raw mode, on the alternate screen, with the cursor hidden, bracketed paste and optionally SGR
// mouse reporting on; Paint rewrites the whole frame from the top-left corner on every call (no
// diffing, no clearing between frames, so repaints do not flicker); Stop restores everything.
//
// While a Screen is started, SIGINT and SIGTERM that nothing else handles (no interrupt watch has
// taken them) first restore the terminal and then end the process as they would have.
//
// Threads: Start runs before any other task touches the screen; Paint, SetMouse, SyncSize, Size
// and Stop may be called from any thread (one lock). At most one Screen is started at a time.
#pragma once

#include <termios.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/fd_wait.h"
#include "base/mutex.h"

namespace vyx::term {

// A terminal put into raw mode, and the attributes it had before.
class Raw {
 public:
  Raw() = default;
  Raw(int fd, const termios& old) : fd_(fd), old_(old) {}
  Raw(Raw&& other) noexcept : fd_(std::exchange(other.fd_, -1)), old_(other.old_) {}
  Raw& operator=(Raw&& other) noexcept;
  ~Raw() = default;  // restoring is explicit: Close()

  // Restores the saved attributes once (TCSANOW); nothing for an empty or closed handle. Errors are
  // ignored.
  void Close();
  int fd() const { return fd_; }
  const termios& saved() const { return old_; }

 private:
  int fd_ = -1;
  termios old_{};
};

// Raw mode for the terminal behind fd: no echo, no line editing, no signal keys (Ctrl+C and Ctrl+Z
// arrive as keys), no flow control, no CR/NL translation either way, 8-bit characters, reads
// return as soon as one byte is there. Fails, leaving the terminal unchanged, when fd is not a
// terminal.
base::Result<Raw> OpenRaw(int fd);

// The window size of the terminal behind fd as (columns, rows); (0, 0) when the query fails.
std::pair<int, int> Size(int fd);

class Screen {
 public:
  // A stopped screen over fd (standard output by default; not owned), 80 x 24 until the first size
  // query succeeds.
  explicit Screen(int fd = 1);
  // Stop().
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Called after each window-size change once the new size is stored, beside the wake-up on
  // ResizeCh (for front ends that wait on several sources). Set before Start.
  void SetOnResize(std::function<void()> fn) { on_resize_ = std::move(fn); }

  // Enters the full-screen state. On error (fd is not a terminal) nothing was written and the
  // screen stays stopped. Not restartable after Stop.
  base::Status Start(bool mouse) VYX_EXCLUDES(mu_);
  // Leaves the full-screen state and restores the terminal's attributes; nothing when stopped.
  void Stop() VYX_EXCLUDES(mu_);
  // Switches mouse reporting while started; nothing when stopped or already so.
  void SetMouse(bool on) VYX_EXCLUDES(mu_);
  // Writes bytes as they are, between frames (under the frame lock), while started: for the
  // clipboard sequence, which must never land inside a frame.
  void WriteRaw(std::string_view bytes) VYX_EXCLUDES(mu_);
  // Stores the terminal's size when the query gives two positive numbers.
  void SyncSize() VYX_EXCLUDES(mu_);
  // (width, height).
  std::pair<int, int> Size() const VYX_EXCLUDES(mu_);
  // One wake-up (capacity 1) after one or more size changes; the size is stored when it fires.
  base::Chan<bool>& ResizeCh() { return resize_ch_; }

  // Writes one frame in one write: cursor home, each line as given followed by "clear to end of
  // line", lines joined by CR LF and cut to the height, "clear below" when there are fewer lines;
  // then the cursor at (row, col), counted from 0, or hidden when row is outside the frame. Lines
  // are not measured or clipped: fitting them to the width is the caller's business. Nothing when
  // stopped.
  void Paint(const std::vector<std::string>& lines, int cursor_row, int cursor_col) VYX_EXCLUDES(mu_);

 private:
  void WriteLocked(std::string_view bytes) VYX_REQUIRES(mu_);
  void WatchResize(int signal_fd);

  const int fd_;
  std::function<void()> on_resize_;
  base::Chan<bool> resize_ch_{1};
  base::FdWaker sig_close_;
  std::thread watcher_;

  mutable base::Mutex mu_;
  Raw raw_ VYX_GUARDED_BY(mu_);
  int width_ VYX_GUARDED_BY(mu_) = 80;
  int height_ VYX_GUARDED_BY(mu_) = 24;
  bool mouse_ VYX_GUARDED_BY(mu_) = false;
  bool enabled_ VYX_GUARDED_BY(mu_) = false;
  bool used_ VYX_GUARDED_BY(mu_) = false;  // started once already
};

}  // namespace vyx::term

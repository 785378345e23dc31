// A login shell on a pseudo-terminal: the terminal manager's platform part.
//
// A TermPty may be used from several threads at once: one reader, writers and resizers beside it,
// and Terminate from any of them. Its descriptor is never closed while a call may still use it:
// every wait polls the terminal together with a wake-up that Terminate signals, and the
// descriptor is closed exactly once, by Terminate or by the last call still inside it. So a
// reused descriptor number is never read, written or closed by mistake, and a shell's background
// children that keep the terminal open cannot hold a reader forever after Terminate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::desktop {

class TermPty {
 public:
  virtual ~TermPty() = default;
  // Blocks until output arrives and reads at most n bytes of it: the count (0 may happen and means
  // nothing), or the error that ends the terminal: an input/output error once the shell and every
  // process holding the terminal have gone, "read /dev/ptmx: file already closed" after Terminate.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Sets the window size (pixel sizes 0).
  virtual base::Status Resize(uint16_t cols, uint16_t rows) = 0;
  // Sends SIGKILL to the shell alone (not to what it started), marks the terminal closed and wakes
  // every waiting call. A second call fails with "close /dev/ptmx: file already closed".
  virtual base::Status Terminate() = 0;
  // Writes the whole text (a short write goes on), waiting for room as the shell reads.
  virtual base::Status Write(std::string_view data) = 0;
};

struct StartedPty {
  std::unique_ptr<TermPty> pty;
  // Waits for the shell to end: its exit status, -1 when a signal ended it, 0 when the status is
  // unknown.
  std::function<int()> wait;
};

// Starts $SHELL (or "/bin/bash" when empty) with the single argument "-l" in folder `dir` on a new
// pseudo-terminal of the given size, in a new session with the terminal as its controlling
// terminal and standard descriptors, with this process's environment and "TERM=xterm-256color"
// replacing any inherited TERM. The shell is started as base::Process starts every child:
// SIGPIPE at its default, an empty signal mask, no descriptor but 0-2.
base::Result<StartedPty> StartPty(const std::string& dir, uint16_t cols, uint16_t rows);

}  // namespace tavlo::desktop

// Console input and output for the console modes. Standard input is read through one line reader
// for the whole process, so text typed ahead of a prompt stays buffered for the next prompt instead
// of being lost with a per-prompt buffer. A read can be ended by a context (Ctrl+C during a
// prompt); the reader then keeps what it buffered.
//
// Thread-safe: concurrent ReadLine calls are served one after the other.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fd_wait.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sse.h"

namespace vyx::app {

// The error of a read at the end of input: "EOF", kind kClosed.
const base::Error& ErrEOF();
// The error of a line over the reader's limit: "line too long", kind kInvalidArgument. The whole
// line is dropped, up to its line feed; the next read gives the line after it.
const base::Error& ErrLineTooLong();

// The longest line the console reads (without its line feed).
inline constexpr size_t kMaxInputLine = size_t(4) << 20;

class LineReader {
 public:
  // Reads fd (not owned). Lines longer than max_line bytes are an error.
  explicit LineReader(int fd, size_t max_line = kMaxInputLine);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed (and a carriage return before it). A last line without a
  // line feed counts. Errors: ErrEOF() when input ends before any byte of a line; ErrLineTooLong();
  // the context's error when ctx ends first (what was read stays buffered); a read error.
  base::Result<std::string> ReadLine(const base::Context& ctx);

 private:
  const int fd_;
  const size_t max_line_;
  base::FdWaker waker_;
  base::Mutex mu_;
  std::string buf_ VYX_GUARDED_BY(mu_);
  bool eof_ VYX_GUARDED_BY(mu_) = false;
  // The start of an over-long line was dropped; its rest is dropped up to the next line feed.
  bool skipping_ VYX_GUARDED_BY(mu_) = false;
};

// The process-wide reader of standard input.
LineReader& Stdin();

// Writes the whole text to standard output (or standard error) in one locked step and flushes.
// Console output of every task goes through these so that lines never mix.
void Out(std::string_view text);
void ErrOut(std::string_view text);
// The errno of the first write of standard output through Out that failed (a full disk, a closed
// terminal, a reader that went away: EPIPE), 0 while none has.
int StdoutError();
// What a reader of standard output that went away (EPIPE) ends: `end`, called once (from the
// writing task, so it only starts the end, as a signal would), which leaves the process to end in
// order; without one (nullptr) the process ends at once by SIGPIPE, as a program that does not
// ignore it ends.
void OnOutputGone(std::function<void()> end);

// Writes "错误: " and the error's text (neutralised) to standard error and ends the process at once
// with status 1; registered clean-ups do not run. The program's one fatal exit: the command line,
// the server and the channels use it.
[[noreturn]] void Fatal(const base::Error& err);
[[noreturn]] void Fatal(const std::string& text);

// Text from the model, tools or files made safe to print on a terminal: escape and other control
// characters (C0 except tab and line feed, DEL, C1) are shown as visible "^X" / "<U+009B>" forms, a
// carriage return is dropped, invalid UTF-8 becomes U+FFFD. Only the program's own styling reaches
// the terminal.
std::string Neutralize(std::string_view text);

}  // namespace vyx::app

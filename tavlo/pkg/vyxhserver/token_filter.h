// Keeps the server's token line ("令牌:" and what follows, possibly indented) out of its log.
// A TokenLineFilter is fed by one writer (the output copier), so it takes no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::vyxhserver {

// True when some line of text is a token line: "(?m)^\s*令牌:\s*\S+".
bool HasTokenLine(std::string_view text);

class TokenLineFilter {
 public:
  // Bytes pending without a newline beyond this are written out as they are.
  static constexpr size_t kMaxPending = 65536;

  explicit TokenLineFilter(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

  // Passes every complete line but token lines on to the sink, each with its newline.
  void Write(std::string_view bytes);
  // Hands on a pending partial last line unless it is a token line.
  void Flush();

 private:
  std::function<void(std::string_view)> sink_;
  std::string pending_;
};

// Removes the token lines of a log file left by an earlier start (replacing the file whole);
// leaves a file that cannot be read or has none alone.
base::Status SanitizeServerLog(const std::string& path);

}  // namespace tavlo::vyxhserver

/*
 * Checks the form of log lines by pointing descriptor 2 at a pipe while the logging calls run,
 * then matching the captured bytes line by line against a date-and-time pattern.
 */
#include "base/log.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace base {
namespace {

// Runs f with standard error captured through a pipe.
std::string CaptureStderr(const std::function<void()>& f) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  // Nothing reads the pipe until f returns, so f must write no more than the pipe holds, or its
  // write blocks for good.
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Restoring standard error closed the last write end, so the loop meets end of file.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(LogTest, LinesCarryLocalDateAndTime) {
  std::string out = CaptureStderr([] {
    LogLine("plain");
    LogLine("ends with newline\n");
    Log("formatted {} {}", 42, "x");
  });
  const RE2 line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  re2::StringPiece rest(out);
  std::string text;
  std::vector<std::string> texts;
  while (RE2::Consume(&rest, line, &text)) texts.push_back(text);
  EXPECT_TRUE(rest.empty()) << out;
  EXPECT_EQ(texts, (std::vector<std::string>{"plain", "ends with newline", "formatted 42 x"}));
}

}  // namespace
}  // namespace base

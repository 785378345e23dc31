// Plain log lines on standard error: "2006/01/02 15:04:05 " (local time) + text + a line feed
// unless text ends with one, written whole in one write. Any thread. Never log secrets.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace base {

void LogLine(std::string_view text);

template <typename... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base

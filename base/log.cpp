#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {

void LogLine(std::string_view text) {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  // One write per line so that lines of concurrent writers do not interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace base

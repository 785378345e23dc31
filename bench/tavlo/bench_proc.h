// Small helpers of the desktop's window benches: a program's standard output.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.h"

namespace bench {

// Runs a program to its end; its standard output (standard error dropped).
inline std::string RunOut(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.stderr_mode = base::ProcessOptions::Output::kNull;
  auto p = base::Process::Start(std::move(o));
  if (!p) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read((*p)->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  (*p)->Wait();
  return out;
}

}  // namespace bench

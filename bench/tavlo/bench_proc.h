// Small helpers of the desktop's window benches: a program's standard output, and a loopback
// address for a managed server.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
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

// "127.0.0.1:PORT" with a port that was free a moment ago.
inline std::string FreeAddr() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace bench

// Helpers for the tests of the console package. Test code only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vyx::app::testing {

// Points descriptor fd (0, 1 or 2) at a file until Restore or destruction.
class Redirect {
 public:
  static constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;

  Redirect(int fd, const std::string& path, int flags) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = dup(fd);
    int f = open(path.c_str(), flags | O_CLOEXEC, 0600);
    dup2(f, fd);
    close(f);
  }
  ~Redirect() { Restore(); }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_ = -1;
};

}  // namespace vyx::app::testing

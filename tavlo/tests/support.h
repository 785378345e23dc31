// Helpers of the desktop's process tests: a temporary folder, a free loopback port, waits on
// conditions, and the path of the fake vyxh.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace tavlo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// "127.0.0.1:" + a free port.
std::string FreeAddr();
// testing/fakes/fake_vyxh.py in the source tree.
std::string FakeVyxh();
// The built vyxh when its server subcommand is in this build ("vyxh server -h" succeeds), else "".
std::string RealVyxh();
// The built vyxh when its server is in this build, else the stand-in.
std::string VyxhForTests();
// A program of the build tree.
std::string BuiltProgram(const std::string& rel);
// Whether a TCP connection to host:port succeeds within 1 s.
bool Listening(const std::string& addr);
// True once cond holds, polling every 20 ms for at most limit.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);
// A signal 0 to pid succeeds.
bool Running(pid_t pid);

}  // namespace tavlo::testing

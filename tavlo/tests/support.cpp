#include "tavlo/tests/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/process.h"

namespace tavlo::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/tavlo_test.XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() { (void)base::RemoveAll(path_); }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  return port;
}

std::string FreeAddr() { return "127.0.0.1:" + std::to_string(FreePort()); }

std::string FakeVyxh() {
  const char* src = std::getenv("VYX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/testing/fakes/fake_vyxh.py";
}

std::string BuiltProgram(const std::string& rel) {
  std::string path = VYX_BUILD_DIR;
  path.append("/").append(rel);
  return path;
}

bool Listening(const std::string& addr) {
  size_t colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string RealVyxh() {
  static const std::string found = [] {
    base::ProcessOptions o;
    o.argv = {BuiltProgram("vyx-harness/vyxh"), "server", "-h"};
    o.stdout_mode = o.stderr_mode = base::ProcessOptions::Output::kNull;
    auto p = base::Process::Start(o);
    return p && (*p)->Wait().Success() ? o.argv[0] : std::string();
  }();
  return found;
}

std::string VyxhForTests() {
  std::string real = RealVyxh();
  return real.empty() ? FakeVyxh() : real;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool Running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace tavlo::testing

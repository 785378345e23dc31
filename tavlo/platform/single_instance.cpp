#include "tavlo/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/file_lock.h"
#include "base/fs.h"

namespace tavlo::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kLockFile[] = "window.lock";
constexpr char kSocketFile[] = "window.sock";
constexpr auto kClaimLimit = 10s;
constexpr int kAnswerMs = 3000;

// The socket's address through the folder's descriptor: /proc/self/fd/N/window.sock is short
// whatever the folder's path (an address holds at most 107 bytes).
bool SocketAddress(int dir_fd, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSocketFile;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Waits for fd to be readable (or writable) for at most ms; false on time-out or error.
bool WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Asks the holder to show its window: true once it answered "ok".
bool HandOver(int dir_fd) {
  sockaddr_un addr;
  if (!SocketAddress(dir_fd, &addr)) return false;
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  static constexpr char kAsk[] = "activate\n";
  if (::send(s.get(), kAsk, sizeof kAsk - 1, MSG_NOSIGNAL) != ssize_t(sizeof kAsk - 1)) return false;
  std::string answer;
  char buf[16];
  while (answer.find('\n') == std::string::npos && WaitFd(s.get(), POLLIN, kAnswerMs)) {
    ssize_t n = ::read(s.get(), buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  return answer == "ok\n";
}

}  // namespace

InstanceClaim::InstanceClaim(base::UniqueFd lock, base::UniqueFd listener)
    : lock_(std::move(lock)), listener_(std::move(listener)) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    wake_[0].Reset(p[0]);
    wake_[1].Reset(p[1]);
  }
}

InstanceClaim::~InstanceClaim() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1].get(), "x", 1);
    thread_.join();
  }
}

void InstanceClaim::Serve(std::function<void()> on_activate) {
  if (!listener_.valid() || !wake_[0].valid()) return;
  thread_ = std::thread([this, on_activate = std::move(on_activate)] {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      base::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) continue;
      // One short line; a peer that sends nothing is dropped after the answer's time.
      std::string ask;
      char buf[32];
      while (ask.size() < 64 && ask.find('\n') == std::string::npos && WaitFd(c.get(), POLLIN, kAnswerMs)) {
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        ask.append(buf, size_t(n));
      }
      if (ask != "activate\n") continue;
      (void)::send(c.get(), "ok\n", 3, MSG_NOSIGNAL);
      c.Reset();
      on_activate();
    }
  });
}

base::Result<std::unique_ptr<InstanceClaim>> ClaimProfile(const std::string& dir) {
  if (auto made = base::MkdirAll(dir, 0755); !made) return base::Err(made.error());
  base::UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return base::Errf("打开配置目录 {}: {}", dir, std::strerror(errno));
  base::UniqueFd lock;
  const auto end = std::chrono::steady_clock::now() + kClaimLimit;
  for (;;) {
    auto held = base::LockFileAt(dir_fd.get(), kLockFile, dir, false);
    if (!held) return base::Err(base::Wrap(held.error(), "锁定配置目录 {}", dir));
    if (*held) {
      lock = std::move(**held);
      break;
    }
    if (HandOver(dir_fd.get())) return std::unique_ptr<InstanceClaim>();
    if (std::chrono::steady_clock::now() > end) {
      return base::Errf("另一个 Tavlo 正在使用配置目录 {},但没有应答", dir);
    }
    std::this_thread::sleep_for(100ms);
  }
  // Held: a socket left by an earlier holder that died is stale and goes. A socket that cannot be
  // made leaves the claim without one: this start runs, a later one finds no answer.
  sockaddr_un addr;
  base::UniqueFd listener;
  if (SocketAddress(dir_fd.get(), &addr)) {
    ::unlinkat(dir_fd.get(), kSocketFile, 0);
    listener.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.valid() && (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                             ::fchmodat(dir_fd.get(), kSocketFile, 0600, 0) != 0 || ::listen(listener.get(), 8) != 0)) {
      listener.Reset();
    }
  }
  return std::unique_ptr<InstanceClaim>(new InstanceClaim(std::move(lock), std::move(listener)));
}

}  // namespace tavlo::platform

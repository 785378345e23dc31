/*
 * Lets a newly started process hold back until the one it replaces has ended, found by the process
 * id in its arguments. WaitRelaunchParent parses the id and logs one step before and one after
 * WaitProcessExit; the log is best effort and never stops the start.
 */
#include "tavlo/relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "tavlo/internal/appcfg/config.h"

namespace tavlo {

using namespace std::chrono_literals;

void RelaunchLogLine(pid_t pid, const std::string& step) {
  auto root = appcfg::UserConfigDir();
  if (!root) return;
  const std::string dir = base::JoinPath(*root, "tavlo");
  if (!base::IsDir(dir)) return;  // neither created nor taken over here
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = fmt::format("{} pid={} wait-old={} {}\n", stamp, ::getpid(), pid, step);
  // The line goes out in one write on an O_APPEND descriptor, so it lands at the end of the file
  // even if another process is logging too.
  int fd = ::open((dir + "/update-relaunch.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void WaitProcessExit(pid_t pid, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(100ms);
  }
}

void WaitRelaunchParent(const std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--wait-pid=";
  for (size_t i = 1; i < args.size(); ++i) {
    if (!base::HasPrefix(args[i], kFlag)) continue;
    std::string_view rest = std::string_view(args[i]).substr(kFlag.size());
    // from_chars accepts no plus sign, so "+42" is read as 42 only once it is removed.
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    long pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The whole value must be a number, so "12x" is refused. Zero and negative ids must not get
    // through, since kill takes them as process groups; the upper bound keeps the cast from
    // changing the value.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty() || pid <= 0 || pid > INT32_MAX) return;
    RelaunchLogLine(static_cast<pid_t>(pid), "wait");
    WaitProcessExit(static_cast<pid_t>(pid), 15s);
    std::this_thread::sleep_for(1s);
    RelaunchLogLine(static_cast<pid_t>(pid), "go");
    return;
  }
}

}  // namespace tavlo

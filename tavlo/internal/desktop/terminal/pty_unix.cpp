/*
 * Opens a pseudo-terminal, runs a login shell on its follower side and hands out the leader side
 * as a TermPty, with a function that waits for the shell's exit. Read, Write and Resize count
 * themselves in and out under mu_ but do their I/O without it. Terminate kills the shell, marks
 * the terminal closed and wakes the waiting calls; whichever call leaves last closes the
 * descriptor.
 */
#include "tavlo/internal/desktop/terminal/pty_unix.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/fd_wait.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace tavlo::desktop {
namespace {

// The name the terminal's errors carry, as the leader side of every pseudo-terminal is opened.
constexpr char kPtmx[] = "/dev/ptmx";

base::Error ClosedError(std::string_view op) {
  return base::Error(fmt::format("{} {}: file already closed", op, kPtmx));
}

// The descriptor is closed only when no call is using it. An earlier close would let the system
// give the same number to another file while a poll or read still held it.
class UnixPty : public TermPty {
 public:
  UnixPty(base::UniqueFd tty, std::shared_ptr<base::Process> cmd) : cmd_(std::move(cmd)), fd_(tty.Release()) {}
  ~UnixPty() override {
    // Closes only what CloseLocked has not, as that leaves fd_ at -1. The shell is not signalled
    // here; Terminate does that.
    base::MutexLock lock(mu_);
    if (fd_ >= 0) ::close(fd_);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    VYX_ASSIGN_OR_RETURN(int fd, Enter("read"));
    Leaver leave(this);
    while (true) {
      // False means Terminate woke the wait. On Linux, once the shell's side is closed everywhere,
      // the read below fails with EIO, which reaches the caller as an error rather than as 0
      // bytes.
      VYX_ASSIGN_OR_RETURN(bool ready, waker_.WaitReadable(fd));
      if (!ready) return base::Err(ClosedError("read"));
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EAGAIN && errno != EINTR) return base::Err(base::PathError("read", kPtmx, errno));
    }
  }

  base::Status Write(std::string_view data) override {
    VYX_ASSIGN_OR_RETURN(int fd, Enter("write"));
    Leaver leave(this);
    while (!data.empty()) {
      // Writes first and waits only when the terminal takes nothing. If 4 of 10 bytes are
      // accepted, the loop goes on with the other 6. No lock is held, so concurrent writers can
      // interleave, and an error may follow a partly written text.
      ssize_t put = ::write(fd, data.data(), data.size());
      if (put > 0) {
        data.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN) return base::Err(base::PathError("write", kPtmx, errno));
      VYX_ASSIGN_OR_RETURN(bool room, waker_.WaitWritable(fd));
      if (!room) return base::Err(ClosedError("write"));
    }
    return base::Ok();
  }

  base::Status Resize(uint16_t cols, uint16_t rows) override {
    VYX_ASSIGN_OR_RETURN(int fd, Enter("ioctl"));
    Leaver leave(this);
    // The structure takes rows before columns, the reverse of the parameters: 80 columns by 24
    // rows becomes {24, 80, 0, 0}, with the pixel sizes left at 0.
    winsize ws{rows, cols, 0, 0};
    if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::Err(base::PathError("ioctl", kPtmx, errno));
    return base::Ok();
  }

  base::Status Terminate() override {
    cmd_->Signal(SIGKILL);  // harmless once the shell has been reaped: no reused pid is hit
    base::MutexLock lock(mu_);
    if (closed_) return base::Err(ClosedError("close"));
    // Set before the wake-up, so no new call can enter while the woken ones leave.
    closed_ = true;
    waker_.Wake();
    if (users_ > 0) return base::Ok();  // the last call to leave closes it
    return CloseLocked();
  }

 private:
  // Marks one more call inside the descriptor; fails once the terminal is closed.
  base::Result<int> Enter(std::string_view op) {
    // The returned number stays open until the matching Leave, because a nonzero users_ holds back
    // the close.
    base::MutexLock lock(mu_);
    if (closed_) return base::Err(ClosedError(op));
    ++users_;
    return fd_;
  }
  void Leave() {
    base::MutexLock lock(mu_);
    if (--users_ == 0 && closed_) (void)CloseLocked();  // nobody waits for this close's error
  }
  // Created only after Enter has succeeded: a refused call was not counted and must not be
  // subtracted.
  struct Leaver {
    explicit Leaver(UnixPty* p) : pty(p) {}
    ~Leaver() { pty->Leave(); }
    UnixPty* pty;
  };

  base::Status CloseLocked() VYX_REQUIRES(mu_) {
    // fd_ is cleared first, so a failed close is not repeated by the destructor. EINTR counts as
    // closed, since Linux has released the number by then and a retry could hit another file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return base::Err(base::PathError("close", kPtmx, errno));
    return base::Ok();
  }

  const std::shared_ptr<base::Process> cmd_;
  const base::FdWaker waker_;

  base::Mutex mu_;
  int fd_ VYX_GUARDED_BY(mu_);
  bool closed_ VYX_GUARDED_BY(mu_) = false;
  int users_ VYX_GUARDED_BY(mu_) = 0;  // calls between Enter and Leave
};

std::vector<std::string> ShellEnv() {
  std::vector<std::string> env;
  for (std::string& e : base::Environ()) {
    // The equals sign belongs to the test: TERM=dumb is dropped, while TERMINFO=... is kept.
    if (!e.starts_with("TERM=")) env.push_back(std::move(e));
  }
  env.emplace_back("TERM=xterm-256color");
  return env;
}

}  // namespace

base::Result<StartedPty> StartPty(const std::string& dir, uint16_t cols, uint16_t rows) {
  int leader = -1, follower = -1;
  winsize ws{rows, cols, 0, 0};
  if (::openpty(&leader, &follower, nullptr, nullptr, &ws) != 0) return base::Err(base::PathError("open", kPtmx, errno));
  // Both ends close on any early return. On success the follower still closes here, leaving it to
  // the shell's side; a copy kept open in this process would stop reads from noticing that the
  // shell has gone.
  base::UniqueFd tty(leader), peer(follower);
  for (int fd : {leader, follower}) {
    // Keeps both descriptors out of programs this process executes; the shell gets its terminal
    // through o.terminal.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return base::Err(base::PathError("fcntl", kPtmx, errno));
  }
  // Reads and writes never block: they wait in poll beside the terminal's wake-up.
  if (::fcntl(leader, F_SETFL, ::fcntl(leader, F_GETFL) | O_NONBLOCK) != 0) {
    return base::Err(base::PathError("fcntl", kPtmx, errno));
  }
  const char* shell = std::getenv("SHELL");
  base::ProcessOptions o;
  // An unset and an empty SHELL both lead to /bin/bash.
  o.argv = {shell != nullptr && *shell != '\0' ? shell : "/bin/bash", "-l"};
  o.env = ShellEnv();
  o.cwd = dir;
  o.terminal = follower;
  VYX_ASSIGN_OR_RETURN(std::unique_ptr<base::Process> started, base::Process::Start(std::move(o)));
  std::shared_ptr<base::Process> cmd = std::move(started);
  StartedPty out;
  out.pty = std::make_unique<UnixPty>(std::move(tty), cmd);
  // Holds its own share of the process, so waiting still works after the UnixPty is destroyed.
  out.wait = [cmd] {
    base::ExitStatus st = cmd->Wait();
    // Death by signal, such as the SIGKILL from Terminate, gives -1. An exit with 3 gives 3, and a
    // negative code without a signal gives 0.
    if (st.signal != 0) return -1;
    return st.code >= 0 ? st.code : 0;
  };
  return out;
}

}  // namespace tavlo::desktop

// One managed `vyxh server` process and its state. Start runs the executable in a process group
// of its own with its output (less the token line) appended to "server.log" in the data folder,
// after writing a fresh token to the data folder's "token" file (a token learnt from an earlier run
// opens nothing), and waits until the server proves that it holds that token at the address dialed
// (GET /v1/health/proof; the token itself goes nowhere before that); or it adopts a server that
// already proves the file's token there (something else answering there is reported, not sent the
// token). A watchdog shell ends the server when this process goes away in any way. Stop sends TERM,
// and KILL when the server has not ended within kStopLimit. The address is numeric: the server is
// told the same number that is dialed.
//
// Thread safety: every method may be called from any thread. A lifecycle lock serialises Start,
// Stop and the clean-ups (Start holds it for the whole readiness wait); a state lock guards the
// fields for short reads, so Status never waits for a start or stop in progress. Lock order:
// lifecycle, then state. Background tasks (the output copier and exit waiter of each child, the
// reaper of a killed watchdog, the clean-up after Status finds the server dead) hold the Proc by
// shared pointer, so make it with New and keep it in a shared_ptr.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "base/mutex.h"
#include "base/process.h"
#include "tavlo/pkg/vyxhserver/status.h"

namespace tavlo::vyxhserver {

// How long a server that was sent TERM (by Stop, or by the watchdog) gets before KILL: on TERM it
// stops its running turns and saves what they hold, which takes well under this.
inline constexpr std::chrono::seconds kStopLimit{10};

// The last error of a start given up before the server was ready (the application quit or the
// user stopped it).
inline constexpr char kStartGivenUpText[] = "vyxh server 启动已取消";

struct ProcConfig {
  std::string vyxh_bin;                     // the harness executable
  std::string addr;                         // listen address: numeric host (or none) and port
  std::string data_dir;                     // the server's data folder
  std::chrono::milliseconds ready_timeout;  // how long a start waits for readiness; positive
  std::string vyx_home;                     // VYX_HOME of the child; empty: inherited
  std::vector<std::string> extra_env;       // "NAME=value", added last to the child's environment
};

// The state and, while the server runs, its token.
struct Access {
  vyxhserver::Status status;
  std::string token;  // "" while not running
};

class LogFile;

class Proc : public std::enable_shared_from_this<Proc> {
 public:
  static std::shared_ptr<Proc> New(ProcConfig config);
  ~Proc();

  // Returns at once when the server is up, or when another start failed while this call waited;
  // otherwise adopts or starts a server. Failures are in the returned record's last error. Ending
  // ctx gives up the readiness wait: the started server is ended, and the record says so.
  vyxhserver::Status Start(const base::Context& ctx = base::Context::Background());
  // Ends the server (own process group or adopted process) and forgets it.
  vyxhserver::Status Stop();
  // The state now; finding the server dead clears it and cleans up on a task of its own.
  vyxhserver::Status Status();
  // Status with the token, for the desktop's proxy alone: nothing else holds the token.
  vyxhserver::Access Access();
  void Touch();
  std::chrono::steady_clock::duration IdleFor() const;
  ProcConfig Config() const { return config_; }

 private:
  explicit Proc(ProcConfig config);

  vyxhserver::Status FinishStart(const std::string& log_path, const std::string& error) VYX_REQUIRES(life_mu_);
  void Cleanup() VYX_REQUIRES(life_mu_);
  void KillGroup() VYX_REQUIRES(life_mu_);
  void StartWatchdog(pid_t pid, bool group) VYX_REQUIRES(life_mu_);
  vyxhserver::Status StartChild(const base::Context& ctx) VYX_REQUIRES(life_mu_);
  vyxhserver::Access AccessLocked() VYX_REQUIRES(mu_);

  void CleanupIfIdle() VYX_EXCLUDES(life_mu_);
  // Copies the child's output into the log, then handles its end.
  void Waiter(std::shared_ptr<base::Process> child, std::shared_ptr<LogFile> log,
              std::shared_ptr<base::Event> exited);

  // Constant after construction.
  const ProcConfig config_;

  base::Mutex life_mu_ VYX_ACQUIRED_BEFORE(mu_);  // the lifecycle lock

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  std::shared_ptr<base::Process> child_ VYX_GUARDED_BY(mu_);
  bool running_ VYX_GUARDED_BY(mu_) = false;
  pid_t pid_ VYX_GUARDED_BY(mu_) = 0;          // own child
  pid_t adopted_pid_ VYX_GUARDED_BY(mu_) = 0;  // adopted server, 0 when unknown
  std::string token_ VYX_GUARDED_BY(mu_);
  std::string last_error_ VYX_GUARDED_BY(mu_);
  std::shared_ptr<LogFile> log_ VYX_GUARDED_BY(mu_);
  std::string log_path_ VYX_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_use_ VYX_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> last_failed_start_ VYX_GUARDED_BY(mu_);
  // Its standard input is our end of the pipe.
  std::shared_ptr<base::Process> watchdog_ VYX_GUARDED_BY(mu_);
};

}  // namespace tavlo::vyxhserver

// ServerManager: the desktop's one supervisor of its managed vyxh server, a bound service. It
// finds the harness executable, derives the address ("serverAddr", default "127.0.0.1:7400", a
// name resolved once at each start: the server listens on the number the desktop dials) and data
// folder ("server-data" in the desktop configuration folder) from the desktop settings, owns the
// current Proc, and brings back a server that went away when the page needs it again. Each start
// of a server of its own gives that server a new token, and only the proxy learns it (Access).
//
// Thread safety: any thread. One lock serialises Start, Stop and Status and is held for the whole
// of a start (readiness wait up to 30 s) or stop (up to 3 s); lock order: this lock, then the
// Proc's. Stop and the quit first give up the starts and harness downloads asked for before them
// (through a context under a lock of its own, never held across anything), so neither waits for a
// readiness wait or a download. The restart lock guards only the restart window and is never
// held across a start.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "tavlo/pkg/vyxhserver/proc.h"
#include "tavlo/platform/application.h"

namespace tavlo::desktop {

class ServerManager {
 public:
  // Starts the managed server, or returns the running one's status when it runs on the same
  // address and data folder; one running elsewhere is stopped first.
  vyxhserver::Status Start();
  // Stops it, giving up a start in progress or waiting; a server stopped this way is not brought
  // back by EnsureRunning.
  vyxhserver::Status Stop();
  vyxhserver::Status Status();
  // Status with the running server's token: for the desktop's proxy alone.
  vyxhserver::Access Access();
  // Makes sure a harness executable exists; the result is not used.
  void EnsureVyxh();
  // The application quits: stops the managed server; later starts start nothing until Open.
  void ServiceShutdown();
  // An application run begins: starts go ahead (again, after an earlier run's quit).
  void Open();

  // Called when the page needs the server and it is down: when a server ran since the last Stop,
  // starts a restart on a task of its own; at most one at a time, at most one per 5 s.
  void EnsureRunning();
  // FindVyxh, else the managed copy downloaded now; empty (logged) when that fails too. A stop
  // or the quit gives the download up.
  std::string ResolveVyxh();
  // The configured executable (unless "vyxh"), else the managed copy bin/vyxh of the configuration
  // folder unless an installed vyxh from the usual places reports a greater version, else that
  // installed one; empty when none.
  std::string FindVyxh();

  // Start, Stop, Status and EnsureVyxh as bound methods, and the shutdown operation.
  platform::Service AsService();

 private:
  struct Dirs {
    std::string addr;
    std::string vyxh_binary;  // as configured
    std::string config_dir;
    std::string data_dir;
  };
  base::Result<Dirs> GetDirs();
  vyxhserver::Access AccessLocked() VYX_REQUIRES(mu_);
  // The context of the starts (and harness downloads) asked for now.
  base::Context Starts() VYX_EXCLUDES(give_up_mu_);
  // Start, given up (in the harness download, before the process or in its readiness wait) once
  // give_up ends.
  vyxhserver::Status StartUnless(const base::Context& give_up);
  std::string ResolveVyxhUnless(const base::Context& give_up);
  // Ends the context of the starts asked for so far; for_good: of every later one too.
  void GiveUpStarts(bool for_good) VYX_EXCLUDES(give_up_mu_);

  base::Mutex mu_;
  std::shared_ptr<vyxhserver::Proc> current_ VYX_GUARDED_BY(mu_);
  std::string last_error_ VYX_GUARDED_BY(mu_);
  // The last Start's failure before it reached a process; "" once a process was started or stopped.
  std::string own_error_ VYX_GUARDED_BY(mu_);

  std::atomic<bool> ran_{false};  // read without the lock by EnsureRunning
  base::Mutex give_up_mu_;
  // The context of the starts asked for now, and its end.
  std::pair<base::Context, base::CancelFunc> starts_ VYX_GUARDED_BY(give_up_mu_) =
      base::WithCancel(base::Context::Background());
  bool closed_ VYX_GUARDED_BY(give_up_mu_) = false;

  base::Mutex restart_mu_;
  bool restart_busy_ VYX_GUARDED_BY(restart_mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> restart_at_ VYX_GUARDED_BY(restart_mu_);
};

// a and b both report a version, and a's is greater by CompareVyxhVersion.
bool VyxhBinNewer(const std::string& a, const std::string& b);

// The process-wide supervisor; it lives as long as the process (restart tasks use it).
ServerManager& GetServerManager();

// The text of a start without any harness executable. It names the one place where its path is
// set: the "vyxhBinary" key of config.json in the desktop configuration folder config_dir; with a
// path configured there (configured: other than "" and "vyxh"), that path and why it is unusable.
std::string NoVyxhText(const std::string& config_dir, const std::string& configured);

}  // namespace tavlo::desktop

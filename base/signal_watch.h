// The process's one signal watch, for the long-running modes of both programs: while it runs, the signals it watches (the caller
// names them: SIGINT for an interrupt, SIGTERM and SIGHUP for an orderly end) do not end the
// process; each one cancels contexts of the watch instead, and the watch remembers which came.
//
// - Context() is cancelled by the first watched signal and stays cancelled.
// - Fresh() hands out a context that only the next signal after the call cancels, so a line mode
//   can stop one turn and go on with the next.
// - ContextOf(signals) is cancelled by the first of those signals (at once when one already came),
//   so a mode can end on a termination signal while interrupts only stop the current work.
//
// A signal that was ignored when the watch started (nohup, a background job) stays ignored. Stop
// puts back the actions that were in place before Start.
//
// One watch per process at a time. Start and Stop from the main task; the rest from any task.
#pragma once

#include <signal.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

class SignalWatch {
 public:
  // Installs the handler for each of `signals` and starts the watching task.
  static std::unique_ptr<SignalWatch> Start(std::vector<int> signals = {SIGINT});
  // Stop().
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Cancelled by the first watched signal after Start.
  base::Context Context() const;
  // A new context that the next watched signal cancels (an earlier Fresh context is cancelled by
  // it too, when still live). Signals that arrive while no Fresh context is live are absorbed.
  base::Context Fresh();
  // A context cancelled by the first arrival of any of `signals`; already cancelled when one of
  // them came before the call.
  base::Context ContextOf(std::vector<int> signals);
  // Takes sig as if it had come, from any thread and at once: for a condition the program meets
  // itself that ends it as that signal would (the reader of its output gone). Its contexts are
  // cancelled by the watching task, as for a signal.
  void Deliver(int sig);
  // Watched signals seen so far.
  int Count() const;
  // The first watched signal that came, 0 when none has.
  int First() const;
  // The first of `signals` that came, 0 when none of them has.
  int FirstOf(const std::vector<int>& signals) const;

  // Restores the earlier actions of the watched signals and ends the watching task. Idempotent.
  void Stop();

 private:
  struct Waiter {
    std::vector<int> signals;
    base::CancelFunc cancel;
  };

  SignalWatch() = default;
  void Loop();

  int read_fd_ = -1;
  std::thread thread_;
  std::vector<std::pair<int, struct sigaction>> previous_;  // set by Start, read by Stop
  mutable Mutex mu_;
  base::Context session_ VYX_GUARDED_BY(mu_) = base::Context::Background();
  base::CancelFunc cancel_session_ VYX_GUARDED_BY(mu_);
  std::vector<base::CancelFunc> cancel_fresh_ VYX_GUARDED_BY(mu_);
  std::vector<Waiter> waiters_ VYX_GUARDED_BY(mu_);
  std::vector<int> received_ VYX_GUARDED_BY(mu_);
  bool stopped_ VYX_GUARDED_BY(mu_) = false;
};

}  // namespace base
